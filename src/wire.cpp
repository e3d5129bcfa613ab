// The direct reader of flat messages: the wire format of a type whose
// fields are all singular scalars, strings, Timestamps or Durations, read
// straight into a batch's columns. It gives what upb_Decode followed by the columns' conversion
// gives (the last value of a field wins, a value of the wrong wire type or
// of an unknown field is skipped as unknown, a closed enum's undeclared
// number too, proto3 strings must be UTF-8, presence as upb keeps it), and
// it gives up, leaving the batch to upb, on anything else: input that does
// not decode, text that fails its check, groups.
#include <limits.h>
#include <string.h>

#include "plain.h"
#include "wire.h"

// upb's wire types.
enum { WIRE_VARINT = 0, WIRE_FIXED64 = 1, WIRE_DELIMITED = 2, WIRE_FIXED32 = 5 };

// The most fields a type may have for this reader: whether each was set is
// one bit of a 64-bit word.
enum { kWireFields = 64 };
// Field numbers below this one are found by a table; larger ones by a walk.
enum { kWireTable = 256 };
// Enum numbers below this one have their factor codes in a table.
enum { kEnumCodes = 64 };

// How a field's value is read, from upb's mini-table type.
enum wire_read {
  READ_VARINT64,    // int64, uint64
  READ_VARINT32,    // int32, uint32, open enums: the low 32 bits
  READ_BOOL,
  READ_SINT32,
  READ_SINT64,
  READ_CLOSED_ENUM, // an undeclared number is unknown
  READ_FIXED64,     // double, fixed64, sfixed64
  READ_FIXED32,     // float, fixed32, sfixed32
  READ_TEXT,        // a string column's text: checked as R takes it
  READ_UTF8,        // another proto3 string: upb checks its UTF-8
  READ_BYTES,       // bytes and proto2 strings that no column takes
  READ_TIME,        // a Timestamp or Duration: seconds and nanos
};

// The common pairs of a field's wire value and its column, each read and
// written by code of its own; every other field takes the general path.
enum wire_op {
  OP_GENERAL,
  OP_INT64_DOUBLE,   // an int64 varint into a double column
  OP_DOUBLE,         // a double into a double column
  OP_INT32,          // an int32 varint into an integer column
  OP_BOOL,           // a bool into a logical column
  OP_ENUM_CODE,      // an open enum's number into a factor's codes
};

// Tag actions of the table for one-byte tags, besides a field's index.
enum { TAG_UNKNOWN = -1, TAG_GIVE_UP = -2 };

struct wire_field {
  const upb_FieldDef* def;
  uint32_t number;
  uint8_t wire_type;    // the one that sets the field; any other is unknown
  uint8_t read;         // wire_read
  uint8_t op;           // wire_op
  bool has_bit;         // upb keeps whether it was set
  bool zero_absent;     // its zero value reads as NA: no presence, no defaults
  bool text;            // a string or bytes
  const upb_MiniTable_Enum* closed;  // a closed enum's numbers, else NULL
  int kind;             // vtl_value_kind
  const int* codes;     // an enum column's factor codes below kEnumCodes, or NULL
  const vtl_plain_column* plain;  // its plain column, or NULL
  int text_column;      // its text column, or -1
};

struct vtl_wire_plan {
  wire_field* fields;
  int count;
  int* by_number;   // the fields in the order of their numbers
  int* rank;        // per field, its place in by_number
  int* columns;     // the fields with a column, in field order
  int ncolumns;
  int8_t tags[128];             // one-byte tag to field index or TAG_*
  uint8_t numbers[kWireTable];  // field number to field index + 1; 0: none
};

static int wire_type_of(uint8_t type) {
  switch (type) {
    case kUpb_FieldType_Double:
    case kUpb_FieldType_Fixed64:
    case kUpb_FieldType_SFixed64: return WIRE_FIXED64;
    case kUpb_FieldType_Float:
    case kUpb_FieldType_Fixed32:
    case kUpb_FieldType_SFixed32: return WIRE_FIXED32;
    case kUpb_FieldType_String:
    case kUpb_FieldType_Bytes: return WIRE_DELIMITED;
    case kUpb_FieldType_Group:
    case kUpb_FieldType_Message: return -1;
    default: return WIRE_VARINT;
  }
}

