// The stream and data-frame code's records, shared by its files: framing.cpp,
// stream_index.cpp, stream_file.cpp, frames.cpp, batch.cpp, stream_batches.cpp
// and frame_read.cpp. Sections follow the files, lowest first.
#ifndef VANTEL_FRAMES_H
#define VANTEL_FRAMES_H

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "vantel.h"

// ---- length prefixes (framing.cpp) ------------------------------------------

enum frame_status { FRAME_COMPLETE, FRAME_INCOMPLETE, FRAME_MALFORMED };

// The length prefix of the frame at *pos in a stream of end bytes.
frame_status frame_next(const unsigned char* data, size_t end, size_t* pos, uint64_t* length);

// ---- stream files (stream_file.cpp) -------------------------------------------

// A byte range of a file, mapped into memory (read into it where mapping is
// not to be had), owned by an external pointer so that an R error cannot
// leak it.
struct file_range {
  unsigned char* base;  // what was mapped or allocated
  size_t base_size;
  size_t lead;          // bytes before the range's first byte (page alignment)
  bool mapped;
  size_t dropped;       // bytes of the range given back to the system so far
  // Set when the mapped file turned out shorter than the range: another
  // process truncated it during the read.
  std::atomic<bool> shrank;
  file_range* outer;    // the range guarded before this one, if any
};

// Moves a file to a byte offset that may pass 2 GiB; 0 on success.
int seek_to(FILE* file, double offset);
// Maps length bytes of a regular file from offset on, owned by the
// (protected) handle returned; *error names what failed, or is NULL.
SEXP file_range_open(const char* path, double offset, double length, file_range** out,
                     const char** error);
// Unmaps or frees a range now, before its handle is collected.
void file_range_finalize(SEXP handle);
// Gives back to the system the pages of a range that a read has used.
void file_range_used(void* data, size_t used);

// ---- plans and fills (frames.cpp) -----------------------------------------------

enum column_kind {
  COLUMN_VALUES,    // one vector of n values
  COLUMN_NESTED,    // singular sub-message: one data frame of n rows
  COLUMN_CELLS,     // singular sub-message of a type that contains this one:
                    // a list of one-row data frames, NULL where absent
  COLUMN_FRAMES,    // repeated sub-message: a list of data frames
  COLUMN_REPEATED,  // other repeated fields: a list of vectors
  COLUMN_MAP,       // a list of named vectors
};

// Where upb keeps a field in its messages, so that a column reads it
// without reflection (field_value); an extension goes through upb's
// reflection.
struct field_reader {
  const upb_FieldDef* def;
  const upb_MiniTable_Field* mini;  // NULL for an extension
  uint8_t size;                     // bytes of the value in a message
  bool presence;
};

struct frame_column {
  const upb_FieldDef* field;
  const upb_MessageDef* sub;  // message type of COLUMN_NESTED, _CELLS and _FRAMES
  column_kind kind;
  bool presence;
  field_reader reader;
  // COLUMN_VALUES: the values' kind and vector type under the call's
  // options, and a vector of no values holding the attributes (class,
  // levels) that the column's vectors get, or NULL for none.
  int value_kind;
  SEXPTYPE value_type;
  SEXP classed;
  // A google.protobuf.Value column: a null value is NA in its cell, as a
  // list keeps an unset field's cell NULL, so that the writer sets the one
  // and leaves the other out.
  bool null_as_na;
};

static inline bool has_field(const field_reader* r, const upb_Message* msg) {
  if (r->mini == NULL) return upb_Message_Has(msg, r->def);
  const upb_MiniTable_Field* mf = r->mini;
  if (mf->presence > 0) return _upb_hasbit_field(msg, mf);
  if (mf->presence < 0) return _upb_getoneofcase_field(msg, mf) == mf->number;
  const void* sub;  // a sub-message, there when set
  memcpy(&sub, (const char*)msg + mf->offset, sizeof sub);
  return sub != NULL;
}

// Whether a row has a value in a field, and the value, as upb_Message_Has
// and upb_Message_Get give them. A field with presence is asked first (upb
// has no default to give for an unset message); one without has its zero
// value only with defaults.
__attribute__((always_inline)) static inline bool field_value(const field_reader* r,
                                                             bool defaults,
                                                             const upb_Message* msg,
                                                             upb_MessageValue* value) {
  if (r->mini == NULL) {
    if (r->presence) {
      if (!upb_Message_Has(msg, r->def)) return false;
      *value = upb_Message_Get(msg, r->def);
      return true;
    }
    *value = upb_Message_Get(msg, r->def);
    return defaults || !vtl_is_default(r->def, *value);
  }
  if (r->presence && !has_field(r, msg)) return false;
  memset(value, 0, sizeof *value);
  const char* at = (const char*)msg + r->mini->offset;
  switch (r->size) {
    case 1: memcpy(value, at, 1); break;
    case 4: memcpy(value, at, 4); break;
    case 8: memcpy(value, at, 8); break;
    default: memcpy(value, at, sizeof(upb_StringView)); break;
  }
  if (r->presence || defaults) return true;
  if (r->size == sizeof(upb_StringView)) return value->str_val.size != 0;
  uint64_t bits = 0;
  memcpy(&bits, value, r->size < 8 ? r->size : 8);
  return bits != 0;
}

