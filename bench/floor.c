/* Floor for the stream benchmark: builds the data frame that reading
 * bench.Flat messages gives by default (an int64 as integer64, a double, a string, an enum
 * as factor, a bool, an int32) from values already in C arrays, so that only
 * R's own work remains: allocating the columns and making a string per row.
 *
 *   floor_prepare(n) -> external pointer to the values of n messages
 *   floor_build(values) -> the data frame
 *   floor_strings(values) -> its label column alone
 *
 * Built by bench/frames.R with R CMD SHLIB. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

typedef struct {
  R_xlen_t n;
  double* ids;
  double* values;
  char* labels;  /* n labels of kLabelBytes each, not terminated */
  int* kinds;
  int* flags;
  int* counts;
} flat_values;

enum { kLabelBytes = 12 };

static void values_free(SEXP handle) {
  flat_values* v = (flat_values*)R_ExternalPtrAddr(handle);
  if (v == NULL) return;
  free(v->ids);
  free(v->values);
  free(v->labels);
  free(v->kinds);
  free(v->flags);
  free(v->counts);
  free(v);
  R_ClearExternalPtr(handle);
}

/* The same values as bench/frames.R's flat_message(i). */
SEXP floor_prepare(SEXP count) {
  R_xlen_t n = (R_xlen_t)Rf_asReal(count);
  flat_values* v = (flat_values*)calloc(1, sizeof(flat_values));
  if (v == NULL) Rf_error("out of memory");
  SEXP handle = PROTECT(R_MakeExternalPtr(v, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, values_free, TRUE);
  v->n = n;
  v->ids = (double*)malloc(n * sizeof(double));
  v->values = (double*)malloc(n * sizeof(double));
  v->labels = (char*)malloc(n * kLabelBytes + 1);
  v->kinds = (int*)malloc(n * sizeof(int));
  v->flags = (int*)malloc(n * sizeof(int));
  v->counts = (int*)malloc(n * sizeof(int));
  if (!v->ids || !v->values || !v->labels || !v->kinds || !v->flags || !v->counts) {
    Rf_error("out of memory");
  }
  for (R_xlen_t k = 0; k < n; k++) {
    double i = (double)(k + 1);
    int64_t id = (int64_t)(k + 1) * 1000003;
    memcpy(&v->ids[k], &id, sizeof id);  /* integer64: the bits of an int64 */
    v->values[k] = i / 7;
    char label[32];
    snprintf(label, sizeof label, "user-%07d", (int)((k + 1) % 10000000));
    memcpy(v->labels + k * kLabelBytes, label, kLabelBytes);
    /* Zero values of proto3 fields read as zeros, as vantel gives them
       by default. */
    v->kinds[k] = (int)((k + 1) % 4) + 1;
    v->flags[k] = (k + 1) % 2 == 0 ? TRUE : FALSE;
    v->counts[k] = (int)((k + 1) % 100000);
  }
  UNPROTECT(1);
  return handle;
}

/* The label column alone: the strings that only R's thread can make, so
 * the least time any read of these rows takes, however many threads. */
SEXP floor_strings(SEXP handle) {
  flat_values* v = (flat_values*)R_ExternalPtrAddr(handle);
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, v->n));
  for (R_xlen_t k = 0; k < v->n; k++) {
    SET_STRING_ELT(labels, k, Rf_mkCharLenCE(v->labels + k * kLabelBytes, kLabelBytes, CE_UTF8));
  }
  UNPROTECT(1);
  return labels;
}

SEXP floor_build(SEXP handle) {
  flat_values* v = (flat_values*)R_ExternalPtrAddr(handle);
  R_xlen_t n = v->n;
  const char* names[] = {"id", "value", "label", "kind", "flag", "count", ""};
  SEXP df = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP ids = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(df, 0, ids);
  memcpy(REAL(ids), v->ids, n * sizeof(double));
  Rf_setAttrib(ids, R_ClassSymbol, Rf_mkString("integer64"));
  SEXP values = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(df, 1, values);
  memcpy(REAL(values), v->values, n * sizeof(double));
  SEXP labels = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(df, 2, labels);
  for (R_xlen_t k = 0; k < n; k++) {
    SET_STRING_ELT(labels, k, Rf_mkCharLenCE(v->labels + k * kLabelBytes, kLabelBytes, CE_UTF8));
  }
  SEXP kinds = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(df, 3, kinds);
  memcpy(INTEGER(kinds), v->kinds, n * sizeof(int));
  SEXP levels = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* level_names[] = {"KIND_UNSPECIFIED", "KIND_CLICK", "KIND_VIEW", "KIND_BUY"};
  for (int k = 0; k < 4; k++) SET_STRING_ELT(levels, k, Rf_mkChar(level_names[k]));
  Rf_setAttrib(kinds, R_LevelsSymbol, levels);
  Rf_setAttrib(kinds, R_ClassSymbol, Rf_mkString("factor"));
  SEXP flags = Rf_allocVector(LGLSXP, n);
  SET_VECTOR_ELT(df, 4, flags);
  memcpy(LOGICAL(flags), v->flags, n * sizeof(int));
  SEXP counts = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(df, 5, counts);
  memcpy(INTEGER(counts), v->counts, n * sizeof(int));
  SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -(int)n;
  Rf_setAttrib(df, R_RowNamesSymbol, row_names);
  Rf_setAttrib(df, R_ClassSymbol, Rf_mkString("data.frame"));
  UNPROTECT(3);
  return df;
}