static wire_read read_of(uint8_t type, bool text_column) {
  switch (type) {
    case kUpb_FieldType_Int64:
    case kUpb_FieldType_UInt64: return READ_VARINT64;
    case kUpb_FieldType_Bool: return READ_BOOL;
    case kUpb_FieldType_SInt32: return READ_SINT32;
    case kUpb_FieldType_SInt64: return READ_SINT64;
    case kUpb_FieldType_Enum: return READ_CLOSED_ENUM;
    case kUpb_FieldType_Double:
    case kUpb_FieldType_Fixed64:
    case kUpb_FieldType_SFixed64: return READ_FIXED64;
    case kUpb_FieldType_Float:
    case kUpb_FieldType_Fixed32:
    case kUpb_FieldType_SFixed32: return READ_FIXED32;
    case kUpb_FieldType_String: return text_column ? READ_TEXT : READ_UTF8;
    case kUpb_FieldType_Bytes: return text_column ? READ_TEXT : READ_BYTES;
    default: return READ_VARINT32;
  }
}

static int find_field(const vtl_wire_plan* plan, uint32_t number) {
  if (number < kWireTable) return (int)plan->numbers[number] - 1;
  for (int k = 0; k < plan->count; k++) {
    if (plan->fields[k].number == number) return k;
  }
  return -1;
}

// What a tag means to the reader: the field's place in the plan;
// TAG_UNKNOWN for a field it does not read or one of another wire type
// (skipped); TAG_GIVE_UP for number 0, groups and wire types that do not
// exist, which upb judges.
static int tag_action(const vtl_wire_plan* plan, uint32_t number, int wire_type) {
  bool exists = wire_type == WIRE_VARINT || wire_type == WIRE_FIXED64 ||
                wire_type == WIRE_DELIMITED || wire_type == WIRE_FIXED32;
  if (number == 0 || !exists) return TAG_GIVE_UP;
  int k = find_field(plan, number);
  return k >= 0 && plan->fields[k].wire_type == wire_type ? k : TAG_UNKNOWN;
}

// Whether f, a Timestamp or Duration field, holds the type's two fields as
// upb lays them out (an int64 seconds, an int32 nanos, nothing else), with
// no extensions the pool knows.
static bool time_layout(const upb_DefPool* pool, const upb_FieldDef* f) {
  const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
  if (upb_MessageDef_FieldCount(sub) != 2) return false;
  size_t nexts = 0;
  upb_gfree((void*)upb_DefPool_GetAllExtensions(pool, sub, &nexts));
  if (nexts > 0 || upb_MessageDef_MiniTable(sub)->ext == kUpb_ExtMode_IsMessageSet) return false;
  const upb_FieldDef* seconds = upb_MessageDef_FindFieldByNumber(sub, 1);
  const upb_FieldDef* nanos = upb_MessageDef_FindFieldByNumber(sub, 2);
  return seconds != NULL && nanos != NULL &&
         upb_FieldDef_MiniTable(seconds)->descriptortype == kUpb_FieldType_Int64 &&
         upb_FieldDef_MiniTable(nanos)->descriptortype == kUpb_FieldType_Int32 &&
         !upb_FieldDef_IsRepeated(seconds) && !upb_FieldDef_IsRepeated(nanos);
}

// The op that reads a field into its column.
static wire_op op_of(const vtl_build_ctx* ctx, const wire_field* w) {
  if (w->plain == NULL) return OP_GENERAL;  // a text column, or no column
  switch (w->read) {
    case READ_VARINT64:
      return w->kind == VTL_KIND_INT64 && ctx->int64 == 0 ? OP_INT64_DOUBLE : OP_GENERAL;
    case READ_FIXED64: return w->kind == VTL_KIND_DOUBLE ? OP_DOUBLE : OP_GENERAL;
    case READ_BOOL: return w->kind == VTL_KIND_BOOL ? OP_BOOL : OP_GENERAL;
    case READ_VARINT32:  // int32, uint32, open enums
      if (w->kind == VTL_KIND_INT32 && !ctx->int32_double) return OP_INT32;
      return w->kind == VTL_KIND_ENUM && w->codes != NULL ? OP_ENUM_CODE : OP_GENERAL;
    default: return OP_GENERAL;
  }
}

