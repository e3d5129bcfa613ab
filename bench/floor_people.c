/* Floor for the nested stream benchmark: builds the data frame that reading
 * tutorial.Person messages gives (bench/people.R's people_message(i): name,
 * id, email, a data frame of two phones, a POSIXct, a map of two tags as a
 * named character vector) from values already in C arrays, so that only
 * R's own work remains: every vector, string and attribute R needs for that
 * shape. What depends on the schema alone (column names, factor levels,
 * classes) is made once and shared, as are the row names of frames of one
 * size; everything per row is made per row, every string (map keys too)
 * through R's string cache.
 *
 *   floor_people_prepare(n) -> external pointer to the values of n people
 *   floor_people_build(values) -> the data frame
 *
 * Built by bench/frames.R with R CMD SHLIB. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

/* n texts in one buffer. */
typedef struct {
  char* bytes;
  size_t* start;
  int* len;
} texts;

enum { NAME, EMAIL, PHONE1, PHONE2, TEAM, SITE, NTEXTS };

typedef struct {
  R_xlen_t n;
  texts text[NTEXTS];
  int* ids;
  double* times;
} people_values;

static void values_free(SEXP handle) {
  people_values* v = (people_values*)R_ExternalPtrAddr(handle);
  if (v == NULL) return;
  for (int k = 0; k < NTEXTS; k++) {
    free(v->text[k].bytes);
    free(v->text[k].start);
    free(v->text[k].len);
  }
  free(v->ids);
  free(v->times);
  free(v);
  R_ClearExternalPtr(handle);
}

static void texts_alloc(texts* t, R_xlen_t n, size_t width) {
  t->bytes = (char*)malloc((size_t)n * width + 1);
  t->start = (size_t*)malloc((size_t)n * sizeof(size_t));
  t->len = (int*)malloc((size_t)n * sizeof(int));
  if (!t->bytes || !t->start || !t->len) Rf_error("out of memory");
}

static void texts_put(texts* t, R_xlen_t k, size_t width, const char* text) {
  t->start[k] = (size_t)k * width;
  t->len[k] = (int)strlen(text);
  memcpy(t->bytes + t->start[k], text, (size_t)t->len[k]);
}

static SEXP text_at(const texts* t, R_xlen_t k) {
  return Rf_mkCharLenCE(t->bytes + t->start[k], t->len[k], CE_UTF8);
}

enum { kWidth = 32 };

/* The same values as bench/people.R's people_message(i). */
SEXP floor_people_prepare(SEXP count) {
  R_xlen_t n = (R_xlen_t)Rf_asReal(count);
  people_values* v = (people_values*)calloc(1, sizeof(people_values));
  if (v == NULL) Rf_error("out of memory");
  SEXP handle = PROTECT(R_MakeExternalPtr(v, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, values_free, TRUE);
  v->n = n;
  for (int k = 0; k < NTEXTS; k++) texts_alloc(&v->text[k], n, kWidth);
  v->ids = (int*)malloc((size_t)n * sizeof(int));
  v->times = (double*)malloc((size_t)n * sizeof(double));
  if (!v->ids || !v->times) Rf_error("out of memory");
  char text[kWidth + 16];
  for (R_xlen_t k = 0; k < n; k++) {
    long i = (long)k + 1;
    snprintf(text, sizeof text, "Person number %ld", i);
    texts_put(&v->text[NAME], k, kWidth, text);
    snprintf(text, sizeof text, "person%ld@example.org", i);
    texts_put(&v->text[EMAIL], k, kWidth, text);
    snprintf(text, sizeof text, "+44 20 7946 %04ld", i % 10000);
    texts_put(&v->text[PHONE1], k, kWidth, text);
    snprintf(text, sizeof text, "+44 7700 9%05ld", i % 100000);
    texts_put(&v->text[PHONE2], k, kWidth, text);
    snprintf(text, sizeof text, "t%ld", i % 7);
    texts_put(&v->text[TEAM], k, kWidth, text);
    snprintf(text, sizeof text, "s%ld", i % 3);
    texts_put(&v->text[SITE], k, kWidth, text);
    v->ids[k] = (int)i;
    v->times[k] = 1700000000.0 + (double)i + 0.5;
  }
  UNPROTECT(1);
  return handle;
}

static SEXP strings(int n, const char** values) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (int k = 0; k < n; k++) SET_STRING_ELT(out, k, Rf_mkCharCE(values[k], CE_UTF8));
  UNPROTECT(1);
  return out;
}

