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
struct vtl_dfw_binding;

// How the rows of a data frame of messages of type m are written straight
// from its columns: for frames whose columns are all numbers, bools, enums
// (factors, codes or names), 64-bit integers (integer64, numbers or text),
// strings, Timestamps and Durations, nested frames of those and ".present",
// list columns of repeated ones (a vector or a data frame a row) and maps
// of scalars (a named vector a row), at most levels deep. NULL for any
// other frame, which takes upb's way. The frame has passed that way's plan
// (names, lengths, fields given once). Made on R's thread. The plan's
// memory belongs to holder, an external pointer from vtl_dfw_holder_new()
// that the caller keeps protected while the plan is used.
const vtl_dfw_plan* vtl_dfw_plan_new(vtl_encode_ctx* ctx, const upb_MessageDef* m, SEXP frame,
                                     bool check_required, int levels, SEXP holder);
SEXP vtl_dfw_holder_new(void);
// Frees a holder's plans at once (they are freed when it is collected too).
void vtl_dfw_plan_release(SEXP holder);

// A batch's rows bound for writing: each column's memory from the batch's
// first row on, its texts (made UTF-8, or R's bytes that the writer checks)
// and its list cells read. Its memory is malloc'd, kept from batch to
// batch, and freed by its owner (NULL when it cannot be had).
vtl_dfw_binding* vtl_dfw_binding_new(void);
void vtl_dfw_binding_free(vtl_dfw_binding* binding);
// R's thread: binds rows from .. from + count - 1 of the plan's frame (the
// binding's rows then count from 0), in step with the rows being written,
// so that the text and cells read stay few and near. Texts are read now
// when texts_now (or where strings cannot be read off R's thread); else the
// thread that writes reads them (vtl_dfw_check_texts), those that are not
// ASCII left to vtl_dfw_read_deferred(). When memory cannot be had, every
// row of the batch is declined.
void vtl_dfw_bind(const vtl_dfw_plan* plan, SEXP frame, R_xlen_t from, R_xlen_t count,
                  bool texts_now, vtl_dfw_binding* binding);

// Any thread: the binding's memory dropped from the caches once its batch
// is written (vtl_cache_release), so that R's thread binds a later batch
// into it without waiting on the writer's core.
void vtl_dfw_binding_release(const vtl_dfw_binding* binding);

// Reads the texts of a binding that were left to the writer, or checks
// the bytes whose check was (valid UTF-8, else refused), all in a row; its
// rows are declined until then. Calls no R; any thread, the one that
// writes the batch.
void vtl_dfw_check_texts(vtl_dfw_binding* binding);
// R's thread, once the binding's texts are checked: reads the texts that
// the writer left to it, whose rows it declined. False when there were
// none.
bool vtl_dfw_read_deferred(vtl_dfw_binding* binding);

// Appends the message of the binding's row r to out, preceded by its length
// when delimited: the bytes upb's deterministic encoding gives for the
// message upb's way builds. False, with out as it was, when the row is left
// to that way: it fails there (NA rules, ranges, text, required fields,
// oneofs), or its memory cannot be had. Calls no R; any thread.
bool vtl_dfw_row(const vtl_dfw_plan* plan, const vtl_dfw_binding* binding, R_xlen_t r,
                 bool delimited, vtl_bytes* out);

#endif
