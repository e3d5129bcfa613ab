// Message to R values: the mapping of every protobuf value, message,
// repeated field, map and well-known type onto R vectors.
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plain.h"

// Records the first failure of a conversion: its kind and field.
static void record_failure(vtl_build_ctx* ctx, int kind, const upb_FieldDef* f) {
  // Callers return at once after recording, so the failure that ends the conversion is the one
  // that stays here.
  ctx->fail_kind = kind;
  // Keeps upb's own pointer to the full name, not a copy, so it must be read while the pool lives.
  // Depth failures pass no field and leave NULL.
  ctx->fail_field = f ? upb_FieldDef_FullName(f) : NULL;
}

// Checks the text before R sees it. A failed check is recorded and comes back as C NULL, which
// callers must pass on; R_NilValue is a different thing, a valid result. The returned CHARSXP is
// unprotected, so it has to be stored before the next allocation.
static SEXP make_char(vtl_build_ctx* ctx, upb_StringView text,
                      const upb_FieldDef* f) {
  int failure = vtl_text_check(text);
  if (failure != 0) {
    record_failure(ctx, failure, f);
    return NULL;
  }
  return vtl_checked_char(text);
}

// ---- shared objects ------------------------------------------------------------

void vtl_build_ctx_init(vtl_build_ctx* ctx, const upb_DefPool* pool, SEXP options) {
  // Clears the shared table, the loss counters and keep_unknown as well as the options, so
  // vtl_build_share and any change to those fields must come after this call.
  memset(ctx, 0, sizeof *ctx);
  ctx->pool = pool;
  static const char* const wanted[] = {"int64", "enums",  "defaults",
                                       "bytes_base64", "int32", "times"};
  // Slot i of found answers name i of wanted. A new option needs the same position in both, and a
  // larger count here and in the call.
  SEXP found[6];
  vtl_options_find(options, wanted, 6, found);
  ctx->int64 = vtl_option_number_int(found[0], wanted[0]);
  ctx->enums = vtl_option_number_int(found[1], wanted[1]);
  ctx->defaults = vtl_option_number_int(found[2], wanted[2]);
  ctx->bytes_base64 = vtl_option_number_int(found[3], wanted[3]);
  ctx->int32_double = vtl_option_number_int(found[4], wanted[4]);
  ctx->times = vtl_option_number_int(found[5], wanted[5]);
}

// Optional step after vtl_build_ctx_init. Without it ctx->shared stays NULL, the cache functions
// do nothing, and names, levels and classes are built afresh at each use. The keys are mostly
// addresses of definitions, so the table must belong to the pool that owns them.
void vtl_build_share(vtl_build_ctx* ctx, SEXP pool_handle) {
  ctx->shared = vtl_pool_shared(pool_handle, &ctx->shared_holder);
}

// Open addressing with linear probing: gives the slot that holds key, or the empty slot where it
// would go. The mask needs a capacity that is a power of two, and the loop ends on a missing key
// only if some slot is empty; cache_put keeps both true.
static R_xlen_t cache_slot(const void* const* keys, R_xlen_t capacity, const void* key) {
  // Dropping the low three bits sends neighbouring byte addresses, such as those in shared_keys or
  // a type's address and the byte after it, to the same starting slot. The probe compares whole
  // pointers, so they still get slots of their own.
  R_xlen_t slot = (R_xlen_t)((((uintptr_t)key >> 3) * 0x9E3779B97F4A7C15ULL) >> 40) &
                  (capacity - 1);
  while (keys[slot] != NULL && keys[slot] != key) slot = (slot + 1) & (capacity - 1);
  return slot;
}

// Gives C NULL for a miss or when there is no table. A hit is kept alive by the list in
// shared_holder, so callers need not protect it while its entry stays in place.
static SEXP cache_get(vtl_build_ctx* ctx, const void* key) {
  vtl_shared* shared = ctx->shared;
  if (shared == NULL || shared->keys == NULL) return NULL;
  R_xlen_t slot = cache_slot(shared->keys, shared->capacity, key);
  if (shared->keys[slot] != key) return NULL;
  return VECTOR_ELT(VECTOR_ELT(ctx->shared_holder, 0), slot);
}

// Stores value under key (when there is a table) and gives value back. The
// values are shared between calls, so R copies them before any change.
static SEXP cache_put(vtl_build_ctx* ctx, const void* key, SEXP value) {
  vtl_shared* shared = ctx->shared;
  if (shared == NULL) return value;
  PROTECT(value);
  // Set before the value is handed out, since one object can end up as an attribute or name of
  // many results.
  MARK_NOT_MUTABLE(value);
  // Keeps the table at most half full. With 64 slots the 32nd entry still fits (2 * 32 is not over
  // 64), while the next put sees 2 * 33 = 66 and doubles the table to 128.
  if (shared->keys == NULL || 2 * (shared->count + 1) > shared->capacity) {
    R_xlen_t capacity = shared->keys != NULL ? shared->capacity * 2 : 64;
    // The R list first: if R runs out of memory, nothing of C's is lost.
    SEXP values = PROTECT(Rf_allocVector(VECSXP, capacity));
    const void** keys = (const void**)calloc((size_t)capacity, sizeof(void*));
    // Without memory for the keys the old table stays as it was and the value is returned
    // unshared; the conversion goes on.
    if (keys == NULL) {
      UNPROTECT(2);
      return value;
    }
    SEXP old_values = VECTOR_ELT(ctx->shared_holder, 0);
    // Slots depend on the capacity, so old entries are hashed again into the new arrays. Keys and
    // values move together, as slot i of one belongs to slot i of the other.
    for (R_xlen_t i = 0; shared->keys != NULL && i < shared->capacity; i++) {
      if (shared->keys[i] == NULL) continue;
      R_xlen_t slot = cache_slot(keys, capacity, shared->keys[i]);
      keys[slot] = shared->keys[i];
      SET_VECTOR_ELT(values, slot, VECTOR_ELT(old_values, i));
    }
    free((void*)shared->keys);
    shared->keys = keys;
    shared->capacity = capacity;
    // From here the holder keeps the new list alive, which is why its own protection can be
    // dropped on the next line. The C fields and this list must change together.
    SET_VECTOR_ELT(ctx->shared_holder, 0, values);
    UNPROTECT(1);
  }
  R_xlen_t slot = cache_slot(shared->keys, shared->capacity, key);
  // Storing under a key already present replaces its value and leaves the count alone;
  // regular_names relies on this when it renews its entries.
  if (shared->keys[slot] == NULL) shared->count++;
  shared->keys[slot] = key;
  SET_VECTOR_ELT(VECTOR_ELT(ctx->shared_holder, 0), slot, value);
  UNPROTECT(1);
  return value;
}

// Keyed by the field's definition, so a field's name becomes an R string once per table instead of
// once per message.
static SEXP field_name(vtl_build_ctx* ctx, const upb_FieldDef* f) {
  SEXP name = cache_get(ctx, f);
  return name ? name : cache_put(ctx, f, vtl_utf8_char(upb_FieldDef_Name(f)));
}

// Keys for the shared attribute values: distinct addresses in one array.
enum {
  KEY_FACTOR, KEY_INTEGER64, KEY_POSIXCT, KEY_UTC, KEY_SECS, KEY_DIFFTIME,
  KEY_NANOTIME, KEY_NANODURATION, KEY_COUNT
};
static char shared_keys[KEY_COUNT];

