// A stream's batches into a data frame: each batch decoded into a slot,
// outside R where it can be (worker threads), and its rows written into the
// frame in stream order on R's thread; lists and fields a batch at a time.
// Calls batch.cpp, frames.cpp, wire.cpp, to_r.cpp and the ground floor
// (workers.cpp for the threads).
#include "frames.h"
#include "plain.h"
#include "wire.h"

// ---- a stream's batches ---------------------------------------------------------------

// A stream is read a batch at a time, each into a slot: its messages are
// decoded (by upb into the slot's arena, or by the direct reader of flat
// messages), and the columns of plain values (numbers, codes, times) of the
// top frame are written there, straight into the vectors' memory, while
// string columns get each row's text found and checked. R's thread then
// takes the slots in stream order and does all that needs R: strings,
// nested frames, lists. With threads, worker threads fill the slots; they
// never call R, and they are told to stop and are joined before R's thread
// raises an error or returns, also when an R error or an interrupt leaves
// the read (an unwind cleanup). Without, R's thread fills one slot itself.

// What every batch of a read writes outside R.
struct stream_columns {
  vtl_batch_out out;             // texts and states: per slot, set there
  const field_reader* plain_readers;  // per plain column, and per text column
  const field_reader* text_readers;
  const vtl_wire_plan* wire;     // the direct reader, or NULL: upb
  bool wire_only;                // tests: a batch left to upb is an error
  // Batches the direct reader leaves to upb wait for R's thread, which
  // decodes them one at a time in the call's own arena (a caller's
  // max_memory allows each batch all of it).
  bool upb_on_r_thread;
};

struct decode_slot {
  batch work;                 // a copy of the call's batch with the slot's budget
  vtl_build_ctx ctx;          // counters of the plain columns (options as the call's)
  const upb_Message** rows;   // a batch's messages
  size_t* starts;             // each row's first byte, then the batch's end
  size_t* payloads;           // each row's payload
  upb_StringView* texts;      // per text column, a batch's views
  signed char* text_states;   // per text column, a batch's VTL_TEXT_* or failure kinds
  R_xlen_t from, count;
  R_xlen_t failed;            // the failing row, when work.error is set
  bool direct;                // the direct reader took the batch
  bool deferred;              // left to upb on R's thread (upb_on_r_thread)
};

static void decode_slot_upb(const stream_columns* cols, decode_slot* slot);

// The slot's frames are not those the scan found: the input changed under
// the read. The batch fails from its first row.
static void input_changed(decode_slot* slot) {
  slot->work.error = "input_changed";
  slot->failed = slot->from;
  slot->starts[0] = slot->work.batch_starts[slot->from / slot->work.batch_rows];
}

// Decodes the slot's rows and writes what can be written outside R.
static void decode_slot_rows(const stream_columns* cols, decode_slot* slot) {
  batch* b = &slot->work;
  // A slot serves batch after batch: it counts this one's alone.
  b->error = NULL;
  b->field = NULL;
  b->unknown_rows = 0;
  b->nfailures = 0;
  memset(slot->ctx.precision_loss, 0, sizeof slot->ctx.precision_loss);
  slot->ctx.unknown_enum = 0;
  size_t at = b->batch_starts[slot->from / b->batch_rows];
  vtl_batch_out out = cols->out;
  out.texts = slot->texts;
  out.states = slot->text_states;
  out.stride = b->batch_rows;
  size_t last = at;
  slot->deferred = false;
  slot->direct = cols->wire != NULL &&
                 vtl_wire_rows(cols->wire, &slot->ctx, b->bytes, b->size, &at, slot->from,
                               slot->count, &out, &b->unknown_rows, &last);
  if (slot->direct) {
    // What R's thread asks of a batch: where its last row starts and where
    // the next batch does.
    slot->starts[slot->count - 1] = last;
    slot->starts[slot->count] = at;
    if (at != batch_end(b, slot->from)) input_changed(slot);
    return;
  }
  if (cols->upb_on_r_thread) {
    slot->deferred = true;
    return;
  }
  decode_slot_upb(cols, slot);
}

