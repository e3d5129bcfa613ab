// The direct writer of data frames, the direct reader's mirror: each row's
// wire bytes written straight from the columns in field-number order, as
// upb's deterministic encoding writes the message that from_df.cpp builds
// from the row. It takes the common column kinds only and declines a row
// on anything that way might refuse, so that the row goes that way and
// fails (or not) with its own error, row and path. Calls the ground floor
// and from_r.cpp's text gate; from_df.cpp calls it.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "wire_write.h"

// upb's wire types.
enum { WIRE_VARINT = 0, WIRE_FIXED64 = 1, WIRE_DELIMITED = 2, WIRE_FIXED32 = 5 };

// The oneofs of one message that this writer keeps apart: which of them a
// row has set is one bit of a 64-bit word.
enum { kMaxOneofs = 64 };
// Nested frames deeper than this take upb's way (worker threads have
// smaller stacks than R's).
enum { kMaxLevels = 32 };

bool vtl_bytes_reserve(vtl_bytes* b, size_t more) {
  if (b->capacity - b->size >= more) return true;
  if (more > SIZE_MAX / 2 - b->size) return false;
  size_t capacity = b->capacity < 4096 ? 4096 : b->capacity;
  while (capacity - b->size < more) capacity *= 2;
  unsigned char* data = (unsigned char*)realloc(b->data, capacity);
  if (data == NULL) return false;
  b->data = data;
  b->capacity = capacity;
  return true;
}

bool vtl_bytes_append(vtl_bytes* b, const void* bytes, size_t n) {
  if (!vtl_bytes_reserve(b, n)) return false;
  if (n > 0) memcpy(b->data + b->size, bytes, n);
  b->size += n;
  return true;
}

const upb_OneofDef* vtl_case_oneof(const upb_MessageDef* m, const char* name, size_t len) {
  while (len > 5 && name[len - 1] == '_') len--;
  if (len <= 5 || memcmp(name + len - 5, "_case", 5) != 0) {
    // Trailing "_" may belong to the oneof name only if "_case" follows.
    return NULL;
  }
  const upb_OneofDef* o = upb_MessageDef_FindOneofByNameWithSize(m, name, len - 5);
  return o != NULL && !upb_OneofDef_IsSynthetic(o) ? o : NULL;
}

// ---- the plan ---------------------------------------------------------------

// Where a column's values come from.
enum dfw_source {
  SRC_LOGICAL,
  SRC_INT,
  SRC_REAL,
  SRC_INT64,   // integer64 bits (also a nanotime's or nanoduration's)
  SRC_TEXT,    // each row's text as UTF-8, made on R's thread
  SRC_FACTOR,  // codes, with each level's enum number worked out once
};

// What a column writes.
enum dfw_kind {
  K_BOOL,
  K_INT32,    // int32 and enum numbers: varints of the value sign-extended
  K_UINT32,
  K_SINT32,
  K_FIXED32,  // fixed32 and sfixed32
  K_INT64,    // int64 and uint64 varints
  K_SINT64,
  K_FIXED64,  // fixed64 and sfixed64
  K_FLOAT,
  K_DOUBLE,
  K_ENUM,
  K_STRING,
  K_TIME,     // a Timestamp or Duration message
  K_FRAME,    // a nested frame's message
  K_PRESENT,  // ".present": writes nothing, tells a nested row is there
};

struct dfw_column {
  uint32_t number;
  uint8_t kind;
  uint8_t source;
  uint8_t tag_len;
  unsigned char tag[5];
  bool presence;     // written when zero too
  bool required;
  bool is_signed;    // 64-bit and 32-bit ranges
  bool closed;       // an enum whose undeclared numbers are refused
  bool timestamp;    // else a Duration
  bool micros;       // times kept to whole microseconds (POSIXct, difftime)
  bool nanos;        // times as integer64 nanoseconds
  int oneof;         // index among the plan's oneofs, or -1
  double time_unit;  // seconds per unit of a difftime
  const void* data;  // the column's memory, or its texts (const char**)
  const int32_t* level_numbers;  // SRC_FACTOR: each level's enum number
  const bool* level_ok;          // ... and whether it has one
  int levels;
  const upb_EnumDef* enum_def;
  const vtl_dfw_plan* frame;     // K_FRAME
};

