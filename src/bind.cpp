// Binding chunks: the vectors and data frames of a read's chunks joined
// into one, without the copies R's own binding makes. Calls the ground
// floor only.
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

// The number (from 1) of the first part that does not bind with the first
// one, or 0: data frames must have the first one's column names; other
// vectors its type, class, factor levels, time zone and units.
SEXP vtl_bind_mismatch(SEXP parts) {
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) == 0) {
    vtl_internal_error("parts must be a non-empty list");
  }
  static SEXP tzone = NULL, units = NULL;
  if (tzone == NULL) {
    tzone = Rf_install("tzone");
    units = Rf_install("units");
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
                       : TYPEOF(part) == TYPEOF(first) &&
                             same_attribute(part, first, R_ClassSymbol) &&
                             same_attribute(part, first, R_LevelsSymbol) &&
                             same_attribute(part, first, tzone) &&
                             same_attribute(part, first, units);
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
