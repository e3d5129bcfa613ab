// Data frames to messages: a message per row, built from a plan of the
// frame's columns made once per frame, for pb_encode_df() and data frames
// given to pb_write_delimited(). The frames have the shape the readers give:
// nested data frames for sub-messages, list columns for repeated fields,
// maps, bytes and the other well-known types, and a case column per oneof.
#include "vantel.h"

// How a column gives its field's value in a row.
enum {
  SHAPE_VALUES,      // an atomic column of a scalar field; NA is absent
  SHAPE_WKT_VALUES,  // an atomic column of a Timestamp, Duration or wrapper field
  SHAPE_FRAME,       // a data frame column: the rows of a singular sub-message
  SHAPE_CELLS,       // a list column: an R value per row, NULL when absent
  SHAPE_CASE,        // a oneof's case column: the member each row sets
  SHAPE_PRESENT,     // ".present": TRUE where a nested row has its message
};

struct df_plan;

struct df_column {
  const upb_FieldDef* field;  // NULL for a case column
  const upb_OneofDef* oneof;  // the field's real oneof, or the case column's
  int shape;
  vtl_rvec values;
  const char* name;  // as UTF-8, for the path
  size_t name_len;
  df_plan* frame;  // SHAPE_FRAME: the plan of the nested data frame
};

struct df_plan {
  const upb_MessageDef* m;
  df_column* columns;
  int count;
  R_xlen_t rows;
};

static bool is_frame(SEXP x) { return TYPEOF(x) == VECSXP && Rf_inherits(x, "data.frame"); }

// The readers' column that tells, in a sub-message's data frame, which rows
// have the message, also those whose message shows no value. No field has
// this name.
static bool is_presence(const char* name) { return strcmp(name, ".present") == 0; }

// The oneof whose case column a name is: "<oneof>_case", with as many "_"
// after it as the readers add when a field has that name.
static const upb_OneofDef* case_oneof(const upb_MessageDef* m, const char* name, size_t len) {
  while (len > 5 && name[len - 1] == '_') len--;
  if (len <= 5 || memcmp(name + len - 5, "_case", 5) != 0) {
    // Trailing "_" may belong to the oneof name only if "_case" follows.
    return NULL;
  }
  const upb_OneofDef* o = upb_MessageDef_FindOneofByNameWithSize(m, name, len - 5);
  return o != NULL && !upb_OneofDef_IsSynthetic(o) ? o : NULL;
}

static int plan_frame(vtl_encode_ctx* ctx, const upb_MessageDef* m, SEXP frame, df_plan* plan);

// Works out how column x gives field f's values.
static int plan_column(vtl_encode_ctx* ctx, df_column* c, SEXP x) {
  const upb_FieldDef* f = c->field;
  bool list = TYPEOF(x) == VECSXP && !is_frame(x);
  if (upb_FieldDef_IsRepeated(f)) {
    if (!list) return vtl_type_fail(ctx, "must be a list column, holding each row's values");
    c->shape = SHAPE_CELLS;
    return 0;
  }
  if (upb_FieldDef_IsSubMessage(f)) {
    const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
    upb_WellKnown w = vtl_well_known(sub);
    if (is_frame(x)) {
      c->shape = SHAPE_FRAME;
      c->frame = (df_plan*)vtl_scratch_take(&ctx->scratch, sizeof *c->frame);
      if (vtl_depth_down(ctx) != 0 || plan_frame(ctx, sub, x, c->frame) != 0) return -1;
      ctx->depth--;
    } else if (list) {
      c->shape = SHAPE_CELLS;
    } else if (Rf_isVectorAtomic(x) && vtl_takes_scalar(w) &&
               (w != kUpb_WellKnown_BytesValue || (ctx->bytes_base64 && TYPEOF(x) == STRSXP))) {
      c->shape = SHAPE_WKT_VALUES;
    } else {
      return vtl_type_fail(ctx, w == kUpb_WellKnown_BytesValue
                                    ? "must be a list column of raw vectors"
                                    : "must be a data frame or a list column of messages");
    }
    return 0;
  }
  if (upb_FieldDef_CType(f) == kUpb_CType_Bytes && !(ctx->bytes_base64 && TYPEOF(x) == STRSXP)) {
    if (!list) {
      return vtl_type_fail(ctx, ctx->bytes_base64
                                    ? "must be a list column of raw vectors, or base64 text"
                                    : "must be a list column of raw vectors");
    }
    c->shape = SHAPE_CELLS;
    return 0;
  }
  if (!Rf_isVectorAtomic(x)) return vtl_type_fail(ctx, "must be an atomic column, a value per row");
  c->shape = SHAPE_VALUES;
  return 0;
}