const vtl_wire_plan* vtl_wire_plan_new(const upb_DefPool* pool, const upb_MessageDef* m,
                                       const vtl_build_ctx* ctx, int levels,
                                       const vtl_batch_out* out) {
  int n = upb_MessageDef_FieldCount(m);
  const upb_MiniTable* layout = upb_MessageDef_MiniTable(m);
  if (n > kWireFields || layout->ext == kUpb_ExtMode_IsMessageSet) return NULL;
  // Extensions the pool knows are fields upb's decoder sets.
  size_t nexts = 0;
  upb_gfree((void*)upb_DefPool_GetAllExtensions(pool, m, &nexts));
  if (nexts > 0) return NULL;

  vtl_wire_plan* plan = (vtl_wire_plan*)R_alloc(1, sizeof(vtl_wire_plan));
  plan->fields = (wire_field*)R_alloc((size_t)n + 1, sizeof(wire_field));
  plan->columns = (int*)R_alloc((size_t)n + 1, sizeof(int));
  plan->count = n;
  plan->ncolumns = 0;
  memset(plan->numbers, 0, sizeof plan->numbers);
  for (int k = 0; k < n; k++) {
    const upb_FieldDef* f = upb_MessageDef_Field(m, k);
    const upb_MiniTable_Field* mf = upb_FieldDef_MiniTable(f);
    wire_field* w = &plan->fields[k];
    if (upb_FieldDef_IsRepeated(f) || upb_FieldDef_RealContainingOneof(f) != NULL ||
        mf->presence < 0) {
      return NULL;
    }
    int kind = vtl_value_kind(f);
    // A sub-message: a Timestamp or Duration (upb decodes it one level down).
    bool time = mf->descriptortype == kUpb_FieldType_Message &&
                (kind == VTL_KIND_TIMESTAMP || kind == VTL_KIND_DURATION);
    if (time ? levels < 2 || !time_layout(pool, f)
             : (mf->presence > 0) != upb_FieldDef_HasPresence(f)) {
      return NULL;
    }
    int wire = time ? WIRE_DELIMITED : wire_type_of(mf->descriptortype);
    if (wire < 0) return NULL;
    w->def = f;
    w->number = mf->number;
    w->wire_type = (uint8_t)wire;
    w->has_bit = time || mf->presence > 0;
    w->text = wire == WIRE_DELIMITED && !time;
    w->closed = mf->descriptortype == kUpb_FieldType_Enum
                    ? layout->subs[mf->submsg_index].subenum
                    : NULL;
    w->kind = kind;
    w->codes = NULL;
    w->plain = NULL;
    w->text_column = -1;
    for (int c = 0; c < out->nplain; c++) {
      if (out->plain[c].field != f) continue;
      if (w->text) return NULL;  // a string goes to a text column only
      w->plain = &out->plain[c];
    }
    for (int c = 0; c < out->ntext; c++) {
      if (out->text[c].field != f) continue;
      if (upb_FieldDef_CType(f) != kUpb_CType_String) return NULL;
      w->text_column = c;
    }
    w->read = (uint8_t)(time ? READ_TIME : read_of(mf->descriptortype, w->text_column >= 0));
    if (w->plain != NULL || w->text_column >= 0) plan->columns[plan->ncolumns++] = k;
    if (w->plain != NULL && w->kind == VTL_KIND_ENUM && ctx->enums == 0) {
      // Factor codes as vtl_enum_code gives them, looked up once.
      int* codes = (int*)R_alloc(kEnumCodes, sizeof(int));
      const upb_EnumDef* e = upb_FieldDef_EnumSubDef(f);
      for (int number = 0; number < kEnumCodes; number++) {
        const upb_EnumValueDef* v = upb_EnumDef_FindValueByNumber(e, number);
        codes[number] = v != NULL ? (int)upb_EnumValueDef_Index(v) + 1 : NA_INTEGER;
      }
      w->codes = codes;
    }
    w->zero_absent = !w->has_bit && !ctx->defaults;
    w->op = (uint8_t)op_of(ctx, w);
    if (w->number < kWireTable) plan->numbers[w->number] = (uint8_t)(k + 1);
  }
  // Every column must be one of the type's fields.
  if (plan->ncolumns != out->nplain + out->ntext) return NULL;
  plan->by_number = (int*)R_alloc((size_t)n + 1, sizeof(int));
  plan->rank = (int*)R_alloc((size_t)n + 1, sizeof(int));
  for (int k = 0; k < n; k++) {
    int at = k;
    while (at > 0 && plan->fields[plan->by_number[at - 1]].number > plan->fields[k].number) {
      plan->by_number[at] = plan->by_number[at - 1];
      at--;
    }
    plan->by_number[at] = k;
  }
  for (int r = 0; r < n; r++) plan->rank[plan->by_number[r]] = r;
  for (int tag = 0; tag < 128; tag++) {
    plan->tags[tag] = (int8_t)tag_action(plan, (uint32_t)(tag >> 3), tag & 7);
  }
  return plan;
}