// Decodes the slot's rows with upb, in the arena of the slot's batch's
// budget, and writes what can be written outside R.
static void decode_slot_upb(const stream_columns* cols, decode_slot* slot) {
  batch* b = &slot->work;
  const vtl_batch_out* out = &cols->out;
  size_t at = b->batch_starts[slot->from / b->batch_rows];
  for (R_xlen_t i = 0; i < slot->count; i++) {
    uint64_t length = 0;
    slot->starts[i] = at;
    if (!frame_again(b, &at, &length)) {
      input_changed(slot);
      return;
    }
    slot->payloads[i] = at;
    at += (size_t)length;
  }
  slot->starts[slot->count] = at;
  if (at != batch_end(b, slot->from)) {
    input_changed(slot);
    return;
  }
  // The slot's last batch is done with: its arena starts afresh.
  if (!vtl_budget_renew(b->budget)) {
    b->error = b->budget->limit_hit ? "arena_limit" : "out_of_memory";
    slot->failed = slot->from;
    return;
  }
  R_xlen_t failed = 0;
  b->error = decode_rows(b, 2, slot->from, slot->count, slot->payloads, slot->starts + 1,
                         slot->rows, &failed);
  if (b->error != NULL) {
    slot->failed = failed;
    return;
  }
  vtl_build_ctx* ctx = &slot->ctx;
  for (int c = 0; c < out->nplain; c++) {
    const vtl_plain_column* col = &out->plain[c];
    for (R_xlen_t i = 0; i < slot->count; i++) {
      upb_MessageValue value;
      // A row that failed under "skip" is NULL: absent, and dropped later.
      if (slot->rows[i] != NULL &&
          field_value(&cols->plain_readers[c], ctx->defaults, slot->rows[i], &value)) {
        vtl_put_plain(ctx, col->kind, col->field, col->data, slot->from + i, value);
      } else {
        vtl_plain_na(col, slot->from + i);
      }
    }
  }
  for (int c = 0; c < out->ntext; c++) {
    upb_StringView* texts = slot->texts + (size_t)c * b->batch_rows;
    signed char* states = slot->text_states + (size_t)c * b->batch_rows;
    for (R_xlen_t i = 0; i < slot->count; i++) {
      upb_MessageValue value;
      if (slot->rows[i] != NULL &&
          field_value(&cols->text_readers[c], ctx->defaults, slot->rows[i], &value)) {
        texts[i] = value.str_val;
        states[i] = (signed char)vtl_text_check(value.str_val);
      } else {
        states[i] = VTL_TEXT_ABSENT;
      }
    }
  }
}

// What a worker needs to decode a batch into a slot.
struct slot_work {
  decode_slot* slots;
  const stream_columns* cols;
  R_xlen_t rows;  // rows in all
};

// Decodes batch q into slot k.
static void decode_batch(void* data, int k, int64_t q) {
  slot_work* work = (slot_work*)data;
  decode_slot* slot = &work->slots[k];
  const R_xlen_t batch_rows = slot->work.batch_rows;
  slot->from = (R_xlen_t)q * batch_rows;
  slot->count = work->rows - slot->from < batch_rows ? work->rows - slot->from : batch_rows;
  decode_slot_rows(work->cols, slot);
}

struct stream_read {
  decode_slot* slot;          // the one R's thread converts
  vtl_workers* workers;       // NULL: R's thread decodes into `own`
  decode_slot* slots;         // the workers' slots
  decode_slot* own;
  const stream_columns* cols;
  batch* b;
  frame_state* s;
  frame_fill* top;
  size_t start;
  int64_t* fail_row;
  void (*after_batch)(void* data, size_t used);
  void* after_data;
  bool ok;
  bool interrupt;
  R_xlen_t declined;  // with wire_only, the first row of a batch left to upb, or -1
  skipped_rows* skips;  // on_error = "skip", else NULL
};

// R's thread: the strings of text column j that were found and checked.
static bool finish_text(void* data, int j, R_xlen_t from, R_xlen_t k) {
  stream_read* t = (stream_read*)data;
  const vtl_batch_out* out = &t->cols->out;
  int c = 0;
  while (c < out->ntext && out->text[c].column != j) c++;
  if (c == out->ntext) return true;  // a plain column, written already
  const vtl_text_column* col = &out->text[c];
  const upb_StringView* texts = t->slot->texts + (size_t)c * t->b->batch_rows;
  const signed char* states = t->slot->text_states + (size_t)c * t->b->batch_rows;
  frame_state* s = t->s;
  for (R_xlen_t i = 0; i < k; i++) {
    check_interrupt(from + i);
    if (states[i] == VTL_TEXT_ABSENT) {
      SET_STRING_ELT(col->vector, from + i, NA_STRING);
      continue;
    }
    if (states[i] != VTL_TEXT_OK && t->skips != NULL) {
      // The direct reader keeps no row's start: it is found again.
      skip_row(t->skips, (R_xlen_t)t->b->count, from + i,
               (double)(row_start(t->b, from + i) - t->start), vtl_fail_error(states[i]),
               upb_FieldDef_FullName(col->field));
      SET_STRING_ELT(col->vector, from + i, NA_STRING);
      continue;
    }
    if (states[i] != VTL_TEXT_OK) {
      s->ctx->fail_kind = states[i];
      s->ctx->fail_field = upb_FieldDef_FullName(col->field);
      s->fail_row = from + i;
      return false;
    }
    if (!charge(s, text_bytes(s->ctx, kUpb_CType_String, texts[i].size), from + i)) return false;
    SET_STRING_ELT(col->vector, from + i, vtl_checked_char(texts[i]));
  }
  return true;
}