// The plan of a data frame of messages of type m, in scratch memory.
static int plan_frame(vtl_encode_ctx* ctx, const upb_MessageDef* m, SEXP frame, df_plan* plan) {
  if (!vtl_stack_ok()) return vtl_depth_fail(ctx);
  plan->m = m;
  plan->rows = vtl_frame_row_count(frame);
  plan->count = 0;
  R_xlen_t n = XLENGTH(frame);
  SEXP names = Rf_getAttrib(frame, R_NamesSymbol);
  if (n > 0 && TYPEOF(names) != STRSXP) return vtl_type_fail(ctx, "must have column names");
  plan->columns = (df_column*)vtl_scratch_take(&ctx->scratch, (size_t)n * sizeof *plan->columns);
  for (R_xlen_t j = 0; j < n; j++) {
    const char* name = vtl_name_utf8(STRING_ELT(names, j));
    if (name == NULL || name[0] == '\0') {
      vtl_path_push_index(ctx, j);
      return vtl_type_fail(ctx, "must have a column name that is text");
    }
    size_t len = strlen(name);
    size_t mark = vtl_path_push_name(ctx, name, len);
    SEXP x = VECTOR_ELT(frame, j);
    df_column* c = &plan->columns[plan->count];
    memset(c, 0, sizeof *c);
    c->name = name;
    c->name_len = len;
    upb_StringView view = {name, len};
    c->field = vtl_find_field(ctx, m, view);
    if (c->field != NULL) {
      for (int k = 0; k < plan->count; k++) {
        if (plan->columns[k].field == c->field) return vtl_type_fail(ctx, "is a field given twice");
      }
      c->oneof = upb_FieldDef_RealContainingOneof(c->field);
      if (upb_FieldDef_IsSubMessage(c->field) && !upb_FieldDef_IsRepeated(c->field)) {
        // A POSIXlt column is a list of its components: its values are the
        // POSIXct it stands for, as for a single message.
        SEXP ct = vtl_as_posixct(x, upb_FieldDef_MessageSubDef(c->field));
        if (ct != x) {
          PROTECT(ct);
          ctx->held = Rf_cons(ct, ctx->held);
          REPROTECT(ctx->held, ctx->held_index);
          UNPROTECT(1);
          x = ct;
        }
      }
      if (plan_column(ctx, c, x) != 0) return -1;
    } else if (is_presence(name)) {
      c->shape = SHAPE_PRESENT;
      if (TYPEOF(x) != LGLSXP) return vtl_type_fail(ctx, "must be a logical column");
    } else if ((c->oneof = case_oneof(m, name, len)) != NULL) {
      c->shape = SHAPE_CASE;
      if (TYPEOF(x) != STRSXP && !(TYPEOF(x) == INTSXP && Rf_inherits(x, "factor"))) {
        return vtl_type_fail(ctx, "must be a character column naming the member each row sets");
      }
    } else if (ctx->ignore_unknown) {
      vtl_path_restore(ctx, mark);
      continue;
    } else {
      return vtl_encode_fail(ctx, VTL_ENCODE_UNKNOWN_FIELD, "is not a field of the message type");
    }
    R_xlen_t length = is_frame(x) ? vtl_frame_row_count(x) : XLENGTH(x);
    if (length != plan->rows) return vtl_type_fail(ctx, "has a length other than the rows");
    c->values = vtl_rvec_of(x);
    vtl_path_restore(ctx, mark);
    plan->count++;
  }
  return 0;
}

