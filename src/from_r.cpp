// R values to messages: the UTF-8 gate for R text, the encode context with
// its failure path, scalar conversion, messages, repeated fields, maps and
// the well-known types. The encode routine and the writer are encode.cpp's.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <R_ext/Riconv.h>
#ifndef _WIN32
#include <langinfo.h>
#endif
#include <locale.h>

#include "vantel.h"

// ---- failures and paths ------------------------------------------------------


static const char kOutOfMemory[] = "out of memory";

// Records the first (innermost) failure; callers return -1 at once.
int vtl_encode_fail(vtl_encode_ctx* ctx, int kind, const char* detail) {
  // The path is left as it stands, so it still points at the element that failed. The details
  // passed in this file are literals or static arrays, so the pointer stays valid for as long as
  // the context holds it.
  ctx->kind = kind;
  ctx->detail = detail;
  return -1;
}

int vtl_type_fail(vtl_encode_ctx* ctx, const char* detail) {
  return vtl_encode_fail(ctx, VTL_ENCODE_TYPE_MISMATCH, detail);
}

// One byte is kept back for the terminating NUL.
static const size_t kPathMax = sizeof(((vtl_encode_ctx*)0)->path) - 1;

// Appends text to the path. A piece that does not fit is cut on a UTF-8
// character boundary and the path counts as full from then on.
static void path_append(vtl_encode_ctx* ctx, const char* text, size_t len) {
  // A path_len of kPathMax doubles as the "full" mark, so pieces after a cut are dropped instead
  // of being joined to a truncated one.
  if (ctx->path_len >= kPathMax) return;
  size_t room = kPathMax - ctx->path_len;
  bool cut = len > room;
  if (cut) {
    // text[room] lies inside the piece, because this branch needs len > room. With 2 bytes of room
    // for "aé", text[2] is the second byte of "é", so len steps back to 1 and just "a" is copied;
    // stopping at 2 would leave half a character.
    len = room;
    while (len > 0 && ((unsigned char)text[len] & 0xC0) == 0x80) len--;
  }
  memcpy(ctx->path + ctx->path_len, text, len);
  ctx->path[ctx->path_len + len] = '\0';
  // After a cut the NUL may sit before path_len. That does no harm: vtl_path_restore writes a new
  // NUL at an earlier mark, which also ends the full state.
  ctx->path_len = cut ? kPathMax : ctx->path_len + len;
}

// Returns the length from before the push, separator included, so that one vtl_path_restore with
// it removes everything added here. The dot is left out at the start of the path.
size_t vtl_path_push_name(vtl_encode_ctx* ctx, const char* name, size_t len) {
  size_t mark = ctx->path_len;
  if (mark > 0) path_append(ctx, ".", 1);
  path_append(ctx, name, len);
  return mark;
}

// Element positions are 1-based, as R counts.
size_t vtl_path_push_index(vtl_encode_ctx* ctx, R_xlen_t index) {
  // The digits come out lowest first, so the text is built backwards from the end of the buffer:
  // index 0 gives "[1]", index 41 gives "[42]". A 64-bit number has at most 20 digits, so with its
  // brackets it fits in 24 bytes.
  size_t mark = ctx->path_len;
  char text[24];
  size_t pos = sizeof text;
  text[--pos] = ']';
  unsigned long long v = (unsigned long long)index + 1;
  do {
    text[--pos] = (char)('0' + v % 10);
    v /= 10;
  } while (v > 0);
  text[--pos] = '[';
  path_append(ctx, text + pos, sizeof text - pos);
  return mark;
}

// For a key a inside the field tags, the path reads tags["a"]. No dot goes before the bracket,
// unlike a name.
size_t vtl_path_push_key(vtl_encode_ctx* ctx, upb_StringView key) {
  size_t mark = ctx->path_len;
  path_append(ctx, "[\"", 2);
  path_append(ctx, key.data, key.size);
  path_append(ctx, "\"]", 2);
  return mark;
}

// A field's name in the path; an extension's as "[full.name]".
size_t vtl_path_push_field(vtl_encode_ctx* ctx, const upb_FieldDef* f) {
  if (!upb_FieldDef_IsExtension(f)) {
    const char* name = upb_FieldDef_Name(f);
    return vtl_path_push_name(ctx, name, strlen(name));
  }
  // Pushing the bracket as a name brings in the dot where one is needed, and its mark covers all
  // three pieces, so a single restore undoes them together.
  size_t mark = vtl_path_push_name(ctx, "[", 1);
  const char* full = upb_FieldDef_FullName(f);
  path_append(ctx, full, strlen(full));
  path_append(ctx, "]", 1);
  return mark;
}

// The mark must come from a push on the same context, and marks are undone innermost first. Loops
// call this after an element succeeds; failure returns skip it on purpose, which is what keeps the
// failing path for the report.
void vtl_path_restore(vtl_encode_ctx* ctx, size_t mark) {
  ctx->path_len = mark;
  ctx->path[mark] = '\0';
}

static const char kTooDeep[] = "is nested too deep";
static const char kNotNull[] = "must not be NULL";

int vtl_depth_fail(vtl_encode_ctx* ctx) {
  return vtl_encode_fail(ctx, VTL_ENCODE_MAX_DEPTH, kTooDeep);
}

int vtl_memory_fail(vtl_encode_ctx* ctx) {
  return vtl_encode_fail(ctx, VTL_ENCODE_OUT_OF_MEMORY, kOutOfMemory);
}

// Entering level kEncodeMaxDepth itself is still allowed. The caller lowers ctx->depth again after
// success; a failure leaves it raised, since the failure is passed straight up and ends the
// filling.
int vtl_depth_down(vtl_encode_ctx* ctx) {
  if (++ctx->depth > kEncodeMaxDepth) return vtl_depth_fail(ctx);
  return 0;
}

// ---- R text as UTF-8 ---------------------------------------------------------

static const char* const kValueTextWords[] = {
    NULL, "must not be a string marked as bytes", "must be valid UTF-8",
    "must be text the native encoding can read"};
// The order must match kValueTextWords: both tables are indexed by the status that vtl_char_utf8
// returns, and the NULL slot is the one no failure uses.
static const char* const kNameTextWords[] = {
    NULL, "has a name marked as bytes, not text",
    "has a name that is not valid UTF-8",
    "has a name the native encoding cannot read"};

static int utf8_view(vtl_encode_ctx* ctx, SEXP s, const char* const* words,
                     const char* na_words, upb_StringView* out) {
  // This test has to come first: NA_STRING is an ordinary CHARSXP holding the letters NA, and
  // would otherwise be written as that text.
  if (s == NA_STRING) return vtl_type_fail(ctx, na_words);
  const char* text = NULL;
  int status = vtl_char_utf8(s, &text);
  if (status != VTL_UTF8_OK) return vtl_type_fail(ctx, words[status]);
  out->data = text;
  // If the text is still the CHARSXP's own buffer, R already knows its length; a translated copy
  // has to be measured. The view borrows the bytes in either case and does not own them.
  out->size = text == CHAR(s) ? (size_t)LENGTH(s) : strlen(text);
  return 0;
}

// A string value (field value, enum name, factor level, Value string).
static int value_text(vtl_encode_ctx* ctx, SEXP s, upb_StringView* out) {
  return utf8_view(ctx, s, kValueTextWords, "must not be NA", out);
}

// A name (field name, map key, Struct key).
static int name_text(vtl_encode_ctx* ctx, SEXP s, upb_StringView* out) {
  return utf8_view(ctx, s, kNameTextWords, "must not have NA names", out);
}

// ---- R vectors and their elements ------------------------------------------------

static const uint64_t kInt64NaBits = 0x8000000000000000ULL;


// Works out once per vector what the element readers need at each index, so loops do not repeat
// the class lookups. An object without a class attribute skips them altogether.
vtl_rvec vtl_rvec_of(SEXP x) {
  vtl_rvec v = {x, TYPEOF(x), false, false, false, false};
  if (OBJECT(x)) {
    v.integer64 = vtl_is_int64_bits(x);
    // integer64 says how the 64 bits are stored, so it is true for nanosecond classes as well;
    // nanos tells those apart. Code that wants a plain count must therefore test nanos too.
    v.nanos = v.integer64 && !Rf_inherits(x, "integer64");
    v.factor = v.type == INTSXP && Rf_inherits(x, "factor");
    v.datetime = v.nanos || Rf_inherits(x, "Date") || Rf_inherits(x, "POSIXt") ||
                 Rf_inherits(x, "difftime");
  }
  return v;
}

// The integer sits in the storage of a double. Copying the bytes reads it unchanged, where a
// numeric conversion of REAL(x)[i] would give an unrelated value. x must be a REALSXP.
static uint64_t int64_bits(SEXP x, R_xlen_t i) {
  uint64_t bits;
  memcpy(&bits, &REAL(x)[i], sizeof bits);
  return bits;
}