struct vtl_dfw_plan {
  dfw_column* columns;  // in field-number order
  int count;
  int required;         // required fields of the type, when they are checked
};

// A text the gate refused: the row takes upb's way, which names the fault.
static const char kRefusedText[] = "";

// Each row's text as UTF-8 (NULL for NA), through the one gate R text takes
// to upb: translated where it must be, on R's thread.
static const char** column_texts(SEXP x) {
  R_xlen_t n = XLENGTH(x);
  const char** texts = (const char**)R_alloc((size_t)(n > 0 ? n : 1), sizeof *texts);
  const SEXP* strings = STRING_PTR_RO(x);
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP s = strings[i];
    const char* text = NULL;
    if (s == NA_STRING) {
      texts[i] = NULL;
    } else {
      texts[i] = vtl_char_utf8(s, &text) == VTL_UTF8_OK ? text : kRefusedText;
    }
  }
  return texts;
}

static int put_varint(unsigned char* out, uint64_t v) { return vtl_put_varint(out, v); }

static void set_tag(dfw_column* c, const upb_FieldDef* f, int wire_type) {
  c->number = upb_FieldDef_Number(f);
  c->tag_len = (uint8_t)put_varint(c->tag, ((uint64_t)c->number << 3) | (uint64_t)wire_type);
}

static bool plan_frame(vtl_encode_ctx* ctx, const upb_MessageDef* m, SEXP frame,
                       bool check_required, int levels, vtl_dfw_plan* plan);

// The enum numbers of a factor's levels: a level that is not text or names
// no value is refused in any row that uses it.
static bool plan_factor(dfw_column* c, SEXP x) {
  SEXP levels = Rf_getAttrib(x, R_LevelsSymbol);
  if (TYPEOF(levels) != STRSXP) return false;
  int n = (int)XLENGTH(levels);
  int32_t* numbers = (int32_t*)R_alloc((size_t)n + 1, sizeof *numbers);
  bool* ok = (bool*)R_alloc((size_t)n + 1, sizeof *ok);
  for (int k = 0; k < n; k++) {
    SEXP level = STRING_ELT(levels, k);
    const char* text = NULL;
    const upb_EnumValueDef* v = NULL;
    if (level != NA_STRING && vtl_char_utf8(level, &text) == VTL_UTF8_OK) {
      v = upb_EnumDef_FindValueByNameWithSize(c->enum_def, text, strlen(text));
    }
    ok[k] = v != NULL;
    numbers[k] = v != NULL ? upb_EnumValueDef_Number(v) : 0;
  }
  c->level_numbers = numbers;
  c->level_ok = ok;
  c->levels = n;
  c->source = SRC_FACTOR;
  return true;
}

// A Timestamp or Duration column, where each value is taken as upb's way
// takes it; false for the columns that way refuses whole.
static bool plan_time(dfw_column* c, SEXP x, const vtl_rvec* v, bool timestamp) {
  if (!Rf_isVectorAtomic(x) || v->factor || (v->type != INTSXP && v->type != REALSXP)) return false;
  if (OBJECT(x) && (!v->integer64 || v->nanos)) {
    bool fits = timestamp ? Rf_inherits(x, "POSIXct") || Rf_inherits(x, "nanotime")
                          : Rf_inherits(x, "difftime") || Rf_inherits(x, "nanoduration");
    if (!fits) return false;
  }
  c->kind = K_TIME;
  c->timestamp = timestamp;
  c->nanos = v->nanos;
  c->micros = OBJECT(x) && !v->integer64;
  c->source = v->integer64 ? SRC_INT64 : v->type == INTSXP ? SRC_INT : SRC_REAL;
  c->time_unit = 1;
  if (!timestamp && !v->nanos) {
    c->time_unit = vtl_difftime_unit(x);
    if (c->time_unit == 0) return false;
  }
  return true;
}