// One string vector per key, so a key must go with the same text wherever it is used.
static SEXP shared_string(vtl_build_ctx* ctx, const void* key, const char* text) {
  SEXP value = cache_get(ctx, key);
  return value ? value : cache_put(ctx, key, Rf_mkString(text));
}

static const char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Largest byte count whose base64 text still fits an R string.
static const size_t kMaxBase64Input = 1610612733;

static SEXP base64_char(vtl_build_ctx* ctx, upb_StringView bytes,
                        const upb_FieldDef* f) {
  // The limit comes from R's int string lengths: 1610612733 bytes make 4 * 536870911 = 2147483644
  // characters, which fits, and one byte more would make 2147483648, past INT_MAX. This check is
  // also what makes the cast of out_len to int hold below.
  if (bytes.size > kMaxBase64Input) {
    record_failure(ctx, VTL_FAIL_TOO_LONG, f);
    return NULL;
  }
  if (bytes.size == 0) return R_BlankString;
  // Each started group of three bytes gives four characters: 1 byte gives 4, 3 bytes give 4, and 4
  // bytes give 8. The scratch buffer has one more for the closing NUL.
  size_t out_len = 4 * ((bytes.size + 2) / 3);
  vtl_scratch_mark mark = vtl_scratch_save(&ctx->scratch);
  char* out = (char*)vtl_scratch_take(&ctx->scratch, out_len + 1);
  const unsigned char* in = (const unsigned char*)bytes.data;
  size_t i = 0, o = 0;
  for (; i + 3 <= bytes.size; i += 3) {
    // Three bytes fill the low 24 bits of v, so v >> 18 is at most 63 and needs no mask, unlike
    // the three lookups after it.
    uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
    out[o++] = kBase64[v >> 18];
    out[o++] = kBase64[(v >> 12) & 63];
    out[o++] = kBase64[(v >> 6) & 63];
    out[o++] = kBase64[v & 63];
  }
  size_t rest = bytes.size - i;
  if (rest > 0) {
    // One or two bytes are left, padded with zero bits and then with '='. The single byte 0x4D
    // gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
    uint32_t v = (uint32_t)in[i] << 16;
    if (rest == 2) v |= (uint32_t)in[i + 1] << 8;
    out[o++] = kBase64[v >> 18];
    out[o++] = kBase64[(v >> 12) & 63];
    out[o++] = rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  // R copies the characters into its own string, so the scratch memory can be released right
  // after.
  SEXP text = Rf_mkCharLenCE(out, (int)out_len, CE_UTF8);
  vtl_scratch_release(&ctx->scratch, mark);
  return text;
}

// ---- value kinds ----------------------------------------------------------


static vtl_kind field_kind(const upb_FieldDef* f) {
  // Sorts by the type of one element: a repeated field has the kind of its items, and a map field,
  // whose items are entry messages, counts as a message. Message types are then split further, as
  // times and wrappers become plain vectors instead of lists.
  switch (upb_FieldDef_CType(f)) {
    case kUpb_CType_Bool: return VTL_KIND_BOOL;
    case kUpb_CType_Float: return VTL_KIND_FLOAT;
    case kUpb_CType_Double: return VTL_KIND_DOUBLE;
    case kUpb_CType_Int32: return VTL_KIND_INT32;
    case kUpb_CType_UInt32: return VTL_KIND_UINT32;
    case kUpb_CType_Int64: return VTL_KIND_INT64;
    case kUpb_CType_UInt64: return VTL_KIND_UINT64;
    case kUpb_CType_Enum: return VTL_KIND_ENUM;
    case kUpb_CType_String: return VTL_KIND_STRING;
    case kUpb_CType_Bytes: return VTL_KIND_BYTES;
    case kUpb_CType_Message: break;
  }
  upb_WellKnown w = vtl_well_known(upb_FieldDef_MessageSubDef(f));
  if (w == kUpb_WellKnown_Timestamp) return VTL_KIND_TIMESTAMP;
  if (w == kUpb_WellKnown_Duration) return VTL_KIND_DURATION;
  if (vtl_is_wrapper(w)) return VTL_KIND_WRAPPER;
  return VTL_KIND_MESSAGE;
}

// A wrapper-typed field stands for its wrapper's field 1.
static const upb_FieldDef* wrapped_field(const upb_FieldDef* f) {
  return upb_MessageDef_FindFieldByNumber(upb_FieldDef_MessageSubDef(f), 1);
}

static const upb_FieldDef* value_field(const upb_FieldDef* f) {
  // Allocation, class and NA all go through this, so a wrapper-typed field gets the same vector as
  // its bare scalar. One step is enough because field 1 of a wrapper is itself a scalar.
  return field_kind(f) == VTL_KIND_WRAPPER ? wrapped_field(f) : f;
}

// ---- numbers ----------------------------------------------------------------

// 64-bit integers as decimal text.
static SEXP int64_char(int64_t v) {
  // The longest 64-bit numbers take 20 characters, -9223372036854775808 among them, so 32 leaves
  // room to spare.
  char text[32];
  snprintf(text, sizeof text, "%lld", (long long)v);
  return Rf_mkChar(text);
}

static SEXP uint64_char(uint64_t v) {
  char text[32];
  snprintf(text, sizeof text, "%llu", (unsigned long long)v);
  return Rf_mkChar(text);
}

static SEXP enum_name(vtl_build_ctx* ctx, const upb_FieldDef* f, int32_t number) {
  const upb_EnumValueDef* v =
      upb_EnumDef_FindValueByNumber(upb_FieldDef_EnumSubDef(f), number);
  // A number without a name becomes NA and is counted, so the conversion goes on and the caller
  // can still learn of it.
  if (v == NULL) ctx->unknown_enum += 1;
  return v ? vtl_utf8_char(upb_EnumValueDef_Name(v)) : NA_STRING;
}

// Nanoseconds as integer64 bits (nanotime, nanoduration): NA, counted, when
// they pass what 64 bits hold (about 292 years from 1970).
static double time_nanos(vtl_build_ctx* ctx, int64_t seconds, int32_t nanos) {
  int64_t total;
  // The last test refuses a sum that fits but whose bits are integer64's own NA, which would
  // otherwise pass as a missing value uncounted. At the upper end 9223372036 s and 854775807 ns is
  // the last time that fits.
  if (__builtin_mul_overflow(seconds, (int64_t)1000000000, &total) ||
      __builtin_add_overflow(total, (int64_t)nanos, &total) || (uint64_t)total == kInt64NaBits) {
    ctx->precision_loss[VTL_LOSS_TIME] += 1;
    return vtl_bits_as_double(kInt64NaBits);
  }
  // The double only carries the integer's bits; arithmetic on it as a double would give nonsense.
  return vtl_bits_as_double((uint64_t)total);
}

// Gives a time as R stores it: integer64 bits when times is 1, otherwise seconds as a double with
// whole microseconds. A value that cannot be kept exactly is still returned, and adds one to the
// time loss counter.
double vtl_time_value(vtl_build_ctx* ctx, int64_t seconds, int32_t nanos, bool timestamp) {
  if (ctx->times == 1) return time_nanos(ctx, seconds, nanos);
  // Whole microseconds in the form encoding writes back: from 0 up to a
  // second for a Timestamp, of the sign of the whole for a Duration. Then a
  // value decoded, encoded and decoded again is the same double, whatever
  // form (negative nanos, a second or more of nanos) the input had.
  int64_t micros = (int64_t)nearbyint(nanos / 1000.0);
  bool exact = nanos % 1000 == 0 && seconds >= -(int64_t)kTwo53 && seconds <= (int64_t)kTwo53;
  int64_t whole, rest;
  // Moves full seconds out of the fraction: 1500000000 ns are 1500000 micros, which add 1 to the
  // seconds and leave 500000. If the seconds would overflow, both parts stay as they came.
  if (!__builtin_add_overflow(seconds, micros / 1000000, &whole)) {
    rest = micros % 1000000;
    int64_t step = 0;
    // Borrows or returns one second to fix the sign. A Timestamp of 10 s and -250000 micros
    // becomes 9 s and 750000. A Duration of -2 s and 500000 micros becomes -1 s and -500000, the
    // same -1.5 s. A Duration with zero whole seconds keeps the sign of its fraction.
    if (rest < 0 && (timestamp || whole > 0)) step = -1;
    if (rest > 0 && !timestamp && whole < 0) step = 1;
    if (!__builtin_add_overflow(whole, step, &whole)) {
      seconds = whole;
      micros = rest - step * 1000000;
    }
  }
  double value = (double)micros / 1000000.0 + (double)seconds;
  // Far from 1970 a double's steps are coarser than a microsecond: the
  // value is exact when the encoder gives back the same seconds and nanos.
  if (exact) {
    double back_seconds, back_nanos;
    vtl_time_split(value, timestamp, true, &back_seconds, &back_nanos);
    // Compares with the adjusted seconds and micros, not with the input, because the adjusted form
    // is what encoding writes. Another spelling of the same time is therefore not counted as a
    // loss.
    exact = back_seconds == (double)seconds && back_nanos == (double)(micros * 1000);
  }
  if (!exact) ctx->precision_loss[VTL_LOSS_TIME] += 1;
  return value;
}

static double time_seconds(vtl_build_ctx* ctx, const upb_Message* msg,
                           const upb_MessageDef* m, bool timestamp) {
  // An absent message reads as time zero. The double 0 has no bit set, so it is also zero when the
  // vector holds integer64 bits.
  if (msg == NULL) return 0;
  int64_t seconds =
      upb_Message_Get(msg, upb_MessageDef_FindFieldByNumber(m, 1)).int64_val;
  int32_t nanos =
      upb_Message_Get(msg, upb_MessageDef_FindFieldByNumber(m, 2)).int32_val;
  return vtl_time_value(ctx, seconds, nanos, timestamp);
}

// ---- vectors of field values -------------------------------------------------

SEXP vtl_alloc_values(vtl_build_ctx* ctx, const upb_FieldDef* f, R_xlen_t n) {
  return Rf_allocVector(vtl_value_type(ctx, f), n);
}

// Picks the storage for a field's values. It has to agree with vtl_kind_plain and the put
// functions: they write through int or double pointers, or with the string or list setters,
// without looking at the vector's type again.
SEXPTYPE vtl_value_type(const vtl_build_ctx* ctx, const upb_FieldDef* f) {
  SEXPTYPE type = VECSXP;
  switch (field_kind(value_field(f))) {
    case VTL_KIND_BOOL: type = LGLSXP; break;
    case VTL_KIND_FLOAT:
    case VTL_KIND_DOUBLE:
    // uint32 reaches 4294967295, twice what an R integer holds, but a double keeps each such value
    // exactly.
    case VTL_KIND_UINT32:
    case VTL_KIND_TIMESTAMP:
    case VTL_KIND_DURATION: type = REALSXP; break;
    // R's integer NA has the bit pattern of -2147483648, a legal int32 value; storing as double
    // keeps the two apart.
    case VTL_KIND_INT32: type = ctx->int32_double ? REALSXP : INTSXP; break;
    case VTL_KIND_INT64:
    // Text when int64 is 1. Otherwise the storage is a double, whose eight bytes hold either a
    // number or, when int64 is 2, the integer's bits under class integer64.
    case VTL_KIND_UINT64: type = ctx->int64 == 1 ? STRSXP : REALSXP; break;
    case VTL_KIND_ENUM:
      // Names when enums is 2, numbers when it is 1, and a factor when it is 0. The int32_double
      // option reaches the numbers alone, since a factor must be stored as integers.
      type = ctx->enums == 2 ? STRSXP : ctx->enums == 1 && ctx->int32_double ? REALSXP : INTSXP;
      break;
    case VTL_KIND_STRING: type = STRSXP; break;
    case VTL_KIND_BYTES: type = ctx->bytes_base64 ? STRSXP : VECSXP; break;
    case VTL_KIND_WRAPPER:
    case VTL_KIND_MESSAGE: type = VECSXP; break;
  }
  return type;
}

int vtl_value_kind(const upb_FieldDef* f) { return field_kind(f); }

// Looks the kind up on each call. Loops over many values of one field can take it once and call
// vtl_put_kind_value instead. The result is 0, or -1 with the failure recorded in ctx.
int vtl_put_value(vtl_build_ctx* ctx, const upb_FieldDef* f, SEXP vector,
                  R_xlen_t i, upb_MessageValue value) {
  return vtl_put_kind_value(ctx, field_kind(f), f, vector, i, value);
}

// Tells whether a kind can be written straight into the vector's data. The kinds and options that
// give true are those for which vtl_value_type chooses logical, integer or double storage. A
// wrapper answers false even around a number; callers that want its inner kind must unwrap it
// first.
bool vtl_kind_plain(const vtl_build_ctx* ctx, int kind) {
  switch ((vtl_kind)kind) {
    case VTL_KIND_BOOL:
    case VTL_KIND_FLOAT:
    case VTL_KIND_DOUBLE:
    case VTL_KIND_INT32:
    case VTL_KIND_UINT32:
    case VTL_KIND_TIMESTAMP:
    case VTL_KIND_DURATION: return true;
    case VTL_KIND_INT64:
    case VTL_KIND_UINT64: return ctx->int64 != 1;
    case VTL_KIND_ENUM: return ctx->enums != 2;
    default: return false;
  }
}

void vtl_put_plain(vtl_build_ctx* ctx, int kind, const upb_FieldDef* f, void* data, R_xlen_t i,
                   upb_MessageValue value) {
  // An alias for the cases below whose vector is REALSXP. The bool, int32 and enum cases go from
  // data instead, as their storage is int or depends on the options.
  double* real = (double*)data;
  switch ((vtl_kind)kind) {
    case VTL_KIND_BOOL: ((int*)data)[i] = value.bool_val ? TRUE : FALSE; return;
    // Widening a float is exact, so 0.1 sent as a float appears in R as 0.10000000149011612.
    case VTL_KIND_FLOAT: real[i] = vtl_clean_nan((double)value.float_val); return;
    case VTL_KIND_DOUBLE: real[i] = vtl_clean_nan(value.double_val); return;
    case VTL_KIND_INT32: vtl_put_int32(ctx, data, i, value.int32_val); return;
    case VTL_KIND_UINT32: real[i] = (double)value.uint32_val; return;
    case VTL_KIND_INT64: real[i] = vtl_int64_value(ctx, value.int64_val); return;
    case VTL_KIND_UINT64: real[i] = vtl_uint64_value(ctx, value.uint64_val); return;
    case VTL_KIND_ENUM: vtl_put_enum(ctx, f, data, i, value.int32_val); return;
    case VTL_KIND_TIMESTAMP:
    case VTL_KIND_DURATION:
      real[i] = time_seconds(ctx, value.msg_val, upb_FieldDef_MessageSubDef(f),
                             kind == VTL_KIND_TIMESTAMP);
      return;
    default: return;
  }
}

// Strings and lists give NULL: their elements are R objects and must go through SET_STRING_ELT or
// SET_VECTOR_ELT, so that the garbage collector knows of them.
void* vtl_vector_data(SEXP vector) {
  switch (TYPEOF(vector)) {
    case REALSXP: return REAL(vector);
    case INTSXP: return INTEGER(vector);
    case LGLSXP: return LOGICAL(vector);
    default: return NULL;
  }
}

int vtl_put_kind_value(vtl_build_ctx* ctx, int kind, const upb_FieldDef* f, SEXP vector,
                       R_xlen_t i, upb_MessageValue value) {
  // Numeric kinds finish here, so the int64, uint64 and enum cases below are reached only under
  // the options that ask for text.
  if (vtl_kind_plain(ctx, kind)) {
    vtl_put_plain(ctx, kind, f, vtl_vector_data(vector), i, value);
    return 0;
  }
  switch ((vtl_kind)kind) {
    case VTL_KIND_INT64: SET_STRING_ELT(vector, i, int64_char(value.int64_val)); return 0;
    case VTL_KIND_UINT64: SET_STRING_ELT(vector, i, uint64_char(value.uint64_val)); return 0;
    case VTL_KIND_ENUM: SET_STRING_ELT(vector, i, enum_name(ctx, f, value.int32_val)); return 0;
    case VTL_KIND_STRING: {
      SEXP s = make_char(ctx, value.str_val, f);
      if (s == NULL) return -1;
      SET_STRING_ELT(vector, i, s);
      return 0;
    }
    case VTL_KIND_BYTES: {
      if (ctx->bytes_base64) {
        SEXP s = base64_char(ctx, value.str_val, f);
        if (s == NULL) return -1;
        SET_STRING_ELT(vector, i, s);
        return 0;
      }
      SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)value.str_val.size);
      // Stored in the list before the bytes are copied, which protects the raw vector through its
      // parent. The vector itself must be protected by the caller.
      SET_VECTOR_ELT(vector, i, raw);
      if (value.str_val.size) memcpy(RAW(raw), value.str_val.data, value.str_val.size);
      return 0;
    }
    case VTL_KIND_WRAPPER: {
      const upb_FieldDef* inner = wrapped_field(f);
      upb_MessageValue wrapped;
      // All zero bytes is the proto3 default of a scalar: 0, false or a string of size 0. An
      // absent wrapper message is therefore written as its default; a caller that wants NA uses
      // vtl_set_na instead.
      memset(&wrapped, 0, sizeof wrapped);
      if (value.msg_val != NULL) wrapped = upb_Message_Get(value.msg_val, inner);
      // Goes round once more with the scalar's own kind. The vector already has the scalar's type,
      // since allocation unwraps the field too.
      return vtl_put_value(ctx, inner, vector, i, wrapped);
    }
    case VTL_KIND_MESSAGE: {
      if (value.msg_val == NULL) return 0;  // list slot stays NULL
      // Recursion into nested messages; vtl_build checks the stack itself. The result is
      // unprotected until the SET_VECTOR_ELT below.
      SEXP sub = vtl_build(ctx, upb_FieldDef_MessageSubDef(f), value.msg_val);
      if (sub == NULL) return -1;
      SET_VECTOR_ELT(vector, i, sub);
      return 0;
    }
    default: return 0;  // the plain kinds, written above
  }
}