bool vtl_rvec_is_na(const vtl_rvec* v, R_xlen_t i) {
  switch (v->type) {
    // The integer64 NA pattern read as a double is -0.0, which R_IsNA does not see, hence the
    // separate test. R_IsNA is false for NaN, so NaN counts as a number and not as missing.
    case REALSXP: return v->integer64 ? int64_bits(v->x, i) == kInt64NaBits : R_IsNA(REAL(v->x)[i]);
    case LGLSXP: return LOGICAL(v->x)[i] == NA_LOGICAL;
    case INTSXP: return INTEGER(v->x)[i] == NA_INTEGER;
    case STRSXP: return STRING_ELT(v->x, i) == NA_STRING;
    default: return false;
  }
}

// A missing scalar: an atomic vector of length 1 holding NA.
static bool is_na_scalar(SEXP x) {
  // The length is tested before element 0 is read, so an empty vector is simply not a missing
  // scalar.
  if (!Rf_isVectorAtomic(x) || XLENGTH(x) != 1) return false;
  vtl_rvec v = vtl_rvec_of(x);
  return vtl_rvec_is_na(&v, 0);
}

// Reads integer, double and integer64 elements as a double and does not look at the date and time
// classes. fill_time needs exactly that; the other readers go through plain_number_at.
static int number_at(vtl_encode_ctx* ctx, const vtl_rvec* v, R_xlen_t i, double* out) {
  // A factor is stored as integers, but its codes are positions in the levels and not values, so
  // it falls through to the "must be numeric" failure. Logical vectors end there too.
  if (v->type == INTSXP && !v->factor) {
    int n = INTEGER(v->x)[i];
    if (n == NA_INTEGER) return vtl_type_fail(ctx, "must not be NA");
    *out = n;
    return 0;
  }
  // A double holds whole numbers exactly up to 2^53, so a larger integer64 may be rounded here.
  // int64_at reads the bits itself to avoid this.
  if (v->type == REALSXP && v->integer64) {
    uint64_t bits = int64_bits(v->x, i);
    if (bits == kInt64NaBits) return vtl_type_fail(ctx, "must not be NA");
    *out = (double)(int64_t)bits;
    return 0;
  }
  if (v->type == REALSXP) {
    double d = REAL(v->x)[i];
    if (R_IsNA(d)) return vtl_type_fail(ctx, "must not be NA");
    *out = d;
    return 0;
  }
  return vtl_type_fail(ctx, "must be numeric");
}

static const char kNotTime[] = "must be a number, not a date or time";

static int plain_number_at(vtl_encode_ctx* ctx, const vtl_rvec* v, R_xlen_t i, double* out) {
  // Without this a Date would go out as its bare count of days and a difftime as a count in
  // whatever unit it carries.
  if (v->datetime) return vtl_type_fail(ctx, kNotTime);
  return number_at(ctx, v, i, out);
}

static int text_at(vtl_encode_ctx* ctx, const vtl_rvec* v, R_xlen_t i, upb_StringView* out) {
  if (v->type != STRSXP) return vtl_type_fail(ctx, "must be a character vector");
  return value_text(ctx, STRING_ELT(v->x, i), out);
}

// Decimal integers: an optional '-' (signed only), then digits and nothing
// else; no '+', no white space, no hexadecimal.
static bool parse_int64(const char* text, int64_t* out) {
  // strtoll alone would skip leading white space and take a '+', so the first digit is checked by
  // hand: "-5" passes, " 5" and "+5" do not. "0x10" gets past this test, but base 10 parsing stops
  // at the x and the check on *end refuses it.
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (digits[0] < '0' || digits[0] > '9') return false;
  char* end;
  // strtoll reports overflow through errno and does not clear it on success, so an old value would
  // look like a failure. "9223372036854775808", one past the largest int64, sets it and is
  // refused.
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = (int64_t)v;
  return true;
}

static bool parse_uint64(const char* text, uint64_t* out) {
  // Refusing '-' here matters because strtoull accepts it and wraps: "-1" would otherwise parse as
  // 2^64 - 1.
  if (text[0] < '0' || text[0] > '9') return false;
  char* end;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = (uint64_t)v;
  return true;
}

// Both bounds are inclusive. NaN fails the first test and 2.5 the second; an infinity equals its
// own floor and is stopped by the bounds. Callers run this before casting to an integer, as a cast
// from a double out of range is undefined.
static bool is_whole(double d, double lo, double hi) {
  return !ISNAN(d) && d == floor(d) && d >= lo && d <= hi;
}

// FLT_MAX + 2^103: the least double that rounds to a float's infinity.
static const double kFloatOverflow = 340282356779733661637539395458142568448.0;

static const char kInt32Range[] = "must be a whole number in the 32-bit signed range";
static const double kTwo63 = 9223372036854775808.0;

// Enums of proto2 files are treated as closed, so enum_at checks their numbers; those of other
// files accept any 32-bit number.
static bool enum_is_closed(const upb_EnumDef* e) {
  return upb_FileDef_Syntax(upb_EnumDef_File(e)) == kUpb_Syntax_Proto2;
}

static int enum_at(vtl_encode_ctx* ctx, const upb_FieldDef* f, const vtl_rvec* v,
                   R_xlen_t i, upb_MessageValue* out) {
  // A factor is looked up by its level's text, a character vector by name, and anything else is
  // read as a number. The first two meet at the name lookup at the end; the number branch returns
  // on its own.
  const upb_EnumDef* e = upb_FieldDef_EnumSubDef(f);
  upb_StringView name;
  const char* unknown_name = "is not the name of a value of the enum";
  if (v->factor) {
    int code = INTEGER(v->x)[i];
    if (code == NA_INTEGER) return vtl_type_fail(ctx, "must not be NA");
    SEXP levels = Rf_getAttrib(v->x, R_LevelsSymbol);
    // Factor codes are 1-based: with levels A and B, code 2 reads levels element 1, which is "B".
    // A damaged factor may lack levels or hold a code outside them, so both are checked before
    // STRING_ELT.
    if (TYPEOF(levels) != STRSXP || code < 1 || code > XLENGTH(levels)) {
      return vtl_type_fail(ctx, "is a factor with invalid codes");
    }
    if (value_text(ctx, STRING_ELT(levels, code - 1), &name) != 0) return -1;
    unknown_name = "has a level that is not a value of the enum";
  } else if (v->type == STRSXP) {
    if (text_at(ctx, v, i, &name) != 0) return -1;
  } else {
    double d;
    if (plain_number_at(ctx, v, i, &d) != 0) return -1;
    if (!is_whole(d, -2147483648.0, 2147483647.0)) return vtl_type_fail(ctx, kInt32Range);
    int32_t number = (int32_t)d;
    // An open enum lets an undefined number such as 99 through as it is.
    if (enum_is_closed(e) && !upb_EnumDef_CheckNumber(e, number)) {
      return vtl_type_fail(ctx, "is a number the closed enum does not define");
    }
    out->int32_val = number;
    return 0;
  }
  const upb_EnumValueDef* value =
      upb_EnumDef_FindValueByNameWithSize(e, name.data, name.size);
  if (value == NULL) return vtl_type_fail(ctx, unknown_name);
  out->int32_val = upb_EnumValueDef_Number(value);
  return 0;
}

// Element i as the 64 bits of an int64 (is_signed) or uint64 value: from
// integer64 bits, decimal text, or a whole number in range.
static int int64_at(vtl_encode_ctx* ctx, const vtl_rvec* v, R_xlen_t i, bool is_signed,
                    uint64_t* out) {
  const char* out_of_range = is_signed ? "must be a whole number in the 64-bit signed range"
                                       : "must be a whole number from 0 to 2^64 - 1";
  // This must precede the integer64 branch, because the nanosecond classes set both flags and
  // would be written as plain counts.
  if (v->nanos) return vtl_type_fail(ctx, kNotTime);
  if (v->integer64) {
    uint64_t bits = int64_bits(v->x, i);
    if (bits == kInt64NaBits) return vtl_type_fail(ctx, "must not be NA");
    // The value is looked at as signed: integer64 cannot hold anything above 2^63 - 1, so a set
    // top bit here means a negative number and not a large unsigned one.
    if (!is_signed && (int64_t)bits < 0) return vtl_type_fail(ctx, out_of_range);
    *out = bits;
    return 0;
  }
  if (v->type == STRSXP) {
    upb_StringView text;
    // Text is the way to give a uint64 above 2^63 - 1 exactly, since integer64 ends there and
    // doubles of that size are spaced 2048 apart.
    if (text_at(ctx, v, i, &text) != 0) return -1;
    int64_t signed_value;
    bool parsed = is_signed ? parse_int64(text.data, &signed_value) : parse_uint64(text.data, out);
    if (!parsed) {
      return vtl_type_fail(ctx, is_signed ? "must be a decimal integer in the 64-bit signed range"
                                      : "must be a decimal integer from 0 to 2^64 - 1");
    }
    if (is_signed) *out = (uint64_t)signed_value;
    return 0;
  }
  double d;
  // Just below 2^63 doubles are 1024 apart, so 2^63 - 1 has no double of its own and would round
  // up to 2^63, which does not fit an int64. The signed limit is therefore 2^63 - 1024, and the
  // unsigned one 2^64 - 2048.
  if (plain_number_at(ctx, v, i, &d) != 0) return -1;
  // The bounds are the largest doubles below 2^63 and 2^64.
  if (!is_whole(d, is_signed ? -kTwo63 : 0,
                is_signed ? 9223372036854774784.0 : 18446744073709549568.0)) {
    return vtl_type_fail(ctx, out_of_range);
  }
  // Two worked cases: -1 becomes int64 -1 and then 64 set bits. Unsigned 2^63 + 2048 has 2^63
  // taken off, leaving 2048, and the top bit is then put back with kInt64NaBits, used here just as
  // the value 2^63.
  if (is_signed) {
    *out = (uint64_t)(int64_t)d;
  } else {
    // Doubles at or above 2^63 do not convert to uint64 portably.
    *out = d >= kTwo63 ? ((uint64_t)(d - kTwo63) | kInt64NaBits) : (uint64_t)d;
  }
  return 0;
}