// Works out how column x writes field f; false when it is not this
// writer's to write.
static bool plan_column(vtl_encode_ctx* ctx, dfw_column* c, const upb_FieldDef* f, SEXP x,
                        bool check_required, int levels) {
  if (upb_FieldDef_IsExtension(f) || upb_FieldDef_IsRepeated(f)) return false;
  c->presence = upb_FieldDef_HasPresence(f);
  c->required = upb_FieldDef_Label(f) == kUpb_Label_Required;
  bool is_frame = TYPEOF(x) == VECSXP && Rf_inherits(x, "data.frame");
  if (upb_FieldDef_IsSubMessage(f)) {
    if (vtl_is_group(f)) return false;
    const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
    set_tag(c, f, WIRE_DELIMITED);
    // The sub-message is one level further down.
    if (levels < 2) return false;
    if (is_frame) {
      vtl_dfw_plan* nested = (vtl_dfw_plan*)R_alloc(1, sizeof *nested);
      if (!plan_frame(ctx, sub, x, check_required, levels - 1, nested)) return false;
      c->kind = K_FRAME;
      c->frame = nested;
      return true;
    }
    upb_WellKnown w = vtl_well_known(sub);
    if (w != kUpb_WellKnown_Timestamp && w != kUpb_WellKnown_Duration) return false;
    vtl_rvec v = vtl_rvec_of(x);
    if (!plan_time(c, x, &v, w == kUpb_WellKnown_Timestamp)) return false;
    c->data = vtl_vector_data(x);
    return true;
  }
  if (!Rf_isVectorAtomic(x)) return false;
  vtl_rvec v = vtl_rvec_of(x);
  upb_CType type = upb_FieldDef_CType(f);
  // Numbers from plain numeric columns only: upb's way refuses the others
  // in every row that holds a value.
  bool numeric = !v.datetime && !v.factor && (v.type == INTSXP || v.type == REALSXP);
  c->source = v.integer64 ? SRC_INT64 : v.type == INTSXP ? SRC_INT : SRC_REAL;
  switch (upb_FieldDef_Type(f)) {
    case kUpb_FieldType_Bool:
      if (v.type != LGLSXP) return false;
      c->kind = K_BOOL;
      c->source = SRC_LOGICAL;
      break;
    case kUpb_FieldType_Int32:
    case kUpb_FieldType_SInt32:
    case kUpb_FieldType_SFixed32:
    case kUpb_FieldType_UInt32:
    case kUpb_FieldType_Fixed32: {
      if (!numeric) return false;
      upb_FieldType t = upb_FieldDef_Type(f);
      c->is_signed = t != kUpb_FieldType_UInt32 && t != kUpb_FieldType_Fixed32;
      c->kind = t == kUpb_FieldType_Int32    ? K_INT32
                : t == kUpb_FieldType_SInt32 ? K_SINT32
                : t == kUpb_FieldType_UInt32 ? K_UINT32
                                             : K_FIXED32;
      break;
    }
    case kUpb_FieldType_Int64:
    case kUpb_FieldType_SInt64:
    case kUpb_FieldType_SFixed64:
    case kUpb_FieldType_UInt64:
    case kUpb_FieldType_Fixed64: {
      if (v.nanos) return false;
      if (v.type == STRSXP) {
        c->source = SRC_TEXT;
      } else if (!numeric) {
        return false;
      }
      upb_FieldType t = upb_FieldDef_Type(f);
      c->is_signed = t != kUpb_FieldType_UInt64 && t != kUpb_FieldType_Fixed64;
      c->kind = t == kUpb_FieldType_SInt64                                       ? K_SINT64
                : t == kUpb_FieldType_Fixed64 || t == kUpb_FieldType_SFixed64 ? K_FIXED64
                                                                                  : K_INT64;
      break;
    }
    case kUpb_FieldType_Float:
    case kUpb_FieldType_Double:
      if (!numeric) return false;
      c->kind = type == kUpb_CType_Float ? K_FLOAT : K_DOUBLE;
      break;
    case kUpb_FieldType_Enum:
      c->kind = K_ENUM;
      c->enum_def = upb_FieldDef_EnumSubDef(f);
      c->closed = upb_FileDef_Syntax(upb_EnumDef_File(c->enum_def)) == kUpb_Syntax_Proto2;
      if (v.factor) {
        if (!plan_factor(c, x)) return false;
      } else if (v.type == STRSXP) {
        c->source = SRC_TEXT;
      } else if (!numeric) {
        return false;
      }
      break;
    case kUpb_FieldType_String:
      if (v.type != STRSXP) return false;
      c->kind = K_STRING;
      c->source = SRC_TEXT;
      break;
    default:
      return false;  // bytes
  }
  static const int wire_types[] = {
      WIRE_VARINT, WIRE_VARINT, WIRE_VARINT, WIRE_VARINT, WIRE_FIXED32, WIRE_VARINT,
      WIRE_VARINT, WIRE_FIXED64, WIRE_FIXED32, WIRE_FIXED64, WIRE_VARINT, WIRE_DELIMITED};
  set_tag(c, f, wire_types[c->kind]);
  c->data = c->source == SRC_TEXT ? (const void*)column_texts(x) : vtl_vector_data(x);
  return c->data != NULL;
}

