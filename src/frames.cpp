// Many messages at once: length-delimited framing, data frames built from
// decoded messages, and the batch decode routine.
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <sys/stat.h>

#ifndef _WIN32
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define VTL_HAVE_MMAP 1
#endif

#include <atomic>

#include "plain.h"
#include "wire.h"

// ---- length-delimited framing ----------------------------------------------

// The longest stream the writer makes: R vectors hold at most 2^52 bytes.
static const double kMaxStream = 4503599627370496.0;

static int varint_size(uint64_t value) {
  int size = 1;
  while (value >= 128) {
    value >>= 7;
    size++;
  }
  return size;
}

SEXP vtl_frame_delimited(SEXP messages) {
  if (TYPEOF(messages) != VECSXP) vtl_internal_error("messages must be a list");
  R_xlen_t n = XLENGTH(messages);
  double total = 0;  // a double cannot wrap however many elements there are
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP message = VECTOR_ELT(messages, i);
    if (TYPEOF(message) != RAWSXP) {
      vtl_internal_error("message %lld is not a raw vector", (long long)i + 1);
    }
    uint64_t len = (uint64_t)XLENGTH(message);
    total += (double)len + varint_size(len);
  }
  if (total > kMaxStream) return R_NilValue;

  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)total));
  unsigned char* p = RAW(out);
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP message = VECTOR_ELT(messages, i);
    uint64_t len = (uint64_t)XLENGTH(message);
    p += vtl_put_varint(p, len);
    if (len > 0) memcpy(p, RAW(message), (size_t)len);
    p += len;
  }
  UNPROTECT(1);
  return out;
}

enum frame_status { FRAME_COMPLETE, FRAME_INCOMPLETE, FRAME_MALFORMED };

// Reads the length prefix of the frame at *pos in a stream of end bytes. On
// FRAME_COMPLETE, *length is the payload's length and *pos its first byte;
// whether the payload is all there is the caller's test.
static frame_status frame_next(const unsigned char* data, size_t end, size_t* pos,
                               uint64_t* length) {
  uint64_t value = 0;
  size_t p = *pos;
  // Ten bytes at most; of the tenth only its lowest bit fits (as bit 63).
  for (int shift = 0; shift < 70; shift += 7) {
    if (p >= end) return FRAME_INCOMPLETE;
    unsigned char byte = data[p++];
    value |= (uint64_t)(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *length = value;
      *pos = p;
      return FRAME_COMPLETE;
    }
  }
  return FRAME_MALFORMED;
}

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

static int seek_to(FILE* file, double offset) {
#ifdef _WIN32
  return _fseeki64(file, (long long)offset, SEEK_SET);
#else
  return fseeko(file, (off_t)offset, SEEK_SET);
#endif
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

static uint32_t crc32_of(const unsigned char* data, size_t len) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

static void put_le32(unsigned char* p, uint32_t value) {
  for (int k = 0; k < 4; k++) p[k] = (unsigned char)(value >> (8 * k));
}

// One gzip member holding data, made from data's zlib stream (as R's
// memCompress(type = "gzip") gives it): the same deflate blocks between a
// gzip header and a trailer of data's CRC-32 and length.
SEXP vtl_gzip_member(SEXP zlib, SEXP data) {
  if (TYPEOF(zlib) != RAWSXP || TYPEOF(data) != RAWSXP) {
    vtl_internal_error("zlib and data must be raw vectors");
  }
  R_xlen_t zlen = XLENGTH(zlib);
  const unsigned char* z = RAW(zlib);
  // A two-byte header (deflate, no preset dictionary) and an Adler-32.
  if (zlen < 6 || (z[0] & 0x0F) != 8 || (z[0] * 256 + z[1]) % 31 != 0 || (z[1] & 0x20)) {
    vtl_internal_error("not a zlib stream");
  }
  static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  R_xlen_t blocks = zlen - 6;
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, 10 + blocks + 8));
  unsigned char* p = RAW(out);
  memcpy(p, header, 10);
  memcpy(p + 10, z + 2, (size_t)blocks);
  put_le32(p + 10 + blocks, crc32_of(RAW(data), (size_t)XLENGTH(data)));
  put_le32(p + 14 + blocks, (uint32_t)((uint64_t)XLENGTH(data) & 0xFFFFFFFFu));
  UNPROTECT(1);
  return out;
}

// ---- data frames ---------------------------------------------------------------

enum column_kind {
  COLUMN_VALUES,    // one vector of n values
  COLUMN_NESTED,    // singular sub-message: one data frame of n rows
  COLUMN_CELLS,     // singular sub-message of a type that contains this one:
                    // a list of one-row data frames, NULL where absent
  COLUMN_FRAMES,    // repeated sub-message: a list of data frames
  COLUMN_REPEATED,  // other repeated fields: a list of vectors
  COLUMN_MAP,       // a list of named vectors
};

// Where upb keeps a field in its messages, so that a column reads it
// without reflection (field_value); an extension goes through upb's
// reflection.
struct field_reader {
  const upb_FieldDef* def;
  const upb_MiniTable_Field* mini;  // NULL for an extension
  uint8_t size;                     // bytes of the value in a message
  bool presence;
};

struct frame_column {
  const upb_FieldDef* field;
  const upb_MessageDef* sub;  // message type of COLUMN_NESTED, _CELLS and _FRAMES
  column_kind kind;
  bool presence;
  field_reader reader;
  // COLUMN_VALUES: the values' kind and vector type under the call's
  // options, and a vector of no values holding the attributes (class,
  // levels) that the column's vectors get, or NULL for none.
  int value_kind;
  SEXPTYPE value_type;
  SEXP classed;
  // A google.protobuf.Value column: a null value is NA in its cell, as a
  // list keeps an unset field's cell NULL, so that the writer sets the one
  // and leaves the other out.
  bool null_as_na;
};

// What every data frame of one message type shares within a call: its
// columns, oneofs and names. Made once per type, whatever the nesting.
struct frame_plan {
  const upb_MessageDef* type;
  frame_column* columns;  // fields, then known extensions
  int column_count;
  const upb_OneofDef** oneofs;  // those that are not synthetic
  int oneof_count;
  SEXP names;         // column names, then the oneof case columns' names
  SEXP member_names;  // field names by field index, for the case columns
  SEXP* empty_cells;  // per list column: the cell of an empty value, once made
  SEXP absent;        // the frame of absent_rows rows that no row has, once made
  R_xlen_t absent_rows;
  // Whether a message of this type, when a row has it, always shows in the
  // row's columns: a list column (its cell is no longer NULL), or a value
  // column of a field without presence under "defaults". Otherwise a
  // message with nothing set reads as the NA row of an absent one, and
  // only the presence column tells them apart.
  bool always_shows;
  SEXP present_names;  // names, then ".present"; once made
  double row_bytes;   // R's bytes for one row, nested frames included; < 0 until known
  frame_plan* next;
};

// An all-NA vector that frames of no rows' messages share.
struct absent_vector {
  SEXPTYPE type;
  const void* class_key;  // what its attributes depend on (vtl_class_key)
  R_xlen_t rows;
  SEXP vector;
};

// Absent vectors are shared from this length on, and this many at most;
// shorter ones cost less than looking them up.
static const R_xlen_t kShareRows = 64;
enum { kAbsentVectors = 64, kSharedRowNames = 64 };

struct frame_state {
  vtl_build_ctx* ctx;
  frame_plan* plans;
  SEXP holder;  // pairlist keeping the plans' R objects alive
  PROTECT_INDEX holder_index;
  SEXP frame_class;
  int64_t fail_row;  // row (of the frame being built) whose value failed
  // Bytes of R objects made, held to the call's ceiling as upb's arena is:
  // rows that cost no input (empty frames) must not build without bound.
  double r_bytes;
  double r_limit;
  absent_vector absent[kAbsentVectors];
  int absent_count;
  // The row names of frames of fewer than kSharedRowNames rows, once made:
  // the frames of a list column's cells share them.
  SEXP row_names[kSharedRowNames];
  // The fills of the frames being made, taken and given back in stack
  // order: a cell's frame gives its fills back once made, so that a
  // column of cells takes no memory per row.
  vtl_scratch fills;
  // An R function told the bytes and rows done, at most every
  // progress_every seconds (R_NilValue: none), and when it last was.
  SEXP progress;
  double progress_every;
  std::chrono::steady_clock::time_point progress_last;
  // Every nested frame of a type that can need ".present" gets it, needed
  // or not: the chunks of one stream then all have the same columns.
  bool presence_always;
};

static SEXP keep(frame_state* s, SEXP x) {
  PROTECT(x);
  MARK_NOT_MUTABLE(x);
  s->holder = Rf_cons(x, s->holder);
  REPROTECT(s->holder, s->holder_index);
  UNPROTECT(1);
  return x;
}

// Records a failure that belongs to no field, at row.
static void fail_frame(frame_state* s, int kind, R_xlen_t row) {
  s->ctx->fail_kind = kind;
  s->ctx->fail_field = NULL;
  s->fail_row = row;
}

// R's cost of a vector of n elements of width bytes, as R allocates it: a
// 48-byte header, and the data in R's classes for small vectors (8 bytes at
// least: an empty raw vector takes 56), else rounded up to 8 bytes; and of
// a data frame's attributes beyond its column list.
static double vector_bytes(R_xlen_t n, size_t width) {
  // The small classes by the data's 8-byte units, rounded up.
  static const unsigned char small[17] = {8,   8,   16,  32,  32,  48,  48,  64, 64,
                                          128, 128, 128, 128, 128, 128, 128, 128};
  double data = (double)n * (double)width;
  if (data <= 128) return 48.0 + small[((size_t)data + 7) / 8];
  return 48.0 + ceil(data / 8) * 8;
}

// R's cost of one string or bytes value of size bytes: a string (with its
// NUL, and as base64 text for bytes when asked) or a raw vector.
static double text_bytes(const vtl_build_ctx* ctx, upb_CType type, size_t size) {
  if (type == kUpb_CType_Bytes && !ctx->bytes_base64) return vector_bytes((R_xlen_t)size, 1);
  double chars = type == kUpb_CType_Bytes ? 4 * ceil((double)size / 3) : (double)size;
  return vector_bytes((R_xlen_t)chars + 1, 1);
}

// R's cost of one element of a repeated field or map value beyond its slot
// in the cell's vector: a string or raw vector of its own, or for a
// message (a well-known type), at least one vector.
static double element_bytes(const vtl_build_ctx* ctx, const upb_FieldDef* f,
                            upb_MessageValue value) {
  upb_CType type = upb_FieldDef_CType(f);
  if (type == kUpb_CType_String || type == kUpb_CType_Bytes) {
    return text_bytes(ctx, type, value.str_val.size);
  }
  return type == kUpb_CType_Message ? vector_bytes(0, 1) : 0;
}

// R's cost of a repeated field's or a map's cell of count elements: the
// vector (a map's names besides), and each element's own vectors.
static double cell_bytes(const vtl_build_ctx* ctx, const frame_column* c,
                         upb_MessageValue value, size_t count) {
  const upb_FieldDef* f = c->field;
  double bytes = vector_bytes((R_xlen_t)count, sizeof(SEXP));
  if (c->kind == COLUMN_MAP) {
    const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
    const upb_FieldDef* key_field = upb_MessageDef_FindFieldByNumber(entry, 1);
    const upb_FieldDef* value_field = upb_MessageDef_FindFieldByNumber(entry, 2);
    bool text_keys = upb_FieldDef_CType(key_field) == kUpb_CType_String;
    bytes += vector_bytes((R_xlen_t)count, sizeof(SEXP));
    size_t iter = kUpb_Map_Begin;
    while (upb_MapIterator_Next(value.map_val, &iter)) {
      // Keys other than strings become their decimal text (at most 20 digits).
      size_t key_size = text_keys ? upb_MapIterator_Key(value.map_val, iter).str_val.size : 20;
      bytes += vector_bytes((R_xlen_t)key_size + 1, 1) +
               element_bytes(ctx, value_field, upb_MapIterator_Value(value.map_val, iter));
    }
    return bytes;
  }
  upb_CType type = upb_FieldDef_CType(f);
  if (type == kUpb_CType_String || type == kUpb_CType_Bytes || type == kUpb_CType_Message) {
    for (size_t e = 0; e < count; e++) {
      bytes += element_bytes(ctx, f, upb_Array_Get(value.array_val, e));
    }
  }
  return bytes;
}
static size_t element_width(SEXPTYPE type) {
  return type == LGLSXP || type == INTSXP ? sizeof(int) : type == RAWSXP ? 1 : sizeof(SEXP);
}
static const double kFrameAttributeBytes = 200;

// Counts bytes of R objects about to be made; false, with the failure
// recorded at row, once they would pass the call's ceiling.
static bool charge(frame_state* s, double bytes, R_xlen_t row) {
  s->r_bytes += bytes;
  if (s->r_bytes <= s->r_limit) return true;
  fail_frame(s, VTL_FAIL_MEMORY, row);
  return false;
}

// Messages that are not well-known types become nested data frames.
static bool plain_message(const upb_MessageDef* sub) {
  return sub != NULL && vtl_well_known(sub) == kUpb_WellKnown_Unspecified;
}

// The fields of m whose values would be nested data frames, were none of
// them cut: singular plain messages with fields.
static bool nests(const upb_FieldDef* f) {
  const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
  return !upb_FieldDef_IsRepeated(f) && plain_message(sub) &&
         upb_MessageDef_FieldCount(sub) > 0;
}

