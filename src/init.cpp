// The library's front door: routine registration, build information, the
// channel through which contract faults reach R, and the C stack budget of
// the recursions.
#include <stdarg.h>
#include <stdio.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOGDI
#include <windows.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#endif

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "vantel.h"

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
    VTL_CALL(vtl_to_json, 4),
    VTL_CALL(vtl_from_json, 4),
    {NULL, NULL, 0}};

const R_CallMethodDef* vtl_call_routines(void) { return call_routines; }

attribute_visible void R_init_vantel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  vtl_stack_measure();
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

// R's thread (the one that calls the package) has its stack measured once,
// when the library loads: its bounds from the C library (which takes a main
// thread's from the stack limit and the process's memory map), counted no
// larger than getrlimit's stack limit. A frame then finds the room left
// below it with a comparison and a subtraction. Stacks grow down on every
// platform R runs on.

struct stack_budget {
  uintptr_t low, high;  // the stack's extent (estimated where it is unknown)
  uintptr_t floor;      // the lowest address a recursion may reach
};

// Stack kept free for R's own calls (allocation, garbage collection,
// finalisers) below the deepest level of a recursion.
static const size_t kStackReserve = (size_t)256 << 10;
// An unlimited stack counts as this much: further down it could meet
// whatever is mapped below it.
static const size_t kLargestStack = (size_t)1 << 30;
// The most stack counted on where the C library cannot tell the bounds.
static const size_t kPlainStackLimit = (size_t)8 << 20;

static stack_budget r_stack;  // R's thread; all zero until measured

// The calling thread's stack as the C library knows it.
static bool thread_extent(uintptr_t* low, uintptr_t* high) {
  char here;
  uintptr_t address = (uintptr_t)&here;
#if defined(_WIN32)
  // The reservation holding this frame starts at the stack's low end; the
  // committed region holding it ends at the top.
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(&here, &info, sizeof info) == 0) return false;
  *low = (uintptr_t)info.AllocationBase;
  *high = (uintptr_t)info.BaseAddress + info.RegionSize;
#elif defined(__APPLE__)
  pthread_t self = pthread_self();
  *high = (uintptr_t)pthread_get_stackaddr_np(self);
  size_t size = pthread_get_stacksize_np(self);
  *low = *high > size ? *high - size : 0;
#elif defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* base = NULL;
  size_t size = 0;
  int status = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (status != 0) return false;
  *low = (uintptr_t)base;
  *high = *low + size;
#else
  (void)low;
  (void)high;
  return false;
#endif
  return *low != 0 && *low < address && address < *high;
}

// The process's stack limit (getrlimit), SIZE_MAX when there is none.
static size_t stack_limit(void) {
#ifndef _WIN32
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    return (size_t)rl.rlim_cur;
  }
#endif
  return SIZE_MAX;
}

// The calling thread's stack budget. Where the C library cannot tell the
// bounds, the stack is taken to reach half the limit (at most
// kPlainStackLimit) below this frame, the frames above taking at most the
// other half. The floor lies above the low end by the reserve and by a
// sixteenth of the stack, so that R code called from the deepest level
// still passes R's own check (which stops at 95% of the limit).
static stack_budget measure_stack(void) {
  char here;
  uintptr_t address = (uintptr_t)&here;
  size_t limit = stack_limit();
  stack_budget b;
  if (thread_extent(&b.low, &b.high)) {
    if (limit > kLargestStack) limit = kLargestStack;
  } else {
    if (limit > kPlainStackLimit) limit = kPlainStackLimit;
    b.low = address - limit / 2;
    b.high = address + limit / 2;
  }
  uintptr_t low = b.high - b.low > limit ? b.high - limit : b.low;
  b.floor = low + (b.high - low) / 16 + kStackReserve;
  return b;
}

void vtl_stack_measure(void) { r_stack = measure_stack(); }

size_t vtl_stack_room(void) {
  char here;
  uintptr_t address = (uintptr_t)&here;
  // Programs that link the library's objects without loading it (the native
  // tests, the fuzz harness) measure on first use.
  if (r_stack.high == 0) vtl_stack_measure();
  uintptr_t floor = r_stack.floor;
  if (address <= r_stack.low || address >= r_stack.high) {
    floor = measure_stack().floor;  // not the stack measured at load
  }
  return address > floor ? address - floor : 0;
}

bool vtl_stack_ok(void) { return vtl_stack_room() > 0; }

int vtl_stack_levels(int levels) {
  size_t fit = vtl_stack_room() / kUpbLevelBytes;
  return (size_t)levels > fit ? (int)fit : levels;
}
