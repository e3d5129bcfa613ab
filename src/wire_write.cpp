// The direct writer of data frames, the direct reader's mirror: each row's
// wire bytes written straight from the columns in field-number order, as
// upb's deterministic encoding writes the message that from_df.cpp builds
// from the row. It takes the common column kinds only and declines a row
// on anything that way might refuse, so that the row goes that way and
// fails (or not) with its own error, row and path. Calls the ground floor
// and its text gate (text.cpp); from_df.cpp calls it.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "wire_write.h"

// The small writers of each field, inlined into the loops that call them.
#if defined(__GNUC__)
#define VTL_INLINE inline __attribute__((always_inline))
#else
#define VTL_INLINE inline
#endif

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

// How a list column's cells are written, one cell per row.
enum dfw_cells {
  CELLS_NONE,    // not a list column
  CELLS_VALUES,  // a repeated scalar field: an atomic vector a row
  CELLS_FRAMES,  // a repeated message field: a data frame a row
  CELLS_MAP,     // a map of scalars: a named atomic vector a row
};

// What a row's cell holds.
enum dfw_cell_state { CELL_NULL, CELL_OK, CELL_DECLINED };

// How a column is written. Its values are not here: each batch of rows
// binds every column's memory to the column's slot (vtl_dfw_bind).
struct dfw_column {
  uint32_t number;
  uint8_t kind;
  uint8_t source;
  uint8_t tag_len;
  unsigned char tag[8];  // a tag takes at most 5; the rest are zeros, copied with it
  bool presence;     // written when zero too
  bool required;
  bool is_signed;    // 64-bit and 32-bit ranges
  bool closed;       // an enum whose undeclared numbers are refused
  bool timestamp;    // else a Duration
  bool micros;       // times kept to whole microseconds (POSIXct, difftime)
  bool nanos;        // times as integer64 nanoseconds
  int oneof;         // index among the plan's oneofs, or -1
  double time_unit;  // seconds per unit of a difftime
  const int32_t* level_numbers;  // SRC_FACTOR: each level's enum number
  const bool* level_ok;          // ... and whether it has one
  int levels;
  const upb_EnumDef* enum_def;
  const vtl_dfw_plan* frame;     // K_FRAME; CELLS_FRAMES: the plan each cell matches
  uint8_t cells;                 // a dfw_cells; the slot then holds a dfw_cell a row
  bool packed;                   // CELLS_VALUES written as one packed piece
  const struct dfw_column* entry;  // CELLS_MAP: the key's and the value's columns
  int index;                     // the column's place in its frame
  int slot;                      // where a binding keeps its memory
  // What a cell's frame must have in this column to share its plan.
  int type;
  SEXP klass, levels_attr, units;
};

struct vtl_dfw_plan {
  dfw_column* columns;  // in field-number order
  int count;
  int required;         // required fields of the type, when they are checked
  SEXP names;           // the frame's names and width, which a cell's frame must share
  R_xlen_t width;
  SEXP klass;           // the frame's class: a cell's frame of the same one is a frame
  int slots;            // the columns' slots in this plan and those nested
};

// A text as UTF-8: NULL for NA, kRefusedText where the gate refused it.
// R strings are shorter than 2^31 bytes.
struct dfw_text {
  const char* data;
  uint32_t len;
  bool unchecked;  // R's bytes, which the writer checks are valid UTF-8
};

// A row's cell of a list column, bound on R's thread.
struct dfw_cell {
  const void* data;     // values, their texts, or a frame's memory by slot
  R_xlen_t length;      // values (map entries), or a frame's rows
  const dfw_text* keys; // CELLS_MAP: each entry's key
  const int32_t* level_numbers;
  const bool* level_ok;
  int levels;
  uint8_t source;
  uint8_t state;
};

// Memory handed out in pieces from malloc'd blocks (R's thread), so that
// plans and bindings cost R's collector nothing: a plan's lasts until its
// holder lets it go; a binding's is taken again from its first block for
// each batch.
struct dfw_block {
  dfw_block* next;
  size_t size;
};

struct dfw_arena {
  dfw_block* first;
  dfw_block* current;
  char* at;
  size_t left;
};

enum { kArenaBlockBytes = 65536 };

static void arena_free(dfw_arena* a) {
  dfw_block* block = a->first;
  while (block != NULL) {
    dfw_block* next = block->next;
    free(block);
    block = next;
  }
  memset(a, 0, sizeof *a);
}

// Everything taken is given back; the blocks are kept for the next batch.
static void arena_reset(dfw_arena* a) {
  a->current = NULL;
  a->at = NULL;
  a->left = 0;
}

// size bytes, aligned for any value; NULL when memory cannot be had.
static void* take(dfw_arena* a, size_t size) {
  size = size == 0 ? 16 : (size + 15) & ~(size_t)15;
  if (size > a->left) {
    dfw_block* block = a->current != NULL ? a->current->next : a->first;
    if (block == NULL || block->size < size) {
      size_t block_size = size > kArenaBlockBytes ? size : kArenaBlockBytes;
      dfw_block* fresh = (dfw_block*)malloc(sizeof(dfw_block) + block_size);
      if (fresh == NULL) return NULL;
      fresh->size = block_size;
      // After the current block: blocks too small for this piece come later.
      fresh->next = block;
      if (a->current != NULL) {
        a->current->next = fresh;
      } else {
        a->first = fresh;
      }
      block = fresh;
    }
    a->current = block;
    a->at = (char*)(block + 1);
    a->left = block->size;
  }
  void* p = a->at;
  a->at += size;
  a->left -= size;
  return p;
}

// A text the gate refused: the row takes upb's way, which names the fault.
static const char kRefusedText[] = "";
// A text that only R's thread can read (vtl_dfw_read_deferred): its row
// waits for it.
static const char kDeferredText[] = "";

struct dfw_build {
  vtl_encode_ctx* ctx;
  bool check_required;
  dfw_arena* arena;
};

// The plan's memory, or an R error (the plan is made before any row).
static void* plan_take(dfw_build* b, size_t size) {
  void* p = take(b->arena, size);
  if (p == NULL) Rf_error("cannot allocate the direct writer's plan (%.0f bytes)", (double)size);
  return p;
}

static void free_holder(SEXP holder) {
  dfw_arena* arena = (dfw_arena*)R_ExternalPtrAddr(holder);
  if (arena == NULL) return;
  arena_free(arena);
  free(arena);
  R_ClearExternalPtr(holder);
}

static int put_varint(unsigned char* out, uint64_t v) { return vtl_put_varint(out, v); }

static void set_tag(dfw_column* c, const upb_FieldDef* f, int wire_type) {
  c->number = upb_FieldDef_Number(f);
  c->tag_len = (uint8_t)put_varint(c->tag, ((uint64_t)c->number << 3) | (uint64_t)wire_type);
}

static bool plan_frame(dfw_build* b, const upb_MessageDef* m, SEXP frame, int levels,
                       int* slots, vtl_dfw_plan* plan);

