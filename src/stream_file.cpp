// Stream files: what a path names, and byte ranges of a file mapped into
// memory (read into it where mapping is not to be had), guarded against a
// file truncated during a read. Calls the ground floor only.
#include "frames.h"

#include <new>

#ifndef _WIN32
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define VTL_HAVE_MMAP 1
#endif

// ---- stream files ------------------------------------------------------------

// What a path names (native encoding, symbolic links followed): 0 nothing,
// 1 a regular file, 2 a directory, 3 anything else (a pipe, a device, a
// socket). Only a regular file can be read again from a position.
SEXP vtl_file_kind(SEXP path) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
    vtl_internal_error("path must be one string");
  }
  struct stat info;
  int kind;
  if (stat(R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0))), &info) != 0) {
    kind = 0;
  } else if (S_ISREG(info.st_mode)) {
    kind = 1;
  } else if (S_ISDIR(info.st_mode)) {
    kind = 2;
  } else {
    kind = 3;
  }
  return Rf_ScalarInteger(kind);
}

int seek_to(FILE* file, double offset) {
#ifdef _WIN32
  return _fseeki64(file, (long long)offset, SEEK_SET);
#else
  return fseeko(file, (off_t)offset, SEEK_SET);
#endif
}

// ---- mapped ranges ---------------------------------------------------------------

#ifdef VTL_HAVE_MMAP
// Pages of a mapping that lie past the end of its file fault with SIGBUS
// when read, and a file may be truncated by another process at any moment
// of a read: checking its size first cannot prevent that. While a range is
// mapped, a bus error inside it puts zero pages (the process's own memory)
// in place of the pages from the fault to the range's end, notes that the
// file shrank, and lets the read go on to its end, which then reports the
// change instead of the rows. Any other bus error goes to the handler that
// was there before (R's).
static std::atomic<file_range*> guarded_ranges{NULL};
static struct sigaction bus_before;

static void bus_error(int signal, siginfo_t* info, void* context) {
  uintptr_t address = (uintptr_t)info->si_addr;
  for (file_range* r = guarded_ranges.load(); r != NULL; r = r->outer) {
    uintptr_t base = (uintptr_t)r->base;
    if (address < base || address - base >= r->base_size) continue;
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t from = address / page * page;
    if (mmap((void*)from, base + r->base_size - from, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
      break;
    }
    r->shrank.store(true);
    return;
  }
  if (bus_before.sa_flags & SA_SIGINFO) {
    bus_before.sa_sigaction(signal, info, context);
  } else if (bus_before.sa_handler != SIG_DFL && bus_before.sa_handler != SIG_IGN) {
    bus_before.sa_handler(signal);
  } else {
    // The fault recurs on return, and then meets the system's handling.
    sigaction(SIGBUS, &bus_before, NULL);
  }
}

// Guards a mapped range until file_range_unguard (on R's thread; handles
// may be finalised in any order).
static void file_range_guard(file_range* r) {
  r->outer = guarded_ranges.load();
  if (r->outer == NULL) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = bus_error;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &bus_before);
  }
  guarded_ranges.store(r);
}

static void file_range_unguard(file_range* r) {
  file_range* head = guarded_ranges.load();
  if (head == r) {
    guarded_ranges.store(r->outer);
    if (r->outer == NULL) sigaction(SIGBUS, &bus_before, NULL);
    return;
  }
  for (file_range* q = head; q != NULL; q = q->outer) {
    if (q->outer == r) {
      q->outer = r->outer;
      return;
    }
  }
}
#endif

static void file_range_free(file_range* r) {
  if (r->base == NULL) return;
#ifdef VTL_HAVE_MMAP
  if (r->mapped) {
    file_range_unguard(r);
    munmap(r->base, r->base_size);
  } else {
    free(r->base);
  }
#else
  free(r->base);
#endif
  r->base = NULL;
}

void file_range_finalize(SEXP handle) {
  file_range* r = (file_range*)R_ExternalPtrAddr(handle);
  if (r == NULL) return;
  file_range_free(r);
  r->~file_range();
  free(r);
  R_ClearExternalPtr(handle);
}

// Lets the system take back the pages of the range that a read has used:
// the read then holds about a batch of the file, not all of it. They stay
// in the page cache and come back on a fault if touched again.
void file_range_used(void* data, size_t used) {
#if defined(VTL_HAVE_MMAP) && defined(MADV_DONTNEED)
  file_range* r = (file_range*)data;
  if (!r->mapped) return;
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t upto = (r->lead + used) / page * page;
  // A read that walks the range again (the decode after a scan of the
  // length prefixes that gave pages back) brings them back from the start.
  if (upto < r->dropped) r->dropped = 0;
  if (upto > r->dropped + (2u << 20)) {
    madvise(r->base + r->dropped, upto - r->dropped, MADV_DONTNEED);
    r->dropped = upto;
  }
#else
  (void)data;
  (void)used;
#endif
}

// Maps length bytes of the regular file at path from offset on; the handle
// (protected, one entry) owns the range; *error names what failed, or is
// NULL.
SEXP file_range_open(const char* path, double offset, double length, file_range** out,
                            const char** error) {
  void* memory = calloc(1, sizeof(file_range));
  if (memory == NULL) vtl_internal_error("out of memory");
  file_range* r = new (memory) file_range();
  SEXP handle = PROTECT(R_MakeExternalPtr(r, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, file_range_finalize, TRUE);
  *out = r;
  *error = NULL;
  if (length == 0) return handle;
  FILE* file = fopen(path, "rb");
  if (file == NULL) {
    *error = "unreadable";
    return handle;
  }
#ifdef VTL_HAVE_MMAP
  // A mapping past the file's end faults when read: the file must still
  // hold the range (R measured it before the call).
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode) ||
      (double)info.st_size < offset + length) {
    fclose(file);
    *error = "unreadable";
    return handle;
  }
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  off_t aligned = (off_t)((uint64_t)offset / page * page);
  r->lead = (size_t)(offset - (double)aligned);
  r->base_size = r->lead + (size_t)length;
  void* map = mmap(NULL, r->base_size, PROT_READ, MAP_PRIVATE, fileno(file), aligned);
  if (map != MAP_FAILED) {
    r->base = (unsigned char*)map;
    r->mapped = true;
    file_range_guard(r);
#ifdef MADV_SEQUENTIAL
    madvise(map, r->base_size, MADV_SEQUENTIAL);
#endif
    fclose(file);
    return handle;
  }
#endif
  r->lead = 0;
  r->base_size = (size_t)length;
  r->base = (unsigned char*)malloc(r->base_size);
  if (r->base == NULL) {
    fclose(file);
    *error = "out_of_memory";
    return handle;
  }
  if (seek_to(file, offset) != 0 || fread(r->base, 1, r->base_size, file) != r->base_size) {
    *error = "unreadable";
  }
  fclose(file);
  return handle;
}
