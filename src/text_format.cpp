// Protobuf text format: message bytes to text as protoc --decode and C++'s
// DebugString write it, and text back to message bytes. Both run on a
// budgeted arena under the call's memory ceiling, count nesting against
// max_depth and recurse only while the C stack has room.
#include <errno.h>
#include <float.h>
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vantel.h"

enum { kDetailSize = 1024 };

// Values printed or parsed between two interrupt checks.
static const uint32_t kInterruptEvery = 65536;

// The record of both routines: the value, the error's name, a detail, and
// for a parse failure the line and column (1-based) where it lies.
static SEXP text_result(SEXP value, const char* error, const char* detail, int line,
                        int column) {
  static SEXP names = NULL;
  static const char* const fields[] = {"value", "error", "detail", "line", "column", ""};
  PROTECT(value);
  SEXP out = PROTECT(vtl_record_new(&names, fields));
  SET_VECTOR_ELT(out, 0, value);
  if (error != NULL) SET_VECTOR_ELT(out, 1, Rf_mkString(error));
  if (detail != NULL) {
    SEXP text = PROTECT(Rf_ScalarString(Rf_mkCharCE(detail, CE_UTF8)));
    SET_VECTOR_ELT(out, 2, text);
    UNPROTECT(1);
  }
  if (line > 0) {
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(line));
    SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(column));
  }
  UNPROTECT(2);
  return out;
}

static const upb_FieldDef* field_number(const upb_MessageDef* m, int number) {
  return upb_MessageDef_FindFieldByNumber(m, (uint32_t)number);
}

static bool is_group(const upb_FieldDef* f) {
  return upb_FieldDef_Type(f) == kUpb_FieldType_Group;
}

// The payload type an Any's URL names: the name after the last '/', which
// must have something before it. NULL when the pool has no such type.
static const upb_MessageDef* any_type(const upb_DefPool* pool, upb_StringView url) {
  if (url.size == 0) return NULL;
  const char* end = url.data + url.size;
  const char* p = end;
  while (p > url.data && p[-1] != '/') p--;
  if (p - 1 <= url.data || p == end) return NULL;
  return upb_DefPool_FindMessageByNameWithSize(pool, p, (size_t)(end - p));
}

// Raises the budget's limit by what bytes of a type justify (an Any's
// payload, whose own bytes the ceiling counted already), saturating;
// returns the raise.
static uint64_t raise_limit(vtl_budget* budget, const upb_DefPool* pool, vtl_ceilings* cache,
                            const upb_MessageDef* type, size_t bytes) {
  double ceiling = vtl_ceiling_for_bytes(pool, cache, type, (double)bytes);
  uint64_t raise = ceiling >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)ceiling;
  if (budget->limit > UINT64_MAX - raise) raise = UINT64_MAX - budget->limit;
  budget->limit += raise;
  return raise;
}

static const char* memory_error(const vtl_budget* budget) {
  return budget->limit_hit ? "arena_limit" : "out_of_memory";
}

// ---- message to text ------------------------------------------------------------

struct text_printer {
  const upb_DefPool* pool;
  vtl_ceilings* cache;
  vtl_budget* budget;
  bool fixed_limit;   // the caller set the call's memory: Any payloads raise nothing
  bool single_line;
  bool unknown;       // print unknown fields by number
  int indent;
  uint32_t values;    // values printed, for interrupt checks
  // The text, in R_alloc'd memory grown by doubling.
  char* data;
  size_t len;
  size_t cap;
  bool too_long;      // longer than an R string may be: nothing more is kept
  const char* error;  // the first failure's name
  vtl_scratch scratch;
};

static bool print_fail(text_printer* p, const char* error) {
  if (p->error == NULL) p->error = error;
  return false;
}

static void put(text_printer* p, const char* s, size_t n) {
  if (p->too_long || n == 0) return;
  if (n > (size_t)INT_MAX - p->len) {
    p->too_long = true;
    return;
  }
  if (p->len + n > p->cap) {
    size_t cap = p->cap ? p->cap : 256;
    while (cap < p->len + n) cap *= 2;
    char* grown = R_alloc(cap, 1);
    if (p->len) memcpy(grown, p->data, p->len);
    p->data = grown;
    p->cap = cap;
  }
  memcpy(p->data + p->len, s, n);
  p->len += n;
}

static void put_text(text_printer* p, const char* s) { put(p, s, strlen(s)); }

static void put_format(text_printer* p, const char* format, ...) {
  char buf[64];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  put(p, buf, (size_t)n);
}

// A field's start: its indent on a line of its own, or nothing on one line.
static void put_indent(text_printer* p) {
  if (p->single_line) return;
  static const char spaces[] = "                                ";
  int n = 2 * p->indent;
  while (n > 0) {
    int k = n < 32 ? n : 32;
    put(p, spaces, (size_t)k);
    n -= k;
  }
}

// A field's end: a new line, or the space that parts fields on one line.
static void put_end(text_printer* p) { put(p, p->single_line ? " " : "\n", 1); }

static void open_message(text_printer* p) {
  put(p, " {", 2);
  put_end(p);
  p->indent++;
}

static void close_message(text_printer* p) {
  p->indent--;
  put_indent(p);
  put(p, "}", 1);
  put_end(p);
}

// A string or bytes value in double quotes, escaped as C escapes it. Bytes
// above 0x7F stay as they are in text (checked UTF-8) and are octal escapes
// otherwise, so that the text is valid UTF-8 whatever the bytes.
static void put_quoted(text_printer* p, upb_StringView s, bool utf8) {
  put(p, "\"", 1);
  const unsigned char* c = (const unsigned char*)s.data;
  size_t run = 0;  // bytes that go out as they are
  for (size_t i = 0; i < s.size; i++) {
    unsigned char ch = c[i];
    const char* escape = NULL;
    switch (ch) {
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '"': escape = "\\\""; break;
      case '\'': escape = "\\'"; break;
      case '\\': escape = "\\\\"; break;
      default: break;
    }
    bool plain = escape == NULL && ((ch >= 0x20 && ch < 0x7F) || (ch >= 0x80 && utf8));
    if (plain) {
      run++;
      continue;
    }
    put(p, s.data + i - run, run);
    run = 0;
    if (escape != NULL) {
      put_text(p, escape);
    } else {
      char octal[5];
      snprintf(octal, sizeof octal, "\\%03o", ch);
      put(p, octal, 4);
    }
  }
  put(p, s.data + s.size - run, run);
  put(p, "\"", 1);
}

// Doubles and floats in 15 digits (6 for floats) when they read back as
// the same value, else in 17 (9), as C++ writes them: a float that reads
// back only as a subnormal takes 9.
static void put_double(text_printer* p, double v, bool is_float) {
  if (isnan(v)) return put_text(p, "nan");
  if (isinf(v)) return put_text(p, v > 0 ? "inf" : "-inf");
  char buf[40];
  if (is_float) {
    snprintf(buf, sizeof buf, "%.6g", v);
    errno = 0;
    float back = strtof(buf, NULL);
    if (back != (float)v || errno == ERANGE) snprintf(buf, sizeof buf, "%.9g", v);
  } else {
    snprintf(buf, sizeof buf, "%.15g", v);
    if (strtod(buf, NULL) != v) snprintf(buf, sizeof buf, "%.17g", v);
  }
  put_text(p, buf);
}