// The extensions of m that the pool knows, in the pool's order.
static const upb_FieldDef** list_extensions(const upb_DefPool* pool,
                                            const upb_MessageDef* m, int* count) {
  size_t n = 0;
  const upb_FieldDef** listed = upb_DefPool_GetAllExtensions(pool, m, &n);
  if (listed == NULL && n > 0) vtl_internal_error("out of memory listing extensions");
  upb_gfree((void*)listed);
  *count = 0;
  if (n == 0) return NULL;
  // upb mallocs the list: it is copied out before R allocates again.
  const upb_FieldDef** exts =
      (const upb_FieldDef**)R_alloc(n, sizeof(const upb_FieldDef*));
  size_t again = 0;
  listed = upb_DefPool_GetAllExtensions(pool, m, &again);
  if (listed == NULL && again > 0) vtl_internal_error("out of memory listing extensions");
  if (again < n) n = again;
  if (n > 0) memcpy(exts, listed, n * sizeof(const upb_FieldDef*));
  upb_gfree((void*)listed);
  *count = (int)n;
  return exts;
}

// Whether target can be reached from `from` through fields that nest (its
// own fields and the pool's extensions of it), `from` itself included. A
// walk with its own work list, so that no schema can exhaust the C stack.
static bool nests_into(const upb_DefPool* pool, const upb_MessageDef* from,
                       const upb_MessageDef* target) {
  int room = 16, count = 1;
  const upb_MessageDef** seen =
      (const upb_MessageDef**)R_alloc((size_t)room, sizeof(const upb_MessageDef*));
  seen[0] = from;
  for (int next = 0; next < count; next++) {
    const upb_MessageDef* m = seen[next];
    if (m == target) return true;
    int nfields = upb_MessageDef_FieldCount(m);
    int nexts = 0;
    const upb_FieldDef** exts = list_extensions(pool, m, &nexts);
    for (int k = 0; k < nfields + nexts; k++) {
      const upb_FieldDef* f = k < nfields ? upb_MessageDef_Field(m, k) : exts[k - nfields];
      if (!nests(f)) continue;
      const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
      bool known = false;
      for (int i = 0; i < count && !known; i++) known = seen[i] == sub;
      if (known) continue;
      if (count == room) {
        const upb_MessageDef** more = (const upb_MessageDef**)R_alloc(
            (size_t)room * 2, sizeof(const upb_MessageDef*));
        memcpy(more, seen, (size_t)room * sizeof(const upb_MessageDef*));
        seen = more;
        room *= 2;
      }
      seen[count++] = sub;
    }
  }
  return false;
}

// A sub-message of a type that leads back to its owner's type would nest
// without end were every level a data frame: those become lists of one-row
// frames. The test depends on the schema alone, so every chunk of a stream
// has the same columns, whatever its rows hold.
static field_reader field_reader_of(const upb_FieldDef* f) {
  field_reader r;
  r.def = f;
  r.presence = upb_FieldDef_HasPresence(f);
  r.mini = upb_FieldDef_IsExtension(f) ? NULL : upb_FieldDef_MiniTable(f);
  r.size = sizeof(void*);
  if (!upb_FieldDef_IsRepeated(f)) {
    switch (upb_FieldDef_CType(f)) {
      case kUpb_CType_Bool: r.size = 1; break;
      case kUpb_CType_Float:
      case kUpb_CType_Int32:
      case kUpb_CType_UInt32:
      case kUpb_CType_Enum: r.size = 4; break;
      case kUpb_CType_Double:
      case kUpb_CType_Int64:
      case kUpb_CType_UInt64: r.size = 8; break;
      case kUpb_CType_String:
      case kUpb_CType_Bytes: r.size = sizeof(upb_StringView); break;
      case kUpb_CType_Message: break;
    }
  }
  return r;
}

static bool has_field(const field_reader* r, const upb_Message* msg) {
  if (r->mini == NULL) return upb_Message_Has(msg, r->def);
  const upb_MiniTable_Field* mf = r->mini;
  if (mf->presence > 0) return _upb_hasbit_field(msg, mf);
  if (mf->presence < 0) return _upb_getoneofcase_field(msg, mf) == mf->number;
  const void* sub;  // a sub-message, there when set
  memcpy(&sub, (const char*)msg + mf->offset, sizeof sub);
  return sub != NULL;
}

// Whether a row has a value in a field, and the value, as upb_Message_Has
// and upb_Message_Get give them. A field with presence is asked first (upb
// has no default to give for an unset message); one without has its zero
// value only with defaults.
__attribute__((always_inline)) static inline bool field_value(const field_reader* r,
                                                             bool defaults,
                                                             const upb_Message* msg,
                                                             upb_MessageValue* value) {
  if (r->mini == NULL) {
    if (r->presence) {
      if (!upb_Message_Has(msg, r->def)) return false;
      *value = upb_Message_Get(msg, r->def);
      return true;
    }
    *value = upb_Message_Get(msg, r->def);
    return defaults || !vtl_is_default(r->def, *value);
  }
  if (r->presence && !has_field(r, msg)) return false;
  memset(value, 0, sizeof *value);
  const char* at = (const char*)msg + r->mini->offset;
  switch (r->size) {
    case 1: memcpy(value, at, 1); break;
    case 4: memcpy(value, at, 4); break;
    case 8: memcpy(value, at, 8); break;
    default: memcpy(value, at, sizeof(upb_StringView)); break;
  }
  if (r->presence || defaults) return true;
  if (r->size == sizeof(upb_StringView)) return value->str_val.size != 0;
  uint64_t bits = 0;
  memcpy(&bits, value, r->size < 8 ? r->size : 8);
  return bits != 0;
}

static frame_column plan_column(const upb_DefPool* pool, const upb_MessageDef* owner,
                                const upb_FieldDef* f) {
  frame_column c;
  c.field = f;
  c.sub = upb_FieldDef_MessageSubDef(f);
  c.presence = upb_FieldDef_HasPresence(f);
  c.reader = field_reader_of(f);
  c.value_kind = -1;
  c.value_type = NILSXP;
  c.classed = NULL;
  c.null_as_na = !upb_FieldDef_IsRepeated(f) && c.sub != NULL &&
                 vtl_well_known(c.sub) == kUpb_WellKnown_Value;
  if (upb_FieldDef_IsMap(f)) {
    c.kind = COLUMN_MAP;
  } else if (upb_FieldDef_IsRepeated(f)) {
    c.kind = plain_message(c.sub) ? COLUMN_FRAMES : COLUMN_REPEATED;
  } else if (nests(f)) {
    c.kind = nests_into(pool, c.sub, owner) ? COLUMN_CELLS : COLUMN_NESTED;
  } else {
    c.kind = COLUMN_VALUES;
  }
  return c;
}

static bool is_field_name(const upb_MessageDef* m, const char* name) {
  int nfields = upb_MessageDef_FieldCount(m);
  for (int k = 0; k < nfields; k++) {
    if (strcmp(upb_FieldDef_Name(upb_MessageDef_Field(m, k)), name) == 0) return true;
  }
  return false;
}

// "<oneof>_case", with one more "_" for as long as a field has that name.
static SEXP case_column_name(const upb_MessageDef* m, const upb_OneofDef* o) {
  const char* oneof = upb_OneofDef_Name(o);
  size_t base = strlen(oneof) + 5;
  size_t room = base + (size_t)upb_MessageDef_FieldCount(m) + 1;
  char* name = R_alloc(room, 1);
  snprintf(name, room, "%s_case", oneof);
  size_t len = base;
  while (is_field_name(m, name) && len + 1 < room) {
    name[len++] = '_';
    name[len] = '\0';
  }
  return Rf_mkCharCE(name, CE_UTF8);
}

static SEXP extension_column_name(const upb_FieldDef* f) {
  const char* full = upb_FieldDef_FullName(f);
  size_t len = strlen(full) + 3;
  char* text = R_alloc(len, 1);
  snprintf(text, len, "[%s]", full);
  return Rf_mkCharCE(text, CE_UTF8);
}

static frame_plan* plan_for(frame_state* s, const upb_MessageDef* m) {
  for (frame_plan* p = s->plans; p != NULL; p = p->next) {
    if (p->type == m) return p;
  }
  frame_plan* plan = (frame_plan*)R_alloc(1, sizeof(frame_plan));
  plan->type = m;
  int nfields = upb_MessageDef_FieldCount(m);
  int nexts = 0;
  const upb_FieldDef** exts = list_extensions(s->ctx->pool, m, &nexts);
  plan->column_count = nfields + nexts;
  plan->columns =
      (frame_column*)R_alloc((size_t)plan->column_count + 1, sizeof(frame_column));
  plan->empty_cells = (SEXP*)R_alloc((size_t)plan->column_count + 1, sizeof(SEXP));
  for (int k = 0; k < plan->column_count; k++) {
    const upb_FieldDef* f = k < nfields ? upb_MessageDef_Field(m, k) : exts[k - nfields];
    frame_column* c = &plan->columns[k];
    *c = plan_column(s->ctx->pool, m, f);
    plan->empty_cells[k] = NULL;
    if (c->kind != COLUMN_VALUES) continue;
    c->value_kind = vtl_value_kind(f);
    c->value_type = vtl_value_type(s->ctx, f);
    SEXP classed = PROTECT(Rf_allocVector(c->value_type, 0));
    vtl_set_class(s->ctx, f, classed);
    if (ATTRIB(classed) != R_NilValue) c->classed = keep(s, classed);
    UNPROTECT(1);
  }
  plan->absent = NULL;
  plan->absent_rows = 0;
  plan->row_bytes = -1;
  plan->present_names = NULL;
  plan->always_shows = false;
  for (int k = 0; k < plan->column_count; k++) {
    const frame_column* c = &plan->columns[k];
    plan->always_shows = plan->always_shows ||
                         (c->kind != COLUMN_VALUES && c->kind != COLUMN_NESTED &&
                          c->kind != COLUMN_CELLS) ||
                         (c->kind == COLUMN_VALUES && !c->presence && s->ctx->defaults);
  }

  int noneofs = upb_MessageDef_OneofCount(m);
  plan->oneofs =
      (const upb_OneofDef**)R_alloc((size_t)noneofs + 1, sizeof(const upb_OneofDef*));
  plan->oneof_count = 0;
  for (int k = 0; k < noneofs; k++) {
    const upb_OneofDef* o = upb_MessageDef_Oneof(m, k);
    if (!upb_OneofDef_IsSynthetic(o)) plan->oneofs[plan->oneof_count++] = o;
  }

  SEXP member_names = keep(s, Rf_allocVector(STRSXP, nfields));
  for (int k = 0; k < nfields; k++) {
    SET_STRING_ELT(member_names, k,
                   Rf_mkCharCE(upb_FieldDef_Name(upb_MessageDef_Field(m, k)), CE_UTF8));
  }
  SEXP names =
      keep(s, Rf_allocVector(STRSXP, (R_xlen_t)plan->column_count + plan->oneof_count));
  for (int k = 0; k < nfields; k++) SET_STRING_ELT(names, k, STRING_ELT(member_names, k));
  for (int k = 0; k < nexts; k++) {
    SET_STRING_ELT(names, nfields + k, extension_column_name(exts[k]));
  }
  for (int k = 0; k < plan->oneof_count; k++) {
    SET_STRING_ELT(names, plan->column_count + k, case_column_name(m, plan->oneofs[k]));
  }
  plan->member_names = member_names;
  plan->names = names;
  plan->next = s->plans;
  s->plans = plan;
  return plan;
}

// A plan of the wanted columns of plan alone (and the case columns of the
// oneofs that keep a member), for the top level of a call that selects
// fields; the type's own plan stays whole for where it nests.
static frame_plan* plan_subset(frame_state* s, const frame_plan* plan, const bool* wanted) {
  frame_plan* sub = (frame_plan*)R_alloc(1, sizeof(frame_plan));
  *sub = *plan;
  sub->next = NULL;
  sub->absent = NULL;
  sub->absent_rows = 0;
  sub->row_bytes = -1;
  sub->columns = (frame_column*)R_alloc((size_t)plan->column_count + 1, sizeof(frame_column));
  sub->empty_cells = (SEXP*)R_alloc((size_t)plan->column_count + 1, sizeof(SEXP));
  sub->oneofs =
      (const upb_OneofDef**)R_alloc((size_t)plan->oneof_count + 1, sizeof(const upb_OneofDef*));
  int* name_at = (int*)R_alloc((size_t)plan->column_count + plan->oneof_count + 1, sizeof(int));
  sub->column_count = 0;
  for (int j = 0; j < plan->column_count; j++) {
    if (!wanted[j]) continue;
    name_at[sub->column_count] = j;
    sub->empty_cells[sub->column_count] = NULL;
    sub->columns[sub->column_count++] = plan->columns[j];
  }
  sub->oneof_count = 0;
  for (int o = 0; o < plan->oneof_count; o++) {
    bool kept = false;
    for (int j = 0; j < sub->column_count && !kept; j++) {
      kept = upb_FieldDef_ContainingOneof(sub->columns[j].field) == plan->oneofs[o];
    }
    if (!kept) continue;
    name_at[sub->column_count + sub->oneof_count] = plan->column_count + o;
    sub->oneofs[sub->oneof_count++] = plan->oneofs[o];
  }
  int width = sub->column_count + sub->oneof_count;
  SEXP names = keep(s, Rf_allocVector(STRSXP, width));
  for (int k = 0; k < width; k++) SET_STRING_ELT(names, k, STRING_ELT(plan->names, name_at[k]));
  sub->names = names;
  return sub;
}