// Sets a field that may be a member of a oneof, which must have no member
// set yet.
static int set_member(vtl_encode_ctx* ctx, upb_Message* msg, const df_column* c,
                      upb_MessageValue value) {
  if (c->oneof != NULL && upb_Message_WhichOneof(msg, c->oneof) != NULL) {
    return vtl_type_fail(ctx, "is a second member of a oneof given a value");
  }
  return vtl_set_field(ctx, msg, c->field, value);
}

static int encode_row(vtl_encode_ctx* ctx, const df_plan* plan, R_xlen_t i, upb_Message* msg,
                      int* given);

// A data frame in a list column: the elements of a repeated message field,
// or the one row of a singular one.
static int encode_cell_frame(vtl_encode_ctx* ctx, upb_Message* msg, const df_column* c,
                             SEXP cell) {
  const upb_FieldDef* f = c->field;
  const upb_MessageDef* m = upb_FieldDef_MessageSubDef(f);
  vtl_scratch_mark scratch_mark = vtl_scratch_save(&ctx->scratch);
  df_plan plan;
  if (vtl_depth_down(ctx) != 0 || plan_frame(ctx, m, cell, &plan) != 0) return -1;
  int given;
  if (upb_FieldDef_IsRepeated(f)) {
    upb_Array* array = upb_Message_Mutable(msg, f, ctx->arena).array;
    if (array == NULL || !upb_Array_Resize(array, (size_t)plan.rows, ctx->arena)) {
      return vtl_memory_fail(ctx);
    }
    for (R_xlen_t r = 0; r < plan.rows; r++) {
      size_t mark = vtl_path_push_index(ctx, r);
      upb_Message* sub = upb_Message_New(m, ctx->arena);
      if (sub == NULL) return vtl_memory_fail(ctx);
      if (encode_row(ctx, &plan, r, sub, &given) != 0) return -1;
      upb_MessageValue value;
      value.msg_val = sub;
      upb_Array_Set(array, (size_t)r, value);
      vtl_path_restore(ctx, mark);
    }
  } else {
    if (plan.rows != 1) return vtl_type_fail(ctx, "must be a data frame of one row, or NULL");
    upb_Message* sub = upb_Message_New(m, ctx->arena);
    if (sub == NULL) return vtl_memory_fail(ctx);
    if (encode_row(ctx, &plan, 0, sub, &given) != 0) return -1;
    upb_MessageValue value;
    value.msg_val = sub;
    if (set_member(ctx, msg, c, value) != 0) return -1;
  }
  ctx->depth--;
  vtl_scratch_release(&ctx->scratch, scratch_mark);
  return 0;
}

// Gives the member a case column names its zero value (an empty message),
// unless the row already set it; a row that set another member is refused.
static int encode_case(vtl_encode_ctx* ctx, upb_Message* msg, const df_column* c, R_xlen_t i,
                       int* given) {
  SEXP text = R_NilValue;
  if (c->values.factor) {
    int code = INTEGER(c->values.x)[i];
    if (code == NA_INTEGER) return 0;
    SEXP levels = Rf_getAttrib(c->values.x, R_LevelsSymbol);
    if (TYPEOF(levels) != STRSXP || code < 1 || code > XLENGTH(levels)) {
      return vtl_type_fail(ctx, "is a factor with invalid codes");
    }
    text = STRING_ELT(levels, code - 1);
  } else {
    text = STRING_ELT(c->values.x, i);
    if (text == NA_STRING) return 0;
  }
  const char* name = vtl_name_utf8(text);
  const upb_FieldDef* member =
      name != NULL ? upb_OneofDef_LookupNameWithSize(c->oneof, name, strlen(name)) : NULL;
  if (member == NULL) return vtl_type_fail(ctx, "names no member of the oneof");
  const upb_FieldDef* set = upb_Message_WhichOneof(msg, c->oneof);
  if (set == member) return 0;
  if (set != NULL) return vtl_type_fail(ctx, "names a member other than the one given a value");
  upb_MessageValue value = upb_FieldDef_Default(member);
  if (upb_FieldDef_IsSubMessage(member)) {
    value.msg_val = upb_Message_New(upb_FieldDef_MessageSubDef(member), ctx->arena);
    if (value.msg_val == NULL) return vtl_memory_fail(ctx);
  }
  if (vtl_set_field(ctx, msg, member, value) != 0) return -1;
  (*given)++;
  return 0;
}

