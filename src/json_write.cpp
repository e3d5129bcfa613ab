// JSON from message bytes: Protocol Buffers JSON text on upb's JSON encoder
// under a memory ceiling, and what the JSON reader shares with it.
//
// upb's encoder decodes Any payloads again on an arena of its own, with no
// budget, trusts well-known types by name and, when it fails part-way, leaks
// that arena. So before it runs, the message is walked: Any payloads are
// decoded under the call's budget, nesting is counted, and every value the
// encoder would refuse is refused here with the encoder's own words. The
// encoder then cannot fail. Messages that hold an Any or a map of more than
// one entry, and enum values as numbers, which this upb release cannot
// write, go to a writer of our own that follows upb's output byte for byte,
// writes each Any from the payload the walk decoded and map entries (a
// Struct's members too) in key order, as the reader's messages have them,
// and hands the other well-known types back to upb.
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vantel.h"

// upb's decoder depth when none is asked for (its default in this release).
static const int kUpbDefaultDepth = 64;

enum {
  kJsonEnumsAsNumbers = 4,  // json_options bit that upb's encoder lacks
};

void vtl_json_copy_detail(char* out, const char* text) {
  snprintf(out, kJsonDetailSize, "%s", text ? text : "");
}

// ---- well-known types by shape ----------------------------------------------

// upb's JSON code knows well-known types by their full names alone and reads
// their fields by number without checking them.
static const char* const kWellKnownNames[] = {
    "google.protobuf.Any",         "google.protobuf.FieldMask",
    "google.protobuf.Duration",    "google.protobuf.Timestamp",
    "google.protobuf.DoubleValue", "google.protobuf.FloatValue",
    "google.protobuf.Int64Value",  "google.protobuf.UInt64Value",
    "google.protobuf.Int32Value",  "google.protobuf.UInt32Value",
    "google.protobuf.BoolValue",   "google.protobuf.StringValue",
    "google.protobuf.BytesValue",  "google.protobuf.Value",
    "google.protobuf.ListValue",   "google.protobuf.Struct",
};

// False, with the reason in detail, when the pool holds a type named like a
// well-known type whose fields are not that type's.
bool vtl_json_shapes_fit(const upb_DefPool* pool, char* detail) {
  for (const char* name : kWellKnownNames) {
    const upb_MessageDef* m = upb_DefPool_FindMessageByName(pool, name);
    if (m != NULL && vtl_well_known(m) == kUpb_WellKnown_Unspecified) {
      snprintf(detail, kJsonDetailSize,
               "the pool's %s does not have the fields of the well-known type", name);
      return false;
    }
  }
  return true;
}

// ---- the walk before encoding ---------------------------------------------------

enum {
  WALK_OK = 0,
  WALK_MALFORMED = 1,
  WALK_DEPTH = 2,
  WALK_BAD_UTF8 = 3,
  WALK_OUT_OF_MEMORY = 4,
  WALK_OTHER = 5,
  WALK_JSON = 6,  // a value the encoder would refuse; the reason is in detail
};

// An Any and its payload as the walk decoded it.
struct any_payload {
  const upb_Message* any;
  const upb_MessageDef* type;
  const upb_Message* payload;
};

struct json_walk {
  const upb_DefPool* pool;
  vtl_ceilings* cache;
  vtl_budget* budget;
  any_payload* payloads;  // on the budget's arena; sorted by any once walked
  size_t payload_count;
  size_t payload_room;
  bool fixed_limit;  // the caller set the call's memory: payloads raise nothing
  bool has_extension;  // some message sets an extension
  bool empty_extension;  // some message holds a repeated extension without elements
  bool unordered_map;  // some map (a Struct's too) holds more than one entry
  char detail[kJsonDetailSize];
};

static int walk_fail(json_walk* w, const char* text) {
  vtl_json_copy_detail(w->detail, text);
  return WALK_JSON;
}

// The payload type of an Any as upb's encoder finds it: the name after the
// last '/', which must have something before it.
static int any_payload_type(json_walk* w, upb_StringView url, const upb_MessageDef** out) {
  const char* end = url.data + url.size;
  const char* p = end;
  while (p > url.data && p[-1] != '/') p--;
  if (url.size == 0 || p - 1 <= url.data) {
    snprintf(w->detail, kJsonDetailSize, "Bad type URL: %.*s", (int)url.size, url.data);
    return WALK_JSON;
  }
  *out = upb_DefPool_FindMessageByNameWithSize(w->pool, p, (size_t)(end - p));
  if (*out == NULL) {
    snprintf(w->detail, kJsonDetailSize, "Couldn't find Any type: %.*s", (int)(end - p), p);
    return WALK_JSON;
  }
  return WALK_OK;
}

