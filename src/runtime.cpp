// The ground under every routine: contract faults raised as R errors, and
// the room left on the C stack for the recursions.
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

#include "vantel.h"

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

// The nesting levels upb may decode for a max_depth option (0 means the
// default of 100), lowered to what the C stack can hold; 0 when not even one
// level fits.
int vtl_decode_levels(int max_depth) {
  unsigned depth = (unsigned)max_depth & 0xFFFFu;
  return vtl_stack_levels((int)(depth ? depth : 100));
}