// A factor's codes are positions in this vector counted from 1, so the levels must stay in the
// order of upb_EnumDef_Value; another order would relabel values. The vector is cached by enum
// definition and shared by the factors of that enum.
static SEXP enum_levels(vtl_build_ctx* ctx, const upb_EnumDef* e) {
  SEXP cached = cache_get(ctx, e);
  if (cached != NULL) return cached;
  int n = upb_EnumDef_ValueCount(e);
  SEXP levels = PROTECT(Rf_allocVector(STRSXP, n));
  for (int k = 0; k < n; k++) {
    SET_STRING_ELT(levels, k, vtl_utf8_char(upb_EnumValueDef_Name(upb_EnumDef_Value(e, k))));
  }
  // Nothing allocates between this and the PROTECT at the top of cache_put, so the levels are not
  // exposed in between.
  UNPROTECT(1);
  return cache_put(ctx, e, levels);
}

static SEXP posixct_class(vtl_build_ctx* ctx) {
  SEXP cached = cache_get(ctx, &shared_keys[KEY_POSIXCT]);
  if (cached != NULL) return cached;
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(cls, 0, Rf_mkChar("POSIXct"));
  SET_STRING_ELT(cls, 1, Rf_mkChar("POSIXt"));
  UNPROTECT(1);
  return cache_put(ctx, &shared_keys[KEY_POSIXCT], cls);
}