// Fills msg from row i of a planned frame; *given counts the columns that
// gave a value, so that a nested row with none stays an absent message.
static int encode_row(vtl_encode_ctx* ctx, const df_plan* plan, R_xlen_t i, upb_Message* msg,
                      int* given) {
  if (!vtl_stack_ok()) return vtl_depth_fail(ctx);
  int count = 0;
  for (int k = 0; k < plan->count; k++) {
    const df_column* c = &plan->columns[k];
    // Scalars push their name only when they fail; the rest before they
    // go down, for the failures below them.
    switch (c->shape) {
      case SHAPE_VALUES: {
        if (vtl_rvec_is_na(&c->values, i)) continue;
        upb_MessageValue value;
        if (vtl_scalar_at(ctx, c->field, &c->values, i, &value) != 0 ||
            set_member(ctx, msg, c, value) != 0) {
          vtl_path_push_name(ctx, c->name, c->name_len);
          return -1;
        }
        break;
      }
      case SHAPE_WKT_VALUES: {
        if (vtl_rvec_is_na(&c->values, i)) continue;
        const upb_MessageDef* m = upb_FieldDef_MessageSubDef(c->field);
        upb_MessageValue value;
        value.msg_val = upb_Message_New(m, ctx->arena);
        if (value.msg_val == NULL) return vtl_memory_fail(ctx);
        if (vtl_fill_scalar_wkt(ctx, m, (upb_Message*)value.msg_val, c->values.x, i) != 0 ||
            set_member(ctx, msg, c, value) != 0) {
          vtl_path_push_name(ctx, c->name, c->name_len);
          return -1;
        }
        break;
      }
      case SHAPE_FRAME: {
        size_t mark = vtl_path_push_name(ctx, c->name, c->name_len);
        upb_MessageValue value;
        value.msg_val = upb_Message_New(c->frame->m, ctx->arena);
        if (value.msg_val == NULL) return vtl_memory_fail(ctx);
        int sub_given = 0;
        if (vtl_depth_down(ctx) != 0 ||
            encode_row(ctx, c->frame, i, (upb_Message*)value.msg_val, &sub_given) != 0) {
          return -1;
        }
        ctx->depth--;
        if (sub_given > 0 && set_member(ctx, msg, c, value) != 0) return -1;
        vtl_path_restore(ctx, mark);
        if (sub_given == 0) continue;
        break;
      }
      case SHAPE_CELLS: {
        SEXP cell = VECTOR_ELT(c->values.x, i);
        if (cell == R_NilValue) continue;
        size_t mark = vtl_path_push_name(ctx, c->name, c->name_len);
        if (c->oneof != NULL && upb_Message_WhichOneof(msg, c->oneof) != NULL) {
          return vtl_type_fail(ctx, "is a second member of a oneof given a value");
        }
        bool rows = is_frame(cell) && upb_FieldDef_IsSubMessage(c->field) &&
                    !upb_FieldDef_IsMap(c->field);
        if ((rows ? encode_cell_frame(ctx, msg, c, cell)
                  : vtl_fill_field(ctx, msg, c->field, cell)) != 0) {
          return -1;
        }
        vtl_path_restore(ctx, mark);
        break;
      }
      case SHAPE_PRESENT: {
        // The row has its message even if no column gives it a value.
        if (LOGICAL(c->values.x)[i] != TRUE) continue;
        break;
      }
      default: continue;  // case columns, once the members are set
    }
    count++;
  }
  for (int k = 0; k < plan->count; k++) {
    const df_column* c = &plan->columns[k];
    if (c->shape != SHAPE_CASE) continue;
    if (encode_case(ctx, msg, c, i, &count) != 0) {
      vtl_path_push_name(ctx, c->name, c->name_len);
      return -1;
    }
  }
  *given = count;
  return 0;
}

