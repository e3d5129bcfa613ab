// Where a written stream goes: a growing memory buffer, a file written from
// C a block at a time (gzip-compressed through zlib where the build has
// it), or an R function that takes each block (a connection's writeBin).
// Calls the ground floor only.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>

#if defined(__has_include)
#if __has_include(<zlib.h>)
#include <zlib.h>
#define VTL_HAVE_ZLIB 1
#endif
#endif

#include "vantel.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

// Bytes gathered before a file or a connection is written to: few enough
// that a write holds little beyond its data, enough that a system call or
// an R call per block costs nothing next to making its bytes.
static const size_t kBlockBytes = 1 << 20;

enum sink_kind { SINK_MEMORY, SINK_FILE, SINK_GZIP, SINK_FUNCTION };

// What a failed or interrupted write does to its file: nothing (a pipe or
// a device), remove it (a new file beside the target), or cut it back to
// the size it had (an append).
enum sink_undo { UNDO_NONE, UNDO_REMOVE, UNDO_CUT };

// What the sink's handle keeps alive in its protected list.
enum { HELD_FUNCTION, HELD_PROGRESS, HELD_COUNT };

struct vtl_sink {
  int kind;
  // SINK_MEMORY: the whole stream so far; otherwise the block not yet
  // written.
  unsigned char* buffer;
  size_t used;
  size_t capacity;
  int fd;           // -1 once closed
  char* path;       // the file, for UNDO_REMOVE and UNDO_CUT
  int undo;
  double old_size;  // for UNDO_CUT
#ifdef VTL_HAVE_ZLIB
  z_stream zlib;
  bool zlib_open;
  unsigned char* compressed;  // kBlockBytes of deflate's output
#endif
  double taken;     // bytes emitted so far
  double rows;      // rows emitted so far, as the writer reports them
  double progress_every;
  std::chrono::steady_clock::time_point progress_last;
  bool failed;
  bool finished;
  char problem[256];
  SEXP held;        // the handle's protected list
};

static SEXP sink_tag(void) {
  static SEXP tag = NULL;
  if (tag == NULL) tag = Rf_install("vtl_sink");
  return tag;
}

static bool fail(vtl_sink* s, const char* why) {
  if (!s->failed) {
    s->failed = true;
    snprintf(s->problem, sizeof s->problem, "%s", why);
  }
  return false;
}

// Lets go of the file and the memory; the handle's finaliser and both
// endings come here. Safe to call again.
static void release(vtl_sink* s) {
#ifdef VTL_HAVE_ZLIB
  if (s->zlib_open) deflateEnd(&s->zlib);
  s->zlib_open = false;
  free(s->compressed);
  s->compressed = NULL;
#endif
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  free(s->buffer);
  s->buffer = NULL;
  free(s->path);
  s->path = NULL;
}

// Undoes what a write that did not finish has done to its file, then lets
// go; NULL, or why the file could not be mended.
static const char* undo(vtl_sink* s) {
  const char* problem = NULL;
  if (!s->finished) {
    if (s->undo == UNDO_CUT) {
      // By name once the file is closed (its closing was what failed).
      int status = s->fd >= 0 ? ftruncate(s->fd, (off_t)s->old_size)
                              : (s->path != NULL ? truncate(s->path, (off_t)s->old_size) : 0);
      if (status != 0) problem = strerror(errno);
    }
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    if (s->undo == UNDO_REMOVE && s->path != NULL) unlink(s->path);
    s->finished = true;
  }
  release(s);
  return problem;
}

static void sink_finalize(SEXP handle) {
  vtl_sink* s = (vtl_sink*)R_ExternalPtrAddr(handle);
  if (s == NULL) return;
  undo(s);
  free(s);
  R_ClearExternalPtr(handle);
}

vtl_sink* vtl_sink_get(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != sink_tag()) {
    vtl_internal_error("not a sink");
  }
  vtl_sink* s = (vtl_sink*)R_ExternalPtrAddr(handle);
  if (s == NULL || s->finished) vtl_internal_error("the sink is closed");
  return s;
}

// ---- writing ------------------------------------------------------------------

