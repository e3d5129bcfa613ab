// Options lists and result records: how the R side passes a call's options
// and how a call's outcome (a value, or where and why it failed) goes back.
#include <stdlib.h>
#include <string.h>

#include "vantel.h"

// ---- options ----------------------------------------------------------------

static SEXP option_names(SEXP options) {
  // An object without names gives R_NilValue here, so the test below turns away an unnamed list
  // too, an empty list() included.
  SEXP names = Rf_getAttrib(options, R_NamesSymbol);
  if (TYPEOF(options) != VECSXP || TYPEOF(names) != STRSXP) {
    vtl_internal_error("options must be a named list");
  }
  return names;
}

// Finds each wanted option (the first element of its name) with one look-up
// of the list's names.
void vtl_options_find(SEXP options, const char* const* wanted, int n, SEXP* out) {
  // `out` needs room for n values. They still belong to the options list and are not protected
  // here, so the list must stay reachable while they are in use.
  SEXP names = option_names(options);
  R_xlen_t len = XLENGTH(names);
  for (int k = 0; k < n; k++) {
    // C's NULL marks an option not found yet and ends the inner loop at the first match, so of two
    // elements with one name the earlier wins. An option whose value is R's NULL counts as found,
    // since R_NilValue is not a null pointer.
    out[k] = NULL;
    for (R_xlen_t i = 0; i < len && out[k] == NULL; i++) {
      const char* name = CHAR(STRING_ELT(names, i));
      if (name[0] == wanted[k][0] && strcmp(name, wanted[k]) == 0) out[k] = VECTOR_ELT(options, i);
    }
    // This raises an R error and does not come back, so a caller that gets control again has n
    // filled entries.
    if (out[k] == NULL) vtl_internal_error("missing decode option '%s'", wanted[k]);
  }
}

// The address of `name` serves as a list of one wanted name.
static SEXP option_element(SEXP options, const char* name) {
  SEXP value;
  vtl_options_find(options, &name, 1, &value);
  return value;
}

// An option's one number: a logical, integer or double of length 1.
static SEXP option_number(SEXP value, const char* name) {
  // Type and length are checked, not the value: an NA passes and reaches the caller as NA_INTEGER
  // or NA_REAL.
  int type = TYPEOF(value);
  if ((type != LGLSXP && type != INTSXP && type != REALSXP) || XLENGTH(value) != 1) {
    vtl_internal_error("decode option '%s' must be one number", name);
  }
  return value;
}

// A double is cut toward zero, so 2.9 gives 2; one outside int's range becomes NA_INTEGER with R's
// warning.
int vtl_option_number_int(SEXP value, const char* name) {
  return Rf_asInteger(option_number(value, name));
}

double vtl_option_number_real(SEXP value, const char* name) {
  return Rf_asReal(option_number(value, name));
}

// The names are scanned anew on each call. Code that needs several options can fetch them with one
// vtl_options_find() and convert them with the vtl_option_number functions.
int vtl_option_int(SEXP options, const char* name) {
  return vtl_option_number_int(option_element(options, name), name);
}

double vtl_option_real(SEXP options, const char* name) {
  return vtl_option_number_real(option_element(options, name), name);
}

// The element comes back as it is; its type and length are for the caller to check.
SEXP vtl_option(SEXP options, const char* name) {
  return option_element(options, name);
}

// ---- result records -------------------------------------------------------------

static SEXP text_or_null(const char* text) {
  // The new string is unprotected, so callers store it in a protected list at once.
  return text ? Rf_mkString(text) : R_NilValue;
}

// A plain list without a class, unlike what vtl_record_new() builds. The empty string ends the
// names for Rf_mkNamed.
SEXP vtl_json_result(SEXP value, const char* error, const char* detail) {
  PROTECT(value);
  const char* names[] = {"value", "error", "detail", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, text_or_null(error));
  SET_VECTOR_ELT(out, 2, text_or_null(detail));
  UNPROTECT(2);
  return out;
}

// The first call fills the static `names`; later calls share that vector.
SEXP vtl_text_result(SEXP value, const char* error, const char* detail, int line, int column) {
  static SEXP names = NULL;
  static const char* const fields[] = {"value", "error", "detail", "line", "column", ""};
  PROTECT(value);
  SEXP out = PROTECT(vtl_record_new(&names, fields));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, text_or_null(error));
  // The detail may quote the text, which is UTF-8.
  if (detail != NULL) SET_VECTOR_ELT(out, 2, Rf_ScalarString(Rf_mkCharCE(detail, CE_UTF8)));
  // A line of 0 or less means no position is known: line and column then stay NULL, the initial
  // content of a new list.
  if (line > 0) {
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(line));
    SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(column));
  }
  UNPROTECT(2);
  return out;
}

