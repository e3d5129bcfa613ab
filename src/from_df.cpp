// Data frames to messages: a message per row, built from a plan of the
// frame's columns made once per frame, for pb_encode_df() and data frames
// given to pb_write_delimited(). The frames have the shape the readers give:
// nested data frames for sub-messages, list columns for repeated fields,
// maps, bytes and the other well-known types, and a case column per oneof.
#include "wire_write.h"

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
    } else if (vtl_is_presence(name)) {
      c->shape = SHAPE_PRESENT;
      if (TYPEOF(x) != LGLSXP) return vtl_type_fail(ctx, "must be a logical column");
    } else if ((c->oneof = vtl_case_oneof(m, name, len)) != NULL) {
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

// ---- the routine: rows in batches, on R's thread and the workers -------------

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
// Rows a batch holds: a block of output a few dozen kilobytes long for
// small rows, and enough batches for the threads to share.
static const R_xlen_t kBatchRows = 2048;

// A batch of rows written by the direct writer, on any thread, from the
// columns R's thread bound for it.
struct write_slot {
  vtl_dfw_binding* binding;
  vtl_bytes bytes;
  size_t* ends;       // where each row's bytes end
  R_xlen_t from;
  R_xlen_t count;
  R_xlen_t declined;  // the first row left to upb's way, or -1
};

// The slots' memory, owned by a handle so that an R error frees it too.
struct write_slots {
  write_slot* slots;
  int count;
};

static void write_slots_free(SEXP handle) {
  write_slots* set = (write_slots*)R_ExternalPtrAddr(handle);
  if (set == NULL) return;
  for (int k = 0; k < set->count; k++) {
    vtl_dfw_binding_free(set->slots[k].binding);
    free(set->slots[k].bytes.data);
    free(set->slots[k].ends);
  }
  free(set->slots);
  free(set);
  R_ClearExternalPtr(handle);
}

// count slots of kBatchRows rows, held by the handle returned (protected by
// the caller); NULL slots when the memory cannot be had.
static SEXP write_slots_new(int count, write_slot** out) {
  SEXP handle = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, write_slots_free, TRUE);
  write_slots* set = (write_slots*)calloc(1, sizeof *set);
  *out = NULL;
  if (set != NULL) {
    R_SetExternalPtrAddr(handle, set);
    set->slots = (write_slot*)calloc((size_t)count, sizeof *set->slots);
    if (set->slots != NULL) {
      set->count = count;
      bool ok = true;
      for (int k = 0; k < count; k++) {
        set->slots[k].ends = (size_t*)malloc((size_t)kBatchRows * sizeof(size_t));
        set->slots[k].binding = vtl_dfw_binding_new();
        ok = ok && set->slots[k].ends != NULL && set->slots[k].binding != NULL;
      }
      if (ok) *out = set->slots;
    }
  }
  UNPROTECT(1);
  return handle;
}

struct frame_work {
  const upb_MessageDef* m;
  SEXP frame;
  bool stream;      // length-delimited bytes to emit, else a list of messages
  vtl_emit_fn emit;
  void* sink;
  int direct;       // 0: upb's way only; 1: the direct writer where it takes the frame;
                    // 2: the same, and an internal error where it does not (tests)
  int threads;
  vtl_writer writer;
  vtl_encode_ctx* ctx;
  vtl_budget* budget;
  df_plan plan;
  const vtl_dfw_plan* wire;
  R_xlen_t rows;
  write_slot* ring;  // the workers' slots
  int nslots;
  write_slot* own;   // R's thread's batch when no worker runs
  write_slot* tail;  // the rows R's thread writes after a batch's declined one
  vtl_workers* workers;
  bool texts_now;    // R's thread reads the texts as it binds (some were not ASCII)
  SEXP list;        // the messages, when not a stream
  // How it ended: a failing row's error (the path and detail in ctx when
  // located), the sink refusing bytes, or an interrupt.
  const char* error;
  double row;
  bool located;
  bool refused;
  bool interrupted;
};

// R's thread: batch `batch` of rows bound in s for the direct writer.
static void bind_batch(const frame_work* w, write_slot* s, int64_t batch) {
  s->from = (R_xlen_t)batch * kBatchRows;
  s->count = w->rows - s->from < kBatchRows ? w->rows - s->from : kBatchRows;
  if (w->wire != NULL) {
    vtl_dfw_bind(w->wire, w->frame, s->from, s->count, w->texts_now, s->binding);
  }
}