// Element i of an R vector as the value of a scalar field.
int vtl_scalar_at(vtl_encode_ctx* ctx, const upb_FieldDef* f, const vtl_rvec* v,
                     R_xlen_t i, upb_MessageValue* out) {
  // Clears the whole union first, so the members and bytes a case does not write are zero.
  memset(out, 0, sizeof *out);
  double d;
  switch (upb_FieldDef_CType(f)) {
    case kUpb_CType_Bool: {
      // No number is taken for a bool, not even 0 or 1.
      if (v->type != LGLSXP) return vtl_type_fail(ctx, "must be logical");
      int b = LOGICAL(v->x)[i];
      if (b == NA_LOGICAL) return vtl_type_fail(ctx, "must not be NA");
      out->bool_val = b != 0;
      return 0;
    }
    case kUpb_CType_Float:
      if (plain_number_at(ctx, v, i, &d) != 0) return -1;
      // Beyond the largest float and half its last step, a finite number
      // would round to infinity.
      if (R_FINITE(d) && fabs(d) >= kFloatOverflow) {
        return vtl_type_fail(ctx, "must be a number within the float range (about 3.4e38)");
      }
      // Infinities and NaN skip the range test and are cast as they are. Finite numbers are
      // rounded to the nearest float.
      out->float_val = (float)d;
      return 0;
    case kUpb_CType_Double:
      if (plain_number_at(ctx, v, i, &d) != 0) return -1;
      out->double_val = d;
      return 0;
    case kUpb_CType_Int32:
      if (plain_number_at(ctx, v, i, &d) != 0) return -1;
      if (!is_whole(d, -2147483648.0, 2147483647.0)) return vtl_type_fail(ctx, kInt32Range);
      out->int32_val = (int32_t)d;
      return 0;
    case kUpb_CType_UInt32:
      if (plain_number_at(ctx, v, i, &d) != 0) return -1;
      if (!is_whole(d, 0, 4294967295.0)) {
        return vtl_type_fail(ctx, "must be a whole number from 0 to 2^32 - 1");
      }
      out->uint32_val = (uint32_t)d;
      return 0;
    // int64_at writes 64 raw bits, and the union's signed and unsigned members share them, so one
    // function serves both types.
    case kUpb_CType_Int64: return int64_at(ctx, v, i, true, &out->uint64_val);
    case kUpb_CType_UInt64: return int64_at(ctx, v, i, false, &out->uint64_val);
    case kUpb_CType_Enum: return enum_at(ctx, f, v, i, out);
    case kUpb_CType_String: return text_at(ctx, v, i, &out->str_val);
    case kUpb_CType_Bytes: {
      if (ctx->bytes_base64 && v->type == STRSXP) {
        upb_StringView text;
        if (text_at(ctx, v, i, &text) != 0) return -1;
        // Four base64 characters make at most three bytes, and the extra 3 cover an incomplete
        // last group: 10 characters get 2 * 3 + 3 = 9 bytes for the 7 they can hold. Empty text
        // still asks for 3 bytes, so NULL can mean a failed allocation.
        char* bytes = (char*)upb_Arena_Malloc(ctx->arena, text.size / 4 * 3 + 3);
        if (bytes == NULL) return vtl_memory_fail(ctx);
        ptrdiff_t size = vtl_base64_decode(text.data, text.size, bytes);
        if (size < 0) return vtl_type_fail(ctx, "must be base64 text");
        out->str_val.data = bytes;
        out->str_val.size = (size_t)size;
        return 0;
      }
      // This path serves elements of repeated fields and maps, where bytes come as a list with one
      // raw vector per element. A singular bytes field takes a bare raw vector, which
      // vtl_fill_field handles before calling here. Any other type turns into R_NilValue and fails
      // the next test.
      SEXP raw = v->type == VECSXP ? VECTOR_ELT(v->x, i) : R_NilValue;
      if (TYPEOF(raw) != RAWSXP) return vtl_type_fail(ctx, "must be a list of raw vectors");
      // No copy is made: the message points into R's memory, so the raw vector must stay alive and
      // unchanged until the message has been encoded.
      out->str_val.data = (const char*)RAW(raw);
      out->str_val.size = (size_t)XLENGTH(raw);
      return 0;
    }
    // Message fields are filled by the callers, which allocate the sub-message first.
    case kUpb_CType_Message: break;
  }
  return vtl_type_fail(ctx, "has a type vantel cannot encode");
}

// ---- well-known types --------------------------------------------------------------

static upb_WellKnown well_known(const upb_MessageDef* m) {
  return vtl_well_known(m);
}

// Timestamp, Duration and the wrappers also take an atomic R value.
bool vtl_takes_scalar(upb_WellKnown w) {
  return w == kUpb_WellKnown_Timestamp || w == kUpb_WellKnown_Duration ||
         vtl_is_wrapper(w);
}

static const upb_FieldDef* field_number(const upb_MessageDef* m, uint32_t number) {
  return upb_MessageDef_FindFieldByNumber(m, number);
}

int vtl_set_field(vtl_encode_ctx* ctx, upb_Message* msg, const upb_FieldDef* f,
                     upb_MessageValue value) {
  if (!upb_Message_Set(msg, f, value, ctx->arena)) {
    return vtl_memory_fail(ctx);
  }
  return 0;
}

static int set_sub_message(vtl_encode_ctx* ctx, upb_Message* msg, const upb_FieldDef* f,
                           upb_Message** out) {
  *out = upb_Message_Mutable(msg, f, ctx->arena).msg;
  // Mutable creates the sub-message and attaches it to msg if it is not there yet. The field thus
  // counts as present even when nothing is put in it, which is how an empty list yields an empty
  // message.
  if (*out == NULL) return vtl_memory_fail(ctx);
  return 0;
}

static const struct {
  const char* name;
  double seconds;
} kTimeUnits[] = {
    {"secs", 1}, {"mins", 60}, {"hours", 3600}, {"days", 86400}, {"weeks", 604800}};

// Gives the factor from x's unit to seconds: 2 in "hours" gives 3600, so fill_time gets 7200.
// Without a usable units attribute the factor is 1, which makes plain numbers seconds. 0 means a
// unit that is NA or not in the table, and the caller must refuse it.
double vtl_difftime_unit(SEXP x) {
  static SEXP units_symbol = NULL;
  if (units_symbol == NULL) units_symbol = Rf_install("units");
  SEXP units = Rf_getAttrib(x, units_symbol);
  if (TYPEOF(units) != STRSXP || XLENGTH(units) != 1) return 1;
  SEXP unit = STRING_ELT(units, 0);
  for (size_t k = 0; unit != NA_STRING && k < sizeof kTimeUnits / sizeof kTimeUnits[0]; k++) {
    if (strcmp(CHAR(unit), kTimeUnits[k].name) == 0) return kTimeUnits[k].seconds;
  }
  return 0;
}

// Whole seconds and nanos of a nanotime or nanoduration's nanoseconds: a
// Timestamp's seconds rounded down, a Duration's toward zero.
static void split_nanos(int64_t total, bool is_timestamp, int64_t* seconds, int32_t* nanos) {
  // Division rounds toward zero, so a total of -1 gives s = 0 and n = -1. A Duration keeps that
  // pair; a Timestamp, whose nanos may not be negative, becomes s = -1 and n = 999999999.
  int64_t s = total / 1000000000, n = total % 1000000000;
  if (is_timestamp && n < 0) {
    s -= 1;
    n += 1000000000;
  }
  *seconds = s;
  *nanos = (int32_t)n;
}