// The slot of the batch from `from` on, decoded: by R's thread, or by the
// workers (waited for, R's thread decoding batches no worker has taken
// meanwhile); NULL when the user interrupts the wait.
static decode_slot* next_slot(stream_read* t, R_xlen_t from) {
  vtl_workers* w = t->workers;
  R_xlen_t n = (R_xlen_t)t->b->count;
  // An interrupt here leaves through the read's cleanup, which joins any
  // workers; during the wait for them, it is only noted.
  R_CheckUserInterrupt();
  if (w == NULL) {
    decode_slot* slot = t->own;
    slot->from = from;
    slot->count = n - from < t->b->batch_rows ? n - from : t->b->batch_rows;
    decode_slot_rows(t->cols, slot);
    return slot;
  }
  int k = vtl_workers_take(w, from / t->b->batch_rows);
  if (k < 0) {
    t->interrupt = true;
    return NULL;
  }
  return &t->slots[k];
}

// Fills rows from .. from + k - 1 of the top frame. Under "skip" (skips
// not NULL), a row whose values R cannot hold is noted, with its first byte
// (starts[i] - start; NA without starts), and the batch is filled again
// with the row absent; a memory ceiling or the C stack's end is no fault of
// a row and still fails. False on failure.
static bool fill_batch(frame_state* s, frame_fill* top, const upb_Message** rows,
                       R_xlen_t from, R_xlen_t k, skipped_rows* skips, R_xlen_t n,
                       const size_t* starts, size_t start) {
  double r_bytes = s->r_bytes;
  while (!fill_rows(s, top, rows, from, k)) {
    vtl_build_ctx* ctx = s->ctx;
    R_xlen_t i = (R_xlen_t)s->fail_row - from;
    if (skips == NULL || ctx->fail_kind == VTL_FAIL_MEMORY || ctx->fail_kind == VTL_FAIL_DEPTH ||
        i < 0 || i >= k || rows[i] == NULL) {
      return false;
    }
    skip_row(skips, n, from + i, starts != NULL ? (double)(starts[i] - start) : NA_REAL,
             vtl_fail_error(ctx->fail_kind), ctx->fail_field);
    rows[i] = NULL;
    ctx->fail_kind = 0;
    ctx->fail_field = NULL;
    // The batch's rows are made again: they count once.
    s->r_bytes = r_bytes;
  }
  return true;
}

// Notes the rows of a decoded batch that failed under "skip".
static void skip_failed(skipped_rows* skips, const batch* work, R_xlen_t n, R_xlen_t from,
                        const size_t* starts, size_t start) {
  for (R_xlen_t e = 0; e < work->nfailures; e++) {
    const row_failure* f = &work->failures[e];
    skip_row(skips, n, f->row,
             starts != NULL ? (double)(starts[f->row - from] - start) : NA_REAL, f->error,
             f->field);
  }
}