static bool write_all(vtl_sink* s, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    // Some systems take at most 2 GiB a call.
    size_t part = n < ((size_t)1 << 30) ? n : ((size_t)1 << 30);
    ssize_t done = write(s->fd, bytes, part);
    if (done < 0) {
      if (errno == EINTR) continue;
      return fail(s, strerror(errno));
    }
    if (done == 0) return fail(s, "nothing could be written");
    bytes += done;
    n -= (size_t)done;
  }
  return true;
}

#ifdef VTL_HAVE_ZLIB
static bool deflate_all(vtl_sink* s, const unsigned char* bytes, size_t n, int flush) {
  z_stream* z = &s->zlib;
  // avail_in is an unsigned int: a long input is fed in parts.
  do {
    size_t part = n < ((size_t)1 << 30) ? n : ((size_t)1 << 30);
    z->next_in = (Bytef*)bytes;
    z->avail_in = (uInt)part;
    bytes += part;
    n -= part;
    int mode = n == 0 ? flush : Z_NO_FLUSH;
    int status;
    do {
      z->next_out = s->compressed;
      z->avail_out = (uInt)kBlockBytes;
      status = deflate(z, mode);
      if (status == Z_STREAM_ERROR) return fail(s, "zlib could not compress it");
      if (!write_all(s, s->compressed, kBlockBytes - z->avail_out)) return false;
    } while (z->avail_out == 0 || (mode == Z_FINISH && status != Z_STREAM_END));
  } while (n > 0);
  return true;
}
#endif

// Hands bytes to the sink's R function (which writes them to a
// connection): NULL from it is success, a string why it failed.
static bool call_function(vtl_sink* s, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    size_t part = n < kBlockBytes ? n : kBlockBytes;
    SEXP block = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)part));
    memcpy(RAW(block), bytes, part);
    SEXP call = PROTECT(Rf_lang2(VECTOR_ELT(s->held, HELD_FUNCTION), block));
    SEXP result = Rf_eval(call, R_GlobalEnv);
    bool ok = result == R_NilValue;
    if (!ok) {
      fail(s, TYPEOF(result) == STRSXP && XLENGTH(result) > 0 && STRING_ELT(result, 0) != NA_STRING
                  ? Rf_translateChar(STRING_ELT(result, 0))
                  : "the connection did not take the bytes");
    }
    UNPROTECT(2);
    if (!ok) return false;
    bytes += part;
    n -= part;
  }
  return true;
}

// Writes bytes past the block (those held first) where the sink sends them.
static bool pass_on(vtl_sink* s, const unsigned char* bytes, size_t n) {
  switch (s->kind) {
    case SINK_FILE:
      return write_all(s, bytes, n);
#ifdef VTL_HAVE_ZLIB
    case SINK_GZIP:
      return deflate_all(s, bytes, n, Z_NO_FLUSH);
#endif
    case SINK_FUNCTION:
      return call_function(s, bytes, n);
  }
  return fail(s, "the sink can't take bytes");
}

static bool flush_block(vtl_sink* s) {
  size_t n = s->used;
  s->used = 0;
  return n == 0 || pass_on(s, s->buffer, n);
}

static bool grow_memory(vtl_sink* s, size_t need) {
  size_t capacity = s->capacity < 4096 ? 4096 : s->capacity;
  while (capacity < need) capacity = capacity > SIZE_MAX / 2 ? need : capacity * 2;
  unsigned char* bigger = (unsigned char*)realloc(s->buffer, capacity);
  if (bigger == NULL) return fail(s, "there is not enough memory for the stream");
  s->buffer = bigger;
  s->capacity = capacity;
  return true;
}

bool vtl_sink_emit(void* sink, const unsigned char* bytes, size_t n) {
  vtl_sink* s = (vtl_sink*)sink;
  if (s->failed) return false;
  if (n == 0) return true;
  s->taken += (double)n;
  if (s->kind == SINK_MEMORY) {
    if (s->taken > kMaxStreamBytes) return fail(s, "the stream would be longer than 2^52 bytes");
    if (s->used + n > s->capacity && !grow_memory(s, s->used + n)) return false;
    memcpy(s->buffer + s->used, bytes, n);
    s->used += n;
    return true;
  }
  if (s->used + n <= s->capacity) {
    memcpy(s->buffer + s->used, bytes, n);
    s->used += n;
    if (s->used < s->capacity) return true;
    return flush_block(s);
  }
  // A long run goes straight on, after what the block holds.
  if (!flush_block(s)) return false;
  if (n >= s->capacity) return pass_on(s, bytes, n);
  memcpy(s->buffer, bytes, n);
  s->used = n;
  return true;
}

