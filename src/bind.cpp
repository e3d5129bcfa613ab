// Binding chunks and unnesting: the vectors and data frames of a read's
// chunks joined into one, and a list column's cells made rows of their own,
// without the copies R's own binding makes. Calls the ground floor only.
#include "vantel.h"

static void* vector_values(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP: return LOGICAL(x);
    case INTSXP: return INTEGER(x);
    case REALSXP: return REAL(x);
    case CPLXSXP: return COMPLEX(x);
    default: return RAW(x);
  }
}

// One vector from vectors of one type, in order, with the first one's
// attributes (class, factor levels, time zone); NULL when the types differ
// or the first has names or dimensions, which R binds its own way. Values
// are copied once, without the copies that stripping and restoring each
// part's class would make in R.
SEXP vtl_bind_vectors(SEXP parts) {
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) == 0) {
    vtl_internal_error("parts must be a non-empty list");
  }
  R_xlen_t k = XLENGTH(parts);
  SEXP first = VECTOR_ELT(parts, 0);
  int type = TYPEOF(first);
  if (Rf_getAttrib(first, R_NamesSymbol) != R_NilValue ||
      Rf_getAttrib(first, R_DimSymbol) != R_NilValue) {
    return R_NilValue;
  }
  double total = 0;
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP part = VECTOR_ELT(parts, i);
    if (TYPEOF(part) != type) return R_NilValue;
    total += (double)XLENGTH(part);
  }
  size_t width;
  switch (type) {
    case LGLSXP: case INTSXP: width = sizeof(int); break;
    case REALSXP: width = sizeof(double); break;
    case CPLXSXP: width = sizeof(Rcomplex); break;
    case RAWSXP: width = 1; break;
    case STRSXP: case VECSXP: width = 0; break;
    default: return R_NilValue;
  }
  if (total > (double)R_XLEN_T_MAX) return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(type, (R_xlen_t)total));
  R_xlen_t at = 0;
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP part = VECTOR_ELT(parts, i);
    R_xlen_t n = XLENGTH(part);
    if (type == STRSXP) {
      for (R_xlen_t j = 0; j < n; j++) SET_STRING_ELT(out, at + j, STRING_ELT(part, j));
    } else if (type == VECSXP) {
      for (R_xlen_t j = 0; j < n; j++) SET_VECTOR_ELT(out, at + j, VECTOR_ELT(part, j));
    } else if (n > 0) {
      memcpy((char*)vector_values(out) + (size_t)at * width, vector_values(part),
             (size_t)n * width);
    }
    at += n;
  }
  SHALLOW_DUPLICATE_ATTRIB(out, first);
  UNPROTECT(1);
  return out;
}

// The rows of each element of a list that is a data frame, NA for any other
// element: one pass where R would call a function per element.
SEXP vtl_frame_rows(SEXP parts) {
  if (TYPEOF(parts) != VECSXP) vtl_internal_error("parts must be a list");
  R_xlen_t k = XLENGTH(parts);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, k));
  int* rows = INTEGER(out);
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP part = VECTOR_ELT(parts, i);
    rows[i] = Rf_inherits(part, "data.frame") ? (int)vtl_frame_row_count(part) : NA_INTEGER;
  }
  UNPROTECT(1);
  return out;
}

static bool same_attribute(SEXP a, SEXP b, SEXP symbol) {
  SEXP x = Rf_getAttrib(a, symbol), y = Rf_getAttrib(b, symbol);
  return x == y || R_compute_identical(x, y, 16);
}

// Whether two vectors hold values of one meaning: the same type, class,
// factor levels, time zone and units (names aside).
static bool same_values_kind(SEXP a, SEXP b) {
  static SEXP tzone = NULL, units = NULL;
  if (tzone == NULL) {
    tzone = Rf_install("tzone");
    units = Rf_install("units");
  }
  if (ATTRIB(a) == ATTRIB(b) && TYPEOF(a) == TYPEOF(b)) return true;
  return TYPEOF(a) == TYPEOF(b) && same_attribute(a, b, R_ClassSymbol) &&
         same_attribute(a, b, R_LevelsSymbol) && same_attribute(a, b, tzone) &&
         same_attribute(a, b, units);
}

