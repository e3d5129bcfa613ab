// Internal header of vantel's native library: the records and vtl_
// functions shared between its source files. Nothing here is exported.
#ifndef VANTEL_H
#define VANTEL_H

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <assert.h>
#include <math.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// upb declares utf8_range's validator without C linkage guards; the system
// headers above are already in, so only upb's own declarations land here.
extern "C" {
#include "php-upb.h"
}

// ---- registered routines (the library's whole outward interface) ---------

// The registered routines, ending with an entry whose name is NULL: the
// package registers them (init.cpp), and the fuzz harness gives them to the
// R code. Each lives in the file of its subsystem.
const R_CallMethodDef* vtl_call_routines(void);

extern "C" {
SEXP vtl_build_info(void);
SEXP vtl_cores(void);
SEXP vtl_memory_available_call(void);
SEXP vtl_pool_new(void);
SEXP vtl_pool_is_valid(SEXP x);
SEXP vtl_set_files(SEXP bytes);
SEXP vtl_pool_add_file(SEXP pool, SEXP bytes);
SEXP vtl_pool_types(SEXP pool, SEXP files);
SEXP vtl_pool_fields(SEXP pool, SEXP type);
SEXP vtl_pool_enums(SEXP pool, SEXP enum_name);
SEXP vtl_pool_enum_types(SEXP pool, SEXP files);
SEXP vtl_pool_services(SEXP pool, SEXP files);
SEXP vtl_decode(SEXP pool, SEXP type, SEXP bytes, SEXP options);
SEXP vtl_encode(SEXP pool, SEXP type, SEXP value, SEXP options);
SEXP vtl_encode_df(SEXP pool, SEXP type, SEXP frame, SEXP options);
SEXP vtl_to_json(SEXP pool, SEXP type, SEXP bytes, SEXP options);
SEXP vtl_from_json(SEXP pool, SEXP type, SEXP text, SEXP options);
SEXP vtl_read_json(SEXP pool, SEXP type, SEXP data, SEXP options);
SEXP vtl_to_text(SEXP pool, SEXP type, SEXP bytes, SEXP options);
SEXP vtl_from_text(SEXP pool, SEXP type, SEXP text, SEXP options);
SEXP vtl_decode_df(SEXP pool, SEXP type, SEXP data, SEXP options);
SEXP vtl_read_delimited(SEXP pool, SEXP type, SEXP source, SEXP options);
SEXP vtl_frame_delimited(SEXP messages);
SEXP vtl_stream_index(SEXP source, SEXP size, SEXP cuts);
SEXP vtl_file_kind(SEXP path);
SEXP vtl_gzip_member(SEXP zlib, SEXP data);
SEXP vtl_sink_open(SEXP target, SEXP options);
SEXP vtl_sink_gzip(void);
SEXP vtl_sink_write(SEXP sink, SEXP bytes);
SEXP vtl_sink_close(SEXP sink);
SEXP vtl_sink_abort(SEXP sink);
SEXP vtl_write_delimited(SEXP pool, SEXP type, SEXP messages, SEXP options, SEXP sink);
SEXP vtl_bind_vectors(SEXP parts);
SEXP vtl_bind_mismatch(SEXP parts);
SEXP vtl_frame_rows(SEXP parts);
SEXP vtl_frame_column(SEXP frames, SEXP j);
SEXP vtl_unnest_vectors(SEXP cells, SEXP keep_empty);
}

// The library in layers: a ground floor of shared machinery (runtime.cpp,
// pool.cpp, options.cpp, budget.cpp, workers.cpp, text.cpp, sink.cpp), the
// converters above it (to_r.cpp, from_r.cpp, from_df.cpp with the direct
// writer wire_write.cpp below it, json_write.cpp,
// json_read.cpp, text_format_write.cpp, text_format_read.cpp, with
// decode.cpp, encode.cpp and schema.cpp for their routines and encode.cpp's
// writer), the streams and data frames above those (framing.cpp,
// stream_file.cpp and stream_index.cpp for a stream's bytes;
// write_delimited.cpp for the writer's routine; frames.cpp,
// batch.cpp, wire.cpp and stream_batches.cpp for frames read a batch at a
// time, frame_read.cpp and json_lines.cpp for their routines; bind.cpp),
// and init.cpp on top.
// Files call down only; frames.h holds what the stream and frame files
// share among themselves.

// ---- contract faults and the C stack (runtime.cpp) -----------------------------