static bool put_scalar(text_printer* p, const upb_FieldDef* f, upb_MessageValue v) {
  switch (upb_FieldDef_CType(f)) {
    case kUpb_CType_Bool: put_text(p, v.bool_val ? "true" : "false"); break;
    case kUpb_CType_Int32: put_format(p, "%" PRId32, v.int32_val); break;
    case kUpb_CType_UInt32: put_format(p, "%" PRIu32, v.uint32_val); break;
    case kUpb_CType_Int64: put_format(p, "%" PRId64, v.int64_val); break;
    case kUpb_CType_UInt64: put_format(p, "%" PRIu64, v.uint64_val); break;
    case kUpb_CType_Float: put_double(p, v.float_val, true); break;
    case kUpb_CType_Double: put_double(p, v.double_val, false); break;
    case kUpb_CType_Enum: {
      const upb_EnumValueDef* e =
          upb_EnumDef_FindValueByNumber(upb_FieldDef_EnumSubDef(f), v.int32_val);
      if (e != NULL) {
        put_text(p, upb_EnumValueDef_Name(e));
      } else {
        put_format(p, "%" PRId32, v.int32_val);
      }
      break;
    }
    case kUpb_CType_String:
      if (!vtl_utf8_valid(v.str_val.data, v.str_val.size)) {
        return print_fail(p, "invalid_utf8");
      }
      put_quoted(p, v.str_val, true);
      break;
    case kUpb_CType_Bytes: put_quoted(p, v.str_val, false); break;
    default: break;
  }
  return true;
}

static void put_field_name(text_printer* p, const upb_FieldDef* f) {
  put_indent(p);
  if (upb_FieldDef_IsExtension(f)) {
    put(p, "[", 1);
    put_text(p, upb_FieldDef_FullName(f));
    put(p, "]", 1);
  } else if (is_group(f)) {
    // A group goes by its type's name, as the .proto file writes it.
    put_text(p, upb_MessageDef_Name(upb_FieldDef_MessageSubDef(f)));
  } else {
    put_text(p, upb_FieldDef_Name(f));
  }
}

static bool print_message(text_printer* p, const upb_MessageDef* m, const upb_Message* msg,
                          int depth);

static bool interrupt_due(text_printer* p) {
  if (++p->values % kInterruptEvery == 0) R_CheckUserInterrupt();
  return true;
}

// One value of a field (an element, for a repeated field).
static bool print_value(text_printer* p, const upb_FieldDef* f, upb_MessageValue v,
                        int depth) {
  interrupt_due(p);
  put_field_name(p, f);
  const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
  if (sub == NULL) {
    put(p, ": ", 2);
    if (!put_scalar(p, f, v)) return false;
    put_end(p);
    return true;
  }
  open_message(p);
  if (v.msg_val != NULL && !print_message(p, sub, v.msg_val, depth - 1)) return false;
  close_message(p);
  return true;
}

// A map entry as text gives it: a key and a value.
struct map_entry {
  upb_MessageValue key;
  upb_MessageValue value;
  upb_CType key_type;
};

static int compare_entries(const void* a, const void* b) {
  const map_entry* x = (const map_entry*)a;
  const map_entry* y = (const map_entry*)b;
  switch (x->key_type) {
    case kUpb_CType_Bool: return (int)x->key.bool_val - (int)y->key.bool_val;
    case kUpb_CType_Int32:
      return x->key.int32_val < y->key.int32_val ? -1 : x->key.int32_val > y->key.int32_val;
    case kUpb_CType_UInt32:
      return x->key.uint32_val < y->key.uint32_val ? -1 : x->key.uint32_val > y->key.uint32_val;
    case kUpb_CType_Int64:
      return x->key.int64_val < y->key.int64_val ? -1 : x->key.int64_val > y->key.int64_val;
    case kUpb_CType_UInt64:
      return x->key.uint64_val < y->key.uint64_val ? -1 : x->key.uint64_val > y->key.uint64_val;
    default: {
      upb_StringView s = x->key.str_val, t = y->key.str_val;
      size_t n = s.size < t.size ? s.size : t.size;
      int c = n ? memcmp(s.data, t.data, n) : 0;
      return c != 0 ? c : (s.size < t.size ? -1 : s.size > t.size);
    }
  }
}

// A map as C++ prints it: an entry message per key, in key order, with both
// the key and the value written.
static bool print_map(text_printer* p, const upb_FieldDef* f, const upb_Map* map, int depth) {
  const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
  const upb_FieldDef* key_f = field_number(entry, 1);
  const upb_FieldDef* value_f = field_number(entry, 2);
  size_t n = upb_Map_Size(map);
  vtl_scratch_mark mark = vtl_scratch_save(&p->scratch);
  map_entry* entries = (map_entry*)vtl_scratch_take(&p->scratch, n * sizeof(map_entry));
  size_t count = 0;
  size_t iter = kUpb_Map_Begin;
  while (count < n && upb_MapIterator_Next(map, &iter)) {
    entries[count++] = {upb_MapIterator_Key(map, iter), upb_MapIterator_Value(map, iter),
                        upb_FieldDef_CType(key_f)};
  }
  if (count > 1) qsort(entries, count, sizeof(map_entry), compare_entries);
  bool ok = true;
  for (size_t i = 0; ok && i < count; i++) {
    interrupt_due(p);
    put_field_name(p, f);
    open_message(p);
    ok = print_value(p, key_f, entries[i].key, depth) &&
         print_value(p, value_f, entries[i].value, depth);
    close_message(p);
  }
  vtl_scratch_release(&p->scratch, mark);
  return ok;
}

// Unknown fields by number, as C++ prints them: varints in decimal, fixed
// values in hexadecimal, length-delimited values as a message when their
// bytes read as fields, else as bytes, and groups as messages. Returns the
// bytes read, or 0 when they are not wire format (a group's end stops it).
static size_t print_unknown(text_printer* p, const char* data, size_t size, int depth,
                            uint32_t group);

// Reads a varint at *at below end; false when it is cut or too long.
static bool read_varint(const char** at, const char* end, uint64_t* out) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64 && *at < end; shift += 7) {
    unsigned char b = (unsigned char)*(*at)++;
    value |= (uint64_t)(b & 0x7F) << shift;
    if (b < 0x80) {
      *out = value;
      return shift < 63 || b <= 1;
    }
  }
  return false;
}

// Whether the bytes are a whole run of well-formed fields, nested within
// depth: a length-delimited unknown value printed as a message must be.
static bool wire_fields_valid(const char* data, size_t size, int depth, uint32_t group,
                              const char** stop) {
  const char* at = data;
  const char* end = data + size;
  if (depth < 0 || !vtl_stack_ok()) return false;
  while (at < end) {
    uint64_t tag;
    if (!read_varint(&at, end, &tag)) return false;
    uint64_t number = tag >> 3;
    if (number == 0 || number > 536870911) return false;
    switch (tag & 7) {
      case 0: {
        uint64_t v;
        if (!read_varint(&at, end, &v)) return false;
        break;
      }
      case 1:
        if (end - at < 8) return false;
        at += 8;
        break;
      case 5:
        if (end - at < 4) return false;
        at += 4;
        break;
      case 2: {
        uint64_t n;
        if (!read_varint(&at, end, &n) || n > (uint64_t)(end - at)) return false;
        at += n;
        break;
      }
      case 3: {
        const char* inner_stop = NULL;
        if (!wire_fields_valid(at, (size_t)(end - at), depth - 1, (uint32_t)number,
                               &inner_stop)) {
          return false;
        }
        at = inner_stop;
        break;
      }
      case 4:
        if (number != group) return false;
        *stop = at;
        return true;
      default: return false;
    }
  }
  if (group != 0) return false;
  *stop = at;
  return true;
}