// The enum numbers of a factor's levels: a level that is not text or names
// no value is refused in any row that uses it. False when memory fails.
static bool plan_factor(dfw_arena* a, dfw_column* c, SEXP x) {
  SEXP levels = Rf_getAttrib(x, R_LevelsSymbol);
  if (TYPEOF(levels) != STRSXP) return false;
  int n = (int)XLENGTH(levels);
  int32_t* numbers = (int32_t*)take(a, ((size_t)n + 1) * sizeof *numbers);
  bool* ok = (bool*)take(a, ((size_t)n + 1) * sizeof *ok);
  if (numbers == NULL || ok == NULL) return false;
  for (int k = 0; k < n; k++) {
    SEXP level = STRING_ELT(levels, k);
    const char* text = NULL;
    const upb_EnumValueDef* v = NULL;
    void* vmax = vmaxget();
    if (level != NA_STRING && vtl_char_utf8(level, &text) == VTL_UTF8_OK) {
      v = upb_EnumDef_FindValueByNameWithSize(c->enum_def, text, strlen(text));
    }
    vmaxset(vmax);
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

static const int kWireTypes[] = {
    WIRE_VARINT, WIRE_VARINT, WIRE_VARINT, WIRE_VARINT, WIRE_FIXED32, WIRE_VARINT,
    WIRE_VARINT, WIRE_FIXED64, WIRE_FIXED32, WIRE_FIXED64, WIRE_VARINT, WIRE_DELIMITED};

// What a scalar field writes, whatever column gives it; false for bytes.
static bool scalar_kind(dfw_column* c, const upb_FieldDef* f) {
  upb_FieldType t = upb_FieldDef_Type(f);
  switch (t) {
    case kUpb_FieldType_Bool: c->kind = K_BOOL; break;
    case kUpb_FieldType_Int32:
    case kUpb_FieldType_SInt32:
    case kUpb_FieldType_SFixed32:
    case kUpb_FieldType_UInt32:
    case kUpb_FieldType_Fixed32:
      c->is_signed = t != kUpb_FieldType_UInt32 && t != kUpb_FieldType_Fixed32;
      c->kind = t == kUpb_FieldType_Int32    ? K_INT32
                : t == kUpb_FieldType_SInt32 ? K_SINT32
                : t == kUpb_FieldType_UInt32 ? K_UINT32
                                             : K_FIXED32;
      break;
    case kUpb_FieldType_Int64:
    case kUpb_FieldType_SInt64:
    case kUpb_FieldType_SFixed64:
    case kUpb_FieldType_UInt64:
    case kUpb_FieldType_Fixed64:
      c->is_signed = t != kUpb_FieldType_UInt64 && t != kUpb_FieldType_Fixed64;
      c->kind = t == kUpb_FieldType_SInt64                                       ? K_SINT64
                : t == kUpb_FieldType_Fixed64 || t == kUpb_FieldType_SFixed64 ? K_FIXED64
                                                                                  : K_INT64;
      break;
    case kUpb_FieldType_Float: c->kind = K_FLOAT; break;
    case kUpb_FieldType_Double: c->kind = K_DOUBLE; break;
    case kUpb_FieldType_Enum:
      c->kind = K_ENUM;
      c->enum_def = upb_FieldDef_EnumSubDef(f);
      c->closed = upb_FileDef_Syntax(upb_EnumDef_File(c->enum_def)) == kUpb_Syntax_Proto2;
      break;
    case kUpb_FieldType_String: c->kind = K_STRING; break;
    default: return false;  // bytes, messages
  }
  set_tag(c, f, kWireTypes[c->kind]);
  return true;
}

// Where an atomic vector gives the values of c's kind: its source, and a
// factor's levels (in the arena); false for the vectors upb's way refuses
// in every element, or when memory fails.
static bool values_source(dfw_arena* a, dfw_column* c, SEXP x) {
  if (!Rf_isVectorAtomic(x)) return false;
  vtl_rvec v = vtl_rvec_of(x);
  // Numbers from plain numeric columns only: upb's way refuses the others
  // in every row that holds a value.
  bool numeric = !v.datetime && !v.factor && (v.type == INTSXP || v.type == REALSXP);
  c->source = v.integer64 ? SRC_INT64 : v.type == INTSXP ? SRC_INT : SRC_REAL;
  switch (c->kind) {
    case K_BOOL:
      if (v.type != LGLSXP) return false;
      c->source = SRC_LOGICAL;
      return true;
    case K_INT64:
    case K_SINT64:
    case K_FIXED64:
      if (v.nanos) return false;
      if (v.type == STRSXP) {
        c->source = SRC_TEXT;
        return true;
      }
      return numeric;
    case K_ENUM:
      if (v.factor) return plan_factor(a, c, x);
      if (v.type == STRSXP) {
        c->source = SRC_TEXT;
        return true;
      }
      return numeric;
    case K_STRING:
      if (v.type != STRSXP) return false;
      c->source = SRC_TEXT;
      return true;
    default: return numeric;
  }
}

static SEXP units_symbol() {
  static SEXP units = NULL;
  if (units == NULL) units = Rf_install("units");
  return units;
}

static bool same_strings(SEXP a, SEXP b) {
  if (a == b) return true;
  if (TYPEOF(a) != STRSXP || TYPEOF(b) != STRSXP || XLENGTH(a) != XLENGTH(b)) return false;
  for (R_xlen_t k = 0; k < XLENGTH(a); k++) {
    if (STRING_ELT(a, k) != STRING_ELT(b, k)) return false;
  }
  return true;
}

static bool is_frame(SEXP x) { return TYPEOF(x) == VECSXP && Rf_inherits(x, "data.frame"); }

// Whether x has the class, levels and units of column c's vector (R_NilValue
// where it has none), read in one walk of its attributes.
static bool same_attributes(SEXP x, const dfw_column* c) {
  int expected = (c->klass != R_NilValue) + (c->levels_attr != R_NilValue) + (c->units != R_NilValue);
  int found = 0;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    SEXP tag = TAG(a);
    SEXP want = tag == R_ClassSymbol    ? c->klass
                : tag == R_LevelsSymbol ? c->levels_attr
                : tag == units_symbol() ? c->units
                                        : NULL;
    if (want == NULL) continue;
    if (!same_strings(CAR(a), want)) return false;
    found++;
  }
  return found == expected;
}

// A list column of repeated field f (or a map); false when its cells are
// not this writer's.
static bool plan_cells(dfw_build* b, dfw_column* c, const upb_FieldDef* f, SEXP x, int levels,
                       int* slots) {
  // (An ALTREP list may make each cell anew when asked: nothing would hold
  // the cells a binding points into.)
  if (TYPEOF(x) != VECSXP || is_frame(x) || ALTREP(x)) return false;
  if (upb_FieldDef_IsMap(f)) {
    const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
    dfw_column* parts = (dfw_column*)plan_take(b, 2 * sizeof *parts);
    memset(parts, 0, 2 * sizeof *parts);
    for (int k = 0; k < 2; k++) {
      parts[k].oneof = -1;
      if (!scalar_kind(&parts[k], upb_MessageDef_FindFieldByNumber(entry, (uint32_t)k + 1))) {
        return false;
      }
    }
    c->cells = CELLS_MAP;
    c->entry = parts;
    set_tag(c, f, WIRE_DELIMITED);
  } else if (upb_FieldDef_IsSubMessage(f)) {
    if (vtl_is_group(f) || levels < 2) return false;
    c->cells = CELLS_FRAMES;
    set_tag(c, f, WIRE_DELIMITED);
    // The plan of the first frame, which the others must match.
    R_xlen_t n = XLENGTH(x);
    for (R_xlen_t i = 0; i < n && c->frame == NULL; i++) {
      SEXP cell = VECTOR_ELT(x, i);
      if (!is_frame(cell)) continue;
      vtl_dfw_plan* plan = (vtl_dfw_plan*)plan_take(b, sizeof *plan);
      int cell_slots = 0;
      if (!plan_frame(b, upb_FieldDef_MessageSubDef(f), cell, levels - 1, &cell_slots, plan)) {
        return false;
      }
      plan->slots = cell_slots;
      c->frame = plan;
    }
    if (c->frame == NULL) {
      // No frame in any cell: a plan of nothing, for the empty ones.
      vtl_dfw_plan* plan = (vtl_dfw_plan*)plan_take(b, sizeof *plan);
      memset(plan, 0, sizeof *plan);
      plan->width = -1;
      plan->names = plan->klass = R_NilValue;
      c->frame = plan;
    }
  } else {
    if (!scalar_kind(c, f)) return false;
    c->cells = CELLS_VALUES;
    c->packed = upb_FieldDef_IsPacked(f);
    if (c->packed) set_tag(c, f, WIRE_DELIMITED);
  }
  c->slot = (*slots)++;
  return true;
}

// Works out how column x writes field f; false when it is not this
// writer's to write.
static bool plan_column(dfw_build* b, dfw_column* c, const upb_FieldDef* f, SEXP x, int levels,
                        int* slots) {
  if (upb_FieldDef_IsExtension(f)) return false;
  if (upb_FieldDef_IsRepeated(f)) return plan_cells(b, c, f, x, levels, slots);
  c->presence = upb_FieldDef_HasPresence(f);
  c->required = upb_FieldDef_Label(f) == kUpb_Label_Required;
  if (upb_FieldDef_IsSubMessage(f)) {
    if (vtl_is_group(f)) return false;
    const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
    set_tag(c, f, WIRE_DELIMITED);
    // The sub-message is one level further down.
    if (levels < 2) return false;
    if (is_frame(x)) {
      vtl_dfw_plan* nested = (vtl_dfw_plan*)plan_take(b, sizeof *nested);
      if (!plan_frame(b, sub, x, levels - 1, slots, nested)) return false;
      c->kind = K_FRAME;
      c->frame = nested;
      return true;
    }
    upb_WellKnown w = vtl_well_known(sub);
    if (w != kUpb_WellKnown_Timestamp && w != kUpb_WellKnown_Duration) return false;
    vtl_rvec v = vtl_rvec_of(x);
    if (!plan_time(c, x, &v, w == kUpb_WellKnown_Timestamp)) return false;
  } else {
    if (!scalar_kind(c, f)) return false;
    // (A factor's levels that memory cannot be had for leave it to upb's way.)
    if (!values_source(b->arena, c, x)) return false;
  }
  // Numbers are read where R keeps them (made real now for a deferred
  // vector, before any worker reads them).
  if (c->source != SRC_TEXT && vtl_vector_data(x) == NULL) return false;
  c->slot = (*slots)++;
  c->type = TYPEOF(x);
  c->klass = Rf_getAttrib(x, R_ClassSymbol);
  c->levels_attr = Rf_getAttrib(x, R_LevelsSymbol);
  c->units = Rf_getAttrib(x, units_symbol());
  return true;
}

// The plan of a frame of messages of type m; false when any column is not
// this writer's, or when upb's way refuses the frame (so a cell's frame,
// which that way has not seen, is checked as it checks one).
static bool plan_frame(dfw_build* b, const upb_MessageDef* m, SEXP frame, int levels,
                       int* slots, vtl_dfw_plan* plan) {
  if (!vtl_stack_ok() || ALTREP(frame)) return false;
  R_xlen_t n = XLENGTH(frame);
  R_xlen_t rows = vtl_frame_row_count(frame);
  SEXP names = Rf_getAttrib(frame, R_NamesSymbol);
  if (n > 0 && TYPEOF(names) != STRSXP) return false;
  plan->columns = (dfw_column*)plan_take(b, (size_t)n * sizeof *plan->columns);
  plan->count = 0;
  plan->required = 0;
  plan->names = names;
  plan->width = n;
  plan->klass = Rf_getAttrib(frame, R_ClassSymbol);
  if (b->check_required) {
    int nfields = upb_MessageDef_FieldCount(m);
    for (int k = 0; k < nfields; k++) {
      if (upb_FieldDef_Label(upb_MessageDef_Field(m, k)) == kUpb_Label_Required) plan->required++;
    }
  }
  const upb_OneofDef* oneofs[kMaxOneofs];
  int noneofs = 0;
  for (R_xlen_t j = 0; j < n; j++) {
    const char* name = vtl_name_utf8(STRING_ELT(names, j));
    if (name == NULL || name[0] == '\0') return false;
    size_t len = strlen(name);
    SEXP x = VECTOR_ELT(frame, j);
    if ((is_frame(x) ? vtl_frame_row_count(x) : XLENGTH(x)) != rows) return false;
    dfw_column* c = &plan->columns[plan->count];
    memset(c, 0, sizeof *c);
    c->oneof = -1;
    c->index = (int)j;
    upb_StringView view = {name, len};
    const upb_FieldDef* f = vtl_find_field(b->ctx, m, view);
    if (f == NULL) {
      if (vtl_is_presence(name)) {
        if (TYPEOF(x) != LGLSXP) return false;
        c->kind = K_PRESENT;
        c->source = SRC_LOGICAL;
        c->type = LGLSXP;
        if (LOGICAL(x) == NULL) return false;
        c->slot = (*slots)++;
        plan->count++;
        continue;
      }
      // A oneof's case column takes upb's way; any other name is one that
      // upb's way skips (ignore_unknown) or refuses.
      if (vtl_case_oneof(m, name, len) != NULL || !b->ctx->ignore_unknown) return false;
      continue;
    }
    for (int k = 0; k < plan->count; k++) {
      if (plan->columns[k].number == (uint32_t)upb_FieldDef_Number(f) &&
          plan->columns[k].kind != K_PRESENT) {
        return false;  // a field given twice
      }
    }
    if (!plan_column(b, c, f, x, levels, slots)) return false;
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
    int k = a;
    while (k > 0 && plan->columns[k - 1].number > c.number) {
      plan->columns[k] = plan->columns[k - 1];
      k--;
    }
    plan->columns[k] = c;
  }
  return true;
}

SEXP vtl_dfw_holder_new(void) {
  SEXP holder = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, free_holder, TRUE);
  dfw_arena* arena = (dfw_arena*)calloc(1, sizeof *arena);
  if (arena == NULL) Rf_error("cannot allocate the direct writer's plan");
  R_SetExternalPtrAddr(holder, arena);
  UNPROTECT(1);
  return holder;
}