static int decode_status_code(upb_DecodeStatus status) {
  switch (status) {
    case kUpb_DecodeStatus_Ok: return WALK_OK;
    case kUpb_DecodeStatus_OutOfMemory: return WALK_OUT_OF_MEMORY;
    case kUpb_DecodeStatus_Malformed: return WALK_MALFORMED;
    case kUpb_DecodeStatus_MaxDepthExceeded: return WALK_DEPTH;
    case kUpb_DecodeStatus_BadUtf8: return WALK_BAD_UTF8;
    default: return WALK_OTHER;
  }
}

static const char kBadNanos[] = "error formatting timestamp as JSON: invalid nanos";

static bool nanos_fit(int32_t nanos) { return nanos >= 0 && nanos < 1000000000; }

// What upb's encoder refuses in a well-known type, in its words.
static int check_well_known(json_walk* w, const upb_MessageDef* m, const upb_Message* msg) {
  switch (upb_MessageDef_WellKnownType(m)) {
    case kUpb_WellKnown_Timestamp: {
      int64_t seconds = upb_Message_Get(msg, vtl_field_number(m, 1)).int64_val;
      int32_t nanos = upb_Message_Get(msg, vtl_field_number(m, 2)).int32_val;
      if (seconds < -62135596800) {
        return walk_fail(w, "error formatting timestamp as JSON: minimum acceptable value "
                            "is 0001-01-01T00:00:00Z");
      }
      if (seconds > 253402300799) {
        return walk_fail(w, "error formatting timestamp as JSON: maximum acceptable value "
                            "is 9999-12-31T23:59:59Z");
      }
      return nanos_fit(nanos) ? WALK_OK : walk_fail(w, kBadNanos);
    }
    case kUpb_WellKnown_Duration: {
      int64_t seconds = upb_Message_Get(msg, vtl_field_number(m, 1)).int64_val;
      int32_t nanos = upb_Message_Get(msg, vtl_field_number(m, 2)).int32_val;
      if (seconds > 315576000000 || seconds < -315576000000 || (seconds < 0 && nanos > 0) ||
          (seconds > 0 && nanos < 0)) {
        return walk_fail(w, "bad duration");
      }
      return nanos > -1000000000 && nanos < 1000000000 ? WALK_OK : walk_fail(w, kBadNanos);
    }
    case kUpb_WellKnown_FieldMask: {
      const upb_Array* paths = upb_Message_Get(msg, vtl_field_number(m, 1)).array_val;
      size_t n = paths ? upb_Array_Size(paths) : 0;
      for (size_t i = 0; i < n; i++) {
        upb_StringView path = upb_Array_Get(paths, i).str_val;
        // An empty path would be written as nothing between two commas (or
        // as "", which reads as no path at all).
        if (path.size == 0) return walk_fail(w, "Field mask element may not be empty.");
        for (size_t k = 0; k < path.size; k++) {
          char ch = path.data[k];
          if (ch >= 'A' && ch <= 'Z') {
            return walk_fail(w, "Field mask element may not have upper-case letter.");
          }
          // upb writes paths as they are, between quotes and joined by
          // commas: these would break the JSON string or split the path.
          if (ch == '"' || ch == '\\' || ch == ',' || (unsigned char)ch < 0x20) {
            return walk_fail(w, "Field mask element may not have a quote, backslash, comma "
                                "or control character.");
          }
          if (ch == '_' && (k + 1 == path.size || path.data[k + 1] < 'a' || path.data[k + 1] > 'z')) {
            return walk_fail(w, "Underscore must be followed by a lowercase letter.");
          }
        }
      }
      return WALK_OK;
    }
    case kUpb_WellKnown_Value: {
      size_t iter = kUpb_Message_Begin;
      const upb_FieldDef* f;
      upb_MessageValue value;
      if (!upb_Message_Next(msg, m, NULL, &f, &value, &iter)) {
        return walk_fail(w, "No value set in Value proto");
      }
      // A field beyond the six would be written as nothing at all.
      if (upb_FieldDef_Number(f) > 6) return walk_fail(w, "No value set in Value proto");
      // upb writes such a number as the string "NaN" or "Infinity", which
      // reads back as a string: JSON has no number for it.
      if (upb_FieldDef_Number(f) == 2 && !isfinite(value.double_val)) {
        return walk_fail(w, "a Value's number must be finite: JSON has no NaN or Infinity");
      }
      return WALK_OK;
    }
    default: return WALK_OK;
  }
}

// A repeated extension whose elements all went elsewhere (closed-enum
// numbers the enum lacks go to the unknown fields): it is absent, as a
// repeated field without elements is, but upb's encoder would write "[]".
static bool empty_extension(const upb_FieldDef* f, upb_MessageValue value) {
  return upb_FieldDef_IsExtension(f) && upb_FieldDef_IsRepeated(f) &&
         (value.array_val == NULL || upb_Array_Size(value.array_val) == 0);
}

