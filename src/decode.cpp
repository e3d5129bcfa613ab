// The single-message decode routine: bytes of one message into an R value.
#include <stdlib.h>
#include <string.h>

#include "vantel.h"

// ---- single-message decode -----------------------------------------------------------

// One decode from bytes to R value.
struct decode_work {
  const upb_DefPool* pool;
  const upb_MessageDef* m;
  SEXP bytes;
  int levels;
  vtl_build_ctx* ctx;
  const char* error;  // set when the result is R_NilValue
};

static SEXP decode_run(void* data, vtl_budget* budget) {
  decode_work* w = (decode_work*)data;
  if (budget->arena == NULL) {
    w->error = "arena_limit";
    return R_NilValue;
  }
  if (w->levels < 1) {
    w->error = "max_depth";
    return R_NilValue;
  }
  upb_Message* msg = upb_Message_New(w->m, budget->arena);
  if (msg == NULL) {
    w->error = budget->limit_hit ? "arena_limit" : "out_of_memory";
    return R_NilValue;
  }
  upb_DecodeStatus status = upb_Decode(
      (const char*)RAW(w->bytes), (size_t)XLENGTH(w->bytes), msg,
      upb_MessageDef_MiniTable(w->m), upb_DefPool_ExtensionRegistry(w->pool),
      // Strings may point into the input: it outlives the conversion.
      vtl_depth_bits(w->levels) | kUpb_DecodeOption_AliasString, budget->arena);
  w->error = vtl_decode_status_error(status, budget);
  if (status == kUpb_DecodeStatus_BadUtf8) {
    w->ctx->fail_field = vtl_bad_utf8_field(w->pool, w->m, (const char*)RAW(w->bytes),
                                            (size_t)XLENGTH(w->bytes), w->levels);
  }
  if (w->error != NULL) return R_NilValue;
  SEXP value = vtl_build(w->ctx, w->m, msg);
  if (value == NULL) {
    w->error = vtl_fail_error(w->ctx->fail_kind);
    return R_NilValue;
  }
  return value;
}

static SEXP decode_with(SEXP pool_handle, SEXP type, SEXP bytes, SEXP options);

SEXP vtl_decode(SEXP pool, SEXP type, SEXP bytes, SEXP options) {
  // What R's wrapper no longer checks on the way in comes back as a record
  // for it to explain.
  SEXP pool_handle = vtl_pool_handle(pool);
  if (pool_handle == NULL) return vtl_decode_result(R_NilValue, "bad_pool", NULL, NULL, 0);
  // R code may run mid-call (finalisers) and drop the pool's last reference.
  PROTECT(pool_handle);
  SEXP out = decode_with(pool_handle, type, bytes, options);
  UNPROTECT(1);
  return out;
}

static SEXP decode_with(SEXP pool_handle, SEXP type, SEXP bytes, SEXP options) {
  if (!vtl_is_name(type) || TYPEOF(bytes) != RAWSXP) {
    return vtl_decode_result(R_NilValue, "bad_argument", NULL, NULL, 0);
  }
  const upb_DefPool* upb_pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  const upb_MessageDef* m = vtl_find_type(upb_pool, type);
  if (m == NULL) return vtl_decode_result(R_NilValue, "unknown_type", NULL, NULL, 0);

  vtl_build_ctx ctx;
  vtl_build_ctx_init(&ctx, upb_pool, options);
  alignas(16) char scratch[2048];
  vtl_scratch_start(&ctx.scratch, scratch, sizeof scratch);
  static const char* const wanted[] = {"keep_unknown", "max_depth", "max_memory"};
  SEXP found[3];
  vtl_options_find(options, wanted, 3, found);
  ctx.keep_unknown = vtl_option_number_int(found[0], wanted[0]);
  int max_depth = vtl_option_number_int(found[1], wanted[1]);
  double max_memory = vtl_option_number_real(found[2], wanted[2]);
  vtl_build_share(&ctx, pool_handle);

  size_t len = (size_t)XLENGTH(bytes);
  // upb's decoder keeps offsets in ints: larger input is refused unread.
  if (len > kMaxMessageBytes) {
    return vtl_decode_result(R_NilValue, "message_too_large", NULL, NULL, 0);
  }
  double ceiling = vtl_memory_limit(vtl_ceiling(upb_pool, cache, m, (double)len, 1), max_memory);

  decode_work work = {upb_pool, m, bytes, vtl_decode_levels(max_depth), &ctx, NULL};
  SEXP value = PROTECT(vtl_budget_run(pool_handle, ceiling, decode_run, &work));
  // A failure that belongs to a field names it.
  SEXP out = work.error != NULL
                 ? vtl_decode_result(R_NilValue, work.error, ctx.fail_field, NULL, 0)
                 : vtl_decode_result(value, NULL, NULL, ctx.precision_loss, ctx.unknown_enum);
  UNPROTECT(1);
  return out;
}
