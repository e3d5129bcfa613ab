// The encode routine (vtl_encode) and the writer every encoder shares: a
// message filled from an R value (from_r.cpp) is written by upb_Encode,
// and where upb refuses it without a reason the message is walked for one.
// Calls from_r.cpp and the ground floor; from_df.cpp and the text format
// reader call it.
#include <string.h>

#include "vantel.h"

// ---- why upb_Encode failed ----------------------------------------------------------

enum { WRITTEN_MISSING_REQUIRED = 1, WRITTEN_TOO_DEEP = 2 };

// A map key as the text of the path: the key itself, or its number.
static size_t path_push_map_key(vtl_encode_ctx* ctx, const upb_FieldDef* key_field,
                                upb_MessageValue key) {
  char buffer[32];
  return vtl_path_push_key(ctx, vtl_map_key_text(upb_FieldDef_CType(key_field), key, buffer));
}


// What upb_Encode would refuse in a built message, by walking it as upb
// writes it: a required field unset at any depth, or a sub-message at a
// level beyond max_level (the top message is level 1). The walk never goes
// below the first level beyond the limit. The first required field found
// unset is kept in ctx as the failure (its path and detail).
static int written_faults(vtl_encode_ctx* ctx, const upb_MessageDef* m,
                          const upb_Message* msg, int level, int max_level) {
  if (level > max_level) return WRITTEN_TOO_DEEP;
  int faults = 0;
  int nfields = upb_MessageDef_FieldCount(m);
  for (int k = 0; k < nfields; k++) {
    const upb_FieldDef* f = upb_MessageDef_Field(m, k);
    if (upb_FieldDef_Label(f) == kUpb_Label_Required && !upb_Message_Has(msg, f)) {
      faults |= WRITTEN_MISSING_REQUIRED;
      if (ctx->kind == 0) {
        vtl_path_push_field(ctx, f);
        vtl_encode_fail(ctx, VTL_ENCODE_MISSING_REQUIRED, "is a required field that is not set");
      }
      break;
    }
  }

  size_t iter = kUpb_Message_Begin;
  const upb_FieldDef* f;
  upb_MessageValue value;
  while (faults != (WRITTEN_MISSING_REQUIRED | WRITTEN_TOO_DEEP) &&
         upb_Message_Next(msg, m, ctx->pool, &f, &value, &iter)) {
    if (!upb_FieldDef_IsSubMessage(f)) continue;
    // The path follows the walk until the first missing field is found.
    bool tracking = ctx->kind == 0;
    size_t mark = tracking ? vtl_path_push_field(ctx, f) : 0;
    if (upb_FieldDef_IsMap(f)) {
      const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
      const upb_FieldDef* key_field = vtl_field_number(entry, 1);
      const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(vtl_field_number(entry, 2));
      size_t map_iter = kUpb_Map_Begin;
      while (sub != NULL && upb_MapIterator_Next(value.map_val, &map_iter)) {
        bool tracking_key = ctx->kind == 0;
        size_t key_mark =
            tracking_key ? path_push_map_key(ctx, key_field,
                                             upb_MapIterator_Key(value.map_val, map_iter))
                         : 0;
        faults |= written_faults(ctx, sub,
                                 upb_MapIterator_Value(value.map_val, map_iter).msg_val,
                                 level + 1, max_level);
        if (tracking_key && ctx->kind == 0) vtl_path_restore(ctx, key_mark);
      }
    } else {
      const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
      if (upb_FieldDef_IsRepeated(f)) {
        size_t count = upb_Array_Size(value.array_val);
        for (size_t i = 0; i < count; i++) {
          bool tracking_index = ctx->kind == 0;
          size_t index_mark = tracking_index ? vtl_path_push_index(ctx, (R_xlen_t)i) : 0;
          faults |= written_faults(ctx, sub, upb_Array_Get(value.array_val, i).msg_val,
                                   level + 1, max_level);
          if (tracking_index && ctx->kind == 0) vtl_path_restore(ctx, index_mark);
        }
      } else {
        faults |= written_faults(ctx, sub, value.msg_val, level + 1, max_level);
      }
    }
    if (tracking && ctx->kind == 0) vtl_path_restore(ctx, mark);
  }
  return faults;
}

// ---- the encode routine -------------------------------------------------------------

// A failed encode's record; a successful one gives its raw vector alone.
static SEXP encode_result(SEXP value, const char* error, const char* path,
                          const char* detail) {
  if (error == NULL) return value;
  static SEXP names = NULL;
  static const char* const fields[] = {"value", "error", "path", "detail", ""};
  PROTECT(value);
  SEXP out = PROTECT(vtl_record_new(&names, fields));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, Rf_mkString(error));
  // The path holds list names and map keys, converted to UTF-8.
  if (path != NULL) SET_VECTOR_ELT(out, 2, Rf_ScalarString(Rf_mkCharCE(path, CE_UTF8)));
  if (detail != NULL) SET_VECTOR_ELT(out, 3, Rf_mkString(detail));
  UNPROTECT(2);
  return out;
}

const char* vtl_encode_error_name(int kind) {
  switch (kind) {
    case VTL_ENCODE_TYPE_MISMATCH: return "type_mismatch";
    case VTL_ENCODE_UNKNOWN_FIELD: return "unknown_field";
    case VTL_ENCODE_MAX_DEPTH: return "max_depth";
    case VTL_ENCODE_MISSING_REQUIRED: return "missing_required";
    default: return "out_of_memory";
  }
}

