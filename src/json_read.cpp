// JSON to message bytes: Protocol Buffers JSON text parsed by upb under a
// memory ceiling, checked again where upb's parser is lenient, and written
// by upb's encoder. Calls json_write.cpp for what the two directions share.
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vantel.h"


// Serialisation depth of vtl_from_json, counting the top message.
static const int kFromJsonEncodeDepth = 1001;

// ---- JSON to message --------------------------------------------------------------

// upb's parser accepts some numbers that are not numbers: an empty string,
// "-" alone, and, for floating-point fields, a quoted number with other
// characters after it; it takes timestamps whose digits are out of range;
// and it stops after the first value without looking at the rest. Once it
// has accepted a text, this scan goes over it again with the schema and refuses
// those. It can rely on the text being JSON of the type's shape, nested at
// most as deep as upb's parser allows.
struct json_scan {
  const char* start;
  const char* ptr;
  const char* end;
  const upb_DefPool* pool;
  char detail[kJsonDetailSize];
};

// upb's parser stops at 64 levels; this only guards the scan's recursion.
static const int kScanMaxDepth = 200;

static bool scan_fail(json_scan* s, const char* at, const char* message, const upb_FieldDef* f) {
  // Line and column as upb's parser counts them.
  int line = 1;
  const char* line_begin = s->start;
  for (const char* p = s->start; p < at; p++) {
    if (*p == '\n') {
      line++;
      line_begin = p;
    }
  }
  if (f != NULL) {
    snprintf(s->detail, kJsonDetailSize, "Error parsing JSON @%d:%d: %s (field: %s)", line,
             (int)(at - line_begin), message, upb_FieldDef_FullName(f));
  } else {
    snprintf(s->detail, kJsonDetailSize, "Error parsing JSON @%d:%d: %s", line,
             (int)(at - line_begin), message);
  }
  return false;
}

static void scan_ws(json_scan* s) {
  while (s->ptr < s->end &&
         (*s->ptr == ' ' || *s->ptr == '\t' || *s->ptr == '\r' || *s->ptr == '\n')) {
    s->ptr++;
  }
}

static bool scan_at(json_scan* s, char ch) {
  scan_ws(s);
  return s->ptr < s->end && *s->ptr == ch;
}

// The raw bytes between the quotes of the string at the cursor, escapes
// left as they are; the cursor moves past the closing quote.
static upb_StringView scan_raw_string(json_scan* s) {
  upb_StringView out = {s->ptr, 0};
  if (!scan_at(s, '"')) return out;
  const char* p = ++s->ptr;
  // The closing quote is the first one after an even run of backslashes.
  for (;;) {
    p = (const char*)memchr(p, '"', (size_t)(s->end - p));
    if (p == NULL) {
      p = s->end;
      break;
    }
    const char* q = p;
    while (q > s->ptr && q[-1] == '\\') q--;
    if ((p - q) % 2 == 0) break;
    p++;
  }
  out.data = s->ptr;
  out.size = (size_t)(p - s->ptr);
  s->ptr = p < s->end ? p + 1 : p;
  return out;
}

// The four hex digits at p (n bytes available), or -1.
static long hex4(const char* p, size_t n) {
  if (n < 4) return -1;
  long code = 0;
  for (int k = 0; k < 4; k++) {
    int v = vtl_hex_digit(p[k]);
    if (v < 0) return -1;
    code = code * 16 + v;
  }
  return code;
}

