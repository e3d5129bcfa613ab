// The ground under every routine: contract faults raised as R errors, and
// the room left on the C stack for the recursions.
#include <stdarg.h>
#include <stdio.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "vantel.h"

// R's own record of the C stack (where it starts and how far it may grow),
// as R-exts documents for code that needs it.
#define CSTACK_DEFNS
#include <Rinterface.h>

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

// The nesting levels upb may decode for a max_depth option (0 means the
// default of 100), lowered to what the C stack can hold; 0 when not even one
// level fits.
int vtl_decode_levels(int max_depth) {
  unsigned depth = (unsigned)max_depth & 0xFFFFu;
  return vtl_stack_levels((int)(depth ? depth : 100));
}