static SEXP build_frame(frame_state* s, const upb_MessageDef* m,
                        const upb_Message* const* rows, int64_t n);

// The element width of a column's vector: values by their R type; lists
// and case columns hold pointers.
static size_t column_width(const frame_column* c) {
  if (c == NULL || c->kind != COLUMN_VALUES) return sizeof(SEXP);
  return element_width(c->value_type);
}

// What one row of type m costs R in its columns, every nested frame made:
// the part of a frame that follows from the schema alone. NaN when the C
// stack cannot go deeper.
static double plan_row_bytes(frame_state* s, frame_plan* plan);

static double row_bytes(frame_state* s, const upb_MessageDef* m) {
  if (!vtl_stack_ok()) return R_NaN;
  return plan_row_bytes(s, plan_for(s, m));
}

static double plan_row_bytes(frame_state* s, frame_plan* plan) {
  if (plan->row_bytes >= 0) return plan->row_bytes;
  double bytes = (double)plan->oneof_count * sizeof(SEXP);
  for (int j = 0; j < plan->column_count; j++) {
    const frame_column* c = &plan->columns[j];
    bytes += c->kind == COLUMN_NESTED ? row_bytes(s, c->sub) : (double)column_width(c);
  }
  if (!ISNAN(bytes)) plan->row_bytes = bytes;
  return bytes;
}