bool vtl_sink_emit_rows(void* sink, const unsigned char* bytes, size_t n, double rows) {
  if (!vtl_sink_emit(sink, bytes, n)) return false;
  vtl_sink_rows((vtl_sink*)sink, rows);
  return true;
}

const char* vtl_sink_problem(vtl_sink* s) { return s->failed ? s->problem : NULL; }

void vtl_sink_rows(vtl_sink* s, double rows) {
  s->rows = rows;
  SEXP progress = VECTOR_ELT(s->held, HELD_PROGRESS);
  if (progress == R_NilValue) return;
  auto now = std::chrono::steady_clock::now();
  if (std::chrono::duration<double>(now - s->progress_last).count() < s->progress_every) return;
  s->progress_last = now;
  SEXP bytes = PROTECT(Rf_ScalarReal(s->taken));
  SEXP done = PROTECT(Rf_ScalarReal(rows));
  SEXP call = PROTECT(Rf_lang3(progress, bytes, done));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(3);
}

// ---- routines --------------------------------------------------------------------

static SEXP new_handle(vtl_sink** out) {
  vtl_sink* s = (vtl_sink*)calloc(1, sizeof(vtl_sink));
  if (s == NULL) vtl_internal_error("out of memory for a sink");
  s->fd = -1;
  s->finished = false;
  SEXP held = PROTECT(Rf_allocVector(VECSXP, HELD_COUNT));
  SEXP handle = R_MakeExternalPtr(s, sink_tag(), held);
  R_RegisterCFinalizerEx(handle, sink_finalize, TRUE);
  s->held = held;
  UNPROTECT(1);
  *out = s;
  return handle;
}

SEXP vtl_sink_memory(vtl_sink** out) {
  SEXP handle = new_handle(out);
  (*out)->kind = SINK_MEMORY;
  (*out)->progress_every = INFINITY;
  return handle;
}

bool vtl_sink_too_long(vtl_sink* s) { return s->taken > kMaxStreamBytes; }

// A new sink. target: NULL for memory, a path, or a function taking each
// block. options: append (a path's bytes go after what it holds), undo
// (0, 1 or 2: sink_undo), gzip, progress (a function of the bytes and rows
// written so far, or NULL) and progress_every (seconds). Returns the
// sink's handle, or why the path could not be opened.
SEXP vtl_sink_open(SEXP target, SEXP options) {
  vtl_sink* s = NULL;
  SEXP handle = PROTECT(new_handle(&s));
  SEXP progress = vtl_option(options, "progress");
  if (progress != R_NilValue && !Rf_isFunction(progress)) {
    vtl_internal_error("sink option 'progress' must be a function");
  }
  SET_VECTOR_ELT(s->held, HELD_PROGRESS, progress);
  s->progress_every = progress == R_NilValue ? INFINITY : vtl_option_real(options, "progress_every");
  s->progress_last = std::chrono::steady_clock::now();
  bool gzip = vtl_option_int(options, "gzip") != 0;
  if (target == R_NilValue) {
    s->kind = SINK_MEMORY;
    UNPROTECT(1);
    return handle;
  }
  s->capacity = kBlockBytes;
  s->buffer = (unsigned char*)malloc(kBlockBytes);
  if (s->buffer == NULL) vtl_internal_error("out of memory for a sink");
  if (Rf_isFunction(target)) {
    s->kind = SINK_FUNCTION;
    SET_VECTOR_ELT(s->held, HELD_FUNCTION, target);
    UNPROTECT(1);
    return handle;
  }
  if (TYPEOF(target) != STRSXP || XLENGTH(target) != 1 || STRING_ELT(target, 0) == NA_STRING) {
    vtl_internal_error("a sink's target must be NULL, a path or a function");
  }
  bool append = vtl_option_int(options, "append") != 0;
  int undo_mode = vtl_option_int(options, "undo");
  const char* path = R_ExpandFileName(Rf_translateChar(STRING_ELT(target, 0)));
  int flags = O_WRONLY | O_CREAT | O_BINARY | O_CLOEXEC;
  // A new file beside the target must be new: nothing else's file is
  // removed if the write fails.
  if (undo_mode == UNDO_REMOVE) flags |= O_EXCL;
  flags |= append ? O_APPEND : (undo_mode == UNDO_REMOVE ? 0 : O_TRUNC);
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SEXP why = PROTECT(Rf_mkString(strerror(errno)));
    UNPROTECT(2);
    return why;
  }
  s->fd = fd;
  if (undo_mode != UNDO_NONE) {
    s->path = strdup(path);
    if (s->path == NULL) vtl_internal_error("out of memory for a sink");
  }
  if (undo_mode == UNDO_CUT) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
      SEXP why = PROTECT(Rf_mkString(strerror(errno)));
      UNPROTECT(2);
      return why;
    }
    s->old_size = (double)info.st_size;
  }
  // Only now: a failure above must not cut the file to a size not yet
  // known.
  s->undo = undo_mode;
  if (!gzip) {
    s->kind = SINK_FILE;
    UNPROTECT(1);
    return handle;
  }