// R's thread: each batch in stream order, once its slot is decoded.
static SEXP stream_body(void* data) {
  stream_read* t = (stream_read*)data;
  vtl_workers* w = t->workers;
  batch* b = t->b;
  R_xlen_t n = (R_xlen_t)b->count;
  for (R_xlen_t from = 0; from < n; from += t->b->batch_rows) {
    decode_slot* slot = next_slot(t, from);
    if (slot == NULL) return R_NilValue;
    if (t->cols->wire_only && !slot->direct) {
      t->declined = from;
      t->ok = false;
      return R_NilValue;
    }
    if (slot->deferred) {
      // In the call's arena, which holds this batch alone.
      vtl_budget* own = slot->work.budget;
      slot->work.budget = b->budget;
      decode_slot_upb(t->cols, slot);
      slot->work.budget = own;
    }
    if (slot->work.error != NULL) {
      b->error = slot->work.error;
      b->field = slot->work.field;
      b->index = (double)slot->failed + 1;
      b->consumed = (double)(slot->starts[slot->failed - from] - t->start);
      t->ok = false;
      return R_NilValue;
    }
    for (int k = 0; k < VTL_LOSS_KINDS; k++) {
      t->s->ctx->precision_loss[k] += slot->ctx.precision_loss[k];
    }
    t->s->ctx->unknown_enum += slot->ctx.unknown_enum;
    b->unknown_rows += slot->work.unknown_rows;
    t->slot = slot;
    if (t->skips != NULL) skip_failed(t->skips, &slot->work, n, from, slot->starts, t->start);
    // The direct reader's rows are no messages: its text, the one thing R
    // can refuse there, is passed over by finish_text.
    if (!fill_batch(t->s, t->top, slot->rows, from, slot->count,
                    slot->direct ? NULL : t->skips, n, slot->starts, t->start)) {
      *t->fail_row = t->s->fail_row;
      t->ok = false;
      return R_NilValue;
    }
    if (b->input_shrank != NULL && b->input_shrank->load()) {
      b->error = "input_changed";
      b->index = (double)from + 1;
      b->consumed = 0;
      t->ok = false;
      return R_NilValue;
    }
    if (t->after_batch != NULL && from + slot->count < n) {
      t->after_batch(t->after_data, slot->starts[slot->count]);
    }
    report_progress(t->s, (double)(slot->starts[slot->count - 1] - t->start),
                    (double)(from + slot->count));
    if (w != NULL) vtl_workers_give_back(w, (int)(slot - t->slots));
  }
  return R_NilValue;
}

static void stream_cleanup(void* data, Rboolean jump) {
  (void)jump;
  stream_read* t = (stream_read*)data;
  if (t->workers != NULL) vtl_workers_stop(t->workers);
}

// Sets up a slot for batches of b: a copy of b on the budget given.
static void slot_init(decode_slot* slot, const batch* b, vtl_budget* budget,
                      const vtl_build_ctx* ctx, int ntext) {
  memset(slot, 0, sizeof *slot);
  slot->work = *b;
  slot->work.budget = budget;
  slot->work.unknown_rows = 0;
  slot->work.error = NULL;
  if (b->skip) {
    slot->work.failures = (row_failure*)R_alloc((size_t)b->batch_rows, sizeof(row_failure));
  }
  slot->ctx = *ctx;
  memset(slot->ctx.precision_loss, 0, sizeof slot->ctx.precision_loss);
  slot->ctx.unknown_enum = 0;
  slot->rows = (const upb_Message**)R_alloc((size_t)b->batch_rows, sizeof(void*));
  slot->starts = (size_t*)R_alloc((size_t)b->batch_rows + 1, sizeof(size_t));
  slot->payloads = (size_t*)R_alloc((size_t)b->batch_rows, sizeof(size_t));
  slot->texts = (upb_StringView*)R_alloc((size_t)b->batch_rows * (ntext + 1), sizeof(upb_StringView));
  slot->text_states = (signed char*)R_alloc((size_t)b->batch_rows * (ntext + 1), 1);
}

// The most a batch of flat messages can make upb's arena take: each
// message's record, a copy of a short message's strings, and its unknown
// fields (a few times their bytes, closed enums' numbers encoded again),
// in blocks that at most double what the arena holds, on a kept block of at
// most 4 MiB. A budget above it is never reached by upb in any batch,
// whatever blocks earlier batches left; then a batch that upb does not
// decode fails no differently from one it does.
static double flat_batch_bound(const upb_MessageDef* m, double batch_rows, double batch_bytes) {
  double need = batch_rows * ((double)vtl_message_size(m) + 512) + 32 * batch_bytes;
  return 8 * need + 32.0 * 1048576;
}