static inline void check_interrupt(R_xlen_t i) {
  if ((i & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
}

// A data frame filled a batch of rows at a time: its vectors are made at
// full length first, and each batch writes its rows. A nested column's data
// frame is made once a row has its message; if no row has one, the column
// is the frame of absent rows (absent_frame).
struct frame_fill {
  const frame_plan* plan;
  SEXP frame;  // kept alive by the frame above it, the top one by the caller
  R_xlen_t rows;
  frame_fill** nested;  // per column: the nested frame, NULL while there is none
  // A nested frame's rows that have the message (a byte a row), and whether
  // one of them holds nothing its columns show: the frame then gets the
  // column ".present" (fill_end). NULL for a frame that is not nested.
  unsigned char* present;
  bool present_needed;
  const bool* elsewhere;  // per column: filled by worker threads; NULL for none
  // Finishes column j's rows from .. from + k - 1 of what workers prepared
  // (their strings); false on failure.
  bool (*finish_elsewhere)(void* data, int j, R_xlen_t from, R_xlen_t k);
  void* finish_data;
};

// Names, row names and class of a data frame of n rows.
static void frame_attributes(frame_state* s, const frame_plan* plan, SEXP frame, R_xlen_t n) {
  Rf_setAttrib(frame, R_NamesSymbol, plan->names);
  SEXP row_names = n < kSharedRowNames ? s->row_names[n] : NULL;
  if (row_names == NULL) {
    row_names = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(row_names)[0] = NA_INTEGER;
    INTEGER(row_names)[1] = -(int)n;
    if (n < kSharedRowNames) s->row_names[n] = keep(s, row_names);
    UNPROTECT(1);
  }
  Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
  Rf_setAttrib(frame, R_ClassSymbol, s->frame_class);
}

// The fill of a frame of n rows of a plan's columns, every row still to be
// written; NULL on failure. Leaves the frame unprotected.
static frame_fill* fill_start_plan(frame_state* s, const frame_plan* plan, int64_t n) {
  if (n > INT_MAX) {
    fail_frame(s, VTL_FAIL_FRAME, 0);
    return NULL;
  }
  int width = plan->column_count + plan->oneof_count;
  if (!charge(s, vector_bytes(width, sizeof(SEXP)) + kFrameAttributeBytes, 0)) return NULL;
  frame_fill* f = (frame_fill*)vtl_scratch_take(&s->fills, sizeof(frame_fill));
  f->nested = (frame_fill**)vtl_scratch_take(&s->fills,
                                             ((size_t)plan->column_count + 1) * sizeof(frame_fill*));
  f->present = NULL;
  f->present_needed = false;
  f->elsewhere = NULL;
  f->finish_elsewhere = NULL;
  f->finish_data = NULL;
  f->plan = plan;
  f->rows = (R_xlen_t)n;
  SEXP frame = PROTECT(Rf_allocVector(VECSXP, width));
  for (int j = 0; j < width; j++) {
    const frame_column* c = j < plan->column_count ? &plan->columns[j] : NULL;
    if (c != NULL) f->nested[j] = NULL;
    if (c != NULL && c->kind == COLUMN_NESTED) continue;  // NULL until there is a frame
    if (!charge(s, vector_bytes(f->rows, column_width(c)), 0)) {
      UNPROTECT(1);
      return NULL;
    }
    SEXP column = c == NULL                     ? Rf_allocVector(STRSXP, f->rows)
                  : c->kind == COLUMN_VALUES ? Rf_allocVector(c->value_type, f->rows)
                                             : Rf_allocVector(VECSXP, f->rows);
    SET_VECTOR_ELT(frame, j, column);
    if (c != NULL && c->classed != NULL) SHALLOW_DUPLICATE_ATTRIB(column, c->classed);
  }
  frame_attributes(s, plan, frame, f->rows);
  UNPROTECT(1);
  f->frame = frame;
  return f;
}

static frame_fill* fill_start(frame_state* s, const upb_MessageDef* m, int64_t n) {
  // Nesting follows the schema, which may be deep: bounded by the C stack.
  if (!vtl_stack_ok()) {
    fail_frame(s, VTL_FAIL_DEPTH, 0);
    return NULL;
  }
  return fill_start_plan(s, plan_for(s, m), n);
}

// An all-NA vector of n elements (NULL cells for a list) for field f's
// column, or for a oneof case column when f is NULL with type STRSXP;
// shared between the frames of absent rows. NULL on failure.
static SEXP absent_values(frame_state* s, const upb_FieldDef* f, SEXPTYPE type, R_xlen_t n) {
  const void* key = f != NULL && type != VECSXP ? vtl_class_key(s->ctx, f) : NULL;
  for (int k = 0; k < s->absent_count; k++) {
    const absent_vector* a = &s->absent[k];
    if (a->type == type && a->class_key == key && a->rows == n) return a->vector;
  }
  if (!charge(s, vector_bytes(n, element_width(type)), 0)) return NULL;
  SEXP vector = PROTECT(Rf_allocVector(type, n));
  if (type != VECSXP) {
    for (R_xlen_t i = 0; i < n; i++) {
      if (f != NULL) {
        vtl_set_na(s->ctx, f, vector, i);
      } else {
        SET_STRING_ELT(vector, i, NA_STRING);
      }
    }
    if (f != NULL) vtl_set_class(s->ctx, f, vector);
  }
  if (n >= kShareRows && s->absent_count < kAbsentVectors) {
    absent_vector* a = &s->absent[s->absent_count++];
    a->type = type;
    a->class_key = key;
    a->rows = n;
    a->vector = keep(s, vector);
  }
  UNPROTECT(1);
  return vector;
}

// The data frame of n rows of type m where no row has a message: every
// column absent, built of vectors that other absent frames of n rows share,
// so that a sub-message that no row sets costs its columns, not its rows.
// NULL on failure.
// A nested frame whose rows need their presence told: the same columns
// and ".present", TRUE in the rows that have the message (present: a byte
// a row; NULL where no row has it). NULL on failure.
static SEXP with_presence(frame_state* s, frame_plan* plan, SEXP nested, R_xlen_t n,
                          const unsigned char* present) {
  R_xlen_t width = XLENGTH(nested);
  if (!charge(s, vector_bytes(width + 1, sizeof(SEXP)) + vector_bytes(n, sizeof(int)), 0)) {
    return NULL;
  }
  if (plan->present_names == NULL) {
    SEXP names = PROTECT(Rf_allocVector(STRSXP, width + 1));
    for (R_xlen_t k = 0; k < width; k++) SET_STRING_ELT(names, k, STRING_ELT(plan->names, k));
    SET_STRING_ELT(names, width, Rf_mkChar(".present"));
    plan->present_names = keep(s, names);
    UNPROTECT(1);
  }
  SEXP frame = PROTECT(Rf_allocVector(VECSXP, width + 1));
  for (R_xlen_t k = 0; k < width; k++) SET_VECTOR_ELT(frame, k, VECTOR_ELT(nested, k));
  SEXP flags = Rf_allocVector(LGLSXP, n);
  SET_VECTOR_ELT(frame, width, flags);
  int* out = LOGICAL(flags);
  for (R_xlen_t i = 0; i < n; i++) out[i] = present != NULL && present[i];
  DUPLICATE_ATTRIB(frame, nested);
  Rf_setAttrib(frame, R_NamesSymbol, plan->present_names);
  UNPROTECT(1);
  return frame;
}

// Whether a nested frame of this plan gets ".present" even where no row
// needs it.
static bool presence_forced(const frame_state* s, const frame_plan* plan) {
  return s->presence_always && !plan->always_shows;
}

static SEXP absent_nested(frame_state* s, const upb_MessageDef* m, R_xlen_t n);

static SEXP absent_frame(frame_state* s, const upb_MessageDef* m, R_xlen_t n) {
  if (!vtl_stack_ok()) {
    fail_frame(s, VTL_FAIL_DEPTH, 0);
    return NULL;
  }
  frame_plan* plan = plan_for(s, m);
  if (plan->absent != NULL && plan->absent_rows == n) return plan->absent;
  int width = plan->column_count + plan->oneof_count;
  if (!charge(s, vector_bytes(width, sizeof(SEXP)) + kFrameAttributeBytes, 0)) return NULL;
  SEXP frame = PROTECT(Rf_allocVector(VECSXP, width));
  for (int j = 0; j < width; j++) {
    const frame_column* c = j < plan->column_count ? &plan->columns[j] : NULL;
    SEXP column;
    if (c == NULL) {
      column = absent_values(s, NULL, STRSXP, n);
    } else if (c->kind == COLUMN_NESTED) {
      column = absent_nested(s, c->sub, n);
    } else if (c->kind == COLUMN_VALUES) {
      column = absent_values(s, c->field, c->value_type, n);
    } else {
      column = absent_values(s, c->field, VECSXP, n);
    }
    if (column == NULL) {
      UNPROTECT(1);
      return NULL;
    }
    SET_VECTOR_ELT(frame, j, column);
  }
  frame_attributes(s, plan, frame, n);
  if (n >= kShareRows) {
    plan->absent = keep(s, frame);
    plan->absent_rows = n;
  }
  UNPROTECT(1);
  return frame;
}

// A nested column of n rows none of which has the message, with the
// presence column where it is forced. NULL on failure.
static SEXP absent_nested(frame_state* s, const upb_MessageDef* m, R_xlen_t n) {
  SEXP frame = absent_frame(s, m, n);
  frame_plan* plan = plan_for(s, m);
  if (frame == NULL || !presence_forced(s, plan)) return frame;
  PROTECT(frame);
  frame = with_presence(s, plan, frame, n, NULL);
  UNPROTECT(1);
  return frame;
}

// Writes rows from .. from + k - 1 of a value column; rows NULL: all absent.
static bool fill_values(frame_state* s, const frame_column* c, SEXP vector,
                        const upb_Message* const* rows, R_xlen_t from, R_xlen_t k) {
  vtl_build_ctx* ctx = s->ctx;
  const upb_FieldDef* f = c->field;
  int kind = c->value_kind;
  bool text = kind == VTL_KIND_STRING || kind == VTL_KIND_BYTES;
  for (R_xlen_t i = 0; i < k; i++) {
    check_interrupt(from + i);
    const upb_Message* msg = rows != NULL ? rows[i] : NULL;
    upb_MessageValue value = {};
    if (msg == NULL || !field_value(&c->reader, ctx->defaults, msg, &value)) {
      vtl_set_na(ctx, f, vector, from + i);
      continue;
    }
    // A string or raw vector of its own: its bytes and R's header.
    if (text && !charge(s, text_bytes(ctx, upb_FieldDef_CType(f), value.str_val.size), from + i)) {
      return false;
    }
    if (vtl_put_kind_value(ctx, kind, f, vector, from + i, value) != 0) {
      s->fail_row = from + i;
      return false;
    }
    if (c->null_as_na && VECTOR_ELT(vector, from + i) == R_NilValue) {
      SET_VECTOR_ELT(vector, from + i, Rf_ScalarLogical(NA_LOGICAL));
    }
  }
  return true;
}

// The cell of a row whose repeated field or map is empty: the same for
// every row, so made once per column and shared.
static SEXP empty_cell(frame_state* s, const frame_plan* plan, int j) {
  if (plan->empty_cells[j] != NULL) return plan->empty_cells[j];
  const frame_column* c = &plan->columns[j];
  SEXP cell;
  if (c->kind == COLUMN_MAP) {
    cell = vtl_build_map(s->ctx, c->field, NULL);
  } else if (c->kind == COLUMN_REPEATED) {
    cell = vtl_build_repeated(s->ctx, c->field, NULL);
  } else {
    cell = build_frame(s, c->sub, NULL, 0);
  }
  if (cell == NULL) return NULL;
  plan->empty_cells[j] = keep(s, cell);
  return cell;
}

// The list kinds: a cell per row, NULL for rows without a message, shared
// for rows whose value is empty.
static bool fill_list(frame_state* s, const frame_plan* plan, int j, SEXP list,
                      const upb_Message* const* rows, R_xlen_t from, R_xlen_t k) {
  if (rows == NULL) return true;  // the cells stay NULL
  vtl_build_ctx* ctx = s->ctx;
  const frame_column* c = &plan->columns[j];
  const upb_FieldDef* f = c->field;
  for (R_xlen_t i = 0; i < k; i++) {
    check_interrupt(from + i);
    if (rows[i] == NULL) continue;
    SEXP cell;
    upb_MessageValue value;
    if (c->kind == COLUMN_CELLS) {
      if (!field_value(&c->reader, false, rows[i], &value)) continue;
      cell = build_frame(s, c->sub, &value.msg_val, 1);
    } else {
      if (!field_value(&c->reader, true, rows[i], &value)) value.array_val = NULL;
      size_t count = c->kind == COLUMN_MAP
                         ? (value.map_val ? upb_Map_Size(value.map_val) : 0)
                         : (value.array_val ? upb_Array_Size(value.array_val) : 0);
      if (count == 0) {
        cell = empty_cell(s, plan, j);
      } else if (c->kind != COLUMN_FRAMES && !charge(s, cell_bytes(ctx, c, value, count),
                                                     from + i)) {
        return false;
      } else if (c->kind == COLUMN_MAP) {
        cell = vtl_build_map(ctx, f, value.map_val);
      } else if (c->kind == COLUMN_REPEATED) {
        cell = vtl_build_repeated(ctx, f, value.array_val);
      } else if (count > (size_t)INT_MAX) {
        ctx->fail_kind = VTL_FAIL_FRAME;
        ctx->fail_field = upb_FieldDef_FullName(f);
        cell = NULL;
      } else {
        vtl_scratch_mark mark = vtl_scratch_save(&ctx->scratch);
        const upb_Message** elements =
            (const upb_Message**)vtl_scratch_take(&ctx->scratch, count * sizeof(void*));
        for (size_t e = 0; e < count; e++) {
          elements[e] = upb_Array_Get(value.array_val, e).msg_val;
        }
        cell = build_frame(s, c->sub, elements, (int64_t)count);
        vtl_scratch_release(&ctx->scratch, mark);
      }
    }
    if (cell == NULL) {
      s->fail_row = from + i;
      return false;
    }
    SET_VECTOR_ELT(list, from + i, cell);
  }
  return true;
}

static void fill_cases(const frame_plan* plan, const upb_OneofDef* o, SEXP column,
                       const upb_Message* const* rows, R_xlen_t from, R_xlen_t k) {
  for (R_xlen_t i = 0; i < k; i++) {
    const upb_FieldDef* member =
        rows != NULL && rows[i] != NULL ? upb_Message_WhichOneof(rows[i], o) : NULL;
    SET_STRING_ELT(column, from + i,
                   member ? STRING_ELT(plan->member_names, upb_FieldDef_Index(member))
                          : NA_STRING);
  }
}

static bool fill_rows(frame_state* s, frame_fill* f, const upb_Message* const* rows,
                      R_xlen_t from, R_xlen_t k);

// Records which of a nested frame's rows from .. from + k - 1 have their
// message, and whether one of those holds nothing that its row would show.
static void note_presence(frame_state* s, frame_fill* nested, const upb_Message* const* subs,
                          R_xlen_t from, R_xlen_t k) {
  const frame_plan* plan = nested->plan;
  for (R_xlen_t i = 0; i < k; i++) {
    if (subs[i] == NULL) continue;
    nested->present[from + i] = 1;
    if (nested->present_needed || plan->always_shows) continue;
    const upb_FieldDef* f;
    upb_MessageValue value;
    size_t iter = kUpb_Message_Begin;
    nested->present_needed = !upb_Message_Next(subs[i], plan->type, s->ctx->pool, &f, &value, &iter);
  }
}

// Rows from .. from + k - 1 of a nested column: the messages of the rows that
// have one.
static bool fill_nested(frame_state* s, frame_fill* f, int j,
                        const upb_Message* const* rows, R_xlen_t from, R_xlen_t k) {
  const frame_column* c = &f->plan->columns[j];
  vtl_scratch* scratch = &s->ctx->scratch;
  vtl_scratch_mark mark = vtl_scratch_save(scratch);
  const upb_Message** subs = NULL;
  bool any = false;
  if (rows != NULL) {
    subs = (const upb_Message**)vtl_scratch_take(scratch, (size_t)k * sizeof(void*));
    for (R_xlen_t i = 0; i < k; i++) {
      const upb_Message* msg = rows[i];
      upb_MessageValue value;
      subs[i] = msg != NULL && field_value(&c->reader, false, msg, &value) ? value.msg_val
                                                                         : NULL;
      any = any || subs[i] != NULL;
    }
  }
  bool ok = true;
  if (any && f->nested[j] == NULL) {
    frame_fill* nested = fill_start(s, c->sub, f->rows);
    if (nested == NULL) {
      s->fail_row = from;
      ok = false;
    } else {
      SET_VECTOR_ELT(f->frame, j, nested->frame);
      f->nested[j] = nested;
      nested->present = (unsigned char*)vtl_scratch_take(&s->fills, (size_t)f->rows + 1);
      memset(nested->present, 0, (size_t)f->rows);
      // The rows before this batch had no message.
      ok = from == 0 || fill_rows(s, nested, NULL, 0, from);
    }
  }
  frame_fill* nested = f->nested[j];
  if (ok && any) note_presence(s, nested, subs, from, k);
  // Rows line up with ours, so a failing row needs no translation.
  if (ok && nested != NULL) ok = fill_rows(s, nested, subs, from, k);
  vtl_scratch_release(scratch, mark);
  return ok;
}

// Writes rows from .. from + k - 1 of every column; rows NULL: all absent.
static bool fill_rows(frame_state* s, frame_fill* f, const upb_Message* const* rows,
                      R_xlen_t from, R_xlen_t k) {
  if (!vtl_stack_ok()) {
    fail_frame(s, VTL_FAIL_DEPTH, from);
    return false;
  }
  const frame_plan* plan = f->plan;
  for (int j = 0; j < plan->column_count; j++) {
    const frame_column* c = &plan->columns[j];
    if (f->elsewhere != NULL && f->elsewhere[j]) {
      if (f->finish_elsewhere != NULL && !f->finish_elsewhere(f->finish_data, j, from, k)) {
        return false;
      }
      continue;
    }
    bool ok;
    switch (c->kind) {
      case COLUMN_VALUES:
        ok = fill_values(s, c, VECTOR_ELT(f->frame, j), rows, from, k);
        break;
      case COLUMN_NESTED: ok = fill_nested(s, f, j, rows, from, k); break;
      default: ok = fill_list(s, plan, j, VECTOR_ELT(f->frame, j), rows, from, k); break;
    }
    if (!ok) return false;
  }
  for (int o = 0; o < plan->oneof_count; o++) {
    fill_cases(plan, plan->oneofs[o], VECTOR_ELT(f->frame, plan->column_count + o), rows,
               from, k);
  }
  return true;
}

// Once every row is in: nested columns that no row had become the frame of
// absent rows, and those with a row whose message shows nothing get their
// presence column. False on failure.
static bool fill_end(frame_state* s, frame_fill* f) {
  for (int j = 0; j < f->plan->column_count; j++) {
    const frame_column* c = &f->plan->columns[j];
    if (c->kind != COLUMN_NESTED) continue;
    frame_fill* nested = f->nested[j];
    if (nested != NULL) {
      if (!fill_end(s, nested)) return false;
      if (nested->present_needed || presence_forced(s, nested->plan)) {
        SEXP frame = with_presence(s, (frame_plan*)nested->plan, nested->frame, nested->rows,
                                   nested->present);
        if (frame == NULL) return false;
        SET_VECTOR_ELT(f->frame, j, frame);
      }
      continue;
    }
    SEXP absent = absent_nested(s, c->sub, f->rows);
    if (absent == NULL) return false;
    SET_VECTOR_ELT(f->frame, j, absent);
  }
  return true;
}

static SEXP build_frame(frame_state* s, const upb_MessageDef* m,
                        const upb_Message* const* rows, int64_t n) {
  vtl_scratch_mark mark = vtl_scratch_save(&s->fills);
  frame_fill* f = fill_start(s, m, n);
  SEXP frame = NULL;
  if (f != NULL) {
    PROTECT(f->frame);
    if (fill_rows(s, f, rows, 0, f->rows) && fill_end(s, f)) frame = f->frame;
    UNPROTECT(1);
  }
  vtl_scratch_release(&s->fills, mark);
  return frame;
}

// Tells the progress function how far a read is, when it is time to.
static void report_progress(frame_state* s, double bytes, double rows) {
  if (s->progress == R_NilValue) return;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (std::chrono::duration<double>(now - s->progress_last).count() < s->progress_every) return;
  s->progress_last = now;
  SEXP call = PROTECT(Rf_lang3(s->progress, Rf_ScalarReal(bytes), Rf_ScalarReal(rows)));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

static void frame_state_start(frame_state* s, vtl_build_ctx* ctx, double r_limit) {
  s->ctx = ctx;
  s->plans = NULL;
  s->fail_row = 0;
  s->r_bytes = 0;
  s->r_limit = r_limit;
  s->absent_count = 0;
  for (int n = 0; n < kSharedRowNames; n++) s->row_names[n] = NULL;
  vtl_scratch_start(&s->fills, NULL, 0);
  s->progress = R_NilValue;
  s->progress_every = INFINITY;
  s->progress_last = std::chrono::steady_clock::now();
  s->presence_always = false;
  s->holder = R_NilValue;
  PROTECT_WITH_INDEX(s->holder, &s->holder_index);
  s->frame_class = keep(s, Rf_mkString("data.frame"));
}

// ---- batch decode ------------------------------------------------------------------

enum { kInterruptMask = 4095 };
// Rows decoded at a time in the list and stream modes: their messages share
// one arena, which is freed before the next batch, so memory and cache hold
// one batch rather than the whole input.
// Batches are smaller, down to one row, only for tests and the fuzz
// harness (the internal option "batch_rows"), so that small inputs take
// several.
static const R_xlen_t kBatchRows = 4096;

// One call's decoding: where messages come from, and what became of them.
struct batch {
  const upb_DefPool* pool;
  vtl_budget* budget;
  int decode_options;
  const upb_MessageDef* row_type;
  int64_t count;
  // The messages: a list of raw vectors (list mode), or the bytes of one
  // message (field mode) or of a stream (stream mode).
  SEXP list;
  const unsigned char* bytes;
  size_t size;
  // Rows a batch takes: kBatchRows, but for the fuzz harness.
  R_xlen_t batch_rows;
  // The memory limit is the caller's max_memory, which holds for the whole
  // call; else it is the ceiling the input's size justifies, which the
  // batches in flight share out as they share out the input.
  bool caller_limit;
  // Stream mode: the first byte (length prefix) of every batch_rows-th row,
  // batch q starting at batch_starts[q], and the most bytes a batch holds.
  size_t* batch_starts;
  size_t batch_bytes;
  double consumed;
  size_t scanned_end;  // where the scanned rows end
  // Set (by a bus error's handler) when a mapped file turned out shorter
  // than the input: what is read from then on is no longer the file's.
  const std::atomic<bool>* input_shrank;
  // Rows whose every field was unknown to the row type (a stream of
  // another type reads as empty rows).
  double unknown_rows;
  // A failure: its error name, the failing message's number and field.
  const char* error;
  double index;
  const char* field;
};

// Whether msg holds unknown fields and nothing else.
static bool only_unknown(const upb_DefPool* pool, const upb_Message* msg,
                         const upb_MessageDef* m) {
  size_t len = 0;
  upb_Message_GetUnknown(msg, &len);
  if (len == 0) return false;
  const upb_FieldDef* f;
  upb_MessageValue value;
  size_t iter = kUpb_Message_Begin;
  return !upb_Message_Next(msg, m, pool, &f, &value, &iter);
}

// Decodes len bytes into a new message of type m; the error name, or NULL.
static const char* decode_one(batch* b, const upb_MessageDef* m, const char* data,
                              size_t len, upb_Message** out) {
  // upb's decoder keeps offsets in ints: larger input is refused unread.
  if (len > kMaxMessageBytes) return "message_too_large";
  upb_Message* msg = upb_Message_New(m, b->budget->arena);
  if (msg == NULL) return b->budget->limit_hit ? "arena_limit" : "out_of_memory";
  upb_DecodeStatus status =
      upb_Decode(data, len, msg, upb_MessageDef_MiniTable(m),
                 upb_DefPool_ExtensionRegistry(b->pool), b->decode_options,
                 b->budget->arena);
  *out = msg;
  if (status == kUpb_DecodeStatus_BadUtf8) {
    b->field = vtl_bad_utf8_field(b->pool, m, data, len, (int)((unsigned)b->decode_options >> 16));
  }
  return vtl_decode_status_error(status, b->budget);
}

// One message whose repeated message field holds the rows: they are all in
// that message, so they are found at once.
static const upb_Message** collect_field(batch* b, SEXP field_option, double max_rows) {
  if (TYPEOF(field_option) != STRSXP || XLENGTH(field_option) < 1 ||
      STRING_ELT(field_option, 0) == NA_STRING) {
    vtl_internal_error("decode option 'field' must be a character string");
  }
  const char* name = vtl_name_utf8(STRING_ELT(field_option, 0));
  const upb_MessageDef* outer = b->row_type;
  const upb_FieldDef* f =
      name != NULL ? upb_MessageDef_FindFieldByNameWithSize(outer, name, strlen(name)) : NULL;
  if (f == NULL || !upb_FieldDef_IsRepeated(f) || upb_FieldDef_IsMap(f) ||
      upb_FieldDef_CType(f) != kUpb_CType_Message) {
    b->error = "bad_field";
    return NULL;
  }
  upb_Message* msg = NULL;
  b->error = decode_one(b, outer, (const char*)b->bytes, b->size, &msg);
  if (b->error != NULL) {
    b->index = 1;
    return NULL;
  }
  const upb_Array* array = upb_Message_Get(msg, f).array_val;
  size_t count = array ? upb_Array_Size(array) : 0;
  if ((double)count > max_rows) {
    b->error = "max_rows";
    return NULL;
  }
  if (count > (size_t)INT_MAX) {
    b->error = "frame_too_long";
    b->field = upb_FieldDef_FullName(f);
    return NULL;
  }
  const upb_Message** rows = (const upb_Message**)R_alloc(count + 1, sizeof(void*));
  b->row_type = upb_FieldDef_MessageSubDef(f);
  for (size_t k = 0; k < count; k++) {
    rows[k] = upb_Array_Get(array, k).msg_val;
    if (only_unknown(b->pool, rows[k], b->row_type)) b->unknown_rows += 1;
  }
  b->count = (int64_t)count;
  return rows;
}

// What a scan may give back of a mapped file: give_back(data, offset)
// returns the pages before offset to the system. A scan gives back what it
// has walked where the rows so far would cost R less than their bytes (at
// row_bytes a row), so that a read of few columns never holds the whole
// file; otherwise the pages stay for the decode, which gives them back as
// the columns fill.
struct scan_release {
  void (*give_back)(void* data, size_t offset);
  void* data;
  double row_bytes;
};

// Walks a length-delimited stream from byte `start` until chunk_rows rows
// or the first frame that is not all there, once, noting where each batch
// starts. The rows counted are those before the first fault of the
// framing, which is kept in b->error for after their decoding. Bytes
// consumed count from `start`.
static void scan_stream(batch* b, size_t start, double max_size, double max_rows,
                        double chunk_rows, const scan_release* release) {
  const unsigned char* bytes = b->bytes;
  size_t end = b->size;
  // Every frame takes a byte at least: a bound on the batches to note.
  double most = (double)(end - start);
  if (chunk_rows < most) most = chunk_rows;
  if ((double)INT_MAX < most) most = (double)INT_MAX;
  b->batch_starts = (size_t*)R_alloc((size_t)(most / (double)b->batch_rows) + 2, sizeof(size_t));
  b->batch_bytes = 0;
  size_t offset = start;
  int64_t rows = 0;
  size_t batches = 0;
  R_xlen_t batch_left = 0;  // rows until the next batch starts
  const size_t release_step = (size_t)2 << 20;
  size_t release_at = start + release_step;
  // The longest payload the quick steps take: a one-byte prefix's, within
  // max_size (-1: none).
  const int quick_max_size = max_size >= 127 ? 127 : max_size >= 0 ? (int)max_size : -1;
  // A data frame holds at most INT_MAX rows; the rest waits for a later call.
  while (offset < end && (double)rows < chunk_rows && rows < INT_MAX) {
    if ((rows & kInterruptMask) == kInterruptMask) R_CheckUserInterrupt();
    if (batch_left == 0) {
      if (batches > 0 && offset - b->batch_starts[batches - 1] > b->batch_bytes) {
        b->batch_bytes = offset - b->batch_starts[batches - 1];
      }
      b->batch_starts[batches++] = offset;
      batch_left = b->batch_rows;
      if (release != NULL && offset >= release_at) {
        if ((double)rows * release->row_bytes < (double)(offset - start)) {
          release->give_back(release->data, offset);
        }
        release_at = offset + release_step;
      }
    }
    // The common frames, many at a time: a one-byte prefix and the whole
    // payload, within every limit; the first that is not goes the general
    // way below. They stop at the batch's end, at the limits of rows, and
    // where the next interrupt check falls.
    double room = max_rows - (double)rows;
    if (chunk_rows - (double)rows < room) room = chunk_rows - (double)rows;
    if ((double)(INT_MAX - rows) < room) room = (double)(INT_MAX - rows);
    R_xlen_t quick = batch_left;
    if (room < (double)quick) quick = room > 0 ? (R_xlen_t)room : 0;
    int64_t to_check = kInterruptMask - (rows & kInterruptMask);
    if (to_check > 0 && to_check < quick) quick = (R_xlen_t)to_check;
    R_xlen_t taken = 0;
    while (taken < quick && offset < end && (int)bytes[offset] <= quick_max_size &&
           bytes[offset] < end - offset) {
      offset += (size_t)1 + bytes[offset];
      taken++;
    }
    if (taken > 0) {
      rows += taken;
      batch_left -= taken;
      continue;
    }
    batch_left--;
    size_t payload = offset;
    uint64_t length = 0;
    frame_status status = frame_next(bytes, end, &payload, &length);
    if (status == FRAME_INCOMPLETE) break;
    if (status == FRAME_MALFORMED) {
      b->error = "malformed";
      b->index = (double)rows + 1;
      break;
    }
    if ((double)length > max_size || length > kMaxMessageBytes) {
      b->error = (double)length > max_size ? "max_size" : "message_too_large";
      b->index = (double)rows + 1;
      break;
    }
    if (length > end - payload) break;
    if ((double)rows + 1 > max_rows) {
      b->error = "max_rows";
      break;
    }
    rows++;
    offset = payload + (size_t)length;
  }
  if (rows > 0 && offset - b->batch_starts[(rows - 1) / b->batch_rows] > b->batch_bytes) {
    b->batch_bytes = offset - b->batch_starts[(rows - 1) / b->batch_rows];
  }
  b->count = rows;
  b->consumed = (double)(offset - start);
  b->scanned_end = offset;
}

// Reads again the length prefix of a scanned frame at *at: false when the
// frame is no longer what the scan found whole within the input (a file
// rewritten under the read), so that nothing is read past the input's end.
static bool frame_again(const batch* b, size_t* at, uint64_t* length) {
  return frame_next(b->bytes, b->size, at, length) == FRAME_COMPLETE &&
         *length <= b->size - *at;
}

// Where the scanned batch whose rows start at row `from` ends: the next
// batch's first byte, or the end of the scanned rows.
static size_t batch_end(const batch* b, R_xlen_t from) {
  R_xlen_t next = from / b->batch_rows + 1;
  return next * b->batch_rows < b->count ? b->batch_starts[next] : b->scanned_end;
}

// The first byte of row `row` (its length prefix) in a scanned stream.
static size_t row_start(const batch* b, int64_t row) {
  size_t at = b->batch_starts[row / b->batch_rows];
  for (int64_t k = row / b->batch_rows * b->batch_rows; k < row; k++) {
    uint64_t length = 0;
    if (!frame_again(b, &at, &length)) break;
    at += (size_t)length;
  }
  return at;
}

// Where a call's rows come from: a list of raw vectors (mode 0), one
// message whose repeated field holds them (mode 1), or a length-delimited
// stream read from byte `start` on (mode 2); after_batch, when given, is told
// how much of a stream the call has used.
struct frame_source {
  int mode;
  SEXP list;
  const unsigned char* bytes;
  size_t size;
  size_t start;
  void (*after_batch)(void* data, size_t used);
  void* after_data;
  const std::atomic<bool>* shrank;  // a mapped file's, or NULL
};

static SEXP decode_frame(SEXP pool_handle, const upb_MessageDef* m, const frame_source* in,
                         SEXP options);

// The message type a routine's rows have; NULL when the pool lacks it, which
// is told before any option is read.
static const upb_MessageDef* row_type(SEXP pool_handle, SEXP type) {
  return vtl_find_type(vtl_pool_get(pool_handle), type);
}

static SEXP unknown_type_result(void) {
  return vtl_decode_df_result(R_NilValue, "unknown_type", NULL, 0, 0, NULL, 0);
}

// Decodes rows from .. from + k - 1 into rows: the list's elements, or the
// stream's payloads (payloads[i] up to ends[i]).
static const char* decode_rows(batch* b, int mode, R_xlen_t from, R_xlen_t k,
                               const size_t* payloads, const size_t* ends,
                               const upb_Message** rows, R_xlen_t* failed) {
  for (R_xlen_t i = 0; i < k; i++) {
    const char* payload;
    size_t len;
    if (mode == 0) {
      SEXP element = VECTOR_ELT(b->list, from + i);
      payload = (const char*)RAW(element);
      len = (size_t)XLENGTH(element);
    } else {
      payload = (const char*)b->bytes + payloads[i];
      len = ends[i] - payloads[i];
    }
    upb_Message* msg = NULL;
    const char* error = decode_one(b, b->row_type, payload, len, &msg);
    if (error != NULL) {
      *failed = from + i;
      return error;
    }
    if (only_unknown(b->pool, msg, b->row_type)) b->unknown_rows += 1;
    rows[i] = msg;
  }
  return NULL;
}

// ---- a stream's batches ---------------------------------------------------------------

// A stream is read a batch at a time, each into a slot: its messages are
// decoded (by upb into the slot's arena, or by the direct reader of flat
// messages), and the columns of plain values (numbers, codes, times) of the
// top frame are written there, straight into the vectors' memory, while
// string columns get each row's text found and checked. R's thread then
// takes the slots in stream order and does all that needs R: strings,
// nested frames, lists. With threads, worker threads fill the slots; they
// never call R, and they are told to stop and are joined before R's thread
// raises an error or returns, also when an R error or an interrupt leaves
// the read (an unwind cleanup). Without, R's thread fills one slot itself.

enum slot_state { SLOT_FREE, SLOT_BUSY, SLOT_DONE };

// The most nesting levels a worker decodes: upb recurses once a level, and
// a thread's stack (at least 2 MiB where threads have a default) holds
// this many levels of kUpbLevelBytes with room to spare.
static const int kWorkerLevels = 512;

// What every batch of a read writes outside R.
struct stream_columns {
  vtl_batch_out out;             // texts and states: per slot, set there
  const field_reader* plain_readers;  // per plain column, and per text column
  const field_reader* text_readers;
  const vtl_wire_plan* wire;     // the direct reader, or NULL: upb
  bool wire_only;                // tests: a batch left to upb is an error
  // Batches the direct reader leaves to upb wait for R's thread, which
  // decodes them one at a time in the call's own arena (a caller's
  // max_memory allows each batch all of it).
  bool upb_on_r_thread;
};

struct decode_slot {
  batch work;                 // a copy of the call's batch with the slot's budget
  vtl_build_ctx ctx;          // counters of the plain columns (options as the call's)
  const upb_Message** rows;   // a batch's messages
  size_t* starts;             // each row's first byte, then the batch's end
  size_t* payloads;           // each row's payload
  upb_StringView* texts;      // per text column, a batch's views
  signed char* text_states;   // per text column, a batch's VTL_TEXT_* or failure kinds
  R_xlen_t from, count;
  R_xlen_t failed;            // the failing row, when work.error is set
  bool direct;                // the direct reader took the batch
  bool deferred;              // left to upb on R's thread (upb_on_r_thread)
  slot_state state;
};

static void decode_slot_upb(const stream_columns* cols, decode_slot* slot);

// The slot's frames are not those the scan found: the input changed under
// the read. The batch fails from its first row.
static void input_changed(decode_slot* slot) {
  slot->work.error = "input_changed";
  slot->failed = slot->from;
  slot->starts[0] = slot->work.batch_starts[slot->from / slot->work.batch_rows];
}

// Decodes the slot's rows and writes what can be written outside R.
static void decode_slot_rows(const stream_columns* cols, decode_slot* slot) {
  batch* b = &slot->work;
  // A slot serves batch after batch: it counts this one's alone.
  b->error = NULL;
  b->field = NULL;
  b->unknown_rows = 0;
  memset(slot->ctx.precision_loss, 0, sizeof slot->ctx.precision_loss);
  slot->ctx.unknown_enum = 0;
  size_t at = b->batch_starts[slot->from / b->batch_rows];
  vtl_batch_out out = cols->out;
  out.texts = slot->texts;
  out.states = slot->text_states;
  out.stride = b->batch_rows;
  size_t last = at;
  slot->deferred = false;
  slot->direct = cols->wire != NULL &&
                 vtl_wire_rows(cols->wire, &slot->ctx, b->bytes, b->size, &at, slot->from,
                               slot->count, &out, &b->unknown_rows, &last);
  if (slot->direct) {
    // What R's thread asks of a batch: where its last row starts and where
    // the next batch does.
    slot->starts[slot->count - 1] = last;
    slot->starts[slot->count] = at;
    if (at != batch_end(b, slot->from)) input_changed(slot);
    return;
  }
  if (cols->upb_on_r_thread) {
    slot->deferred = true;
    return;
  }
  decode_slot_upb(cols, slot);
}

// Decodes the slot's rows with upb, in the arena of the slot's batch's
// budget, and writes what can be written outside R.
static void decode_slot_upb(const stream_columns* cols, decode_slot* slot) {
  batch* b = &slot->work;
  const vtl_batch_out* out = &cols->out;
  size_t at = b->batch_starts[slot->from / b->batch_rows];
  for (R_xlen_t i = 0; i < slot->count; i++) {
    uint64_t length = 0;
    slot->starts[i] = at;
    if (!frame_again(b, &at, &length)) {
      input_changed(slot);
      return;
    }
    slot->payloads[i] = at;
    at += (size_t)length;
  }
  slot->starts[slot->count] = at;
  if (at != batch_end(b, slot->from)) {
    input_changed(slot);
    return;
  }
  // The slot's last batch is done with: its arena starts afresh.
  if (!vtl_budget_renew(b->budget)) {
    b->error = b->budget->limit_hit ? "arena_limit" : "out_of_memory";
    slot->failed = slot->from;
    return;
  }
  R_xlen_t failed = 0;
  b->error = decode_rows(b, 2, slot->from, slot->count, slot->payloads, slot->starts + 1,
                         slot->rows, &failed);
  if (b->error != NULL) {
    slot->failed = failed;
    return;
  }
  vtl_build_ctx* ctx = &slot->ctx;
  for (int c = 0; c < out->nplain; c++) {
    const vtl_plain_column* col = &out->plain[c];
    for (R_xlen_t i = 0; i < slot->count; i++) {
      upb_MessageValue value;
      if (field_value(&cols->plain_readers[c], ctx->defaults, slot->rows[i], &value)) {
        vtl_put_plain(ctx, col->kind, col->field, col->data, slot->from + i, value);
      } else {
        vtl_plain_na(col, slot->from + i);
      }
    }
  }
  for (int c = 0; c < out->ntext; c++) {
    upb_StringView* texts = slot->texts + (size_t)c * b->batch_rows;
    signed char* states = slot->text_states + (size_t)c * b->batch_rows;
    for (R_xlen_t i = 0; i < slot->count; i++) {
      upb_MessageValue value;
      if (field_value(&cols->text_readers[c], ctx->defaults, slot->rows[i], &value)) {
        texts[i] = value.str_val;
        states[i] = (signed char)vtl_text_check(value.str_val);
      } else {
        states[i] = VTL_TEXT_ABSENT;
      }
    }
  }
}

struct decode_workers {
  std::mutex mutex;
  std::condition_variable wake;  // workers: a slot is free, or stop
  std::condition_variable done;  // R's thread: a slot is decoded
  decode_slot* slots;
  int nslots;
  R_xlen_t rows;           // rows in all
  R_xlen_t next_from;      // first row of the next batch to hand out
  bool stop;
  const stream_columns* cols;
  std::thread* threads;
  int nthreads;
};

// The slot of the next batch that no thread has taken, taken (busy, its
// rows set) by the caller, who holds the lock; NULL when every batch is
// taken or that batch's slot is not yet free.
static decode_slot* take_batch(decode_workers* w) {
  if (w->stop || w->next_from >= w->rows) return NULL;
  const R_xlen_t batch_rows = w->slots[0].work.batch_rows;
  decode_slot* slot = &w->slots[(w->next_from / batch_rows) % w->nslots];
  if (slot->state != SLOT_FREE) return NULL;
  slot->from = w->next_from;
  slot->count = w->rows - slot->from < batch_rows ? w->rows - slot->from : batch_rows;
  slot->state = SLOT_BUSY;
  w->next_from += batch_rows;
  return slot;
}

// Decodes a taken slot's batch with the lock let go, and marks it done.
static void decode_taken(decode_workers* w, decode_slot* slot,
                         std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  decode_slot_rows(w->cols, slot);
  lock.lock();
  slot->state = SLOT_DONE;
}

static void worker_main(decode_workers* w) {
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    decode_slot* slot = take_batch(w);
    if (slot == NULL) {
      if (w->stop || w->next_from >= w->rows) return;
      w->wake.wait(lock);
      continue;
    }
    decode_taken(w, slot, lock);
    w->done.notify_all();
  }
}

// Stops the workers and waits for them; safe to call again.
static void workers_stop(decode_workers* w) {
  if (w->threads == NULL) return;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->stop = true;
  }
  w->wake.notify_all();
  for (int t = 0; t < w->nthreads; t++) {
    if (w->threads[t].joinable()) w->threads[t].join();
  }
  delete[] w->threads;
  w->threads = NULL;
}

// Starts up to n workers; false when none could be started.
static bool workers_start(decode_workers* w, int n) {
  w->threads = new (std::nothrow) std::thread[n];
  if (w->threads == NULL) return false;
  w->nthreads = 0;
  for (int t = 0; t < n; t++) {
    try {
      w->threads[t] = std::thread(worker_main, w);
    } catch (...) {
      break;  // no more threads to be had: work with those there are
    }
    w->nthreads++;
  }
  if (w->nthreads > 0) return true;
  delete[] w->threads;
  w->threads = NULL;
  return false;
}

static void check_interrupt_here(void*) { R_CheckUserInterrupt(); }

// Whether the user asked to stop, found without leaving this frame (R takes
// the interrupt; the caller raises it again once the workers are joined).
static bool interrupted(void) { return !R_ToplevelExec(check_interrupt_here, NULL); }

static void workers_finalize(SEXP handle) {
  decode_workers* w = (decode_workers*)R_ExternalPtrAddr(handle);
  if (w == NULL) return;
  workers_stop(w);
  delete w;
  R_ClearExternalPtr(handle);
}

struct stream_read {
  decode_slot* slot;          // the one R's thread converts
  decode_workers* workers;    // NULL: R's thread decodes into `own`
  decode_slot* own;
  const stream_columns* cols;
  batch* b;
  frame_state* s;
  frame_fill* top;
  size_t start;
  int64_t* fail_row;
  void (*after_batch)(void* data, size_t used);
  void* after_data;
  bool ok;
  bool interrupt;
  R_xlen_t declined;  // with wire_only, the first row of a batch left to upb, or -1
};

// R's thread: the strings of text column j that were found and checked.
static bool finish_text(void* data, int j, R_xlen_t from, R_xlen_t k) {
  stream_read* t = (stream_read*)data;
  const vtl_batch_out* out = &t->cols->out;
  int c = 0;
  while (c < out->ntext && out->text[c].column != j) c++;
  if (c == out->ntext) return true;  // a plain column, written already
  const vtl_text_column* col = &out->text[c];
  const upb_StringView* texts = t->slot->texts + (size_t)c * t->b->batch_rows;
  const signed char* states = t->slot->text_states + (size_t)c * t->b->batch_rows;
  frame_state* s = t->s;
  for (R_xlen_t i = 0; i < k; i++) {
    check_interrupt(from + i);
    if (states[i] == VTL_TEXT_ABSENT) {
      SET_STRING_ELT(col->vector, from + i, NA_STRING);
      continue;
    }
    if (states[i] != VTL_TEXT_OK) {
      s->ctx->fail_kind = states[i];
      s->ctx->fail_field = upb_FieldDef_FullName(col->field);
      s->fail_row = from + i;
      return false;
    }
    if (!charge(s, text_bytes(s->ctx, kUpb_CType_String, texts[i].size), from + i)) return false;
    SET_STRING_ELT(col->vector, from + i, vtl_checked_char(texts[i]));
  }
  return true;
}

// The slot of the batch from `from` on, decoded: by R's thread, or by the
// workers (waited for, R's thread decoding batches no worker has taken
// meanwhile); NULL when the user interrupts the wait.
static decode_slot* next_slot(stream_read* t, R_xlen_t from) {
  decode_workers* w = t->workers;
  R_xlen_t n = (R_xlen_t)t->b->count;
  // An interrupt here leaves through the read's cleanup, which joins any
  // workers; below, with the lock held, it is only noted.
  R_CheckUserInterrupt();
  if (w == NULL) {
    decode_slot* slot = t->own;
    slot->from = from;
    slot->count = n - from < t->b->batch_rows ? n - from : t->b->batch_rows;
    decode_slot_rows(t->cols, slot);
    return slot;
  }
  decode_slot* slot = &w->slots[(from / t->b->batch_rows) % w->nslots];
  std::unique_lock<std::mutex> lock(w->mutex);
  while (!(slot->state == SLOT_DONE && slot->from == from)) {
    // Rather than wait, R's thread decodes a batch that no worker has
    // taken: when R has little to make (numbers), it decodes its share.
    decode_slot* taken = take_batch(w);
    if (taken != NULL) {
      decode_taken(w, taken, lock);
      continue;
    }
    w->done.wait_for(lock, std::chrono::milliseconds(100));
    if (slot->state == SLOT_DONE && slot->from == from) break;
    lock.unlock();
    bool stop = interrupted();
    lock.lock();
    if (stop) {
      t->interrupt = true;
      return NULL;
    }
  }
  return slot;
}

// R's thread: each batch in stream order, once its slot is decoded.
static SEXP stream_body(void* data) {
  stream_read* t = (stream_read*)data;
  decode_workers* w = t->workers;
  batch* b = t->b;
  R_xlen_t n = (R_xlen_t)b->count;
  for (R_xlen_t from = 0; from < n; from += t->b->batch_rows) {
    decode_slot* slot = next_slot(t, from);
    if (slot == NULL) return R_NilValue;
    if (t->cols->wire_only && !slot->direct) {
      t->declined = from;
      t->ok = false;
      return R_NilValue;
    }
    if (slot->deferred) {
      // In the call's arena, which holds this batch alone.
      vtl_budget* own = slot->work.budget;
      slot->work.budget = b->budget;
      decode_slot_upb(t->cols, slot);
      slot->work.budget = own;
    }
    if (slot->work.error != NULL) {
      b->error = slot->work.error;
      b->field = slot->work.field;
      b->index = (double)slot->failed + 1;
      b->consumed = (double)(slot->starts[slot->failed - from] - t->start);
      t->ok = false;
      return R_NilValue;
    }
    for (int k = 0; k < VTL_LOSS_KINDS; k++) {
      t->s->ctx->precision_loss[k] += slot->ctx.precision_loss[k];
    }
    t->s->ctx->unknown_enum += slot->ctx.unknown_enum;
    b->unknown_rows += slot->work.unknown_rows;
    t->slot = slot;
    if (!fill_rows(t->s, t->top, slot->rows, from, slot->count)) {
      *t->fail_row = t->s->fail_row;
      t->ok = false;
      return R_NilValue;
    }
    if (b->input_shrank != NULL && b->input_shrank->load()) {
      b->error = "input_changed";
      b->index = (double)from + 1;
      b->consumed = 0;
      t->ok = false;
      return R_NilValue;
    }
    if (t->after_batch != NULL && from + slot->count < n) {
      t->after_batch(t->after_data, slot->starts[slot->count]);
    }
    report_progress(t->s, (double)(slot->starts[slot->count - 1] - t->start),
                    (double)(from + slot->count));
    if (w != NULL) {
      {
        std::lock_guard<std::mutex> lock(w->mutex);
        slot->state = SLOT_FREE;
      }
      w->wake.notify_all();
    }
  }
  return R_NilValue;
}

static void stream_cleanup(void* data, Rboolean jump) {
  (void)jump;
  stream_read* t = (stream_read*)data;
  if (t->workers != NULL) workers_stop(t->workers);
}

// Sets up a slot for batches of b: a copy of b on the budget given.
static void slot_init(decode_slot* slot, const batch* b, vtl_budget* budget,
                      const vtl_build_ctx* ctx, int ntext) {
  memset(slot, 0, sizeof *slot);
  slot->work = *b;
  slot->work.budget = budget;
  slot->work.unknown_rows = 0;
  slot->work.error = NULL;
  slot->ctx = *ctx;
  memset(slot->ctx.precision_loss, 0, sizeof slot->ctx.precision_loss);
  slot->ctx.unknown_enum = 0;
  slot->rows = (const upb_Message**)R_alloc((size_t)b->batch_rows, sizeof(void*));
  slot->starts = (size_t*)R_alloc((size_t)b->batch_rows + 1, sizeof(size_t));
  slot->payloads = (size_t*)R_alloc((size_t)b->batch_rows, sizeof(size_t));
  slot->texts = (upb_StringView*)R_alloc((size_t)b->batch_rows * (ntext + 1), sizeof(upb_StringView));
  slot->text_states = (signed char*)R_alloc((size_t)b->batch_rows * (ntext + 1), 1);
  slot->state = SLOT_FREE;
}

// The most a batch of flat messages can make upb's arena take: each
// message's record, a copy of a short message's strings, and its unknown
// fields (a few times their bytes, closed enums' numbers encoded again),
// in blocks that at most double what the arena holds, on a kept block of at
// most 4 MiB. A budget above it is never reached by upb in any batch,
// whatever blocks earlier batches left; then a batch that upb does not
// decode fails no differently from one it does.
static double flat_batch_bound(const upb_MessageDef* m, double batch_rows, double batch_bytes) {
  double need = batch_rows * ((double)vtl_message_size(m) + 512) + 32 * batch_bytes;
  return 8 * need + 32.0 * 1048576;
}

// The data frame of a stream's rows, read a batch at a time, on nthreads
// threads (R's and nthreads - 1 workers); NULL on failure, with b's error
// set for a decode failure and ctx's (and *fail_row) for a conversion
// failure. wire: 0 to read with upb alone, 1 for the direct reader where
// its type and the budget allow; for tests, 2 where its type allows, and 3
// as 2 but a type or a batch it does not take is an internal error.
// after_batch, when given, is told how far the input has been used.
static SEXP frame_from_stream(batch* b, frame_state* s, frame_fill* top, size_t start,
                              int64_t* fail_row, void (*after_batch)(void* data, size_t used),
                              void* after_data, int nthreads, int wire) {
  R_xlen_t n = (R_xlen_t)b->count;
  const frame_plan* plan = top->plan;
  // The columns written outside R: plain values, and strings found there.
  stream_columns cols;
  memset(&cols, 0, sizeof cols);
  vtl_plain_column* plain =
      (vtl_plain_column*)R_alloc((size_t)plan->column_count + 1, sizeof(vtl_plain_column));
  vtl_text_column* text =
      (vtl_text_column*)R_alloc((size_t)plan->column_count + 1, sizeof(vtl_text_column));
  field_reader* plain_readers =
      (field_reader*)R_alloc((size_t)plan->column_count + 1, sizeof(field_reader));
  field_reader* text_readers =
      (field_reader*)R_alloc((size_t)plan->column_count + 1, sizeof(field_reader));
  bool* elsewhere = (bool*)R_alloc((size_t)plan->column_count + 1, sizeof(bool));
  bool all_elsewhere = plan->oneof_count == 0;
  for (int j = 0; j < plan->column_count; j++) {
    const frame_column* c = &plan->columns[j];
    int kind = c->kind == COLUMN_VALUES ? c->value_kind : -1;
    if (kind >= 0 && upb_FieldDef_CType(c->field) == kUpb_CType_String) {
      text_readers[cols.out.ntext] = c->reader;
      vtl_text_column* col = &text[cols.out.ntext++];
      col->field = c->field;
      col->presence = c->presence;
      col->column = j;
      col->vector = VECTOR_ELT(top->frame, j);
      elsewhere[j] = true;
      continue;
    }
    elsewhere[j] = kind >= 0 && vtl_kind_plain(s->ctx, kind);
    if (!elsewhere[j]) {
      all_elsewhere = false;
      continue;
    }
    SEXP column = VECTOR_ELT(top->frame, j);
    plain_readers[cols.out.nplain] = c->reader;
    vtl_plain_column* col = &plain[cols.out.nplain++];
    col->field = c->field;
    col->kind = kind;
    col->presence = c->presence;
    col->is_double = TYPEOF(column) == REALSXP;
    col->na_bits64 = vtl_is_int64_bits(column);
    col->data = vtl_vector_data(column);
  }
  cols.out.plain = plain;
  cols.out.text = text;
  cols.plain_readers = plain_readers;
  cols.text_readers = text_readers;
  if (wire != 0 && all_elsewhere && n > 0) {
    cols.wire = vtl_wire_plan_new(b->pool, b->row_type, s->ctx,
                                  (int)((unsigned)b->decode_options >> 16), &cols.out);
    if (wire == 1 && (double)b->budget->limit < flat_batch_bound(b->row_type, (double)b->batch_rows,
                                                       (double)b->batch_bytes)) {
      cols.wire = NULL;
    }
  }
  cols.wire_only = wire == 3;
  // Each batch that upb decodes may take up to the limit in its slot's
  // arena: with the caller's max_memory, one batch at a time, so that the
  // call stays within it whatever the threads. (The direct reader takes no
  // arena; a ceiling from the input's size covers the batches in flight.)
  if (cols.wire == NULL && b->caller_limit) nthreads = 1;
  cols.upb_on_r_thread = b->caller_limit && nthreads > 1;
  if (cols.wire_only && cols.wire == NULL && n > 0) {
    vtl_internal_error("the direct reader does not take %s", upb_MessageDef_FullName(b->row_type));
  }

  decode_workers* w = NULL;
  SEXP holder = R_NilValue, budgets = R_NilValue;
  int nslots = 0;
  decode_slot own;
  // A read of one batch stays on R's thread; a read of a few starts no
  // more threads than it has batches.
  R_xlen_t batches = (n + b->batch_rows - 1) / b->batch_rows;
  if (batches < nthreads) nthreads = (int)batches;
  if (nthreads > 1) {
    // Two slots a thread (R's thread decodes too), so that each has the
    // next batch ready.
    nslots = 2 * nthreads;
    if (nslots > batches + 1) nslots = (int)batches + 1;
    decode_slot* slots = (decode_slot*)R_alloc((size_t)nslots, sizeof(decode_slot));
    budgets = PROTECT(Rf_allocVector(VECSXP, nslots));
    for (int k = 0; k < nslots; k++) {
      // Each slot's arena draws on a budget of its own under the call's ceiling.
      vtl_budget* budget;
      SET_VECTOR_ELT(budgets, k, vtl_budget_new(&budget, (double)b->budget->limit));
      UNPROTECT(1);
      slot_init(&slots[k], b, budget, s->ctx, cols.out.ntext);
    }
    // The worker record is freed by a handle, whatever way the call ends.
    holder = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, workers_finalize, TRUE);
    w = new (std::nothrow) decode_workers();
    if (w != NULL) {
      R_SetExternalPtrAddr(holder, w);
      w->slots = slots;
      w->nslots = nslots;
      w->rows = n;
      w->next_from = 0;
      w->stop = false;
      w->cols = &cols;
      w->threads = NULL;
      w->nthreads = 0;
      if (!workers_start(w, nthreads - 1)) {
        workers_finalize(holder);
        w = NULL;
      }
    }
    if (w == NULL) {
      // No threads to be had: R's thread reads alone.
      for (int k = 0; k < nslots; k++) vtl_budget_release(VECTOR_ELT(budgets, k));
      nslots = 0;
    }
  } else {
    PROTECT(budgets);
    PROTECT(holder);
  }
  if (w == NULL) slot_init(&own, b, b->budget, s->ctx, cols.out.ntext);

  stream_read t = {NULL, w, &own, &cols, b, s, top, start, fail_row, after_batch,
                   after_data, true, false, -1};
  top->elsewhere = elsewhere;
  top->finish_elsewhere = finish_text;
  top->finish_data = &t;
  SEXP token = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(stream_body, &t, stream_cleanup, &t, token);
  UNPROTECT(1);
  if (w != NULL) workers_finalize(holder);
  for (int k = 0; k < nslots; k++) vtl_budget_release(VECTOR_ELT(budgets, k));
  top->elsewhere = NULL;
  top->finish_elsewhere = NULL;
  if (t.interrupt) Rf_error("the read was interrupted");
  if (t.declined >= 0) {
    vtl_internal_error("the direct reader left rows from %lld on to upb",
                       (long long)t.declined + 1);
  }
  bool ok = t.ok && fill_end(s, top);
  if (t.ok && !ok) *fail_row = -1;
  UNPROTECT(2);
  return ok ? top->frame : NULL;
}

