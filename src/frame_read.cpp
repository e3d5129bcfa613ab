// The routines that read rows into one data frame: vtl_decode_df (a list,
// a repeated field, a stream in a raw vector) and vtl_read_delimited (a
// stream in a raw vector or a file). Calls stream_batches.cpp, batch.cpp,
// frames.cpp, stream_file.cpp, to_r.cpp and the ground floor.
#include "frames.h"
#include "plain.h"

// Where a call's rows come from: a list of raw vectors (mode 0), one
// message whose repeated field holds them (mode 1), or a length-delimited
// stream read from byte `start` on (mode 2); after_batch, when given, is told
// how much of a stream the call has used.
struct frame_source {
  int mode;
  SEXP list;
  const unsigned char* bytes;
  size_t size;
  size_t start;
  void (*after_batch)(void* data, size_t used);
  void* after_data;
  const std::atomic<bool>* shrank;  // a mapped file's, or NULL
};

static SEXP decode_frame(SEXP pool_handle, const upb_MessageDef* m, const frame_source* in,
                         SEXP options);

// The message type a routine's rows have; NULL when the pool lacks it, which
// is told before any option is read.
static const upb_MessageDef* row_type(SEXP pool_handle, SEXP type) {
  return vtl_find_type(vtl_pool_get(pool_handle), type);
}

static SEXP unknown_type_result(void) {
  return vtl_decode_df_result(R_NilValue, "unknown_type", NULL, 0, 0, NULL, 0);
}

// The top-level plan of a call: the type's own, or only the fields the
// option "fields" names (NULL: every field), in the type's order. NULL, with
// *unknown set to the name, when a name is no column of the type.
static frame_plan* top_plan(frame_state* s, const upb_MessageDef* m, SEXP options,
                            const char** unknown) {
  frame_plan* plan = plan_for(s, m);
  SEXP fields = vtl_option(options, "fields");
  if (fields == R_NilValue) return plan;
  if (TYPEOF(fields) != STRSXP) vtl_internal_error("decode option 'fields' must be names");
  R_xlen_t nnames = XLENGTH(fields);
  bool* wanted = (bool*)R_alloc((size_t)plan->column_count + 1, sizeof(bool));
  for (int j = 0; j < plan->column_count; j++) wanted[j] = false;
  for (R_xlen_t i = 0; i < nnames; i++) {
    const char* name = vtl_name_utf8(STRING_ELT(fields, i));
    int j = 0;
    while (j < plan->column_count &&
           (name == NULL || strcmp(CHAR(STRING_ELT(plan->names, j)), name) != 0)) {
      j++;
    }
    if (j == plan->column_count) {
      *unknown = name != NULL ? name : "NA";
      return NULL;
    }
    wanted[j] = true;
  }
  return plan_subset(s, plan, wanted);
}

// Where vtl_decode_df's rows come from, read from the options and the data.
SEXP vtl_decode_df(SEXP pool_handle, SEXP type, SEXP data, SEXP options) {
  const upb_MessageDef* m = row_type(pool_handle, type);
  if (m == NULL) return unknown_type_result();
  int mode = vtl_option_int(options, "mode");
  if (mode < 0 || mode > 2) vtl_internal_error("unknown decode mode %d", mode);
  if (TYPEOF(data) != (mode == 0 ? VECSXP : RAWSXP)) {
    vtl_internal_error(mode == 0 ? "data must be a list" : "data must be a raw vector");
  }
  frame_source source;
  memset(&source, 0, sizeof source);
  source.mode = mode;
  if (mode == 0) {
    source.list = data;
  } else {
    source.bytes = RAW(data);
    source.size = (size_t)XLENGTH(data);
  }
  // Stream mode reads on from `start`, so that a caller keeps one block
  // across the calls that a chunk_rows limit ends early.
  if (mode == 2) {
    double at = vtl_option_real(options, "start");
    if (!(at >= 0 && at <= (double)XLENGTH(data) && at == floor(at))) {
      vtl_internal_error("decode option 'start' must lie within the data");
    }
    source.start = (size_t)at;
  }
  return decode_frame(pool_handle, m, &source, options);
}