static int fill_time(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg,
                     SEXP x, R_xlen_t i, bool is_timestamp) {
  if (x == R_NilValue) return vtl_type_fail(ctx, kNotNull);
  vtl_rvec v = vtl_rvec_of(x);
  // Plain integer64 skips the class checks and is read as seconds. Other classed values must match
  // the target type, so a Date is refused for a Timestamp and a POSIXct for a Duration instead of
  // being taken as a bare number.
  if (OBJECT(x) && (!v.integer64 || v.nanos)) {
    if (is_timestamp && !Rf_inherits(x, "POSIXct") && !Rf_inherits(x, "nanotime")) {
      return vtl_type_fail(ctx, "must be a POSIXct, a nanotime or seconds since the epoch");
    }
    if (!is_timestamp && !Rf_inherits(x, "difftime") && !Rf_inherits(x, "nanoduration")) {
      return vtl_type_fail(ctx, "must be a difftime, a nanoduration or seconds");
    }
  }
  int64_t seconds;
  int32_t nanos;
  // Nanosecond classes are split with integer arithmetic and stay exact. A detour through double
  // would lose digits, since present-day counts of nanoseconds are far above 2^53.
  if (v.nanos) {
    uint64_t bits = int64_bits(x, i);
    if (bits == kInt64NaBits) return vtl_type_fail(ctx, "must not be NA");
    split_nanos((int64_t)bits, is_timestamp, &seconds, &nanos);
  } else {
    double value;
    if (number_at(ctx, &v, i, &value) != 0) return -1;
    // The scaling comes before the split, so that a fraction of a larger unit turns into whole
    // seconds and nanos: 1.5 mins is 90 seconds.
    if (!is_timestamp) {
      double factor = vtl_difftime_unit(x);
      if (factor == 0) return vtl_type_fail(ctx, "is a difftime in units vantel does not know");
      value *= factor;
    }
    // number_at stops NA but lets NaN and the infinities through, and neither has a seconds value.
    if (!R_finite(value)) return vtl_type_fail(ctx, "must be finite");
    // POSIXct and difftime values come back from decoding in whole
    // microseconds, and a double of today's dates holds no finer: they are
    // written at that precision, so that decoding and encoding again gives
    // the same bytes. Plain numbers keep nanoseconds.
    double whole, fraction;
    vtl_time_split(value, is_timestamp, OBJECT(x) && !v.integer64, &whole, &fraction);
    // Beyond the valid range below; the bound keeps the conversion defined.
    if (fabs(whole) > 1e15) whole = copysign(1e15, whole);
    seconds = (int64_t)whole;
    nanos = (int32_t)fraction;
  }
  // Peers refuse a Timestamp or Duration beyond these (JSON cannot write
  // one): none is made.
  if (is_timestamp && (seconds < kTimestampMinSeconds || seconds > kTimestampMaxSeconds)) {
    return vtl_type_fail(ctx, "is outside a Timestamp's range (years 1 to 9999)");
  }
  if (!is_timestamp && (seconds < -kDurationMaxSeconds || seconds > kDurationMaxSeconds)) {
    return vtl_type_fail(ctx, "is outside a Duration's range (315,576,000,000 seconds either way)");
  }
  upb_MessageValue s, n;
  memset(&s, 0, sizeof s);
  memset(&n, 0, sizeof n);
  s.int64_val = seconds;
  n.int32_val = nanos;
  // Both types keep seconds in field 1 and nanos in field 2, so one piece of code fills either.
  if (vtl_set_field(ctx, msg, field_number(m, 1), s) != 0) return -1;
  return vtl_set_field(ctx, msg, field_number(m, 2), n);
}

// A POSIXlt is a list of calendar parts, which the code below would take for a list of messages or
// fields. It is converted when the target is a Timestamp; anything else comes back as the same
// object. The result may be new and is not protected, so callers must PROTECT it.
SEXP vtl_as_posixct(SEXP x, const upb_MessageDef* m) {
  if (TYPEOF(x) != VECSXP || !OBJECT(x) || !Rf_inherits(x, "POSIXlt") ||
      m == NULL || well_known(m) != kUpb_WellKnown_Timestamp) {
    return x;
  }
  // Evaluating in the base environment finds R's own as.POSIXct even if the user has defined a
  // function of that name.
  SEXP call = PROTECT(Rf_lang2(Rf_install("as.POSIXct"), x));
  SEXP out = Rf_eval(call, R_BaseEnv);
  UNPROTECT(1);
  return out;
}

// Fills a Timestamp, Duration or wrapper message from element i of an
// atomic (or raw) vector.
int vtl_fill_scalar_wkt(vtl_encode_ctx* ctx, const upb_MessageDef* m,
                           upb_Message* msg, SEXP x, R_xlen_t i) {
  upb_WellKnown w = well_known(m);
  if (w == kUpb_WellKnown_Duration || w == kUpb_WellKnown_Timestamp) {
    return fill_time(ctx, m, msg, x, i, w == kUpb_WellKnown_Timestamp);
  }
  if (x == R_NilValue) return vtl_type_fail(ctx, kNotNull);
  const upb_FieldDef* inner = field_number(m, 1);
  upb_MessageValue value;
  memset(&value, 0, sizeof value);
  // A raw vector is the content of a single BytesValue, so all of it is taken and i is ignored.
  // For several entries the callers insist on a list, or on base64 text where allowed.
  if (upb_FieldDef_CType(inner) == kUpb_CType_Bytes && TYPEOF(x) == RAWSXP) {
    value.str_val.data = (const char*)RAW(x);
    value.str_val.size = (size_t)XLENGTH(x);
  } else {
    vtl_rvec v = vtl_rvec_of(x);
    if (vtl_scalar_at(ctx, inner, &v, i, &value) != 0) return -1;
  }
  return vtl_set_field(ctx, msg, inner, value);
}

static int check_value_vector(vtl_encode_ctx* ctx, SEXP x) {
  vtl_rvec v = vtl_rvec_of(x);
  // Factors pass because their labels can be written as strings, and integer64 because it is a
  // plain number. A Date or POSIXct would lose its meaning as a bare number.
  if (OBJECT(x) && !v.factor && (!v.integer64 || v.nanos)) {
    return vtl_type_fail(ctx, "is a classed vector a Value cannot hold; convert it to a number or a string first");
  }
  // A Value has no form for a named atomic vector, and writing it as a list would silently drop
  // the names.
  if (Rf_getAttrib(x, R_NamesSymbol) != R_NilValue) {
    return vtl_type_fail(ctx, "is a named vector; give a Struct as a named list");
  }
  return 0;
}

// Declared ahead because fill_value calls these two and both call it back for their elements.
static int fill_struct(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg, SEXP x);
static int fill_list_value(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg,
                           SEXP x);

// Field 1 of a Value is an enum whose null value is 0. It belongs to a oneof, so setting it to
// zero still records it as the member chosen.
static int set_null_value(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg) {
  upb_MessageValue null_value;
  memset(&null_value, 0, sizeof null_value);
  return vtl_set_field(ctx, msg, field_number(m, 1), null_value);
}

// Element i of an atomic vector (already checked as Value content) as a
// Value: NA is the null value, the rest a bool, number or string.
static int fill_value_element(vtl_encode_ctx* ctx, const upb_MessageDef* m,
                              upb_Message* msg, const vtl_rvec* v, R_xlen_t i) {
  upb_MessageValue value;
  memset(&value, 0, sizeof value);
  switch (v->type) {
    case LGLSXP: {
      int b = LOGICAL(v->x)[i];
      if (b == NA_LOGICAL) return set_null_value(ctx, m, msg);
      value.bool_val = b != 0;
      return vtl_set_field(ctx, msg, field_number(m, 4), value);
    }
    case INTSXP:
      if (v->factor) {
        int code = INTEGER(v->x)[i];
        if (code == NA_INTEGER) return set_null_value(ctx, m, msg);
        SEXP levels = Rf_getAttrib(v->x, R_LevelsSymbol);
        if (TYPEOF(levels) != STRSXP || code < 1 || code > XLENGTH(levels)) {
          return vtl_type_fail(ctx, "is a factor with invalid codes");
        }
        if (value_text(ctx, STRING_ELT(levels, code - 1), &value.str_val) != 0) return -1;
        return vtl_set_field(ctx, msg, field_number(m, 3), value);
      }
      if (INTEGER(v->x)[i] == NA_INTEGER) return set_null_value(ctx, m, msg);
      break;
    case REALSXP:
      // NaN is not NA, so it goes on to the number field below.
      if (v->integer64 ? int64_bits(v->x, i) == kInt64NaBits : R_IsNA(REAL(v->x)[i])) {
        return set_null_value(ctx, m, msg);
      }
      break;
    case STRSXP:
      if (STRING_ELT(v->x, i) == NA_STRING) return set_null_value(ctx, m, msg);
      if (value_text(ctx, STRING_ELT(v->x, i), &value.str_val) != 0) return -1;
      return vtl_set_field(ctx, msg, field_number(m, 3), value);
    default: return vtl_type_fail(ctx, "has a type vantel cannot encode");
  }
  // Integers, doubles and integer64 arrive here after their NA test. The number field is a double,
  // so an integer64 beyond 2^53 may be rounded.
  if (plain_number_at(ctx, v, i, &value.double_val) != 0) return -1;
  return vtl_set_field(ctx, msg, field_number(m, 2), value);
}

