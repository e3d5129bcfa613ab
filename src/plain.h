// Plain values (numbers, logicals, enum codes, times) as R holds them:
// the conversions that write them into a vector's memory without calling
// R, inline for the loops that write a column a value at a time. Used by
// to_r.cpp, frames.cpp, frame_read.cpp, stream_batches.cpp and wire.cpp.
#ifndef VANTEL_PLAIN_H
#define VANTEL_PLAIN_H

#include <limits.h>
#include <math.h>

#include "vantel.h"

// What a field's values are on their way into R (vtl_value_kind).
enum vtl_kind {
  VTL_KIND_BOOL, VTL_KIND_FLOAT, VTL_KIND_DOUBLE, VTL_KIND_INT32, VTL_KIND_UINT32,
  VTL_KIND_INT64, VTL_KIND_UINT64, VTL_KIND_ENUM, VTL_KIND_STRING, VTL_KIND_BYTES,
  VTL_KIND_TIMESTAMP, VTL_KIND_DURATION, VTL_KIND_WRAPPER, VTL_KIND_MESSAGE
};

static const uint64_t kTwo53 = 9007199254740992ULL;
static const uint64_t kInt64NaBits = 0x8000000000000000ULL;

// Whether a double loses bits of this magnitude.
inline bool vtl_magnitude_inexact(uint64_t magnitude) {
  if (magnitude <= kTwo53) return false;
  magnitude >>= __builtin_ctzll(magnitude);
  return magnitude >= kTwo53;
}

inline double vtl_bits_as_double(uint64_t bits) {
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

// Every NaN as R's NaN (not its NA, which is a NaN too).
inline double vtl_clean_nan(double d) { return ISNAN(d) ? R_NaN : d; }

// 64-bit integers as doubles or integer64 bits (not as text).
inline double vtl_int64_value(vtl_build_ctx* ctx, int64_t v) {
  if (ctx->int64 == 2) {
    if ((uint64_t)v == kInt64NaBits) ctx->precision_loss[VTL_LOSS_INT64] += 1;
    return vtl_bits_as_double((uint64_t)v);
  }
  uint64_t magnitude = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
  if (vtl_magnitude_inexact(magnitude)) ctx->precision_loss[VTL_LOSS_INT64] += 1;
  return (double)v;
}

inline double vtl_uint64_value(vtl_build_ctx* ctx, uint64_t v) {
  if (ctx->int64 == 2) {
    if (v >= kInt64NaBits) {
      ctx->precision_loss[VTL_LOSS_INT64] += 1;
      v = kInt64NaBits;
    }
    return vtl_bits_as_double(v);
  }
  if (vtl_magnitude_inexact(v)) ctx->precision_loss[VTL_LOSS_INT64] += 1;
  return (double)v;
}

// -2^31 is R's integer NA: exact only as a double.
inline void vtl_put_int32(vtl_build_ctx* ctx, void* data, R_xlen_t i, int32_t v) {
  if (ctx->int32_double) {
    ((double*)data)[i] = (double)v;
    return;
  }
  if (v == INT_MIN) ctx->precision_loss[VTL_LOSS_INT32] += 1;
  ((int*)data)[i] = v;  // INT_MIN is R's NA already
}

// An enum number's factor code: its value's place in the enum from 1, or NA
// (counted) for a number the enum does not name.
inline int vtl_enum_code(vtl_build_ctx* ctx, const upb_EnumDef* e, int32_t number) {
  const upb_EnumValueDef* v = upb_EnumDef_FindValueByNumber(e, number);
  if (v == NULL) {
    ctx->unknown_enum += 1;
    return NA_INTEGER;
  }
  return (int)upb_EnumValueDef_Index(v) + 1;
}

// An enum as a factor's code or as its number.
inline void vtl_put_enum(vtl_build_ctx* ctx, const upb_FieldDef* f, void* data, R_xlen_t i,
                         int32_t number) {
  if (ctx->enums == 1) {
    vtl_put_int32(ctx, data, i, number);
    return;
  }
  ((int*)data)[i] = vtl_enum_code(ctx, upb_FieldDef_EnumSubDef(f), number);
}

// A Timestamp's or Duration's seconds and nanos as R's seconds, counting a
// precision loss when the seconds are beyond what a double holds exactly.
double vtl_time_value(vtl_build_ctx* ctx, int64_t seconds, int32_t nanos, bool timestamp);

#endif
