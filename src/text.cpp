// Text and the well-known types: UTF-8 checks of protobuf strings, R text
// as UTF-8, map keys as text, and which message types are well-known ones,
// told by their shape.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <R_ext/Riconv.h>
#ifndef _WIN32
#include <langinfo.h>
#endif
#include <locale.h>

#include "vantel.h"

// ---- text ---------------------------------------------------------------

bool vtl_utf8_valid(const char* p, size_t n) {
  const unsigned char* s = (const unsigned char*)p;
  size_t i = vtl_ascii_prefix(p, n);
  // utf8_range takes an int length: validate long texts in pieces that end
  // on a character boundary.
  while (i < n) {
    size_t chunk = n - i;
    if (chunk > (size_t)INT_MAX - 4) {
      chunk = (size_t)INT_MAX - 4;
      while (chunk > 0 && (s[i + chunk] & 0xC0) == 0x80) chunk--;
    }
    if (utf8_range2(s + i, (int)chunk) != 0) return false;
    i += chunk;
  }
  return true;
}

bool vtl_text_valid(const char* p, size_t n) {
  // An empty text may have no data pointer, which memchr must not get.
  return n == 0 || (memchr(p, 0, n) == NULL && vtl_utf8_valid(p, n));
}

const char* vtl_fail_error(int fail_kind) {
  switch (fail_kind) {
    case VTL_FAIL_NUL: return "nul_in_string";
    case VTL_FAIL_FRAME: return "frame_too_long";
    case VTL_FAIL_BAD_UTF8: return "invalid_utf8";
    case VTL_FAIL_DEPTH: return "max_depth";
    case VTL_FAIL_MEMORY: return "arena_limit";
    default: return "string_too_long";
  }
}

// Whether the n bytes are ASCII without a NUL, the common case, eight at a
// time (the last eight overlapping the ones before): a word has a byte of 0
// or above 0x7F where this has a high bit.
static inline uint64_t word_flags(const unsigned char* p) {
  uint64_t word;
  memcpy(&word, p, 8);
  return word | ((word - 0x0101010101010101ULL) & ~word);
}

static bool plain_ascii(const unsigned char* p, size_t n) {
  uint64_t flags = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) flags |= word_flags(p + i);
    flags |= word_flags(p + n - 8);
  } else {
    for (size_t i = 0; i < n; i++) flags |= p[i] | (p[i] == 0 ? 0x80 : 0);
  }
  return (flags & 0x8080808080808080ULL) == 0;
}

int vtl_text_check(upb_StringView text) {
  if (text.size == 0) return 0;
  if (text.size <= (size_t)INT_MAX && plain_ascii((const unsigned char*)text.data, text.size)) {
    return 0;
  }
  if (memchr(text.data, 0, text.size) != NULL) return VTL_FAIL_NUL;
  if (text.size > (size_t)INT_MAX) return VTL_FAIL_TOO_LONG;
  // upb checks proto3 strings only; every string field is checked here.
  if (!vtl_utf8_valid(text.data, text.size)) return VTL_FAIL_BAD_UTF8;
  return 0;
}

SEXP vtl_checked_char(upb_StringView text) {
  if (text.size == 0) return R_BlankString;
  return Rf_mkCharLenCE(text.data, (int)text.size, CE_UTF8);
}

SEXP vtl_utf8_char(const char* s) { return Rf_mkCharCE(s, CE_UTF8); }

// ---- text -------------------------------------------------------------------

bool vtl_native_is_utf8(void) {
#ifdef _WIN32
  // Windows names the code page in the locale name, as in "English_United States.utf8".
  const char* name = setlocale(LC_CTYPE, NULL);
  return name != NULL && (strstr(name, ".utf8") != NULL || strstr(name, ".UTF-8") != NULL ||
                          strstr(name, ".65001") != NULL);
#else
  const char* codeset = nl_langinfo(CODESET);
  return codeset != NULL &&
         (strcmp(codeset, "UTF-8") == 0 || strcmp(codeset, "utf8") == 0 ||
          strcmp(codeset, "UTF8") == 0 || strcmp(codeset, "utf-8") == 0);
#endif
}