// ---- the routine --------------------------------------------------------------

// An encode's result: the value, or a record naming the failure, the row
// (from 1; NA for a column refused before any row) and the path in it.
static SEXP frame_result(SEXP value, const char* error, double row, const char* path,
                         const char* detail) {
  if (error == NULL) return value;
  static SEXP names = NULL;
  static const char* const fields[] = {"value", "error", "row", "path", "detail", ""};
  SEXP out = PROTECT(vtl_record_new(&names, fields));
  SET_VECTOR_ELT(out, 1, Rf_mkString(error));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(row));
  if (path != NULL) SET_VECTOR_ELT(out, 3, Rf_ScalarString(Rf_mkCharCE(path, CE_UTF8)));
  if (detail != NULL) SET_VECTOR_ELT(out, 4, Rf_mkString(detail));
  UNPROTECT(1);
  return out;
}

// The bytes of a built message's arena are given back this often.
static const uint64_t kRenewBytes = 1 << 20;

struct frame_work {
  const upb_MessageDef* m;
  SEXP frame;
  bool stream;  // one length-delimited stream, else a list of messages
  vtl_writer writer;
  vtl_encode_ctx* ctx;
};

// Appends a length prefix and a message to the stream in *out (protected at
// index). It grows to what the rows so far foretell for all of them, and at
// least doubles, so that few copies are made.
static void stream_append(SEXP* out, PROTECT_INDEX index, R_xlen_t* used, const char* bytes,
                          size_t size, R_xlen_t row, R_xlen_t rows) {
  unsigned char prefix[10];
  int n = vtl_put_varint(prefix, size);
  R_xlen_t need = *used + n + (R_xlen_t)size;
  if (need > XLENGTH(*out)) {
    double foretold = (double)need / (double)(row + 1) * (double)rows * 1.0625;
    double grown = 2.0 * (double)XLENGTH(*out);
    if (foretold > grown) grown = foretold;
    if (grown > R_XLEN_T_MAX) grown = R_XLEN_T_MAX;
    R_xlen_t length = need > (R_xlen_t)grown ? need : (R_xlen_t)grown;
    SEXP bigger = Rf_allocVector(RAWSXP, length);
    memcpy(RAW(bigger), RAW(*out), (size_t)*used);
    *out = bigger;
    REPROTECT(bigger, index);
  }
  memcpy(RAW(*out) + *used, prefix, (size_t)n);
  if (size > 0) memcpy(RAW(*out) + *used + n, bytes, size);
  *used = need;
}