SEXP floor_people_build(SEXP handle) {
  people_values* v = (people_values*)R_ExternalPtrAddr(handle);
  R_xlen_t n = v->n;
  /* Shared: names, classes, levels, the row names of a frame of 2 rows. */
  const char* top_names[] = {"name", "id", "email", "phones", "last_updated", "tags"};
  const char* phone_names[] = {"number", "type"};
  const char* levels[] = {"MOBILE", "HOME", "WORK"};
  const char* time_class[] = {"POSIXct", "POSIXt"};
  SEXP shared = PROTECT(Rf_allocVector(VECSXP, 7));
  SEXP frame_class = Rf_mkString("data.frame");
  SET_VECTOR_ELT(shared, 0, frame_class);
  SEXP phone_frame_names = strings(2, phone_names);
  SET_VECTOR_ELT(shared, 1, phone_frame_names);
  SEXP phone_levels = strings(3, levels);
  SET_VECTOR_ELT(shared, 2, phone_levels);
  SEXP factor_class = Rf_mkString("factor");
  SET_VECTOR_ELT(shared, 3, factor_class);
  SEXP two_rows = Rf_allocVector(INTSXP, 2);
  SET_VECTOR_ELT(shared, 4, two_rows);
  INTEGER(two_rows)[0] = NA_INTEGER;
  INTEGER(two_rows)[1] = -2;
  for (int k = 1; k < 5; k++) MARK_NOT_MUTABLE(VECTOR_ELT(shared, k));

  SEXP df = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP names = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(df, 0, names);
  for (R_xlen_t k = 0; k < n; k++) SET_STRING_ELT(names, k, text_at(&v->text[NAME], k));
  SEXP ids = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(df, 1, ids);
  memcpy(INTEGER(ids), v->ids, (size_t)n * sizeof(int));
  SEXP emails = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(df, 2, emails);
  for (R_xlen_t k = 0; k < n; k++) SET_STRING_ELT(emails, k, text_at(&v->text[EMAIL], k));

  SEXP phones = Rf_allocVector(VECSXP, n);
  SET_VECTOR_ELT(df, 3, phones);
  for (R_xlen_t k = 0; k < n; k++) {
    SEXP frame = Rf_allocVector(VECSXP, 2);
    SET_VECTOR_ELT(phones, k, frame);
    SEXP numbers = Rf_allocVector(STRSXP, 2);
    SET_VECTOR_ELT(frame, 0, numbers);
    SET_STRING_ELT(numbers, 0, text_at(&v->text[PHONE1], k));
    SET_STRING_ELT(numbers, 1, text_at(&v->text[PHONE2], k));
    SEXP types = Rf_allocVector(INTSXP, 2);
    SET_VECTOR_ELT(frame, 1, types);
    INTEGER(types)[0] = 2;            /* HOME */
    INTEGER(types)[1] = 1;            /* MOBILE, proto3's zero: not written, read as itself */
    Rf_setAttrib(types, R_LevelsSymbol, phone_levels);
    Rf_setAttrib(types, R_ClassSymbol, factor_class);
    Rf_setAttrib(frame, R_NamesSymbol, phone_frame_names);
    Rf_setAttrib(frame, R_RowNamesSymbol, two_rows);
    Rf_setAttrib(frame, R_ClassSymbol, frame_class);
  }

  SEXP times = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(df, 4, times);
  memcpy(REAL(times), v->times, (size_t)n * sizeof(double));
  Rf_setAttrib(times, R_ClassSymbol, strings(2, time_class));
  Rf_setAttrib(times, Rf_install("tzone"), Rf_mkString("UTC"));

  /* Map entries in key order, as the reader gives them. */
  SEXP tags = Rf_allocVector(VECSXP, n);
  SET_VECTOR_ELT(df, 5, tags);
  for (R_xlen_t k = 0; k < n; k++) {
    SEXP values = Rf_allocVector(STRSXP, 2);
    SET_VECTOR_ELT(tags, k, values);
    SET_STRING_ELT(values, 0, text_at(&v->text[SITE], k));
    SET_STRING_ELT(values, 1, text_at(&v->text[TEAM], k));
    SEXP keys = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(keys, 0, Rf_mkCharLenCE("site", 4, CE_UTF8));
    SET_STRING_ELT(keys, 1, Rf_mkCharLenCE("team", 4, CE_UTF8));
    Rf_setAttrib(values, R_NamesSymbol, keys);
    UNPROTECT(1);
  }

  Rf_setAttrib(df, R_NamesSymbol, strings(6, top_names));
  SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -(int)n;
  Rf_setAttrib(df, R_RowNamesSymbol, row_names);
  Rf_setAttrib(df, R_ClassSymbol, frame_class);
  UNPROTECT(3);
  return df;
}