// The data frame of a stream's rows, read a batch at a time, on nthreads
// threads (R's and nthreads - 1 workers); NULL on failure, with b's error
// set for a decode failure and ctx's (and *fail_row) for a conversion
// failure. wire: 0 to read with upb alone, 1 for the direct reader where
// its type and the budget allow; for tests, 2 where its type allows, and 3
// as 2 but a type or a batch it does not take is an internal error.
// after_batch, when given, is told how far the input has been used.
static SEXP frame_from_stream(batch* b, frame_state* s, frame_fill* top, size_t start,
                              int64_t* fail_row, void (*after_batch)(void* data, size_t used),
                              void* after_data, int nthreads, int wire, skipped_rows* skips) {
  R_xlen_t n = (R_xlen_t)b->count;
  const frame_plan* plan = top->plan;
  // The columns written outside R: plain values, and strings found there.
  stream_columns cols;
  memset(&cols, 0, sizeof cols);
  vtl_plain_column* plain =
      (vtl_plain_column*)R_alloc((size_t)plan->column_count + 1, sizeof(vtl_plain_column));
  vtl_text_column* text =
      (vtl_text_column*)R_alloc((size_t)plan->column_count + 1, sizeof(vtl_text_column));
  field_reader* plain_readers =
      (field_reader*)R_alloc((size_t)plan->column_count + 1, sizeof(field_reader));
  field_reader* text_readers =
      (field_reader*)R_alloc((size_t)plan->column_count + 1, sizeof(field_reader));
  bool* elsewhere = (bool*)R_alloc((size_t)plan->column_count + 1, sizeof(bool));
  bool all_elsewhere = plan->oneof_count == 0;
  for (int j = 0; j < plan->column_count; j++) {
    const frame_column* c = &plan->columns[j];
    int kind = c->kind == COLUMN_VALUES ? c->value_kind : -1;
    if (kind >= 0 && upb_FieldDef_CType(c->field) == kUpb_CType_String) {
      text_readers[cols.out.ntext] = c->reader;
      vtl_text_column* col = &text[cols.out.ntext++];
      col->field = c->field;
      col->presence = c->presence;
      col->column = j;
      col->vector = VECTOR_ELT(top->frame, j);
      elsewhere[j] = true;
      continue;
    }
    elsewhere[j] = kind >= 0 && vtl_kind_plain(s->ctx, kind);
    if (!elsewhere[j]) {
      all_elsewhere = false;
      continue;
    }
    SEXP column = VECTOR_ELT(top->frame, j);
    plain_readers[cols.out.nplain] = c->reader;
    vtl_plain_column* col = &plain[cols.out.nplain++];
    col->field = c->field;
    col->kind = kind;
    col->presence = c->presence;
    col->is_double = TYPEOF(column) == REALSXP;
    col->na_bits64 = vtl_is_int64_bits(column);
    col->data = vtl_vector_data(column);
  }
  cols.out.plain = plain;
  cols.out.text = text;
  cols.plain_readers = plain_readers;
  cols.text_readers = text_readers;
  if (wire != 0 && all_elsewhere && n > 0) {
    cols.wire = vtl_wire_plan_new(b->pool, b->row_type, s->ctx,
                                  (int)((unsigned)b->decode_options >> 16), &cols.out);
    if (wire == 1 && (double)b->budget->limit < flat_batch_bound(b->row_type, (double)b->batch_rows,
                                                       (double)b->batch_bytes)) {
      cols.wire = NULL;
    }
  }
  cols.wire_only = wire == 3;
  // Each batch that upb decodes may take up to the limit in its slot's
  // arena: with the caller's max_memory, one batch at a time, so that the
  // call stays within it whatever the threads. (The direct reader takes no
  // arena; a ceiling from the input's size covers the batches in flight.)
  if (cols.wire == NULL && b->caller_limit) nthreads = 1;
  cols.upb_on_r_thread = b->caller_limit && nthreads > 1;
  if (cols.wire_only && cols.wire == NULL && n > 0) {
    vtl_internal_error("the direct reader does not take %s", upb_MessageDef_FullName(b->row_type));
  }

  // Made before any worker starts: no allocation fails while they run
  // outside the unwind cleanup that stops them.
  SEXP token = PROTECT(R_MakeUnwindCont());
  vtl_workers* w = NULL;
  SEXP holder = R_NilValue, budgets = R_NilValue;
  int nslots = 0;
  decode_slot own;
  slot_work work = {NULL, &cols, n};
  // A read of one batch stays on R's thread; a read of a few starts no
  // more threads than it has batches.
  R_xlen_t batches = (n + b->batch_rows - 1) / b->batch_rows;
  if (batches < nthreads) nthreads = (int)batches;
  if (nthreads > 1) {
    // Two slots a thread (R's thread decodes too), so that each has the
    // next batch ready.
    nslots = 2 * nthreads;
    if (nslots > batches + 1) nslots = (int)batches + 1;
    decode_slot* slots = (decode_slot*)R_alloc((size_t)nslots, sizeof(decode_slot));
    budgets = PROTECT(Rf_allocVector(VECSXP, nslots));
    for (int k = 0; k < nslots; k++) {
      // Each slot's arena draws on a budget of its own under the call's ceiling.
      vtl_budget* budget;
      SET_VECTOR_ELT(budgets, k, vtl_budget_new(&budget, (double)b->budget->limit));
      UNPROTECT(1);
      slot_init(&slots[k], b, budget, s->ctx, cols.out.ntext);
    }
    work.slots = slots;
    holder = PROTECT(
        vtl_workers_start(nthreads - 1, nslots, batches, batches, decode_batch, &work, &w));
    if (w == NULL) {
      // No threads to be had: R's thread reads alone.
      for (int k = 0; k < nslots; k++) vtl_budget_release(VECTOR_ELT(budgets, k));
      nslots = 0;
    }
  } else {
    PROTECT(budgets);
    PROTECT(holder);
  }
  if (w == NULL) slot_init(&own, b, b->budget, s->ctx, cols.out.ntext);

  stream_read t = {NULL, w, work.slots, &own, &cols, b, s, top, start, fail_row, after_batch,
                   after_data, true, false, -1, skips};
  top->elsewhere = elsewhere;
  top->finish_elsewhere = finish_text;
  top->finish_data = &t;
  R_UnwindProtect(stream_body, &t, stream_cleanup, &t, token);
  if (w != NULL) vtl_workers_end(holder);
  for (int k = 0; k < nslots; k++) vtl_budget_release(VECTOR_ELT(budgets, k));
  top->elsewhere = NULL;
  top->finish_elsewhere = NULL;
  if (t.interrupt) Rf_error("the read was interrupted");
  if (t.declined >= 0) {
    vtl_internal_error("the direct reader left rows from %lld on to upb",
                       (long long)t.declined + 1);
  }
  bool ok = t.ok && fill_end(s, top);
  if (t.ok && !ok) *fail_row = -1;
  UNPROTECT(3);
  return ok ? top->frame : NULL;
}