// The data frame of the list or stream's rows, decoded and written a batch
// at a time; NULL on failure, with b's error set for a decode failure and
// ctx's (and *fail_row) for a conversion failure. after_batch, when given,
// is told how far a stream has been used.
static SEXP frame_in_batches(batch* b, frame_state* s, const frame_plan* plan, int mode,
                             size_t start, int64_t* fail_row,
                             void (*after_batch)(void* data, size_t used), void* after_data,
                             int threads, int wire) {
  R_xlen_t n = (R_xlen_t)b->count;
  frame_fill* top = fill_start_plan(s, plan, b->count);
  if (top == NULL) {
    *fail_row = -1;  // no row's fault
    return NULL;
  }
  PROTECT(top->frame);
  if (mode == 2) {
    SEXP frame = frame_from_stream(b, s, top, start, fail_row, after_batch, after_data, threads,
                                   wire);
    UNPROTECT(1);
    return frame;
  }
  const upb_Message** rows =
      (const upb_Message**)R_alloc((size_t)(n < b->batch_rows ? n : b->batch_rows) + 1,
                                   sizeof(void*));
  bool ok = true;
  for (R_xlen_t from = 0; from < n; from += b->batch_rows) {
    R_CheckUserInterrupt();
    R_xlen_t k = n - from < b->batch_rows ? n - from : b->batch_rows;
    if (from > 0 && !vtl_budget_renew(b->budget)) {
      b->error = b->budget->limit_hit ? "arena_limit" : "out_of_memory";
      b->index = (double)from + 1;
      ok = false;
      break;
    }
    R_xlen_t failed = 0;
    b->error = decode_rows(b, mode, from, k, NULL, NULL, rows, &failed);
    if (b->error != NULL) {
      b->index = (double)failed + 1;
      ok = false;
      break;
    }
    if (!fill_rows(s, top, rows, from, k)) {
      *fail_row = s->fail_row;
      ok = false;
      break;
    }
  }
  if (ok && !fill_end(s, top)) {
    *fail_row = -1;
    ok = false;
  }
  UNPROTECT(1);
  return ok ? top->frame : NULL;
}