// A bound batch's rows written directly into s until one is left to upb's
// way. Calls no R.
static void fill_batch(const frame_work* w, write_slot* s) {
  s->bytes.size = 0;
  s->declined = -1;
  if (w->wire != NULL) vtl_dfw_check_texts(s->binding);
  for (R_xlen_t r = 0; r < s->count; r++) {
    if (w->wire == NULL || !vtl_dfw_row(w->wire, s->binding, r, w->stream, &s->bytes)) {
      s->declined = s->from + r;
      return;
    }
    s->ends[r] = s->bytes.size;
  }
}

// The workers' (and R's thread's, while it waits) batch in ring slot k.
static void write_batch(void* data, int k, int64_t batch) {
  (void)batch;  // bound in the slot by R's thread
  frame_work* w = (frame_work*)data;
  write_slot* s = &w->ring[k];
  fill_batch(w, s);
  // Threads share the ring: its records leave this core's caches for the
  // thread that binds into them next, and the bytes written leave them
  // once R's thread has handed them on (write_body).
  if (w->wire != NULL) vtl_dfw_binding_release(s->binding);
}

// R's thread: row r of batch s written upb's way (or directly, where the
// direct writer takes it) at the end of out. False with the failure in w.
static bool general_row(frame_work* w, const write_slot* s, R_xlen_t r, vtl_bytes* out) {
  if (w->wire != NULL && vtl_dfw_row(w->wire, s->binding, r, w->stream, out)) return true;
  R_xlen_t i = s->from + r;
  vtl_encode_ctx* ctx = w->ctx;
  w->row = (double)i + 1;
  if (w->budget->used > kRenewBytes) {
    if (!vtl_budget_renew(w->budget)) {
      w->error = "out_of_memory";
      return false;
    }
    ctx->arena = w->budget->arena;
  }
  vtl_path_restore(ctx, 0);
  upb_Message* msg = upb_Message_New(w->m, ctx->arena);
  int given = 0;
  if ((msg == NULL ? vtl_memory_fail(ctx) : encode_row(ctx, &w->plan, i, msg, &given)) != 0) {
    w->error = vtl_encode_error_name(ctx->kind);
    w->located = true;
    return false;
  }
  char* bytes = NULL;
  size_t size = 0;
  w->error = vtl_write_message(ctx, &w->writer, w->m, msg, &bytes, &size);
  if (w->error != NULL) {
    w->located = strcmp(w->error, "missing_required") == 0;
    return false;
  }
  unsigned char prefix[10];
  int n = w->stream ? vtl_put_varint(prefix, size) : 0;
  if (!vtl_bytes_append(out, prefix, (size_t)n) || !vtl_bytes_append(out, bytes, size)) {
    w->error = "out_of_memory";
    return false;
  }
  return true;
}

// R's thread: a batch's first count rows, whose bytes end at ends, handed
// on: to the sink, or as the list's raw vectors.
static bool deliver(frame_work* w, const vtl_bytes* bytes, const size_t* ends, R_xlen_t from,
                    R_xlen_t count) {
  if (count == 0) return true;
  if (w->stream) {
    if (!w->emit(w->sink, bytes->data, ends[count - 1], (double)(from + count))) {
      w->refused = true;
      return false;
    }
    return true;
  }
  size_t start = 0;
  for (R_xlen_t r = 0; r < count; r++) {
    SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)(ends[r] - start));
    if (ends[r] > start) memcpy(RAW(raw), bytes->data + start, ends[r] - start);
    SET_VECTOR_ELT(w->list, from + r, raw);
    start = ends[r];
  }
  return true;
}

// R's thread: the batches in row order; a batch's rows from the first one
// the direct writer declined are written here, upb's way where need be.
// With workers, R's thread binds each batch in its slot as the slot comes
// free, and the workers write it.
static SEXP write_body(void* data) {
  frame_work* w = (frame_work*)data;
  write_slot* tail = w->tail;
  int64_t batches = (w->rows + kBatchRows - 1) / kBatchRows;
  int64_t bound = 0;
  for (R_xlen_t from = 0; from < w->rows; from += kBatchRows) {
    int64_t batch = from / kBatchRows;
    int k = -1;
    write_slot* s = w->own;
    if (w->workers != NULL) {
      // The slots of the batches before this one have all been given back.
      while (bound < batches && bound < batch + w->nslots) {
        bind_batch(w, &w->ring[bound % w->nslots], bound);
        vtl_workers_ready(w->workers, ++bound);
      }
      k = vtl_workers_take(w->workers, batch);
      if (k < 0) {
        w->interrupted = true;
        return R_NilValue;
      }
      s = &w->ring[k];
    } else {
      // An interrupt leaves through the cleanup; no worker runs.
      R_CheckUserInterrupt();
      bind_batch(w, s, batch);
      fill_batch(w, s);
    }
    R_xlen_t direct = s->declined < 0 ? s->count : s->declined - s->from;
    if (!deliver(w, &s->bytes, s->ends, from, direct)) return R_NilValue;
    if (s->declined >= 0) {
      // Texts that only R's thread could read: read for this batch's rows
      // left, and by R's thread as it binds from now on.
      if (w->wire != NULL && vtl_dfw_read_deferred(s->binding)) w->texts_now = true;
      tail->bytes.size = 0;
      for (R_xlen_t r = direct; r < s->count; r++) {
        if (!general_row(w, s, r, &tail->bytes)) return R_NilValue;
        tail->ends[r - direct] = tail->bytes.size;
      }
      if (!deliver(w, &tail->bytes, tail->ends, from + direct, s->count - direct)) {
        return R_NilValue;
      }
    }
    if (k >= 0) {
      vtl_cache_release(s->bytes.data, s->bytes.size);
      vtl_cache_release(s->ends, (size_t)s->count * sizeof *s->ends);
      vtl_workers_give_back(w->workers, k);
    }
  }
  return R_NilValue;
}