// Option i (0-based) of the positional encode options: any non-zero value,
// NA included, is on.
bool vtl_encode_flag(SEXP options, R_xlen_t i) {
  SEXP flag = VECTOR_ELT(options, i);
  if ((TYPEOF(flag) != LGLSXP && TYPEOF(flag) != INTSXP) || XLENGTH(flag) < 1) {
    vtl_internal_error("encode option %d must be a logical or integer flag", (int)i + 1);
  }
  return (TYPEOF(flag) == LGLSXP ? LOGICAL(flag)[0] : INTEGER(flag)[0]) != 0;
}

void vtl_writer_init(vtl_writer* writer, bool deterministic, bool check_required) {
  // upb's encoder recurses once per level: within the C stack left.
  int levels = vtl_stack_levels(kEncodeMaxDepth);
  writer->levels = levels > 0 ? levels : 1;
  writer->options = vtl_depth_bits(writer->levels);
  if (deterministic) writer->options |= kUpb_Encode_Deterministic;
  if (check_required) writer->options |= kUpb_Encode_CheckRequired;
  writer->check_required = check_required;
}

const char* vtl_write_message(vtl_encode_ctx* ctx, const vtl_writer* writer,
                              const upb_MessageDef* m, const upb_Message* msg, char** out,
                              size_t* size) {
  *out = upb_Encode(msg, upb_MessageDef_MiniTable(m), writer->options, ctx->arena, size);
  if (*out == NULL) {
    // upb_Encode gives no reason; find it in the message.
    int faults = written_faults(ctx, m, msg, 1, writer->levels);
    if (writer->check_required && (faults & WRITTEN_MISSING_REQUIRED)) return "missing_required";
    return faults & WRITTEN_TOO_DEEP ? "max_depth" : "out_of_memory";
  }
  return *size > kMaxMessageBytes ? "message_too_large" : NULL;
}

// One encode of an R value, run on a budget's arena: the result record.
struct encode_work {
  const upb_MessageDef* m;
  SEXP value;
  bool deterministic;
  bool check_required;
  vtl_encode_ctx* ctx;
};

static SEXP encode_run(void* data, vtl_budget* budget) {
  encode_work* w = (encode_work*)data;
  vtl_encode_ctx* ctx = w->ctx;
  const upb_MessageDef* m = w->m;
  upb_Arena* arena = budget->arena;
  upb_Message* msg = arena != NULL ? upb_Message_New(m, arena) : NULL;
  if (msg == NULL) return encode_result(R_NilValue, "out_of_memory", NULL, NULL);
  ctx->arena = arena;
  ctx->depth = 1;
  int filled = vtl_fill_message(ctx, m, msg, w->value);
  ctx->depth = 0;
  if (filled != 0) {
    return encode_result(R_NilValue, vtl_encode_error_name(ctx->kind), ctx->path, ctx->detail);
  }

  vtl_writer writer;
  vtl_writer_init(&writer, w->deterministic, w->check_required);
  size_t size = 0;
  char* buf = NULL;
  const char* error = vtl_write_message(ctx, &writer, m, msg, &buf, &size);
  if (error != NULL) {
    bool located = strcmp(error, "missing_required") == 0;
    return encode_result(R_NilValue, error, located ? ctx->path : NULL,
                         located ? ctx->detail : NULL);
  }
  SEXP raw = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)size));
  if (size > 0) memcpy(RAW(raw), buf, size);
  SEXP out = encode_result(raw, NULL, NULL, NULL);
  UNPROTECT(1);
  return out;
}

static SEXP encode_with(SEXP pool_handle, SEXP type, SEXP value, SEXP options);

SEXP vtl_encode(SEXP pool_arg, SEXP type, SEXP value, SEXP options) {
  // What R's wrapper no longer checks on the way in comes back as a record
  // for it to explain.
  SEXP pool_handle = vtl_pool_handle(pool_arg);
  if (pool_handle == NULL) return encode_result(R_NilValue, "bad_pool", NULL, NULL);
  // R code runs mid-call (as.POSIXct() methods, finalisers) and may drop the
  // pool's last reference: the handle is held until the encode is done.
  PROTECT(pool_handle);
  SEXP out = encode_with(pool_handle, type, value, options);
  UNPROTECT(1);
  return out;
}

void vtl_encode_ctx_init(vtl_encode_ctx* ctx, const upb_DefPool* pool, SEXP options,
                         void* scratch, size_t scratch_size) {
  memset(ctx, 0, sizeof *ctx);
  vtl_scratch_start(&ctx->scratch, scratch, scratch_size);
  ctx->pool = pool;
  ctx->keep_unknown = vtl_encode_flag(options, 2);
  ctx->ignore_unknown = vtl_encode_flag(options, 3);
  ctx->bytes_base64 = vtl_encode_flag(options, 4);
  ctx->held = R_NilValue;
}

static SEXP encode_with(SEXP pool_handle, SEXP type, SEXP value, SEXP options) {
  if (!vtl_is_name(type)) {
    return encode_result(R_NilValue, "bad_argument", NULL, NULL);
  }
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  const upb_MessageDef* m = vtl_find_type(pool, type);
  if (m == NULL) return encode_result(R_NilValue, "unknown_type", NULL, NULL);
  if (TYPEOF(options) != VECSXP || XLENGTH(options) < 5) {
    vtl_internal_error("encode options must be a list of five flags");
  }
  vtl_encode_ctx ctx;
  alignas(16) char scratch[1024];
  vtl_encode_ctx_init(&ctx, pool, options, scratch, sizeof scratch);
  encode_work work = {m, value, vtl_encode_flag(options, 0), vtl_encode_flag(options, 1), &ctx};
  // Encoding trusts its input's size: the arena has no ceiling, only the
  // pool's reusable budget record.
  return vtl_budget_run(pool_handle, vtl_no_ceiling, encode_run, &work);
}