static size_t print_unknown(text_printer* p, const char* data, size_t size, int depth,
                            uint32_t group) {
  const char* at = data;
  const char* end = data + size;
  while (at < end) {
    uint64_t tag;
    read_varint(&at, end, &tag);
    uint32_t number = (uint32_t)(tag >> 3);
    if ((tag & 7) == 4) return (size_t)(at - data);  // the group's end
    interrupt_due(p);
    put_indent(p);
    put_format(p, "%" PRIu32, number);
    switch (tag & 7) {
      case 0: {
        uint64_t v = 0;
        read_varint(&at, end, &v);
        put_format(p, ": %" PRIu64, v);
        put_end(p);
        break;
      }
      case 1: {
        uint64_t v;
        memcpy(&v, at, 8);
        at += 8;
        put_format(p, ": 0x%016" PRIx64, v);
        put_end(p);
        break;
      }
      case 5: {
        uint32_t v;
        memcpy(&v, at, 4);
        at += 4;
        put_format(p, ": 0x%08" PRIx32, v);
        put_end(p);
        break;
      }
      case 2: {
        uint64_t n = 0;
        read_varint(&at, end, &n);
        const char* stop = NULL;
        if (n > 0 && wire_fields_valid(at, (size_t)n, depth - 1, 0, &stop)) {
          open_message(p);
          print_unknown(p, at, (size_t)n, depth - 1, 0);
          close_message(p);
        } else {
          put(p, ": ", 2);
          upb_StringView s = {at, (size_t)n};
          put_quoted(p, s, false);
          put_end(p);
        }
        at += n;
        break;
      }
      case 3:
        open_message(p);
        at += print_unknown(p, at, (size_t)(end - at), depth - 1, number);
        close_message(p);
        break;
      default: return (size_t)(at - data);
    }
  }
  return (size_t)(at - data);
}

// Whether a type URL reads back from brackets: words of letters, digits
// and '_' (not starting with a digit), joined by '.' or '/'.
static bool url_is_name(upb_StringView url) {
  bool word_start = true;
  for (size_t i = 0; i < url.size; i++) {
    char c = url.data[i];
    if (c == '.' || c == '/') {
      if (word_start) return false;
      word_start = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               (!word_start && c >= '0' && c <= '9')) {
      word_start = false;
    } else {
      return false;
    }
  }
  return !word_start;
}

// An Any whose payload type the pool knows, expanded as
// [type.googleapis.com/pkg.Type] { ... }. False with no error set when it
// cannot be (the Any is then printed field by field).
static bool print_any(text_printer* p, const upb_MessageDef* m, const upb_Message* msg,
                      int depth, bool* printed) {
  *printed = false;
  upb_StringView url = upb_Message_Get(msg, field_number(m, 1)).str_val;
  upb_StringView bytes = upb_Message_Get(msg, field_number(m, 2)).str_val;
  const upb_MessageDef* type = any_type(p->pool, url);
  if (type == NULL || !url_is_name(url)) return true;
  if (depth <= 0) return print_fail(p, "max_depth");
  if (!p->fixed_limit) raise_limit(p->budget, p->pool, p->cache, type, bytes.size);
  upb_Message* payload = upb_Message_New(type, p->budget->arena);
  if (payload == NULL) return print_fail(p, memory_error(p->budget));
  int levels = vtl_stack_levels(depth);
  if (levels < 1) return print_fail(p, "max_depth");
  upb_DecodeStatus status =
      upb_Decode(bytes.data, bytes.size, payload, upb_MessageDef_MiniTable(type),
                 upb_DefPool_ExtensionRegistry(p->pool), vtl_depth_bits(levels),
                 p->budget->arena);
  // A payload that does not decode is printed as its bytes, as C++ does;
  // running out of memory is a failure of the call.
  if (status == kUpb_DecodeStatus_OutOfMemory) return print_fail(p, memory_error(p->budget));
  if (status != kUpb_DecodeStatus_Ok) return true;
  put_indent(p);
  put(p, "[", 1);
  put(p, url.data, url.size);
  put(p, "]", 1);
  open_message(p);
  if (!print_message(p, type, payload, depth - 1)) return false;
  close_message(p);
  *printed = true;
  return true;
}

// A set field, as the sort by number sees it.
struct set_field {
  const upb_FieldDef* f;
  upb_MessageValue value;
};

static int compare_numbers(const void* a, const void* b) {
  uint32_t x = upb_FieldDef_Number(((const set_field*)a)->f);
  uint32_t y = upb_FieldDef_Number(((const set_field*)b)->f);
  return x < y ? -1 : x > y;
}

// The fields of msg in number order, extensions among them, then its
// unknown fields; depth is the nesting left below msg.
static bool print_message(text_printer* p, const upb_MessageDef* m, const upb_Message* msg,
                          int depth) {
  if (depth < 0 || !vtl_stack_ok()) return print_fail(p, "max_depth");
  bool any_printed = false;
  if (vtl_well_known(m) == kUpb_WellKnown_Any) {
    if (!print_any(p, m, msg, depth, &any_printed)) return false;
  }
  if (!any_printed) {
    size_t count = 0;
    size_t iter = kUpb_Message_Begin;
    const upb_FieldDef* f;
    upb_MessageValue value;
    while (upb_Message_Next(msg, m, p->pool, &f, &value, &iter)) count++;
    vtl_scratch_mark mark = vtl_scratch_save(&p->scratch);
    set_field* fields = (set_field*)vtl_scratch_take(&p->scratch, count * sizeof(set_field));
    size_t n = 0;
    iter = kUpb_Message_Begin;
    while (n < count && upb_Message_Next(msg, m, p->pool, &f, &value, &iter)) {
      fields[n++] = {f, value};
    }
    if (n > 1) qsort(fields, n, sizeof(set_field), compare_numbers);
    for (size_t i = 0; i < n; i++) {
      f = fields[i].f;
      value = fields[i].value;
      bool ok = true;
      if (upb_FieldDef_IsMap(f)) {
        ok = print_map(p, f, value.map_val, depth);
      } else if (upb_FieldDef_IsRepeated(f)) {
        size_t size = value.array_val ? upb_Array_Size(value.array_val) : 0;
        for (size_t j = 0; ok && j < size; j++) {
          ok = print_value(p, f, upb_Array_Get(value.array_val, j), depth);
        }
      } else {
        ok = print_value(p, f, value, depth);
      }
      if (!ok) return false;
    }
    vtl_scratch_release(&p->scratch, mark);
  }
  if (p->unknown) {
    size_t size = 0;
    const char* unknown = upb_Message_GetUnknown(msg, &size);
    const char* stop = NULL;
    // upb keeps only what it read as fields; the check keeps the printer
    // from reading past them should that ever change.
    if (size > 0 && wire_fields_valid(unknown, size, depth, 0, &stop)) {
      print_unknown(p, unknown, size, depth, 0);
    } else if (size > 0) {
      return print_fail(p, "malformed");
    }
  }
  return true;
}

struct to_text_work {
  const upb_DefPool* pool;
  vtl_ceilings* cache;
  const upb_MessageDef* m;
  SEXP bytes;
  int max_depth;
  bool fixed_limit;
  bool single_line;
  bool unknown;
  const char* error;
};

static SEXP to_text_run(void* data, vtl_budget* budget) {
  to_text_work* w = (to_text_work*)data;
  if (budget->arena == NULL) {
    w->error = "arena_limit";
    return R_NilValue;
  }
  int levels = vtl_decode_levels(w->max_depth);
  if (levels < 1) {
    w->error = "max_depth";
    return R_NilValue;
  }
  upb_Message* msg = upb_Message_New(w->m, budget->arena);
  if (msg == NULL) {
    w->error = memory_error(budget);
    return R_NilValue;
  }
  upb_DecodeStatus status = upb_Decode(
      (const char*)RAW(w->bytes), (size_t)XLENGTH(w->bytes), msg, upb_MessageDef_MiniTable(w->m),
      upb_DefPool_ExtensionRegistry(w->pool),
      // Strings may point into the input: it outlives the printing.
      vtl_depth_bits(levels) | kUpb_DecodeOption_AliasString, budget->arena);
  w->error = vtl_decode_status_error(status, budget);
  if (w->error != NULL) return R_NilValue;

  text_printer p;
  memset(&p, 0, sizeof p);
  p.pool = w->pool;
  p.cache = w->cache;
  p.budget = budget;
  p.fixed_limit = w->fixed_limit;
  p.single_line = w->single_line;
  p.unknown = w->unknown;
  alignas(16) char scratch[2048];
  vtl_scratch_start(&p.scratch, scratch, sizeof scratch);
  if (!print_message(&p, w->m, msg, w->max_depth)) {
    w->error = p.error;
    return R_NilValue;
  }
  if (p.too_long) {
    w->error = "text_too_long";
    return R_NilValue;
  }
  // One line ends without the space that parts its fields.
  if (p.single_line && p.len > 0) p.len--;
  return Rf_ScalarString(Rf_mkCharLenCE(p.len ? p.data : "", (int)p.len, CE_UTF8));
}

