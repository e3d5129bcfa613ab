// The columns that a stream's batches write outside R (on any thread), and
// the direct reader of flat messages' wire format that fills them. Shared
// by stream_batches.cpp and wire.cpp only.
#ifndef VANTEL_WIRE_H
#define VANTEL_WIRE_H

#include "vantel.h"

// A column of plain values (numbers, codes, times, logicals) written
// straight into its vector's memory.
struct vtl_plain_column {
  const upb_FieldDef* field;
  int kind;            // vtl_value_kind
  bool presence;
  bool is_double;      // the vector holds doubles (else ints)
  bool na_bits64;      // absent values are integer64's NA
  void* data;          // the vector's memory, taken on R's thread
};

// A string column: each row's text is found and checked outside R, and R's
// thread makes the strings.
struct vtl_text_column {
  const upb_FieldDef* field;
  bool presence;
  int column;     // its index in the frame
  SEXP vector;    // touched on R's thread only
};

// A text's state: absent, fine, or the failure kind (VTL_FAIL_*).
enum { VTL_TEXT_ABSENT = -1, VTL_TEXT_OK = 0 };

// What a batch of rows from .. from + count - 1 writes: the plain columns
// at their rows, and per text column count views and states (text column c
// at texts + c * stride).
struct vtl_batch_out {
  const vtl_plain_column* plain;
  int nplain;
  const vtl_text_column* text;
  int ntext;
  upb_StringView* texts;
  signed char* states;
  size_t stride;
};

// Writes NA into row i of a plain column.
inline void vtl_plain_na(const vtl_plain_column* col, R_xlen_t i) {
  if (col->na_bits64) {
    uint64_t bits = 0x8000000000000000ULL;
    memcpy((double*)col->data + i, &bits, sizeof bits);
  } else if (col->is_double) {
    ((double*)col->data)[i] = NA_REAL;
  } else {
    ((int*)col->data)[i] = NA_INTEGER;
  }
}

struct vtl_wire_plan;

// How m's messages are read straight from their bytes into the batch's
// columns, without upb: for types whose fields are all singular scalars,
// strings, Timestamps or Durations outside real oneofs (with no extensions
// the pool knows), when every column is a plain or a text column and upb
// would decode levels deep. NULL for any other type. Made on R's thread
// (R_alloc); used on any.
const vtl_wire_plan* vtl_wire_plan_new(const upb_DefPool* pool, const upb_MessageDef* m,
                                       const vtl_build_ctx* ctx, int levels,
                                       const vtl_batch_out* out);

// Reads count frames of a length-delimited stream of size bytes at bytes,
// the first at offset *at, all whole, into rows from .. from + count - 1
// of out's columns, counting into ctx's counters and *unknown_rows (rows
// whose every field was unknown) as upb's decode and the columns'
// conversion would; *at moves past the last frame and *last is where that
// one starts. False, with nothing counted or moved, for anything the
// reader leaves to upb: input that does not decode, bad text, groups.
// Calls no R.
bool vtl_wire_rows(const vtl_wire_plan* plan, vtl_build_ctx* ctx, const unsigned char* bytes,
                   size_t size, size_t* at, R_xlen_t from, R_xlen_t count,
                   const vtl_batch_out* out, double* unknown_rows, size_t* last);

#endif