// nanotime's S4 class of the name (package "nanotime"), a class vector
// with a "package" attribute as R's own S4 objects carry.
static SEXP nanotime_class(vtl_build_ctx* ctx, bool timestamp) {
  // The two classes have separate keys, as their text differs while the package attribute is the
  // same.
  const void* key = &shared_keys[timestamp ? KEY_NANOTIME : KEY_NANODURATION];
  SEXP cached = cache_get(ctx, key);
  if (cached != NULL) return cached;
  SEXP cls = PROTECT(Rf_mkString(timestamp ? "nanotime" : "nanoduration"));
  Rf_setAttrib(cls, Rf_install("package"), Rf_mkString("nanotime"));
  UNPROTECT(1);
  return cache_put(ctx, key, cls);
}

// Gives a finished vector the attributes that match what vtl_time_value wrote into it: integer64
// bits when times is 1, otherwise seconds. Both read ctx->times, so it may not change in between.
static void set_time_class(vtl_build_ctx* ctx, SEXP vector, bool timestamp) {
  // Symbols are not garbage collected, so they can be kept in statics without protection.
  static SEXP tzone = NULL, units = NULL, s3_class = NULL;
  if (tzone == NULL) {
    tzone = Rf_install("tzone");
    units = Rf_install("units");
    s3_class = Rf_install(".S3Class");
  }
  if (ctx->times == 1) {
    // What new("nanotime", <integer64>) makes: the S4 object over integer64.
    Rf_setAttrib(vector, s3_class, shared_string(ctx, &shared_keys[KEY_INTEGER64], "integer64"));
    Rf_setAttrib(vector, R_ClassSymbol, nanotime_class(ctx, timestamp));
    SET_S4_OBJECT(vector);
  } else if (timestamp) {
    Rf_setAttrib(vector, R_ClassSymbol, posixct_class(ctx));
    // The seconds count from 1970 in UTC; without this attribute R would print them in the
    // session's time zone.
    Rf_setAttrib(vector, tzone, shared_string(ctx, &shared_keys[KEY_UTC], "UTC"));
  } else {
    // A difftime is a bare number whose meaning lies in its units, and the values are seconds.
    Rf_setAttrib(vector, units, shared_string(ctx, &shared_keys[KEY_SECS], "secs"));
    Rf_setAttrib(vector, R_ClassSymbol,
                 shared_string(ctx, &shared_keys[KEY_DIFFTIME], "difftime"));
  }
}