// Keeps the payload decoded for an Any; false when the arena refuses.
static bool keep_payload(json_walk* w, const upb_Message* any, const upb_MessageDef* type,
                         const upb_Message* payload) {
  if (w->payload_count == w->payload_room) {
    size_t room = w->payload_room ? 2 * w->payload_room : 16;
    void* grown = upb_Arena_Realloc(w->budget->arena, w->payloads,
                                    w->payload_room * sizeof(any_payload),
                                    room * sizeof(any_payload));
    if (grown == NULL) return false;
    w->payloads = (any_payload*)grown;
    w->payload_room = room;
  }
  w->payloads[w->payload_count++] = {any, type, payload};
  return true;
}

static int compare_payloads(const void* a, const void* b) {
  uintptr_t x = (uintptr_t)((const any_payload*)a)->any;
  uintptr_t y = (uintptr_t)((const any_payload*)b)->any;
  return x < y ? -1 : x > y;
}

// Walks a decoded message with d levels of nesting left: decodes the payload
// of every Any under the budget, and checks what the encoder would refuse.
// A payload raises the budget's limit only by what its bytes justify: its
// Any's own bytes were counted in the call's ceiling already.
static int walk_message(json_walk* w, const upb_MessageDef* m, const upb_Message* msg, int d) {
  if (d < 0 || !vtl_stack_ok()) return WALK_DEPTH;
  while (upb_MessageDef_WellKnownType(m) == kUpb_WellKnown_Any) {
    upb_StringView url = upb_Message_Get(msg, vtl_field_number(m, 1)).str_val;
    upb_StringView bytes = upb_Message_Get(msg, vtl_field_number(m, 2)).str_val;
    const upb_MessageDef* payload_type;
    int code = any_payload_type(w, url, &payload_type);
    if (code != WALK_OK) return code;
    if (d == 0) return WALK_DEPTH;
    if (!w->fixed_limit) {
      vtl_budget_raise(w->budget, w->pool, w->cache, payload_type, bytes.size);
    }
    upb_Message* payload = upb_Message_New(payload_type, w->budget->arena);
    if (payload == NULL) return WALK_OUT_OF_MEMORY;
    // upb's encoder decodes the payload again at its default depth.
    int depth = d < kUpbDefaultDepth ? d : kUpbDefaultDepth;
    code = decode_status_code(upb_Decode(bytes.data, bytes.size, payload,
                                         upb_MessageDef_MiniTable(payload_type),
                                         upb_DefPool_ExtensionRegistry(w->pool),
                                         vtl_depth_bits(depth), w->budget->arena));
    if (code != WALK_OK) return code;
    if (!keep_payload(w, msg, payload_type, payload)) return WALK_OUT_OF_MEMORY;
    d--;
    m = payload_type;
    msg = payload;
  }
  int code = check_well_known(w, m, msg);
  if (code != WALK_OK) return code;

  size_t iter = kUpb_Message_Begin;
  const upb_FieldDef* f;
  upb_MessageValue value;
  while (upb_Message_Next(msg, m, w->pool, &f, &value, &iter)) {
    if (upb_FieldDef_IsExtension(f)) {
      w->has_extension = true;
      if (empty_extension(f, value)) w->empty_extension = true;
    }
    const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
    if (sub == NULL) continue;
    if (upb_FieldDef_IsMap(f)) {
      // upb writes entries in its hash table's order; ours sorts them.
      if (upb_Map_Size(value.map_val) > 1) w->unordered_map = true;
      sub = upb_FieldDef_MessageSubDef(vtl_field_number(sub, 2));
      if (sub == NULL) continue;
      size_t map_iter = kUpb_Map_Begin;
      while (upb_MapIterator_Next(value.map_val, &map_iter)) {
        code = walk_message(w, sub, upb_MapIterator_Value(value.map_val, map_iter).msg_val,
                            d - 1);
        if (code != WALK_OK) return code;
      }
    } else if (upb_FieldDef_IsRepeated(f)) {
      size_t n = upb_Array_Size(value.array_val);
      for (size_t i = 0; i < n; i++) {
        code = walk_message(w, sub, upb_Array_Get(value.array_val, i).msg_val, d - 1);
        if (code != WALK_OK) return code;
      }
    } else {
      code = walk_message(w, sub, value.msg_val, d - 1);
      if (code != WALK_OK) return code;
    }
  }
  return WALK_OK;
}

// ---- our writer: upb's output, with enum values as numbers ---------------------

// It measures (no buffer) or writes exactly like upb_JsonEncode, and writes
// through upb_JsonEncode itself every well-known type but Any.
struct json_writer {
  char* ptr;
  char* end;
  size_t overflow;
  int options;
  const upb_DefPool* pool;
  const any_payload* payloads;  // the walk's, sorted by any
  size_t payload_count;
  vtl_scratch scratch;  // sorted map entries
  bool failed;
};

