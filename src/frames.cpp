// Many messages at once: length-delimited framing, data frames built from
// decoded messages, and the batch decode routine.
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "vantel.h"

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
    uint64_t rest = len;
    while (rest >= 128) {
      *p++ = (unsigned char)((rest & 0x7F) | 0x80);
      rest >>= 7;
    }
    *p++ = (unsigned char)rest;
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
  COLUMN_FRAMES,    // repeated sub-message: a list of data frames
  COLUMN_REPEATED,  // other repeated fields: a list of vectors
  COLUMN_MAP,       // a list of named vectors
};

struct frame_column {
  const upb_FieldDef* field;
  const upb_MessageDef* sub;  // message type of COLUMN_NESTED and COLUMN_FRAMES
  column_kind kind;
  bool presence;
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
  frame_plan* next;
};

struct frame_state {
  vtl_build_ctx* ctx;
  frame_plan* plans;
  SEXP holder;  // pairlist keeping the plans' R objects alive
  PROTECT_INDEX holder_index;
  SEXP frame_class;
  int64_t fail_row;  // row (of the frame being built) whose value failed
};

static SEXP keep(frame_state* s, SEXP x) {
  PROTECT(x);
  MARK_NOT_MUTABLE(x);
  s->holder = Rf_cons(x, s->holder);
  REPROTECT(s->holder, s->holder_index);
  UNPROTECT(1);
  return x;
}

// Messages that are not well-known types become nested data frames.
static bool plain_message(const upb_MessageDef* sub) {
  return sub != NULL && vtl_well_known(sub) == kUpb_WellKnown_Unspecified;
}

static frame_column plan_column(const upb_FieldDef* f) {
  frame_column c;
  c.field = f;
  c.sub = upb_FieldDef_MessageSubDef(f);
  c.presence = upb_FieldDef_HasPresence(f);
  if (upb_FieldDef_IsMap(f)) {
    c.kind = COLUMN_MAP;
  } else if (upb_FieldDef_IsRepeated(f)) {
    c.kind = plain_message(c.sub) ? COLUMN_FRAMES : COLUMN_REPEATED;
  } else if (plain_message(c.sub) && upb_MessageDef_FieldCount(c.sub) > 0) {
    c.kind = COLUMN_NESTED;
  } else {
    c.kind = COLUMN_VALUES;
  }
  return c;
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
  for (int k = 0; k < nfields; k++) {
    plan->columns[k] = plan_column(upb_MessageDef_Field(m, k));
  }
  for (int k = 0; k < nexts; k++) plan->columns[nfields + k] = plan_column(exts[k]);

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

static SEXP build_frame(frame_state* s, const upb_MessageDef* m,
                        const upb_Message* const* rows, int64_t n);

static inline void check_interrupt(R_xlen_t i) {
  if ((i & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
}

// A data frame filled a batch of rows at a time: its vectors are made at
// full length first, and each batch writes its rows. A nested column's data
// frame is made only once a row has its message, since types may contain
// themselves; until then, and for good if no row has one, the column is NA.
struct frame_fill {
  const frame_plan* plan;
  SEXP frame;  // kept alive by the frame above it, the top one by the caller
  R_xlen_t rows;
  frame_fill** nested;  // per column: the nested frame, NULL while there is none
};

// Records a failure that belongs to no field, at row.
static void fail_frame(frame_state* s, int kind, R_xlen_t row) {
  s->ctx->fail_kind = kind;
  s->ctx->fail_field = NULL;
  s->fail_row = row;
}

// The fill of a frame of n rows of type m, every row still to be written;
// NULL on failure. Leaves the frame unprotected.
static frame_fill* fill_start(frame_state* s, const upb_MessageDef* m, int64_t n) {
  // Types may contain themselves: nesting is bounded by the C stack.
  if (!vtl_stack_ok()) {
    fail_frame(s, VTL_FAIL_DEPTH, 0);
    return NULL;
  }
  if (n > INT_MAX) {
    fail_frame(s, VTL_FAIL_FRAME, 0);
    return NULL;
  }
  const frame_plan* plan = plan_for(s, m);
  frame_fill* f = (frame_fill*)R_alloc(1, sizeof(frame_fill));
  f->nested = (frame_fill**)R_alloc((size_t)plan->column_count + 1, sizeof(frame_fill*));
  f->plan = plan;
  f->rows = (R_xlen_t)n;
  SEXP frame =
      PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)plan->column_count + plan->oneof_count));
  for (int j = 0; j < plan->column_count; j++) {
    const frame_column* c = &plan->columns[j];
    f->nested[j] = NULL;
    if (c->kind == COLUMN_NESTED) continue;  // NULL until there is a frame or NA
    SEXP column = c->kind == COLUMN_VALUES ? vtl_alloc_values(s->ctx, c->field, f->rows)
                                           : Rf_allocVector(VECSXP, f->rows);
    SET_VECTOR_ELT(frame, j, column);
    if (c->kind == COLUMN_VALUES) vtl_set_class(s->ctx, c->field, column);
  }
  for (int k = 0; k < plan->oneof_count; k++) {
    SET_VECTOR_ELT(frame, plan->column_count + k, Rf_allocVector(STRSXP, f->rows));
  }
  Rf_setAttrib(frame, R_NamesSymbol, plan->names);
  SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -(int)n;
  Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
  Rf_setAttrib(frame, R_ClassSymbol, s->frame_class);
  UNPROTECT(2);
  f->frame = frame;
  return f;
}