// The record with the rows skipped under "skip" as its element "skipped":
// a list of row (from 1), offset (from the call's start; NA for a list's
// elements), error and field (NA where none).
static SEXP with_skipped(SEXP record, const skipped_rows* skips) {
  PROTECT(record);
  R_xlen_t n = skips->count;
  const char* names[] = {"row", "offset", "error", "field", ""};
  SEXP skipped = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP rows = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(skipped, 0, rows);
  SEXP offsets = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(skipped, 1, offsets);
  SEXP errors = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(skipped, 2, errors);
  SEXP fields = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(skipped, 3, fields);
  for (R_xlen_t i = 0; i < n; i++) {
    const row_failure* f = &skips->items[i];
    REAL(rows)[i] = (double)f->row + 1;
    REAL(offsets)[i] = skips->offsets[i];
    SET_STRING_ELT(errors, i, Rf_mkChar(f->error));
    SET_STRING_ELT(fields, i, f->field != NULL ? Rf_mkCharCE(f->field, CE_UTF8) : NA_STRING);
  }
  R_xlen_t length = XLENGTH(record);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, length + 1));
  SEXP out_names = Rf_allocVector(STRSXP, length + 1);
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  SEXP record_names = Rf_getAttrib(record, R_NamesSymbol);
  for (R_xlen_t i = 0; i < length; i++) {
    SET_VECTOR_ELT(out, i, VECTOR_ELT(record, i));
    SET_STRING_ELT(out_names, i, STRING_ELT(record_names, i));
  }
  SET_VECTOR_ELT(out, length, skipped);
  SET_STRING_ELT(out_names, length, Rf_mkChar("skipped"));
  UNPROTECT(3);
  return out;
}