// The number (from 1) of the first part that does not bind with the first
// one, or 0: data frames must have the first one's column names; other
// vectors its type, class, factor levels, time zone and units.
SEXP vtl_bind_mismatch(SEXP parts) {
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) == 0) {
    vtl_internal_error("parts must be a non-empty list");
  }
  SEXP first = VECTOR_ELT(parts, 0);
  bool frames = Rf_inherits(first, "data.frame");
  R_xlen_t k = XLENGTH(parts);
  for (R_xlen_t i = 1; i < k; i++) {
    SEXP part = VECTOR_ELT(parts, i);
    // Attributes shared (as parts of one decode share them) are the same.
    if (ATTRIB(part) == ATTRIB(first) && TYPEOF(part) == TYPEOF(first)) continue;
    bool same = frames ? Rf_inherits(part, "data.frame") &&
                             same_attribute(part, first, R_NamesSymbol)
                       : same_values_kind(part, first);
    if (!same) return Rf_ScalarInteger(i + 1 > INT_MAX ? INT_MAX : (int)(i + 1));
  }
  return Rf_ScalarInteger(0);
}

// Column j (from 1) of each of a list of data frames.
SEXP vtl_frame_column(SEXP frames, SEXP j) {
  if (TYPEOF(frames) != VECSXP || TYPEOF(j) != INTSXP || XLENGTH(j) != 1) {
    vtl_internal_error("frames must be a list and j one integer");
  }
  R_xlen_t k = XLENGTH(frames);
  int column = INTEGER(j)[0] - 1;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP frame = VECTOR_ELT(frames, i);
    if (TYPEOF(frame) != VECSXP || column < 0 || column >= XLENGTH(frame)) {
      vtl_internal_error("part %lld has no column %d", (long long)(i + 1), column + 1);
    }
    SET_VECTOR_ELT(out, i, VECTOR_ELT(frame, column));
  }
  UNPROTECT(1);
  return out;
}

// ---- unnesting a list column of vectors ------------------------------------

// How a list column's cells unnest: a raw vector is one value (a bytes
// field's), any other vector gives one value per element.
static R_xlen_t cell_values(SEXP cell) {
  if (cell == R_NilValue) return 0;
  return TYPEOF(cell) == RAWSXP ? 1 : XLENGTH(cell);
}

static bool unnests(SEXP cell) {
  switch (TYPEOF(cell)) {
    case NILSXP: case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case STRSXP:
    case VECSXP: case RAWSXP:
      return !Rf_inherits(cell, "data.frame") && Rf_getAttrib(cell, R_DimSymbol) == R_NilValue;
    default:
      return false;
  }
}

// Writes the absent value of out's type at i: NA, integer64's NA, or NULL.
static void put_absent(SEXP out, R_xlen_t i, bool bits64) {
  switch (TYPEOF(out)) {
    case LGLSXP: LOGICAL(out)[i] = NA_LOGICAL; break;
    case INTSXP: INTEGER(out)[i] = NA_INTEGER; break;
    case REALSXP:
      if (bits64) {
        uint64_t bits = 0x8000000000000000ULL;
        memcpy(REAL(out) + i, &bits, sizeof bits);
      } else {
        REAL(out)[i] = NA_REAL;
      }
      break;
    case CPLXSXP: COMPLEX(out)[i].r = COMPLEX(out)[i].i = NA_REAL; break;
    case STRSXP: SET_STRING_ELT(out, i, NA_STRING); break;
    default: break;  // a list's cell stays NULL
  }
}