// Writes rows from .. from + k - 1 of a value column; rows NULL: all absent.
static bool fill_values(frame_state* s, const frame_column* c, SEXP vector,
                        const upb_Message* const* rows, R_xlen_t from, R_xlen_t k) {
  vtl_build_ctx* ctx = s->ctx;
  const upb_FieldDef* f = c->field;
  int kind = vtl_value_kind(f);
  for (R_xlen_t i = 0; i < k; i++) {
    check_interrupt(from + i);
    const upb_Message* msg = rows != NULL ? rows[i] : NULL;
    upb_MessageValue value = {};
    bool present = false;
    if (msg == NULL) {
      present = false;
    } else if (c->presence) {
      present = upb_Message_Has(msg, f);
      if (present) value = upb_Message_Get(msg, f);
    } else {
      value = upb_Message_Get(msg, f);
      present = ctx->defaults || !vtl_is_default(f, value);
    }
    if (!present) {
      vtl_set_na(ctx, f, vector, from + i);
    } else if (vtl_put_kind_value(ctx, kind, f, vector, from + i, value) != 0) {
      s->fail_row = from + i;
      return false;
    }
  }
  return true;
}

// The list kinds: a cell per row, NULL for rows without a message.
static bool fill_list(frame_state* s, const frame_column* c, SEXP list,
                      const upb_Message* const* rows, R_xlen_t from, R_xlen_t k) {
  if (rows == NULL) return true;  // the cells stay NULL
  vtl_build_ctx* ctx = s->ctx;
  const upb_FieldDef* f = c->field;
  for (R_xlen_t i = 0; i < k; i++) {
    check_interrupt(from + i);
    if (rows[i] == NULL) continue;
    upb_MessageValue value = upb_Message_Get(rows[i], f);
    SEXP cell;
    if (c->kind == COLUMN_MAP) {
      cell = vtl_build_map(ctx, f, value.map_val);
    } else if (c->kind == COLUMN_REPEATED) {
      cell = vtl_build_repeated(ctx, f, value.array_val);
    } else {
      size_t count = value.array_val ? upb_Array_Size(value.array_val) : 0;
      if (count > (size_t)INT_MAX) {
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
      subs[i] = msg != NULL && upb_Message_Has(msg, c->field)
                    ? upb_Message_Get(msg, c->field).msg_val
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
      // The rows before this batch had no message.
      ok = from == 0 || fill_rows(s, nested, NULL, 0, from);
    }
  }
  // Rows line up with ours, so a failing row needs no translation.
  if (ok && f->nested[j] != NULL) ok = fill_rows(s, f->nested[j], subs, from, k);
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
    bool ok;
    switch (c->kind) {
      case COLUMN_VALUES:
        ok = fill_values(s, c, VECTOR_ELT(f->frame, j), rows, from, k);
        break;
      case COLUMN_NESTED: ok = fill_nested(s, f, j, rows, from, k); break;
      default: ok = fill_list(s, c, VECTOR_ELT(f->frame, j), rows, from, k); break;
    }
    if (!ok) return false;
  }
  for (int o = 0; o < plan->oneof_count; o++) {
    fill_cases(plan, plan->oneofs[o], VECTOR_ELT(f->frame, plan->column_count + o), rows,
               from, k);
  }
  return true;
}