static void put_bytes(json_writer* w, const char* data, size_t len) {
  size_t have = (size_t)(w->end - w->ptr);
  if (have >= len) {
    if (len) memcpy(w->ptr, data, len);
    w->ptr += len;
  } else {
    if (have) {
      memcpy(w->ptr, data, have);
      w->ptr += have;
    }
    w->overflow += len - have;
  }
}

static void put_text(json_writer* w, const char* text) { put_bytes(w, text, strlen(text)); }

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
static void put_format(json_writer* w, const char* format, ...) {
  char small[64];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    w->failed = true;
    return;
  }
  if ((size_t)n < sizeof small) {
    put_bytes(w, small, (size_t)n);
    return;
  }
  // Only names are this long: write them straight, as upb does.
  char* big = (char*)malloc((size_t)n + 1);
  if (big == NULL) {
    w->failed = true;
    return;
  }
  va_start(args, format);
  vsnprintf(big, (size_t)n + 1, format, args);
  va_end(args);
  put_bytes(w, big, (size_t)n);
  free(big);
}

// A part that upb's encoder writes at the writer's position.
static void put_upb(json_writer* w, const upb_Message* msg, const upb_MessageDef* m) {
  upb_Status status;
  upb_Status_Clear(&status);
  size_t have = (size_t)(w->end - w->ptr);
  size_t n = upb_JsonEncode(msg, m, w->pool, w->options & ~kJsonEnumsAsNumbers, w->ptr, have,
                            &status);
  if (n == (size_t)-1) {
    w->failed = true;
    return;
  }
  // upb wrote at most have - 1 bytes and a NUL; the NUL is overwritten next.
  size_t written = have == 0 ? 0 : (n < have ? n : have - 1);
  w->ptr += written;
  w->overflow += n - written;
}

static void put_string_body(json_writer* w, upb_StringView text) {
  const char* p = text.data;
  const char* end = p + text.size;
  while (p < end) {
    const char* run = p;
    while (p < end && (unsigned char)*p >= 0x20 && *p != '"' && *p != '\\') p++;
    put_bytes(w, run, (size_t)(p - run));
    if (p == end) break;
    switch (*p) {
      case '\n': put_text(w, "\\n"); break;
      case '\r': put_text(w, "\\r"); break;
      case '\t': put_text(w, "\\t"); break;
      case '"': put_text(w, "\\\""); break;
      case '\f': put_text(w, "\\f"); break;
      case '\b': put_text(w, "\\b"); break;
      case '\\': put_text(w, "\\\\"); break;
      default: put_format(w, "\\u%04x", (int)(uint8_t)*p); break;
    }
    p++;
  }
}

static void put_string(json_writer* w, upb_StringView text) {
  put_text(w, "\"");
  put_string_body(w, text);
  put_text(w, "\"");
}

static void put_base64(json_writer* w, upb_StringView bytes) {
  static const char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char* p = (const unsigned char*)bytes.data;
  const unsigned char* end = p + bytes.size;
  char quad[4];
  put_text(w, "\"");
  for (; end - p >= 3; p += 3) {
    quad[0] = kBase64[p[0] >> 2];
    quad[1] = kBase64[((p[0] & 0x3) << 4) | (p[1] >> 4)];
    quad[2] = kBase64[((p[1] & 0xf) << 2) | (p[2] >> 6)];
    quad[3] = kBase64[p[2] & 0x3f];
    put_bytes(w, quad, 4);
  }
  if (end - p > 0) {
    quad[0] = kBase64[p[0] >> 2];
    if (end - p == 2) {
      quad[1] = kBase64[((p[0] & 0x3) << 4) | (p[1] >> 4)];
      quad[2] = kBase64[(p[1] & 0xf) << 2];
    } else {
      quad[1] = kBase64[(p[0] & 0x3) << 4];
      quad[2] = '=';
    }
    quad[3] = '=';
    put_bytes(w, quad, 4);
  }
  put_text(w, "\"");
}

static bool put_special_double(json_writer* w, double value) {
  if (value == INFINITY) {
    put_text(w, "\"Infinity\"");
  } else if (value == -INFINITY) {
    put_text(w, "\"-Infinity\"");
  } else if (value != value) {
    put_text(w, "\"NaN\"");
  } else {
    return false;
  }
  return true;
}

static void put_double(json_writer* w, double value) {
  if (put_special_double(w, value)) return;
  char text[32];
  _upb_EncodeRoundTripDouble(value, text, sizeof text);
  put_text(w, text);
}

static void put_float(json_writer* w, float value) {
  if (put_special_double(w, value)) return;
  char text[32];
  _upb_EncodeRoundTripFloat(value, text, sizeof text);
  put_text(w, text);
}