// The plan of a frame of messages of type m; false when any column is not
// this writer's.
static bool plan_frame(vtl_encode_ctx* ctx, const upb_MessageDef* m, SEXP frame,
                       bool check_required, int levels, vtl_dfw_plan* plan) {
  if (!vtl_stack_ok()) return false;
  R_xlen_t n = XLENGTH(frame);
  SEXP names = Rf_getAttrib(frame, R_NamesSymbol);
  if (n > 0 && TYPEOF(names) != STRSXP) return false;
  plan->columns = (dfw_column*)R_alloc((size_t)(n > 0 ? n : 1), sizeof *plan->columns);
  plan->count = 0;
  plan->required = 0;
  if (check_required) {
    int nfields = upb_MessageDef_FieldCount(m);
    for (int k = 0; k < nfields; k++) {
      if (upb_FieldDef_Label(upb_MessageDef_Field(m, k)) == kUpb_Label_Required) plan->required++;
    }
  }
  const upb_OneofDef* oneofs[kMaxOneofs];
  int noneofs = 0;
  for (R_xlen_t j = 0; j < n; j++) {
    const char* name = vtl_name_utf8(STRING_ELT(names, j));
    if (name == NULL) return false;
    size_t len = strlen(name);
    SEXP x = VECTOR_ELT(frame, j);
    dfw_column* c = &plan->columns[plan->count];
    memset(c, 0, sizeof *c);
    c->oneof = -1;
    upb_StringView view = {name, len};
    const upb_FieldDef* f = vtl_find_field(ctx, m, view);
    if (f == NULL) {
      if (vtl_is_presence(name)) {
        if (TYPEOF(x) != LGLSXP) return false;
        c->kind = K_PRESENT;
        c->source = SRC_LOGICAL;
        c->data = LOGICAL(x);
        plan->count++;
        continue;
      }
      // A oneof's case column takes upb's way; any other name is one that
      // upb's plan skipped (ignore_unknown).
      if (vtl_case_oneof(m, name, len) != NULL) return false;
      continue;
    }
    if (!plan_column(ctx, c, f, x, check_required, levels)) return false;
    const upb_OneofDef* o = upb_FieldDef_RealContainingOneof(f);
    if (o != NULL) {
      int k = 0;
      while (k < noneofs && oneofs[k] != o) k++;
      if (k == noneofs) {
        if (noneofs == kMaxOneofs) return false;
        oneofs[noneofs++] = o;
      }
      c->oneof = k;
    }
    plan->count++;
  }
  // Fields in number order, as upb writes them (.present, numbered 0, first).
  for (int a = 1; a < plan->count; a++) {
    dfw_column c = plan->columns[a];
    int b = a;
    while (b > 0 && plan->columns[b - 1].number > c.number) {
      plan->columns[b] = plan->columns[b - 1];
      b--;
    }
    plan->columns[b] = c;
  }
  return true;
}

const vtl_dfw_plan* vtl_dfw_plan_new(vtl_encode_ctx* ctx, const upb_MessageDef* m, SEXP frame,
                                     bool check_required, int levels) {
  vtl_dfw_plan* plan = (vtl_dfw_plan*)R_alloc(1, sizeof *plan);
  if (levels > kMaxLevels) levels = kMaxLevels;
  return plan_frame(ctx, m, frame, check_required, levels, plan) ? plan : NULL;
}