// Once every row is in: nested columns that no row had are NA.
static void fill_end(frame_fill* f) {
  for (int j = 0; j < f->plan->column_count; j++) {
    if (f->plan->columns[j].kind != COLUMN_NESTED) continue;
    if (f->nested[j] != NULL) {
      fill_end(f->nested[j]);
      continue;
    }
    SEXP column = Rf_allocVector(LGLSXP, f->rows);
    SET_VECTOR_ELT(f->frame, j, column);
    for (R_xlen_t i = 0; i < f->rows; i++) LOGICAL(column)[i] = NA_LOGICAL;
  }
}

static SEXP build_frame(frame_state* s, const upb_MessageDef* m,
                        const upb_Message* const* rows, int64_t n) {
  frame_fill* f = fill_start(s, m, n);
  if (f == NULL) return NULL;
  PROTECT(f->frame);
  bool ok = fill_rows(s, f, rows, 0, f->rows);
  if (ok) fill_end(f);
  UNPROTECT(1);
  return ok ? f->frame : NULL;
}

static void frame_state_start(frame_state* s, vtl_build_ctx* ctx) {
  s->ctx = ctx;
  s->plans = NULL;
  s->fail_row = 0;
  s->holder = R_NilValue;
  PROTECT_WITH_INDEX(s->holder, &s->holder_index);
  s->frame_class = keep(s, Rf_mkString("data.frame"));
}

// ---- batch decode ------------------------------------------------------------------

enum { kInterruptMask = 4095 };
// Rows decoded at a time in the list and stream modes: their messages share
// one arena, which is freed before the next batch, so memory and cache hold
// one batch rather than the whole input.
static const R_xlen_t kBatchRows = 4096;

// One call's decoding: where messages come from, and what became of them.
struct batch {
  const upb_DefPool* pool;
  vtl_budget* budget;
  int decode_options;
  const upb_MessageDef* row_type;
  int64_t count;
  // Stream mode: each row's first byte (its length prefix).
  size_t* starts;
  double consumed;
  // A failure: its error name, the failing message's number and field.
  const char* error;
  double index;
  const char* field;
};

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
  return vtl_decode_status_error(status, b->budget);
}

// One message whose repeated message field holds the rows: they are all in
// that message, so they are found at once.
static const upb_Message** collect_field(batch* b, SEXP data, SEXP field_option,
                                         double max_rows) {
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
  b->error = decode_one(b, outer, (const char*)RAW(data), (size_t)XLENGTH(data), &msg);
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
  for (size_t k = 0; k < count; k++) rows[k] = upb_Array_Get(array, k).msg_val;
  b->count = (int64_t)count;
  b->row_type = upb_FieldDef_MessageSubDef(f);
  return rows;
}

// Walks a length-delimited stream from byte `start` until chunk_rows rows
// or the first frame that is not all there; with starts, notes each row's
// first byte. The rows counted are those before the first fault of the
// framing, which is kept in b->error for after their decoding. Bytes
// consumed count from `start`.
static void scan_stream(batch* b, SEXP data, size_t start, double max_size, double max_rows,
                        double chunk_rows, size_t* starts) {
  const unsigned char* bytes = RAW(data);
  size_t end = (size_t)XLENGTH(data);
  size_t offset = start;
  int64_t rows = 0;
  // A data frame holds at most INT_MAX rows; the rest waits for a later call.
  while (offset < end && (double)rows < chunk_rows && rows < INT_MAX) {
    if ((rows & kInterruptMask) == kInterruptMask) R_CheckUserInterrupt();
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
    if (starts != NULL) starts[rows] = offset;
    rows++;
    offset = payload + (size_t)length;
  }
  b->count = rows;
  b->consumed = (double)(offset - start);
}