SEXP vtl_to_text(SEXP pool_arg, SEXP type, SEXP bytes, SEXP options) {
  SEXP pool_handle = vtl_pool_handle(pool_arg);
  if (pool_handle == NULL) vtl_internal_error("not a pool pointer");
  PROTECT(pool_handle);
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  const upb_MessageDef* m = vtl_find_type(pool, type);
  if (m == NULL) {
    UNPROTECT(1);
    return text_result(R_NilValue, "unknown_type", NULL, 0, 0);
  }
  if (TYPEOF(bytes) != RAWSXP) vtl_internal_error("bytes must be a raw vector");
  static const char* const wanted[] = {"max_depth", "max_memory", "single_line", "unknown"};
  SEXP found[4];
  vtl_options_find(options, wanted, 4, found);
  int max_depth = vtl_option_number_int(found[0], wanted[0]);
  double max_memory = vtl_option_number_real(found[1], wanted[1]);
  size_t len = (size_t)XLENGTH(bytes);
  if (len > kMaxMessageBytes) {
    UNPROTECT(1);
    return text_result(R_NilValue, "message_too_large", NULL, 0, 0);
  }
  if (max_depth == NA_INTEGER || max_depth < 0) max_depth = 0;
  if (max_depth > 65535) max_depth = 65535;
  to_text_work work;
  work.pool = pool;
  work.cache = cache;
  work.m = m;
  work.bytes = bytes;
  work.max_depth = max_depth;
  work.fixed_limit = R_FINITE(max_memory) && max_memory >= 0;
  work.single_line = vtl_option_number_int(found[2], wanted[2]) != 0;
  work.unknown = vtl_option_number_int(found[3], wanted[3]) != 0;
  work.error = NULL;
  double ceiling = vtl_memory_limit(vtl_ceiling(pool, cache, m, (double)len, 1), max_memory);
  SEXP value = PROTECT(vtl_budget_run(pool_handle, ceiling, to_text_run, &work));
  SEXP out = work.error != NULL ? text_result(R_NilValue, work.error, NULL, 0, 0)
                                : text_result(value, NULL, NULL, 0, 0);
  UNPROTECT(2);
  return out;
}

// ---- text to message ------------------------------------------------------------

struct text_parser {
  const char* start;
  const char* p;
  const char* end;
  const upb_DefPool* pool;
  vtl_ceilings* cache;
  vtl_budget* budget;
  upb_Arena* arena;
  bool fixed_limit;
  int max_depth;
  uint32_t values;
  vtl_scratch scratch;
  // The first failure: its error's name, what went wrong, and where.
  const char* error;
  char detail[kDetailSize];
  const char* at;
};

// Records a failure of the text at a place in it; always false.
static bool parse_fail(text_parser* s, const char* at, const char* format, ...) {
  if (s->error != NULL) return false;
  s->error = "text_format";
  s->at = at;
  va_list args;
  va_start(args, format);
  vsnprintf(s->detail, kDetailSize, format, args);
  va_end(args);
  return false;
}

static bool parse_fail_as(text_parser* s, const char* error) {
  if (s->error == NULL) {
    s->error = error;
    s->at = s->p;
  }
  return false;
}

static bool out_of_memory(text_parser* s) { return parse_fail_as(s, memory_error(s->budget)); }

// Line and column (1-based; columns in characters) of a place in a text.
static void place_of(const char* start, const char* at, int* line, int* column) {
  int l = 1, c = 1;
  for (const char* q = start; q < at; q++) {
    if (*q == '\n') {
      l++;
      c = 1;
    } else if (((unsigned char)*q & 0xC0) != 0x80) {
      c++;
    }
    if (l == INT_MAX || c == INT_MAX) break;
  }
  *line = l;
  *column = c;
}

// Skips white space and comments (# to the end of the line).
static void skip_space(text_parser* s) {
  while (s->p < s->end) {
    char c = *s->p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      s->p++;
    } else if (c == '#') {
      while (s->p < s->end && *s->p != '\n') s->p++;
    } else {
      break;
    }
  }
}

static bool at_char(text_parser* s, char c) {
  skip_space(s);
  return s->p < s->end && *s->p == c;
}

static bool take_char(text_parser* s, char c) {
  if (!at_char(s, c)) return false;
  s->p++;
  return true;
}

static bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
static bool is_digit(char c) { return c >= '0' && c <= '9'; }
static bool is_word_char(char c) { return is_letter(c) || is_digit(c); }
static int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}


// An identifier at the current place (empty when there is none).
static upb_StringView take_identifier(text_parser* s) {
  skip_space(s);
  const char* begin = s->p;
  if (s->p < s->end && is_letter(*s->p)) {
    while (s->p < s->end && is_word_char(*s->p)) s->p++;
  }
  upb_StringView out = {begin, (size_t)(s->p - begin)};
  return out;
}

static bool text_equals(upb_StringView a, const char* word) {
  size_t n = strlen(word);
  return a.size == n && memcmp(a.data, word, n) == 0;
}

// Describes what stands at a place, for messages: the token or the end.
static const char* what_is_at(const text_parser* s, const char* at, char* buf, size_t size) {
  if (at >= s->end) return "the end of the text";
  size_t n = 0;
  if (is_word_char(*at)) {
    while (at + n < s->end && n < 40 && (is_word_char(at[n]) || at[n] == '.')) n++;
  } else {
    // One character, whole when it is UTF-8 of several bytes.
    n = 1;
    while (at + n < s->end && n < 4 && ((unsigned char)at[n] & 0xC0) == 0x80) n++;
  }
  snprintf(buf, size, "'%.*s'", (int)n, at);
  return buf;
}

static bool expected(text_parser* s, const char* what) {
  skip_space(s);
  char buf[64];
  return parse_fail(s, s->p, "expected %s, found %s", what, what_is_at(s, s->p, buf, sizeof buf));
}

// ---- numbers ----

// A number as written: sign, digits and kind.
struct number_token {
  const char* at;      // where the number (or its sign) starts
  const char* digits;  // the digits, after any sign and 0x
  size_t len;          // of the digits (and any fraction, exponent or suffix)
  bool negative;
  int base;            // 10, 16 or 8
  bool is_float;       // has a fraction, an exponent or an f suffix
};

// Reads a number (with an optional '-') at the current place; false when
// there is none.
static bool take_number(text_parser* s, number_token* t) {
  skip_space(s);
  t->at = s->p;
  t->negative = false;
  t->is_float = false;
  t->base = 10;
  const char* q = s->p;
  if (q < s->end && *q == '-') {
    t->negative = true;
    q++;
    while (q < s->end && (*q == ' ' || *q == '\t')) q++;
  }
  if (q >= s->end || !(is_digit(*q) || (*q == '.' && q + 1 < s->end && is_digit(q[1])))) {
    return false;
  }
  const char* begin = q;
  if (*q == '0' && q + 1 < s->end && (q[1] == 'x' || q[1] == 'X')) {
    q += 2;
    begin = q;
    while (q < s->end && hex_digit(*q) >= 0) q++;
    t->base = 16;
    if (q == begin) return parse_fail(s, t->at, "a hexadecimal number without digits");
  } else {
    while (q < s->end && is_digit(*q)) q++;
    if (q < s->end && *q == '.') {
      t->is_float = true;
      q++;
      while (q < s->end && is_digit(*q)) q++;
    }
    if (q < s->end && (*q == 'e' || *q == 'E')) {
      const char* e = q + 1;
      if (e < s->end && (*e == '+' || *e == '-')) e++;
      if (e < s->end && is_digit(*e)) {
        t->is_float = true;
        q = e;
        while (q < s->end && is_digit(*q)) q++;
      }
    }
    if (q < s->end && (*q == 'f' || *q == 'F')) {
      t->is_float = true;
      q++;
    }
    if (!t->is_float && q - begin > 1 && *begin == '0') t->base = 8;
  }
  if (q < s->end && (is_word_char(*q) || *q == '.')) {
    return parse_fail(s, t->at, "a number runs into other characters");
  }
  t->digits = begin;
  t->len = (size_t)(q - begin);
  s->p = q;
  return true;
}