static void put_enum(json_writer* w, int32_t number, const upb_FieldDef* f) {
  const upb_EnumDef* e = upb_FieldDef_EnumSubDef(f);
  if (strcmp(upb_EnumDef_FullName(e), "google.protobuf.NullValue") == 0) {
    put_text(w, "null");
    return;
  }
  const upb_EnumValueDef* v = (w->options & kJsonEnumsAsNumbers)
                                  ? NULL
                                  : upb_EnumDef_FindValueByNumber(e, number);
  if (v != NULL) {
    put_format(w, "\"%s\"", upb_EnumValueDef_Name(v));
  } else {
    put_format(w, "%" PRId32, number);
  }
}

static void put_message_value(json_writer* w, const upb_Message* msg,
                              const upb_MessageDef* m);
static void put_fields(json_writer* w, const upb_Message* msg, const upb_MessageDef* m,
                       bool first);

static void put_scalar(json_writer* w, upb_MessageValue value, const upb_FieldDef* f) {
  switch (upb_FieldDef_CType(f)) {
    case kUpb_CType_Bool: put_text(w, value.bool_val ? "true" : "false"); break;
    case kUpb_CType_Float: put_float(w, value.float_val); break;
    case kUpb_CType_Double: put_double(w, value.double_val); break;
    case kUpb_CType_Int32: put_format(w, "%" PRId32, value.int32_val); break;
    case kUpb_CType_UInt32: put_format(w, "%" PRIu32, value.uint32_val); break;
    case kUpb_CType_Int64: put_format(w, "\"%" PRId64 "\"", value.int64_val); break;
    case kUpb_CType_UInt64: put_format(w, "\"%" PRIu64 "\"", value.uint64_val); break;
    case kUpb_CType_String: put_string(w, value.str_val); break;
    case kUpb_CType_Bytes: put_base64(w, value.str_val); break;
    case kUpb_CType_Enum: put_enum(w, value.int32_val, f); break;
    case kUpb_CType_Message:
      put_message_value(w, value.msg_val, upb_FieldDef_MessageSubDef(f));
      break;
  }
}

static void put_any(json_writer* w, const upb_Message* msg, const upb_MessageDef* m) {
  upb_StringView url = upb_Message_Get(msg, vtl_field_number(m, 1)).str_val;
  // The walk has found the payload's type and decoded the payload already.
  any_payload key = {msg, NULL, NULL};
  const any_payload* found = (const any_payload*)bsearch(&key, w->payloads, w->payload_count,
                                                         sizeof key, compare_payloads);
  if (found == NULL) {
    w->failed = true;
    return;
  }
  const upb_MessageDef* payload_type = found->type;
  const upb_Message* payload = found->payload;
  put_text(w, "{\"@type\":");
  put_string(w, url);
  if (upb_MessageDef_WellKnownType(payload_type) == kUpb_WellKnown_Unspecified) {
    put_fields(w, payload, payload_type, false);
  } else {
    put_text(w, ",\"value\":");
    put_message_value(w, payload, payload_type);
  }
  put_text(w, "}");
}

static void put_map_key(json_writer* w, upb_MessageValue key, const upb_FieldDef* f) {
  put_text(w, "\"");
  switch (upb_FieldDef_CType(f)) {
    case kUpb_CType_Bool: put_text(w, key.bool_val ? "true" : "false"); break;
    case kUpb_CType_Int32: put_format(w, "%" PRId32, key.int32_val); break;
    case kUpb_CType_UInt32: put_format(w, "%" PRIu32, key.uint32_val); break;
    case kUpb_CType_Int64: put_format(w, "%" PRId64, key.int64_val); break;
    case kUpb_CType_UInt64: put_format(w, "%" PRIu64, key.uint64_val); break;
    default: put_string_body(w, key.str_val); break;
  }
  put_text(w, "\":");
}

static void put_field(json_writer* w, const upb_FieldDef* f, upb_MessageValue value,
                      bool* first) {
  if (!*first) put_text(w, ",");
  *first = false;
  if (upb_FieldDef_IsExtension(f)) {
    put_format(w, "\"[%s]\":", upb_FieldDef_FullName(f));
  } else {
    put_format(w, "\"%s\":", (w->options & upb_JsonEncode_UseProtoNames)
                                 ? upb_FieldDef_Name(f)
                                 : upb_FieldDef_JsonName(f));
  }
  if (upb_FieldDef_IsMap(f)) {
    const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
    const upb_FieldDef* key_f = vtl_field_number(entry, 1);
    const upb_FieldDef* value_f = vtl_field_number(entry, 2);
    put_text(w, "{");
    vtl_scratch_mark mark = vtl_scratch_save(&w->scratch);
    size_t n;
    vtl_map_entry* entries =
        vtl_sorted_map(&w->scratch, value.map_val, upb_FieldDef_CType(key_f), &n);
    for (size_t i = 0; i < n; i++) {
      if (i > 0) put_text(w, ",");
      put_map_key(w, entries[i].key, key_f);
      put_scalar(w, entries[i].value, value_f);
    }
    vtl_scratch_release(&w->scratch, mark);
    put_text(w, "}");
  } else if (upb_FieldDef_IsRepeated(f)) {
    size_t n = value.array_val ? upb_Array_Size(value.array_val) : 0;
    put_text(w, "[");
    for (size_t i = 0; i < n; i++) {
      if (i > 0) put_text(w, ",");
      put_scalar(w, upb_Array_Get(value.array_val, i), f);
    }
    put_text(w, "]");
  } else {
    put_scalar(w, value, f);
  }
}