// A varint of at most ten bytes ending before end, as upb reads it (bits
// past the 64th dropped); NULL when it does not end in time.
static inline const unsigned char* read_varint_near_end(const unsigned char* p,
                                                        const unsigned char* end,
                                                        uint64_t* out) {
  uint64_t value = 0;
  for (int i = 0; i < 10 && p + i < end; i++) {
    uint64_t byte = p[i];
    value |= (byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *out = value;
      return p + i + 1;
    }
  }
  return NULL;
}

// The same, where at least eight bytes may be read from p (they may lie
// past end, inside the stream): a varint of up to eight bytes is found and
// put together in one word.
__attribute__((always_inline)) static inline const unsigned char* read_varint(
    const unsigned char* p, const unsigned char* end, const unsigned char* limit,
    uint64_t* out) {
  if (p < end && *p < 0x80) {
    *out = *p;
    return p + 1;
  }
  if (limit - p < 8) return read_varint_near_end(p, end, out);
  uint64_t word;
  memcpy(&word, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  uint64_t stops = ~word & 0x8080808080808080ULL;
  if (stops == 0) return read_varint_near_end(p, end, out);  // nine or ten bytes
  int bytes = __builtin_ctzll(stops) / 8 + 1;
  if (bytes > end - p) return NULL;
  if (bytes < 8) word &= ((uint64_t)1 << (8 * bytes)) - 1;
  word &= 0x7f7f7f7f7f7f7f7fULL;
  // Seven bits a byte, packed: pairs, then fours, then all eight.
  word = ((word & 0x7f007f007f007f00ULL) >> 1) | (word & 0x007f007f007f007fULL);
  word = ((word & 0x3fff00003fff0000ULL) >> 2) | (word & 0x00003fff00003fffULL);
  word = ((word & 0x0fffffff00000000ULL) >> 4) | (word & 0x000000000fffffffULL);
  *out = word;
  return p + bytes;
}

// n (4 or 8) bytes, little-endian as on the wire.
static inline uint64_t load_le(const unsigned char* p, int n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t value = 0;
  memcpy(&value, p, (size_t)n);
  return value;
#else
  uint64_t value = 0;
  for (int i = n - 1; i >= 0; i--) value = (value << 8) | p[i];
  return value;
#endif
}

// Whether a closed enum declares number, as upb's decoder asks it.
static bool enum_declares(const upb_MiniTable_Enum* e, uint32_t number) {
  if (number < 64) return (e->mask >> number) & 1;
  for (int i = 0; i < e->value_count; i++) {
    if ((uint32_t)e->values[i] == number) return true;
  }
  return false;
}

// A varint as the field keeps it (the bits upb stores in the field,
// zero-extended); false for a closed enum's undeclared number, which upb
// keeps as an unknown field instead.
__attribute__((always_inline)) static inline bool varint_value(const wire_field* w,
                                                              uint64_t* value) {
  uint64_t v = *value;
  switch (w->read) {
    case READ_VARINT64: break;
    case READ_BOOL: v = v != 0; break;
    case READ_SINT32: {
      uint32_t n = (uint32_t)v;
      v = (uint32_t)((n >> 1) ^ (0u - (n & 1)));
      break;
    }
    case READ_SINT64: v = (v >> 1) ^ (0 - (v & 1)); break;
    case READ_CLOSED_ENUM:
      if (!enum_declares(w->closed, (uint32_t)v)) return false;
      v = (uint32_t)v;
      break;
    default: v = (uint32_t)v; break;  // int32, uint32, open enums
  }
  *value = v;
  return true;
}

// Whether a string's bytes are left to upb's path: upb refuses bad UTF-8
// in a proto3 string (its error, its place), and text R cannot take is the
// columns' failure, which that path finds and places.
static inline bool text_refused(const wire_field* w, upb_StringView view) {
  if (w->read == READ_TEXT) return vtl_text_check(view) != 0;
  return w->read == READ_UTF8 && !vtl_utf8_valid(view.data, view.size);
}

// A value skipped over: an unknown field, or a field's value of another
// wire type. NULL when it runs past end.
static inline const unsigned char* skip_value(const unsigned char* p, const unsigned char* end,
                                              const unsigned char* limit, int wire_type) {
  uint64_t value;
  switch (wire_type) {
    case WIRE_VARINT: return read_varint(p, end, limit, &value);
    case WIRE_FIXED64: return end - p < 8 ? NULL : p + 8;
    case WIRE_FIXED32: return end - p < 4 ? NULL : p + 4;
    default:
      p = read_varint(p, end, limit, &value);
      return p == NULL || value > (uint64_t)(end - p) ? NULL : p + value;
  }
}

// An enum's number into its column: as a factor's code from the plan's
// table where it has one.
__attribute__((always_inline)) static inline void put_enum(vtl_build_ctx* ctx,
                                                          const wire_field* w, R_xlen_t row,
                                                          int32_t number) {
  if (w->codes != NULL && (uint32_t)number < kEnumCodes) {
    int code = w->codes[number];
    if (code == NA_INTEGER) ctx->unknown_enum += 1;
    ((int*)w->plain->data)[row] = code;
  } else {
    vtl_put_enum(ctx, w->def, w->plain->data, row, number);
  }
}

// Writes a field's value (as the bits upb keeps for it) into its column.
__attribute__((always_inline)) static inline void put_value(vtl_build_ctx* ctx, const wire_field* w, R_xlen_t row,
                             uint64_t bits) {
  void* data = w->plain->data;
  double* real = (double*)data;
  switch (w->kind) {
    case VTL_KIND_BOOL: ((int*)data)[row] = bits != 0; return;
    case VTL_KIND_FLOAT: {
      uint32_t b = (uint32_t)bits;
      float f;
      memcpy(&f, &b, sizeof f);
      real[row] = vtl_clean_nan((double)f);
      return;
    }
    case VTL_KIND_DOUBLE: real[row] = vtl_clean_nan(vtl_bits_as_double(bits)); return;
    case VTL_KIND_INT32: vtl_put_int32(ctx, data, row, (int32_t)(uint32_t)bits); return;
    case VTL_KIND_UINT32: real[row] = (double)(uint32_t)bits; return;
    case VTL_KIND_INT64: real[row] = vtl_int64_value(ctx, (int64_t)bits); return;
    case VTL_KIND_UINT64: real[row] = vtl_uint64_value(ctx, bits); return;
    case VTL_KIND_ENUM: put_enum(ctx, w, row, (int32_t)(uint32_t)bits); return;
    default: return;
  }
}

// A Timestamp's or Duration's bytes, merged into *seconds and *nanos as
// upb merges a sub-message that comes again: each field it holds replaces
// the one before, and others are skipped as unknown. False when it is left
// to upb.
static bool read_time(const unsigned char* p, const unsigned char* end,
                      const unsigned char* limit, uint64_t* seconds, uint64_t* nanos) {
  while (p < end) {
    uint64_t tag;
    const unsigned char* after = read_varint(p, end, limit, &tag);
    if (after == NULL || after - p > 5 || tag > UINT32_MAX) return false;
    p = after;
    uint32_t number = (uint32_t)(tag >> 3);
    int wire_type = (int)(tag & 7);
    if (number == 0 || wire_type == 3 || wire_type == 4 || wire_type > 5) return false;
    if ((number == 1 || number == 2) && wire_type == WIRE_VARINT) {
      uint64_t value;
      if ((p = read_varint(p, end, limit, &value)) == NULL) return false;
      if (number == 1) {
        *seconds = value;
      } else {
        *nanos = (uint32_t)value;
      }
      continue;
    }
    if ((p = skip_value(p, end, limit, wire_type)) == NULL) return false;
  }
  return true;
}

static inline void put_time(vtl_build_ctx* ctx, const wire_field* w, R_xlen_t row,
                            uint64_t seconds, uint64_t nanos) {
  ((double*)w->plain->data)[row] =
      vtl_time_value(ctx, (int64_t)seconds, (int32_t)(uint32_t)nanos,
                     w->kind == VTL_KIND_TIMESTAMP);
}

// A field that a message does not set, into its column: its zero value
// where it has no presence and defaults are wanted, else NA.
static inline void put_absent(vtl_build_ctx* ctx, const wire_field* w, R_xlen_t row, size_t i,
                              const vtl_batch_out* out) {
  bool zero = !w->has_bit && ctx->defaults;
  if (w->text_column >= 0) {
    size_t at = (size_t)w->text_column * out->stride + i;
    out->states[at] = zero ? VTL_TEXT_OK : VTL_TEXT_ABSENT;
    out->texts[at] = upb_StringView{NULL, 0};
  } else if (w->plain != NULL) {
    if (zero) {
      put_value(ctx, w, row, 0);
    } else {
      vtl_plain_na(w->plain, row);
    }
  }
}

// The tag at *p, moving *p past it: its tag_action (TAG_GIVE_UP too for a
// tag that is malformed or longer than upb takes), and its wire type. Tags of
// one byte, the common case, come from the plan's table.
static inline int read_tag(const vtl_wire_plan* plan, const unsigned char** p,
                           const unsigned char* end, const unsigned char* limit, int* wire_type) {
  const unsigned char* at = *p;
  if (*at < 0x80) {
    *wire_type = *at & 7;
    *p = at + 1;
    return plan->tags[*at];
  }
  uint64_t tag;
  const unsigned char* after = read_varint(at, end, limit, &tag);
  if (after == NULL || after - at > 5 || tag > UINT32_MAX) return TAG_GIVE_UP;
  *p = after;
  *wire_type = (int)(tag & 7);
  return tag_action(plan, (uint32_t)(tag >> 3), *wire_type);
}

enum { ROW_DONE, ROW_IRREGULAR, ROW_TO_UPB };

// The common shape of a message, read straight into the columns: each
// field at most once, in the order of their numbers, none unknown. Anything
// else is ROW_IRREGULAR (for read_row; what this wrote is written again) or
// ROW_TO_UPB.
static int read_row_in_order(const vtl_wire_plan* plan, vtl_build_ctx* ctx,
                             const unsigned char* p, const unsigned char* end,
                             const unsigned char* limit, R_xlen_t row, size_t i,
                             const vtl_batch_out* out) {
  int next = 0;  // the place, in number order, of the next field that may come
  while (p < end) {
    int wire_type;
    int k = read_tag(plan, &p, end, limit, &wire_type);
    if (k < 0) return k == TAG_GIVE_UP ? ROW_TO_UPB : ROW_IRREGULAR;
    int place = plan->rank[k];
    if (place < next) return ROW_IRREGULAR;  // a field again, or out of order
    for (; next < place; next++) put_absent(ctx, &plan->fields[plan->by_number[next]], row, i, out);
    next = place + 1;
    const wire_field* w = &plan->fields[k];
    uint64_t value;
    // The common fields, each its own code; the tag's wire type is the
    // field's (the tag table says so). A zero value of a field without
    // presence is NA unless defaults are wanted.
    switch (w->op) {
      case OP_INT64_DOUBLE:
        if ((p = read_varint(p, end, limit, &value)) == NULL) return ROW_TO_UPB;
        ((double*)w->plain->data)[row] =
            value == 0 && w->zero_absent ? NA_REAL : vtl_int64_value(ctx, (int64_t)value);
        continue;
      case OP_DOUBLE:
        if (end - p < 8) return ROW_TO_UPB;
        value = load_le(p, 8);
        p += 8;
        ((double*)w->plain->data)[row] = value == 0 && w->zero_absent
                                             ? NA_REAL
                                             : vtl_clean_nan(vtl_bits_as_double(value));
        continue;
      case OP_INT32:
      case OP_ENUM_CODE:
        if ((p = read_varint(p, end, limit, &value)) == NULL) return ROW_TO_UPB;
        value = (uint32_t)value;
        if (value == 0 && w->zero_absent) {
          ((int*)w->plain->data)[row] = NA_INTEGER;
        } else if (w->op == OP_INT32) {
          vtl_put_int32(ctx, w->plain->data, row, (int32_t)(uint32_t)value);
        } else {
          put_enum(ctx, w, row, (int32_t)(uint32_t)value);
        }
        continue;
      case OP_BOOL:
        if ((p = read_varint(p, end, limit, &value)) == NULL) return ROW_TO_UPB;
        ((int*)w->plain->data)[row] = value != 0 ? 1 : w->zero_absent ? NA_LOGICAL : 0;
        continue;
      default: break;
    }
    if (wire_type == WIRE_DELIMITED) {
      if ((p = read_varint(p, end, limit, &value)) == NULL || value > (uint64_t)(end - p)) {
        return ROW_TO_UPB;
      }
      upb_StringView view = {(const char*)p, (size_t)value};
      p += value;
      if (w->read == READ_TIME) {
        uint64_t seconds = 0, nanos = 0;
        const unsigned char* sub = (const unsigned char*)view.data;
        if (!read_time(sub, sub + view.size, limit, &seconds, &nanos)) return ROW_TO_UPB;
        if (w->plain != NULL) put_time(ctx, w, row, seconds, nanos);
        continue;
      }
      if (text_refused(w, view)) return ROW_TO_UPB;
      if (w->text_column < 0) continue;
      if (view.size == 0 && !w->has_bit && !ctx->defaults) {
        put_absent(ctx, w, row, i, out);
        continue;
      }
      size_t at = (size_t)w->text_column * out->stride + i;
      out->texts[at] = view;
      out->states[at] = VTL_TEXT_OK;
      continue;
    }
    if (wire_type == WIRE_VARINT) {
      if ((p = read_varint(p, end, limit, &value)) == NULL) return ROW_TO_UPB;
      if (!varint_value(w, &value)) return ROW_IRREGULAR;
    } else if (wire_type == WIRE_FIXED64) {
      if (end - p < 8) return ROW_TO_UPB;
      value = load_le(p, 8);
      p += 8;
    } else {
      if (end - p < 4) return ROW_TO_UPB;
      value = load_le(p, 4);
      p += 4;
    }
    if (w->plain == NULL) continue;
    if (value == 0 && !w->has_bit && !ctx->defaults) {
      vtl_plain_na(w->plain, row);
    } else {
      put_value(ctx, w, row, value);
    }
  }
  for (; next < plan->count; next++) {
    put_absent(ctx, &plan->fields[plan->by_number[next]], row, i, out);
  }
  return ROW_DONE;
}

// One message into row `row` (and slot i of the text columns), whatever
// its shape; false when it is left to upb.
static bool read_row(const vtl_wire_plan* plan, vtl_build_ctx* ctx, const unsigned char* p,
                     const unsigned char* end, const unsigned char* limit, R_xlen_t row, size_t i,
                     const vtl_batch_out* out, bool* only_unknown) {
  uint64_t bits[kWireFields];
  uint64_t nanos[kWireFields];  // of a Timestamp or Duration, whose seconds are its bits
  upb_StringView views[kWireFields];
  uint64_t seen = 0;
  bool unknown = false;
  while (p < end) {
    int wire_type;
    int k = read_tag(plan, &p, end, limit, &wire_type);
    if (k == TAG_GIVE_UP) return false;
    if (k < 0) {
      p = skip_value(p, end, limit, wire_type);
      if (p == NULL) return false;
      unknown = true;
      continue;
    }
    const wire_field* w = &plan->fields[k];
    uint64_t value;
    if (wire_type == WIRE_VARINT) {
      if ((p = read_varint(p, end, limit, &value)) == NULL) return false;
      if (!varint_value(w, &value)) {
        unknown = true;  // a closed enum's undeclared number
        continue;
      }
      bits[k] = value;
    } else if (wire_type == WIRE_FIXED64) {
      if (end - p < 8) return false;
      bits[k] = load_le(p, 8);
      p += 8;
    } else if (wire_type == WIRE_FIXED32) {
      if (end - p < 4) return false;
      bits[k] = load_le(p, 4);
      p += 4;
    } else {
      if ((p = read_varint(p, end, limit, &value)) == NULL || value > (uint64_t)(end - p)) {
        return false;
      }
      upb_StringView view = {(const char*)p, (size_t)value};
      p += value;
      if (w->read == READ_TIME) {
        if (!((seen >> k) & 1)) bits[k] = nanos[k] = 0;
        const unsigned char* sub = (const unsigned char*)view.data;
        if (!read_time(sub, sub + view.size, limit, &bits[k], &nanos[k])) return false;
        seen |= (uint64_t)1 << k;
        continue;
      }
      if (text_refused(w, view)) return false;
      views[k] = view;
    }
    seen |= (uint64_t)1 << k;
  }

  for (int c = 0; c < plan->ncolumns; c++) {
    int k = plan->columns[c];
    const wire_field* w = &plan->fields[k];
    bool set = (seen >> k) & 1;
    // A field without presence holds its zero value until set, and is
    // absent while it holds it, unless defaults are wanted.
    bool wanted = w->has_bit ? set
                             : ctx->defaults ||
                                   (set && (w->text ? views[k].size != 0 : bits[k] != 0));
    if (w->text_column >= 0) {
      size_t at = (size_t)w->text_column * out->stride + i;
      if (!wanted) {
        out->states[at] = VTL_TEXT_ABSENT;
        continue;
      }
      if (!set) views[k] = upb_StringView{NULL, 0};
      out->texts[at] = views[k];
      out->states[at] = VTL_TEXT_OK;
    } else if (wanted && w->read == READ_TIME) {
      put_time(ctx, w, row, bits[k], nanos[k]);
    } else if (wanted) {
      put_value(ctx, w, row, set ? bits[k] : 0);
    } else {
      vtl_plain_na(w->plain, row);
    }
  }
  // upb_Message_Next's test, for a row with unknown fields: a field is
  // there when set, or for one without presence, when not all zero bits.
  bool any = false;
  for (int k = 0; unknown && !any && k < plan->count; k++) {
    const wire_field* w = &plan->fields[k];
    bool set = (seen >> k) & 1;
    any = set && (w->has_bit || (w->text ? views[k].size != 0 : bits[k] != 0));
  }
  *only_unknown = unknown && !any;
  return true;
}

bool vtl_wire_rows(const vtl_wire_plan* plan, vtl_build_ctx* ctx, const unsigned char* bytes,
                   size_t size, size_t* at, R_xlen_t from, R_xlen_t count,
                   const vtl_batch_out* out, double* unknown_rows, size_t* last) {
  const unsigned char* limit = bytes + size;
  const unsigned char* p = bytes + *at;
  double losses[VTL_LOSS_KINDS];
  memcpy(losses, ctx->precision_loss, sizeof losses);
  double unknown_enum = ctx->unknown_enum;
  double unknown = 0;
  const unsigned char* row_start = p;
  for (R_xlen_t i = 0; i < count; i++) {
    // The scan found these frames whole; a prefix that now says otherwise
    // (a file rewritten under the read) is left to the caller to report.
    row_start = p;
    uint64_t length;
    p = read_varint(p, limit, limit, &length);
    if (p == NULL || length > (uint64_t)(limit - p)) {
      memcpy(ctx->precision_loss, losses, sizeof losses);
      ctx->unknown_enum = unknown_enum;
      return false;
    }
    const unsigned char* end = p + length;
    double row_losses[VTL_LOSS_KINDS];
    memcpy(row_losses, ctx->precision_loss, sizeof row_losses);
    double row_unknown_enum = ctx->unknown_enum;
    int shape = read_row_in_order(plan, ctx, p, end, limit, from + i, (size_t)i, out);
    bool only_unknown = false;
    if (shape == ROW_IRREGULAR) {
      // What the row counted is counted again, from its start.
      memcpy(ctx->precision_loss, row_losses, sizeof row_losses);
      ctx->unknown_enum = row_unknown_enum;
      shape = read_row(plan, ctx, p, end, limit, from + i, (size_t)i, out, &only_unknown)
                  ? ROW_DONE
                  : ROW_TO_UPB;
    }
    if (shape == ROW_TO_UPB) {
      memcpy(ctx->precision_loss, losses, sizeof losses);
      ctx->unknown_enum = unknown_enum;
      return false;
    }
    if (only_unknown) unknown += 1;
    p = end;
  }
  *unknown_rows += unknown;
  *last = (size_t)(row_start - bytes);
  *at = (size_t)(p - bytes);
  return true;
}