static SEXP frame_run(void* data, vtl_budget* budget) {
  frame_work* w = (frame_work*)data;
  vtl_encode_ctx* ctx = w->ctx;
  ctx->arena = budget->arena;
  if (ctx->arena == NULL) return frame_result(R_NilValue, "out_of_memory", NA_REAL, NULL, NULL);
  ctx->depth = 1;
  df_plan plan;
  if (plan_frame(ctx, w->m, w->frame, &plan) != 0) {
    return frame_result(R_NilValue, vtl_encode_error_name(ctx->kind), NA_REAL, ctx->path,
                        ctx->detail);
  }
  R_xlen_t n = plan.rows;
  // A stream starts at a guess of its size and doubles as it needs.
  SEXP out = w->stream ? Rf_allocVector(RAWSXP, n < 4096 ? 4096 : n * 16)
                       : Rf_allocVector(VECSXP, n);
  PROTECT_INDEX index;
  PROTECT_WITH_INDEX(out, &index);
  R_xlen_t used = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    if ((i & 0xFFF) == 0xFFF) R_CheckUserInterrupt();
    if (budget->used > kRenewBytes) {
      if (!vtl_budget_renew(budget)) {
        UNPROTECT(1);
        return frame_result(R_NilValue, "out_of_memory", (double)i + 1, NULL, NULL);
      }
      ctx->arena = budget->arena;
    }
    vtl_path_restore(ctx, 0);
    upb_Message* msg = upb_Message_New(w->m, ctx->arena);
    int given = 0;
    if ((msg == NULL ? vtl_memory_fail(ctx) : encode_row(ctx, &plan, i, msg, &given)) != 0) {
      UNPROTECT(1);
      return frame_result(R_NilValue, vtl_encode_error_name(ctx->kind), (double)i + 1, ctx->path,
                          ctx->detail);
    }
    char* bytes = NULL;
    size_t size = 0;
    const char* error = vtl_write_message(ctx, &w->writer, w->m, msg, &bytes, &size);
    if (error != NULL) {
      bool located = strcmp(error, "missing_required") == 0;
      UNPROTECT(1);
      return frame_result(R_NilValue, error, (double)i + 1, located ? ctx->path : NULL,
                          located ? ctx->detail : NULL);
    }
    if (w->stream) {
      stream_append(&out, index, &used, bytes, size, i, n);
    } else {
      SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)size);
      if (size > 0) memcpy(RAW(raw), bytes, size);
      SET_VECTOR_ELT(out, i, raw);
    }
  }
  if (w->stream && used != XLENGTH(out)) {
    SEXP exact = Rf_allocVector(RAWSXP, used);
    if (used > 0) memcpy(RAW(exact), RAW(out), (size_t)used);
    out = exact;
  }
  UNPROTECT(1);
  return out;
}

static SEXP encode_frame_with(SEXP pool_handle, SEXP type, SEXP frame, SEXP options) {
  if (!vtl_is_name(type)) return frame_result(R_NilValue, "bad_argument", NA_REAL, NULL, NULL);
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  const upb_MessageDef* m = vtl_find_type(pool, type);
  if (m == NULL) return frame_result(R_NilValue, "unknown_type", NA_REAL, NULL, NULL);
  if (!is_frame(frame)) vtl_internal_error("frame must be a data frame");
  if (TYPEOF(options) != VECSXP || XLENGTH(options) < 6) {
    vtl_internal_error("encode options must be a list of five flags and the output");
  }
  vtl_encode_ctx ctx;
  alignas(16) char scratch[4096];
  vtl_encode_ctx_init(&ctx, pool, options, scratch, sizeof scratch);
  PROTECT_WITH_INDEX(ctx.held, &ctx.held_index);
  frame_work work;
  work.m = m;
  work.frame = frame;
  work.stream = vtl_encode_flag(options, 5);
  work.ctx = &ctx;
  vtl_writer_init(&work.writer, vtl_encode_flag(options, 0), vtl_encode_flag(options, 1));
  // Like a single encode, this trusts its input's size: no ceiling.
  SEXP out = vtl_budget_run(pool_handle, vtl_no_ceiling, frame_run, &work);
  UNPROTECT(1);
  return out;
}

// options: the five flags of an encode (deterministic, check_required,
// unknown, ignore_unknown, bytes_base64), then whether to give one delimited stream (TRUE)
// or a list of messages.
SEXP vtl_encode_df(SEXP pool_arg, SEXP type, SEXP frame, SEXP options) {
  SEXP pool_handle = vtl_pool_handle(pool_arg);
  if (pool_handle == NULL) return frame_result(R_NilValue, "bad_pool", NA_REAL, NULL, NULL);
  // R code may run mid-call (as.POSIXct() methods): hold the pool.
  PROTECT(pool_handle);
  SEXP out = encode_frame_with(pool_handle, type, frame, options);
  UNPROTECT(1);
  return out;
}