void vtl_dfw_plan_release(SEXP holder) { free_holder(holder); }

const vtl_dfw_plan* vtl_dfw_plan_new(vtl_encode_ctx* ctx, const upb_MessageDef* m, SEXP frame,
                                     bool check_required, int levels, SEXP holder) {
  dfw_build b = {ctx, check_required, (dfw_arena*)R_ExternalPtrAddr(holder)};
  vtl_dfw_plan* plan = (vtl_dfw_plan*)plan_take(&b, sizeof *plan);
  if (levels > kMaxLevels) levels = kMaxLevels;
  int slots = 0;
  if (!plan_frame(&b, m, frame, levels, &slots, plan)) return NULL;
  plan->slots = slots;
  return plan;
}

// ---- binding a batch's rows ----------------------------------------------------

// Texts bound but not yet read: n elements of a character vector from
// strings on, for texts. They are read after the batch's cells, all in a
// row, so that the memory of the strings can be asked for ahead.
struct dfw_pending {
  dfw_pending* next;
  dfw_text* texts;
  const SEXP* strings;
  R_xlen_t n;
};

// The texts last read, by the R string they were read from: the same
// strings recur in a batch (map keys, levels written as text, short
// values), and each read costs R's thread several calls into R.
enum { kTextCacheSize = 256 };