// The number's magnitude as an integer; false when it is not one or does
// not fit 64 bits.
static bool number_magnitude(const number_token* t, uint64_t* out) {
  if (t->is_float) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < t->len; i++) {
    char c = t->digits[i];
    unsigned d = is_digit(c) ? (unsigned)(c - '0') : (unsigned)((c | 0x20) - 'a' + 10);
    if (d >= (unsigned)t->base) return false;
    if (value > (UINT64_MAX - d) / (uint64_t)t->base) return false;
    value = value * (uint64_t)t->base + d;
  }
  *out = value;
  return true;
}

static double number_as_double(const number_token* t) {
  uint64_t magnitude;
  double value;
  if (t->base != 10 && number_magnitude(t, &magnitude)) {
    value = (double)magnitude;
  } else {
    // strtod reads a decimal number; an f suffix is not its to read.
    char buf[128];
    size_t n = t->len;
    if (n > 0 && (t->digits[n - 1] == 'f' || t->digits[n - 1] == 'F')) n--;
    char* text = n < sizeof buf ? buf : R_alloc(n + 1, 1);
    memcpy(text, t->digits, n);
    text[n] = '\0';
    value = strtod(text, NULL);
  }
  return t->negative ? -value : value;
}

// A double as the nearest float: beyond the largest float by half a step
// or more it is infinite.
static float double_to_float(double d) {
  if (isnan(d)) return (float)d;
  double limit = 3.4028235677973366e+38;  // FLT_MAX and half its last step
  if (d >= limit) return INFINITY;
  if (d <= -limit) return -INFINITY;
  if (d > FLT_MAX) return FLT_MAX;
  if (d < -FLT_MAX) return -FLT_MAX;
  return (float)d;
}

