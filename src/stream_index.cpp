// The stream index: where to cut a length-delimited stream, found from its
// length prefixes alone, in memory or a block at a time from a file.
// Calls framing.cpp, stream_file.cpp and the ground floor.
#include "frames.h"

// ---- stream index ---------------------------------------------------------------

// Bytes read at a time while indexing; after a payload longer than that,
// skipped over, a small read, since the next payload may be long too.
static const size_t kIndexBlock = 65536;
static const size_t kIndexSmallBlock = 4096;

// The walk over a stream's length prefixes. Frame boundaries are stream
// offsets; each cut (ascending) is placed on the boundary nearest to it.
struct index_walk {
  double size;             // the stream's length in bytes
  const double* cuts;
  R_xlen_t ncuts;
  R_xlen_t next_cut;
  double* cut_offsets;     // the boundary chosen for each cut
  double* cut_rows;        // frames before that boundary
  double frames;           // complete frames so far
  double at;               // offset of the next frame
  double last_length;      // payload bytes of the last frame
  int status;              // INDEX_*
};

enum { INDEX_OK, INDEX_TRUNCATED, INDEX_MALFORMED, INDEX_UNREADABLE };

// Walks the frames that start in data (the len bytes from stream offset
// base); a frame whose payload runs past them moves `at` past it, to be
// continued there. Stops at the first prefix that the bytes cut short.
static void index_block(index_walk* w, const unsigned char* data, size_t len, double base) {
  size_t p = (size_t)(w->at - base);
  while (p < len) {
    size_t payload = p;
    uint64_t length = 0;
    frame_status status = frame_next(data, len, &payload, &length);
    if (status == FRAME_INCOMPLETE) return;
    if (status == FRAME_MALFORMED) {
      w->status = INDEX_MALFORMED;
      return;
    }
    double start = w->at;
    double payload_at = base + (double)payload;
    if ((double)length > w->size - payload_at) {
      w->status = INDEX_TRUNCATED;
      return;
    }
    double end = payload_at + (double)length;
    while (w->next_cut < w->ncuts && w->cuts[w->next_cut] <= end) {
      bool before = w->cuts[w->next_cut] - start < end - w->cuts[w->next_cut];
      w->cut_offsets[w->next_cut] = before ? start : end;
      w->cut_rows[w->next_cut] = before ? w->frames : w->frames + 1;
      w->next_cut++;
    }
    w->frames += 1;
    w->at = end;
    w->last_length = (double)length;
    if (end - base > (double)len) return;
    p = (size_t)(end - base);
  }
}

static void file_finalize(SEXP handle) {
  FILE* file = (FILE*)R_ExternalPtrAddr(handle);
  if (file == NULL) return;
  fclose(file);
  R_ClearExternalPtr(handle);
}

// Where to cut a length-delimited stream, from its length prefixes alone.
// source: a raw vector holding the stream, or the path of a file of size
// bytes (native encoding), read a block at a time, skipping over payloads
// longer than a block. cuts: ascending stream offsets. The answer:
// list(status, frames, at, offsets, rows): status 0 when every frame is
// whole, 1 when the stream ends inside frame frames + 1 (which starts at
// `at`), 2 when that frame's prefix is longer than ten bytes, 3 when the
// file cannot be opened or read; offsets and rows, per cut, the boundary
// chosen and the frames before it.
SEXP vtl_stream_index(SEXP source, SEXP size, SEXP cuts) {
  if (TYPEOF(size) != REALSXP || XLENGTH(size) != 1 || !(REAL(size)[0] >= 0)) {
    vtl_internal_error("size must be a number");
  }
  if (TYPEOF(cuts) != REALSXP) vtl_internal_error("cuts must be numbers");
  bool in_memory = TYPEOF(source) == RAWSXP;
  if (!in_memory && (TYPEOF(source) != STRSXP || XLENGTH(source) != 1)) {
    vtl_internal_error("source must be a raw vector or a path");
  }
  const char* names[] = {"status", "frames", "at", "offsets", "rows", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  R_xlen_t ncuts = XLENGTH(cuts);
  SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, ncuts));
  SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, ncuts));

  index_walk w;
  w.size = in_memory ? (double)XLENGTH(source) : REAL(size)[0];
  w.cuts = REAL(cuts);
  w.ncuts = ncuts;
  w.next_cut = 0;
  w.cut_offsets = REAL(VECTOR_ELT(out, 3));
  w.cut_rows = REAL(VECTOR_ELT(out, 4));
  w.frames = 0;
  w.at = 0;
  w.last_length = 0;
  w.status = INDEX_OK;
  for (R_xlen_t i = 0; i < ncuts; i++) {
    if (i > 0 && !(w.cuts[i] >= w.cuts[i - 1])) vtl_internal_error("cuts must ascend");
    w.cut_offsets[i] = w.size;
    w.cut_rows[i] = 0;
  }

  if (in_memory) {
    index_block(&w, RAW(source), (size_t)w.size, 0);
    if (w.status == INDEX_OK && w.at < w.size) w.status = INDEX_TRUNCATED;
  } else {
    // The file belongs to a handle, so an interrupt cannot leak it.
    const char* path = R_ExpandFileName(Rf_translateChar(STRING_ELT(source, 0)));
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
      w.status = INDEX_UNREADABLE;
    } else {
      SEXP handle = PROTECT(R_MakeExternalPtr(file, R_NilValue, R_NilValue));
      R_RegisterCFinalizerEx(handle, file_finalize, TRUE);
      // Reads go straight into the block: a stdio buffer would copy twice.
      setvbuf(file, NULL, _IONBF, 0);
      unsigned char* block = (unsigned char*)R_alloc(kIndexBlock, 1);
      size_t want = kIndexBlock;
      unsigned blocks = 0;
      while (w.at < w.size && w.status == INDEX_OK) {
        if ((++blocks & 63) == 0) R_CheckUserInterrupt();
        double base = w.at;
        size_t len = w.size - base < (double)want ? (size_t)(w.size - base) : want;
        if (seek_to(file, base) != 0 || fread(block, 1, len, file) != len) {
          w.status = INDEX_UNREADABLE;
          break;
        }
        index_block(&w, block, len, base);
        if (w.status != INDEX_OK) break;
        if (w.at == base) {
          // A prefix cut short at the block's end.
          if (base + (double)len >= w.size) {
            w.status = INDEX_TRUNCATED;
          } else if (len < kIndexBlock) {
            want = kIndexBlock;
          } else {
            w.status = INDEX_UNREADABLE;  // a full block always holds a prefix
          }
          continue;
        }
        want = w.at - base > (double)len && w.last_length >= (double)kIndexBlock ? kIndexSmallBlock
                                                                                : kIndexBlock;
      }
      file_finalize(handle);
      UNPROTECT(1);
    }
  }
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(w.status));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(w.frames));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(w.at));
  UNPROTECT(1);
  return out;
}