// Decodes rows from .. from + k - 1 of the list or stream into rows.
static const char* decode_rows(batch* b, SEXP data, int mode, R_xlen_t from, R_xlen_t k,
                               const upb_Message** rows, R_xlen_t* failed) {
  for (R_xlen_t i = 0; i < k; i++) {
    const char* payload;
    size_t len;
    if (mode == 0) {
      SEXP element = VECTOR_ELT(data, from + i);
      payload = (const char*)RAW(element);
      len = (size_t)XLENGTH(element);
    } else {
      size_t pos = b->starts[from + i];
      uint64_t length = 0;
      frame_next(RAW(data), (size_t)XLENGTH(data), &pos, &length);  // read once already
      payload = (const char*)RAW(data) + pos;
      len = (size_t)length;
    }
    upb_Message* msg = NULL;
    const char* error = decode_one(b, b->row_type, payload, len, &msg);
    if (error != NULL) {
      *failed = from + i;
      return error;
    }
    rows[i] = msg;
  }
  return NULL;
}

// The data frame of the list or stream's rows, decoded and written a batch
// at a time; NULL on failure, with b's error set for a decode failure and
// ctx's (and *fail_row) for a conversion failure.
static SEXP frame_in_batches(batch* b, frame_state* s, SEXP data, int mode, size_t start,
                             int64_t* fail_row) {
  R_xlen_t n = (R_xlen_t)b->count;
  frame_fill* top = fill_start(s, b->row_type, b->count);
  if (top == NULL) return NULL;
  PROTECT(top->frame);
  const upb_Message** rows =
      (const upb_Message**)R_alloc((size_t)(n < kBatchRows ? n : kBatchRows) + 1,
                                   sizeof(void*));
  bool ok = true;
  for (R_xlen_t from = 0; from < n; from += kBatchRows) {
    R_CheckUserInterrupt();
    R_xlen_t k = n - from < kBatchRows ? n - from : kBatchRows;
    if (from > 0 && !vtl_budget_renew(b->budget)) {
      b->error = b->budget->limit_hit ? "arena_limit" : "out_of_memory";
      b->index = (double)from + 1;
      ok = false;
      break;
    }
    R_xlen_t failed = 0;
    b->error = decode_rows(b, data, mode, from, k, rows, &failed);
    if (b->error != NULL) {
      b->index = (double)failed + 1;
      if (mode == 2) b->consumed = (double)(b->starts[failed] - start);
      ok = false;
      break;
    }
    if (!fill_rows(s, top, rows, from, k)) {
      *fail_row = s->fail_row;
      ok = false;
      break;
    }
  }
  if (ok) fill_end(top);
  UNPROTECT(1);
  return ok ? top->frame : NULL;
}