// Raises an R error through the package's vtl_raise_internal; never returns.
[[noreturn]] void vtl_internal_error(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Bytes of C stack one nesting level of upb's recursive decoders and
// encoders may take, with a wide margin: about 200 are measured for the
// optimised decoder; sanitizer and debug builds take more.
static const size_t kUpbLevelBytes = 1024;

// upb's option bits for a depth limit (UPB_DECODE_MAXDEPTH and
// UPB_ENCODE_MAXDEPTH shift a signed int, which overflows above 32767).
inline int vtl_depth_bits(int levels) { return (int)((uint32_t)levels << 16); }

// Measures the calling thread's C stack (R's), once, when the library loads.
void vtl_stack_measure(void);
// Bytes of C stack left below the caller's frame, less a reserve for R's
// own calls.
size_t vtl_stack_room(void);
// Whether a recursion of vantel's own may go one level deeper.
bool vtl_stack_ok(void);
// The nesting levels a recursion of upb may go through from here: levels,
// lowered to what the stack left can hold.
int vtl_stack_levels(int levels);
// upb's nesting levels for a max_depth option, within the C stack; 0 when
// not one level fits.
int vtl_decode_levels(int max_depth);

// ---- pools and handles (pool.cpp) ----------------------------------------------

// Per-pool cache of memory ceilings: an open-addressing table from message
// type addresses to the largest in-memory size reachable from that type.
struct vtl_ceilings {
  uint64_t keys;      // address of the key array (0 until first used)
  uint64_t values;    // address of the parallel value array
  uint64_t capacity;  // number of slots: 0 or a power of two
  uint64_t count;     // occupied slots
};

// Per-pool table of the R objects that every conversion of the pool's types
// shares (field names, factor levels, class vectors, names vectors), keyed
// by the address of what they belong to. The keys are here; the values are
// in an R list, element 0 of a holder list that the pool's handle keeps.
struct vtl_shared {
  const void** keys;   // capacity slots, NULL when empty; NULL until first used
  R_xlen_t capacity;   // 0 or a power of two
  R_xlen_t count;
};

// What a pool's handle keeps besides the upb pool (its protected list).
enum {
  POOL_CEILINGS,       // the ceiling cache's handle
  POOL_SHARED,         // the shared-object table's handle
  POOL_SHARED_VALUES,  // the list holding the shared objects
  POOL_BUDGET,         // the budget record single decodes reuse
  POOL_UNWIND,         // their unwind token
  POOL_SLOT_COUNT
};

upb_DefPool* vtl_pool_get(SEXP x);
// The live pool handle behind what R passes to the per-call routines: the
// handle itself, or a pool's environment holding it as "ptr". NULL for
// anything else, such as a pool whose handle did not survive serialisation:
// the R side then takes the long way (pool_ptr()).
SEXP vtl_pool_handle(SEXP pool);
// Whether x is one string, not NA: a name as R's wrappers accept it.
bool vtl_is_name(SEXP x);
// The message type an R string names (NULL when the pool has none); raises
// an internal error when type is not one string.
const upb_MessageDef* vtl_find_type(const upb_DefPool* pool, SEXP type);
vtl_ceilings* vtl_pool_ceilings(SEXP x);
// The pool's shared-object table and (in holder) the list that holds the
// values; NULL when the handle has none.
vtl_shared* vtl_pool_shared(SEXP x, SEXP* holder);
void vtl_ceilings_clear(vtl_ceilings* cache);
SEXP vtl_arena_xptr(upb_Arena** out);
void vtl_arena_release(SEXP handle);


// Lets go of what the pool keeps about its definitions (ceilings, shared
// objects, well-known types): they change when a file is added.
void vtl_pool_definitions_changed(SEXP pool_handle);

// ---- options and result records (options.cpp) ----------------------------------

// The largest message upb's decoder reads (it keeps offsets in ints), and so
// the largest the encoder writes: 2 GiB less one byte.
static const size_t kMaxMessageBytes = 2147483647;

// The longest stream the writers make: R vectors hold at most 2^52 bytes.
static const double kMaxStreamBytes = 4503599627370496.0;

// Writes value as a varint (a frame's length prefix) at out, which has room
// for ten bytes; returns the bytes written.
inline int vtl_put_varint(unsigned char* out, uint64_t value) {
  int n = 0;
  while (value >= 128) {
    out[n++] = (unsigned char)((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out[n++] = (unsigned char)value;
  return n;
}

// Kinds of values that lose precision on their way into R: -2^31 as an R
// integer (NA), 64-bit integers as doubles or -2^63 as integer64 (NA), and
// times that a POSIXct or difftime does not hold exactly (nanoseconds, or
// microseconds far from 1970) or that a nanotime or nanoduration cannot
// hold at all (beyond 2^63 nanoseconds: NA); and google.protobuf.Value
// messages with no kind set, which R holds only as null.
enum { VTL_LOSS_INT32, VTL_LOSS_INT64, VTL_LOSS_TIME, VTL_LOSS_VALUE, VTL_LOSS_KINDS };

// The elements of a named options list under the n names wanted (an
// internal error when one is missing).
void vtl_options_find(SEXP options, const char* const* wanted, int n, SEXP* out);
// An option element's one number (an internal error when it is not one).
int vtl_option_number_int(SEXP value, const char* name);
double vtl_option_number_real(SEXP value, const char* name);
int vtl_option_int(SEXP options, const char* name);
double vtl_option_real(SEXP options, const char* name);
// The option's element itself, for options that are not numbers.
SEXP vtl_option(SEXP options, const char* name);
SEXP vtl_json_result(SEXP value, const char* error, const char* detail);
// The text format routines' record: value, error, detail, and the line and
// column (1-based; none when line is 0) of a failure in the text.
SEXP vtl_text_result(SEXP value, const char* error, const char* detail, int line, int column);
// A new result record: a list under the names given (ending with ""),
// classed "vantel_record" so that R tells it from any value in one test. The
// names vector is made once into *names_cache and kept for the session.
SEXP vtl_record_new(SEXP* names_cache, const char* const* names);
// losses: VTL_LOSS_KINDS counts, or NULL for none.
// unknown_rows: rows whose every field was unknown to the type.
SEXP vtl_decode_df_result(SEXP value, const char* error, const char* field,
                          double index, double consumed,
                          const double* losses, double unknown_enum,
                          double unknown_rows = 0);

// A single decode's value, or its record when there is a failure or a
// warning to give.
SEXP vtl_decode_result(SEXP value, const char* error, const char* field,
                      const double* losses, double unknown_enum);

// A data frame's rows, read from its row names as they are stored (the
// compact form that Rf_getAttrib() would expand is read as it is).
R_xlen_t vtl_frame_row_count(SEXP frame);
// The rows that a frame's row names attribute, as stored, counts.
R_xlen_t vtl_row_names_count(SEXP row_names);
// An attribute of x as stored, without Rf_getAttrib()'s special cases
// (R_NilValue where x has none).
SEXP vtl_stored_attribute(SEXP x, SEXP tag);

// ---- memory: ceilings, budgets and scratch (budget.cpp) ------------------------

// Bytes that one message of the type takes in its arena.
size_t vtl_message_size(const upb_MessageDef* m);

struct vtl_budget {
  upb_alloc alloc;  // first: upb hands this pointer back to the allocator
  uint64_t used;
  uint64_t limit;
  int32_t limit_hit;
  upb_Arena* arena;
  // Where a refused or failed allocation jumps instead of returning NULL,
  // while code that cannot survive a NULL runs (upb's JSON parser); NULL
  // otherwise.
  jmp_buf* on_failure;
  // Memory kept across renewals as each new arena's first block, sized by
  // what the last batch used, so that batch after batch reuses it.
  char* block;
  size_t block_size;
};

double vtl_ceiling(const upb_DefPool* pool, vtl_ceilings* cache,
                   const upb_MessageDef* type, double input_bytes,
                   double message_count);
// The memory the system has available now, in bytes (Linux's
// MemAvailable, else the free physical pages); Inf where unknown.
double vtl_memory_available(void);
// The share of it that a call without max_memory may take: input can
// justify more than the machine has (a few megabytes of empty frames are
// millions of rows), and a read must fail cleanly rather than be killed by
// the system for memory.
const double kAvailableShare = 0.5;
// bytes, held down to that share of the available memory less what the
// call already holds (checked only for ceilings above 256 MiB).
double vtl_memory_cap(double bytes, double held);
// The memory a call may use: the caller's max_memory when it gives a
// number (lower or higher than the ceiling: a caller opts into more this
// way), else the ceiling, within the available memory's share.
inline double vtl_memory_limit(double ceiling, double max_memory) {
  return R_FINITE(max_memory) && max_memory >= 0 ? max_memory : vtl_memory_cap(ceiling, 0);
}
// The share of a ceiling that input_bytes of a type's messages justify,
// without the messages themselves or the fixed floor: what a message
// decoded from bytes inside another one (an Any's payload) adds.
double vtl_ceiling_for_bytes(const upb_DefPool* pool, vtl_ceilings* cache,
                             const upb_MessageDef* type, double input_bytes);
SEXP vtl_budget_new(vtl_budget** out, double ceiling);
// Frees the budget's arena and gives it a fresh one under the same ceiling,
// with nothing used: for work done a batch at a time. False when the new
// arena cannot be made.
bool vtl_budget_renew(vtl_budget* budget);
// The same under a new ceiling, with no refusal remembered: for many
// messages, each under its own ceiling, converted one after another.
bool vtl_budget_reset(vtl_budget* budget, double ceiling);
// Makes the budget record and unwind token a pool keeps in its slots.
void vtl_pool_budget_init(SEXP slots);
// Runs run(data, budget) on a budget under the ceiling with a fresh arena,
// which is freed when run returns or is left by an R error or interrupt:
// the pool's own budget record (no finaliser per call), or one of its own
// when the pool's is in use. Returns run's value, unprotected.
SEXP vtl_budget_run(SEXP pool_handle, double ceiling,
                    SEXP (*run)(void* data, vtl_budget* budget), void* data);
// A ceiling that never binds.
extern const double vtl_no_ceiling;
void vtl_budget_release(SEXP handle);
// Error name of a decode failure for a budget's upb status.
const char* vtl_decode_status_error(upb_DecodeStatus status,
                                    const vtl_budget* budget);
// Error name of a failed allocation on a budget's arena.
inline const char* vtl_memory_error(const vtl_budget* budget) {
  return budget->limit_hit ? "arena_limit" : "out_of_memory";
}
// Raises the budget's limit by what bytes of a type justify (the payload
// of an Any, whose own bytes the call's ceiling counted already),
// saturating; returns the raise.
uint64_t vtl_budget_raise(vtl_budget* budget, const upb_DefPool* pool, vtl_ceilings* cache,
                          const upb_MessageDef* type, size_t bytes);

// Scratch memory for one call, taken and given back in stack order, so that
// a recursion reuses what the levels before it gave back. Blocks come from
// R_alloc and live until the .Call returns; a new block is twice the size of
// the last, so the total stays within twice the deepest need.
struct vtl_scratch {
  char* block;
  size_t size;
  size_t used;
};

struct vtl_scratch_mark {
  char* block;
  size_t used;
};

// Starts scratch on the caller's buffer (on its stack), so that small calls
// allocate nothing.
inline void vtl_scratch_start(vtl_scratch* s, void* buffer, size_t size) {
  s->block = (char*)buffer;
  s->size = size;
  s->used = 0;
}

inline vtl_scratch_mark vtl_scratch_save(const vtl_scratch* s) {
  vtl_scratch_mark mark = {s->block, s->used};
  return mark;
}
// bytes of scratch, aligned for any value.
void* vtl_scratch_take(vtl_scratch* s, size_t bytes);
// Gives back everything taken since mark was saved.
void vtl_scratch_release(vtl_scratch* s, vtl_scratch_mark mark);

// ---- threaded batches (workers.cpp) --------------------------------------------

// Worker threads that work through batches 0 .. batches - 1, batch q into
// slot q % nslots, while R's thread takes each slot in batch order and gives
// it back for a later batch. Workers never call R; R's thread works batches
// that no worker has taken while it waits. The workers are stopped and
// joined before R's thread raises an error or returns: by vtl_workers_stop
// (from an unwind cleanup too) and the handle's finaliser.
struct vtl_workers;

// The most nesting levels a worker decodes: upb recurses once a level, and
// a thread's stack (at least 2 MiB where threads have a default) holds
// this many levels of kUpbLevelBytes with room to spare.
static const int kWorkerLevels = 512;

// Works batch `batch` into slot `slot`; on a worker or on R's thread, one
// thread for a slot at a time. Calls no R.
typedef void (*vtl_work_fn)(void* data, int slot, int64_t batch);

// Starts up to nthreads workers, free to work the batches before `ready`
// (batches, when every batch can be worked at once). The handle returned
// (unprotected) owns them; *out is NULL when no thread could be started.
SEXP vtl_workers_start(int nthreads, int nslots, int64_t batches, int64_t ready, vtl_work_fn work,
                       void* data, vtl_workers** out);
// R's thread: the batches before `ready` may be worked now (for batches
// that R's thread prepares in their slots first).
void vtl_workers_ready(vtl_workers* w, int64_t ready);
// R's thread: the slot of `batch`, once worked; -1 when the user interrupts
// the wait (R has taken the interrupt: raise it again once the workers are
// stopped). The batch must be ready.
int vtl_workers_take(vtl_workers* w, int64_t batch);
// R's thread: a taken slot, free for a later batch.
void vtl_workers_give_back(vtl_workers* w, int slot);
// Stops the workers and joins them; safe to call again.
void vtl_workers_stop(vtl_workers* w);
// Stops the workers and frees them and the handle's record now.
void vtl_workers_end(SEXP handle);
// Memory that one thread filled and another read, written back and dropped
// from every core's caches once done with: the thread that fills it next
// then takes its lines from memory rather than waiting, line by line, on
// another core's copies. Only a hint (nothing where the CPU has no such
// instruction); any thread.
void vtl_cache_release(const void* p, size_t bytes);

// ---- text and well-known types (text.cpp) --------------------------------------

// Failure kinds of the decode-side conversion.
enum {
  VTL_FAIL_NUL = 1,         // "nul_in_string"
  VTL_FAIL_TOO_LONG = 2,    // "string_too_long"
  VTL_FAIL_FRAME = 3,       // "frame_too_long"
  VTL_FAIL_BAD_UTF8 = 4,    // "invalid_utf8"
  VTL_FAIL_DEPTH = 5,       // "max_depth": the C stack would run out
  VTL_FAIL_MEMORY = 6,      // "arena_limit": the R objects would pass the ceiling
};

const char* vtl_fail_error(int fail_kind);

// Whether a string field's bytes are text an R string can hold: 0, or the
// failure kind (VTL_FAIL_NUL, _TOO_LONG, _BAD_UTF8). Calls no R.
int vtl_text_check(upb_StringView text);
// The R string of text that vtl_text_check passed.
SEXP vtl_checked_char(upb_StringView text);

// An R string of NUL-terminated UTF-8 text (names from the schema).
SEXP vtl_utf8_char(const char* s);

// True when the n bytes are valid UTF-8.
bool vtl_utf8_valid(const char* p, size_t n);
// True when the n bytes are text an R string can hold: valid UTF-8 without
// a NUL (the length is the caller's to check).
bool vtl_text_valid(const char* p, size_t n);
// Length of the leading run of ASCII bytes among the n bytes.
inline size_t vtl_ascii_prefix(const char* p, size_t n) {
  const unsigned char* s = (const unsigned char*)p;
  size_t i = 0;
  // ASCII runs are the common case: skip them eight bytes at a time.
  while (i + 8 <= n) {
    uint64_t word;
    memcpy(&word, s + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && s[i] < 0x80) i++;
  return i;
}
// The full name of the field whose text made upb's decode of len bytes
// of a message of type m fail as not UTF-8 (the first such text in the
// order upb reads, nested messages included, at most levels deep); NULL
// when none is found.
const char* vtl_bad_utf8_field(const upb_DefPool* pool, const upb_MessageDef* m,
                               const char* data, size_t len, int levels);

// The well-known type of m, when its fields are the ones that type has;
// kUpb_WellKnown_Unspecified for other messages, including ones that only
// reuse a well-known name.
upb_WellKnown vtl_well_known(const upb_MessageDef* m);
// Forgets what vtl_well_known found out: for when a pool changes or goes.
void vtl_well_known_forget(void);

// A field of m by its number (NULL when there is none).
inline const upb_FieldDef* vtl_field_number(const upb_MessageDef* m, int number) {
  return upb_MessageDef_FindFieldByNumber(m, (uint32_t)number);
}

// Whether a field is a proto2 group (written under its type's name).
inline bool vtl_is_group(const upb_FieldDef* f) {
  return upb_FieldDef_Type(f) == kUpb_FieldType_Group;
}

// The valid ranges of protobuf's Timestamp (0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z) and Duration (about 10,000 years either
// way), in whole seconds.
static const int64_t kTimestampMinSeconds = -62135596800LL;
static const int64_t kTimestampMaxSeconds = 253402300799LL;
static const int64_t kDurationMaxSeconds = 315576000000LL;

// A time in seconds (a POSIXct, or a difftime in seconds; finite) as a
// Timestamp's or Duration's seconds and nanos, to whole microseconds
// (micros: what R's times come back from decoding in) or nanoseconds. A
// Timestamp's seconds round down with nanos from 0; a Duration's round
// toward zero with nanos of the same sign. The encoder writes this, and
// the decoder checks with it that a value survives the way back.
inline void vtl_time_split(double v, bool timestamp, bool micros, double* seconds,
                           double* nanos) {
  double s = timestamp ? floor(v) : trunc(v);
  double n = micros ? nearbyint((v - s) * 1e6) * 1000 : nearbyint((v - s) * 1e9);
  if (fabs(n) >= 1e9) {
    s += n > 0 ? 1 : -1;
    n = 0;
  }
  *seconds = s;
  *nanos = n;
}

// Whether x holds 64-bit integers as a double vector's bits: bit64's
// integer64, and nanotime's nanotime and nanoduration (S4 classes over
// integer64, which R's C-level inherits does not see through).
inline bool vtl_is_int64_bits(SEXP x) {
  return TYPEOF(x) == REALSXP && OBJECT(x) &&
         (Rf_inherits(x, "integer64") || Rf_inherits(x, "nanotime") ||
          Rf_inherits(x, "nanoduration"));
}

// The nine wrapper types, each standing for its field 1.
inline bool vtl_is_wrapper(upb_WellKnown w) {
  return w >= kUpb_WellKnown_DoubleValue && w <= kUpb_WellKnown_BoolValue;
}

// Statuses of vtl_char_utf8.
enum {
  VTL_UTF8_OK = 0,
  VTL_UTF8_BYTES = 1,    // the string is marked as bytes
  VTL_UTF8_INVALID = 2,  // UTF-8 (or ASCII, or native UTF-8) with invalid bytes
  VTL_UTF8_NATIVE = 3,   // native text that does not convert to UTF-8 and back
};

// One R string (not NA) as NUL-terminated UTF-8 text. The text is R's own
// bytes or memory that R reclaims when the .Call returns; never freed.
int vtl_char_utf8(SEXP x, const char** out);
// Whether R's native encoding (the current LC_CTYPE) is UTF-8.
bool vtl_native_is_utf8(void);
// R's thread: the bytes of an R string (not NA) whose UTF-8 text they are
// exactly when vtl_utf8_valid() finds them valid (text marked UTF-8, or
// native text where native_utf8, from vtl_native_is_utf8(), is true), so
// that the check can be made later on any thread: the rule by which
// vtl_char_utf8() takes a string's own bytes. False for a string that
// needs translating.
bool vtl_char_utf8_bytes(SEXP x, bool native_utf8, const char** bytes, size_t* n);
// Where an R string's bytes lie: at the same distance from the string for
// every string (R keeps a vector's data right after its header), so that a
// thread that may not call R reads a string's bytes from the string alone.
// Measured once, when the package loads (or at the first use), over
// strings of every size R keeps; -1 where they disagree, and then no
// string is read that way. R's thread.
void vtl_char_offset_measure(void);
ptrdiff_t vtl_char_offset(void);
// An R string that names a type, enum or file, as UTF-8 for look-ups; NULL
// when it is NA or cannot be read as text.
const char* vtl_name_utf8(SEXP s);

// Base64 text (the standard alphabet, padded or not: what the decoders'
// bytes = "base64" gives) into out, which has room for len / 4 * 3 + 2
// bytes; the bytes written, or -1 when text is not base64.
ptrdiff_t vtl_base64_decode(const char* text, size_t len, char* out);

// A map key as text: string keys as they are, others written into buffer
// (32 bytes) in decimal, or as "true" and "false".
upb_StringView vtl_map_key_text(upb_CType key_type, upb_MessageValue key, char* buffer);
// The order of map keys that every writer and the decoder give: numbers by
// value, false before true, strings bytewise. Like strcmp's result.
int vtl_compare_map_keys(upb_CType key_type, const upb_MessageValue* a,
                         const upb_MessageValue* b);
// A map's entries in that order, in scratch memory (given back by the
// caller's vtl_scratch_release).
struct vtl_map_entry {
  upb_MessageValue key;
  upb_MessageValue value;
  upb_CType key_type;
};
vtl_map_entry* vtl_sorted_map(vtl_scratch* scratch, const upb_Map* map, upb_CType key_type,
                              size_t* count);

// The value of a hexadecimal digit, or -1.
int vtl_hex_digit(char c);
// Writes a code point (below 0x110000) as UTF-8 at out; returns the bytes.
size_t vtl_put_utf8(char* out, uint32_t code);
// The message type an Any's type URL names: the name after its last '/',
// which must have something before it. NULL when the pool has none.
const upb_MessageDef* vtl_any_type(const upb_DefPool* pool, upb_StringView url);

// ---- message to R values (to_r.cpp) -------------------------------------

struct vtl_build_ctx {
  const upb_DefPool* pool;
  int32_t int64;
  int32_t enums;
  int32_t defaults;
  int32_t keep_unknown;
  int32_t bytes_base64;
  int32_t int32_double;  // 32-bit integers (and enum numbers) as doubles
  int32_t times;         // Timestamps and Durations as nanotime and nanoduration (1),
                         // else as POSIXct and difftime
  // Values that lost precision, by the option that would have kept them
  // (VTL_LOSS_*).
  double precision_loss[VTL_LOSS_KINDS];
  double unknown_enum;
  int32_t fail_kind;
  const char* fail_field;
  vtl_scratch scratch;
  // The pool's table of shared R objects (and the list holding them); NULL
  // when there is none, and then nothing is shared.
  vtl_shared* shared;
  SEXP shared_holder;
};

// A context with nothing counted or failed yet, and the value options every
// reading routine takes ("int64", "enums", "defaults", "bytes_base64",
// "int32", "times").
void vtl_build_ctx_init(vtl_build_ctx* ctx, const upb_DefPool* pool, SEXP options);

// Lets ctx share R objects through the pool's table. The pool's handle
// keeps them; the caller keeps the handle for as long as it uses ctx.
void vtl_build_share(vtl_build_ctx* ctx, SEXP pool_handle);

SEXP vtl_build(vtl_build_ctx* ctx, const upb_MessageDef* m,
               const upb_Message* msg);
SEXP vtl_build_field(vtl_build_ctx* ctx, const upb_FieldDef* f,
                     upb_MessageValue value);
SEXP vtl_build_singular(vtl_build_ctx* ctx, const upb_FieldDef* f,
                        upb_MessageValue value);
SEXP vtl_build_repeated(vtl_build_ctx* ctx, const upb_FieldDef* f,
                        const upb_Array* array);
SEXP vtl_build_map(vtl_build_ctx* ctx, const upb_FieldDef* f,
                   const upb_Map* map);

SEXP vtl_alloc_values(vtl_build_ctx* ctx, const upb_FieldDef* f, R_xlen_t n);
// The R vector type of a field's values under ctx's options.
SEXPTYPE vtl_value_type(const vtl_build_ctx* ctx, const upb_FieldDef* f);
// What the attributes vtl_set_class gives a field's vector depend on (an
// enum's levels, a class): vectors of fields with the same key carry the
// same attributes. NULL for none.
const void* vtl_class_key(const vtl_build_ctx* ctx, const upb_FieldDef* f);
// A field's value kind, worked out once for the many values of a column or
// an array and handed to vtl_put_kind_value.
int vtl_value_kind(const upb_FieldDef* f);
int vtl_put_kind_value(vtl_build_ctx* ctx, int kind, const upb_FieldDef* f, SEXP vector,
                       R_xlen_t i, upb_MessageValue value);
// Kinds whose values are numbers (bool, numbers, 64-bit integers not as
// text, enum codes or numbers, times): vtl_put_plain writes them into a
// vector's memory without calling R, so that threads other than R's can.
bool vtl_kind_plain(const vtl_build_ctx* ctx, int kind);
void vtl_put_plain(vtl_build_ctx* ctx, int kind, const upb_FieldDef* f, void* data, R_xlen_t i,
                   upb_MessageValue value);

// The memory of a logical, integer or double vector (NULL for others).
void* vtl_vector_data(SEXP vector);
int vtl_put_value(vtl_build_ctx* ctx, const upb_FieldDef* f, SEXP vector,
                  R_xlen_t i, upb_MessageValue value);
void vtl_set_class(vtl_build_ctx* ctx, const upb_FieldDef* f, SEXP vector);
void vtl_set_na(vtl_build_ctx* ctx, const upb_FieldDef* f, SEXP vector,
                R_xlen_t i);
bool vtl_is_default(const upb_FieldDef* f, upb_MessageValue value);

// ---- R values to messages (from_r.cpp) ----------------------------------

// Nesting limit of the conversion and of upb_Encode, counting the top message.
static const int kEncodeMaxDepth = 1001;

// State of one encode: options, the first failure and the path to it.
struct vtl_encode_ctx {
  const upb_DefPool* pool;
  upb_Arena* arena;
  uint32_t ignore_unknown;  // skip list names that are no field
  uint32_t keep_unknown;    // write proto_unknown attributes back
  uint32_t bytes_base64;    // bytes fields also take base64 text
  int kind;                 // failure kind, 0 while nothing failed
  const char* detail;       // fixed failure message
  char path[1024];          // NUL-terminated path into the R value
  size_t path_len;
  int depth;                // message nesting of the conversion
  uint32_t messages;        // messages filled, for interrupt checks
  vtl_scratch scratch;
  // R values made during the call (a POSIXlt column as POSIXct): a pairlist
  // that the routine protects at held_index, or R_NilValue.
  SEXP held;
  PROTECT_INDEX held_index;
};

// Failure kinds of an encode (vtl_encode_ctx.kind).
enum {
  VTL_ENCODE_TYPE_MISMATCH = 1,
  VTL_ENCODE_UNKNOWN_FIELD = 2,
  VTL_ENCODE_OUT_OF_MEMORY = 3,
  VTL_ENCODE_MAX_DEPTH = 4,
  VTL_ENCODE_MISSING_REQUIRED = 5,
};

// Records the first (innermost) failure; callers return -1 at once.
int vtl_encode_fail(vtl_encode_ctx* ctx, int kind, const char* detail);
int vtl_type_fail(vtl_encode_ctx* ctx, const char* detail);
// The out_of_memory failure, and max_depth's where the C stack ends.
int vtl_memory_fail(vtl_encode_ctx* ctx);
int vtl_depth_fail(vtl_encode_ctx* ctx);
// The path to the element being converted: each push returns the mark that
// vtl_path_restore goes back to. Element positions are 1-based, as R counts.
size_t vtl_path_push_name(vtl_encode_ctx* ctx, const char* name, size_t len);
size_t vtl_path_push_index(vtl_encode_ctx* ctx, R_xlen_t index);
// A map key as ["key"]; a field's name, an extension's as "[full.name]".
size_t vtl_path_push_key(vtl_encode_ctx* ctx, upb_StringView key);
size_t vtl_path_push_field(vtl_encode_ctx* ctx, const upb_FieldDef* f);
void vtl_path_restore(vtl_encode_ctx* ctx, size_t mark);
// One level further down, or the max_depth failure; the caller counts
// ctx->depth back up when the level is done.
int vtl_depth_down(vtl_encode_ctx* ctx);

// An R vector with the class facts its element readers need, looked up once.
struct vtl_rvec {
  SEXP x;
  int type;
  bool integer64;  // a double vector of 64-bit integer bits (vtl_is_int64_bits)
  bool factor;     // an integer vector of class "factor"
  bool datetime;   // inherits "Date", "POSIXt" or "difftime", or is a nanotime or nanoduration
  bool nanos;      // a nanotime or nanoduration: integer64 bits counting nanoseconds
};

vtl_rvec vtl_rvec_of(SEXP x);
// Whether element i of an atomic vector is NA (NaN is a value).
bool vtl_rvec_is_na(const vtl_rvec* v, R_xlen_t i);
// Element i of an R vector as the value of a scalar field.
int vtl_scalar_at(vtl_encode_ctx* ctx, const upb_FieldDef* f, const vtl_rvec* v, R_xlen_t i,
                  upb_MessageValue* out);
// Timestamp, Duration and the wrappers, which also take an atomic R value.
bool vtl_takes_scalar(upb_WellKnown w);
// Fills a Timestamp, Duration or wrapper message from element i of an
// atomic (or raw) vector.
int vtl_fill_scalar_wkt(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg, SEXP x,
                        R_xlen_t i);
int vtl_set_field(vtl_encode_ctx* ctx, upb_Message* msg, const upb_FieldDef* f,
                  upb_MessageValue value);
// Seconds per unit of a difftime's "units" attribute (1 without one), 0
// for units vantel does not know.
double vtl_difftime_unit(SEXP x);
// A POSIXlt given for Timestamps of type m, as the POSIXct it stands for
// (runs R's as.POSIXct; the caller protects the result); x itself otherwise.
SEXP vtl_as_posixct(SEXP x, const upb_MessageDef* m);
// Fills field f of msg from an R value as a list element gives it (not
// NULL, and for a singular field not a missing scalar, unless f is a Value).
int vtl_fill_field(vtl_encode_ctx* ctx, upb_Message* msg, const upb_FieldDef* f, SEXP el);
// Fills msg, of type m, from an R value of the message shape (a named list).
int vtl_fill_message(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg, SEXP x);

// The field a list name or column name stands for: a declared field name,
// or an extension of this type as "[full.name]"; NULL when there is none.
const upb_FieldDef* vtl_find_field(vtl_encode_ctx* ctx, const upb_MessageDef* m,
                                   upb_StringView name);

// ---- the encode routine and the writer (encode.cpp) ------------------------

// The error name of a failure kind, as the result records give it.
const char* vtl_encode_error_name(int kind);
// Option i (0-based) of the positional encode options.
bool vtl_encode_flag(SEXP options, R_xlen_t i);
// A context with nothing failed yet, under the positional encode options,
// taking scratch memory from the caller's buffer first.
void vtl_encode_ctx_init(vtl_encode_ctx* ctx, const upb_DefPool* pool, SEXP options,
                         void* scratch, size_t scratch_size);

// How built messages are written: upb's options, worked out once per call.
struct vtl_writer {
  int options;
  int levels;  // nesting levels upb may write, within the C stack
  bool check_required;
};

void vtl_writer_init(vtl_writer* writer, bool deterministic, bool check_required);
// Writes msg on ctx's arena: NULL and the bytes, or the error's name
// ("missing_required", with its path and detail in ctx; "max_depth",
// "out_of_memory", "message_too_large").
const char* vtl_write_message(vtl_encode_ctx* ctx, const vtl_writer* writer,
                              const upb_MessageDef* m, const upb_Message* msg, char** out,
                              size_t* size);

// Where a written stream's bytes go, a block at a time and in stream order,
// always on R's thread: a memory buffer, a file or a connection. False when
// the bytes could not be taken (the sink keeps why); the writer then stops.
// rows: how many rows (messages) have been handed over with these bytes.
typedef bool (*vtl_emit_fn)(void* sink, const unsigned char* bytes, size_t n, double rows);

// ---- data frames to messages (from_df.cpp) ---------------------------------

// Encodes a data frame's rows as one length-delimited stream and hands its
// bytes to emit(sink, ...) on R's thread, in row order, a block of rows at
// a time; stops when emit returns false (*refused). options as
// vtl_encode_df's (the output flag is not read). R_NilValue when every row
// was handed over or the sink refused; else the failure's record, as
// vtl_encode_df gives it (nothing of the failing row or after it has been
// handed over).
SEXP vtl_encode_df_to(SEXP pool, SEXP type, SEXP frame, SEXP options, vtl_emit_fn emit,
                      void* sink, bool* refused);

// ---- sinks (sink.cpp, on the ground floor) ---------------------------------

// A sink: where vtl_sink_open() sends a stream, owned by its R handle
// (whose finaliser closes it and removes or cuts back a file left
// unfinished).
struct vtl_sink;
// The sink behind a handle; an internal error for anything else, or for a
// sink already ended.
vtl_sink* vtl_sink_get(SEXP handle);
// The emit function of every sink (sink is a vtl_sink*). A file's sink
// takes bytes into a block and writes whole blocks; a connection's calls R
// to write them, so it may raise an R error or an interrupt: whoever emits
// holds nothing that an R error would leak.
bool vtl_sink_emit(void* sink, const unsigned char* bytes, size_t n);
// vtl_sink_emit, then vtl_sink_rows: an encoder's emit function.
bool vtl_sink_emit_rows(void* sink, const unsigned char* bytes, size_t n, double rows);
// A memory sink's handle (unprotected), with no progress: vtl_sink_close()
// gives its stream as a raw vector.
SEXP vtl_sink_memory(vtl_sink** out);
// Whether the sink stopped because the stream would pass 2^52 bytes.
bool vtl_sink_too_long(vtl_sink* sink);
// Why the sink stopped taking bytes; NULL while it takes them.
const char* vtl_sink_problem(vtl_sink* sink);
// Tells the sink how many rows it has been given; now and then (as its
// progress option asks) it calls the progress function, which may raise an
// R error or an interrupt.
void vtl_sink_rows(vtl_sink* sink, double rows);


// ---- JSON (json_write.cpp, json_read.cpp; json_lines.cpp calls them) ----------

// Room for a JSON failure's text, upb's included.
enum { kJsonDetailSize = 1024 };
// Copies text (NULL: none) into a detail buffer of kJsonDetailSize bytes.
void vtl_json_copy_detail(char* out, const char* text);
// False, with the reason in detail, when the pool holds a type named like a
// well-known type whose fields are not that type's (upb's JSON code knows
// them by name alone).
bool vtl_json_shapes_fit(const upb_DefPool* pool, char* detail);
// Parses len bytes of UTF-8 JSON text into a new message of type m on the
// budget's arena (*out), refusing what upb's parser lets through that the
// mapping does not allow: NULL, or the error name ("json", with the reason
// in detail, of kJsonDetailSize bytes; "arena_limit", "out_of_memory").
const char* vtl_json_parse(const upb_DefPool* pool, const upb_MessageDef* m, const char* text,
                           size_t len, int ignore_unknown, vtl_budget* budget,
                           upb_Message** out, char* detail);
// The nesting limit of upb's JSON parser.
enum { kJsonParseDepth = 64 };
// Whether the C stack holds the parser's deepest nesting, asked once a call.
bool vtl_json_parse_ready(void);

#endif