// ---- rows -------------------------------------------------------------------

static const uint64_t kInt64NaBits = 0x8000000000000000ULL;

static bool real_is_na(double d) {
  // R's NA_real_: a NaN whose low word is 1954 (R_IsNA, without calling R).
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return isnan(d) && (uint32_t)bits == 1954;
}

static uint64_t int64_bits(const dfw_column* c, R_xlen_t i) {
  uint64_t bits;
  memcpy(&bits, (const double*)c->data + i, sizeof bits);
  return bits;
}

static bool is_na(const dfw_column* c, R_xlen_t i) {
  switch (c->source) {
    case SRC_LOGICAL:
    case SRC_INT:
    case SRC_FACTOR: return ((const int*)c->data)[i] == NA_INTEGER;
    case SRC_REAL: return real_is_na(((const double*)c->data)[i]);
    case SRC_INT64: return int64_bits(c, i) == kInt64NaBits;
    default: return ((const char* const*)c->data)[i] == NULL;
  }
}

// A numeric column's value as a double, as upb's way reads numbers.
static double number(const dfw_column* c, R_xlen_t i) {
  switch (c->source) {
    case SRC_INT: return ((const int*)c->data)[i];
    case SRC_INT64: return (double)(int64_t)int64_bits(c, i);
    default: return ((const double*)c->data)[i];
  }
}

static bool is_whole(double d, double lo, double hi) {
  return !isnan(d) && d == floor(d) && d >= lo && d <= hi;
}

static const double kTwo63 = 9223372036854775808.0;
// FLT_MAX + 2^103: the least double that rounds to a float's infinity.
static const double kFloatOverflow = 340282356779733661637539395458142568448.0;

