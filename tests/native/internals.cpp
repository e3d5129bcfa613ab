// Checks of the native library's internals that R cannot observe: memory
// ceilings and their per-pool cache, budgeted arenas, the error channel.
// Runs R embedded; prints "N passed, N failed".
//
//   internals DESCRIPTOR_SET   (types3.proto, types2.proto, ext.proto and
//                               their imports, dependencies first)
#include <math.h>
#include <string>

#include "vantel.h"

#include <Rembedded.h>
#include <R_ext/Parse.h>

static int passed = 0, failed = 0;

#define CHECK(cond)                                                        \
  do {                                                                     \
    if (cond) {                                                            \
      passed++;                                                            \
    } else {                                                               \
      failed++;                                                            \
      fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);     \
    }                                                                      \
  } while (0)

static SEXP eval_text(const char* code) {
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code));
  SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  SEXP result = R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(exprs); i++) {
    int error = 0;
    result = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &error);
    if (error) {
      result = NULL;
      break;
    }
  }
  UNPROTECT(2);
  return result;
}

static SEXP read_raw(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return R_NilValue;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  SEXP raw = Rf_allocVector(RAWSXP, n);
  size_t got = fread(RAW(raw), 1, (size_t)n, f);
  fclose(f);
  return got == (size_t)n ? raw : R_NilValue;
}

static double expected_ceiling(double type_size, double largest, double input,
                               double count) {
  return (type_size + 256) * count + input * (largest + 64) + 1048576;
}

static void check_ceilings(SEXP files) {
  SEXP names = VECTOR_ELT(files, 0), bytes = VECTOR_ELT(files, 2);
  SEXP pool_handle = PROTECT(vtl_pool_new());
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  R_xlen_t ext_index = -1;
  for (R_xlen_t i = 0; i < XLENGTH(names); i++) {
    if (strcmp(CHAR(STRING_ELT(names, i)), "ext.proto") == 0) {
      ext_index = i;
      continue;
    }
    CHECK(vtl_pool_add_file(pool_handle, VECTOR_ELT(bytes, i)) == R_NilValue);
  }
  CHECK(ext_index >= 0);
  CHECK(cache != NULL && cache->capacity == 0 && cache->count == 0);

  // A type that reaches no other message: its own size is the largest.
  const upb_MessageDef* scalars = upb_DefPool_FindMessageByName(pool, "vt.Scalars");
  double s = (double)vtl_message_size(scalars);
  CHECK(vtl_ceiling(pool, cache, scalars, 0, 1) == s + 256 + 1048576);
  CHECK(vtl_ceiling(pool, cache, scalars, 1000, 3) == expected_ceiling(s, s, 1000, 3));
  CHECK(cache->capacity == 64 && cache->count == 1);
  CHECK(vtl_ceiling(pool, NULL, scalars, 1000, 3) == expected_ceiling(s, s, 1000, 3));
  CHECK(cache->count == 1);

  // Recursive types end; map values count, through to their own fields.
  const upb_MessageDef* nested = upb_DefPool_FindMessageByName(pool, "vt.Nested");
  double n = (double)vtl_message_size(nested);
  CHECK(vtl_ceiling(pool, cache, nested, 10, 1) == expected_ceiling(n, fmax(n, s), 10, 1));
  const upb_MessageDef* maps = upb_DefPool_FindMessageByName(pool, "vt.Maps");
  double m = (double)vtl_message_size(maps);
  double ts = (double)vtl_message_size(
      upb_DefPool_FindMessageByName(pool, "google.protobuf.Timestamp"));
  CHECK(vtl_ceiling(pool, cache, maps, 10, 1) ==
        expected_ceiling(m, fmax(fmax(m, n), fmax(s, ts)), 10, 1));

  // A file that extends a type with a larger message empties the cache, and
  // the next ceiling counts the extension's type.
  const upb_MessageDef* legacy = upb_DefPool_FindMessageByName(pool, "vt2.Legacy");
  double before = vtl_ceiling(pool, cache, legacy, 100, 1);
  uint64_t capacity = cache->capacity;
  CHECK(cache->count == 4);
  CHECK(vtl_pool_add_file(pool_handle, VECTOR_ELT(bytes, ext_index)) == R_NilValue);
  CHECK(cache->count == 0 && cache->capacity == capacity);
  double big = (double)vtl_message_size(upb_DefPool_FindMessageByName(pool, "vt2ext.Big"));
  double l = (double)vtl_message_size(legacy);
  CHECK(vtl_ceiling(pool, cache, legacy, 100, 1) == expected_ceiling(l, big, 100, 1));
  CHECK(before < expected_ceiling(l, big, 100, 1));
  // A refused file empties the cache all the same.
  CHECK(cache->count == 1);
  CHECK(vtl_pool_add_file(pool_handle, VECTOR_ELT(bytes, ext_index)) != R_NilValue);
  CHECK(cache->count == 0);

  // The 33rd type makes the 64-slot table grow to 128 first.
  const char* all_types[] = {
      "vt.Scalars", "vt.Repeated", "vt.Nested", "vt.Maps", "vt.Oneofs", "vt.Wkt",
      "vt2.Legacy", "vt2.Legacy.Grp", "vt2.Holder", "vt2ext.Big",
      "google.protobuf.Any", "google.protobuf.Duration", "google.protobuf.Empty",
      "google.protobuf.FieldMask", "google.protobuf.Struct", "google.protobuf.Value",
      "google.protobuf.ListValue", "google.protobuf.Timestamp",
      "google.protobuf.DoubleValue", "google.protobuf.FloatValue",
      "google.protobuf.Int64Value", "google.protobuf.UInt64Value",
      "google.protobuf.Int32Value", "google.protobuf.UInt32Value",
      "google.protobuf.BoolValue", "google.protobuf.StringValue",
      "google.protobuf.BytesValue", "vt.Maps.I32Entry", "vt.Maps.I64Entry",
      "vt.Maps.U32Entry", "vt.Maps.U64Entry", "vt.Maps.FlagsEntry", "vt.Maps.MsgsEntry"};
  int ntypes = (int)(sizeof all_types / sizeof all_types[0]);
  for (int i = 0; i < ntypes; i++) {
    const upb_MessageDef* t = upb_DefPool_FindMessageByName(pool, all_types[i]);
    CHECK(t != NULL);
    if (t == NULL) continue;
    if (i == 32) CHECK(cache->capacity == 64 && cache->count == 32);
    double first = vtl_ceiling(pool, cache, t, 7, 1);
    CHECK(vtl_ceiling(pool, cache, t, 7, 1) == first);  // a hit gives the same
  }
  CHECK(cache->capacity == 128 && cache->count == 33);
  UNPROTECT(1);
}