static int fill_value(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg,
                      SEXP x) {
  // Value, Struct and ListValue nest into each other.
  if (!vtl_stack_ok()) return vtl_depth_fail(ctx);
  // This comes before the class and names checks, so a lone NA becomes the null value even when it
  // carries a class or a name.
  if (x == R_NilValue || is_na_scalar(x)) return set_null_value(ctx, m, msg);
  bool atomic = Rf_isVectorAtomic(x);
  if (!atomic && TYPEOF(x) != VECSXP) return vtl_type_fail(ctx, "must be a vector or a list");
  // Runs before the length is looked at, so that a vector of one element follows the same rules as
  // a longer one.
  if (atomic && check_value_vector(ctx, x) != 0) return -1;
  int type = TYPEOF(x);
  // Length decides the form: 5 becomes a number, c(5, 6) a list of two, and an empty vector an
  // empty list. Raw and complex vectors are kept out of this branch so that fill_list_value
  // refuses them at any length.
  if (atomic && XLENGTH(x) == 1 && type != RAWSXP && type != CPLXSXP) {
    vtl_rvec v = vtl_rvec_of(x);
    return fill_value_element(ctx, m, msg, &v, 0);
  }
  upb_Message* sub;
  // Having names decides between the two list forms: list(a = 1) becomes a Struct, while list(1)
  // and a bare list() become a ListValue.
  if (type == VECSXP && Rf_getAttrib(x, R_NamesSymbol) != R_NilValue) {
    const upb_FieldDef* f = field_number(m, 5);
    if (set_sub_message(ctx, msg, f, &sub) != 0) return -1;
    return fill_struct(ctx, upb_FieldDef_MessageSubDef(f), sub, x);
  }
  const upb_FieldDef* f = field_number(m, 6);
  if (set_sub_message(ctx, msg, f, &sub) != 0) return -1;
  return fill_list_value(ctx, upb_FieldDef_MessageSubDef(f), sub, x);
}

static int map_insert(vtl_encode_ctx* ctx, upb_Map* map, upb_MessageValue key,
                      upb_MessageValue value) {
  switch (upb_Map_Insert(map, key, value, ctx->arena)) {
    case kUpb_MapInsertStatus_Inserted: return 0;
    // Two different names can be one key: in a map with integer keys "1" and "01" both parse to 1.
    // The entry has been overwritten by then, but the failure abandons the message.
    case kUpb_MapInsertStatus_Replaced: return vtl_type_fail(ctx, "is a key given twice");
    default: return vtl_memory_fail(ctx);
  }
}

static int fill_struct(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg,
                       SEXP x) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  // An empty list needs no names, as R drops them from one. The type is checked here as well
  // because vtl_fill_message passes its argument on unchecked.
  if (TYPEOF(x) != VECSXP || (XLENGTH(x) > 0 && TYPEOF(names) != STRSXP)) {
    return vtl_type_fail(ctx, "must be a named list");
  }
  const upb_FieldDef* fields = field_number(m, 1);
  // A map field is described as an entry message with the key as field 1 and the value as field 2,
  // so the type of the values is reached through that entry.
  const upb_MessageDef* value_type =
      upb_FieldDef_MessageSubDef(field_number(upb_FieldDef_MessageSubDef(fields), 2));
  upb_Map* map = upb_Message_Mutable(msg, fields, ctx->arena).map;
  if (map == NULL) return vtl_memory_fail(ctx);
  R_xlen_t n = XLENGTH(x);
  for (R_xlen_t k = 0; k < n; k++) {
    upb_MessageValue key, value;
    memset(&key, 0, sizeof key);
    if (name_text(ctx, STRING_ELT(names, k), &key.str_val) != 0) return -1;
    size_t mark = vtl_path_push_key(ctx, key.str_val);
    upb_Message* sub = upb_Message_New(value_type, ctx->arena);
    if (sub == NULL) return vtl_memory_fail(ctx);
    // The level is raised for the value and lowered again below once it is filled; Struct,
    // ListValue and Value can nest without end, and this counter is what limits them besides the
    // stack check.
    if (vtl_depth_down(ctx) != 0 || fill_value(ctx, value_type, sub, VECTOR_ELT(x, k)) != 0) {
      return -1;
    }
    ctx->depth--;
    value.msg_val = sub;
    // The key is still on the path at this point, so a failure for a repeated key names it.
    if (map_insert(ctx, map, key, value) != 0) return -1;
    vtl_path_restore(ctx, mark);
  }
  return 0;
}

static int fill_list_value(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg,
                           SEXP x) {
  int type = TYPEOF(x);
  if (type == LGLSXP || type == INTSXP || type == REALSXP || type == STRSXP) {
    // Needed here although fill_value checks atomic vectors too: vtl_fill_message comes straight
    // to this function for a ListValue.
    if (check_value_vector(ctx, x) != 0) return -1;
  } else if (type != VECSXP) {
    return vtl_type_fail(ctx, "must be a list, or a logical, numeric or character vector");
  }
  const upb_FieldDef* values = field_number(m, 1);
  const upb_MessageDef* value_type = upb_FieldDef_MessageSubDef(values);
  upb_Array* array = upb_Message_Mutable(msg, values, ctx->arena).array;
  if (array == NULL) return vtl_memory_fail(ctx);
  vtl_rvec v = vtl_rvec_of(x);
  R_xlen_t n = XLENGTH(x);
  for (R_xlen_t k = 0; k < n; k++) {
    size_t mark = vtl_path_push_index(ctx, k);
    upb_Message* sub = upb_Message_New(value_type, ctx->arena);
    if (sub == NULL) return vtl_memory_fail(ctx);
    if (vtl_depth_down(ctx) != 0) return -1;
    // Elements of a list may be anything, so they go through fill_value: list(1, c(2, 3)) gives a
    // number and a nested list. Elements of an atomic vector are single values and skip its
    // checks, which were made once for the whole vector.
    int result = type == VECSXP ? fill_value(ctx, value_type, sub, VECTOR_ELT(x, k))
                                : fill_value_element(ctx, value_type, sub, &v, k);
    if (result != 0) return -1;
    ctx->depth--;
    upb_MessageValue value;
    value.msg_val = sub;
    // The element is filled before it is appended, so the array grows by one finished Value at a
    // time.
    if (!upb_Array_Append(array, value, ctx->arena)) {
      return vtl_memory_fail(ctx);
    }
    vtl_path_restore(ctx, mark);
  }
  return 0;
}

// ---- messages, repeated fields and maps ---------------------------------------------

// Fills a nested message one level further down.
static int fill_nested(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg,
                       SEXP x) {
  if (vtl_depth_down(ctx) != 0 || vtl_fill_message(ctx, m, msg, x) != 0) return -1;
  ctx->depth--;
  return 0;
}

// Fills msg from element i of x, for repeated message fields and map values:
// a Timestamp, Duration or wrapper from an atomic vector, else from a list.
static int fill_element(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg,
                        SEXP x, R_xlen_t i) {
  // An atomic vector supplies one scalar per element. In a list, each element is a message's own R
  // value and goes through vtl_fill_message, which accepts a scalar there as well.
  if (TYPEOF(x) != VECSXP && vtl_takes_scalar(well_known(m))) {
    return vtl_fill_scalar_wkt(ctx, m, msg, x, i);
  }
  // VECTOR_ELT needs a list. fill_repeated and fill_map guarantee that by turning away other
  // vectors with atomic_elements_refusal first.
  return fill_nested(ctx, m, msg, VECTOR_ELT(x, i));
}

// For repeated message fields and map values given an atomic vector x: only
// the types with a scalar form take one, and a BytesValue needs one raw
// vector per entry, so it takes a list (or base64 text, when allowed).
static const char* atomic_elements_refusal(vtl_encode_ctx* ctx, const upb_MessageDef* m, SEXP x,
                                           const char* otherwise) {
  upb_WellKnown w = well_known(m);
  // Without this a raw vector of n bytes would count as n entries, each holding the whole vector,
  // because vtl_fill_scalar_wkt ignores the index for raw input.
  if (w == kUpb_WellKnown_BytesValue && !(ctx->bytes_base64 && TYPEOF(x) == STRSXP)) {
    return "must be a list of raw vectors";
  }
  return vtl_takes_scalar(w) ? NULL : otherwise;
}