// Converts n bytes between code sets into out (room bytes); false when the
// conversion cannot be opened, fails, or leaves input unconverted.
static bool convert_text(const char* to, const char* from, const char* in,
                         size_t n, char* out, size_t room, size_t* written) {
  void* cd = Riconv_open(to, from);
  if (cd == (void*)-1) return false;
  const char* in_ptr = in;
  size_t in_left = n;
  char* out_ptr = out;
  size_t out_left = room;
  size_t result = Riconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  Riconv_close(cd);
  if (result == (size_t)-1 || in_left != 0) return false;
  *written = room - out_left;
  return true;
}

int vtl_char_utf8(SEXP x, const char** out) {
  cetype_t ce = Rf_getCharCE(x);
  if (ce == CE_BYTES) return VTL_UTF8_BYTES;
  const char* bytes = CHAR(x);
  size_t n = (size_t)LENGTH(x);
  if (ce != CE_UTF8 && vtl_ascii_prefix(bytes, n) == n) {
    *out = bytes;
    return VTL_UTF8_OK;
  }
  // (The locale is looked up for native text only.)
  if (vtl_char_utf8_bytes(x, ce != CE_UTF8 && vtl_native_is_utf8(), &bytes, &n)) {
    if (!vtl_utf8_valid(bytes, n)) return VTL_UTF8_INVALID;
    *out = bytes;
    return VTL_UTF8_OK;
  }
  if (ce == CE_LATIN1) {
    // Every byte is the code point of its value. (R's own translation reads
    // these strings as Windows-1252 and writes bytes that code page lacks as
    // "<81>" and the like.)
    const unsigned char* in = (const unsigned char*)bytes;
    char* utf8 = R_alloc(2 * n + 1, 1);
    size_t m = 0;
    for (size_t i = 0; i < n; i++) {
      if (in[i] < 0x80) {
        utf8[m++] = (char)in[i];
      } else {
        utf8[m++] = (char)(0xC0 | (in[i] >> 6));
        utf8[m++] = (char)(0x80 | (in[i] & 0x3F));
      }
    }
    utf8[m] = '\0';
    *out = utf8;
    return VTL_UTF8_OK;
  }
  // Native text in a native encoding other than UTF-8: convert, then convert
  // back and compare, so that bytes the encoding does not define and lossy
  // conversions are refused.
  char* utf8 = R_alloc(4 * n + 1, 1);
  size_t m = 0;
  if (!convert_text("UTF-8", "", bytes, n, utf8, 4 * n, &m)) return VTL_UTF8_NATIVE;
  utf8[m] = '\0';
  char* back = R_alloc(n + 1, 1);
  size_t k = 0;
  if (!convert_text("", "UTF-8", utf8, m, back, n + 1, &k) || k != n ||
      memcmp(back, bytes, n) != 0) {
    return VTL_UTF8_NATIVE;
  }
  *out = utf8;
  return VTL_UTF8_OK;
}

bool vtl_char_utf8_bytes(SEXP x, bool native_utf8, const char** bytes, size_t* n) {
  cetype_t ce = Rf_getCharCE(x);
  if (ce != CE_UTF8 && (ce != CE_NATIVE || !native_utf8)) return false;
  *bytes = CHAR(x);
  *n = (size_t)LENGTH(x);
  return true;
}

// ---- R's bytes off R's thread -------------------------------------------------

// -1 where the strings measured disagree.
static const ptrdiff_t kCharOffsetUnmeasured = -2;
static ptrdiff_t char_offset = kCharOffsetUnmeasured;

void vtl_char_offset_measure(void) {
  // Strings of each size R keeps: none, small ones of several classes and a
  // large one allocated on its own.
  static const int lengths[] = {1, 7, 8, 15, 16, 40, 100, 200, 5000};
  const int count = (int)(sizeof lengths / sizeof lengths[0]);
  void* vmax = vmaxget();
  char* text = R_alloc(5001, 1);
  memset(text, 'x', 5000);
  ptrdiff_t offset = CHAR(R_BlankString) - (const char*)R_BlankString;
  bool same = CHAR(R_BlankString)[0] == '\0';
  for (int k = 0; k < count && same; k++) {
    // A length no other string has, so that a new one is made.
    text[0] = (char)('a' + k);
    SEXP s = Rf_mkCharLenCE(text, lengths[k], CE_UTF8);
    const char* bytes = CHAR(s);
    same = bytes - (const char*)s == offset && bytes[lengths[k]] == '\0' &&
           (size_t)LENGTH(s) == strlen(bytes);
  }
  vmaxset(vmax);
  char_offset = same && offset > 0 && offset <= 256 ? offset : -1;
}