static void write_cleanup(void* data, Rboolean jump) {
  (void)jump;
  frame_work* w = (frame_work*)data;
  if (w->workers != NULL) vtl_workers_stop(w->workers);
}

static SEXP frame_run(void* data, vtl_budget* budget) {
  frame_work* w = (frame_work*)data;
  vtl_encode_ctx* ctx = w->ctx;
  w->budget = budget;
  ctx->arena = budget->arena;
  if (ctx->arena == NULL) return frame_result(R_NilValue, "out_of_memory", NA_REAL, NULL, NULL);
  ctx->depth = 1;
  if (plan_frame(ctx, w->m, w->frame, &w->plan) != 0) {
    return frame_result(R_NilValue, vtl_encode_error_name(ctx->kind), NA_REAL, ctx->path,
                        ctx->detail);
  }
  vtl_path_restore(ctx, 0);
  w->rows = w->plan.rows;
  SEXP plan_holder = PROTECT(vtl_dfw_holder_new());
  w->wire = w->direct != 0 ? vtl_dfw_plan_new(ctx, w->m, w->frame, w->writer.check_required,
                                              w->writer.levels, plan_holder)
                           : NULL;
  if (w->direct == 2 && w->wire == NULL && w->rows > 0) {
    vtl_internal_error("the direct writer does not take this frame of %s",
                       upb_MessageDef_FullName(w->m));
  }
  // A list of messages is made before any worker starts, and so is the
  // token: no allocation outside the cleanup that stops them fails.
  if (!w->stream) w->list = Rf_allocVector(VECSXP, w->rows);
  PROTECT(w->list);
  SEXP token = PROTECT(R_MakeUnwindCont());
  R_xlen_t batches = (w->rows + kBatchRows - 1) / kBatchRows;
  // Threads only for the direct writer (upb's way builds on R's thread),
  // no more than there are batches; two slots a thread, so that each has
  // the next batch ready, and two for R's thread (its own batches and the
  // rows it writes upb's way).
  int threads = w->wire != NULL ? w->threads : 1;
  if (threads > batches) threads = (int)batches;
  if (threads < 1) threads = 1;
  int nslots = threads > 1 ? 2 * threads : 0;
  if (nslots > batches + 1) nslots = (int)batches + 1;
  write_slot* slots = NULL;
  SEXP slots_handle = PROTECT(write_slots_new(nslots + 2, &slots));
  if (slots == NULL) {
    vtl_dfw_plan_release(plan_holder);
    UNPROTECT(4);
    return frame_result(R_NilValue, "out_of_memory", NA_REAL, NULL, NULL);
  }
  w->tail = &slots[0];
  w->own = &slots[1];
  w->ring = slots + 2;
  w->nslots = nslots;
  w->workers = NULL;
  // No batch is ready before R's thread has bound it.
  SEXP workers = threads > 1 ? vtl_workers_start(threads - 1, nslots, batches, 0, write_batch, w,
                                                 &w->workers)
                             : R_NilValue;
  PROTECT(workers);
  frame_work* run = w;
  R_UnwindProtect(write_body, run, write_cleanup, run, token);
  if (w->workers != NULL) vtl_workers_end(workers);
  w->workers = NULL;
  write_slots_free(slots_handle);
  vtl_dfw_plan_release(plan_holder);
  UNPROTECT(5);
  if (w->interrupted) Rf_error("the write was interrupted");
  if (w->error != NULL) {
    return frame_result(R_NilValue, w->error, w->row, w->located ? ctx->path : NULL,
                        w->located ? ctx->detail : NULL);
  }
  return w->stream ? R_NilValue : w->list;
}