static void put_fields(json_writer* w, const upb_Message* msg, const upb_MessageDef* m,
                       bool first) {
  size_t iter = kUpb_Message_Begin;
  const upb_FieldDef* f;
  upb_MessageValue value;
  if (w->options & upb_JsonEncode_EmitDefaults) {
    int n = upb_MessageDef_FieldCount(m);
    for (int i = 0; i < n; i++) {
      f = upb_MessageDef_Field(m, i);
      if (!upb_FieldDef_HasPresence(f) || upb_Message_Has(msg, f)) {
        put_field(w, f, upb_Message_Get(msg, f), &first);
      }
    }
    // upb leaves extensions out when it writes defaults; they are data.
    if (upb_Message_ExtensionCount(msg) > 0) {
      while (upb_Message_Next(msg, m, w->pool, &f, &value, &iter)) {
        if (upb_FieldDef_IsExtension(f) && !empty_extension(f, value)) {
          put_field(w, f, value, &first);
        }
      }
    }
  } else {
    while (upb_Message_Next(msg, m, w->pool, &f, &value, &iter)) {
      if (!empty_extension(f, value)) put_field(w, f, value, &first);
    }
  }
}

// A Struct with its members in key order, and what holds Structs: the
// walk has checked every Value, so upb writes the scalars.
static void put_struct(json_writer* w, const upb_Message* msg, const upb_MessageDef* m) {
  const upb_FieldDef* fields_f = vtl_field_number(m, 1);
  const upb_MessageDef* value_m =
      upb_FieldDef_MessageSubDef(vtl_field_number(upb_FieldDef_MessageSubDef(fields_f), 2));
  vtl_scratch_mark mark = vtl_scratch_save(&w->scratch);
  size_t n;
  vtl_map_entry* entries = vtl_sorted_map(&w->scratch, upb_Message_Get(msg, fields_f).map_val,
                                          kUpb_CType_String, &n);
  put_text(w, "{");
  for (size_t i = 0; i < n; i++) {
    if (i > 0) put_text(w, ",");
    put_string(w, entries[i].key.str_val);
    put_text(w, ":");
    put_message_value(w, entries[i].value.msg_val, value_m);
  }
  put_text(w, "}");
  vtl_scratch_release(&w->scratch, mark);
}

static void put_list_value(json_writer* w, const upb_Message* msg, const upb_MessageDef* m) {
  const upb_FieldDef* values_f = vtl_field_number(m, 1);
  const upb_Array* values = upb_Message_Get(msg, values_f).array_val;
  size_t n = values ? upb_Array_Size(values) : 0;
  put_text(w, "[");
  for (size_t i = 0; i < n; i++) {
    if (i > 0) put_text(w, ",");
    put_message_value(w, upb_Array_Get(values, i).msg_val, upb_FieldDef_MessageSubDef(values_f));
  }
  put_text(w, "]");
}

static void put_value(json_writer* w, const upb_Message* msg, const upb_MessageDef* m) {
  size_t iter = kUpb_Message_Begin;
  const upb_FieldDef* f;
  upb_MessageValue value;
  if (upb_Message_Next(msg, m, NULL, &f, &value, &iter) && upb_FieldDef_Number(f) >= 5) {
    put_message_value(w, value.msg_val, upb_FieldDef_MessageSubDef(f));
  } else {
    put_upb(w, msg, m);
  }
}

static void put_message_value(json_writer* w, const upb_Message* msg,
                              const upb_MessageDef* m) {
  if (w->failed) return;
  upb_WellKnown kind = upb_MessageDef_WellKnownType(m);
  if (kind == kUpb_WellKnown_Any) {
    put_any(w, msg, m);
  } else if (kind == kUpb_WellKnown_Struct) {
    put_struct(w, msg, m);
  } else if (kind == kUpb_WellKnown_ListValue) {
    put_list_value(w, msg, m);
  } else if (kind == kUpb_WellKnown_Value) {
    put_value(w, msg, m);
  } else if (kind != kUpb_WellKnown_Unspecified) {
    put_upb(w, msg, m);
  } else {
    put_text(w, "{");
    put_fields(w, msg, m, true);
    put_text(w, "}");
  }
}