static SEXP decode_frame(SEXP pool_handle, const upb_MessageDef* m, const frame_source* in,
                         SEXP options) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);

  vtl_build_ctx ctx;
  vtl_build_ctx_init(&ctx, pool, options);
  int mode = in->mode;
  int max_depth = vtl_option_int(options, "max_depth");
  int threads = vtl_option_int(options, "threads");
  int wire = vtl_option_int(options, "wire");
  int batch_rows = vtl_option_int(options, "batch_rows");
  if (batch_rows < 1 || batch_rows > kBatchRows) {
    vtl_internal_error("decode option 'batch_rows' must be from 1 to %d", (int)kBatchRows);
  }
  double max_size = vtl_option_real(options, "max_size");
  double max_rows = vtl_option_real(options, "max_rows");
  double chunk_rows = vtl_option_real(options, "chunk_rows");
  double max_memory = vtl_option_real(options, "max_memory");
  // on_error = "skip": rows that fail are noted and dropped, and a stream
  // whose framing fails ends there with the rows before it.
  bool skip = vtl_option_int(options, "skip") != 0 && mode != 1;
  skipped_rows skips;
  memset(&skips, 0, sizeof skips);
  size_t start = in->start;

  double input_bytes = 0, message_count = 1;
  if (mode == 0) {
    R_xlen_t n = XLENGTH(in->list);
    for (R_xlen_t i = 0; i < n; i++) {
      SEXP element = VECTOR_ELT(in->list, i);
      if (TYPEOF(element) != RAWSXP) {
        vtl_internal_error("element %lld of the data is not a raw vector", (long long)i + 1);
      }
      input_bytes += (double)XLENGTH(element);
    }
    message_count = (double)n;
  } else {
    input_bytes = (double)in->size - (double)start;
    // Every frame takes at least one byte.
    if (mode == 2) message_count = input_bytes;
  }

  vtl_build_share(&ctx, pool_handle);
  double ceiling = vtl_memory_limit(vtl_ceiling(pool, cache, m, input_bytes, message_count),
                                    max_memory);
  vtl_budget* budget;
  SEXP budget_handle = vtl_budget_new(&budget, ceiling);
  int levels = vtl_decode_levels(max_depth);
  if (budget->arena == NULL || levels < 1) {
    vtl_budget_release(budget_handle);
    UNPROTECT(1);
    return vtl_decode_df_result(R_NilValue, levels < 1 ? "max_depth" : "arena_limit", NULL, 0,
                                0, NULL, 0);
  }

  batch b;
  memset(&b, 0, sizeof b);
  b.pool = pool;
  b.budget = budget;
  // Strings may point into the input: it outlives the conversion.
  b.decode_options = vtl_depth_bits(levels) | kUpb_DecodeOption_AliasString;
  b.row_type = m;
  b.list = in->list;
  b.bytes = in->bytes;
  b.size = in->size;
  b.batch_rows = batch_rows;
  b.caller_limit = R_FINITE(max_memory) && max_memory >= 0;
  b.skip = skip;
  frame_state state;
  frame_state_start(&state, &ctx, ceiling);  // protects the holder
  state.presence_always = vtl_option_int(options, "presence") != 0;
  SEXP progress = vtl_option(options, "progress");
  if (progress != R_NilValue) {
    if (!Rf_isFunction(progress)) vtl_internal_error("decode option 'progress' must be a function");
    state.progress = progress;  // the options list keeps it alive
    state.progress_every = vtl_option_real(options, "progress_every");
  }
  const upb_Message** field_rows = NULL;
  const char* framing_error = NULL;  // stream mode: a fault after the rows
  double framing_index = 0, framing_consumed = 0;
  const char* unknown_field = NULL;
  frame_plan* plan = NULL;
  if (mode == 0) {
    b.count = (int64_t)XLENGTH(in->list);
  } else if (mode == 1) {
    field_rows = collect_field(&b, vtl_option(options, "field"), max_rows);
  } else {
    // The columns' cost of a row, before strings, tells a scan whether to
    // keep the pages of a mapped file for the decode.
    plan = top_plan(&state, b.row_type, options, &unknown_field);
    scan_release release = {in->after_batch, in->after_data, 0};
    if (plan != NULL) {
      // A string costs R its own vector besides its column's pointer.
      release.row_bytes = plan_row_bytes(&state, plan);
      for (int j = 0; j < plan->column_count; j++) {
        int kind = plan->columns[j].value_kind;
        if (kind == VTL_KIND_STRING || kind == VTL_KIND_BYTES) release.row_bytes += vector_bytes(0, 1);
      }
    }
    b.input_shrank = in->shrank;
    scan_stream(&b, start, max_size, max_rows, chunk_rows,
                in->after_batch != NULL ? &release : NULL);
    if (b.input_shrank != NULL && b.input_shrank->load()) {
      b.error = "input_changed";
      b.count = 0;
    }
    framing_error = b.error;
    framing_index = b.index;
    framing_consumed = b.consumed;
    b.error = NULL;
  }
  if (b.error != NULL) {
    vtl_budget_release(budget_handle);
    UNPROTECT(2);
    return vtl_decode_df_result(R_NilValue, b.error, b.field, b.index, b.consumed, NULL, 0);
  }

  if (mode != 2) plan = top_plan(&state, b.row_type, options, &unknown_field);
  if (plan == NULL) {
    vtl_budget_release(budget_handle);
    UNPROTECT(2);
    return vtl_decode_df_result(R_NilValue, "unknown_field", unknown_field, 0, 0, NULL, 0);
  }
  // The R objects get the same ceiling, and without a max_memory of the
  // caller's, each row its columns besides: rows may cost no input at all.
  double rows_bytes = (double)b.count * plan_row_bytes(&state, plan);
  if (!R_FINITE(max_memory) && !ISNAN(rows_bytes)) {
    state.r_limit = vtl_memory_cap(state.r_limit + rows_bytes, (double)budget->used);
  }
  int64_t fail_row = 0;
  SEXP frame;
  if (mode == 1) {
    frame_fill* f = fill_start_plan(&state, plan, b.count);
    frame = NULL;
    if (f != NULL) {
      PROTECT(f->frame);
      if (fill_rows(&state, f, field_rows, 0, f->rows) && fill_end(&state, f)) frame = f->frame;
      UNPROTECT(1);
    }
  } else {
    // Workers' stacks are smaller than R's: deep nesting is decoded on R's.
    if (levels > kWorkerLevels) threads = 1;
    frame = frame_in_batches(&b, &state, plan, mode, start, &fail_row, in->after_batch,
                             in->after_data, threads, wire, skip ? &skips : NULL);
  }
  // (max_rows and a file changed under the read stay errors.)
  bool unframed = framing_error == NULL || strcmp(framing_error, "malformed") == 0 ||
                  strcmp(framing_error, "max_size") == 0 ||
                  strcmp(framing_error, "message_too_large") == 0;
  if (frame != NULL && skip && unframed) {
    // The rows before a fault of the framing are the read's; the fault
    // travels with them.
    PROTECT(frame);
    vtl_budget_release(budget_handle);
    SEXP out = PROTECT(vtl_decode_df_result(frame, framing_error, NULL, framing_index,
                                            framing_error != NULL ? framing_consumed : b.consumed,
                                            ctx.precision_loss, ctx.unknown_enum,
                                            b.unknown_rows));
    out = with_skipped(out, &skips);
    UNPROTECT(4);
    return out;
  }
  if (frame == NULL || framing_error != NULL) {
    vtl_budget_release(budget_handle);
    UNPROTECT(2);
    if (frame != NULL) {
      return vtl_decode_df_result(R_NilValue, framing_error, NULL, framing_index,
                                  framing_consumed, NULL, 0);
    }
    if (b.error != NULL) {
      return vtl_decode_df_result(R_NilValue, b.error, b.field, b.index, b.consumed, NULL, 0);
    }
    // A value R cannot hold (bad text, which upb checks in proto3 strings
    // only, a NUL, a string too long) is located at its row like a message
    // that failed to decode; so is a row that takes the R objects past the
    // ceiling.
    if (fail_row < 0) {
      return vtl_decode_df_result(R_NilValue, vtl_fail_error(ctx.fail_kind), ctx.fail_field,
                                  0, 0, NULL, 0);
    }
    double index = mode == 1 ? 1 : (double)fail_row + 1;
    double offset = mode == 2 ? (double)(row_start(&b, fail_row) - start) : 0;
    return vtl_decode_df_result(R_NilValue, vtl_fail_error(ctx.fail_kind), ctx.fail_field,
                                index, offset, NULL, 0);
  }
  PROTECT(frame);
  vtl_budget_release(budget_handle);
  SEXP out = vtl_decode_df_result(frame, NULL, NULL, 0, b.consumed, ctx.precision_loss,
                                  ctx.unknown_enum, b.unknown_rows);
  UNPROTECT(3);
  return out;
}