// A cheap identity for what vtl_set_class would attach: under one ctx, fields with equal keys get
// equal attributes, and NULL means none. Enums use their definition's address because levels
// differ from enum to enum. The pointer is for comparison, not for reading.
const void* vtl_class_key(const vtl_build_ctx* ctx, const upb_FieldDef* f) {
  const upb_FieldDef* vf = value_field(f);
  switch (field_kind(vf)) {
    case VTL_KIND_INT64:
    case VTL_KIND_UINT64: return ctx->int64 == 2 ? &shared_keys[KEY_INTEGER64] : NULL;
    case VTL_KIND_ENUM: return ctx->enums == 0 ? (const void*)upb_FieldDef_EnumSubDef(vf) : NULL;
    case VTL_KIND_TIMESTAMP: return &shared_keys[ctx->times == 1 ? KEY_NANOTIME : KEY_POSIXCT];
    case VTL_KIND_DURATION:
      return &shared_keys[ctx->times == 1 ? KEY_NANODURATION : KEY_DIFFTIME];
    default: return NULL;
  }
}

void vtl_set_class(vtl_build_ctx* ctx, const upb_FieldDef* f, SEXP vector) {
  const upb_FieldDef* vf = value_field(f);
  switch (field_kind(vf)) {
    case VTL_KIND_INT64:
    case VTL_KIND_UINT64:
      if (ctx->int64 == 2) {
        Rf_setAttrib(vector, R_ClassSymbol,
                     shared_string(ctx, &shared_keys[KEY_INTEGER64], "integer64"));
      }
      return;
    case VTL_KIND_ENUM:
      // This is the one enum mode for which vtl_value_type gives integer storage whatever
      // int32_double says. R refuses class "factor" on anything but an integer vector.
      if (ctx->enums == 0) {
        Rf_setAttrib(vector, R_LevelsSymbol, enum_levels(ctx, upb_FieldDef_EnumSubDef(vf)));
        Rf_setAttrib(vector, R_ClassSymbol,
                     shared_string(ctx, &shared_keys[KEY_FACTOR], "factor"));
      }
      return;
    case VTL_KIND_TIMESTAMP: set_time_class(ctx, vector, true); return;
    case VTL_KIND_DURATION: set_time_class(ctx, vector, false); return;
    default: return;
  }
}

void vtl_set_na(vtl_build_ctx* ctx, const upb_FieldDef* f, SEXP vector,
                R_xlen_t i) {
  vtl_kind kind = field_kind(value_field(f));
  // In these vectors the double holds integer64 bits, and R's NA_REAL would read there as the
  // ordinary integer 9218868437227407266. The NA of integer64 has to be written instead.
  if (((kind == VTL_KIND_INT64 || kind == VTL_KIND_UINT64) && ctx->int64 == 2) ||
      ((kind == VTL_KIND_TIMESTAMP || kind == VTL_KIND_DURATION) && ctx->times == 1)) {
    REAL(vector)[i] = vtl_bits_as_double(kInt64NaBits);
    return;
  }
  switch (TYPEOF(vector)) {
    case LGLSXP: LOGICAL(vector)[i] = NA_LOGICAL; break;
    case INTSXP: INTEGER(vector)[i] = NA_INTEGER; break;
    case REALSXP: REAL(vector)[i] = NA_REAL; break;
    case STRSXP: SET_STRING_ELT(vector, i, NA_STRING); break;
    case VECSXP: SET_VECTOR_ELT(vector, i, R_NilValue); break;
    default: break;
  }
}

// Matches what proto3 leaves out when a field has no presence of its own. A caller must have
// chosen a singular field, since value is read as a scalar.
bool vtl_is_default(const upb_FieldDef* f, upb_MessageValue value) {
  switch (upb_FieldDef_CType(f)) {
    case kUpb_CType_Bool: return !value.bool_val;
    case kUpb_CType_Float: {
      // Compares bits, not numbers: -0.0 equals 0 as a number but has its sign bit set, so it
      // counts as a value that was set and is kept.
      uint32_t bits;
      memcpy(&bits, &value.float_val, sizeof bits);
      return bits == 0;
    }
    case kUpb_CType_Double: {
      uint64_t bits;
      memcpy(&bits, &value.double_val, sizeof bits);
      return bits == 0;
    }
    case kUpb_CType_Int32:
    case kUpb_CType_Enum: return value.int32_val == 0;
    case kUpb_CType_UInt32: return value.uint32_val == 0;
    case kUpb_CType_Int64: return value.int64_val == 0;
    case kUpb_CType_UInt64: return value.uint64_val == 0;
    case kUpb_CType_String:
    case kUpb_CType_Bytes: return value.str_val.size == 0;
    // A message field tracks its own presence, so a set but empty message is still a value.
    case kUpb_CType_Message: return false;
  }
  return false;
}

// ---- fields -------------------------------------------------------------------

SEXP vtl_build_singular(vtl_build_ctx* ctx, const upb_FieldDef* f,
                        upb_MessageValue value) {
  // Builds a vector of length one through the same path as repeated fields, so both agree on type
  // and class.
  SEXP vector = PROTECT(vtl_alloc_values(ctx, f, 1));
  if (vtl_put_value(ctx, f, vector, 0, value) != 0) {
    UNPROTECT(1);
    return NULL;
  }
  vtl_set_class(ctx, f, vector);
  UNPROTECT(1);
  // Bytes and messages were put in a list of one and are taken out of it here, so the field
  // becomes a raw vector or a named list. Nothing allocates after the UNPROTECT, so the element
  // survives until the caller stores it.
  return TYPEOF(vector) == VECSXP ? VECTOR_ELT(vector, 0) : vector;
}

SEXP vtl_build_repeated(vtl_build_ctx* ctx, const upb_FieldDef* f,
                        const upb_Array* array) {
  // A missing array gives a vector of length zero that still has its type and class, such as an
  // empty factor with its levels.
  R_xlen_t n = array ? (R_xlen_t)upb_Array_Size(array) : 0;
  SEXP vector = PROTECT(vtl_alloc_values(ctx, f, n));
  // The kind is the same for the whole array, so it is looked up once outside the loop.
  int kind = field_kind(f);
  for (R_xlen_t k = 0; k < n; k++) {
    if (vtl_put_kind_value(ctx, kind, f, vector, k, upb_Array_Get(array, (size_t)k)) != 0) {
      UNPROTECT(1);
      return NULL;
    }
  }
  vtl_set_class(ctx, f, vector);
  UNPROTECT(1);
  return vector;
}

struct map_entry {
  // A string key or value is a pointer and a size into the message's memory, so the message must
  // outlive the entries.
  upb_MessageValue key;
  upb_MessageValue value;
};

// Key type of the map being sorted; set right before each qsort.
static upb_CType sort_key_type;

// Neither sorting path can hand a context to the comparison, so the key type comes from the static
// above. Nested maps do not disturb it: a map is fully sorted before its values are converted.
static int compare_keys(const void* pa, const void* pb) {
  return vtl_compare_map_keys(sort_key_type, &((const map_entry*)pa)->key,
                              &((const map_entry*)pb)->key);
}