// What every data frame of one message type shares within a call: its
// columns, oneofs and names. Made once per type, whatever the nesting.
struct frame_plan {
  const upb_MessageDef* type;
  frame_column* columns;  // fields, then known extensions
  int column_count;
  const upb_OneofDef** oneofs;  // those that are not synthetic
  int oneof_count;
  SEXP names;         // column names, then the oneof case columns' names
  SEXP member_names;  // field names by field index, for the case columns
  SEXP* empty_cells;  // per list column: the cell of an empty value, once made
  SEXP absent;        // the frame of absent_rows rows that no row has, once made
  R_xlen_t absent_rows;
  // Whether a message of this type, when a row has it, always shows in the
  // row's columns: a list column (its cell is no longer NULL), or a value
  // column of a field without presence under "defaults". Otherwise a
  // message with nothing set reads as the NA row of an absent one, and
  // only the presence column tells them apart.
  bool always_shows;
  SEXP present_names;  // names, then ".present"; once made
  double row_bytes;   // R's bytes for one row, nested frames included; < 0 until known
  frame_plan* next;
};

// An all-NA vector that frames of no rows' messages share.
struct absent_vector {
  SEXPTYPE type;
  const void* class_key;  // what its attributes depend on (vtl_class_key)
  R_xlen_t rows;
  SEXP vector;
};

// Absent vectors are shared from this length on, and this many at most;
// shorter ones cost less than looking them up.
static const R_xlen_t kShareRows = 64;
enum { kAbsentVectors = 64, kSharedRowNames = 64 };

struct frame_state {
  vtl_build_ctx* ctx;
  frame_plan* plans;
  SEXP holder;  // pairlist keeping the plans' R objects alive
  PROTECT_INDEX holder_index;
  SEXP frame_class;
  int64_t fail_row;  // row (of the frame being built) whose value failed
  // Bytes of R objects made, held to the call's ceiling as upb's arena is:
  // rows that cost no input (empty frames) must not build without bound.
  double r_bytes;
  double r_limit;
  absent_vector absent[kAbsentVectors];
  int absent_count;
  // The row names of frames of fewer than kSharedRowNames rows, once made:
  // the frames of a list column's cells share them.
  SEXP row_names[kSharedRowNames];
  // The fills of the frames being made, taken and given back in stack
  // order: a cell's frame gives its fills back once made, so that a
  // column of cells takes no memory per row.
  vtl_scratch fills;
  // An R function told the bytes and rows done, at most every
  // progress_every seconds (R_NilValue: none), and when it last was.
  SEXP progress;
  double progress_every;
  std::chrono::steady_clock::time_point progress_last;
  // Every nested frame of a type that can need ".present" gets it, needed
  // or not: the chunks of one stream then all have the same columns.
  bool presence_always;
};