// The rows of a list column whose cells are vectors (NULL for none): every
// element of every cell becomes a row, in order. Two passes: one counts the
// rows and checks that the cells agree in type and in the attributes that
// give values their meaning (class, factor levels, time zone, units); one
// fills typed vectors of that length, which keep the first cell's
// attributes but its names. Raw vectors are values of their own (a bytes
// field's), so a column of them gives a list of raw vectors. With
// keep_empty, a NULL or empty cell gives one row of an absent value.
// Returns list(row, values, names), names the cells' names (NA where a cell
// has none) or NULL when no cell has any; or, for a cell that does not
// agree with the first, its number (from 1) as an integer, negative when
// the cell is no vector at all.
SEXP vtl_unnest_vectors(SEXP cells, SEXP keep_empty_flag) {
  if (TYPEOF(cells) != VECSXP || TYPEOF(keep_empty_flag) != LGLSXP ||
      XLENGTH(keep_empty_flag) != 1) {
    vtl_internal_error("cells must be a list and keep_empty one logical");
  }
  bool keep_empty = LOGICAL(keep_empty_flag)[0] == TRUE;
  R_xlen_t k = XLENGTH(cells);
  SEXP first = R_NilValue;
  double total = 0;
  bool named = false;
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP cell = VECTOR_ELT(cells, i);
    if (!unnests(cell)) return Rf_ScalarInteger(i + 1 > INT_MAX ? INT_MIN + 1 : (int)-(i + 1));
    R_xlen_t n = cell_values(cell);
    total += n == 0 && keep_empty ? 1 : (double)n;
    if (cell == R_NilValue) continue;
    named = named || (TYPEOF(cell) != RAWSXP && Rf_getAttrib(cell, R_NamesSymbol) != R_NilValue);
    if (first == R_NilValue) {
      first = cell;
      continue;
    }
    // Raw vectors are bytes values whatever their attributes.
    bool same = TYPEOF(cell) == RAWSXP ? TYPEOF(first) == RAWSXP : same_values_kind(cell, first);
    if (!same) return Rf_ScalarInteger(i + 1 > INT_MAX ? INT_MAX : (int)(i + 1));
  }
  if (total > (double)INT_MAX) {
    vtl_internal_error("an unnested column of %.0f rows is more than R's data frames hold", total);
  }
  R_xlen_t rows = (R_xlen_t)total;
  // No cell holds a vector: logical NAs, as R makes a column of nothing.
  int type = first == R_NilValue ? LGLSXP : TYPEOF(first) == RAWSXP ? VECSXP : TYPEOF(first);
  bool bits64 = first != R_NilValue && vtl_is_int64_bits(first);
  const char* names[] = {"row", "values", "names", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP row = Rf_allocVector(INTSXP, rows);
  SET_VECTOR_ELT(out, 0, row);
  SEXP values = Rf_allocVector(type, rows);
  SET_VECTOR_ELT(out, 1, values);
  SEXP keys = R_NilValue;
  if (named) {
    keys = Rf_allocVector(STRSXP, rows);
    SET_VECTOR_ELT(out, 2, keys);
  }
  int* parent = INTEGER(row);
  size_t width = type == LGLSXP || type == INTSXP ? sizeof(int)
                 : type == REALSXP               ? sizeof(double)
                 : type == CPLXSXP               ? sizeof(Rcomplex)
                                                 : 0;
  R_xlen_t at = 0;
  for (R_xlen_t i = 0; i < k; i++) {
    if ((i & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
    SEXP cell = VECTOR_ELT(cells, i);
    R_xlen_t n = cell_values(cell);
    if (n == 0) {
      if (!keep_empty) continue;
      parent[at] = (int)(i + 1);
      put_absent(values, at, bits64);
      if (named) SET_STRING_ELT(keys, at, NA_STRING);
      at++;
      continue;
    }
    for (R_xlen_t j = 0; j < n; j++) parent[at + j] = (int)(i + 1);
    if (TYPEOF(cell) == RAWSXP) {
      SET_VECTOR_ELT(values, at, cell);
    } else if (type == STRSXP) {
      for (R_xlen_t j = 0; j < n; j++) SET_STRING_ELT(values, at + j, STRING_ELT(cell, j));
    } else if (type == VECSXP) {
      for (R_xlen_t j = 0; j < n; j++) SET_VECTOR_ELT(values, at + j, VECTOR_ELT(cell, j));
    } else {
      memcpy((char*)vector_values(values) + (size_t)at * width, vector_values(cell),
             (size_t)n * width);
    }
    if (named) {
      SEXP cell_names = TYPEOF(cell) == RAWSXP ? R_NilValue : Rf_getAttrib(cell, R_NamesSymbol);
      for (R_xlen_t j = 0; j < n; j++) {
        SET_STRING_ELT(keys, at + j, cell_names == R_NilValue ? NA_STRING : STRING_ELT(cell_names, j));
      }
    }
    at += n;
  }
  if (first != R_NilValue && TYPEOF(first) != RAWSXP) {
    SHALLOW_DUPLICATE_ATTRIB(values, first);
    Rf_setAttrib(values, R_NamesSymbol, R_NilValue);
  }
  UNPROTECT(1);
  return out;
}