#ifdef VTL_HAVE_ZLIB
  s->kind = SINK_GZIP;
  s->compressed = (unsigned char*)malloc(kBlockBytes);
  if (s->compressed == NULL) vtl_internal_error("out of memory for a sink");
  // windowBits 15 + 16: a gzip member (header without a name or a time, as
  // R's own gzip output) rather than a zlib stream.
  if (deflateInit2(&s->zlib, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    vtl_internal_error("zlib could not start");
  }
  s->zlib_open = true;
  UNPROTECT(1);
  return handle;
#else
  vtl_internal_error("this build has no zlib");
#endif
}

// Whether sinks can write gzip themselves.
SEXP vtl_sink_gzip(void) {
#ifdef VTL_HAVE_ZLIB
  return Rf_ScalarLogical(TRUE);
#else
  return Rf_ScalarLogical(FALSE);
#endif
}

// The bytes of a raw vector, emitted: NULL, or why they could not be taken.
SEXP vtl_sink_write(SEXP handle, SEXP bytes) {
  vtl_sink* s = vtl_sink_get(handle);
  if (TYPEOF(bytes) != RAWSXP) vtl_internal_error("bytes must be a raw vector");
  if (vtl_sink_emit(s, RAW(bytes), (size_t)XLENGTH(bytes))) return R_NilValue;
  return Rf_mkString(s->problem);
}

// Ends a write that went well: what the block holds is written, a gzip
// member finished and the file closed. Returns the stream (a memory
// sink), NULL, or why the end failed (the file is then left to
// vtl_sink_abort()).
SEXP vtl_sink_close(SEXP handle) {
  vtl_sink* s = vtl_sink_get(handle);
  if (s->kind == SINK_MEMORY) {
    if (s->failed) return Rf_mkString(s->problem);
    SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)s->used);
    if (s->used > 0) memcpy(RAW(out), s->buffer, s->used);
    s->finished = true;
    release(s);
    return out;
  }
  bool ok = !s->failed && flush_block(s);
#ifdef VTL_HAVE_ZLIB
  if (ok && s->kind == SINK_GZIP) ok = deflate_all(s, NULL, 0, Z_FINISH);
#endif
  if (ok && s->fd >= 0) {
    int fd = s->fd;
    s->fd = -1;
    // A file system may report a failed write only here.
    if (close(fd) != 0) ok = fail(s, strerror(errno));
  }
  if (!ok) return Rf_mkString(s->problem);
  s->finished = true;
  release(s);
  return R_NilValue;
}

// Ends a write that failed or was interrupted: a new file is removed, an
// append cut back to its old size. NULL, or why the cut failed. Does
// nothing to a sink already ended.
SEXP vtl_sink_abort(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != sink_tag()) {
    vtl_internal_error("not a sink");
  }
  vtl_sink* s = (vtl_sink*)R_ExternalPtrAddr(handle);
  if (s == NULL) return R_NilValue;
  const char* problem = undo(s);
  return problem == NULL ? R_NilValue : Rf_mkString(problem);
}