static inline void check_interrupt(R_xlen_t i) {
  if ((i & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
}

// A data frame filled a batch of rows at a time: its vectors are made at
// full length first, and each batch writes its rows. A nested column's data
// frame is made once a row has its message; if no row has one, the column
// is the frame of absent rows (absent_frame).
struct frame_fill {
  const frame_plan* plan;
  SEXP frame;  // kept alive by the frame above it, the top one by the caller
  R_xlen_t rows;
  frame_fill** nested;  // per column: the nested frame, NULL while there is none
  // A nested frame's rows that have the message (a byte a row), and whether
  // one of them holds nothing its columns show: the frame then gets the
  // column ".present" (fill_end). NULL for a frame that is not nested.
  unsigned char* present;
  bool present_needed;
  const bool* elsewhere;  // per column: filled by worker threads; NULL for none
  // Finishes column j's rows from .. from + k - 1 of what workers prepared
  // (their strings); false on failure.
  bool (*finish_elsewhere)(void* data, int j, R_xlen_t from, R_xlen_t k);
  void* finish_data;
};

// R's cost of n elements of width bytes, of one string or bytes value, and
// of one row of a plan (NaN where the C stack ends); charge counts bytes
// against the call's ceiling, false (recorded at row) once it is passed.
double vector_bytes(R_xlen_t n, size_t width);
double text_bytes(const vtl_build_ctx* ctx, upb_CType type, size_t size);
double plan_row_bytes(frame_state* s, frame_plan* plan);
bool charge(frame_state* s, double bytes, R_xlen_t row);
// The plan of type m's columns, made once per call; a plan of some of them.
frame_plan* plan_for(frame_state* s, const upb_MessageDef* m);
frame_plan* plan_subset(frame_state* s, const frame_plan* plan, const bool* wanted);
// A frame of n rows filled a batch at a time: started, rows from .. from + k
// - 1 written (rows NULL: all absent), and ended once every row is in; NULL
// or false on failure.
frame_fill* fill_start_plan(frame_state* s, const frame_plan* plan, int64_t n);
bool fill_rows(frame_state* s, frame_fill* f, const upb_Message* const* rows, R_xlen_t from,
               R_xlen_t k);
bool fill_end(frame_state* s, frame_fill* f);
void report_progress(frame_state* s, double bytes, double rows);
void frame_state_start(frame_state* s, vtl_build_ctx* ctx, double r_limit);

// ---- batches of rows (batch.cpp) ------------------------------------------------

// Rows decoded at a time in the list and stream modes: their messages share
// one arena, which is freed before the next batch, so memory and cache hold
// one batch rather than the whole input.
// Batches are smaller, down to one row, only for tests and the fuzz
// harness (the internal option "batch_rows"), so that small inputs take
// several.
static const R_xlen_t kBatchRows = 4096;

// A row that failed under on_error = "skip": its number in the call (from
// 0), the error name and the field at fault (or NULL).
struct row_failure {
  R_xlen_t row;
  const char* error;
  const char* field;
};

// The rows of a call that failed under on_error = "skip", in the order they
// were found: they fill as absent rows (a NULL message), and R drops them
// from the frame. Only R's thread adds to it.
struct skipped_rows {
  row_failure* items;
  double* offsets;        // stream mode: each frame's first byte, from the start
  R_xlen_t count, capacity;
  unsigned char* marked;  // a byte per row of the call: noted already
};

// Notes row (of a call of `rows` rows) as failed, once; offset as for
// skipped_rows.
void skip_row(skipped_rows* skips, R_xlen_t rows, R_xlen_t row, double offset,
              const char* error, const char* field);
// Whether a decode error is a bad frame that "skip" passes over, rather than
// the end of the memory a call may take.
bool skippable_error(const char* error);

// One call's decoding: where messages come from, and what became of them.
struct batch {
  const upb_DefPool* pool;
  vtl_budget* budget;
  int decode_options;
  const upb_MessageDef* row_type;
  int64_t count;
  // The messages: a list of raw vectors (list mode), or the bytes of one
  // message (field mode) or of a stream (stream mode).
  SEXP list;
  const unsigned char* bytes;
  size_t size;
  // Rows a batch takes: kBatchRows, but for the fuzz harness.
  R_xlen_t batch_rows;
  // The memory limit is the caller's max_memory, which holds for the whole
  // call; else it is the ceiling the input's size justifies, which the
  // batches in flight share out as they share out the input.
  bool caller_limit;
  // Stream mode: the first byte (length prefix) of every batch_rows-th row,
  // batch q starting at batch_starts[q], and the most bytes a batch holds.
  size_t* batch_starts;
  size_t batch_bytes;
  double consumed;
  size_t scanned_end;  // where the scanned rows end
  // Set (by a bus error's handler) when a mapped file turned out shorter
  // than the input: what is read from then on is no longer the file's.
  const std::atomic<bool>* input_shrank;
  // Rows whose every field was unknown to the row type (a stream of
  // another type reads as empty rows).
  double unknown_rows;
  // A failure: its error name, the failing message's number and field.
  const char* error;
  double index;
  const char* field;
  // on_error = "skip": the rows of the batch being decoded that failed (to
  // batch_rows of them), each decoded as NULL instead of ending the batch.
  bool skip;
  row_failure* failures;
  R_xlen_t nfailures;
};

// What a scan may give back of a mapped file: give_back(data, offset)
// returns the pages before offset to the system. A scan gives back what it
// has walked where the rows so far would cost R less than their bytes (at
// row_bytes a row), so that a read of few columns never holds the whole
// file; otherwise the pages stay for the decode, which gives them back as
// the columns fill.
struct scan_release {
  void (*give_back)(void* data, size_t offset);
  void* data;
  double row_bytes;
};

// The rows of one message's repeated field (the option "field").
const upb_Message** collect_field(batch* b, SEXP field_option, double max_rows);
// Walks a stream's frames from start, noting where each batch starts.
void scan_stream(batch* b, size_t start, double max_size, double max_rows, double chunk_rows,
                 const scan_release* release);
// A scanned frame's prefix read again; where a batch ends; where a row starts.
bool frame_again(const batch* b, size_t* at, uint64_t* length);
size_t batch_end(const batch* b, R_xlen_t from);
size_t row_start(const batch* b, int64_t row);
// Decodes rows from .. from + k - 1; the error name, or NULL.
const char* decode_rows(batch* b, int mode, R_xlen_t from, R_xlen_t k, const size_t* payloads,
                        const size_t* ends, const upb_Message** rows, R_xlen_t* failed);

// ---- a stream's batches (stream_batches.cpp) -------------------------------------

// The data frame of the list or stream's rows, decoded and written a batch
// at a time; NULL on failure. skips: on_error = "skip", else NULL.
SEXP frame_in_batches(batch* b, frame_state* s, const frame_plan* plan, int mode, size_t start,
                      int64_t* fail_row, void (*after_batch)(void* data, size_t used),
                      void* after_data, int threads, int wire, skipped_rows* skips);

#endif