// The entries of a map, sorted by key: in the caller's buffer of
// kSmallMap entries when they fit, else in scratch memory.
enum { kSmallMap = 16 };

static map_entry* sorted_entries(vtl_build_ctx* ctx, const upb_Map* map,
                                 upb_CType key_type, map_entry* small, size_t* count) {
  size_t size = upb_Map_Size(map);
  // The result may point into the caller's small array or into scratch memory, so it is valid only
  // until that array goes out of scope or the caller releases its mark.
  map_entry* entries =
      size <= kSmallMap ? small
                        : (map_entry*)vtl_scratch_take(&ctx->scratch, size * sizeof(map_entry));
  size_t n = 0;
  size_t iter = kUpb_Map_Begin;
  // The bound on n keeps the loop inside the buffer, which was sized from upb_Map_Size.
  while (n < size && upb_MapIterator_Next(map, &iter)) {
    entries[n].key = upb_MapIterator_Key(map, iter);
    entries[n].value = upb_MapIterator_Value(map, iter);
    n++;
  }
  if (n >= 2) {
    sort_key_type = key_type;
    if (n <= 16) {
      // Few entries, the common map: sorted in place, without qsort's calls.
      for (size_t i = 1; i < n; i++) {
        // Taken out first because shifting overwrites its place. Keys 3, 1, 2 go to 1, 3, 2 and
        // then to 1, 2, 3.
        map_entry entry = entries[i];
        size_t j = i;
        while (j > 0 && compare_keys(&entries[j - 1], &entry) > 0) {
          entries[j] = entries[j - 1];
          j--;
        }
        entries[j] = entry;
      }
    } else {
      qsort(entries, n, sizeof(map_entry), compare_keys);
    }
  }
  *count = n;
  return entries;
}

static SEXP key_name(vtl_build_ctx* ctx, const upb_FieldDef* key_field,
                     upb_MessageValue key) {
  // Numbers and bools are formatted into this buffer, while a string key comes back as a view of
  // its own bytes. Comparing the pointer with buffer tells the two apart.
  char buffer[32];
  upb_StringView text = vtl_map_key_text(upb_FieldDef_CType(key_field), key, buffer);
  // String keys are checked like any string; numbers are plain ASCII.
  if (text.data != buffer) return make_char(ctx, text, key_field);
  return Rf_mkCharLen(text.data, (int)text.size);
}

SEXP vtl_build_map(vtl_build_ctx* ctx, const upb_FieldDef* f, const upb_Map* map) {
  // A map field is described as a repeated entry message whose field 1 is the key and field 2 the
  // value.
  const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
  const upb_FieldDef* key_field = upb_MessageDef_FindFieldByNumber(entry, 1);
  const upb_FieldDef* value_fd = upb_MessageDef_FindFieldByNumber(entry, 2);
  size_t n = 0;
  map_entry small[kSmallMap];
  map_entry* entries = NULL;
  // Taken before the entries, which may use scratch memory for a large map. Values converted in
  // the loop take theirs beyond this and give it back themselves, so entries stays intact until
  // the release after the loop.
  vtl_scratch_mark mark = vtl_scratch_save(&ctx->scratch);
  if (map != NULL && upb_Map_Size(map) > 0) {
    entries = sorted_entries(ctx, map, upb_FieldDef_CType(key_field), small, &n);
  }
  SEXP vector = PROTECT(vtl_alloc_values(ctx, value_fd, (R_xlen_t)n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)n));
  for (size_t i = 0; i < n; i++) {
    // The key goes into names (and so is protected) before the value is
    // made, which may allocate.
    SEXP name = key_name(ctx, key_field, entries[i].key);
    if (name == NULL) {
      UNPROTECT(2);
      return NULL;
    }
    SET_STRING_ELT(names, (R_xlen_t)i, name);
    if (vtl_put_value(ctx, value_fd, vector, (R_xlen_t)i, entries[i].value) != 0) {
      UNPROTECT(2);
      return NULL;
    }
  }
  vtl_scratch_release(&ctx->scratch, mark);
  // The class belongs to the values, so a map with enum values is one named factor, and a map with
  // message values a named list.
  vtl_set_class(ctx, value_fd, vector);
  Rf_setAttrib(vector, R_NamesSymbol, names);
  UNPROTECT(2);
  return vector;
}

SEXP vtl_build_field(vtl_build_ctx* ctx, const upb_FieldDef* f,
                     upb_MessageValue value) {
  // Must come before the repeated test, since a map field also counts as repeated in upb and would
  // then be read through array_val.
  if (upb_FieldDef_IsMap(f)) return vtl_build_map(ctx, f, value.map_val);
  if (upb_FieldDef_IsRepeated(f)) return vtl_build_repeated(ctx, f, value.array_val);
  return vtl_build_singular(ctx, f, value);
}

// ---- well-known types -----------------------------------------------------------

static SEXP build_struct(vtl_build_ctx* ctx, const upb_MessageDef* m,
                         const upb_Message* msg);
static SEXP build_list_value(vtl_build_ctx* ctx, const upb_MessageDef* m,
                             const upb_Message* msg);

static SEXP build_value(vtl_build_ctx* ctx, const upb_MessageDef* m,
                        const upb_Message* msg) {
  // Value, Struct and ListValue nest into each other.
  if (!vtl_stack_ok()) {
    // No field is at hand here, so the failure carries its kind alone.
    record_failure(ctx, VTL_FAIL_DEPTH, NULL);
    return NULL;
  }
  // The six fields form one oneof, so at most one is set and the order of the search does not
  // matter.
  for (int number = 1; number <= 6; number++) {
    const upb_FieldDef* f = upb_MessageDef_FindFieldByNumber(m, number);
    if (!upb_Message_Has(msg, f)) continue;
    upb_MessageValue v = upb_Message_Get(msg, f);
    switch (number) {
      // R's NULL is a successful result here; failure is C NULL, and the callers test for that.
      case 1: return R_NilValue;
      case 2: return Rf_ScalarReal(vtl_clean_nan(v.double_val));
      case 3: {
        SEXP s = make_char(ctx, v.str_val, f);
        return s ? Rf_ScalarString(s) : NULL;
      }
      case 4: return Rf_ScalarLogical(v.bool_val ? TRUE : FALSE);
      case 5: return build_struct(ctx, upb_FieldDef_MessageSubDef(f), v.msg_val);
      case 6: return build_list_value(ctx, upb_FieldDef_MessageSubDef(f), v.msg_val);
    }
  }
  // No kind set: R has nothing between null and unset for it.
  ctx->precision_loss[VTL_LOSS_VALUE] += 1;
  return R_NilValue;
}