static void check_budget(void) {
  vtl_budget* b;
  SEXP h = vtl_budget_new(&b, 18446744073709551616.0);
  CHECK(b->limit == UINT64_MAX && b->arena != NULL);
  vtl_budget_release(h);
  CHECK(R_ExternalPtrAddr(h) == NULL);
  vtl_budget_release(h);  // a second release frees nothing
  UNPROTECT(1);

  h = vtl_budget_new(&b, 1000.9);
  CHECK(b->limit == 1000);
  upb_alloc* a = &b->alloc;
  uint64_t base = b->used;  // the arena's own first block
  void* p = a->func(a, NULL, 0, 100);
  CHECK(p != NULL && b->used == base + 100 && b->limit_hit == 0);
  CHECK(a->func(a, NULL, 0, 2000) == NULL && b->limit_hit == 1);
  CHECK(b->used == base + 100);
  void* q = a->func(a, NULL, 0, 10);  // smaller requests still succeed
  CHECK(q != NULL && b->limit_hit == 1);
  a->func(a, q, 10, 0);
  a->func(a, p, 100000, 0);  // freeing more than is counted stops at 0
  CHECK(b->used == 0);
  CHECK(strcmp(vtl_decode_status_error(kUpb_DecodeStatus_OutOfMemory, b), "arena_limit") == 0);
  vtl_budget_release(h);
  UNPROTECT(1);

  // The system allocator failing below the limit is not the limit.
  h = vtl_budget_new(&b, 1e19);
  a = &b->alloc;
  CHECK(a->func(a, NULL, 0, (size_t)1 << 62) == NULL && b->limit_hit == 0);
  CHECK(strcmp(vtl_decode_status_error(kUpb_DecodeStatus_OutOfMemory, b), "out_of_memory") == 0);
  vtl_budget_release(h);
  UNPROTECT(1);

  // A limit too small for the arena's first block leaves no arena.
  h = vtl_budget_new(&b, 0);
  CHECK(b->arena == NULL && b->limit_hit == 1);
  vtl_budget_release(h);
  UNPROTECT(1);
}

static void raise_long(void*) { vtl_internal_error("%s", std::string(300, 'x').c_str()); }

static void check_error_channel(void) {
  CHECK(!R_ToplevelExec(raise_long, NULL));
  SEXP msg = eval_text("geterrmessage()");
  CHECK(msg != NULL);
  std::string text = msg ? CHAR(STRING_ELT(msg, 0)) : "";
  size_t start = text.find("xxx");
  size_t end = text.find_last_of('x');
  CHECK(start != std::string::npos && end - start + 1 == 255);

  // If the R side returns instead of raising, the fallback error is raised.
  CHECK(eval_text("ns <- asNamespace('vantel'); unlockBinding('vtl_raise_internal', ns);"
                  "assign('vtl_raise_internal', function(message) NULL, envir = ns)") != NULL);
  CHECK(!R_ToplevelExec(raise_long, NULL));
  msg = eval_text("geterrmessage()");
  text = msg ? CHAR(STRING_ELT(msg, 0)) : "";
  CHECK(text.find("vantel: xxx") != std::string::npos);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DESCRIPTOR_SET\n", argv[0]);
    return 2;
  }
  char* r_argv[] = {(char*)"R", (char*)"--vanilla", (char*)"--silent", (char*)"--no-echo"};
  Rf_initEmbeddedR(4, r_argv);
  CHECK(eval_text("suppressPackageStartupMessages(library(vantel))") != NULL);

  SEXP raw = PROTECT(read_raw(argv[1]));
  CHECK(TYPEOF(raw) == RAWSXP);
  SEXP files = PROTECT(vtl_set_files(raw));
  CHECK(TYPEOF(files) == VECSXP);
  if (TYPEOF(files) == VECSXP) check_ceilings(files);
  check_budget();
  check_error_channel();
  UNPROTECT(2);

  Rf_endEmbeddedR(0);
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