struct vtl_dfw_binding {
  dfw_arena arena;
  SEXP cached[kTextCacheSize];
  dfw_text cached_text[kTextCacheSize];
  const void** slots;  // each column's memory for the bound rows, by slot
  dfw_pending* first;  // the texts to read, in order
  dfw_pending* last;
  bool ok;             // false: memory failed, and every row is declined
  bool checked;        // the texts' bytes have been checked (vtl_dfw_check_texts)
  bool native_utf8;    // R's native encoding is UTF-8
  // The texts are read by the thread that writes, from the strings
  // themselves (ASCII ones; the others are deferred to R's thread).
  bool by_writer;
  bool deferred;       // some texts wait for R's thread
  ptrdiff_t char_offset;  // vtl_char_offset()
  SEXP na_string;
  // The row names last counted: the frames of a column's cells share them.
  SEXP row_names_seen;
  R_xlen_t rows_seen;
};

// How many values on a binding asks for the memory of the R values it reads.
enum { kAhead = 8 };
// ... and how many texts ahead a walk over a batch's texts asks for their
// memory: they lie wherever R made them, and the walk does little else
// with each, so many are asked for at once.
enum { kTextsAhead = 64 };

// A hint to fetch lines of 64 bytes of memory from p on; reads nothing.
static inline void prefetch_lines(const void* p, int lines) {
#if defined(__GNUC__)
  for (int k = 0; k < lines; k++) __builtin_prefetch((const char*)p + 64 * k);
#else
  (void)p;
  (void)lines;
#endif
}

// Rf_isVectorAtomic() by type, without a call into R.
static inline bool is_atomic_type(int type) {
  switch (type) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case STRSXP:
    case RAWSXP: return true;
    default: return false;
  }
}

// The memory an R value starts at: its header and what follows it.
static inline void prefetch_value(SEXP x) { prefetch_lines(x, 2); }

// A list cell's parts, asked for once the cell is near: its attributes
// (pairs made with it, so near each other) and its first elements. An
// ALTREP list is left alone.
enum { kPartsAhead = 4 };

static void prefetch_parts(SEXP cell) {
  int type = TYPEOF(cell);
  if (type != VECSXP && !is_atomic_type(type)) return;
  SEXP attributes = ATTRIB(cell);
  if (attributes != R_NilValue) prefetch_lines(attributes, 3);
  if (type != VECSXP || ALTREP(cell)) return;
  R_xlen_t n = XLENGTH(cell);
  for (R_xlen_t k = 0; k < n && k < kPartsAhead; k++) prefetch_value(VECTOR_ELT(cell, k));
}

// Elements from..from+count of a character vector, to be read as texts
// once the batch's cells are bound (walk_texts); NULL when memory cannot
// be had.
static const dfw_text* column_texts(vtl_dfw_binding* b, SEXP x, R_xlen_t from, R_xlen_t count) {
  // The texts right after their record, in one piece.
  static_assert(sizeof(dfw_pending) % alignof(dfw_text) == 0, "texts follow their record");
  dfw_pending* p = (dfw_pending*)take(&b->arena, sizeof *p + (size_t)count * sizeof(dfw_text));
  if (p == NULL) return NULL;
  dfw_text* texts = (dfw_text*)(p + 1);
  p->next = NULL;
  p->texts = texts;
  p->strings = STRING_PTR_RO(x) + from;
  p->n = count;
  if (b->by_writer && count <= 8) {
    for (R_xlen_t k = 0; k < count; k++) prefetch_lines(p->strings[k], 1);
  }
  if (b->last != NULL) {
    b->last->next = p;
  } else {
    b->first = p;
  }
  b->last = p;
  return texts;
}

// One element as UTF-8, through the one gate R text takes to upb:
// translated where it must be (into the arena). False when memory fails.
static bool read_text(vtl_dfw_binding* b, SEXP s, dfw_text* t) {
  t->data = NULL;
  t->len = 0;
  t->unchecked = false;
  if (s == NA_STRING) return true;
  size_t n = 0;
  if (vtl_char_utf8_bytes(s, b->native_utf8, &t->data, &n)) {
    // The check of the bytes is the writer's, on whichever thread writes.
    t->len = (uint32_t)n;
    t->unchecked = true;
    return true;
  }
  const char* text = NULL;
  void* vmax = vmaxget();
  bool ok = true;
  if (vtl_char_utf8(s, &text) != VTL_UTF8_OK) {
    t->data = kRefusedText;
  } else if (text == CHAR(s)) {
    t->data = text;
    t->len = (uint32_t)LENGTH(s);
  } else {
    // Translated into R's transient memory, which is let go here. (Text
    // that grew past what a message holds is upb's way's to refuse.)
    size_t len = strlen(text);
    char* copy = len <= kMaxMessageBytes ? (char*)take(&b->arena, len + 1) : NULL;
    ok = copy != NULL || len > kMaxMessageBytes;
    if (copy == NULL) {
      t->data = kRefusedText;
    } else {
      memcpy(copy, text, len + 1);
      t->data = copy;
      t->len = (uint32_t)len;
    }
  }
  vmaxset(vmax);
  return ok;
}

// The thread that writes: a string's text read from the string itself when
// it is ASCII, which is text whatever its encoding; other bytes wait for
// R's thread, which alone may ask what their encoding is.
static void read_ascii(vtl_dfw_binding* b, SEXP s, dfw_text* t) {
  t->unchecked = false;
  if (s == b->na_string) {
    t->data = NULL;
    t->len = 0;
    return;
  }
  const char* bytes = (const char*)s + b->char_offset;
  size_t n = strlen(bytes);
  if (vtl_ascii_prefix(bytes, n) == n) {
    t->data = bytes;
    t->len = (uint32_t)n;
  } else {
    t->data = kDeferredText;
    t->len = 0;
    b->deferred = true;
  }
}

// Visits the texts bound, in order, having asked for the memory of each
// (ask) kTextsAhead texts before its visit; false when a visit fails.
static bool walk_texts(vtl_dfw_binding* b, void (*ask)(const dfw_pending* p, R_xlen_t k),
                       bool (*visit)(vtl_dfw_binding* b, dfw_pending* p, R_xlen_t k)) {
  dfw_pending* ahead = b->first;
  R_xlen_t ahead_at = 0;
  int lead = 0;
  for (dfw_pending* p = b->first; p != NULL; p = p->next) {
    for (R_xlen_t k = 0; k < p->n; k++) {
      // (A list may hold no text: a cell of no rows.)
      while (lead < kTextsAhead && ahead != NULL) {
        if (ahead_at < ahead->n) {
          ask(ahead, ahead_at++);
          lead++;
        } else {
          ahead = ahead->next;
          ahead_at = 0;
        }
      }
      lead--;
      if (!visit(b, p, k)) return false;
    }
  }
  return true;
}

// R's strings lie wherever they were made.
static void ask_string(const dfw_pending* p, R_xlen_t k) { prefetch_value(p->strings[k]); }