static SEXP build_struct(vtl_build_ctx* ctx, const upb_MessageDef* m,
                         const upb_Message* msg) {
  const upb_FieldDef* fields = upb_MessageDef_FindFieldByNumber(m, 1);
  // Goes from the map field to its entry type, and from field 2 of that to the Value type, once
  // for the whole map.
  const upb_MessageDef* value_type = upb_FieldDef_MessageSubDef(
      upb_MessageDef_FindFieldByNumber(upb_FieldDef_MessageSubDef(fields), 2));
  const upb_Map* map = upb_Message_Get(msg, fields).map_val;
  size_t n = 0;
  map_entry small[kSmallMap];
  map_entry* entries = NULL;
  vtl_scratch_mark mark = vtl_scratch_save(&ctx->scratch);
  if (map != NULL && upb_Map_Size(map) > 0) {
    entries = sorted_entries(ctx, map, kUpb_CType_String, small, &n);
  }
  SEXP list = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)n));
  for (size_t i = 0; i < n; i++) {
    // Stored in names before the value is built, since building the value allocates and could
    // collect an unprotected string.
    SEXP name = make_char(ctx, entries[i].key.str_val, fields);
    if (name == NULL) {
      UNPROTECT(2);
      return NULL;
    }
    SET_STRING_ELT(names, (R_xlen_t)i, name);
    SEXP value = build_value(ctx, value_type, entries[i].value.msg_val);
    if (value == NULL) {
      UNPROTECT(2);
      return NULL;
    }
    SET_VECTOR_ELT(list, (R_xlen_t)i, value);
  }
  vtl_scratch_release(&ctx->scratch, mark);
  // Set even when there are no entries: an empty Struct becomes a named list of length zero, while
  // an empty ListValue is a plain list().
  Rf_setAttrib(list, R_NamesSymbol, names);
  UNPROTECT(2);
  return list;
}

static SEXP build_list_value(vtl_build_ctx* ctx, const upb_MessageDef* m,
                             const upb_Message* msg) {
  const upb_FieldDef* values = upb_MessageDef_FindFieldByNumber(m, 1);
  const upb_MessageDef* value_type = upb_FieldDef_MessageSubDef(values);
  const upb_Array* array = upb_Message_Get(msg, values).array_val;
  R_xlen_t n = array ? (R_xlen_t)upb_Array_Size(array) : 0;
  SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
  for (R_xlen_t k = 0; k < n; k++) {
    SEXP value = build_value(ctx, value_type, upb_Array_Get(array, (size_t)k).msg_val);
    if (value == NULL) {
      UNPROTECT(1);
      return NULL;
    }
    // A null inside the list stays as a NULL element, so positions match those of the message.
    SET_VECTOR_ELT(list, k, value);
  }
  UNPROTECT(1);
  return list;
}

// The packed bytes are handed over undecoded with their type URL, so no lookup of the inner type
// takes place here.
static SEXP build_any(vtl_build_ctx* ctx, const upb_MessageDef* m,
                      const upb_Message* msg) {
  const upb_FieldDef* url_field = upb_MessageDef_FindFieldByNumber(m, 1);
  upb_StringView url = upb_Message_Get(msg, url_field).str_val;
  upb_StringView bytes =
      upb_Message_Get(msg, upb_MessageDef_FindFieldByNumber(m, 2)).str_val;
  SEXP url_char = make_char(ctx, url, url_field);
  if (url_char == NULL) return NULL;
  // Protected because making the list below allocates.
  SEXP url_value = PROTECT(Rf_ScalarString(url_char));
  const char* names[] = {"type_url", "value", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, url_value);
  SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)bytes.size);
  SET_VECTOR_ELT(out, 1, raw);
  if (bytes.size) memcpy(RAW(raw), bytes.data, bytes.size);
  UNPROTECT(2);
  return out;
}

// The R value of a well-known type with a shape of its own, or R_UnboundValue
// when the type is an ordinary message.
static SEXP build_well_known(vtl_build_ctx* ctx, const upb_MessageDef* m,
                             const upb_Message* msg) {
  upb_WellKnown w = vtl_well_known(m);
  switch (w) {
    case kUpb_WellKnown_Any: return build_any(ctx, m, msg);
    case kUpb_WellKnown_FieldMask: {
      const upb_FieldDef* paths = upb_MessageDef_FindFieldByNumber(m, 1);
      // The list of paths is an ordinary repeated string, so the mask becomes a character vector.
      return vtl_build_repeated(ctx, paths, upb_Message_Get(msg, paths).array_val);
    }
    case kUpb_WellKnown_Duration:
    case kUpb_WellKnown_Timestamp: {
      SEXP out =
          PROTECT(Rf_ScalarReal(time_seconds(ctx, msg, m, w == kUpb_WellKnown_Timestamp)));
      set_time_class(ctx, out, w == kUpb_WellKnown_Timestamp);
      UNPROTECT(1);
      return out;
    }
    case kUpb_WellKnown_Value: return build_value(ctx, m, msg);
    case kUpb_WellKnown_ListValue: return build_list_value(ctx, m, msg);
    case kUpb_WellKnown_Struct: return build_struct(ctx, m, msg);
    default: break;
  }
  if (vtl_is_wrapper(w)) {
    const upb_FieldDef* inner = upb_MessageDef_FindFieldByNumber(m, 1);
    // Gives a wrapper message met on its own the same R value as a field of the wrapper's type.
    return vtl_build_singular(ctx, inner, upb_Message_Get(msg, inner));
  }
  // A third answer is needed because C NULL already means failure and R_NilValue is what a null
  // Value becomes.
  return R_UnboundValue;
}

// ---- messages --------------------------------------------------------------------

static bool include_field(vtl_build_ctx* ctx, const upb_FieldDef* f,
                          const upb_Message* msg, upb_MessageValue* value) {
  if (upb_FieldDef_IsMap(f)) {
    *value = upb_Message_Get(msg, f);
    // With defaults on, an absent map passes too, and vtl_build_map turns the null pointer into an
    // empty vector.
    return ctx->defaults || (value->map_val && upb_Map_Size(value->map_val) > 0);
  }
  if (upb_FieldDef_IsRepeated(f)) {
    *value = upb_Message_Get(msg, f);
    return ctx->defaults || (value->array_val && upb_Array_Size(value->array_val) > 0);
  }
  if (upb_FieldDef_HasPresence(f)) {
    // Absence carries meaning for such a field, so it is left out even when defaults are asked
    // for.
    if (!upb_Message_Has(msg, f)) return false;
    *value = upb_Message_Get(msg, f);
    return true;
  }
  *value = upb_Message_Get(msg, f);
  return ctx->defaults || !vtl_is_default(f, *value);
}

static SEXP extension_name(const upb_FieldDef* f) {
  const char* full = upb_FieldDef_FullName(f);
  // Room for the two brackets and the NUL: "a.b" needs 3 + 3 = 6 bytes for "[a.b]".
  size_t len = strlen(full) + 3;
  // R frees this memory when the call from R ends, so it needs no release here.
  char* text = R_alloc(len, 1);
  snprintf(text, len, "[%s]", full);
  return vtl_utf8_char(text);
}

// The mask is kept as the bits of a double and compared as bits: as doubles,
// the masks of no field and of field 63 alone (+0 and -0) would be equal.
static bool names_entry_fits(SEXP entry, uint64_t mask) {
  if (entry == NULL) return false;
  uint64_t stored;
  memcpy(&stored, REAL(VECTOR_ELT(entry, 1)), sizeof stored);
  return stored == mask;
}

