// What every fuzz target shares: R embedded once per process, a "vantel"
// namespace made from this tree's R code whose routines are the fuzzer's
// own instrumented copies, calls into the routines that turn an R error into
// a finding, and the round-trip check.
//
// A target is one file NAME.cpp in this folder (tools/fuzz.sh builds every
// name listed in its TARGETS line, with a seed corpus in corpus/NAME/):
//
//   #include "harness.h"
//   extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
//     fz_start();               // R, the namespace, the fixture pool
//     ...                       // whatever the target prepares once
//     return 0;
//   }
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     fz_input input = {data, size};
//     SEXP options = fz_decode_options(&input);   // options from first bytes
//     ...                       // routines through FZ_CALL, never directly
//     fz_finish();              // drops what the input protected
//     return 0;
//   }
//
// Routines are called as R calls them, with the options lists that the
// package's own R functions build (fz_decode_options, fz_encode_options; a
// JSON or data-frame target adds its builder next to them, calling the R
// function that pb_to_json or pb_decode_df uses). A broken invariant is
// reported with fz_finding, which aborts so that libFuzzer keeps the input.
#ifndef VANTEL_FUZZ_HARNESS_H
#define VANTEL_FUZZ_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "vantel.h"

// The rest of an input after the bytes taken for options.
struct fz_input {
  const uint8_t* data;
  size_t size;
};

// Next byte of the input (0 once it is used up).
uint8_t fz_byte(fz_input* in);

// Embeds R, builds the namespace and loads the fixture schema into
// fz_pool; call once, from LLVMFuzzerInitialize.
void fz_start(void);

// The fixture pool (an R pool object, preserved) and its handle.
extern SEXP fz_pool;
extern SEXP fz_pool_handle;

// Evaluates R code in the vantel namespace; an R error is a finding.
SEXP fz_eval(const char* code);
// Calls the namespace's function `name` with the given arguments (a
// pairlist), or the function object fn with one argument.
SEXP fz_call_r(const char* name, SEXP args);
SEXP fz_apply(SEXP fn, SEXP arg);
// Evaluates a call (a language object) in the namespace.
SEXP fz_eval_call(SEXP call);

// Decode options from two input bytes, as decode_options() builds them
// (a: int64, enums, defaults, unknown, bytes, int32; b: depth, memory,
// times); *base64 and *max_depth report what was chosen. With unlimited_memory the
// max_memory cap is Inf whatever the bytes say.
SEXP fz_decode_options(uint8_t a, uint8_t b, bool unlimited_memory,
                       int* base64, int* max_depth, int* enums);
// Encode options as encode_options() builds them.
SEXP fz_encode_options(bool deterministic, bool check_required, bool unknown,
                       bool ignore_unknown);
// Batch decode options from the same two bytes, as frame_options() builds
// them for pb_decode_df() and the stream readers (the unknown bit unused:
// data frames carry no unknown fields); set mode, limits and field on top
// with fz_set_option.
SEXP fz_frame_options(uint8_t a, uint8_t b, int* base64, int* max_depth, int* enums);
// JSON options as to_json_options() and from_json_options() build them.
SEXP fz_to_json_options(bool defaults, bool proto_names, bool enum_numbers, int max_depth);
SEXP fz_from_json_options(bool ignore_unknown, bool check_required);
// Text format options as text_options() builds them for pb_to_text() and
// pb_from_text(); max_depth is one of 100, 1, 3 and 65535.
SEXP fz_to_text_options(bool single_line, bool unknown, int max_depth);
SEXP fz_from_text_options(bool check_required, int max_depth);
// A copy of an options list with the element `name` set (added when absent);
// the list itself is not changed, since the builders' lists are shared.
SEXP fz_set_option(SEXP options, const char* name, SEXP value);

// Runs a registered routine; an R error escaping it is a finding.
SEXP fz_routine(const char* what, SEXP (*fn)(SEXP, SEXP, SEXP, SEXP), SEXP a,
                SEXP b, SEXP c, SEXP d);
SEXP fz_routine3(const char* what, SEXP (*fn)(SEXP, SEXP, SEXP), SEXP a, SEXP b,
                 SEXP c);
// Runs a conversion routine (pool, type, input, options) on the fixture
// pool and keeps its record; a failure that still gives a value is a
// finding.
SEXP fz_conversion(const char* what, SEXP (*fn)(SEXP, SEXP, SEXP, SEXP), SEXP type, SEXP x,
                   SEXP options);
SEXP fz_routine2(const char* what, SEXP (*fn)(SEXP, SEXP), SEXP a, SEXP b);
SEXP fz_routine1(const char* what, SEXP (*fn)(SEXP), SEXP a);
SEXP fz_routine0(const char* what, SEXP (*fn)(void));

// Element `name` of a result record.
SEXP fz_get(SEXP record, const char* name);
// The record's error name, or NULL on success.
const char* fz_error(SEXP record);

// Whether error is one of a NULL-terminated list of names (none when the
// list is NULL).
bool fz_is_one_of(const char* error, const char* const* list);

// Whether an encode's failure record refuses a Timestamp or Duration beyond
// its valid range: upb decodes such a time, the writers never make one.
bool fz_time_out_of_range(SEXP record);

// A preserved list of n R strings, one per name: the type names a target
// picks from.
SEXP fz_strings(const char* const* names, int n);

// A row type and the columns a data-frame target reads of it.
struct fz_type_fields {
  const char* type;
  const char* fields;  // comma-separated, or NULL for all
};
// Preserved lists, per case, of the type's name and of its columns (a
// character vector, or NULL for all).
void fz_type_fields_lists(const fz_type_fields* cases, int n, SEXP* types, SEXP* fields);

// value, encoded with unknown fields kept and decoded again with the same
// options (no memory cap), must come back identical. Returns false when the
// encoder refused for a reason the caller allowed in allowed_errors (a
// NULL-terminated list) or a time beyond its range, and reports a finding
// for any other difference.
bool fz_round_trip(SEXP handle, SEXP type, SEXP value, SEXP decode_options,
                   bool deterministic, const char* const* allowed_errors);

// Hex digits of a raw vector (its first 4096 bytes), for a finding.
std::string fz_hex(SEXP raw);

// Text of an R value for a finding (deparse, cut to a few lines).
const char* fz_show(SEXP x);
// Reports a broken invariant on stderr and aborts.
[[noreturn]] void fz_finding(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Protection bookkeeping for one input: fz_keep protects and counts,
// fz_finish unprotects all that the input kept.
SEXP fz_keep(SEXP x);
void fz_finish(void);

#endif