static bool visit_string(vtl_dfw_binding* b, dfw_pending* p, R_xlen_t k) {
  SEXP s = p->strings[k];
  // (R's values are 8-byte aligned.)
  size_t at = ((uintptr_t)s >> 3) % kTextCacheSize;
  if (b->cached[at] == s) {
    p->texts[k] = b->cached_text[at];
    return true;
  }
  if (b->by_writer) {
    read_ascii(b, s, &p->texts[k]);
  } else if (!read_text(b, s, &p->texts[k])) {
    return false;
  }
  b->cached[at] = s;
  b->cached_text[at] = p->texts[k];
  return true;
}

static void ask_bytes(const dfw_pending* p, R_xlen_t k) {
  const dfw_text* t = &p->texts[k];
  if (t->unchecked) prefetch_lines(t->data, t->len > 64 ? 2 : 1);
}

// Bytes that are not valid UTF-8 are refused (the row takes upb's way).
static bool visit_bytes(vtl_dfw_binding* b, dfw_pending* p, R_xlen_t k) {
  (void)b;
  dfw_text* t = &p->texts[k];
  if (!t->unchecked) return true;
  if (!vtl_utf8_valid(t->data, t->len)) {
    t->data = kRefusedText;
    t->len = 0;
  }
  t->unchecked = false;
  return true;
}

// The memory of elements from..from+count of x, whose source is c's: its
// texts, or its numbers where they start. NULL when memory fails.
static const void* values_data(vtl_dfw_binding* b, const dfw_column* c, SEXP x, R_xlen_t from,
                               R_xlen_t count) {
  if (c->source == SRC_TEXT) return column_texts(b, x, from, count);
  const char* data = (const char*)vtl_vector_data(x);
  if (data == NULL) return NULL;
  bool wide = c->source == SRC_REAL || c->source == SRC_INT64;
  return data + (size_t)from * (wide ? sizeof(double) : sizeof(int));
}

static bool bind_rows(vtl_dfw_binding* b, const vtl_dfw_plan* plan, SEXP frame, R_xlen_t from,
                      R_xlen_t count, bool check, const void** slots);

// Whether x is a data frame that shares the plan's names and width, with
// its rows in *rows; its attributes are read in one walk, and a class the
// same as the plan's frame's needs no search for "data.frame".
static bool frame_fits(vtl_dfw_binding* b, const vtl_dfw_plan* plan, SEXP x, R_xlen_t* rows) {
  if (TYPEOF(x) != VECSXP || !OBJECT(x) || ALTREP(x) || XLENGTH(x) != plan->width) return false;
  SEXP names = R_NilValue, klass = R_NilValue, row_names = R_NilValue;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    SEXP tag = TAG(a);
    if (tag == R_NamesSymbol) {
      names = CAR(a);
    } else if (tag == R_ClassSymbol) {
      klass = CAR(a);
    } else if (tag == R_RowNamesSymbol) {
      row_names = CAR(a);
    }
  }
  if (!same_strings(names, plan->names)) return false;
  if ((klass == R_NilValue || !same_strings(klass, plan->klass)) && !Rf_inherits(x, "data.frame")) {
    return false;
  }
  if (row_names != b->row_names_seen) {
    b->row_names_seen = row_names;
    b->rows_seen = vtl_row_names_count(row_names);
  }
  *rows = b->rows_seen;
  return true;
}