// The top-level plan of a call: the type's own, or only the fields the
// option "fields" names (NULL: every field), in the type's order. NULL, with
// *unknown set to the name, when a name is no column of the type.
static frame_plan* top_plan(frame_state* s, const upb_MessageDef* m, SEXP options,
                            const char** unknown) {
  frame_plan* plan = plan_for(s, m);
  SEXP fields = vtl_option(options, "fields");
  if (fields == R_NilValue) return plan;
  if (TYPEOF(fields) != STRSXP) vtl_internal_error("decode option 'fields' must be names");
  R_xlen_t nnames = XLENGTH(fields);
  bool* wanted = (bool*)R_alloc((size_t)plan->column_count + 1, sizeof(bool));
  for (int j = 0; j < plan->column_count; j++) wanted[j] = false;
  for (R_xlen_t i = 0; i < nnames; i++) {
    const char* name = vtl_name_utf8(STRING_ELT(fields, i));
    int j = 0;
    while (j < plan->column_count &&
           (name == NULL || strcmp(CHAR(STRING_ELT(plan->names, j)), name) != 0)) {
      j++;
    }
    if (j == plan->column_count) {
      *unknown = name != NULL ? name : "NA";
      return NULL;
    }
    wanted[j] = true;
  }
  return plan_subset(s, plan, wanted);
}