// The data frame of the list or stream's rows, decoded and written a batch
// at a time; NULL on failure, with b's error set for a decode failure and
// ctx's (and *fail_row) for a conversion failure. after_batch, when given,
// is told how far a stream has been used.
SEXP frame_in_batches(batch* b, frame_state* s, const frame_plan* plan, int mode,
                             size_t start, int64_t* fail_row,
                             void (*after_batch)(void* data, size_t used), void* after_data,
                             int threads, int wire, skipped_rows* skips) {
  R_xlen_t n = (R_xlen_t)b->count;
  frame_fill* top = fill_start_plan(s, plan, b->count);
  if (top == NULL) {
    *fail_row = -1;  // no row's fault
    return NULL;
  }
  PROTECT(top->frame);
  if (mode == 2) {
    SEXP frame = frame_from_stream(b, s, top, start, fail_row, after_batch, after_data, threads,
                                   wire, skips);
    UNPROTECT(1);
    return frame;
  }
  const upb_Message** rows =
      (const upb_Message**)R_alloc((size_t)(n < b->batch_rows ? n : b->batch_rows) + 1,
                                   sizeof(void*));
  if (skips != NULL) {
    b->failures = (row_failure*)R_alloc((size_t)b->batch_rows, sizeof(row_failure));
  }
  bool ok = true;
  for (R_xlen_t from = 0; from < n; from += b->batch_rows) {
    R_CheckUserInterrupt();
    R_xlen_t k = n - from < b->batch_rows ? n - from : b->batch_rows;
    if (from > 0 && !vtl_budget_renew(b->budget)) {
      b->error = b->budget->limit_hit ? "arena_limit" : "out_of_memory";
      b->index = (double)from + 1;
      ok = false;
      break;
    }
    R_xlen_t failed = 0;
    b->nfailures = 0;
    b->error = decode_rows(b, mode, from, k, NULL, NULL, rows, &failed);
    if (b->error != NULL) {
      b->index = (double)failed + 1;
      ok = false;
      break;
    }
    if (skips != NULL) skip_failed(skips, b, n, from, NULL, 0);
    if (!fill_batch(s, top, rows, from, k, skips, n, NULL, 0)) {
      *fail_row = s->fail_row;
      ok = false;
      break;
    }
  }
  if (ok && !fill_end(s, top)) {
    *fail_row = -1;
    ok = false;
  }
  UNPROTECT(1);
  return ok ? top->frame : NULL;
}