// Row i's cell of list column c.
static void bind_cell(vtl_dfw_binding* b, const dfw_column* c, SEXP cell, dfw_cell* out) {
  memset(out, 0, sizeof *out);
  if (cell == R_NilValue) return;
  out->state = CELL_DECLINED;
  int type = TYPEOF(cell);
  if (!is_atomic_type(type) && type != VECSXP) return;
  if (c->cells == CELLS_FRAMES) {
    R_xlen_t rows = 0;
    if (!frame_fits(b, c->frame, cell, &rows)) {
      // An empty list is an empty field; any other list, and any frame
      // unlike the plan's, takes upb's way.
      if (type == VECSXP && XLENGTH(cell) == 0 && !is_frame(cell)) out->state = CELL_OK;
      return;
    }
    const void** slots = (const void**)take(&b->arena, (size_t)c->frame->slots * sizeof *slots);
    if (slots == NULL || !bind_rows(b, c->frame, cell, 0, rows, true, slots)) return;
    out->data = slots;
    out->length = rows;
    out->state = CELL_OK;
    return;
  }
  out->length = XLENGTH(cell);
  if (out->length == 0) {
    out->state = CELL_OK;
    return;
  }
  dfw_column values = c->cells == CELLS_MAP ? c->entry[1] : *c;
  if (!values_source(&b->arena, &values, cell)) return;
  out->data = values_data(b, &values, cell, 0, out->length);
  if (out->data == NULL) return;
  if (c->cells == CELLS_MAP) {
    SEXP names = vtl_stored_attribute(cell, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return;
    out->keys = column_texts(b, names, 0, out->length);
    if (out->keys == NULL) return;
  }
  out->source = values.source;
  out->level_numbers = values.level_numbers;
  out->level_ok = values.level_ok;
  out->levels = values.levels;
  out->state = CELL_OK;
}

// Binds rows from..from+count of frame to the plan's slots: for each
// column, its memory from row `from` on (numbers where R keeps them; texts,
// cells and cells' frames in the arena). A cell's frame, which the plan
// was made from the first of, is checked against it (check; frame_fits()
// has checked its names): column by column, vectors of the same kind;
// false when it differs (its row then takes upb's way) or memory fails.
static bool bind_rows(vtl_dfw_binding* b, const vtl_dfw_plan* plan, SEXP frame, R_xlen_t from,
                      R_xlen_t count, bool check, const void** slots) {
  if (check && !vtl_stack_ok()) return false;
  for (int k = 0; k < plan->count; k++) {
    const dfw_column* c = &plan->columns[k];
    SEXP x = VECTOR_ELT(frame, c->index);
    if (c->kind == K_FRAME) {
      R_xlen_t rows = 0;
      if (check && (!frame_fits(b, c->frame, x, &rows) || rows != count)) return false;
      if (!bind_rows(b, c->frame, x, from, count, check, slots)) return false;
      continue;
    }
    if (check && XLENGTH(x) != count) return false;
    if (c->cells != CELLS_NONE) {
      if (check && (TYPEOF(x) != VECSXP || is_frame(x) || ALTREP(x))) return false;
      dfw_cell* cells = (dfw_cell*)take(&b->arena, (size_t)count * sizeof *cells);
      if (cells == NULL) return false;
      // Each cell is asked for 2 * kAhead cells before it is bound, its
      // parts kAhead cells before; each is taken from the list once, into
      // a ring of the cells ahead.
      SEXP ahead[2 * kAhead];
      for (R_xlen_t i = 0; i < count && i < 2 * kAhead; i++) {
        ahead[i] = VECTOR_ELT(x, from + i);
        prefetch_value(ahead[i]);
      }
      for (R_xlen_t i = 0; i < count; i++) {
        if (i + kAhead < count) prefetch_parts(ahead[(i + kAhead) % (2 * kAhead)]);
        bind_cell(b, c, ahead[i % (2 * kAhead)], &cells[i]);
        if (i + 2 * kAhead < count) {
          ahead[i % (2 * kAhead)] = VECTOR_ELT(x, from + i + 2 * kAhead);
          prefetch_value(ahead[i % (2 * kAhead)]);
        }
      }
      slots[c->slot] = cells;
      continue;
    }
    if (check) {
      if (TYPEOF(x) != c->type) return false;
      if (c->kind != K_PRESENT && !same_attributes(x, c)) return false;
    }
    slots[c->slot] = values_data(b, c, x, from, count);
    if (slots[c->slot] == NULL) return false;
  }
  return true;
}

void vtl_dfw_check_texts(vtl_dfw_binding* binding) {
  if (binding->ok) {
    if (binding->by_writer) {
      walk_texts(binding, ask_string, visit_string);
    } else {
      walk_texts(binding, ask_bytes, visit_bytes);
    }
  }
  binding->checked = true;
}

bool vtl_dfw_read_deferred(vtl_dfw_binding* binding) {
  if (!binding->deferred) return false;
  binding->deferred = false;
  for (dfw_pending* p = binding->first; p != NULL && binding->ok; p = p->next) {
    for (R_xlen_t k = 0; k < p->n; k++) {
      dfw_text* t = &p->texts[k];
      if (t->data != kDeferredText) continue;
      if (!read_text(binding, p->strings[k], t)) {
        binding->ok = false;
        break;
      }
      visit_bytes(binding, p, k);
    }
  }
  return true;
}

vtl_dfw_binding* vtl_dfw_binding_new(void) {
  return (vtl_dfw_binding*)calloc(1, sizeof(vtl_dfw_binding));
}

void vtl_dfw_binding_release(const vtl_dfw_binding* binding) {
  const dfw_arena* a = &binding->arena;
  if (a->current == NULL) return;
  for (const dfw_block* block = a->first;; block = block->next) {
    const char* start = (const char*)(block + 1);
    if (block == a->current) {
      vtl_cache_release(start, (size_t)(a->at - start));
      return;
    }
    vtl_cache_release(start, block->size);
  }
}

void vtl_dfw_binding_free(vtl_dfw_binding* binding) {
  if (binding == NULL) return;
  arena_free(&binding->arena);
  free(binding);
}

void vtl_dfw_bind(const vtl_dfw_plan* plan, SEXP frame, R_xlen_t from, R_xlen_t count,
                  bool texts_now, vtl_dfw_binding* binding) {
  arena_reset(&binding->arena);
  binding->first = binding->last = NULL;
  binding->checked = false;
  binding->native_utf8 = vtl_native_is_utf8();
  binding->char_offset = vtl_char_offset();
  binding->by_writer = !texts_now && binding->char_offset >= 0;
  binding->deferred = false;
  binding->na_string = NA_STRING;
  binding->row_names_seen = NULL;
  // A translated text lies in the arena, which each batch takes anew.
  memset(binding->cached, 0, sizeof binding->cached);
  binding->slots = (const void**)take(&binding->arena, (size_t)plan->slots * sizeof(void*));
  binding->ok = binding->slots != NULL &&
                bind_rows(binding, plan, frame, from, count, false, binding->slots) &&
                (binding->by_writer || walk_texts(binding, ask_string, visit_string));
}

// ---- rows -------------------------------------------------------------------

static const uint64_t kInt64NaBits = 0x8000000000000000ULL;

// vtl_bytes_reserve(), with the common case (room enough) inline.
static inline bool has_room(vtl_bytes* out, size_t more) {
  return out->capacity - out->size >= more || vtl_bytes_reserve(out, more);
}

static bool real_is_na(double d) {
  // R's NA_real_: a NaN whose low word is 1954 (R_IsNA, without calling R).
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return isnan(d) && (uint32_t)bits == 1954;
}

static uint64_t int64_bits(const void* data, R_xlen_t i) {
  uint64_t bits;
  memcpy(&bits, (const double*)data + i, sizeof bits);
  return bits;
}

// Element i of a column whose memory is data (as bound for it).
static inline bool is_na(const dfw_column* c, const void* data, R_xlen_t i) {
  switch (c->source) {
    case SRC_LOGICAL:
    case SRC_INT:
    case SRC_FACTOR: return ((const int*)data)[i] == NA_INTEGER;
    case SRC_REAL: return real_is_na(((const double*)data)[i]);
    case SRC_INT64: return int64_bits(data, i) == kInt64NaBits;
    default: return ((const dfw_text*)data)[i].data == NULL;
  }
}

// A numeric column's value as a double, as upb's way reads numbers.
static double number(const dfw_column* c, const void* data, R_xlen_t i) {
  switch (c->source) {
    case SRC_INT: return ((const int*)data)[i];
    case SRC_INT64: return (double)(int64_t)int64_bits(data, i);
    default: return ((const double*)data)[i];
  }
}

// Whether a bound text may be written: neither the gate nor the check of
// its bytes refused it, and it has been read.
static bool text_ok(const dfw_text* t) {
  return t->data != kRefusedText && t->data != kDeferredText;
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
static bool int64_value(const dfw_column* c, const void* data, R_xlen_t i, uint64_t* out) {
  if (c->source == SRC_INT64) {
    uint64_t bits = int64_bits(data, i);
    if (!c->is_signed && (int64_t)bits < 0) return false;
    *out = bits;
    return true;
  }
  if (c->source == SRC_TEXT) {
    const dfw_text* t = &((const dfw_text*)data)[i];
    return text_ok(t) && parse_decimal(t->data, c->is_signed, out);
  }
  double d = number(c, data, i);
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

static bool enum_value(const dfw_column* c, const void* data, R_xlen_t i, int32_t* out) {
  if (c->source == SRC_FACTOR) {
    int code = ((const int*)data)[i];
    if (code < 1 || code > c->levels || !c->level_ok[code - 1]) return false;
    *out = c->level_numbers[code - 1];
    return true;
  }
  if (c->source == SRC_TEXT) {
    const dfw_text* t = &((const dfw_text*)data)[i];
    if (!text_ok(t)) return false;
    const upb_EnumValueDef* v = upb_EnumDef_FindValueByNameWithSize(c->enum_def, t->data, t->len);
    if (v == NULL) return false;
    *out = upb_EnumValueDef_Number(v);
    return true;
  }
  double d = number(c, data, i);
  if (!is_whole(d, -2147483648.0, 2147483647.0)) return false;
  *out = (int32_t)d;
  return !c->closed || upb_EnumDef_CheckNumber(c->enum_def, *out);
}

// A time's seconds and nanos, as upb's way splits and checks them.
static bool time_value(const dfw_column* c, const void* data, R_xlen_t i, int64_t* seconds,
                       int32_t* nanos) {
  if (c->nanos) {
    int64_t total = (int64_t)int64_bits(data, i);
    int64_t s = total / 1000000000, n = total % 1000000000;
    if (c->timestamp && n < 0) {
      s -= 1;
      n += 1000000000;
    }
    *seconds = s;
    *nanos = (int32_t)n;
  } else {
    double value = number(c, data, i) * c->time_unit;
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

// Room a tag and a piece's first length byte need: put_tag() copies 8 bytes.
enum { kTagRoom = 16 };

static VTL_INLINE unsigned char* put_tag(unsigned char* p, const dfw_column* c) {
  memcpy(p, c->tag, sizeof c->tag);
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
static VTL_INLINE bool close_length(vtl_bytes* out, size_t at) {
  size_t body = out->size - at - 1;
  if (body < 128) {
    out->data[at] = (unsigned char)body;
    return true;
  }
  unsigned char prefix[10];
  int n = put_varint(prefix, body);
  if (n > 1) {
    if (!has_room(out, (size_t)n - 1)) return false;
    memmove(out->data + at + n, out->data + at + 1, body);
    out->size += (size_t)n - 1;
  }
  memcpy(out->data + at, prefix, (size_t)n);
  return true;
}

// Writes element i of a scalar column's value (no tag) at p, which has room
// for a 10-byte varint; *zero tells the default value. NULL when the
// value is left to upb's way. Strings, times and frames are not scalars.
static VTL_INLINE unsigned char* put_scalar(const dfw_column* c, const void* data, R_xlen_t i,
                                 unsigned char* p, bool* zero) {
  uint64_t u = 0;
  switch (c->kind) {
    case K_BOOL: {
      *zero = ((const int*)data)[i] == 0;
      *p++ = *zero ? 0 : 1;
      return p;
    }
    case K_INT32:
    case K_SINT32:
    case K_UINT32:
    case K_FIXED32: {
      double d = number(c, data, i);
      if (c->is_signed ? !is_whole(d, -2147483648.0, 2147483647.0)
                       : !is_whole(d, 0, 4294967295.0)) {
        return NULL;
      }
      int32_t s = c->is_signed ? (int32_t)d : 0;
      uint32_t v = c->is_signed ? (uint32_t)s : (uint32_t)d;
      *zero = v == 0;
      if (c->kind == K_INT32) return p + put_varint(p, (uint64_t)(int64_t)s);
      if (c->kind == K_SINT32) {
        return p + put_varint(p, (uint32_t)(((uint32_t)s << 1) ^ (uint32_t)(s >> 31)));
      }
      if (c->kind == K_UINT32) return p + put_varint(p, v);
      return put_fixed32(p, v);
    }
    case K_INT64:
    case K_SINT64:
    case K_FIXED64: {
      if (!int64_value(c, data, i, &u)) return NULL;
      *zero = u == 0;
      if (c->kind == K_INT64) return p + put_varint(p, u);
      if (c->kind == K_SINT64) return p + put_varint(p, (u << 1) ^ (uint64_t)((int64_t)u >> 63));
      return put_fixed64(p, u);
    }
    case K_FLOAT: {
      double d = number(c, data, i);
      if (isfinite(d) && fabs(d) >= kFloatOverflow) return NULL;
      float f = (float)d;
      uint32_t bits;
      memcpy(&bits, &f, sizeof bits);
      *zero = bits == 0;
      return put_fixed32(p, bits);
    }
    case K_DOUBLE: {
      double d = number(c, data, i);
      memcpy(&u, &d, sizeof u);
      *zero = u == 0;
      return put_fixed64(p, u);
    }
    case K_ENUM: {
      int32_t v;
      if (!enum_value(c, data, i, &v)) return NULL;
      *zero = v == 0;
      return p + put_varint(p, (uint64_t)(int64_t)v);
    }
    default: return NULL;
  }
}

// Copies n bytes of text to p: a short text (most are) in two overlapping
// moves, without a call.
static inline void copy_text(unsigned char* p, const char* text, size_t n) {
  if (n > 32) {
    memcpy(p, text, n);
  } else if (n >= 16) {
    memcpy(p, text, 16);
    memcpy(p + n - 16, text + n - 16, 16);
  } else if (n >= 8) {
    memcpy(p, text, 8);
    memcpy(p + n - 8, text + n - 8, 8);
  } else if (n >= 4) {
    memcpy(p, text, 4);
    memcpy(p + n - 4, text + n - 4, 4);
  } else if (n > 0) {
    p[0] = (unsigned char)text[0];
    p[n / 2] = (unsigned char)text[n / 2];
    p[n - 1] = (unsigned char)text[n - 1];
  }
}

// Appends a text as string field c: its tag and bytes, the empty string
// left out unless kept. False when upb's way takes the row.
static VTL_INLINE bool put_text(const dfw_column* c, const dfw_text* t, bool keep_zero, vtl_bytes* out) {
  if (!text_ok(t)) return false;
  if (t->len == 0 && !keep_zero) return true;
  if (!has_room(out, t->len + 16)) return false;
  unsigned char* p = put_tag(out->data + out->size, c);
  p += put_varint(p, t->len);
  copy_text(p, t->data, t->len);
  out->size = (size_t)(p + t->len - out->data);
  return true;
}

// Appends element i of a column as a field: its tag and value, the zero
// left out unless kept. False when upb's way takes the row.
static VTL_INLINE bool put_field(const dfw_column* c, const void* data, R_xlen_t i, bool keep_zero,
                      vtl_bytes* out) {
  if (c->kind == K_STRING) return put_text(c, &((const dfw_text*)data)[i], keep_zero, out);
  // Room for the tag and a 10-byte varint.
  if (!has_room(out, 16)) return false;
  unsigned char* start = out->data + out->size;
  bool zero = false;
  unsigned char* p = put_scalar(c, data, i, put_tag(start, c), &zero);
  if (p == NULL) return false;
  if (!zero || keep_zero) out->size += (size_t)(p - start);
  return true;
}

// A column of a cell's values: the column, with the source and levels of
// the cell's vector.
static dfw_column cell_values(const dfw_column* c, const dfw_cell* cell) {
  dfw_column values = *c;
  values.source = cell->source;
  values.level_numbers = cell->level_numbers;
  values.level_ok = cell->level_ok;
  values.levels = cell->levels;
  return values;
}

// A repeated scalar field's values, packed where upb packs them.
static bool write_values(const dfw_column* c, const dfw_cell* cell, vtl_bytes* out) {
  if (cell->length == 0) return true;
  dfw_column values = cell_values(c, cell);
  if (!c->packed) {
    for (R_xlen_t k = 0; k < cell->length; k++) {
      if (is_na(&values, cell->data, k) || !put_field(&values, cell->data, k, true, out)) {
        return false;
      }
    }
    return true;
  }
  if (!has_room(out, kTagRoom)) return false;
  size_t mark = out->size;
  out->size = (size_t)(put_tag(out->data + mark, c) - out->data) + 1;
  for (R_xlen_t k = 0; k < cell->length; k++) {
    if (is_na(&values, cell->data, k) || !has_room(out, 16)) return false;
    bool zero;
    unsigned char* p = put_scalar(&values, cell->data, k, out->data + out->size, &zero);
    if (p == NULL) return false;
    out->size = (size_t)(p - out->data);
  }
  return close_length(out, mark + c->tag_len);
}

// Maps larger than this take upb's way (their order is sorted on the stack).
enum { kMaxMapEntries = 64 };

// A map key parsed from its text, as upb's way parses it.
struct map_key {
  const dfw_text* text;
  uint64_t bits;  // numbers (signed ones as their two's complement), bools
};

static bool parse_key(const dfw_column* key, const dfw_text* text, map_key* out) {
  out->text = text;
  out->bits = 0;
  switch (key->kind) {
    case K_STRING: return true;
    case K_BOOL:
      if (strcmp(text->data, "true") == 0) {
        out->bits = 1;
        return true;
      }
      return strcmp(text->data, "false") == 0;
    default: {
      bool is64 = key->kind == K_INT64 || key->kind == K_SINT64 || key->kind == K_FIXED64;
      if (!parse_decimal(text->data, key->is_signed, &out->bits)) return false;
      if (is64) return true;
      if (key->is_signed) {
        int64_t v = (int64_t)out->bits;
        return v >= INT32_MIN && v <= INT32_MAX;
      }
      return out->bits <= UINT32_MAX;
    }
  }
}

// upb's deterministic order: numbers by value, false before true, strings
// bytewise with a prefix first.
static int compare_keys(const dfw_column* key, const map_key* a, const map_key* b) {
  if (key->kind == K_STRING) {
    // Keys are short: bytes compared here, without a call.
    size_t alen = a->text->len, blen = b->text->len, n = alen < blen ? alen : blen;
    const unsigned char* x = (const unsigned char*)a->text->data;
    const unsigned char* y = (const unsigned char*)b->text->data;
    for (size_t k = 0; k < n; k++) {
      if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
    }
    return (alen > blen) - (alen < blen);
  }
  if (key->is_signed) return ((int64_t)a->bits > (int64_t)b->bits) - ((int64_t)a->bits < (int64_t)b->bits);
  return (a->bits > b->bits) - (a->bits < b->bits);
}

// A map's entries in key order; each entry writes its key and value, zero
// or not, as upb writes map entries. A key given twice takes upb's way.
static bool write_map(const dfw_column* c, const dfw_cell* cell, vtl_bytes* out) {
  R_xlen_t n = cell->length;
  if (n == 0) return true;
  if (n > kMaxMapEntries) return false;
  const dfw_column* key = &c->entry[0];
  dfw_column value = cell_values(&c->entry[1], cell);
  map_key keys[kMaxMapEntries];
  int order[kMaxMapEntries];
  for (int k = 0; k < (int)n; k++) {
    const dfw_text* text = &cell->keys[k];
    if (text->data == NULL || !text_ok(text) || !parse_key(key, text, &keys[k])) {
      return false;
    }
    if (is_na(&value, cell->data, k)) return false;
    int at = k;
    while (at > 0 && compare_keys(key, &keys[order[at - 1]], &keys[k]) > 0) {
      order[at] = order[at - 1];
      at--;
    }
    if (at > 0 && compare_keys(key, &keys[order[at - 1]], &keys[k]) == 0) return false;
    order[at] = k;
  }
  for (int k = 0; k < (int)n; k++) {
    int e = order[k];
    if (!has_room(out, kTagRoom + 16)) return false;
    size_t mark = out->size;
    out->size = (size_t)(put_tag(out->data + mark, c) - out->data) + 1;
    if (key->kind == K_STRING) {
      if (!put_text(key, keys[e].text, true, out)) return false;
    } else {
      unsigned char* p = put_tag(out->data + out->size, key);
      uint64_t bits = keys[e].bits;
      switch (key->kind) {
        case K_SINT32: {
          int32_t s = (int32_t)bits;
          p += put_varint(p, (uint32_t)(((uint32_t)s << 1) ^ (uint32_t)(s >> 31)));
          break;
        }
        case K_SINT64: p += put_varint(p, (bits << 1) ^ (uint64_t)((int64_t)bits >> 63)); break;
        case K_FIXED32: p = put_fixed32(p, (uint32_t)bits); break;
        case K_FIXED64: p = put_fixed64(p, bits); break;
        case K_UINT32: p += put_varint(p, (uint32_t)bits); break;
        default: p += put_varint(p, bits);  // int32 sign-extended, int64, uint64, bool
      }
      out->size = (size_t)(p - out->data);
    }
    if (!put_field(&value, cell->data, e, true, out) || !close_length(out, mark + c->tag_len)) {
      return false;
    }
  }
  return true;
}

static bool write_fields(const vtl_dfw_plan* plan, R_xlen_t i, bool top, vtl_bytes* out,
                         int* given, const void* const* slots);

// A repeated message field's rows, each a message, in order.
static bool write_frames(const dfw_column* c, const dfw_cell* cell, vtl_bytes* out) {
  const void* const* slots = (const void* const*)cell->data;
  size_t start = out->size;
  for (R_xlen_t r = 0; r < cell->length; r++) {
    // Rows past what a message holds are upb's way's to refuse, before
    // they take memory here (a frame of no columns may claim many rows).
    if (out->size - start > kMaxMessageBytes) return false;
    if (!has_room(out, kTagRoom)) return false;
    size_t mark = out->size;
    out->size = (size_t)(put_tag(out->data + mark, c) - out->data) + 1;
    int sub_given = 0;
    if (!write_fields(c->frame, r, true, out, &sub_given, slots) ||
        !close_length(out, mark + c->tag_len)) {
      return false;
    }
  }
  return true;
}

// A Timestamp or Duration: seconds and nanos, the zeros left out.
static bool write_time(const dfw_column* c, const void* data, R_xlen_t i, vtl_bytes* out) {
  if (!has_room(out, 32)) return false;
  int64_t seconds;
  int32_t nanos;
  if (!time_value(c, data, i, &seconds, &nanos)) return false;
  unsigned char* p = put_tag(out->data + out->size, c);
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
  out->size = (size_t)(p - out->data);
  return true;
}

// Appends the fields of row i of a frame whose columns' memory is bound in
// slots (the top frame's, a nested one's or a cell's); *given counts the
// columns that gave a value (a nested row with none is an absent message).
static bool write_fields(const vtl_dfw_plan* plan, R_xlen_t i, bool top, vtl_bytes* out,
                         int* given, const void* const* slots) {
  int count = 0, required = 0;
  uint64_t oneofs_set = 0;
  for (int k = 0; k < plan->count; k++) {
    const dfw_column* c = &plan->columns[k];
    if (c->kind == K_FRAME) {
      size_t mark = out->size;
      if (!has_room(out, kTagRoom)) return false;
      out->size = (size_t)(put_tag(out->data + mark, c) - out->data) + 1;
      int sub_given = 0;
      if (!write_fields(c->frame, i, false, out, &sub_given, slots)) return false;
      if (sub_given == 0) {
        out->size = mark;
        continue;
      }
      if (!close_length(out, mark + c->tag_len)) return false;
    } else if (c->cells != CELLS_NONE) {
      const dfw_cell* cell = &((const dfw_cell*)slots[c->slot])[i];
      if (cell->state == CELL_NULL) continue;
      if (cell->state != CELL_OK) return false;
      bool ok = c->cells == CELLS_VALUES ? write_values(c, cell, out)
                : c->cells == CELLS_MAP  ? write_map(c, cell, out)
                                         : write_frames(c, cell, out);
      if (!ok) return false;
    } else {
      const void* data = slots[c->slot];
      if (is_na(c, data, i)) continue;
      if (c->kind == K_PRESENT) {
        if (((const int*)data)[i] == TRUE) count++;
        continue;
      }
      // Fields without presence leave out their zero, as upb does.
      bool ok = c->kind == K_TIME ? write_time(c, data, i, out)
                                  : put_field(c, data, i, c->presence, out);
      if (!ok) return false;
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

bool vtl_dfw_row(const vtl_dfw_plan* plan, const vtl_dfw_binding* binding, R_xlen_t r,
                 bool delimited, vtl_bytes* out) {
  if (!binding->ok || !binding->checked) return false;
  size_t mark = out->size;
  if (delimited) {
    if (!has_room(out, 1)) return false;
    out->size++;
  }
  int given = 0;
  bool ok = write_fields(plan, r, true, out, &given, binding->slots) &&
            out->size - mark - (delimited ? 1 : 0) <= kMaxMessageBytes &&
            (!delimited || close_length(out, mark));
  if (!ok) out->size = mark;
  return ok;
}