SEXP vtl_decode_df(SEXP pool_handle, SEXP type, SEXP data, SEXP options) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  const upb_MessageDef* m = vtl_find_type(pool, type);
  if (m == NULL) return vtl_decode_df_result(R_NilValue, "unknown_type", NULL, 0, 0, 0, 0);

  vtl_build_ctx ctx;
  vtl_build_ctx_init(&ctx, pool, options);
  int mode = vtl_option_int(options, "mode");
  int max_depth = vtl_option_int(options, "max_depth");
  double max_size = vtl_option_real(options, "max_size");
  double max_rows = vtl_option_real(options, "max_rows");
  double chunk_rows = vtl_option_real(options, "chunk_rows");
  double max_memory = vtl_option_real(options, "max_memory");
  if (mode < 0 || mode > 2) vtl_internal_error("unknown decode mode %d", mode);
  if (TYPEOF(data) != (mode == 0 ? VECSXP : RAWSXP)) {
    vtl_internal_error(mode == 0 ? "data must be a list" : "data must be a raw vector");
  }
  // Stream mode reads on from `start`, so that a caller keeps one block
  // across the calls that a chunk_rows limit ends early.
  size_t start = 0;
  if (mode == 2) {
    double at = vtl_option_real(options, "start");
    if (!(at >= 0 && at <= (double)XLENGTH(data) && at == floor(at))) {
      vtl_internal_error("decode option 'start' must lie within the data");
    }
    start = (size_t)at;
  }

  double input_bytes = 0, message_count = 1;
  if (mode == 0) {
    R_xlen_t n = XLENGTH(data);
    for (R_xlen_t i = 0; i < n; i++) {
      SEXP element = VECTOR_ELT(data, i);
      if (TYPEOF(element) != RAWSXP) {
        vtl_internal_error("element %lld of the data is not a raw vector", (long long)i + 1);
      }
      input_bytes += (double)XLENGTH(element);
    }
    message_count = (double)n;
  } else {
    input_bytes = (double)XLENGTH(data) - (double)start;
    // Every frame takes at least one byte.
    if (mode == 2) message_count = input_bytes;
  }

  vtl_build_share(&ctx, pool_handle);
  double ceiling = vtl_ceiling(pool, cache, m, input_bytes, message_count);
  if (!ISNAN(max_memory) && max_memory >= 0 && max_memory < ceiling) ceiling = max_memory;
  vtl_budget* budget;
  SEXP budget_handle = vtl_budget_new(&budget, ceiling);
  int levels = vtl_decode_levels(max_depth);
  if (budget->arena == NULL || levels < 1) {
    vtl_budget_release(budget_handle);
    UNPROTECT(1);
    return vtl_decode_df_result(R_NilValue, levels < 1 ? "max_depth" : "arena_limit", NULL, 0,
                                0, 0, 0);
  }

  batch b;
  memset(&b, 0, sizeof b);
  b.pool = pool;
  b.budget = budget;
  // Strings may point into the input: it outlives the conversion.
  b.decode_options = vtl_depth_bits(levels) | kUpb_DecodeOption_AliasString;
  b.row_type = m;
  frame_state state;
  frame_state_start(&state, &ctx);  // protects the holder
  const upb_Message** field_rows = NULL;
  const char* framing_error = NULL;  // stream mode: a fault after the rows
  double framing_index = 0, framing_consumed = 0;
  if (mode == 0) {
    b.count = (int64_t)XLENGTH(data);
  } else if (mode == 1) {
    field_rows = collect_field(&b, data, vtl_option(options, "field"), max_rows);
  } else {
    scan_stream(&b, data, start, max_size, max_rows, chunk_rows, NULL);
    b.starts = (size_t*)R_alloc((size_t)b.count + 1, sizeof(size_t));
    b.error = NULL;
    scan_stream(&b, data, start, max_size, max_rows, chunk_rows, b.starts);
    framing_error = b.error;
    framing_index = b.index;
    framing_consumed = b.consumed;
    b.error = NULL;
  }
  if (b.error != NULL) {
    vtl_budget_release(budget_handle);
    UNPROTECT(2);
    return vtl_decode_df_result(R_NilValue, b.error, b.field, b.index, b.consumed, 0, 0);
  }

  int64_t fail_row = 0;
  SEXP frame = mode == 1 ? build_frame(&state, b.row_type, field_rows, b.count)
                         : frame_in_batches(&b, &state, data, mode, start, &fail_row);
  if (frame == NULL || framing_error != NULL) {
    vtl_budget_release(budget_handle);
    UNPROTECT(2);
    if (frame != NULL) {
      return vtl_decode_df_result(R_NilValue, framing_error, NULL, framing_index,
                                  framing_consumed, 0, 0);
    }
    if (b.error != NULL) {
      return vtl_decode_df_result(R_NilValue, b.error, NULL, b.index, b.consumed, 0, 0);
    }
    // upb checks UTF-8 in proto3 strings only, so bad text elsewhere is
    // found here; it is reported like a message that failed to decode.
    if (ctx.fail_kind == VTL_FAIL_BAD_UTF8) {
      double index = mode == 1 ? 1 : (double)fail_row + 1;
      double offset = mode == 2 ? (double)(b.starts[fail_row] - start) : 0;
      return vtl_decode_df_result(R_NilValue, "invalid_utf8", ctx.fail_field, index,
                                  offset, 0, 0);
    }
    return vtl_decode_df_result(R_NilValue, vtl_fail_error(ctx.fail_kind), ctx.fail_field,
                                0, b.consumed, 0, 0);
  }
  PROTECT(frame);
  vtl_budget_release(budget_handle);
  SEXP out = vtl_decode_df_result(frame, NULL, NULL, 0, b.consumed, ctx.precision_loss,
                                  ctx.unknown_enum);
  UNPROTECT(3);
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