// Where vtl_decode_df's rows come from, read from the options and the data.
SEXP vtl_decode_df(SEXP pool_handle, SEXP type, SEXP data, SEXP options) {
  const upb_MessageDef* m = row_type(pool_handle, type);
  if (m == NULL) return unknown_type_result();
  int mode = vtl_option_int(options, "mode");
  if (mode < 0 || mode > 2) vtl_internal_error("unknown decode mode %d", mode);
  if (TYPEOF(data) != (mode == 0 ? VECSXP : RAWSXP)) {
    vtl_internal_error(mode == 0 ? "data must be a list" : "data must be a raw vector");
  }
  frame_source source;
  memset(&source, 0, sizeof source);
  source.mode = mode;
  if (mode == 0) {
    source.list = data;
  } else {
    source.bytes = RAW(data);
    source.size = (size_t)XLENGTH(data);
  }
  // Stream mode reads on from `start`, so that a caller keeps one block
  // across the calls that a chunk_rows limit ends early.
  if (mode == 2) {
    double at = vtl_option_real(options, "start");
    if (!(at >= 0 && at <= (double)XLENGTH(data) && at == floor(at))) {
      vtl_internal_error("decode option 'start' must lie within the data");
    }
    source.start = (size_t)at;
  }
  return decode_frame(pool_handle, m, &source, options);
}