// The text of a raw string with its escapes resolved as upb's parser
// resolves them, NUL-terminated, in small when it fits, else in memory R
// reclaims after the call. (No escape makes the text longer.)
static upb_StringView unescape(upb_StringView raw, char* small, size_t small_size) {
  char* out = raw.size < small_size ? small : R_alloc(raw.size + 1, 1);
  size_t n = 0;
  for (size_t i = 0; i < raw.size; i++) {
    char ch = raw.data[i];
    if (ch != '\\' || i + 1 >= raw.size) {
      out[n++] = ch;
      continue;
    }
    ch = raw.data[++i];
    switch (ch) {
      case 'b': out[n++] = '\b'; break;
      case 'f': out[n++] = '\f'; break;
      case 'n': out[n++] = '\n'; break;
      case 'r': out[n++] = '\r'; break;
      case 't': out[n++] = '\t'; break;
      case 'u': {
        long code = hex4(raw.data + i + 1, raw.size - i - 1);
        if (code < 0) break;
        i += 4;
        if (code >= 0xD800 && code < 0xDC00 && i + 6 < raw.size && raw.data[i + 1] == '\\' &&
            raw.data[i + 2] == 'u') {
          long low = hex4(raw.data + i + 3, raw.size - i - 3);
          if (low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        n += vtl_put_utf8(out + n, (uint32_t)code);
        break;
      }
      default: out[n++] = ch; break;
    }
  }
  out[n] = '\0';
  upb_StringView text = {out, n};
  return text;
}

static bool text_is(upb_StringView text, const char* word) {
  return text.size == strlen(word) && memcmp(text.data, word, text.size) == 0;
}

// Moves past the value at the cursor.
static void scan_skip(json_scan* s) {
  scan_ws(s);
  if (s->ptr >= s->end) return;
  if (*s->ptr == '"') {
    scan_raw_string(s);
    return;
  }
  if (*s->ptr != '{' && *s->ptr != '[') {
    while (s->ptr < s->end && strchr(",]} \t\r\n", *s->ptr) == NULL) s->ptr++;
    return;
  }
  size_t open = 0;
  do {
    char ch = *s->ptr;
    if (ch == '"') {
      scan_raw_string(s);
      continue;
    }
    if (ch == '{' || ch == '[') open++;
    if (ch == '}' || ch == ']') open--;
    s->ptr++;
  } while (open > 0 && s->ptr < s->end);
}

static bool is_number_type(upb_CType type) {
  switch (type) {
    case kUpb_CType_Int32:
    case kUpb_CType_Int64:
    case kUpb_CType_UInt32:
    case kUpb_CType_UInt64:
    case kUpb_CType_Float:
    case kUpb_CType_Double: return true;
    default: return false;
  }
}

// Checks the raw text of a quoted number (or map key) of field f that
// starts at at.
static bool check_quoted_number(json_scan* s, const char* at, upb_StringView raw,
                                const upb_FieldDef* f) {
  char small[64];
  upb_StringView text = unescape(raw, small, sizeof small);
  if (text.size == 0) return scan_fail(s, at, "Empty string is not a valid number", f);
  upb_CType type = upb_FieldDef_CType(f);
  if (type == kUpb_CType_Float || type == kUpb_CType_Double) {
    if (text_is(text, "NaN") || text_is(text, "Infinity") || text_is(text, "-Infinity")) {
      return true;
    }
    char* end;
    strtod(text.data, &end);
    if (end != text.data + text.size) {
      return scan_fail(s, at, "Non-number characters in quoted number", f);
    }
  } else if (text_is(text, "-")) {
    return scan_fail(s, at, "Non-number characters in quoted integer", f);
  }
  return true;
}

// Steps through the members of the object at the cursor: true with the
// member's raw name (and where it starts) and the cursor on its value,
// false after the object. first starts true.
static bool scan_member(json_scan* s, bool* first, upb_StringView* name, const char** at) {
  if (*first) {
    *first = false;
    if (!scan_at(s, '{')) {
      scan_skip(s);
      return false;
    }
    s->ptr++;
  }
  if (scan_at(s, ',')) s->ptr++;
  if (!scan_at(s, '"')) {
    if (s->ptr < s->end) s->ptr++;  // the closing brace
    return false;
  }
  *at = s->ptr;
  *name = scan_raw_string(s);
  if (scan_at(s, ':')) s->ptr++;
  scan_ws(s);
  return true;
}

// The same for the elements of an array.
static bool scan_element(json_scan* s, bool* first) {
  if (*first) {
    *first = false;
    if (!scan_at(s, '[')) {
      scan_skip(s);
      return false;
    }
    s->ptr++;
  }
  if (scan_at(s, ',')) s->ptr++;
  if (scan_at(s, ']') || s->ptr >= s->end) {
    if (s->ptr < s->end) s->ptr++;
    return false;
  }
  return true;
}

static bool scan_message(json_scan* s, const upb_MessageDef* m, int depth);

// A value of field f (one element for a repeated field).
static bool scan_value(json_scan* s, const upb_FieldDef* f, int depth) {
  const char* before = s->ptr;
  bool ok = true;
  if (scan_at(s, 'n')) {
    scan_skip(s);
  } else if (upb_FieldDef_CType(f) == kUpb_CType_Message) {
    ok = scan_message(s, upb_FieldDef_MessageSubDef(f), depth + 1);
  } else if (scan_at(s, '"') && is_number_type(upb_FieldDef_CType(f))) {
    const char* at = s->ptr;
    ok = check_quoted_number(s, at, scan_raw_string(s), f);
  } else {
    scan_skip(s);
  }
  if (ok && s->ptr == before) scan_skip(s);  // never stand still
  return ok;
}

// The member of message m named raw_name, with the cursor on its value.
static bool scan_field(json_scan* s, const upb_MessageDef* m, upb_StringView raw_name,
                       int depth) {
  char small[128];
  upb_StringView name = unescape(raw_name, small, sizeof small);
  const upb_FieldDef* f;
  if (name.size >= 2 && name.data[0] == '[' && name.data[name.size - 1] == ']') {
    f = upb_DefPool_FindExtensionByNameWithSize(s->pool, name.data + 1, name.size - 2);
  } else {
    f = upb_MessageDef_FindByJsonNameWithSize(m, name.data, name.size);
  }
  if (f == NULL || scan_at(s, 'n')) {
    scan_skip(s);
    return true;
  }
  if (upb_FieldDef_IsMap(f)) {
    const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
    const upb_FieldDef* key_f = vtl_field_number(entry, 1);
    const upb_FieldDef* value_f = vtl_field_number(entry, 2);
    bool numeric_key = is_number_type(upb_FieldDef_CType(key_f));
    bool first = true;
    upb_StringView key;
    const char* at;
    while (scan_member(s, &first, &key, &at)) {
      if (numeric_key && !check_quoted_number(s, at, key, key_f)) return false;
      if (!scan_value(s, value_f, depth)) return false;
    }
    return true;
  }
  if (upb_FieldDef_IsRepeated(f)) {
    bool first = true;
    while (scan_element(s, &first)) {
      if (!scan_value(s, f, depth)) return false;
    }
    return true;
  }
  return scan_value(s, f, depth);
}

// Whether a member's raw name reads as word once its escapes are resolved,
// as upb's parser reads it. An escape takes at most six bytes per character,
// so a longer name cannot match and is not unescaped.
static bool member_is(upb_StringView raw_name, const char* word) {
  char small[64];
  if (raw_name.size > 6 * strlen(word) || raw_name.size >= sizeof small) return false;
  return text_is(unescape(raw_name, small, sizeof small), word);
}

static bool scan_any(json_scan* s, int depth) {
  // "@type" may come anywhere among the members: find it first.
  const char* start = s->ptr;
  const upb_MessageDef* payload_type = NULL;
  const char* type_at = NULL;
  bool first = true;
  upb_StringView name;
  const char* at;
  while (scan_member(s, &first, &name, &at)) {
    if (payload_type == NULL && member_is(name, "@type") && scan_at(s, '"')) {
      char small[256];
      upb_StringView url = unescape(scan_raw_string(s), small, sizeof small);
      const char* p = url.data + url.size;
      while (p > url.data && p[-1] != '/') p--;
      payload_type = upb_DefPool_FindMessageByNameWithSize(s->pool, p,
                                                           (size_t)(url.data + url.size - p));
      type_at = at;
    } else {
      scan_skip(s);
    }
  }
  if (payload_type == NULL) return true;
  s->ptr = start;
  upb_WellKnown kind = upb_MessageDef_WellKnownType(payload_type);
  bool has_value = false;
  first = true;
  while (scan_member(s, &first, &name, &at)) {
    const char* before = s->ptr;
    bool ok = true;
    if (member_is(name, "@type")) {
      scan_skip(s);
    } else if (kind != kUpb_WellKnown_Unspecified) {
      has_value = true;  // upb's parser has made sure the member is "value"
      ok = scan_message(s, payload_type, depth + 1);
    } else {
      ok = scan_field(s, payload_type, name, depth);
    }
    if (!ok) return false;
    if (s->ptr == before) scan_skip(s);
  }
  // Without "value", upb's parser leaves the payload empty, and an empty Any
  // or Value has no JSON form: what was read could not be written back.
  if ((kind == kUpb_WellKnown_Any || kind == kUpb_WellKnown_Value) && !has_value) {
    return scan_fail(s, type_at, "an Any that holds an Any or a Value needs its \"value\"",
                     NULL);
  }
  return true;
}

static int digits_at(upb_StringView text, size_t at, size_t n) {
  int value = 0;
  for (size_t i = at; i < at + n; i++) value = value * 10 + (text.data[i] - '0');
  return value;
}

static int days_in_month(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// upb's parser reads a timestamp's digits without checking their ranges
// ("9999-12-32T31:59:99Z" is a time past the year 9999), and checks only
// the lower end of the range. Such timestamps are refused. The text has the
// shape that upb took: YYYY-MM-DDTHH:MM:SS, a fraction, then Z or an offset.
static bool scan_timestamp(json_scan* s) {
  const char* at = s->ptr;
  char small[64];
  upb_StringView text = unescape(scan_raw_string(s), small, sizeof small);
  if (text.size < 20) return true;
  int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  int hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2);
  int second = digits_at(text, 17, 2);
  size_t i = 19;
  if (text.data[i] == '.') {
    for (i++; i < text.size && text.data[i] >= '0' && text.data[i] <= '9'; i++) {
    }
  }
  int offset = 0;  // seconds to add for UTC
  bool offset_fits = true;
  if (i + 6 <= text.size && (text.data[i] == '+' || text.data[i] == '-')) {
    int offset_hour = digits_at(text, i + 1, 2), offset_minute = digits_at(text, i + 4, 2);
    offset_fits = offset_hour < 24 && offset_minute < 60;
    offset = (offset_hour * 60 + offset_minute) * 60 * (text.data[i] == '+' ? -1 : 1);
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59 || !offset_fits) {
    return scan_fail(s, at, "Malformed timestamp", NULL);
  }
  // Only the last day of 9999 can pass the end, through an offset.
  if (year == 9999 && month == 12 && day == 31 &&
      hour * 3600 + minute * 60 + second + offset > 86399) {
    return scan_fail(s, at, "Timestamp out of range", NULL);
  }
  return true;
}

static bool scan_message(json_scan* s, const upb_MessageDef* m, int depth) {
  if (depth > kScanMaxDepth) {
    scan_skip(s);
    return true;
  }
  upb_WellKnown kind = upb_MessageDef_WellKnownType(m);
  if (kind == kUpb_WellKnown_Any) return scan_any(s, depth);
  if (vtl_is_wrapper(kind)) return scan_value(s, vtl_field_number(m, 1), depth);
  if (kind == kUpb_WellKnown_Timestamp && scan_at(s, '"')) return scan_timestamp(s);
  if (kind != kUpb_WellKnown_Unspecified) {
    scan_skip(s);
    return true;
  }
  bool first = true;
  upb_StringView name;
  const char* at;
  while (scan_member(s, &first, &name, &at)) {
    const char* before = s->ptr;
    if (!scan_field(s, m, name, depth)) return false;
    if (s->ptr == before) scan_skip(s);
  }
  return true;
}

const char* vtl_json_parse(const upb_DefPool* pool, const upb_MessageDef* m, const char* text,
                           size_t len, int ignore_unknown, vtl_budget* budget,
                           upb_Message** out, char* detail) {
  detail[0] = '\0';
  *out = NULL;
  upb_Message* msg = upb_Message_New(m, budget->arena);
  if (msg == NULL) return budget->limit_hit ? "arena_limit" : "out_of_memory";
  // upb takes an empty text for an empty message.
  if (len == 0) return "json";
  upb_Status status;
  upb_Status_Clear(&status);
  // upb's parser uses what it allocates without checking it, so a refused
  // allocation ends the parse here; the arena stays whole for its release.
  jmp_buf on_failure;
  if (setjmp(on_failure)) {
    budget->on_failure = NULL;
    return budget->limit_hit ? "arena_limit" : "out_of_memory";
  }
  budget->on_failure = &on_failure;
  bool parsed = upb_JsonDecode(text, len, msg, m, pool,
                               ignore_unknown ? upb_JsonDecode_IgnoreUnknown : 0,
                               budget->arena, &status);
  budget->on_failure = NULL;
  if (!parsed) {
    vtl_json_copy_detail(detail, upb_Status_ErrorMessage(&status));
    return "json";
  }
  json_scan scan;
  scan.start = scan.ptr = text;
  scan.end = text + len;
  scan.pool = pool;
  scan.detail[0] = '\0';
  bool fits = scan_message(&scan, m, 0);
  if (fits) {
    scan_ws(&scan);
    if (scan.ptr != scan.end) fits = scan_fail(&scan, scan.ptr, "unexpected trailing characters", NULL);
  }
  if (!fits) {
    vtl_json_copy_detail(detail, scan.detail);
    return "json";
  }
  *out = msg;
  return NULL;
}

bool vtl_json_parse_ready(void) { return vtl_stack_levels(kJsonParseDepth) >= kJsonParseDepth; }

static SEXP from_json_failure(SEXP budget_handle, const char* error, const char* detail) {
  vtl_budget_release(budget_handle);
  UNPROTECT(1);
  return vtl_json_result(R_NilValue, error, detail);
}

SEXP vtl_from_json(SEXP pool_handle, SEXP type, SEXP text, SEXP options) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  const upb_MessageDef* m = vtl_find_type(pool, type);
  if (m == NULL) return vtl_json_result(R_NilValue, "unknown_type", NULL);
  if (TYPEOF(text) != STRSXP || XLENGTH(text) < 1 || STRING_ELT(text, 0) == NA_STRING) {
    vtl_internal_error("text must be a character string");
  }

  const char* utf8 = NULL;
  switch (vtl_char_utf8(STRING_ELT(text, 0), &utf8)) {
    case VTL_UTF8_OK: break;
    case VTL_UTF8_BYTES:
      return vtl_json_result(R_NilValue, "json", "the JSON text is marked as bytes, not text");
    case VTL_UTF8_INVALID:
      return vtl_json_result(R_NilValue, "json", "the JSON text is not valid UTF-8");
    default:
      return vtl_json_result(R_NilValue, "json",
                             "the native encoding cannot read the JSON text");
  }
  size_t len = strlen(utf8);
  char detail[kJsonDetailSize];
  if (!vtl_json_shapes_fit(pool, detail)) return vtl_json_result(R_NilValue, "json", detail);

  vtl_budget* budget;
  SEXP budget_handle = vtl_budget_new(&budget, vtl_ceiling(pool, cache, m, (double)len, 1));
  if (budget->arena == NULL) return from_json_failure(budget_handle, "arena_limit", NULL);

  int ignore_unknown = vtl_option_int(options, "ignore_unknown");
  if (!vtl_json_parse_ready()) return from_json_failure(budget_handle, "max_depth", NULL);
  upb_Message* msg = NULL;
  const char* error = vtl_json_parse(pool, m, utf8, len, ignore_unknown, budget, &msg, detail);
  if (error != NULL) {
    return from_json_failure(budget_handle, error, strcmp(error, "json") == 0 ? detail : NULL);
  }

  int check_required = vtl_option_int(options, "check_required");
  int encode_options = kUpb_Encode_Deterministic | vtl_depth_bits(kFromJsonEncodeDepth);
  size_t size = 0;
  char* buf = upb_Encode(msg, upb_MessageDef_MiniTable(m),
                         encode_options | (check_required ? kUpb_Encode_CheckRequired : 0),
                         budget->arena, &size);
  if (buf == NULL) {
    // upb_Encode gives no reason. Nesting cannot pass the limit (the parser
    // stops at 64 levels), so a message that serialises without the check
    // lacks a required field.
    const char* error = "out_of_memory";
    if (check_required && !budget->limit_hit &&
        upb_Encode(msg, upb_MessageDef_MiniTable(m), encode_options, budget->arena, &size)) {
      error = "missing_required";
    } else if (budget->limit_hit) {
      error = "arena_limit";
    }
    return from_json_failure(budget_handle, error, NULL);
  }
  SEXP raw = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)size));
  if (size > 0) memcpy(RAW(raw), buf, size);
  vtl_budget_release(budget_handle);
  SEXP out = vtl_json_result(raw, NULL, NULL);
  UNPROTECT(2);
  return out;
}