// Makes a classed list of NULLs. `names` ends with an empty string and is read only while the
// cache is empty, so a cache must belong to one set of names. The result is unprotected.
SEXP vtl_record_new(SEXP* names_cache, const char* const* names) {
  static SEXP record_class = NULL;
  if (record_class == NULL) {
    record_class = Rf_mkString("vantel_record");
    // The collector does not see a C static, so the object must be preserved. It is shared by the
    // records, and marking it not mutable makes R copy it before a change.
    R_PreserveObject(record_class);
    MARK_NOT_MUTABLE(record_class);
  }
  if (*names_cache == NULL) {
    int n = 0;
    while (names[n][0] != '\0') n++;
    // The cache is set last, so an R error while the names are built leaves it NULL and the next
    // call starts again.
    SEXP made = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++) SET_STRING_ELT(made, i, Rf_mkChar(names[i]));
    R_PreserveObject(made);
    MARK_NOT_MUTABLE(made);
    UNPROTECT(1);
    *names_cache = made;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, XLENGTH(*names_cache)));
  Rf_setAttrib(out, R_NamesSymbol, *names_cache);
  Rf_setAttrib(out, R_ClassSymbol, record_class);
  UNPROTECT(1);
  return out;
}

// NULL stands for no losses and sums to 0.
static double loss_total(const double* losses) {
  double total = 0;
  if (losses != NULL) {
    for (int k = 0; k < VTL_LOSS_KINDS; k++) total += losses[k];
  }
  return total;
}

// The counts of values that lost precision, by kind (int32, int64, time):
// each kind has its own advice.
static SEXP loss_kinds(const double* losses) {
  // Nothing allocates after this, so `out` needs no protection. Without losses the vector is zeros
  // of the same length.
  SEXP out = Rf_allocVector(REALSXP, VTL_LOSS_KINDS);
  for (int k = 0; k < VTL_LOSS_KINDS; k++) REAL(out)[k] = losses != NULL ? losses[k] : 0;
  return out;
}

// A decode's value, or its record when there is a failure or a warning to
// give.
SEXP vtl_decode_result(SEXP value, const char* error, const char* field,
                           const double* losses, double unknown_enum) {
  double precision_loss = loss_total(losses);
  // A clean decode returns the bare value and allocates nothing. Losses of 0, 2 and 0 sum to 2 and
  // give a record, which its class sets apart from a plain value.
  if (error == NULL && precision_loss == 0 && unknown_enum == 0) return value;
  static SEXP names = NULL;
  static const char* const fields[] = {"value", "error", "field", "precision_loss",
                                       "unknown_enum", "loss_kinds", ""};
  PROTECT(value);
  SEXP out = PROTECT(vtl_record_new(&names, fields));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, text_or_null(error));
  SET_VECTOR_ELT(out, 2, text_or_null(field));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(precision_loss));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(unknown_enum));
  SET_VECTOR_ELT(out, 5, loss_kinds(losses));
  UNPROTECT(2);
  return out;
}

// The list is returned whatever the outcome, so its reader takes the value out of it on success
// too. Positions and counts are doubles, exact up to 2^53, well past int's range.
SEXP vtl_decode_df_result(SEXP value, const char* error, const char* field,
                          double index, double consumed,
                          const double* losses, double unknown_enum,
                          double unknown_rows) {
  PROTECT(value);
  const char* names[] = {"value",          "error",        "field",      "index",
                         "consumed",       "precision_loss", "unknown_enum", "loss_kinds",
                         "unknown_rows", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, text_or_null(error));
  SET_VECTOR_ELT(out, 2, text_or_null(field));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(index));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(consumed));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(loss_total(losses)));
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(unknown_enum));
  SET_VECTOR_ELT(out, 7, loss_kinds(losses));
  SET_VECTOR_ELT(out, 8, Rf_ScalarReal(unknown_rows));
  UNPROTECT(2);
  return out;
}

// ---- R objects --------------------------------------------------------------------

R_xlen_t vtl_row_names_count(SEXP row_names) {
  if (TYPEOF(row_names) == INTSXP && XLENGTH(row_names) == 2 && INTEGER(row_names)[0] == NA_INTEGER) {
    // c(NA, -n) for n rows; c(NA, NA) is no count.
    int n = INTEGER(row_names)[1];
    // c(NA, -5) and c(NA, 5) both give 5. NA_INTEGER is tested first because it is INT_MIN, which
    // abs() cannot negate.
    return n == NA_INTEGER ? 0 : abs(n);
  }
  // Row names written out in full count by their length; R's NULL counts as 0.
  return Rf_xlength(row_names);
}

// Walks the attribute list itself because Rf_getAttrib would expand compact row names into a full
// vector, while vtl_row_names_count() reads the compact form.
SEXP vtl_stored_attribute(SEXP x, SEXP tag) {
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    if (TAG(a) == tag) return CAR(a);
  }
  return R_NilValue;
}

R_xlen_t vtl_frame_row_count(SEXP frame) {
  return vtl_row_names_count(vtl_stored_attribute(frame, R_RowNamesSymbol));
}