// A length-delimited stream read whole into one data frame: from a raw
// vector, or from the regular file at a path (native encoding), mapped
// rather than read into R. options: those of vtl_decode_df's stream mode,
// with "offset" and "length" (the byte range, which the caller has checked
// against the size) in place of "start". The record is that of
// vtl_decode_df, with "unreadable" when the file cannot be read.
SEXP vtl_read_delimited(SEXP pool_handle, SEXP type, SEXP source, SEXP options) {
  const upb_MessageDef* m = row_type(pool_handle, type);
  if (m == NULL) return unknown_type_result();
  double offset = vtl_option_real(options, "offset");
  double length = vtl_option_real(options, "length");
  if (!(offset >= 0 && length >= 0 && offset == floor(offset) && length == floor(length))) {
    vtl_internal_error("decode options 'offset' and 'length' must be byte counts");
  }
  frame_source in;
  memset(&in, 0, sizeof in);
  in.mode = 2;
  if (TYPEOF(source) == RAWSXP) {
    if (offset + length > (double)XLENGTH(source)) {
      vtl_internal_error("the byte range must lie within the data");
    }
    in.bytes = RAW(source) + (size_t)offset;
    in.size = (size_t)length;
    return decode_frame(pool_handle, m, &in, options);
  }
  if (TYPEOF(source) != STRSXP || XLENGTH(source) != 1 || STRING_ELT(source, 0) == NA_STRING) {
    vtl_internal_error("source must be a raw vector or a path");
  }
  if (length > (double)SIZE_MAX / 2) vtl_internal_error("the byte range is too long");
  const char* path = R_ExpandFileName(Rf_translateChar(STRING_ELT(source, 0)));
  file_range* range;
  const char* error;
  SEXP handle = file_range_open(path, offset, length, &range, &error);
  if (error != NULL) {
    file_range_finalize(handle);
    UNPROTECT(1);
    return vtl_decode_df_result(R_NilValue, error, NULL, 0, 0, NULL, 0);
  }
  in.bytes = range->base != NULL ? range->base + range->lead : NULL;
  in.size = (size_t)length;
  in.after_batch = file_range_used;
  in.after_data = range;
  in.shrank = &range->shrank;
  SEXP out = PROTECT(decode_frame(pool_handle, m, &in, options));
  // Rows read from a file that shrank under the read may hold zeros for
  // what was cut: none of them is returned.
  bool shrank = range->shrank.load();
  file_range_finalize(handle);
  UNPROTECT(2);
  if (shrank) return vtl_decode_df_result(R_NilValue, "input_changed", NULL, 0, 0, NULL, 0);
  return out;
}
