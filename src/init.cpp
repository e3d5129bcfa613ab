// The library's front door: routine registration, build information, the
// channel through which contract faults reach R, and the C stack budget of
// the recursions.
#include <stdarg.h>
#include <stdio.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "vantel.h"

// R's own record of the C stack (where it starts and how far it may grow),
// as R-exts documents for code that needs it.
#define CSTACK_DEFNS
#include <Rinterface.h>

extern "C" attribute_visible void R_init_vantel(DllInfo* dll);

// The protobuf release whose upb is compiled in.
static const char kProtobufTag[] = "v21.12";
static const char kProtobufCommit[] = "f0dc78d7e6e331b8c6bb2d5283e06aa26883ca7c";

#define VTL_CALL(name, n) {#name, (DL_FUNC)&name, n}

static const R_CallMethodDef call_routines[] = {
    VTL_CALL(vtl_build_info, 0),
    VTL_CALL(vtl_pool_new, 0),
    VTL_CALL(vtl_pool_is_valid, 1),
    VTL_CALL(vtl_set_files, 1),
    VTL_CALL(vtl_pool_add_file, 2),
    VTL_CALL(vtl_pool_types, 2),
    VTL_CALL(vtl_pool_fields, 2),
    VTL_CALL(vtl_pool_enums, 2),
    VTL_CALL(vtl_pool_enum_types, 2),
    VTL_CALL(vtl_pool_services, 2),
    VTL_CALL(vtl_decode, 4),
    VTL_CALL(vtl_decode_df, 4),
    VTL_CALL(vtl_read_delimited, 4),
    VTL_CALL(vtl_frame_delimited, 1),
    VTL_CALL(vtl_stream_index, 3),
    VTL_CALL(vtl_file_kind, 1),
    VTL_CALL(vtl_gzip_member, 2),
    VTL_CALL(vtl_bind_vectors, 1),
    VTL_CALL(vtl_bind_mismatch, 1),
    VTL_CALL(vtl_frame_rows, 1),
    VTL_CALL(vtl_frame_column, 2),
    VTL_CALL(vtl_encode, 4),
    VTL_CALL(vtl_encode_df, 4),
    VTL_CALL(vtl_to_json, 4),
    VTL_CALL(vtl_from_json, 4),
    {NULL, NULL, 0}};

const R_CallMethodDef* vtl_call_routines(void) { return call_routines; }

attribute_visible void R_init_vantel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

SEXP vtl_build_info(void) {
  const char* names[] = {"protobuf_tag", "protobuf_commit", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_mkString(kProtobufTag));
  SET_VECTOR_ELT(out, 1, Rf_mkString(kProtobufCommit));
  UNPROTECT(1);
  return out;
}

void vtl_internal_error(const char* format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  SEXP package = PROTECT(Rf_mkString("vantel"));
  SEXP ns = PROTECT(R_FindNamespace(package));
  SEXP text = PROTECT(Rf_mkString(message));
  SEXP call = PROTECT(Rf_lang2(Rf_install("vtl_raise_internal"), text));
  Rf_eval(call, ns);
  UNPROTECT(4);
  Rf_error("vantel: %s", message);
}

// ---- C stack ----------------------------------------------------------------

// Room assumed when R does not know where the stack starts.
static const size_t kUnknownStackRoom = (size_t)1 << 20;
// Stack kept free for R's own calls (allocation, garbage collection,
// finalisers) below the deepest level of a recursion.
static const size_t kStackReserve = (size_t)256 << 10;

// The stack limit to work with: R's when it tracks one, else the process
// limit (R may have been told not to check, as embedding programs do).
static size_t stack_limit(void) {
  if (R_CStackLimit != (uintptr_t)-1) return (size_t)R_CStackLimit;
  size_t limit = (size_t)8 << 20;
#ifndef _WIN32
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < limit) {
    limit = (size_t)rl.rlim_cur;
  }
#endif
  return limit - limit / 16;
}

size_t vtl_stack_room(void) {
  char here;
  uintptr_t address = (uintptr_t)&here;
  if (R_CStackStart == (uintptr_t)-1) return kUnknownStackRoom;
  // Works whichever way the stack grows.
  uintptr_t used = R_CStackStart > address ? R_CStackStart - address
                                           : address - R_CStackStart;
  size_t limit = stack_limit();
  size_t room = used < limit ? limit - used : 0;
  return room > kStackReserve ? room - kStackReserve : 0;
}

bool vtl_stack_ok(void) { return vtl_stack_room() > 0; }

int vtl_stack_levels(int levels) {
  size_t fit = vtl_stack_room() / kUpbLevelBytes;
  return (size_t)levels > fit ? (int)fit : levels;
}