static SEXP decode_frame(SEXP pool_handle, const upb_MessageDef* m, const frame_source* in,
                         SEXP options) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);

  vtl_build_ctx ctx;
  vtl_build_ctx_init(&ctx, pool, options);
  int mode = in->mode;
  int max_depth = vtl_option_int(options, "max_depth");
  int threads = vtl_option_int(options, "threads");
  int wire = vtl_option_int(options, "wire");
  int batch_rows = vtl_option_int(options, "batch_rows");
  if (batch_rows < 1 || batch_rows > kBatchRows) {
    vtl_internal_error("decode option 'batch_rows' must be from 1 to %d", (int)kBatchRows);
  }
  double max_size = vtl_option_real(options, "max_size");
  double max_rows = vtl_option_real(options, "max_rows");
  double chunk_rows = vtl_option_real(options, "chunk_rows");
  double max_memory = vtl_option_real(options, "max_memory");
  size_t start = in->start;

  double input_bytes = 0, message_count = 1;
  if (mode == 0) {
    R_xlen_t n = XLENGTH(in->list);
    for (R_xlen_t i = 0; i < n; i++) {
      SEXP element = VECTOR_ELT(in->list, i);
      if (TYPEOF(element) != RAWSXP) {
        vtl_internal_error("element %lld of the data is not a raw vector", (long long)i + 1);
      }
      input_bytes += (double)XLENGTH(element);
    }
    message_count = (double)n;
  } else {
    input_bytes = (double)in->size - (double)start;
    // Every frame takes at least one byte.
    if (mode == 2) message_count = input_bytes;
  }

  vtl_build_share(&ctx, pool_handle);
  double ceiling = vtl_memory_limit(vtl_ceiling(pool, cache, m, input_bytes, message_count),
                                    max_memory);
  vtl_budget* budget;
  SEXP budget_handle = vtl_budget_new(&budget, ceiling);
  int levels = vtl_decode_levels(max_depth);
  if (budget->arena == NULL || levels < 1) {
    vtl_budget_release(budget_handle);
    UNPROTECT(1);
    return vtl_decode_df_result(R_NilValue, levels < 1 ? "max_depth" : "arena_limit", NULL, 0,
                                0, NULL, 0);
  }

  batch b;
  memset(&b, 0, sizeof b);
  b.pool = pool;
  b.budget = budget;
  // Strings may point into the input: it outlives the conversion.
  b.decode_options = vtl_depth_bits(levels) | kUpb_DecodeOption_AliasString;
  b.row_type = m;
  b.list = in->list;
  b.bytes = in->bytes;
  b.size = in->size;
  b.batch_rows = batch_rows;
  b.caller_limit = R_FINITE(max_memory) && max_memory >= 0;
  frame_state state;
  frame_state_start(&state, &ctx, ceiling);  // protects the holder
  state.presence_always = vtl_option_int(options, "presence") != 0;
  SEXP progress = vtl_option(options, "progress");
  if (progress != R_NilValue) {
    if (!Rf_isFunction(progress)) vtl_internal_error("decode option 'progress' must be a function");
    state.progress = progress;  // the options list keeps it alive
    state.progress_every = vtl_option_real(options, "progress_every");
  }
  const upb_Message** field_rows = NULL;
  const char* framing_error = NULL;  // stream mode: a fault after the rows
  double framing_index = 0, framing_consumed = 0;
  const char* unknown_field = NULL;
  frame_plan* plan = NULL;
  if (mode == 0) {
    b.count = (int64_t)XLENGTH(in->list);
  } else if (mode == 1) {
    field_rows = collect_field(&b, vtl_option(options, "field"), max_rows);
  } else {
    // The columns' cost of a row, before strings, tells a scan whether to
    // keep the pages of a mapped file for the decode.
    plan = top_plan(&state, b.row_type, options, &unknown_field);
    scan_release release = {in->after_batch, in->after_data, 0};
    if (plan != NULL) {
      // A string costs R its own vector besides its column's pointer.
      release.row_bytes = plan_row_bytes(&state, plan);
      for (int j = 0; j < plan->column_count; j++) {
        int kind = plan->columns[j].value_kind;
        if (kind == VTL_KIND_STRING || kind == VTL_KIND_BYTES) release.row_bytes += vector_bytes(0, 1);
      }
    }
    b.input_shrank = in->shrank;
    scan_stream(&b, start, max_size, max_rows, chunk_rows,
                in->after_batch != NULL ? &release : NULL);
    if (b.input_shrank != NULL && b.input_shrank->load()) {
      b.error = "input_changed";
      b.count = 0;
    }
    framing_error = b.error;
    framing_index = b.index;
    framing_consumed = b.consumed;
    b.error = NULL;
  }
  if (b.error != NULL) {
    vtl_budget_release(budget_handle);
    UNPROTECT(2);
    return vtl_decode_df_result(R_NilValue, b.error, b.field, b.index, b.consumed, NULL, 0);
  }

  if (mode != 2) plan = top_plan(&state, b.row_type, options, &unknown_field);
  if (plan == NULL) {
    vtl_budget_release(budget_handle);
    UNPROTECT(2);
    return vtl_decode_df_result(R_NilValue, "unknown_field", unknown_field, 0, 0, NULL, 0);
  }
  // The R objects get the same ceiling, and without a max_memory of the
  // caller's, each row its columns besides: rows may cost no input at all.
  double rows_bytes = (double)b.count * plan_row_bytes(&state, plan);
  if (!R_FINITE(max_memory) && !ISNAN(rows_bytes)) {
    state.r_limit = vtl_memory_cap(state.r_limit + rows_bytes, (double)budget->used);
  }
  int64_t fail_row = 0;
  SEXP frame;
  if (mode == 1) {
    frame_fill* f = fill_start_plan(&state, plan, b.count);
    frame = NULL;
    if (f != NULL) {
      PROTECT(f->frame);
      if (fill_rows(&state, f, field_rows, 0, f->rows) && fill_end(&state, f)) frame = f->frame;
      UNPROTECT(1);
    }
  } else {
    // Workers' stacks are smaller than R's: deep nesting is decoded on R's.
    if (levels > kWorkerLevels) threads = 1;
    frame = frame_in_batches(&b, &state, plan, mode, start, &fail_row, in->after_batch,
                             in->after_data, threads, wire);
  }
  if (frame == NULL || framing_error != NULL) {
    vtl_budget_release(budget_handle);
    UNPROTECT(2);
    if (frame != NULL) {
      return vtl_decode_df_result(R_NilValue, framing_error, NULL, framing_index,
                                  framing_consumed, NULL, 0);
    }
    if (b.error != NULL) {
      return vtl_decode_df_result(R_NilValue, b.error, b.field, b.index, b.consumed, NULL, 0);
    }
    // A value R cannot hold (bad text, which upb checks in proto3 strings
    // only, a NUL, a string too long) is located at its row like a message
    // that failed to decode; so is a row that takes the R objects past the
    // ceiling.
    if (fail_row < 0) {
      return vtl_decode_df_result(R_NilValue, vtl_fail_error(ctx.fail_kind), ctx.fail_field,
                                  0, 0, NULL, 0);
    }
    double index = mode == 1 ? 1 : (double)fail_row + 1;
    double offset = mode == 2 ? (double)(row_start(&b, fail_row) - start) : 0;
    return vtl_decode_df_result(R_NilValue, vtl_fail_error(ctx.fail_kind), ctx.fail_field,
                                index, offset, NULL, 0);
  }
  PROTECT(frame);
  vtl_budget_release(budget_handle);
  SEXP out = vtl_decode_df_result(frame, NULL, NULL, 0, b.consumed, ctx.precision_loss,
                                  ctx.unknown_enum, b.unknown_rows);
  UNPROTECT(3);
  return out;
}

// ---- reading a stream from a file --------------------------------------------------

// A byte range of a file, mapped into memory (read into it where mapping is
// not to be had), owned by an external pointer so that an R error cannot
// leak it.
struct file_range {
  unsigned char* base;  // what was mapped or allocated
  size_t base_size;
  size_t lead;          // bytes before the range's first byte (page alignment)
  bool mapped;
  size_t dropped;       // bytes of the range given back to the system so far
  // Set when the mapped file turned out shorter than the range: another
  // process truncated it during the read.
  std::atomic<bool> shrank;
  file_range* outer;    // the range guarded before this one, if any
};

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

static void file_range_finalize(SEXP handle) {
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
static void file_range_used(void* data, size_t used) {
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
static SEXP file_range_open(const char* path, double offset, double length, file_range** out,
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

// A length-delimited stream read whole into one data frame: from a raw
// vector, or from the regular file at a path (native encoding), mapped
// rather than read into R. options: those of vtl_decode_df's stream mode,
// with "offset" and "length" (the byte range, which the caller has checked
// against the size) in place of "start". The record is that of
// vtl_decode_df, with "unreadable" when the file cannot be read.
SEXP vtl_read_delimited(SEXP pool_handle, SEXP type, SEXP source, SEXP options) {
  const upb_MessageDef* m = row_type(pool_handle, type);
  if (m == NULL) return unknown_type_result();
  double offset = vtl_option_real(options, "offset");
  double length = vtl_option_real(options, "length");
  if (!(offset >= 0 && length >= 0 && offset == floor(offset) && length == floor(length))) {
    vtl_internal_error("decode options 'offset' and 'length' must be byte counts");
  }
  frame_source in;
  memset(&in, 0, sizeof in);
  in.mode = 2;
  if (TYPEOF(source) == RAWSXP) {
    if (offset + length > (double)XLENGTH(source)) {
      vtl_internal_error("the byte range must lie within the data");
    }
    in.bytes = RAW(source) + (size_t)offset;
    in.size = (size_t)length;
    return decode_frame(pool_handle, m, &in, options);
  }
  if (TYPEOF(source) != STRSXP || XLENGTH(source) != 1 || STRING_ELT(source, 0) == NA_STRING) {
    vtl_internal_error("source must be a raw vector or a path");
  }
  if (length > (double)SIZE_MAX / 2) vtl_internal_error("the byte range is too long");
  const char* path = R_ExpandFileName(Rf_translateChar(STRING_ELT(source, 0)));
  file_range* range;
  const char* error;
  SEXP handle = file_range_open(path, offset, length, &range, &error);
  if (error != NULL) {
    file_range_finalize(handle);
    UNPROTECT(1);
    return vtl_decode_df_result(R_NilValue, error, NULL, 0, 0, NULL, 0);
  }
  in.bytes = range->base != NULL ? range->base + range->lead : NULL;
  in.size = (size_t)length;
  in.after_batch = file_range_used;
  in.after_data = range;
  in.shrank = &range->shrank;
  SEXP out = PROTECT(decode_frame(pool_handle, m, &in, options));
  // Rows read from a file that shrank under the read may hold zeros for
  // what was cut: none of them is returned.
  bool shrank = range->shrank.load();
  file_range_finalize(handle);
  UNPROTECT(2);
  if (shrank) return vtl_decode_df_result(R_NilValue, "input_changed", NULL, 0, 0, NULL, 0);
  return out;
}

// ---- binding chunks ------------------------------------------------------------

static void* vector_values(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP: return LOGICAL(x);
    case INTSXP: return INTEGER(x);
    case REALSXP: return REAL(x);
    case CPLXSXP: return COMPLEX(x);
    default: return RAW(x);
  }
}

// One vector from vectors of one type, in order, with the first one's
// attributes (class, factor levels, time zone); NULL when the types differ
// or the first has names or dimensions, which R binds its own way. Values
// are copied once, without the copies that stripping and restoring each
// part's class would make in R.
SEXP vtl_bind_vectors(SEXP parts) {
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) == 0) {
    vtl_internal_error("parts must be a non-empty list");
  }
  R_xlen_t k = XLENGTH(parts);
  SEXP first = VECTOR_ELT(parts, 0);
  int type = TYPEOF(first);
  if (Rf_getAttrib(first, R_NamesSymbol) != R_NilValue ||
      Rf_getAttrib(first, R_DimSymbol) != R_NilValue) {
    return R_NilValue;
  }
  double total = 0;
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP part = VECTOR_ELT(parts, i);
    if (TYPEOF(part) != type) return R_NilValue;
    total += (double)XLENGTH(part);
  }
  size_t width;
  switch (type) {
    case LGLSXP: case INTSXP: width = sizeof(int); break;
    case REALSXP: width = sizeof(double); break;
    case CPLXSXP: width = sizeof(Rcomplex); break;
    case RAWSXP: width = 1; break;
    case STRSXP: case VECSXP: width = 0; break;
    default: return R_NilValue;
  }
  if (total > (double)R_XLEN_T_MAX) return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(type, (R_xlen_t)total));
  R_xlen_t at = 0;
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP part = VECTOR_ELT(parts, i);
    R_xlen_t n = XLENGTH(part);
    if (type == STRSXP) {
      for (R_xlen_t j = 0; j < n; j++) SET_STRING_ELT(out, at + j, STRING_ELT(part, j));
    } else if (type == VECSXP) {
      for (R_xlen_t j = 0; j < n; j++) SET_VECTOR_ELT(out, at + j, VECTOR_ELT(part, j));
    } else if (n > 0) {
      memcpy((char*)vector_values(out) + (size_t)at * width, vector_values(part),
             (size_t)n * width);
    }
    at += n;
  }
  SHALLOW_DUPLICATE_ATTRIB(out, first);
  UNPROTECT(1);
  return out;
}

// The rows of each element of a list that is a data frame, NA for any other
// element: one pass where R would call a function per element.
SEXP vtl_frame_rows(SEXP parts) {
  if (TYPEOF(parts) != VECSXP) vtl_internal_error("parts must be a list");
  R_xlen_t k = XLENGTH(parts);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, k));
  int* rows = INTEGER(out);
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP part = VECTOR_ELT(parts, i);
    rows[i] = Rf_inherits(part, "data.frame") ? (int)vtl_frame_row_count(part) : NA_INTEGER;
  }
  UNPROTECT(1);
  return out;
}

static bool same_attribute(SEXP a, SEXP b, SEXP symbol) {
  SEXP x = Rf_getAttrib(a, symbol), y = Rf_getAttrib(b, symbol);
  return x == y || R_compute_identical(x, y, 16);
}

// The number (from 1) of the first part that does not bind with the first
// one, or 0: data frames must have the first one's column names; other
// vectors its type, class, factor levels, time zone and units.
SEXP vtl_bind_mismatch(SEXP parts) {
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) == 0) {
    vtl_internal_error("parts must be a non-empty list");
  }
  static SEXP tzone = NULL, units = NULL;
  if (tzone == NULL) {
    tzone = Rf_install("tzone");
    units = Rf_install("units");
  }
  SEXP first = VECTOR_ELT(parts, 0);
  bool frames = Rf_inherits(first, "data.frame");
  R_xlen_t k = XLENGTH(parts);
  for (R_xlen_t i = 1; i < k; i++) {
    SEXP part = VECTOR_ELT(parts, i);
    // Attributes shared (as parts of one decode share them) are the same.
    if (ATTRIB(part) == ATTRIB(first) && TYPEOF(part) == TYPEOF(first)) continue;
    bool same = frames ? Rf_inherits(part, "data.frame") &&
                             same_attribute(part, first, R_NamesSymbol)
                       : TYPEOF(part) == TYPEOF(first) &&
                             same_attribute(part, first, R_ClassSymbol) &&
                             same_attribute(part, first, R_LevelsSymbol) &&
                             same_attribute(part, first, tzone) &&
                             same_attribute(part, first, units);
    if (!same) return Rf_ScalarInteger(i + 1 > INT_MAX ? INT_MAX : (int)(i + 1));
  }
  return Rf_ScalarInteger(0);
}

// Column j (from 1) of each of a list of data frames.
SEXP vtl_frame_column(SEXP frames, SEXP j) {
  if (TYPEOF(frames) != VECSXP || TYPEOF(j) != INTSXP || XLENGTH(j) != 1) {
    vtl_internal_error("frames must be a list and j one integer");
  }
  R_xlen_t k = XLENGTH(frames);
  int column = INTEGER(j)[0] - 1;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP frame = VECTOR_ELT(frames, i);
    if (TYPEOF(frame) != VECSXP || column < 0 || column >= XLENGTH(frame)) {
      vtl_internal_error("part %lld has no column %d", (long long)(i + 1), column + 1);
    }
    SET_VECTOR_ELT(out, i, VECTOR_ELT(frame, column));
  }
  UNPROTECT(1);
  return out;
}