static bool word_is(upb_StringView w, const char* lower) {
  size_t n = strlen(lower);
  if (w.size != n) return false;
  for (size_t i = 0; i < n; i++) {
    if ((w.data[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

static bool parse_float_value(text_parser* s, const upb_FieldDef* f, upb_MessageValue* out) {
  number_token t;
  double d;
  if (take_number(s, &t)) {
    d = number_as_double(&t);
  } else {
    if (s->error != NULL) return false;
    const char* at = s->p;
    bool negative = false;
    if (at < s->end && *at == '-') {
      negative = true;
      s->p++;
    }
    upb_StringView w = take_identifier(s);
    if (word_is(w, "inf") || word_is(w, "infinity")) {
      d = negative ? -INFINITY : INFINITY;
    } else if (word_is(w, "nan")) {
      d = NAN;
    } else {
      s->p = at;
      return expected(s, "a number");
    }
  }
  if (upb_FieldDef_CType(f) == kUpb_CType_Float) {
    out->float_val = double_to_float(d);
  } else {
    out->double_val = d;
  }
  return true;
}

static bool parse_integer_value(text_parser* s, const upb_FieldDef* f, upb_MessageValue* out) {
  number_token t;
  if (!take_number(s, &t)) return s->error != NULL ? false : expected(s, "an integer");
  uint64_t magnitude;
  if (!number_magnitude(&t, &magnitude)) {
    return parse_fail(s, t.at, t.is_float ? "expected an integer, found '%.*s'"
                                          : "the integer '%.*s' is out of range",
                      (int)(s->p - t.at), t.at);
  }
  bool fits = true;
  switch (upb_FieldDef_CType(f)) {
    case kUpb_CType_Int32:
    case kUpb_CType_Enum:
      fits = t.negative ? magnitude <= 2147483648u : magnitude <= 2147483647u;
      out->int32_val = t.negative ? (int32_t)(0 - (uint32_t)magnitude) : (int32_t)magnitude;
      break;
    case kUpb_CType_Int64:
      fits = t.negative ? magnitude <= (uint64_t)INT64_MAX + 1 : magnitude <= (uint64_t)INT64_MAX;
      out->int64_val = t.negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
      break;
    case kUpb_CType_UInt32:
      fits = (!t.negative || magnitude == 0) && magnitude <= UINT32_MAX;
      out->uint32_val = (uint32_t)magnitude;
      break;
    default:
      fits = !t.negative || magnitude == 0;
      out->uint64_val = magnitude;
      break;
  }
  if (!fits) {
    return parse_fail(s, t.at, "the integer '%.*s' is out of range for %s",
                      (int)(s->p - t.at), t.at, upb_FieldDef_Name(f));
  }
  return true;
}

static bool enum_is_closed(const upb_EnumDef* e) {
  return upb_FileDef_Syntax(upb_EnumDef_File(e)) == kUpb_Syntax_Proto2;
}

static bool parse_enum_value(text_parser* s, const upb_FieldDef* f, upb_MessageValue* out) {
  const upb_EnumDef* e = upb_FieldDef_EnumSubDef(f);
  skip_space(s);
  const char* at = s->p;
  upb_StringView w = take_identifier(s);
  if (w.size > 0) {
    const upb_EnumValueDef* v = upb_EnumDef_FindValueByNameWithSize(e, w.data, w.size);
    if (v == NULL) {
      return parse_fail(s, at, "the enum %s has no value named '%.*s'", upb_EnumDef_FullName(e),
                        (int)w.size, w.data);
    }
    out->int32_val = upb_EnumValueDef_Number(v);
    return true;
  }
  if (!parse_integer_value(s, f, out)) return false;
  if (enum_is_closed(e) && !upb_EnumDef_CheckNumber(e, out->int32_val)) {
    return parse_fail(s, at, "the enum %s has no value numbered %" PRId32,
                      upb_EnumDef_FullName(e), out->int32_val);
  }
  return true;
}

static bool parse_bool_value(text_parser* s, upb_MessageValue* out) {
  skip_space(s);
  const char* at = s->p;
  upb_StringView w = take_identifier(s);
  if (text_equals(w, "true") || text_equals(w, "True") || text_equals(w, "t")) {
    out->bool_val = true;
    return true;
  }
  if (text_equals(w, "false") || text_equals(w, "False") || text_equals(w, "f")) {
    out->bool_val = false;
    return true;
  }
  s->p = at;
  number_token t;
  uint64_t v;
  if (take_number(s, &t) && !t.negative && number_magnitude(&t, &v) && v <= 1) {
    out->bool_val = v == 1;
    return true;
  }
  if (s->error != NULL) return false;
  s->p = at;
  return expected(s, "true or false");
}

// ---- strings ----

static size_t put_utf8(char* out, uint32_t code) {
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

// The end of the quoted literal that starts at q (past its closing quote),
// or NULL after recording why there is none.
static const char* literal_end(text_parser* s, const char* q) {
  char quote = *q;
  const char* r = q + 1;
  while (r < s->end && *r != quote) {
    if (*r == '\n') {
      parse_fail(s, r, "a string runs into the end of its line");
      return NULL;
    }
    if (*r == '\\') r++;
    r++;
  }
  if (r >= s->end) {
    parse_fail(s, q, "a string is not closed");
    return NULL;
  }
  return r + 1;
}

// Decodes the escapes of one literal body [q, end) into out; returns the
// bytes written, or -1 after recording a bad escape.
static long unescape(text_parser* s, const char* q, const char* end, char* out) {
  char* w = out;
  while (q < end) {
    if (*q != '\\') {
      *w++ = *q++;
      continue;
    }
    const char* at = q;
    q++;
    char c = *q++;
    switch (c) {
      case 'a': *w++ = '\a'; break;
      case 'b': *w++ = '\b'; break;
      case 'f': *w++ = '\f'; break;
      case 'n': *w++ = '\n'; break;
      case 'r': *w++ = '\r'; break;
      case 't': *w++ = '\t'; break;
      case 'v': *w++ = '\v'; break;
      case '?': *w++ = '?'; break;
      case '\\': *w++ = '\\'; break;
      case '\'': *w++ = '\''; break;
      case '"': *w++ = '"'; break;
      case 'x':
      case 'X': {
        int value = 0, n = 0;
        while (n < 2 && q < end && hex_digit(*q) >= 0) value = value * 16 + hex_digit(*q++), n++;
        if (n == 0) return parse_fail(s, at, "\\x without hexadecimal digits"), -1;
        *w++ = (char)value;
        break;
      }
      case 'u':
      case 'U': {
        int digits = c == 'u' ? 4 : 8;
        uint32_t code = 0;
        for (int i = 0; i < digits; i++) {
          if (q >= end || hex_digit(*q) < 0) {
            return parse_fail(s, at, "\\%c needs %d hexadecimal digits", c, digits), -1;
          }
          code = code * 16 + (uint32_t)hex_digit(*q++);
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
          return parse_fail(s, at, "\\%c%.*s is a surrogate, not a character", c, digits,
                            q - digits),
                 -1;
        }
        if (code > 0x10FFFF) {
          return parse_fail(s, at, "\\%c%.*s is beyond the last Unicode character", c, digits,
                            q - digits),
                 -1;
        }
        w += put_utf8(w, code);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0', n = 1;
          while (n < 3 && q < end && *q >= '0' && *q <= '7') value = value * 8 + (*q++ - '0'), n++;
          if (value > 0xFF) {
            return parse_fail(s, at, "the octal escape \\%.*s is above \\377", n, at + 1), -1;
          }
          *w++ = (char)value;
          break;
        }
        return parse_fail(s, at, "unknown escape \\%c", c), -1;
    }
  }
  return (long)(w - out);
}

// One or more adjacent quoted literals, joined, into the arena.
static bool parse_string_value(text_parser* s, const upb_FieldDef* f, upb_MessageValue* out) {
  skip_space(s);
  const char* first = s->p;
  if (s->p >= s->end || (*s->p != '"' && *s->p != '\'')) return expected(s, "a string");
  // First the literals' extent and a bound on their bytes (no escape writes
  // more bytes than it takes), then the bytes themselves.
  size_t bound = 0;
  while (s->p < s->end && (*s->p == '"' || *s->p == '\'')) {
    const char* end = literal_end(s, s->p);
    if (end == NULL) return false;
    bound += (size_t)(end - s->p - 2);
    s->p = end;
    skip_space(s);
  }
  const char* last = s->p;
  char* data = (char*)upb_Arena_Malloc(s->arena, bound ? bound : 1);
  if (data == NULL) return out_of_memory(s);
  size_t size = 0;
  s->p = first;
  while (s->p < last && (*s->p == '"' || *s->p == '\'')) {
    const char* end = literal_end(s, s->p);
    long n = unescape(s, s->p + 1, end - 1, data + size);
    if (n < 0) return false;
    size += (size_t)n;
    s->p = end;
    skip_space(s);
  }
  s->p = last;
  if (f != NULL && upb_FieldDef_CType(f) == kUpb_CType_String && !vtl_utf8_valid(data, size)) {
    return parse_fail(s, first, "the string for %s is not valid UTF-8", upb_FieldDef_Name(f));
  }
  out->str_val.data = data;
  out->str_val.size = size;
  return true;
}

static bool parse_scalar(text_parser* s, const upb_FieldDef* f, upb_MessageValue* out) {
  if (++s->values % kInterruptEvery == 0) R_CheckUserInterrupt();
  memset(out, 0, sizeof *out);
  switch (upb_FieldDef_CType(f)) {
    case kUpb_CType_Bool: return parse_bool_value(s, out);
    case kUpb_CType_Float:
    case kUpb_CType_Double: return parse_float_value(s, f, out);
    case kUpb_CType_Enum: return parse_enum_value(s, f, out);
    case kUpb_CType_String:
    case kUpb_CType_Bytes: return parse_string_value(s, f, out);
    default: return parse_integer_value(s, f, out);
  }
}

// ---- messages ----

static bool parse_fields(text_parser* s, const upb_MessageDef* m, upb_Message* msg, int depth,
                         char close);

// A message value: '{' fields '}' or '<' fields '>'.
static bool parse_message_value(text_parser* s, const upb_MessageDef* m, upb_Message* msg,
                                int depth) {
  if (depth > s->max_depth || !vtl_stack_ok()) return parse_fail_as(s, "max_depth");
  skip_space(s);
  char close;
  if (take_char(s, '{')) {
    close = '}';
  } else if (take_char(s, '<')) {
    close = '>';
  } else {
    return expected(s, "'{' or '<'");
  }
  return parse_fields(s, m, msg, depth, close);
}

// Serialises a message parsed from text (an Any's payload) on the arena.
static bool write_payload(text_parser* s, const upb_MessageDef* m, const upb_Message* msg,
                          upb_StringView* out) {
  int levels = vtl_stack_levels(s->max_depth + 1);
  if (levels < 1) return parse_fail_as(s, "max_depth");
  size_t size = 0;
  char* buf = upb_Encode(msg, upb_MessageDef_MiniTable(m),
                         kUpb_Encode_Deterministic | vtl_depth_bits(levels), s->arena, &size);
  if (buf == NULL) return out_of_memory(s);
  out->data = buf;
  out->size = size;
  return true;
}

// [type.googleapis.com/pkg.Type] { ... } inside an Any.
static bool parse_any_expanded(text_parser* s, const upb_MessageDef* m, upb_Message* msg,
                               upb_StringView url, const char* at, int depth) {
  const upb_FieldDef* url_f = field_number(m, 1);
  const upb_FieldDef* value_f = field_number(m, 2);
  if (upb_Message_Get(msg, url_f).str_val.size > 0 ||
      upb_Message_Get(msg, value_f).str_val.size > 0) {
    return parse_fail(s, at, "the Any already holds a value");
  }
  const upb_MessageDef* type = any_type(s->pool, url);
  if (type == NULL) {
    return parse_fail(s, at, "the pool has no message type for '%.*s'", (int)url.size,
                      url.data);
  }
  // The payload's text is at most the rest of the text: the limit rises by
  // what that justifies for the payload's type while it is read, and keeps
  // only what the text it took justifies.
  const char* from = s->p;
  uint64_t raised = 0;
  if (!s->fixed_limit) {
    raised = raise_limit(s->budget, s->pool, s->cache, type, (size_t)(s->end - s->p));
  }
  upb_Message* payload = upb_Message_New(type, s->arena);
  if (payload == NULL) return out_of_memory(s);
  take_char(s, ':');
  if (!parse_message_value(s, type, payload, depth + 1)) return false;
  if (!s->fixed_limit) {
    s->budget->limit -= raised;
    raise_limit(s->budget, s->pool, s->cache, type, (size_t)(s->p - from));
    if (s->budget->limit < s->budget->used) s->budget->limit = s->budget->used;
  }
  upb_MessageValue value;
  if (!write_payload(s, type, payload, &value.str_val)) return false;
  upb_MessageValue url_value;
  char* copy = (char*)upb_Arena_Malloc(s->arena, url.size);
  if (copy == NULL) return out_of_memory(s);
  memcpy(copy, url.data, url.size);
  url_value.str_val.data = copy;
  url_value.str_val.size = url.size;
  if (!upb_Message_Set(msg, url_f, url_value, s->arena) ||
      !upb_Message_Set(msg, value_f, value, s->arena)) {
    return out_of_memory(s);
  }
  return true;
}

// The name in [ ]: an extension's full name, or an Any's type URL; dots and
// slashes join its words, and white space may part them.
static bool take_bracketed_name(text_parser* s, char* buf, size_t size, upb_StringView* out) {
  size_t n = 0;
  for (;;) {
    upb_StringView w = take_identifier(s);
    if (w.size == 0) return expected(s, "a name");
    if (n + w.size >= size) return parse_fail(s, w.data, "a name in brackets is too long");
    memcpy(buf + n, w.data, w.size);
    n += w.size;
    skip_space(s);
    if (s->p < s->end && (*s->p == '.' || *s->p == '/')) {
      buf[n++] = *s->p++;
      continue;
    }
    break;
  }
  if (!take_char(s, ']')) return expected(s, "']'");
  out->data = buf;
  out->size = n;
  return true;
}

// The field a name stands for: a group goes by its type's name, as the
// printer writes it, and by its field name too.
static const upb_FieldDef* find_field(const upb_MessageDef* m, upb_StringView name) {
  const upb_FieldDef* f = upb_MessageDef_FindFieldByNameWithSize(m, name.data, name.size);
  if (f != NULL) return f;
  int n = upb_MessageDef_FieldCount(m);
  for (int i = 0; i < n; i++) {
    f = upb_MessageDef_Field(m, i);
    if (is_group(f) && text_equals(name, upb_MessageDef_Name(upb_FieldDef_MessageSubDef(f)))) {
      return f;
    }
  }
  return NULL;
}

// A map entry, { key: K value: V } with either left out, put into the map
// (a later key wins). Its fields are read here rather than into an entry
// message: upb reads entry messages only through their map.
static bool parse_map_entry(text_parser* s, const upb_FieldDef* f, upb_Message* msg,
                            int depth) {
  if (depth + 1 > s->max_depth || !vtl_stack_ok()) return parse_fail_as(s, "max_depth");
  const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
  const upb_FieldDef* key_f = field_number(entry, 1);
  const upb_FieldDef* value_f = field_number(entry, 2);
  char close;
  if (take_char(s, '{')) {
    close = '}';
  } else if (take_char(s, '<')) {
    close = '>';
  } else {
    return expected(s, "'{' or '<'");
  }
  upb_MessageValue key = upb_FieldDef_Default(key_f);
  upb_MessageValue value;
  const upb_MessageDef* value_m = upb_FieldDef_MessageSubDef(value_f);
  if (value_m != NULL) {
    value.msg_val = upb_Message_New(value_m, s->arena);
    if (value.msg_val == NULL) return out_of_memory(s);
  } else {
    value = upb_FieldDef_Default(value_f);
  }
  bool seen_key = false, seen_value = false;
  while (!take_char(s, close)) {
    skip_space(s);
    const char* at = s->p;
    upb_StringView name = take_identifier(s);
    bool is_key = text_equals(name, upb_FieldDef_Name(key_f));
    if (!is_key && !text_equals(name, upb_FieldDef_Name(value_f))) {
      if (name.size == 0) return expected(s, close == '}' ? "a field name or '}'" : "a field name or '>'");
      return parse_fail(s, at, "%s has no field named '%.*s'", upb_MessageDef_FullName(entry),
                        (int)name.size, name.data);
    }
    bool* seen = is_key ? &seen_key : &seen_value;
    if (*seen) return parse_fail(s, at, "the field %.*s is given more than once", (int)name.size,
                                 name.data);
    *seen = true;
    if (!is_key && value_m != NULL) {
      take_char(s, ':');
      if (!parse_message_value(s, value_m, (upb_Message*)value.msg_val, depth + 1)) return false;
    } else {
      if (!take_char(s, ':')) return expected(s, "':'");
      if (!parse_scalar(s, is_key ? key_f : value_f, is_key ? &key : &value)) return false;
    }
    take_char(s, ',') || take_char(s, ';');
  }
  upb_Map* map = upb_Message_Mutable(msg, f, s->arena).map;
  if (map == NULL || !upb_Map_Set(map, key, value, s->arena)) return out_of_memory(s);
  return true;
}

// One message element of field f: a new element, a map entry, or the
// singular sub-message.
static bool parse_message_element(text_parser* s, const upb_FieldDef* f, upb_Message* msg,
                                  int depth) {
  const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
  if (!upb_FieldDef_IsRepeated(f)) {
    upb_Message* target = upb_Message_Mutable(msg, f, s->arena).msg;
    if (target == NULL) return out_of_memory(s);
    return parse_message_value(s, sub, target, depth + 1);
  }
  if (upb_FieldDef_IsMap(f)) return parse_map_entry(s, f, msg, depth);
  upb_Message* element = upb_Message_New(sub, s->arena);
  if (element == NULL) return out_of_memory(s);
  if (!parse_message_value(s, sub, element, depth + 1)) return false;
  upb_Array* array = upb_Message_Mutable(msg, f, s->arena).array;
  upb_MessageValue value;
  value.msg_val = element;
  if (array == NULL || !upb_Array_Append(array, value, s->arena)) return out_of_memory(s);
  return true;
}

static bool add_scalar(text_parser* s, const upb_FieldDef* f, upb_Message* msg) {
  upb_MessageValue value;
  if (!parse_scalar(s, f, &value)) return false;
  if (!upb_FieldDef_IsRepeated(f)) {
    if (!upb_Message_Set(msg, f, value, s->arena)) return out_of_memory(s);
    return true;
  }
  upb_Array* array = upb_Message_Mutable(msg, f, s->arena).array;
  if (array == NULL || !upb_Array_Append(array, value, s->arena)) return out_of_memory(s);
  return true;
}

// A field's value or values after its name: scalars after a ':', messages
// after an optional one, and for repeated fields a list in [ ].
static bool parse_field_value(text_parser* s, const upb_FieldDef* f, upb_Message* msg,
                              int depth) {
  bool message = upb_FieldDef_IsSubMessage(f);
  if (!take_char(s, ':') && !message) return expected(s, "':'");
  if (at_char(s, '[') && upb_FieldDef_IsRepeated(f)) {
    s->p++;
    if (take_char(s, ']')) return true;
    do {
      if (!(message ? parse_message_element(s, f, msg, depth) : add_scalar(s, f, msg))) {
        return false;
      }
    } while (take_char(s, ','));
    return take_char(s, ']') || expected(s, "',' or ']'");
  }
  return message ? parse_message_element(s, f, msg, depth) : add_scalar(s, f, msg);
}

// The fields of a message until close ('}' or '>'; '\0' for the end of the
// text), each at most once unless repeated, one per oneof.
static bool parse_fields(text_parser* s, const upb_MessageDef* m, upb_Message* msg, int depth,
                         char close) {
  vtl_scratch_mark mark = vtl_scratch_save(&s->scratch);
  int field_count = upb_MessageDef_FieldCount(m);
  bool* seen = (bool*)vtl_scratch_take(&s->scratch, (size_t)field_count);
  memset(seen, 0, (size_t)field_count);
  bool ok = true;
  for (;;) {
    skip_space(s);
    if (s->p >= s->end) {
      if (close != '\0') ok = expected(s, close == '}' ? "'}'" : "'>'");
      break;
    }
    if (*s->p == close) {
      s->p++;
      break;
    }
    const char* at = s->p;
    const upb_FieldDef* f = NULL;
    char name_buf[1024];
    upb_StringView name;
    if (*s->p == '[') {
      s->p++;
      if (!take_bracketed_name(s, name_buf, sizeof name_buf, &name)) {
        ok = false;
        break;
      }
      if (memchr(name.data, '/', name.size) != NULL) {
        if (vtl_well_known(m) != kUpb_WellKnown_Any) {
          ok = parse_fail(s, at, "a type URL in brackets outside an Any");
          break;
        }
        ok = parse_any_expanded(s, m, msg, name, at, depth);
        if (!ok) break;
        // The expanded form stands for both fields.
        seen[upb_FieldDef_Index(field_number(m, 1))] = true;
        seen[upb_FieldDef_Index(field_number(m, 2))] = true;
        take_char(s, ',') || take_char(s, ';');
        continue;
      }
      f = upb_DefPool_FindExtensionByNameWithSize(s->pool, name.data, name.size);
      if (f == NULL || upb_FieldDef_ContainingType(f) != m) {
        ok = parse_fail(s, at, "%s has no extension [%.*s]", upb_MessageDef_FullName(m),
                        (int)name.size, name.data);
        break;
      }
    } else {
      name = take_identifier(s);
      if (name.size == 0) {
        ok = expected(s, close == '\0' ? "a field name" : "a field name or the message's end");
        break;
      }
      f = find_field(m, name);
      if (f == NULL) {
        ok = parse_fail(s, at, "%s has no field named '%.*s'", upb_MessageDef_FullName(m),
                        (int)name.size, name.data);
        break;
      }
    }
    if (!upb_FieldDef_IsRepeated(f)) {
      bool again = upb_FieldDef_IsExtension(f) ? upb_Message_Has(msg, f)
                                               : seen[upb_FieldDef_Index(f)];
      if (again) {
        ok = parse_fail(s, at, "the field %s is given more than once", upb_FieldDef_Name(f));
        break;
      }
      const upb_OneofDef* o = upb_FieldDef_RealContainingOneof(f);
      const upb_FieldDef* other = o ? upb_Message_WhichOneof(msg, o) : NULL;
      if (other != NULL && other != f) {
        ok = parse_fail(s, at, "the oneof %s already holds %s", upb_OneofDef_Name(o),
                        upb_FieldDef_Name(other));
        break;
      }
      if (!upb_FieldDef_IsExtension(f)) seen[upb_FieldDef_Index(f)] = true;
    }
    if (!parse_field_value(s, f, msg, depth)) {
      ok = false;
      break;
    }
    take_char(s, ',') || take_char(s, ';');
  }
  vtl_scratch_release(&s->scratch, mark);
  return ok;
}

// Offset of the first byte that does not start a valid UTF-8 character
// (n when there is none).
static size_t first_bad_utf8(const char* text, size_t n) {
  const unsigned char* p = (const unsigned char*)text;
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || len > n - i || !vtl_utf8_valid(text + i, len)) return i;
    i += len;
  }
  return n;
}

struct from_text_work {
  const upb_DefPool* pool;
  vtl_ceilings* cache;
  const upb_MessageDef* m;
  const char* text;
  size_t len;
  int max_depth;
  bool fixed_limit;
  bool check_required;
  text_parser* parser;
  const char* error;
  const char* path;    // a missing required field's path
  const char* detail;
};

static SEXP from_text_run(void* data, vtl_budget* budget) {
  from_text_work* w = (from_text_work*)data;
  text_parser* s = w->parser;
  upb_Message* msg = budget->arena ? upb_Message_New(w->m, budget->arena) : NULL;
  if (msg == NULL) {
    w->error = "arena_limit";
    return R_NilValue;
  }
  s->start = s->p = w->text;
  s->end = w->text + w->len;
  s->pool = w->pool;
  s->cache = w->cache;
  s->budget = budget;
  s->arena = budget->arena;
  s->fixed_limit = w->fixed_limit;
  s->max_depth = w->max_depth;
  if (!parse_fields(s, w->m, msg, 0, '\0')) {
    w->error = s->error;
    return R_NilValue;
  }
  vtl_encode_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.pool = w->pool;
  ctx.arena = budget->arena;
  alignas(16) char scratch[512];
  vtl_scratch_start(&ctx.scratch, scratch, sizeof scratch);
  vtl_writer writer;
  vtl_writer_init(&writer, true, w->check_required);
  char* buf = NULL;
  size_t size = 0;
  const char* error = vtl_write_message(&ctx, &writer, w->m, msg, &buf, &size);
  if (error != NULL) {
    w->error = strcmp(error, "out_of_memory") == 0 ? memory_error(budget) : error;
    if (strcmp(error, "missing_required") == 0) {
      char* path = R_alloc(strlen(ctx.path) + 1, 1);
      strcpy(path, ctx.path);
      w->path = path;
    }
    return R_NilValue;
  }
  SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)size);
  if (size > 0) memcpy(RAW(raw), buf, size);
  return raw;
}

SEXP vtl_from_text(SEXP pool_arg, SEXP type, SEXP text, SEXP options) {
  SEXP pool_handle = vtl_pool_handle(pool_arg);
  if (pool_handle == NULL) vtl_internal_error("not a pool pointer");
  PROTECT(pool_handle);
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  const upb_MessageDef* m = vtl_find_type(pool, type);
  if (m == NULL) {
    UNPROTECT(1);
    return text_result(R_NilValue, "unknown_type", NULL, 0, 0);
  }
  if (TYPEOF(text) != STRSXP || XLENGTH(text) < 1 || STRING_ELT(text, 0) == NA_STRING) {
    vtl_internal_error("text must be a character string");
  }
  const char* utf8 = NULL;
  const char* refused = NULL;
  int status = vtl_char_utf8(STRING_ELT(text, 0), &utf8);
  switch (status) {
    case VTL_UTF8_OK: break;
    case VTL_UTF8_BYTES: refused = "the text is marked as bytes, not text"; break;
    case VTL_UTF8_INVALID: refused = "the text is not valid UTF-8"; break;
    default: refused = "the native encoding cannot read the text"; break;
  }
  if (refused != NULL) {
    // Bytes that are not UTF-8 have a place.
    int line = 0, column = 0;
    if (status == VTL_UTF8_INVALID) {
      const char* raw = CHAR(STRING_ELT(text, 0));
      place_of(raw, raw + first_bad_utf8(raw, strlen(raw)), &line, &column);
    }
    UNPROTECT(1);
    return text_result(R_NilValue, "text_format", refused, line, column);
  }
  static const char* const wanted[] = {"max_depth", "max_memory", "check_required"};
  SEXP found[3];
  vtl_options_find(options, wanted, 3, found);
  int max_depth = vtl_option_number_int(found[0], wanted[0]);
  double max_memory = vtl_option_number_real(found[1], wanted[1]);
  if (max_depth == NA_INTEGER || max_depth < 0) max_depth = 0;
  if (max_depth > 65535) max_depth = 65535;

  text_parser parser;
  memset(&parser, 0, sizeof parser);
  alignas(16) char scratch[1024];
  vtl_scratch_start(&parser.scratch, scratch, sizeof scratch);
  from_text_work work;
  memset(&work, 0, sizeof work);
  work.pool = pool;
  work.cache = cache;
  work.m = m;
  work.text = utf8;
  work.len = strlen(utf8);
  work.max_depth = max_depth;
  work.fixed_limit = R_FINITE(max_memory) && max_memory >= 0;
  work.check_required = vtl_option_number_int(found[2], wanted[2]) != 0;
  work.parser = &parser;
  double ceiling =
      vtl_memory_limit(vtl_ceiling(pool, cache, m, (double)work.len, 1), max_memory);
  SEXP value = PROTECT(vtl_budget_run(pool_handle, ceiling, from_text_run, &work));
  SEXP out;
  if (work.error == NULL) {
    out = text_result(value, NULL, NULL, 0, 0);
  } else if (work.path != NULL) {
    out = text_result(R_NilValue, work.error, work.path, 0, 0);
  } else {
    int line = 0, column = 0;
    if (parser.at != NULL) place_of(parser.start, parser.at, &line, &column);
    bool described = parser.error != NULL && strcmp(parser.error, "text_format") == 0;
    out = text_result(R_NilValue, work.error, described ? parser.detail : NULL, line, column);
  }
  UNPROTECT(2);
  return out;
}
