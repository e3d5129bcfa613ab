// The direct writer: a data frame's rows written as wire bytes straight
// from their columns, without building upb messages. Shared by
// from_df.cpp and wire_write.cpp only.
#ifndef VANTEL_WIRE_WRITE_H
#define VANTEL_WIRE_WRITE_H

#include "vantel.h"

// Bytes in malloc'd memory that grow as rows are written; their owner frees
// data (any thread may write them, none calls R).
struct vtl_bytes {
  unsigned char* data;
  size_t size;
  size_t capacity;
};

// Room for more bytes past size; false when the memory cannot be had.
bool vtl_bytes_reserve(vtl_bytes* b, size_t more);
// Appends n bytes (false when out of memory).
bool vtl_bytes_append(vtl_bytes* b, const void* bytes, size_t n);

// The oneof whose case column a data frame's column name is: "<oneof>_case",
// with as many "_" after it as the readers add when a field has that name.
const upb_OneofDef* vtl_case_oneof(const upb_MessageDef* m, const char* name, size_t len);

// The column the readers add to a sub-message's data frame, TRUE where a
// row has the message even when it shows no value. No field has this name.
inline bool vtl_is_presence(const char* name) { return strcmp(name, ".present") == 0; }

struct vtl_dfw_plan;

// How the rows of a data frame of messages of type m are written straight
// from its columns: for frames whose columns are all numbers, bools, enums
// (factors, codes or names), 64-bit integers (integer64, numbers or text),
// strings, Timestamps and Durations, nested frames of those and ".present",
// list columns of repeated ones (a vector or a data frame a row) and maps
// of scalars (a named vector a row), at most levels deep. NULL for any
// other frame, which takes upb's way. The frame has passed that way's plan (names,
// lengths, fields given once). Made on R's thread, where the columns'
// memory is taken and their text made UTF-8; used on any thread. The plan's
// memory belongs to holder, an external pointer from vtl_dfw_holder_new()
// that the caller keeps protected while the plan is used.
const vtl_dfw_plan* vtl_dfw_plan_new(vtl_encode_ctx* ctx, const upb_MessageDef* m, SEXP frame,
                                     bool check_required, int levels, SEXP holder);
SEXP vtl_dfw_holder_new(void);
// Frees a holder's plans at once (they are freed when it is collected too).
void vtl_dfw_plan_release(SEXP holder);

// Appends row i's message to out, preceded by its length when delimited:
// the bytes upb's deterministic encoding gives for the message upb's way
// builds. False, with out as it was, when the row is left to that way: it
// fails there (NA rules, ranges, text, required fields, oneofs), or its
// memory cannot be had. Calls no R.
bool vtl_dfw_row(const vtl_dfw_plan* plan, R_xlen_t i, bool delimited, vtl_bytes* out);

#endif