ptrdiff_t vtl_char_offset(void) {
  // (Where the library was not loaded by R, as in the fuzz targets.)
  if (char_offset == kCharOffsetUnmeasured) vtl_char_offset_measure();
  return char_offset;
}

const char* vtl_name_utf8(SEXP s) {
  const char* text = NULL;
  if (s == NA_STRING || vtl_char_utf8(s, &text) != VTL_UTF8_OK) return NULL;
  return text;
}

// ---- the field of text that upb refused -----------------------------------------

// Reads a varint at *p before end; false when it does not end there.
static bool wire_varint(const char** p, const char* end, uint64_t* value) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && *p < end; shift += 7) {
    unsigned char byte = (unsigned char)*(*p)++;
    v |= (uint64_t)(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

// Walks the fields of a message of type m (NULL: of unknown type, skipped)
// from *p to end, or to the end of group `group` (0: none), as upb's decode
// reads them; false where it stops: at the first string that upb checks
// and that is not UTF-8, whose field goes to *found, or at bytes that do
// not decode. Nests no deeper than levels.
static bool utf8_walk(const upb_DefPool* pool, const upb_MessageDef* m, const char** p,
                      const char* end, uint32_t group, int levels, const upb_FieldDef** found) {
  while (*p < end) {
    uint64_t tag;
    if (!wire_varint(p, end, &tag) || tag >> 32 != 0) return false;
    uint32_t number = (uint32_t)(tag >> 3);
    const upb_FieldDef* f = NULL;
    if (m != NULL) {
      f = upb_MessageDef_FindFieldByNumber(m, number);
      if (f == NULL) f = upb_DefPool_FindExtensionByNumber(pool, m, number);
    }
    uint64_t length;
    switch (tag & 7) {
      case kUpb_WireType_Varint:
        if (!wire_varint(p, end, &length)) return false;
        break;
      case kUpb_WireType_64Bit:
      case kUpb_WireType_32Bit: {
        size_t size = (tag & 7) == kUpb_WireType_64Bit ? 8 : 4;
        if ((size_t)(end - *p) < size) return false;
        *p += size;
        break;
      }
      case kUpb_WireType_Delimited: {
        if (!wire_varint(p, end, &length) || length > (uint64_t)(end - *p)) return false;
        const char* value = *p;
        *p += length;
        if (f == NULL) break;
        // upb checks the strings its mini table marks (proto3's); others
        // are bytes to it.
        if (upb_FieldDef_MiniTable(f)->descriptortype == kUpb_FieldType_String) {
          if (!vtl_utf8_valid(value, (size_t)length)) {
            *found = f;
            return false;
          }
        } else if (upb_FieldDef_Type(f) == kUpb_FieldType_Message) {
          if (levels <= 1) return false;
          if (!utf8_walk(pool, upb_FieldDef_MessageSubDef(f), &value, *p, 0, levels - 1, found)) {
            return false;
          }
        }
        break;
      }
      case kUpb_WireType_StartGroup: {
        if (levels <= 1) return false;
        const upb_MessageDef* sub = f != NULL && upb_FieldDef_Type(f) == kUpb_FieldType_Group
                                        ? upb_FieldDef_MessageSubDef(f)
                                        : NULL;
        if (!utf8_walk(pool, sub, p, end, number, levels - 1, found)) return false;
        break;
      }
      case kUpb_WireType_EndGroup:
        return number == group;
      default:
        return false;
    }
  }
  return group == 0;
}

const char* vtl_bad_utf8_field(const upb_DefPool* pool, const upb_MessageDef* m,
                               const char* data, size_t len, int levels) {
  const upb_FieldDef* found = NULL;
  utf8_walk(pool, m, &data, data + len, 0, levels, &found);
  return found != NULL ? upb_FieldDef_FullName(found) : NULL;
}

// ---- well-known types by shape ------------------------------------------------

// upb knows the well-known types by their full names alone, and any file
// may declare package google.protobuf: a type counts as well-known only when
// its fields are the ones the conversions rely on.

// Whether m has a singular (or, with repeated, a repeated) field of the
// number, name and type given. Names count too: R values name the fields.
static bool has_field(const upb_MessageDef* m, uint32_t number, const char* name,
                      upb_CType type, bool repeated = false) {
  const upb_FieldDef* f = upb_MessageDef_FindFieldByNumber(m, number);
  return f != NULL && upb_FieldDef_CType(f) == type && strcmp(upb_FieldDef_Name(f), name) == 0 &&
         upb_FieldDef_IsRepeated(f) == repeated && !upb_FieldDef_IsMap(f);
}

static const upb_MessageDef* field_message(const upb_MessageDef* m, uint32_t number) {
  const upb_FieldDef* f = upb_MessageDef_FindFieldByNumber(m, number);
  return f != NULL ? upb_FieldDef_MessageSubDef(f) : NULL;
}

// Value, Struct and ListValue refer to one another: the three are checked
// together, from the Value type. A Value holds one kind at a time: its six
// fields are one oneof.
static bool value_family_valid(const upb_MessageDef* value) {
  if (value == NULL || upb_MessageDef_WellKnownType(value) != kUpb_WellKnown_Value ||
      !has_field(value, 1, "null_value", kUpb_CType_Enum) ||
      !has_field(value, 2, "number_value", kUpb_CType_Double) ||
      !has_field(value, 3, "string_value", kUpb_CType_String) ||
      !has_field(value, 4, "bool_value", kUpb_CType_Bool) ||
      !has_field(value, 5, "struct_value", kUpb_CType_Message) ||
      !has_field(value, 6, "list_value", kUpb_CType_Message)) {
    return false;
  }
  const upb_OneofDef* kind =
      upb_FieldDef_RealContainingOneof(upb_MessageDef_FindFieldByNumber(value, 1));
  for (uint32_t number = 1; number <= 6; number++) {
    const upb_FieldDef* f = upb_MessageDef_FindFieldByNumber(value, number);
    if (kind == NULL || upb_FieldDef_RealContainingOneof(f) != kind) return false;
  }
  const upb_MessageDef* st = field_message(value, 5);
  const upb_MessageDef* list = field_message(value, 6);
  if (upb_MessageDef_FieldCount(value) != 6 || upb_MessageDef_FieldCount(st) != 1 ||
      upb_MessageDef_FieldCount(list) != 1 ||
      upb_MessageDef_WellKnownType(st) != kUpb_WellKnown_Struct ||
      upb_MessageDef_WellKnownType(list) != kUpb_WellKnown_ListValue ||
      !has_field(list, 1, "values", kUpb_CType_Message, true) || field_message(list, 1) != value) {
    return false;
  }
  const upb_FieldDef* fields = upb_MessageDef_FindFieldByNumber(st, 1);
  if (fields == NULL || !upb_FieldDef_IsMap(fields) ||
      strcmp(upb_FieldDef_Name(fields), "fields") != 0) {
    return false;
  }
  const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(fields);
  return has_field(entry, 1, "key", kUpb_CType_String) &&
         has_field(entry, 2, "value", kUpb_CType_Message) && field_message(entry, 2) == value;
}

static upb_CType wrapped_type(upb_WellKnown w) {
  switch (w) {
    case kUpb_WellKnown_DoubleValue: return kUpb_CType_Double;
    case kUpb_WellKnown_FloatValue: return kUpb_CType_Float;
    case kUpb_WellKnown_Int64Value: return kUpb_CType_Int64;
    case kUpb_WellKnown_UInt64Value: return kUpb_CType_UInt64;
    case kUpb_WellKnown_Int32Value: return kUpb_CType_Int32;
    case kUpb_WellKnown_UInt32Value: return kUpb_CType_UInt32;
    case kUpb_WellKnown_StringValue: return kUpb_CType_String;
    case kUpb_WellKnown_BytesValue: return kUpb_CType_Bytes;
    default: return kUpb_CType_Bool;
  }
}

// The number of fields each well-known shape has; a type with more (or with
// extensions) would lose them in its R form.
static int shape_field_count(upb_WellKnown w) {
  switch (w) {
    case kUpb_WellKnown_Any:
    case kUpb_WellKnown_Duration:
    case kUpb_WellKnown_Timestamp: return 2;
    case kUpb_WellKnown_Value: return 6;
    default: return 1;
  }
}

static upb_WellKnown well_known_shape(const upb_MessageDef* m, upb_WellKnown w) {
  if (upb_MessageDef_FieldCount(m) != shape_field_count(w) ||
      upb_MessageDef_ExtensionRangeCount(m) != 0) {
    return kUpb_WellKnown_Unspecified;
  }
  bool valid = true;
  switch (w) {
    case kUpb_WellKnown_Unspecified: return w;
    case kUpb_WellKnown_Any:
      valid = has_field(m, 1, "type_url", kUpb_CType_String) &&
              has_field(m, 2, "value", kUpb_CType_Bytes);
      break;
    case kUpb_WellKnown_FieldMask: valid = has_field(m, 1, "paths", kUpb_CType_String, true); break;
    case kUpb_WellKnown_Duration:
    case kUpb_WellKnown_Timestamp:
      valid = has_field(m, 1, "seconds", kUpb_CType_Int64) &&
              has_field(m, 2, "nanos", kUpb_CType_Int32);
      break;
    case kUpb_WellKnown_Value: valid = value_family_valid(m); break;
    case kUpb_WellKnown_ListValue: valid = value_family_valid(field_message(m, 1)); break;
    case kUpb_WellKnown_Struct: {
      const upb_FieldDef* fields = upb_MessageDef_FindFieldByNumber(m, 1);
      const upb_MessageDef* entry =
          fields != NULL && upb_FieldDef_IsMap(fields) ? upb_FieldDef_MessageSubDef(fields) : NULL;
      const upb_MessageDef* value = entry != NULL ? field_message(entry, 2) : NULL;
      valid = value_family_valid(value) && field_message(value, 5) == m;
      break;
    }
    default:
      // The wrappers; any other kind has no shape of its own in R.
      if (vtl_is_wrapper(w)) valid = has_field(m, 1, "value", wrapped_type(w));
      break;
  }
  return valid ? w : kUpb_WellKnown_Unspecified;
}

// Checking a shape reads fields by name, so the answer is kept per type.
// Types are keyed by address, which a pool that goes can hand on to a type of
// another pool: the memo is forgotten whenever a pool changes or goes.
static struct {
  const upb_MessageDef** keys;
  uint8_t* kinds;
  size_t capacity;
  size_t count;
} known_memo;

void vtl_well_known_forget(void) {
  free(known_memo.keys);
  free(known_memo.kinds);
  memset(&known_memo, 0, sizeof known_memo);
}

static size_t known_slot(const upb_MessageDef* m) {
  size_t slot = (size_t)((((uintptr_t)m >> 3) * 0x9E3779B97F4A7C15ULL) >> 40) &
                (known_memo.capacity - 1);
  while (known_memo.keys[slot] != NULL && known_memo.keys[slot] != m) {
    slot = (slot + 1) & (known_memo.capacity - 1);
  }
  return slot;
}

static void known_remember(const upb_MessageDef* m, upb_WellKnown w) {
  if (2 * (known_memo.count + 1) > known_memo.capacity) {
    size_t capacity = known_memo.capacity ? 2 * known_memo.capacity : 64;
    const upb_MessageDef** keys = (const upb_MessageDef**)calloc(capacity, sizeof *keys);
    uint8_t* kinds = (uint8_t*)malloc(capacity);
    if (keys == NULL || kinds == NULL) {  // the memo only saves time
      free(keys);
      free(kinds);
      return;
    }
    const upb_MessageDef** old_keys = known_memo.keys;
    uint8_t* old_kinds = known_memo.kinds;
    size_t old_capacity = known_memo.capacity;
    known_memo.keys = keys;
    known_memo.kinds = kinds;
    known_memo.capacity = capacity;
    for (size_t i = 0; i < old_capacity; i++) {
      if (old_keys[i] == NULL) continue;
      size_t slot = known_slot(old_keys[i]);
      keys[slot] = old_keys[i];
      kinds[slot] = old_kinds[i];
    }
    free(old_keys);
    free(old_kinds);
  }
  size_t slot = known_slot(m);
  if (known_memo.keys[slot] == NULL) known_memo.count++;
  known_memo.keys[slot] = m;
  known_memo.kinds[slot] = (uint8_t)w;
}

upb_WellKnown vtl_well_known(const upb_MessageDef* m) {
  upb_WellKnown w = upb_MessageDef_WellKnownType(m);
  if (w == kUpb_WellKnown_Unspecified) return w;
  if (known_memo.capacity > 0) {
    size_t slot = known_slot(m);
    if (known_memo.keys[slot] == m) return (upb_WellKnown)known_memo.kinds[slot];
  }
  upb_WellKnown shape = well_known_shape(m, w);
  known_remember(m, shape);
  return shape;
}

// ---- base64 -------------------------------------------------------------

// The value of a base64 character, or -1.
static int base64_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

ptrdiff_t vtl_base64_decode(const char* text, size_t len, char* out) {
  if (len % 4 == 0 && len > 0 && text[len - 1] == '=') len -= text[len - 2] == '=' ? 2 : 1;
  if (len % 4 == 1) return -1;
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; i++) {
    int d = base64_digit((unsigned char)text[i]);
    if (d < 0) return -1;
    acc = acc << 6 | (uint32_t)d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (char)(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over must be zero: each byte string has one base64 text.
  return acc == 0 ? (ptrdiff_t)o : -1;
}

int vtl_compare_map_keys(upb_CType key_type, const upb_MessageValue* a,
                         const upb_MessageValue* b) {
  switch (key_type) {
    case kUpb_CType_Bool: return (int)a->bool_val - (int)b->bool_val;
    case kUpb_CType_Int32:
    case kUpb_CType_Enum:
      return (a->int32_val > b->int32_val) - (a->int32_val < b->int32_val);
    case kUpb_CType_Int64:
      return (a->int64_val > b->int64_val) - (a->int64_val < b->int64_val);
    case kUpb_CType_UInt32:
      return (a->uint32_val > b->uint32_val) - (a->uint32_val < b->uint32_val);
    case kUpb_CType_UInt64:
      return (a->uint64_val > b->uint64_val) - (a->uint64_val < b->uint64_val);
    default: {
      size_t n = a->str_val.size < b->str_val.size ? a->str_val.size : b->str_val.size;
      int c = n ? memcmp(a->str_val.data, b->str_val.data, n) : 0;
      if (c != 0) return c;
      return (a->str_val.size > b->str_val.size) - (a->str_val.size < b->str_val.size);
    }
  }
}

static int compare_map_entries(const void* a, const void* b) {
  const vtl_map_entry* x = (const vtl_map_entry*)a;
  return vtl_compare_map_keys(x->key_type, &x->key, &((const vtl_map_entry*)b)->key);
}

vtl_map_entry* vtl_sorted_map(vtl_scratch* scratch, const upb_Map* map, upb_CType key_type,
                              size_t* count) {
  size_t n = map != NULL ? upb_Map_Size(map) : 0;
  vtl_map_entry* entries =
      (vtl_map_entry*)vtl_scratch_take(scratch, (n + 1) * sizeof(vtl_map_entry));
  size_t k = 0;
  size_t iter = kUpb_Map_Begin;
  while (k < n && upb_MapIterator_Next(map, &iter)) {
    entries[k++] = {upb_MapIterator_Key(map, iter), upb_MapIterator_Value(map, iter), key_type};
  }
  if (k > 1) qsort(entries, k, sizeof(vtl_map_entry), compare_map_entries);
  *count = k;
  return entries;
}

upb_StringView vtl_map_key_text(upb_CType key_type, upb_MessageValue key, char* buffer) {
  const size_t room = 32;
  switch (key_type) {
    case kUpb_CType_Bool: snprintf(buffer, room, "%s", key.bool_val ? "true" : "false"); break;
    case kUpb_CType_Int32: snprintf(buffer, room, "%d", key.int32_val); break;
    case kUpb_CType_UInt32: snprintf(buffer, room, "%u", key.uint32_val); break;
    case kUpb_CType_Int64: snprintf(buffer, room, "%lld", (long long)key.int64_val); break;
    case kUpb_CType_UInt64:
      snprintf(buffer, room, "%llu", (unsigned long long)key.uint64_val);
      break;
    default: return key.str_val;
  }
  upb_StringView text = {buffer, strlen(buffer)};
  return text;
}

int vtl_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t vtl_put_utf8(char* out, uint32_t code) {
  if (code < 0x80) {
    out[0] = (char)code;
    return 1;
  }
  if (code < 0x800) {
    out[0] = (char)(0xC0 | (code >> 6));
    out[1] = (char)(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = (char)(0xE0 | (code >> 12));
    out[1] = (char)(0x80 | ((code >> 6) & 0x3F));
    out[2] = (char)(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (code >> 18));
  out[1] = (char)(0x80 | ((code >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((code >> 6) & 0x3F));
  out[3] = (char)(0x80 | (code & 0x3F));
  return 4;
}

const upb_MessageDef* vtl_any_type(const upb_DefPool* pool, upb_StringView url) {
  if (url.size == 0) return NULL;
  const char* end = url.data + url.size;
  const char* p = end;
  while (p > url.data && p[-1] != '/') p--;
  if (p - 1 <= url.data || p == end) return NULL;
  return upb_DefPool_FindMessageByNameWithSize(pool, p, (size_t)(end - p));
}