static int fill_repeated(vtl_encode_ctx* ctx, upb_Message* msg, const upb_FieldDef* f,
                         SEXP x) {
  upb_Array* array = upb_Message_Mutable(msg, f, ctx->arena).array;
  R_xlen_t n = XLENGTH(x);
  // The array gets its full length at once, so the loops below store by index and need no further
  // growth. Each slot is written before success is returned.
  if (array == NULL || !upb_Array_Resize(array, (size_t)n, ctx->arena)) {
    return vtl_memory_fail(ctx);
  }
  upb_MessageValue value;
  if (upb_FieldDef_IsSubMessage(f)) {
    const upb_MessageDef* m = upb_FieldDef_MessageSubDef(f);
    // Checked once ahead of the loop, so an atomic vector of the wrong kind is refused even when
    // it is empty.
    if (TYPEOF(x) != VECSXP) {
      const char* refusal = atomic_elements_refusal(ctx, m, x, "must be a list of messages");
      if (refusal != NULL) return vtl_type_fail(ctx, refusal);
    }
    for (R_xlen_t i = 0; i < n; i++) {
      size_t mark = vtl_path_push_index(ctx, i);
      upb_Message* sub = upb_Message_New(m, ctx->arena);
      if (sub == NULL) return vtl_memory_fail(ctx);
      if (fill_element(ctx, m, sub, x, i) != 0) return -1;
      value.msg_val = sub;
      upb_Array_Set(array, (size_t)i, value);
      vtl_path_restore(ctx, mark);
    }
    return 0;
  }
  vtl_rvec v = vtl_rvec_of(x);
  for (R_xlen_t i = 0; i < n; i++) {
    // True first at element 65536 and then once per 65536, so short vectors pay nothing and very
    // long ones can still be interrupted.
    if ((i & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
    if (vtl_scalar_at(ctx, f, &v, i, &value) != 0) {
      // Scalars push nothing of their own, so the position goes on only
      // when one fails.
      vtl_path_push_index(ctx, i);
      return -1;
    }
    upb_Array_Set(array, (size_t)i, value);
  }
  return 0;
}

static int map_key(vtl_encode_ctx* ctx, const upb_FieldDef* key_field, upb_StringView text,
                   upb_MessageValue* key) {
  memset(key, 0, sizeof *key);
  const char* range_words = "is a map key that is not a decimal integer in range";
  switch (upb_FieldDef_CType(key_field)) {
    case kUpb_CType_Bool:
      // The comparison and the number parsers below read up to a NUL, so text must be terminated,
      // as R strings are. For "false" the key simply stays as cleared above.
      if (strcmp(text.data, "true") == 0) {
        key->bool_val = true;
      } else if (strcmp(text.data, "false") != 0) {
        return vtl_type_fail(ctx, "is a bool map key that is not \"true\" or \"false\"");
      }
      return 0;
    case kUpb_CType_Int32:
    case kUpb_CType_Int64: {
      int64_t v;
      bool is32 = upb_FieldDef_CType(key_field) == kUpb_CType_Int32;
      // The 32-bit types share the 64-bit parser and are narrowed by range: "2147483648" parses
      // but is refused for an int32 key.
      if (!parse_int64(text.data, &v) || (is32 && (v < INT32_MIN || v > INT32_MAX))) {
        return vtl_type_fail(ctx, range_words);
      }
      if (is32) key->int32_val = (int32_t)v; else key->int64_val = v;
      return 0;
    }
    case kUpb_CType_UInt32:
    case kUpb_CType_UInt64: {
      uint64_t v;
      bool is32 = upb_FieldDef_CType(key_field) == kUpb_CType_UInt32;
      if (!parse_uint64(text.data, &v) || (is32 && v > UINT32_MAX)) {
        return vtl_type_fail(ctx, range_words);
      }
      if (is32) key->uint32_val = (uint32_t)v; else key->uint64_val = v;
      return 0;
    }
    // Protobuf allows integer, bool and string map keys, so strings are what is left here. The key
    // borrows the R string's bytes.
    default:
      key->str_val = text;
      return 0;
  }
}

static int fill_map(vtl_encode_ctx* ctx, upb_Message* msg, const upb_FieldDef* f, SEXP x) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  R_xlen_t n = XLENGTH(x);
  if (n > 0 && TYPEOF(names) != STRSXP) {
    return vtl_type_fail(ctx, "must be a named vector or list, the names being the keys");
  }
  const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
  const upb_FieldDef* key_field = field_number(entry, 1);
  const upb_FieldDef* value_field = field_number(entry, 2);
  // NULL when the values are scalars, which is how the loop below picks between building a message
  // and reading an element.
  const upb_MessageDef* value_type = upb_FieldDef_MessageSubDef(value_field);
  upb_Map* map = upb_Message_Mutable(msg, f, ctx->arena).map;
  if (map == NULL) return vtl_memory_fail(ctx);
  vtl_rvec v = vtl_rvec_of(x);
  for (R_xlen_t k = 0; k < n; k++) {
    upb_StringView text;
    if (name_text(ctx, STRING_ELT(names, k), &text) != 0) return -1;
    size_t mark = vtl_path_push_key(ctx, text);
    upb_MessageValue key, value;
    if (map_key(ctx, key_field, text, &key) != 0) return -1;
    if (value_type != NULL) {
      // Because this sits inside the loop, an empty vector of any type gives an empty map;
      // fill_repeated is stricter there.
      if (TYPEOF(x) != VECSXP) {
        const char* refusal =
            atomic_elements_refusal(ctx, value_type, x, "must be a named list of messages");
        if (refusal != NULL) return vtl_type_fail(ctx, refusal);
      }
      upb_Message* sub = upb_Message_New(value_type, ctx->arena);
      if (sub == NULL) return vtl_memory_fail(ctx);
      if (fill_element(ctx, value_type, sub, x, k) != 0) return -1;
      memset(&value, 0, sizeof value);
      value.msg_val = sub;
    } else if (vtl_scalar_at(ctx, value_field, &v, k, &value) != 0) {
      return -1;
    }
    // The insert comes last, when key and value are complete. The path still ends in the key, so a
    // key given twice is reported by name.
    if (map_insert(ctx, map, key, value) != 0) return -1;
    vtl_path_restore(ctx, mark);
  }
  return 0;
}

// The field a list name stands for: a declared field name, or an extension
// of this type as "[full.name]"; NULL when there is none.
const upb_FieldDef* vtl_find_field(vtl_encode_ctx* ctx, const upb_MessageDef* m,
                                      upb_StringView name) {
  // The size test leaves at least one character between the brackets. A declared field name cannot
  // contain a bracket, so the two forms do not collide.
  if (name.size > 2 && name.data[0] == '[' && name.data[name.size - 1] == ']') {
    const upb_FieldDef* ext =
        upb_DefPool_FindExtensionByNameWithSize(ctx->pool, name.data + 1, name.size - 2);
    // An extension that exists but extends another message type counts as not found, as setting it
    // here would attach it to the wrong type.
    return ext != NULL && upb_FieldDef_ContainingType(ext) == m ? ext : NULL;
  }
  return upb_MessageDef_FindFieldByNameWithSize(m, name.data, name.size);
}

// True when the bytes are whole protobuf fields as upb's decoder reads
// them: tags of at most 5 bytes and 32 bits, varints of at most 10 bytes,
// lengths below 2^31 that fit, and groups closed by their own number and
// nested at most max_groups deep.
static bool wire_fields_valid(const unsigned char* p, size_t n, int max_groups) {
  // Holds the numbers of the groups still open. max_groups must not exceed kEncodeMaxDepth; the
  // caller passes that limit less the depth already used.
  uint32_t groups[kEncodeMaxDepth];
  int open = 0;
  size_t i = 0;
  while (i < n) {
    uint64_t tag = 0;
    int shift = 0;
    for (;;) {
      // Shifts 0, 7, 14, 21 and 28 make five bytes, so a sixth is refused. The bytes 08 96 01 show
      // the walk: tag 8 means field 1 with wire type 0, and the next two bytes are one varint.
      if (i >= n || shift > 28) return false;
      tag |= (uint64_t)(p[i] & 0x7F) << shift;
      shift += 7;
      if ((p[i++] & 0x80) == 0) break;
    }
    uint64_t number = tag >> 3;
    // Five bytes carry 35 bits, so the tag may still be too large for 32 and is tested separately.
    // Field number 0 is not valid in protobuf.
    if (tag > UINT32_MAX || number == 0) return false;
    switch (tag & 7) {
      case 0:
        for (int k = 0;; k++) {
          if (i >= n || k == 10) return false;
          if ((p[i++] & 0x80) == 0) break;
        }
        break;
      case 1:
        // i does not pass n, so the subtraction cannot wrap. Comparing what is left, instead of i
        // + 8 with n, also rules out an overflow.
        if (n - i < 8) return false;
        i += 8;
        break;
      case 5:
        if (n - i < 4) return false;
        i += 4;
        break;
      case 2: {
        uint64_t len = 0;
        shift = 0;
        for (;;) {
          if (i >= n || shift > 63) return false;
          len |= (uint64_t)(p[i] & 0x7F) << shift;
          shift += 7;
          if ((p[i++] & 0x80) == 0) break;
        }
        // len is compared with the bytes left before it is added to i, so a huge length cannot
        // wrap the position back into the buffer.
        if (len >= INT32_MAX || len > n - i) return false;
        i += (size_t)len;
        break;
      }
      // A start tag just records its number, and the same loop goes on to check the group's
      // contents as ordinary fields.
      case 3:
        if (open >= max_groups) return false;
        groups[open++] = (uint32_t)number;
        break;
      case 4:
        // An end tag must match the innermost open group, so 1 open, 2 open, 1 close is refused.
        if (open == 0 || groups[open - 1] != number) return false;
        open--;
        break;
      default: return false;
    }
  }
  // Groups still open at the end mean that the bytes were cut short.
  return open == 0;
}

static bool value_readable(const upb_DefPool* pool, const upb_FieldDef* f,
                           upb_MessageValue value);

// Whether every string of a decoded message is text that a decode can give
// R: UTF-8 (upb checks that in proto3 strings only) without a NUL.
static bool strings_readable(const upb_DefPool* pool, const upb_MessageDef* m,
                             const upb_Message* msg) {
  // Nested messages recurse through value_readable, so the stack is checked at each level. Running
  // out counts as unreadable.
  if (!vtl_stack_ok()) return false;
  size_t iter = kUpb_Message_Begin;
  const upb_FieldDef* f;
  upb_MessageValue value;
  while (upb_Message_Next(msg, m, pool, &f, &value, &iter)) {
    // Maps are tested first because a map field is also a repeated one, and its value would be
    // read as an array.
    if (upb_FieldDef_IsMap(f)) {
      const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
      const upb_FieldDef* key_f = upb_MessageDef_FindFieldByNumber(entry, 1);
      const upb_FieldDef* value_f = upb_MessageDef_FindFieldByNumber(entry, 2);
      size_t map_iter = kUpb_Map_Begin;
      while (upb_MapIterator_Next(value.map_val, &map_iter)) {
        if (!value_readable(pool, key_f, upb_MapIterator_Key(value.map_val, map_iter)) ||
            !value_readable(pool, value_f, upb_MapIterator_Value(value.map_val, map_iter))) {
          return false;
        }
      }
    } else if (upb_FieldDef_IsRepeated(f)) {
      size_t n = upb_Array_Size(value.array_val);
      for (size_t i = 0; i < n; i++) {
        if (!value_readable(pool, f, upb_Array_Get(value.array_val, i))) return false;
      }
    } else if (!value_readable(pool, f, value)) {
      return false;
    }
  }
  return true;
}

static bool value_readable(const upb_DefPool* pool, const upb_FieldDef* f,
                           upb_MessageValue value) {
  switch (upb_FieldDef_CType(f)) {
    case kUpb_CType_String: return vtl_text_valid(value.str_val.data, value.str_val.size);
    case kUpb_CType_Message:
      // Other field types hold no text, so a message is the only thing left to descend into.
      return value.msg_val == NULL ||
             strings_readable(pool, upb_FieldDef_MessageSubDef(f), value.msg_val);
    default: return true;
  }
}

static int add_unknown(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg,
                       SEXP x) {
  static SEXP unknown_symbol = NULL;  // symbols live as long as R
  if (unknown_symbol == NULL) unknown_symbol = Rf_install("proto_unknown");
  SEXP unknown = Rf_getAttrib(x, unknown_symbol);
  // An attribute that is absent, empty or not raw is treated as no unknown fields and is not an
  // error.
  if (TYPEOF(unknown) != RAWSXP || XLENGTH(unknown) == 0) return 0;
  const unsigned char* bytes = RAW(unknown);
  size_t n = (size_t)XLENGTH(unknown);
  // Groups count toward the nesting limit like messages.
  int levels = kEncodeMaxDepth - ctx->depth;
  // The structural check runs first and bounds the group nesting before any of the bytes are
  // decoded.
  if (!wire_fields_valid(bytes, n, levels)) {
    return vtl_type_fail(ctx, "has a proto_unknown attribute that is not whole protobuf fields");
  }
  // Fields that the type does know must read as such (a message that
  // decodes, UTF-8 text), or the bytes written could not be read back.
  upb_Message* probe = upb_Message_New(m, ctx->arena);
  // The probe exists just to try the decode and is not linked to msg. It comes from the arena, so
  // it needs no freeing of its own.
  if (probe == NULL) return vtl_memory_fail(ctx);
  // At the deepest level allowed levels is 0, while the decoder needs a limit of at least 1, hence
  // the floor here and again in the call.
  int stack_levels = vtl_stack_levels(levels > 0 ? levels : 1);
  upb_DecodeStatus status =
      upb_Decode((const char*)bytes, n, probe, upb_MessageDef_MiniTable(m),
                 upb_DefPool_ExtensionRegistry(ctx->pool),
                 vtl_depth_bits(stack_levels > 0 ? stack_levels : 1), ctx->arena);
  if (status == kUpb_DecodeStatus_OutOfMemory) {
    return vtl_memory_fail(ctx);
  }
  if (status != kUpb_DecodeStatus_Ok || !strings_readable(ctx->pool, m, probe)) {
    return vtl_type_fail(ctx, "has a proto_unknown attribute that does not decode as the message type");
  }
  // The original bytes are attached unchanged, not the probe's fields, so that they are written as
  // they were given.
  if (!_upb_Message_AddUnknown(msg, (const char*)bytes, n, ctx->arena)) {
    return vtl_memory_fail(ctx);
  }
  return 0;
}

// Value is the one message type for which NULL and NA are content, so vtl_fill_message does not
// skip such elements for it.
static bool is_value_type(const upb_FieldDef* f) {
  return upb_FieldDef_IsSubMessage(f) &&
         well_known(upb_FieldDef_MessageSubDef(f)) == kUpb_WellKnown_Value;
}

// Fills field f of msg from one element of the list (not NULL, and for a
// singular field not a missing scalar, unless f is a Value).
int vtl_fill_field(vtl_encode_ctx* ctx, upb_Message* msg, const upb_FieldDef* f,
                      SEXP el) {
  if (el != R_NilValue && !Rf_isVectorAtomic(el) && TYPEOF(el) != VECSXP) {
    return vtl_type_fail(ctx, "must be a vector or a list");
  }
  if (upb_FieldDef_IsRepeated(f)) {
    // Repeated Timestamps (and map values) may come as one POSIXlt vector.
    const upb_MessageDef* element_type = upb_FieldDef_MessageSubDef(
        upb_FieldDef_IsMap(f) ? field_number(upb_FieldDef_MessageSubDef(f), 2) : f);
    // Protected because the conversion may have built a new vector that nothing else refers to
    // while the fields are filled.
    SEXP values = PROTECT(vtl_as_posixct(el, element_type));
    int result = upb_FieldDef_IsMap(f) ? fill_map(ctx, msg, f, values)
                                       : fill_repeated(ctx, msg, f, values);
    // A converted vector may be collected after this. Nothing in msg points into it, since times
    // are copied out as numbers.
    UNPROTECT(1);
    return result;
  }
  if (upb_FieldDef_IsSubMessage(f)) {
    const upb_MessageDef* m = upb_FieldDef_MessageSubDef(f);
    upb_Message* sub;
    if (set_sub_message(ctx, msg, f, &sub) != 0) return -1;
    if (TYPEOF(el) != VECSXP && vtl_takes_scalar(well_known(m))) {
      // A raw vector of any length is one BytesValue. Other atomic values must be single, or the
      // elements after the first would be dropped silently.
      if (XLENGTH(el) != 1 && TYPEOF(el) != RAWSXP) return vtl_type_fail(ctx, "must have length 1");
      return vtl_fill_scalar_wkt(ctx, m, sub, el, 0);
    }
    // Also takes a POSIXlt, which is a list: vtl_fill_message recognises it and converts it.
    return fill_nested(ctx, m, sub, el);
  }
  upb_MessageValue value;
  // A singular bytes field is a bare raw vector, which vtl_scalar_at would refuse because it
  // expects a list of them. Base64 text does go through it, to be decoded there.
  if (upb_FieldDef_CType(f) == kUpb_CType_Bytes && !(ctx->bytes_base64 && TYPEOF(el) == STRSXP)) {
    if (TYPEOF(el) != RAWSXP) {
      return vtl_type_fail(ctx, ctx->bytes_base64 ? "must be a raw vector, or base64 text"
                                                  : "must be a raw vector");
    }
    memset(&value, 0, sizeof value);
    value.str_val.data = (const char*)RAW(el);
    value.str_val.size = (size_t)XLENGTH(el);
  } else {
    if (XLENGTH(el) != 1) return vtl_type_fail(ctx, "must have length 1");
    vtl_rvec v = vtl_rvec_of(el);
    if (vtl_scalar_at(ctx, f, &v, 0, &value) != 0) return -1;
  }
  return vtl_set_field(ctx, msg, f, value);
}

static int compare_extensions_descending(const void* pa, const void* pb) {
  uint32_t a = ((const upb_Message_Extension*)pa)->ext->field.number;
  uint32_t b = ((const upb_Message_Extension*)pb)->ext->field.number;
  // Sorts the larger number first without a subtraction, which could wrap for unsigned values: for
  // a = 5 and b = 9 this is 1 - 0, so b goes ahead.
  return (a < b) - (a > b);
}

// upb v21.12 writes a message's extensions in the reverse of their storage
// order and never sorts them; stored by descending number, they come out
// ascending whatever order the list named them in, so equal values give
// equal bytes.
static void sort_extensions(upb_Message* msg) {
  size_t count = 0;
  // The sort works in place on the message's own extension array, so it has to run after the last
  // extension has been set.
  upb_Message_Extension* exts = (upb_Message_Extension*)_upb_Message_Getexts(msg, &count);
  if (count >= 2) qsort(exts, count, sizeof *exts, compare_extensions_descending);
}

// Lists rarely name more fields than this; longer ones take scratch memory.
enum { kSeenOnStack = 16 };

int vtl_fill_message(vtl_encode_ctx* ctx, const upb_MessageDef* m, upb_Message* msg,
                     SEXP x) {
  if (!vtl_stack_ok()) return vtl_depth_fail(ctx);
  // Looks for a user interrupt once every 4096 messages, counted over the whole encode and not per
  // level.
  if ((++ctx->messages & 0xFFF) == 0) R_CheckUserInterrupt();
  int type = TYPEOF(x);
  if (x != R_NilValue && !Rf_isVectorAtomic(x) && type != VECSXP) {
    return vtl_type_fail(ctx, "must be a vector or a list");
  }
  upb_WellKnown w = well_known(m);
  switch (w) {
    case kUpb_WellKnown_Any:
      // The length of two rules out a missing part as well as an extra one; the names themselves
      // are checked by the general loop below.
      if (type != VECSXP || XLENGTH(x) != 2) {
        return vtl_type_fail(ctx, "must be list(type_url = <string>, value = <raw>)");
      }
      break;
    case kUpb_WellKnown_FieldMask:
      // A character vector is shorthand for the mask's repeated field 1, so c("a", "b") fills two
      // entries. A list goes on to the general loop.
      if (type == STRSXP) return fill_repeated(ctx, msg, field_number(m, 1), x);
      break;
    // These three leave before the list checks below, because a Value may be NULL or atomic and a
    // ListValue may be an atomic vector.
    case kUpb_WellKnown_Value: return fill_value(ctx, m, msg, x);
    case kUpb_WellKnown_ListValue: return fill_list_value(ctx, m, msg, x);
    case kUpb_WellKnown_Struct: return fill_struct(ctx, m, msg, x);
    case kUpb_WellKnown_Timestamp:
      // Must be caught while it is still a list, or its calendar parts would be looked up as field
      // names. The converted value is atomic, so the repeated call takes the scalar branch.
      if (type == VECSXP && OBJECT(x) && Rf_inherits(x, "POSIXlt")) {
        SEXP ct = PROTECT(vtl_as_posixct(x, m));
        int result = vtl_fill_message(ctx, m, msg, ct);
        UNPROTECT(1);
        return result;
      }
      [[fallthrough]];
    default:
      if (vtl_takes_scalar(w) && type != VECSXP) {
        if (x == R_NilValue) return vtl_type_fail(ctx, kNotNull);
        if (XLENGTH(x) != 1 && type != RAWSXP) return vtl_type_fail(ctx, "must have length 1");
        return vtl_fill_scalar_wkt(ctx, m, msg, x, 0);
      }
      break;
  }
  // From here on x is read as a named list of fields, so NULL fails here for ordinary message
  // types.
  if (type != VECSXP) return vtl_type_fail(ctx, "must be a list");
  R_xlen_t n = XLENGTH(x);
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (n > 0 && TYPEOF(names) != STRSXP) return vtl_type_fail(ctx, "must be a named list");

  // Fields already named and real oneofs already given a value, to refuse
  // a field named twice and a second member of a oneof. Long lists take
  // scratch memory that the next message reuses.
  const upb_FieldDef* seen_stack[kSeenOnStack];
  const upb_OneofDef* oneofs_stack[kSeenOnStack];
  const upb_FieldDef** seen = seen_stack;
  const upb_OneofDef** oneofs = oneofs_stack;
  // Saved even when nothing is taken, so the release at the end needs no condition. Nested
  // messages filled in the loop take and release their own part above this mark.
  vtl_scratch_mark mark = vtl_scratch_save(&ctx->scratch);
  // n entries are enough for both arrays, since each list element adds at most one field and one
  // oneof.
  if (n > kSeenOnStack) {
    seen = (const upb_FieldDef**)vtl_scratch_take(&ctx->scratch, (size_t)n * sizeof *seen);
    oneofs = (const upb_OneofDef**)vtl_scratch_take(&ctx->scratch, (size_t)n * sizeof *oneofs);
  }
  R_xlen_t nseen = 0, noneofs = 0, nextensions = 0;

  for (R_xlen_t j = 0; j < n; j++) {
    upb_StringView name;
    if (name_text(ctx, STRING_ELT(names, j), &name) != 0) return -1;
    if (name.size == 0) {
      // An empty name gives the path nothing to show, so the position stands in for it.
      vtl_path_push_index(ctx, j);
      return vtl_type_fail(ctx, "list elements must be named by fields");
    }
    // This mark is the path length and hides the scratch mark of the same name inside the loop;
    // the release after the loop uses the outer one.
    size_t mark = vtl_path_push_name(ctx, name.data, name.size);
    const upb_FieldDef* f = vtl_find_field(ctx, m, name);
    if (f == NULL) {
      // The element is skipped without a look at its value, so even an R type that cannot be
      // encoded passes here.
      if (ctx->ignore_unknown) {
        vtl_path_restore(ctx, mark);
        continue;
      }
      return vtl_encode_fail(ctx, VTL_ENCODE_UNKNOWN_FIELD, "is not a field of the message type");
    }
    for (R_xlen_t k = 0; k < nseen; k++) {
      if (seen[k] == f) return vtl_type_fail(ctx, "is a field given twice");
    }
    // Recorded before the value is examined, so a field named twice is refused even when one of
    // the two is NULL.
    seen[nseen++] = f;

    SEXP el = VECTOR_ELT(x, j);
    // For a singular field NULL and a lone NA both mean "leave unset". For a repeated field just
    // NULL does: an NA there is an element, and goes on to fail with its position. A Value field
    // takes both as its null value.
    bool gives_value = upb_FieldDef_IsRepeated(f)
                           ? el != R_NilValue
                           : is_value_type(f) || (el != R_NilValue && !is_na_scalar(el));
    if (!gives_value) {
      vtl_path_restore(ctx, mark);
      continue;
    }
    // The real oneof leaves out the hidden one that protobuf makes for a proto3 optional field.
    // Unset members were skipped above, so list(a = NULL, b = 1) is fine for two members of one
    // oneof.
    const upb_OneofDef* oneof = upb_FieldDef_RealContainingOneof(f);
    if (oneof != NULL) {
      for (R_xlen_t k = 0; k < noneofs; k++) {
        if (oneofs[k] == oneof) {
          return vtl_type_fail(ctx, "is a second member of a oneof given a value");
        }
      }
      oneofs[noneofs++] = oneof;
    }
    if (vtl_fill_field(ctx, msg, f, el) != 0) return -1;
    if (upb_FieldDef_IsExtension(f)) nextensions++;
    vtl_path_restore(ctx, mark);
  }
  vtl_scratch_release(&ctx->scratch, mark);
  // The order of a single extension cannot vary, so the sort is saved for two or more.
  if (nextensions >= 2) sort_extensions(msg);
  // Unknown fields go in last and just for messages given as lists; the scalar, Value, Struct and
  // ListValue forms have returned before this.
  return ctx->keep_unknown ? add_unknown(ctx, m, msg, x) : 0;
}
