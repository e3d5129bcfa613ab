// Length-delimited framing and gzip members: the bytes of a stream as the
// writers make them, and the length prefix as the readers walk it. Calls
// the ground floor only.
#include "frames.h"

// ---- length-delimited framing ----------------------------------------------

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
  if (total > kMaxStreamBytes) return R_NilValue;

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

// Reads the length prefix of the frame at *pos in a stream of end bytes. On
// FRAME_COMPLETE, *length is the payload's length and *pos its first byte;
// whether the payload is all there is the caller's test.
frame_status frame_next(const unsigned char* data, size_t end, size_t* pos,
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

// ---- gzip members ----------------------------------------------------------------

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