// Names of a message's list when it holds exactly the regular fields in
// included (indexes in schema order). Messages of one type mostly carry the
// same few sets of fields, so the two most recent names vectors per type are
// shared (keyed by the type's address and the byte after it).
static SEXP regular_names(vtl_build_ctx* ctx, const upb_MessageDef* m,
                          const int* included, int count, R_xlen_t room) {
  uint64_t mask = 0;
  // The mask has one bit per field index, so a type with more than 64 fields cannot be described
  // by it. When room is larger than count, vtl_build will write extension names into the vector,
  // so such a vector must not be shared.
  bool cacheable = room == count && upb_MessageDef_FieldCount(m) <= 64;
  const void* recent_key = m;
  const void* older_key = (const char*)m + 1;
  SEXP recent = NULL;
  if (cacheable) {
    // Fields 0 and 2 give 1 + 4 = 5. The indexes come in rising order, so the mask alone fixes the
    // names and their order.
    for (int j = 0; j < count; j++) mask |= 1ULL << included[j];
    recent = cache_get(ctx, recent_key);
    if (names_entry_fits(recent, mask)) return VECTOR_ELT(recent, 0);
    SEXP older = cache_get(ctx, older_key);
    if (names_entry_fits(older, mask)) return VECTOR_ELT(older, 0);
  }
  SEXP names = PROTECT(Rf_allocVector(STRSXP, room));
  for (int j = 0; j < count; j++) {
    SET_STRING_ELT(names, j, field_name(ctx, upb_MessageDef_Field(m, included[j])));
  }
  if (cacheable) {
    SEXP entry = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(entry, 0, names);
    SET_VECTOR_ELT(entry, 1, Rf_ScalarReal(vtl_bits_as_double(mask)));
    // cache_put marks the entry list, not what is inside it, and it is this inner vector that
    // becomes an attribute of results.
    MARK_NOT_MUTABLE(names);
    // The order matters: the recent entry moves to the older place before it is replaced. After
    // sets A and B, a new set C leaves C and B, and A is dropped. A hit in the older place does
    // not move it up.
    if (recent != NULL) cache_put(ctx, older_key, recent);
    cache_put(ctx, recent_key, entry);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return names;
}

// Whether a field found by upb_Message_Next is there to convert: a repeated
// extension can be left empty (a closed-enum extension whose every number
// went to the unknown fields).
static bool extension_present(const upb_FieldDef* f, upb_MessageValue value) {
  // upb_Message_Next also visits the regular fields, which include_field has dealt with already.
  if (!upb_FieldDef_IsExtension(f)) return false;
  return !upb_FieldDef_IsRepeated(f) ||
         (value.array_val != NULL && upb_Array_Size(value.array_val) > 0);
}

struct extension_value {
  const upb_FieldDef* field;
  upb_MessageValue value;
};

static int compare_extension_numbers(const void* pa, const void* pb) {
  uint32_t a = upb_FieldDef_Number(((const extension_value*)pa)->field);
  uint32_t b = upb_FieldDef_Number(((const extension_value*)pb)->field);
  // Field numbers are unsigned, so a subtraction could wrap; the two comparisons give -1 for 5
  // against 7, and 1 the other way round.
  return (a > b) - (a < b);
}

SEXP vtl_build(vtl_build_ctx* ctx, const upb_MessageDef* m, const upb_Message* msg) {
  // Messages nest as deeply as the input says, so the stack is checked on each level before
  // anything is allocated.
  if (!vtl_stack_ok()) {
    record_failure(ctx, VTL_FAIL_DEPTH, NULL);
    return NULL;
  }
  SEXP known = build_well_known(ctx, m, msg);
  // A C NULL from a failed conversion also leaves here, with its failure already recorded.
  if (known != R_UnboundValue) return known;

  // Decide what is included first, so that the list is made at its size.
  int nfields = upb_MessageDef_FieldCount(m);
  vtl_scratch_mark mark = vtl_scratch_save(&ctx->scratch);
  // Sized for every field being included; count then says how much is used. Entry j of included
  // and of values describe the same field.
  int* included = (int*)vtl_scratch_take(&ctx->scratch, (size_t)nfields * sizeof(int));
  upb_MessageValue* values = (upb_MessageValue*)vtl_scratch_take(
      &ctx->scratch, (size_t)nfields * sizeof(upb_MessageValue));
  int count = 0;
  for (int k = 0; k < nfields; k++) {
    // A field that is left out does not advance count, so whatever it wrote into values[count] is
    // overwritten by the next one.
    if (include_field(ctx, upb_MessageDef_Field(m, k), msg, &values[count])) {
      included[count++] = k;
    }
  }

  R_xlen_t nexts = 0;
  size_t iter = kUpb_Message_Begin;
  const upb_FieldDef* f;
  upb_MessageValue value;
  // Walking the message is spared when it has no extensions, the usual case.
  if (upb_Message_ExtensionCount(msg) > 0) {
    while (upb_Message_Next(msg, m, ctx->pool, &f, &value, &iter)) {
      if (extension_present(f, value)) nexts++;
    }
  }

  R_xlen_t room = (R_xlen_t)count + nexts;
  SEXP list = PROTECT(Rf_allocVector(VECSXP, room));
  // May be a vector shared with other messages when there are no extensions; with them it is a new
  // one whose last nexts places are still to be filled.
  SEXP names = PROTECT(regular_names(ctx, m, included, count, room));
  for (int j = 0; j < count; j++) {
    SEXP element = vtl_build_field(ctx, upb_MessageDef_Field(m, included[j]), values[j]);
    if (element == NULL) {
      UNPROTECT(2);
      return NULL;
    }
    SET_VECTOR_ELT(list, j, element);
  }
  // The last read of values and included is in the loop above, so their memory can go before the
  // extensions take theirs.
  vtl_scratch_release(&ctx->scratch, mark);
  if (nexts > 0) {
    // Extensions follow in number order, whatever order they came in, as
    // encoding writes them.
    mark = vtl_scratch_save(&ctx->scratch);
    extension_value* exts = (extension_value*)vtl_scratch_take(
        &ctx->scratch, (size_t)nexts * sizeof(extension_value));
    R_xlen_t found = 0;
    iter = kUpb_Message_Begin;
    // The second walk applies the same test as the counting walk, and the bound on found keeps it
    // inside the array.
    while (found < nexts && upb_Message_Next(msg, m, ctx->pool, &f, &value, &iter)) {
      if (!extension_present(f, value)) continue;
      exts[found].field = f;
      exts[found].value = value;
      found++;
    }
    qsort(exts, (size_t)found, sizeof *exts, compare_extension_numbers);
    for (R_xlen_t k = 0; k < found; k++) {
      SEXP element = vtl_build_field(ctx, exts[k].field, exts[k].value);
      if (element == NULL) {
        UNPROTECT(2);
        return NULL;
      }
      // Extensions take the places after the regular fields, in the list and in names alike.
      SET_VECTOR_ELT(list, count + k, element);
      SET_STRING_ELT(names, count + k, extension_name(exts[k].field));
    }
    vtl_scratch_release(&ctx->scratch, mark);
  }
  Rf_setAttrib(list, R_NamesSymbol, names);

  // Off after vtl_build_ctx_init. When on, each ordinary message that has unknown bytes carries
  // its own as a raw attribute, nested messages included; well-known types have returned before
  // this point.
  if (ctx->keep_unknown) {
    size_t len = 0;
    const char* unknown = upb_Message_GetUnknown(msg, &len);
    if (len > 0) {
      SEXP raw = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)len));
      memcpy(RAW(raw), unknown, len);
      Rf_setAttrib(list, Rf_install("proto_unknown"), raw);
      UNPROTECT(1);
    }
  }
  UNPROTECT(2);
  return list;
}
