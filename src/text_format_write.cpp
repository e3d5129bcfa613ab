// Protobuf text format from message bytes, as protoc --decode and C++'s
// DebugString write it, on a budgeted arena under the call's memory
// ceiling; nesting counts against max_depth and recursion goes only as deep
// as the C stack allows. text_format_read.cpp reads the text back.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vantel.h"

// Values printed between two interrupt checks.
static const uint32_t kInterruptEvery = 65536;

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

// Numbers only: what does not fit the buffer is cut, never read past it.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
static void put_format(text_printer* p, const char* format, ...) {
  char buf[64];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n > 0) put(p, buf, n < (int)sizeof buf ? (size_t)n : sizeof buf - 1);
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
  } else if (vtl_is_group(f)) {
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

// A map as C++ prints it: an entry message per key, in key order, with both
// the key and the value written.
static bool print_map(text_printer* p, const upb_FieldDef* f, const upb_Map* map, int depth) {
  const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
  const upb_FieldDef* key_f = vtl_field_number(entry, 1);
  const upb_FieldDef* value_f = vtl_field_number(entry, 2);
  vtl_scratch_mark mark = vtl_scratch_save(&p->scratch);
  size_t count;
  vtl_map_entry* entries = vtl_sorted_map(&p->scratch, map, upb_FieldDef_CType(key_f), &count);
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

// Unknown fields by number, as C++ prints them: varints in decimal, fixed
// values in hexadecimal, length-delimited values as a message when their
// bytes read as fields, else as bytes, and groups as messages. Returns the
// bytes read (a group's end stops it). The bytes are well-formed fields:
// wire_fields_valid has checked them.
static size_t print_unknown(text_printer* p, const char* data, size_t size, int depth) {
  const char* at = data;
  const char* end = data + size;
  while (at < end) {
    uint64_t tag = 0;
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
      case 1:
      case 5: {
        // Fixed values, little-endian on the wire, in hexadecimal digits.
        int width = (tag & 7) == 1 ? 8 : 4;
        uint64_t v = 0;
        for (int i = 0; i < width; i++) v |= (uint64_t)(unsigned char)at[i] << (8 * i);
        at += width;
        put_format(p, ": 0x%0*" PRIx64, 2 * width, v);
        put_end(p);
        break;
      }
      case 2: {
        uint64_t n = 0;
        read_varint(&at, end, &n);
        const char* stop = NULL;
        if (n > 0 && wire_fields_valid(at, (size_t)n, depth - 1, 0, &stop)) {
          open_message(p);
          print_unknown(p, at, (size_t)n, depth - 1);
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
        at += print_unknown(p, at, (size_t)(end - at), depth - 1);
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
  upb_StringView url = upb_Message_Get(msg, vtl_field_number(m, 1)).str_val;
  upb_StringView bytes = upb_Message_Get(msg, vtl_field_number(m, 2)).str_val;
  const upb_MessageDef* type = vtl_any_type(p->pool, url);
  if (type == NULL || !url_is_name(url)) return true;
  if (depth <= 0) return print_fail(p, "max_depth");
  if (!p->fixed_limit) vtl_budget_raise(p->budget, p->pool, p->cache, type, bytes.size);
  upb_Message* payload = upb_Message_New(type, p->budget->arena);
  if (payload == NULL) return print_fail(p, vtl_memory_error(p->budget));
  int levels = vtl_stack_levels(depth);
  if (levels < 1) return print_fail(p, "max_depth");
  upb_DecodeStatus status =
      upb_Decode(bytes.data, bytes.size, payload, upb_MessageDef_MiniTable(type),
                 upb_DefPool_ExtensionRegistry(p->pool), vtl_depth_bits(levels),
                 p->budget->arena);
  // A payload that does not decode is printed as its bytes, as C++ does;
  // running out of memory is a failure of the call.
  if (status == kUpb_DecodeStatus_OutOfMemory) return print_fail(p, vtl_memory_error(p->budget));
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
      print_unknown(p, unknown, size, depth);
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
    w->error = vtl_memory_error(budget);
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
    return vtl_text_result(R_NilValue, "unknown_type", NULL, 0, 0);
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
    return vtl_text_result(R_NilValue, "message_too_large", NULL, 0, 0);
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
  SEXP out = work.error != NULL ? vtl_text_result(R_NilValue, work.error, NULL, 0, 0)
                                : vtl_text_result(value, NULL, NULL, 0, 0);
  UNPROTECT(2);
  return out;
}