// Length of the JSON, or -1 when a part failed; writes into buf when size
// is not 0, as upb_JsonEncode does.
static size_t writer_encode(const upb_Message* msg, const upb_MessageDef* m,
                            const json_walk* walk, int options, char* buf, size_t size) {
  json_writer w;
  w.ptr = buf;
  w.end = buf + size;
  w.overflow = 0;
  w.options = options;
  w.pool = walk->pool;
  w.payloads = walk->payloads;
  w.payload_count = walk->payload_count;
  vtl_scratch_start(&w.scratch, NULL, 0);
  w.failed = false;
  put_message_value(&w, msg, m);
  if (w.failed) return (size_t)-1;
  size_t length = (size_t)(w.ptr - buf) + w.overflow;
  if (size > 0) *(w.ptr == w.end ? w.ptr - 1 : w.ptr) = '\0';
  return length;
}

// ---- message to JSON ------------------------------------------------------------------

static const char kTooLong[] = "the JSON is longer than an R string may be";

// A message's conversion that failed: the error and detail kept for the
// record.
static SEXP json_failed(const char* error, const char* detail, const char** error_out,
                        char* detail_out) {
  *error_out = error;
  vtl_json_copy_detail(detail_out, detail);
  return NULL;
}

static const char* walk_error(int code, const vtl_budget* budget) {
  switch (code) {
    case WALK_MALFORMED: return "malformed";
    case WALK_DEPTH: return "max_depth";
    case WALK_BAD_UTF8: return "invalid_utf8";
    case WALK_OUT_OF_MEMORY: return budget->limit_hit ? "arena_limit" : "out_of_memory";
    case WALK_JSON: return "json";
    default: return "other";
  }
}

// The JSON of the len bytes of one message of type m, as an R string marked
// UTF-8 (unprotected), made on the budget's fresh arena under the message's
// own ceiling; NULL on failure, with the error name in *error and what upb
// or the walk said in detail (kJsonDetailSize bytes). The caller releases
// the budget.
static SEXP message_json(const upb_DefPool* pool, vtl_ceilings* cache, const upb_MessageDef* m,
                         const char* data, size_t len, SEXP options, vtl_budget* budget,
                         const char** error, char* detail) {
  json_walk walk;
  memset(&walk, 0, sizeof walk);
  walk.pool = pool;
  walk.cache = cache;

  // The caller may set the call's memory, Any payloads included, in place of
  // the ceiling, higher or lower (Inf keeps the ceiling).
  double max_memory = vtl_option_real(options, "max_memory");
  double ceiling = vtl_memory_limit(vtl_ceiling(pool, cache, m, (double)len, 1), max_memory);
  walk.fixed_limit = R_FINITE(max_memory) && max_memory >= 0;
  walk.budget = budget;
  if (!vtl_budget_reset(budget, ceiling)) return json_failed("arena_limit", NULL, error, detail);

  int max_depth = vtl_option_int(options, "max_depth");
  if (max_depth == NA_INTEGER || max_depth < 0) {
    return json_failed("max_depth", NULL, error, detail);
  }
  // upb's decoder and encoder recurse once per level: both go no deeper
  // than the C stack holds. The walk counts levels for the encoder.
  if (max_depth > 65535) max_depth = 65535;
  int decode_levels = vtl_stack_levels(max_depth ? max_depth : kUpbDefaultDepth);
  int walk_levels = vtl_stack_levels(max_depth);
  if (decode_levels < 1) return json_failed("max_depth", NULL, error, detail);
  upb_Message* msg = upb_Message_New(m, budget->arena);
  if (msg == NULL) {
    return json_failed(budget->limit_hit ? "arena_limit" : "out_of_memory", NULL,
                       error, detail);
  }
  upb_DecodeStatus status = upb_Decode(
      data, len, msg, upb_MessageDef_MiniTable(m),
      upb_DefPool_ExtensionRegistry(pool), vtl_depth_bits(decode_levels), budget->arena);
  const char* decode_error = vtl_decode_status_error(status, budget);
  if (decode_error != NULL) return json_failed(decode_error, NULL, error, detail);

  int code = walk_message(&walk, m, msg, walk_levels);
  if (code != WALK_OK) {
    return json_failed(walk_error(code, budget),
                       code == WALK_JSON ? walk.detail : NULL, error, detail);
  }
  if (walk.payload_count > 1) {
    qsort(walk.payloads, walk.payload_count, sizeof(any_payload), compare_payloads);
  }

  int json_options = vtl_option_int(options, "json_options");
  if (json_options == NA_INTEGER) json_options = 0;
  json_options &= upb_JsonEncode_EmitDefaults | upb_JsonEncode_UseProtoNames |
                  kJsonEnumsAsNumbers;
  // upb writes everything itself unless enum numbers are asked for, or it
  // would decode Any payloads again, leave out extensions while writing
  // defaults, write an empty repeated extension, or write a map's entries
  // out of key order.
  bool ours = (json_options & kJsonEnumsAsNumbers) || walk.payload_count > 0 ||
              walk.empty_extension || walk.unordered_map ||
              ((json_options & upb_JsonEncode_EmitDefaults) && walk.has_extension);

  upb_Status upb_status;
  upb_Status_Clear(&upb_status);
  size_t length = ours ? writer_encode(msg, m, &walk, json_options, NULL, 0)
                       : upb_JsonEncode(msg, m, pool, json_options, NULL, 0, &upb_status);
  // The walk has refused all that upb's encoder refuses; our writer fails
  // only when it cannot allocate.
  if (length == (size_t)-1 && ours) {
    return json_failed("out_of_memory", NULL, error, detail);
  }
  if (length == (size_t)-1) {
    return json_failed("json", upb_Status_ErrorMessage(&upb_status), error,
                       detail);
  }
  if (length > (size_t)INT_MAX) return json_failed("json", kTooLong, error, detail);

  char* text = R_alloc(length + 1, 1);
  upb_Status_Clear(&upb_status);
  size_t written = ours ? writer_encode(msg, m, &walk, json_options, text, length + 1)
                        : upb_JsonEncode(msg, m, pool, json_options, text, length + 1,
                                         &upb_status);
  if (written != length) {
    return json_failed("json",
                       written == (size_t)-1 ? upb_Status_ErrorMessage(&upb_status)
                                             : "the JSON changed between its two passes",
                       error, detail);
  }
  // upb checks proto3 strings only and copies every other string as it is;
  // checking the whole text covers proto2 strings, extensions, map keys, Any
  // payloads and names from the schema alike.
  if (!vtl_utf8_valid(text, length)) {
    *error = "invalid_utf8";
    detail[0] = '\0';
    return NULL;
  }
  return Rf_mkCharLenCE(text, (int)length, CE_UTF8);
}