// Decimal text as a 64-bit integer: an optional '-' (signed only), then
// digits and nothing else, in range.
static bool parse_decimal(const char* text, bool is_signed, uint64_t* out) {
  bool negative = is_signed && text[0] == '-';
  const char* p = negative ? text + 1 : text;
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned digit = (unsigned)(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (*p != '\0') return false;
  if (is_signed) {
    if (negative ? v > kInt64NaBits : v >= kInt64NaBits) return false;
    *out = negative ? (uint64_t)0 - v : v;
  } else {
    *out = v;
  }
  return true;
}

// A 64-bit field's value from integer64 bits, text or a whole number.
static bool int64_value(const dfw_column* c, R_xlen_t i, uint64_t* out) {
  if (c->source == SRC_INT64) {
    uint64_t bits = int64_bits(c, i);
    if (!c->is_signed && (int64_t)bits < 0) return false;
    *out = bits;
    return true;
  }
  if (c->source == SRC_TEXT) {
    const char* text = ((const char* const*)c->data)[i];
    return text != kRefusedText && parse_decimal(text, c->is_signed, out);
  }
  double d = number(c, i);
  if (!is_whole(d, c->is_signed ? -kTwo63 : 0,
                c->is_signed ? 9223372036854774784.0 : 18446744073709549568.0)) {
    return false;
  }
  if (c->is_signed) {
    *out = (uint64_t)(int64_t)d;
  } else {
    *out = d >= kTwo63 ? ((uint64_t)(d - kTwo63) | kInt64NaBits) : (uint64_t)d;
  }
  return true;
}

static bool enum_value(const dfw_column* c, R_xlen_t i, int32_t* out) {
  if (c->source == SRC_FACTOR) {
    int code = ((const int*)c->data)[i];
    if (code < 1 || code > c->levels || !c->level_ok[code - 1]) return false;
    *out = c->level_numbers[code - 1];
    return true;
  }
  if (c->source == SRC_TEXT) {
    const char* text = ((const char* const*)c->data)[i];
    if (text == kRefusedText) return false;
    const upb_EnumValueDef* v = upb_EnumDef_FindValueByNameWithSize(c->enum_def, text, strlen(text));
    if (v == NULL) return false;
    *out = upb_EnumValueDef_Number(v);
    return true;
  }
  double d = number(c, i);
  if (!is_whole(d, -2147483648.0, 2147483647.0)) return false;
  *out = (int32_t)d;
  return !c->closed || upb_EnumDef_CheckNumber(c->enum_def, *out);
}

// A time's seconds and nanos, as upb's way splits and checks them.
static bool time_value(const dfw_column* c, R_xlen_t i, int64_t* seconds, int32_t* nanos) {
  if (c->nanos) {
    int64_t total = (int64_t)int64_bits(c, i);
    int64_t s = total / 1000000000, n = total % 1000000000;
    if (c->timestamp && n < 0) {
      s -= 1;
      n += 1000000000;
    }
    *seconds = s;
    *nanos = (int32_t)n;
  } else {
    double value = number(c, i) * c->time_unit;
    if (!isfinite(value)) return false;
    double whole, fraction;
    vtl_time_split(value, c->timestamp, c->micros, &whole, &fraction);
    if (fabs(whole) > 1e15) whole = copysign(1e15, whole);
    *seconds = (int64_t)whole;
    *nanos = (int32_t)fraction;
  }
  if (c->timestamp) return *seconds >= kTimestampMinSeconds && *seconds <= kTimestampMaxSeconds;
  return *seconds >= -kDurationMaxSeconds && *seconds <= kDurationMaxSeconds;
}

static unsigned char* put_tag(unsigned char* p, const dfw_column* c) {
  memcpy(p, c->tag, c->tag_len);
  return p + c->tag_len;
}

static unsigned char* put_fixed32(unsigned char* p, uint32_t v) {
  for (int k = 0; k < 4; k++) p[k] = (unsigned char)(v >> (8 * k));
  return p + 4;
}

static unsigned char* put_fixed64(unsigned char* p, uint64_t v) {
  for (int k = 0; k < 8; k++) p[k] = (unsigned char)(v >> (8 * k));
  return p + 8;
}

// Ends a length-delimited piece whose body starts one byte after at (where
// one byte was kept for its length): the length goes there, and the body
// moves up when it takes more.
static bool close_length(vtl_bytes* out, size_t at) {
  size_t body = out->size - at - 1;
  unsigned char prefix[10];
  int n = put_varint(prefix, body);
  if (n > 1) {
    if (!vtl_bytes_reserve(out, (size_t)n - 1)) return false;
    memmove(out->data + at + n, out->data + at + 1, body);
    out->size += (size_t)n - 1;
  }
  memcpy(out->data + at, prefix, (size_t)n);
  return true;
}

// Appends the fields of row i of the top frame or a nested one; *given
// counts the columns that gave a value (a nested row with none is an
// absent message).
static bool write_fields(const vtl_dfw_plan* plan, R_xlen_t i, bool top, vtl_bytes* out,
                         int* given) {
  int count = 0, required = 0;
  uint64_t oneofs_set = 0;
  for (int k = 0; k < plan->count; k++) {
    const dfw_column* c = &plan->columns[k];
    if (c->kind == K_FRAME) {
      size_t mark = out->size;
      if (!vtl_bytes_reserve(out, c->tag_len + 1u)) return false;
      out->size = (size_t)(put_tag(out->data + mark, c) - out->data) + 1;
      int sub_given = 0;
      if (!write_fields(c->frame, i, false, out, &sub_given)) return false;
      if (sub_given == 0) {
        out->size = mark;
        continue;
      }
      if (!close_length(out, mark + c->tag_len)) return false;
    } else {
      if (is_na(c, i)) continue;
      if (c->kind == K_PRESENT) {
        if (((const int*)c->data)[i] == TRUE) count++;
        continue;
      }
      // Room for the tag, a 10-byte varint and a short message's length.
      if (!vtl_bytes_reserve(out, 32)) return false;
      unsigned char* p = out->data + out->size;
      unsigned char* start = p;
      uint64_t u = 0;
      bool zero = false;
      switch (c->kind) {
        case K_BOOL: {
          zero = ((const int*)c->data)[i] == 0;
          p = put_tag(p, c);
          *p++ = zero ? 0 : 1;
          break;
        }
        case K_INT32:
        case K_SINT32:
        case K_UINT32:
        case K_FIXED32: {
          double d = number(c, i);
          if (c->is_signed ? !is_whole(d, -2147483648.0, 2147483647.0)
                           : !is_whole(d, 0, 4294967295.0)) {
            return false;
          }
          int32_t s = c->is_signed ? (int32_t)d : 0;
          uint32_t v = c->is_signed ? (uint32_t)s : (uint32_t)d;
          zero = v == 0;
          p = put_tag(p, c);
          if (c->kind == K_INT32) {
            p += put_varint(p, (uint64_t)(int64_t)s);
          } else if (c->kind == K_SINT32) {
            p += put_varint(p, (uint32_t)(((uint32_t)s << 1) ^ (uint32_t)(s >> 31)));
          } else if (c->kind == K_UINT32) {
            p += put_varint(p, v);
          } else {
            p = put_fixed32(p, v);
          }
          break;
        }
        case K_INT64:
        case K_SINT64:
        case K_FIXED64: {
          if (!int64_value(c, i, &u)) return false;
          zero = u == 0;
          p = put_tag(p, c);
          if (c->kind == K_INT64) {
            p += put_varint(p, u);
          } else if (c->kind == K_SINT64) {
            p += put_varint(p, (u << 1) ^ (uint64_t)((int64_t)u >> 63));
          } else {
            p = put_fixed64(p, u);
          }
          break;
        }
        case K_FLOAT: {
          double d = number(c, i);
          if (isfinite(d) && fabs(d) >= kFloatOverflow) return false;
          float f = (float)d;
          uint32_t bits;
          memcpy(&bits, &f, sizeof bits);
          zero = bits == 0;
          p = put_fixed32(put_tag(p, c), bits);
          break;
        }
        case K_DOUBLE: {
          double d = number(c, i);
          memcpy(&u, &d, sizeof u);
          zero = u == 0;
          p = put_fixed64(put_tag(p, c), u);
          break;
        }
        case K_ENUM: {
          int32_t v;
          if (!enum_value(c, i, &v)) return false;
          zero = v == 0;
          p = put_tag(p, c);
          p += put_varint(p, (uint64_t)(int64_t)v);
          break;
        }
        case K_STRING: {
          const char* text = ((const char* const*)c->data)[i];
          if (text == kRefusedText) return false;
          size_t len = strlen(text);
          zero = len == 0;
          if (!vtl_bytes_reserve(out, len + 16)) return false;
          p = start = out->data + out->size;
          p = put_tag(p, c);
          p += put_varint(p, len);
          memcpy(p, text, len);
          p += len;
          break;
        }
        case K_TIME: {
          int64_t seconds;
          int32_t nanos;
          if (!time_value(c, i, &seconds, &nanos)) return false;
          p = put_tag(p, c);
          unsigned char* length = p++;
          if (seconds != 0) {
            *p++ = 0x08;
            p += put_varint(p, (uint64_t)seconds);
          }
          if (nanos != 0) {
            *p++ = 0x10;
            p += put_varint(p, (uint64_t)(int64_t)nanos);
          }
          *length = (unsigned char)(p - length - 1);
          break;
        }
        default: return false;
      }
      // Fields without presence leave out their zero, as upb does.
      if (!zero || c->presence) out->size += (size_t)(p - start);
    }
    count++;
    if (c->required) required++;
    if (c->oneof >= 0) {
      uint64_t bit = (uint64_t)1 << c->oneof;
      if (oneofs_set & bit) return false;  // a second member given a value
      oneofs_set |= bit;
    }
  }
  // A required field unset in a message that is written: upb's way names
  // it. (A nested row that gives nothing is no message.)
  if (required < plan->required && (count > 0 || top)) return false;
  *given = count;
  return true;
}

bool vtl_dfw_row(const vtl_dfw_plan* plan, R_xlen_t i, bool delimited, vtl_bytes* out) {
  size_t mark = out->size;
  if (delimited) {
    if (!vtl_bytes_reserve(out, 1)) return false;
    out->size++;
  }
  int given = 0;
  bool ok = write_fields(plan, i, true, out, &given) &&
            out->size - mark - (delimited ? 1 : 0) <= kMaxMessageBytes &&
            (!delimited || close_length(out, mark));
  if (!ok) out->size = mark;
  return ok;
}