// options: the five flags of an encode (deterministic, check_required,
// unknown, ignore_unknown, bytes_base64), whether to give one delimited
// stream (TRUE) or a list of messages, the direct writer's mode (0 upb's
// way only, 1 where it takes the frame, 2 required: tests) and the
// threads.
static SEXP encode_frame_with(SEXP pool_handle, SEXP type, SEXP frame, SEXP options,
                              vtl_emit_fn emit, void* sink, bool* refused) {
  if (!vtl_is_name(type)) return frame_result(R_NilValue, "bad_argument", NA_REAL, NULL, NULL);
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  const upb_MessageDef* m = vtl_find_type(pool, type);
  if (m == NULL) return frame_result(R_NilValue, "unknown_type", NA_REAL, NULL, NULL);
  if (TYPEOF(frame) != VECSXP || !Rf_inherits(frame, "data.frame")) {
    vtl_internal_error("frame must be a data frame");
  }
  if (TYPEOF(options) != VECSXP || XLENGTH(options) < 8) {
    vtl_internal_error("encode options must be a list of five flags, the output, the "
                       "direct writer's mode and the threads");
  }
  vtl_encode_ctx ctx;
  alignas(16) char scratch[4096];
  vtl_encode_ctx_init(&ctx, pool, options, scratch, sizeof scratch);
  PROTECT_WITH_INDEX(ctx.held, &ctx.held_index);
  frame_work work;
  memset(&work, 0, sizeof work);
  work.m = m;
  work.frame = frame;
  work.stream = emit != NULL;
  work.emit = emit;
  work.sink = sink;
  work.direct = vtl_option_number_int(VECTOR_ELT(options, 6), "direct");
  work.threads = vtl_option_number_int(VECTOR_ELT(options, 7), "threads");
  work.ctx = &ctx;
  work.list = R_NilValue;
  vtl_writer_init(&work.writer, vtl_encode_flag(options, 0), vtl_encode_flag(options, 1));
  // Like a single encode, this trusts its input's size: no ceiling.
  SEXP out = vtl_budget_run(pool_handle, vtl_no_ceiling, frame_run, &work);
  if (refused != NULL) *refused = work.refused;
  UNPROTECT(1);
  return out;
}

// The rows as a list of messages when emit is NULL, else as a stream emitted.
static SEXP encode_frame_at(SEXP pool_arg, SEXP type, SEXP frame, SEXP options,
                            vtl_emit_fn emit, void* sink, bool* refused) {
  *refused = false;
  SEXP pool_handle = vtl_pool_handle(pool_arg);
  if (pool_handle == NULL) return frame_result(R_NilValue, "bad_pool", NA_REAL, NULL, NULL);
  // R code may run mid-call (as.POSIXct() methods): hold the pool.
  PROTECT(pool_handle);
  SEXP out = encode_frame_with(pool_handle, type, frame, options, emit, sink, refused);
  UNPROTECT(1);
  return out;
}

SEXP vtl_encode_df_to(SEXP pool_arg, SEXP type, SEXP frame, SEXP options, vtl_emit_fn emit,
                      void* sink, bool* refused) {
  if (emit == NULL) vtl_internal_error("a stream needs somewhere to go");
  return encode_frame_at(pool_arg, type, frame, options, emit, sink, refused);
}

SEXP vtl_encode_df(SEXP pool_arg, SEXP type, SEXP frame, SEXP options) {
  if (TYPEOF(options) != VECSXP || XLENGTH(options) < 6) {
    vtl_internal_error("encode options must be a list of five flags and the output");
  }
  if (!vtl_encode_flag(options, 5)) {
    bool refused;
    return encode_frame_at(pool_arg, type, frame, options, NULL, NULL, &refused);
  }
  // The stream as one raw vector, when no sink is given.
  vtl_sink* sink;
  SEXP handle = PROTECT(vtl_sink_memory(&sink));
  bool refused = false;
  SEXP result = encode_frame_at(pool_arg, type, frame, options, vtl_sink_emit_rows, sink, &refused);
  if (result == R_NilValue && refused) {
    result = vtl_sink_too_long(sink)
                 ? frame_result(R_NilValue, "stream_too_long", NA_REAL, NULL, NULL)
                 : frame_result(R_NilValue, "out_of_memory", NA_REAL, NULL, vtl_sink_problem(sink));
  } else if (result == R_NilValue) {
    result = vtl_sink_close(handle);
  }
  UNPROTECT(1);
  return result;
}