// The detail a record gives: the reason for "json" (empty when upb gave
// none), nothing for the other errors.
static const char* json_detail(const char* error, const char* detail) {
  return strcmp(error, "json") == 0 || detail[0] ? detail : NULL;
}

// bytes: one message's raw vector, giving the record of one string; or a
// list of them, giving a character vector of one string each, or at the
// first failure the record with the element's 1-based "index".
SEXP vtl_to_json(SEXP pool_handle, SEXP type, SEXP bytes, SEXP options) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  const upb_MessageDef* m = vtl_find_type(pool, type);
  if (m == NULL) return vtl_json_result(R_NilValue, "unknown_type", NULL);
  if (TYPEOF(bytes) != RAWSXP && TYPEOF(bytes) != VECSXP) {
    vtl_internal_error("bytes must be a raw vector or a list of them");
  }
  char detail[kJsonDetailSize];
  if (!vtl_json_shapes_fit(pool, detail)) return vtl_json_result(R_NilValue, "json", detail);
  const char* error = NULL;
  vtl_budget* budget;
  SEXP budget_handle = vtl_budget_new(&budget, 0);  // protected; each message sets its ceiling
  if (TYPEOF(bytes) == RAWSXP) {
    SEXP string = message_json(pool, cache, m, (const char*)RAW(bytes), (size_t)XLENGTH(bytes),
                               options, budget, &error, detail);
    vtl_budget_release(budget_handle);
    if (string == NULL) {
      UNPROTECT(1);
      return vtl_json_result(R_NilValue, error, json_detail(error, detail));
    }
    PROTECT(string);
    SEXP value = PROTECT(Rf_ScalarString(string));
    SEXP out = vtl_json_result(value, NULL, NULL);
    UNPROTECT(3);
    return out;
  }
  R_xlen_t n = XLENGTH(bytes);
  for (R_xlen_t i = 0; i < n; i++) {
    if (TYPEOF(VECTOR_ELT(bytes, i)) != RAWSXP) {
      vtl_internal_error("element %lld of bytes is not a raw vector", (long long)i + 1);
    }
  }
  SEXP texts = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    if ((i & 4095) == 4095) R_CheckUserInterrupt();
    SEXP element = VECTOR_ELT(bytes, i);
    // Each message's scratch (R_alloc) is given back once its string is made.
    const void* vmax = vmaxget();
    SEXP string = message_json(pool, cache, m, (const char*)RAW(element),
                               (size_t)XLENGTH(element), options, budget, &error, detail);
    if (string == NULL) {
      vtl_budget_release(budget_handle);
      UNPROTECT(2);
      const char* names[] = {"value", "error", "detail", "index", ""};
      SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
      SET_VECTOR_ELT(out, 1, Rf_mkString(error));
      if (json_detail(error, detail)) SET_VECTOR_ELT(out, 2, Rf_mkString(detail));
      SET_VECTOR_ELT(out, 3, Rf_ScalarReal((double)i + 1));
      UNPROTECT(1);
      return out;
    }
    SET_STRING_ELT(texts, i, string);
    vmaxset(vmax);
  }
  vtl_budget_release(budget_handle);
  SEXP out = vtl_json_result(texts, NULL, NULL);
  UNPROTECT(2);
  return out;
}
