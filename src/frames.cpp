// Data frames built from decoded messages: the plan of a type's columns,
// and the fills that write rows into them a batch at a time, nested frames
// and list cells included. Calls the ground floor and to_r.cpp.
#include "frames.h"
#include "plain.h"

static SEXP keep(frame_state* s, SEXP x) {
  PROTECT(x);
  MARK_NOT_MUTABLE(x);
  s->holder = Rf_cons(x, s->holder);
  REPROTECT(s->holder, s->holder_index);
  UNPROTECT(1);
  return x;
}

// Records a failure that belongs to no field, at row.
static void fail_frame(frame_state* s, int kind, R_xlen_t row) {
  s->ctx->fail_kind = kind;
  s->ctx->fail_field = NULL;
  s->fail_row = row;
}

// R's cost of a vector of n elements of width bytes, as R allocates it: a
// 48-byte header, and the data in R's classes for small vectors (8 bytes at
// least: an empty raw vector takes 56), else rounded up to 8 bytes; and of
// a data frame's attributes beyond its column list.
double vector_bytes(R_xlen_t n, size_t width) {
  // The small classes by the data's 8-byte units, rounded up.
  static const unsigned char small[17] = {8,   8,   16,  32,  32,  48,  48,  64, 64,
                                          128, 128, 128, 128, 128, 128, 128, 128};
  double data = (double)n * (double)width;
  if (data <= 128) return 48.0 + small[((size_t)data + 7) / 8];
  return 48.0 + ceil(data / 8) * 8;
}

// R's cost of one string or bytes value of size bytes: a string (with its
// NUL, and as base64 text for bytes when asked) or a raw vector.
double text_bytes(const vtl_build_ctx* ctx, upb_CType type, size_t size) {
  if (type == kUpb_CType_Bytes && !ctx->bytes_base64) return vector_bytes((R_xlen_t)size, 1);
  double chars = type == kUpb_CType_Bytes ? 4 * ceil((double)size / 3) : (double)size;
  return vector_bytes((R_xlen_t)chars + 1, 1);
}

// R's cost of one element of a repeated field or map value beyond its slot
// in the cell's vector: a string or raw vector of its own, or for a
// message (a well-known type), at least one vector.
static double element_bytes(const vtl_build_ctx* ctx, const upb_FieldDef* f,
                            upb_MessageValue value) {
  upb_CType type = upb_FieldDef_CType(f);
  if (type == kUpb_CType_String || type == kUpb_CType_Bytes) {
    return text_bytes(ctx, type, value.str_val.size);
  }
  return type == kUpb_CType_Message ? vector_bytes(0, 1) : 0;
}

// R's cost of a repeated field's or a map's cell of count elements: the
// vector (a map's names besides), and each element's own vectors.
static double cell_bytes(const vtl_build_ctx* ctx, const frame_column* c,
                         upb_MessageValue value, size_t count) {
  const upb_FieldDef* f = c->field;
  double bytes = vector_bytes((R_xlen_t)count, sizeof(SEXP));
  if (c->kind == COLUMN_MAP) {
    const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
    const upb_FieldDef* key_field = upb_MessageDef_FindFieldByNumber(entry, 1);
    const upb_FieldDef* value_field = upb_MessageDef_FindFieldByNumber(entry, 2);
    bool text_keys = upb_FieldDef_CType(key_field) == kUpb_CType_String;
    bytes += vector_bytes((R_xlen_t)count, sizeof(SEXP));
    size_t iter = kUpb_Map_Begin;
    while (upb_MapIterator_Next(value.map_val, &iter)) {
      // Keys other than strings become their decimal text (at most 20 digits).
      size_t key_size = text_keys ? upb_MapIterator_Key(value.map_val, iter).str_val.size : 20;
      bytes += vector_bytes((R_xlen_t)key_size + 1, 1) +
               element_bytes(ctx, value_field, upb_MapIterator_Value(value.map_val, iter));
    }
    return bytes;
  }
  upb_CType type = upb_FieldDef_CType(f);
  if (type == kUpb_CType_String || type == kUpb_CType_Bytes || type == kUpb_CType_Message) {
    for (size_t e = 0; e < count; e++) {
      bytes += element_bytes(ctx, f, upb_Array_Get(value.array_val, e));
    }
  }
  return bytes;
}
static size_t element_width(SEXPTYPE type) {
  return type == LGLSXP || type == INTSXP ? sizeof(int) : type == RAWSXP ? 1 : sizeof(SEXP);
}
static const double kFrameAttributeBytes = 200;

// Counts bytes of R objects about to be made; false, with the failure
// recorded at row, once they would pass the call's ceiling.
bool charge(frame_state* s, double bytes, R_xlen_t row) {
  s->r_bytes += bytes;
  if (s->r_bytes <= s->r_limit) return true;
  fail_frame(s, VTL_FAIL_MEMORY, row);
  return false;
}

// Messages that are not well-known types become nested data frames.
static bool plain_message(const upb_MessageDef* sub) {
  return sub != NULL && vtl_well_known(sub) == kUpb_WellKnown_Unspecified;
}

// The fields of m whose values would be nested data frames, were none of
// them cut: singular plain messages with fields.
static bool nests(const upb_FieldDef* f) {
  const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
  return !upb_FieldDef_IsRepeated(f) && plain_message(sub) &&
         upb_MessageDef_FieldCount(sub) > 0;
}

// The extensions of m that the pool knows, in the pool's order.
static const upb_FieldDef** list_extensions(const upb_DefPool* pool,
                                            const upb_MessageDef* m, int* count) {
  size_t n = 0;
  const upb_FieldDef** listed = upb_DefPool_GetAllExtensions(pool, m, &n);
  if (listed == NULL && n > 0) vtl_internal_error("out of memory listing extensions");
  upb_gfree((void*)listed);
  *count = 0;
  if (n == 0) return NULL;
  // upb mallocs the list: it is copied out before R allocates again.
  const upb_FieldDef** exts =
      (const upb_FieldDef**)R_alloc(n, sizeof(const upb_FieldDef*));
  size_t again = 0;
  listed = upb_DefPool_GetAllExtensions(pool, m, &again);
  if (listed == NULL && again > 0) vtl_internal_error("out of memory listing extensions");
  if (again < n) n = again;
  if (n > 0) memcpy(exts, listed, n * sizeof(const upb_FieldDef*));
  upb_gfree((void*)listed);
  *count = (int)n;
  return exts;
}

// Whether target can be reached from `from` through fields that nest (its
// own fields and the pool's extensions of it), `from` itself included. A
// walk with its own work list, so that no schema can exhaust the C stack.
static bool nests_into(const upb_DefPool* pool, const upb_MessageDef* from,
                       const upb_MessageDef* target) {
  int room = 16, count = 1;
  const upb_MessageDef** seen =
      (const upb_MessageDef**)R_alloc((size_t)room, sizeof(const upb_MessageDef*));
  seen[0] = from;
  for (int next = 0; next < count; next++) {
    const upb_MessageDef* m = seen[next];
    if (m == target) return true;
    int nfields = upb_MessageDef_FieldCount(m);
    int nexts = 0;
    const upb_FieldDef** exts = list_extensions(pool, m, &nexts);
    for (int k = 0; k < nfields + nexts; k++) {
      const upb_FieldDef* f = k < nfields ? upb_MessageDef_Field(m, k) : exts[k - nfields];
      if (!nests(f)) continue;
      const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
      bool known = false;
      for (int i = 0; i < count && !known; i++) known = seen[i] == sub;
      if (known) continue;
      if (count == room) {
        const upb_MessageDef** more = (const upb_MessageDef**)R_alloc(
            (size_t)room * 2, sizeof(const upb_MessageDef*));
        memcpy(more, seen, (size_t)room * sizeof(const upb_MessageDef*));
        seen = more;
        room *= 2;
      }
      seen[count++] = sub;
    }
  }
  return false;
}

// A sub-message of a type that leads back to its owner's type would nest
// without end were every level a data frame: those become lists of one-row
// frames. The test depends on the schema alone, so every chunk of a stream
// has the same columns, whatever its rows hold.
static field_reader field_reader_of(const upb_FieldDef* f) {
  field_reader r;
  r.def = f;
  r.presence = upb_FieldDef_HasPresence(f);
  r.mini = upb_FieldDef_IsExtension(f) ? NULL : upb_FieldDef_MiniTable(f);
  r.size = sizeof(void*);
  if (!upb_FieldDef_IsRepeated(f)) {
    switch (upb_FieldDef_CType(f)) {
      case kUpb_CType_Bool: r.size = 1; break;
      case kUpb_CType_Float:
      case kUpb_CType_Int32:
      case kUpb_CType_UInt32:
      case kUpb_CType_Enum: r.size = 4; break;
      case kUpb_CType_Double:
      case kUpb_CType_Int64:
      case kUpb_CType_UInt64: r.size = 8; break;
      case kUpb_CType_String:
      case kUpb_CType_Bytes: r.size = sizeof(upb_StringView); break;
      case kUpb_CType_Message: break;
    }
  }
  return r;
}

static frame_column plan_column(const upb_DefPool* pool, const upb_MessageDef* owner,
                                const upb_FieldDef* f) {
  frame_column c;
  c.field = f;
  c.sub = upb_FieldDef_MessageSubDef(f);
  c.sub_plan = NULL;
  c.presence = upb_FieldDef_HasPresence(f);
  c.reader = field_reader_of(f);
  c.value_kind = -1;
  c.value_type = NILSXP;
  c.classed = NULL;
  c.null_as_na = !upb_FieldDef_IsRepeated(f) && c.sub != NULL &&
                 vtl_well_known(c.sub) == kUpb_WellKnown_Value;
  if (upb_FieldDef_IsMap(f)) {
    c.kind = COLUMN_MAP;
  } else if (upb_FieldDef_IsRepeated(f)) {
    c.kind = plain_message(c.sub) ? COLUMN_FRAMES : COLUMN_REPEATED;
  } else if (nests(f)) {
    c.kind = nests_into(pool, c.sub, owner) ? COLUMN_CELLS : COLUMN_NESTED;
  } else {
    c.kind = COLUMN_VALUES;
  }
  return c;
}

static bool is_field_name(const upb_MessageDef* m, const char* name) {
  int nfields = upb_MessageDef_FieldCount(m);
  for (int k = 0; k < nfields; k++) {
    if (strcmp(upb_FieldDef_Name(upb_MessageDef_Field(m, k)), name) == 0) return true;
  }
  return false;
}

// "<oneof>_case", with one more "_" for as long as a field has that name.
static SEXP case_column_name(const upb_MessageDef* m, const upb_OneofDef* o) {
  const char* oneof = upb_OneofDef_Name(o);
  size_t base = strlen(oneof) + 5;
  size_t room = base + (size_t)upb_MessageDef_FieldCount(m) + 1;
  char* name = R_alloc(room, 1);
  snprintf(name, room, "%s_case", oneof);
  size_t len = base;
  while (is_field_name(m, name) && len + 1 < room) {
    name[len++] = '_';
    name[len] = '\0';
  }
  return Rf_mkCharCE(name, CE_UTF8);
}

static SEXP extension_column_name(const upb_FieldDef* f) {
  const char* full = upb_FieldDef_FullName(f);
  size_t len = strlen(full) + 3;
  char* text = R_alloc(len, 1);
  snprintf(text, len, "[%s]", full);
  return Rf_mkCharCE(text, CE_UTF8);
}

// Whether every row that has a message of this plan's type shows it in
// some column: a list column (its cell is no longer NULL), or a value
// column of a field without presence under "defaults".
static bool always_shows(const frame_state* s, const frame_plan* plan) {
  for (int k = 0; k < plan->column_count; k++) {
    const frame_column* c = &plan->columns[k];
    if ((c->kind != COLUMN_VALUES && c->kind != COLUMN_NESTED && c->kind != COLUMN_CELLS) ||
        (c->kind == COLUMN_VALUES && !c->presence && s->ctx->defaults)) {
      return true;
    }
  }
  return false;
}

frame_plan* plan_for(frame_state* s, const upb_MessageDef* m) {
  for (frame_plan* p = s->plans; p != NULL; p = p->next) {
    if (p->type == m) return p;
  }
  frame_plan* plan = (frame_plan*)R_alloc(1, sizeof(frame_plan));
  plan->type = m;
  int nfields = upb_MessageDef_FieldCount(m);
  int nexts = 0;
  const upb_FieldDef** exts = list_extensions(s->ctx->pool, m, &nexts);
  plan->column_count = nfields + nexts;
  plan->columns =
      (frame_column*)R_alloc((size_t)plan->column_count + 1, sizeof(frame_column));
  plan->empty_cells = (SEXP*)R_alloc((size_t)plan->column_count + 1, sizeof(SEXP));
  for (int k = 0; k < plan->column_count; k++) {
    const upb_FieldDef* f = k < nfields ? upb_MessageDef_Field(m, k) : exts[k - nfields];
    frame_column* c = &plan->columns[k];
    *c = plan_column(s->ctx->pool, m, f);
    plan->empty_cells[k] = NULL;
    if (c->kind != COLUMN_VALUES) continue;
    c->value_kind = vtl_value_kind(f);
    c->value_type = vtl_value_type(s->ctx, f);
    SEXP classed = PROTECT(Rf_allocVector(c->value_type, 0));
    vtl_set_class(s->ctx, f, classed);
    if (ATTRIB(classed) != R_NilValue) c->classed = keep(s, classed);
    UNPROTECT(1);
  }
  plan->absent = NULL;
  plan->absent_rows = 0;
  plan->row_bytes = -1;
  plan->present_names = NULL;
  plan->partial = false;
  plan->always_shows = always_shows(s, plan);

  int noneofs = upb_MessageDef_OneofCount(m);
  plan->oneofs =
      (const upb_OneofDef**)R_alloc((size_t)noneofs + 1, sizeof(const upb_OneofDef*));
  plan->oneof_count = 0;
  for (int k = 0; k < noneofs; k++) {
    const upb_OneofDef* o = upb_MessageDef_Oneof(m, k);
    if (!upb_OneofDef_IsSynthetic(o)) plan->oneofs[plan->oneof_count++] = o;
  }

  SEXP member_names = keep(s, Rf_allocVector(STRSXP, nfields));
  for (int k = 0; k < nfields; k++) {
    SET_STRING_ELT(member_names, k,
                   Rf_mkCharCE(upb_FieldDef_Name(upb_MessageDef_Field(m, k)), CE_UTF8));
  }
  SEXP names =
      keep(s, Rf_allocVector(STRSXP, (R_xlen_t)plan->column_count + plan->oneof_count));
  for (int k = 0; k < nfields; k++) SET_STRING_ELT(names, k, STRING_ELT(member_names, k));
  for (int k = 0; k < nexts; k++) {
    SET_STRING_ELT(names, nfields + k, extension_column_name(exts[k]));
  }
  for (int k = 0; k < plan->oneof_count; k++) {
    SET_STRING_ELT(names, plan->column_count + k, case_column_name(m, plan->oneofs[k]));
  }
  plan->member_names = member_names;
  plan->names = names;
  plan->next = s->plans;
  s->plans = plan;
  return plan;
}

// A plan of the wanted columns of plan alone (and the case columns of the
// oneofs that keep a member), for the top level of a call that selects
// fields; the type's own plan stays whole for where it nests.
frame_plan* plan_subset(frame_state* s, const frame_plan* plan, const bool* wanted) {
  frame_plan* sub = (frame_plan*)R_alloc(1, sizeof(frame_plan));
  *sub = *plan;
  sub->next = NULL;
  sub->absent = NULL;
  sub->absent_rows = 0;
  sub->row_bytes = -1;
  sub->present_names = NULL;
  sub->partial = true;
  sub->columns = (frame_column*)R_alloc((size_t)plan->column_count + 1, sizeof(frame_column));
  sub->empty_cells = (SEXP*)R_alloc((size_t)plan->column_count + 1, sizeof(SEXP));
  sub->oneofs =
      (const upb_OneofDef**)R_alloc((size_t)plan->oneof_count + 1, sizeof(const upb_OneofDef*));
  int* name_at = (int*)R_alloc((size_t)plan->column_count + plan->oneof_count + 1, sizeof(int));
  sub->column_count = 0;
  for (int j = 0; j < plan->column_count; j++) {
    if (!wanted[j]) continue;
    name_at[sub->column_count] = j;
    sub->empty_cells[sub->column_count] = NULL;
    sub->columns[sub->column_count++] = plan->columns[j];
  }
  sub->oneof_count = 0;
  for (int o = 0; o < plan->oneof_count; o++) {
    bool kept = false;
    for (int j = 0; j < sub->column_count && !kept; j++) {
      kept = upb_FieldDef_ContainingOneof(sub->columns[j].field) == plan->oneofs[o];
    }
    if (!kept) continue;
    name_at[sub->column_count + sub->oneof_count] = plan->column_count + o;
    sub->oneofs[sub->oneof_count++] = plan->oneofs[o];
  }
  int width = sub->column_count + sub->oneof_count;
  SEXP names = keep(s, Rf_allocVector(STRSXP, width));
  for (int k = 0; k < width; k++) SET_STRING_ELT(names, k, STRING_ELT(plan->names, name_at[k]));
  sub->names = names;
  sub->always_shows = always_shows(s, sub);
  return sub;
}

static SEXP build_frame(frame_state* s, const frame_plan* plan,
                        const upb_Message* const* rows, int64_t n);

frame_plan* column_plan(frame_state* s, const frame_column* c) {
  return c->sub_plan != NULL ? c->sub_plan : plan_for(s, c->sub);
}

// The element width of a column's vector: values by their R type; lists
// and case columns hold pointers.
static size_t column_width(const frame_column* c) {
  if (c == NULL || c->kind != COLUMN_VALUES) return sizeof(SEXP);
  return element_width(c->value_type);
}

// What one row of type m costs R in its columns, every nested frame made:
// the part of a frame that follows from the schema alone. NaN when the C
// stack cannot go deeper.

static double row_bytes(frame_state* s, const frame_column* c) {
  if (!vtl_stack_ok()) return R_NaN;
  return plan_row_bytes(s, column_plan(s, c));
}

double plan_row_bytes(frame_state* s, frame_plan* plan) {
  if (plan->row_bytes >= 0) return plan->row_bytes;
  double bytes = (double)plan->oneof_count * sizeof(SEXP);
  for (int j = 0; j < plan->column_count; j++) {
    const frame_column* c = &plan->columns[j];
    bytes += c->kind == COLUMN_NESTED ? row_bytes(s, c) : (double)column_width(c);
  }
  if (!ISNAN(bytes)) plan->row_bytes = bytes;
  return bytes;
}

// Names, row names and class of a data frame of n rows, stored as R's own
// setters store them (in that order; row names compact, c(NA, -n)). The
// pairs are made here: Rf_setAttrib() would make new compact row names
// for every frame, where the frames of a column's cells share theirs.
static void frame_attributes(frame_state* s, const frame_plan* plan, SEXP frame, R_xlen_t n) {
  SEXP row_names = n < kSharedRowNames ? s->row_names[n] : NULL;
  if (row_names == NULL) {
    row_names = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(row_names)[0] = NA_INTEGER;
    INTEGER(row_names)[1] = -(int)n;
    if (n < kSharedRowNames) s->row_names[n] = keep(s, row_names);
  } else {
    PROTECT(row_names);
  }
  SEXP attributes = PROTECT(Rf_list3(plan->names, row_names, s->frame_class));
  SET_TAG(attributes, R_NamesSymbol);
  SET_TAG(CDR(attributes), R_RowNamesSymbol);
  SET_TAG(CDDR(attributes), R_ClassSymbol);
  SET_ATTRIB(frame, attributes);
  SET_OBJECT(frame, 1);
  UNPROTECT(2);
}

// The fill of a frame of n rows of a plan's columns, every row still to be
// written; NULL on failure. Leaves the frame unprotected.
frame_fill* fill_start_plan(frame_state* s, const frame_plan* plan, int64_t n) {
  if (n > INT_MAX) {
    fail_frame(s, VTL_FAIL_FRAME, 0);
    return NULL;
  }
  int width = plan->column_count + plan->oneof_count;
  if (!charge(s, vector_bytes(width, sizeof(SEXP)) + kFrameAttributeBytes, 0)) return NULL;
  frame_fill* f = (frame_fill*)vtl_scratch_take(&s->fills, sizeof(frame_fill));
  f->nested = (frame_fill**)vtl_scratch_take(&s->fills,
                                             ((size_t)plan->column_count + 1) * sizeof(frame_fill*));
  f->present = NULL;
  f->present_needed = false;
  f->elsewhere = NULL;
  f->finish_elsewhere = NULL;
  f->finish_data = NULL;
  f->plan = plan;
  f->rows = (R_xlen_t)n;
  SEXP frame = PROTECT(Rf_allocVector(VECSXP, width));
  for (int j = 0; j < width; j++) {
    const frame_column* c = j < plan->column_count ? &plan->columns[j] : NULL;
    if (c != NULL) f->nested[j] = NULL;
    if (c != NULL && c->kind == COLUMN_NESTED) continue;  // NULL until there is a frame
    if (!charge(s, vector_bytes(f->rows, column_width(c)), 0)) {
      UNPROTECT(1);
      return NULL;
    }
    SEXP column = c == NULL                     ? Rf_allocVector(STRSXP, f->rows)
                  : c->kind == COLUMN_VALUES ? Rf_allocVector(c->value_type, f->rows)
                                             : Rf_allocVector(VECSXP, f->rows);
    SET_VECTOR_ELT(frame, j, column);
    if (c != NULL && c->classed != NULL) SHALLOW_DUPLICATE_ATTRIB(column, c->classed);
  }
  frame_attributes(s, plan, frame, f->rows);
  UNPROTECT(1);
  f->frame = frame;
  return f;
}

static frame_fill* fill_start(frame_state* s, const frame_plan* plan, int64_t n) {
  // Nesting follows the schema, which may be deep: bounded by the C stack.
  if (!vtl_stack_ok()) {
    fail_frame(s, VTL_FAIL_DEPTH, 0);
    return NULL;
  }
  return fill_start_plan(s, plan, n);
}

// An all-NA vector of n elements (NULL cells for a list) for field f's
// column, or for a oneof case column when f is NULL with type STRSXP;
// shared between the frames of absent rows. NULL on failure.
static SEXP absent_values(frame_state* s, const upb_FieldDef* f, SEXPTYPE type, R_xlen_t n) {
  const void* key = f != NULL && type != VECSXP ? vtl_class_key(s->ctx, f) : NULL;
  for (int k = 0; k < s->absent_count; k++) {
    const absent_vector* a = &s->absent[k];
    if (a->type == type && a->class_key == key && a->rows == n) return a->vector;
  }
  if (!charge(s, vector_bytes(n, element_width(type)), 0)) return NULL;
  SEXP vector = PROTECT(Rf_allocVector(type, n));
  if (type != VECSXP) {
    for (R_xlen_t i = 0; i < n; i++) {
      if (f != NULL) {
        vtl_set_na(s->ctx, f, vector, i);
      } else {
        SET_STRING_ELT(vector, i, NA_STRING);
      }
    }
    if (f != NULL) vtl_set_class(s->ctx, f, vector);
  }
  if (n >= kShareRows && s->absent_count < kAbsentVectors) {
    absent_vector* a = &s->absent[s->absent_count++];
    a->type = type;
    a->class_key = key;
    a->rows = n;
    a->vector = keep(s, vector);
  }
  UNPROTECT(1);
  return vector;
}

// The data frame of n rows of type m where no row has a message: every
// column absent, built of vectors that other absent frames of n rows share,
// so that a sub-message that no row sets costs its columns, not its rows.
// NULL on failure.
// A nested frame whose rows need their presence told: the same columns
// and ".present", TRUE in the rows that have the message (present: a byte
// a row; NULL where no row has it). NULL on failure.
static SEXP with_presence(frame_state* s, frame_plan* plan, SEXP nested, R_xlen_t n,
                          const unsigned char* present) {
  R_xlen_t width = XLENGTH(nested);
  if (!charge(s, vector_bytes(width + 1, sizeof(SEXP)) + vector_bytes(n, sizeof(int)), 0)) {
    return NULL;
  }
  if (plan->present_names == NULL) {
    SEXP names = PROTECT(Rf_allocVector(STRSXP, width + 1));
    for (R_xlen_t k = 0; k < width; k++) SET_STRING_ELT(names, k, STRING_ELT(plan->names, k));
    SET_STRING_ELT(names, width, Rf_mkChar(".present"));
    plan->present_names = keep(s, names);
    UNPROTECT(1);
  }
  SEXP frame = PROTECT(Rf_allocVector(VECSXP, width + 1));
  for (R_xlen_t k = 0; k < width; k++) SET_VECTOR_ELT(frame, k, VECTOR_ELT(nested, k));
  SEXP flags = Rf_allocVector(LGLSXP, n);
  SET_VECTOR_ELT(frame, width, flags);
  int* out = LOGICAL(flags);
  for (R_xlen_t i = 0; i < n; i++) out[i] = present != NULL && present[i];
  DUPLICATE_ATTRIB(frame, nested);
  Rf_setAttrib(frame, R_NamesSymbol, plan->present_names);
  UNPROTECT(1);
  return frame;
}

// Whether a nested frame of this plan gets ".present" even where no row
// needs it.
static bool presence_forced(const frame_state* s, const frame_plan* plan) {
  return s->presence_always && !plan->always_shows;
}

static SEXP absent_nested(frame_state* s, frame_plan* plan, R_xlen_t n);

static SEXP absent_frame(frame_state* s, frame_plan* plan, R_xlen_t n) {
  if (!vtl_stack_ok()) {
    fail_frame(s, VTL_FAIL_DEPTH, 0);
    return NULL;
  }
  if (plan->absent != NULL && plan->absent_rows == n) return plan->absent;
  int width = plan->column_count + plan->oneof_count;
  if (!charge(s, vector_bytes(width, sizeof(SEXP)) + kFrameAttributeBytes, 0)) return NULL;
  SEXP frame = PROTECT(Rf_allocVector(VECSXP, width));
  for (int j = 0; j < width; j++) {
    const frame_column* c = j < plan->column_count ? &plan->columns[j] : NULL;
    SEXP column;
    if (c == NULL) {
      column = absent_values(s, NULL, STRSXP, n);
    } else if (c->kind == COLUMN_NESTED) {
      column = absent_nested(s, column_plan(s, c), n);
    } else if (c->kind == COLUMN_VALUES) {
      column = absent_values(s, c->field, c->value_type, n);
    } else {
      column = absent_values(s, c->field, VECSXP, n);
    }
    if (column == NULL) {
      UNPROTECT(1);
      return NULL;
    }
    SET_VECTOR_ELT(frame, j, column);
  }
  frame_attributes(s, plan, frame, n);
  if (n >= kShareRows) {
    plan->absent = keep(s, frame);
    plan->absent_rows = n;
  }
  UNPROTECT(1);
  return frame;
}

// A nested column of n rows none of which has the message, with the
// presence column where it is forced. NULL on failure.
static SEXP absent_nested(frame_state* s, frame_plan* plan, R_xlen_t n) {
  SEXP frame = absent_frame(s, plan, n);
  if (frame == NULL || !presence_forced(s, plan)) return frame;
  PROTECT(frame);
  frame = with_presence(s, plan, frame, n, NULL);
  UNPROTECT(1);
  return frame;
}

// Writes rows from .. from + k - 1 of a value column; rows NULL: all absent.
static bool fill_values(frame_state* s, const frame_column* c, SEXP vector,
                        const upb_Message* const* rows, R_xlen_t from, R_xlen_t k) {
  vtl_build_ctx* ctx = s->ctx;
  const upb_FieldDef* f = c->field;
  int kind = c->value_kind;
  bool text = kind == VTL_KIND_STRING || kind == VTL_KIND_BYTES;
  for (R_xlen_t i = 0; i < k; i++) {
    check_interrupt(from + i);
    const upb_Message* msg = rows != NULL ? rows[i] : NULL;
    upb_MessageValue value = {};
    if (msg == NULL || !field_value(&c->reader, ctx->defaults, msg, &value)) {
      vtl_set_na(ctx, f, vector, from + i);
      continue;
    }
    // A string or raw vector of its own: its bytes and R's header.
    if (text && !charge(s, text_bytes(ctx, upb_FieldDef_CType(f), value.str_val.size), from + i)) {
      return false;
    }
    if (vtl_put_kind_value(ctx, kind, f, vector, from + i, value) != 0) {
      s->fail_row = from + i;
      return false;
    }
    if (c->null_as_na && VECTOR_ELT(vector, from + i) == R_NilValue) {
      SET_VECTOR_ELT(vector, from + i, Rf_ScalarLogical(NA_LOGICAL));
    }
  }
  return true;
}

// The cell of a row whose repeated field or map is empty: the same for
// every row, so made once per column and shared.
static SEXP empty_cell(frame_state* s, const frame_plan* plan, int j) {
  if (plan->empty_cells[j] != NULL) return plan->empty_cells[j];
  const frame_column* c = &plan->columns[j];
  SEXP cell;
  if (c->kind == COLUMN_MAP) {
    cell = vtl_build_map(s->ctx, c->field, NULL);
  } else if (c->kind == COLUMN_REPEATED) {
    cell = vtl_build_repeated(s->ctx, c->field, NULL);
  } else {
    cell = build_frame(s, column_plan(s, c), NULL, 0);
  }
  if (cell == NULL) return NULL;
  plan->empty_cells[j] = keep(s, cell);
  return cell;
}

// The list kinds: a cell per row, NULL for rows without a message, shared
// for rows whose value is empty.
static bool fill_list(frame_state* s, const frame_plan* plan, int j, SEXP list,
                      const upb_Message* const* rows, R_xlen_t from, R_xlen_t k) {
  if (rows == NULL) return true;  // the cells stay NULL
  vtl_build_ctx* ctx = s->ctx;
  const frame_column* c = &plan->columns[j];
  const upb_FieldDef* f = c->field;
  for (R_xlen_t i = 0; i < k; i++) {
    check_interrupt(from + i);
    if (rows[i] == NULL) continue;
    SEXP cell;
    upb_MessageValue value;
    if (c->kind == COLUMN_CELLS) {
      if (!field_value(&c->reader, false, rows[i], &value)) continue;
      cell = build_frame(s, column_plan(s, c), &value.msg_val, 1);
    } else {
      if (!field_value(&c->reader, true, rows[i], &value)) value.array_val = NULL;
      size_t count = c->kind == COLUMN_MAP
                         ? (value.map_val ? upb_Map_Size(value.map_val) : 0)
                         : (value.array_val ? upb_Array_Size(value.array_val) : 0);
      if (count == 0) {
        cell = empty_cell(s, plan, j);
      } else if (c->kind != COLUMN_FRAMES && !charge(s, cell_bytes(ctx, c, value, count),
                                                     from + i)) {
        return false;
      } else if (c->kind == COLUMN_MAP) {
        cell = vtl_build_map(ctx, f, value.map_val);
      } else if (c->kind == COLUMN_REPEATED) {
        cell = vtl_build_repeated(ctx, f, value.array_val);
      } else if (count > (size_t)INT_MAX) {
        ctx->fail_kind = VTL_FAIL_FRAME;
        ctx->fail_field = upb_FieldDef_FullName(f);
        cell = NULL;
      } else {
        vtl_scratch_mark mark = vtl_scratch_save(&ctx->scratch);
        const upb_Message** elements =
            (const upb_Message**)vtl_scratch_take(&ctx->scratch, count * sizeof(void*));
        for (size_t e = 0; e < count; e++) {
          elements[e] = upb_Array_Get(value.array_val, e).msg_val;
        }
        cell = build_frame(s, column_plan(s, c), elements, (int64_t)count);
        vtl_scratch_release(&ctx->scratch, mark);
      }
    }
    if (cell == NULL) {
      s->fail_row = from + i;
      return false;
    }
    SET_VECTOR_ELT(list, from + i, cell);
  }
  return true;
}

static void fill_cases(const frame_plan* plan, const upb_OneofDef* o, SEXP column,
                       const upb_Message* const* rows, R_xlen_t from, R_xlen_t k) {
  for (R_xlen_t i = 0; i < k; i++) {
    const upb_FieldDef* member =
        rows != NULL && rows[i] != NULL ? upb_Message_WhichOneof(rows[i], o) : NULL;
    SET_STRING_ELT(column, from + i,
                   member ? STRING_ELT(plan->member_names, upb_FieldDef_Index(member))
                          : NA_STRING);
  }
}


// Whether a message shows in the columns a partial plan keeps: a value, a
// sub-message (whose own frame tells when it shows nothing), or a oneof's
// case, whose member may be a column the plan left out.
static bool shows_in(const frame_state* s, const frame_plan* plan, const upb_Message* msg) {
  for (int j = 0; j < plan->column_count; j++) {
    const frame_column* c = &plan->columns[j];
    upb_MessageValue value;
    if (c->kind == COLUMN_VALUES ? field_value(&c->reader, s->ctx->defaults, msg, &value)
                                 : has_field(&c->reader, msg)) {
      return true;
    }
  }
  for (int o = 0; o < plan->oneof_count; o++) {
    if (upb_Message_WhichOneof(msg, plan->oneofs[o]) != NULL) return true;
  }
  return false;
}

// Records which of a nested frame's rows from .. from + k - 1 have their
// message, and whether one of those holds nothing that its row would show.
static void note_presence(frame_state* s, frame_fill* nested, const upb_Message* const* subs,
                          R_xlen_t from, R_xlen_t k) {
  const frame_plan* plan = nested->plan;
  for (R_xlen_t i = 0; i < k; i++) {
    if (subs[i] == NULL) continue;
    nested->present[from + i] = 1;
    if (nested->present_needed || plan->always_shows) continue;
    if (plan->partial) {
      nested->present_needed = !shows_in(s, plan, subs[i]);
      continue;
    }
    const upb_FieldDef* f;
    upb_MessageValue value;
    size_t iter = kUpb_Message_Begin;
    nested->present_needed = !upb_Message_Next(subs[i], plan->type, s->ctx->pool, &f, &value, &iter);
  }
}

// Rows from .. from + k - 1 of a nested column: the messages of the rows that
// have one.
static bool fill_nested(frame_state* s, frame_fill* f, int j,
                        const upb_Message* const* rows, R_xlen_t from, R_xlen_t k) {
  const frame_column* c = &f->plan->columns[j];
  vtl_scratch* scratch = &s->ctx->scratch;
  vtl_scratch_mark mark = vtl_scratch_save(scratch);
  const upb_Message** subs = NULL;
  bool any = false;
  if (rows != NULL) {
    subs = (const upb_Message**)vtl_scratch_take(scratch, (size_t)k * sizeof(void*));
    for (R_xlen_t i = 0; i < k; i++) {
      const upb_Message* msg = rows[i];
      upb_MessageValue value;
      subs[i] = msg != NULL && field_value(&c->reader, false, msg, &value) ? value.msg_val
                                                                         : NULL;
      any = any || subs[i] != NULL;
    }
  }
  bool ok = true;
  if (any && f->nested[j] == NULL) {
    frame_fill* nested = fill_start(s, column_plan(s, c), f->rows);
    if (nested == NULL) {
      s->fail_row = from;
      ok = false;
    } else {
      SET_VECTOR_ELT(f->frame, j, nested->frame);
      f->nested[j] = nested;
      nested->present = (unsigned char*)vtl_scratch_take(&s->fills, (size_t)f->rows + 1);
      memset(nested->present, 0, (size_t)f->rows);
      // The rows before this batch had no message.
      ok = from == 0 || fill_rows(s, nested, NULL, 0, from);
    }
  }
  frame_fill* nested = f->nested[j];
  if (ok && any) note_presence(s, nested, subs, from, k);
  // Rows line up with ours, so a failing row needs no translation.
  if (ok && nested != NULL) ok = fill_rows(s, nested, subs, from, k);
  vtl_scratch_release(scratch, mark);
  return ok;
}

// Writes rows from .. from + k - 1 of every column; rows NULL: all absent.
bool fill_rows(frame_state* s, frame_fill* f, const upb_Message* const* rows,
                      R_xlen_t from, R_xlen_t k) {
  if (!vtl_stack_ok()) {
    fail_frame(s, VTL_FAIL_DEPTH, from);
    return false;
  }
  const frame_plan* plan = f->plan;
  for (int j = 0; j < plan->column_count; j++) {
    const frame_column* c = &plan->columns[j];
    if (f->elsewhere != NULL && f->elsewhere[j]) {
      if (f->finish_elsewhere != NULL && !f->finish_elsewhere(f->finish_data, j, from, k)) {
        return false;
      }
      continue;
    }
    bool ok;
    switch (c->kind) {
      case COLUMN_VALUES:
        ok = fill_values(s, c, VECTOR_ELT(f->frame, j), rows, from, k);
        break;
      case COLUMN_NESTED: ok = fill_nested(s, f, j, rows, from, k); break;
      default: ok = fill_list(s, plan, j, VECTOR_ELT(f->frame, j), rows, from, k); break;
    }
    if (!ok) return false;
  }
  for (int o = 0; o < plan->oneof_count; o++) {
    fill_cases(plan, plan->oneofs[o], VECTOR_ELT(f->frame, plan->column_count + o), rows,
               from, k);
  }
  return true;
}

// Once every row is in: nested columns that no row had become the frame of
// absent rows, and those with a row whose message shows nothing get their
// presence column. False on failure.
bool fill_end(frame_state* s, frame_fill* f) {
  for (int j = 0; j < f->plan->column_count; j++) {
    const frame_column* c = &f->plan->columns[j];
    if (c->kind != COLUMN_NESTED) continue;
    frame_fill* nested = f->nested[j];
    if (nested != NULL) {
      if (!fill_end(s, nested)) return false;
      if (nested->present_needed || presence_forced(s, nested->plan)) {
        SEXP frame = with_presence(s, (frame_plan*)nested->plan, nested->frame, nested->rows,
                                   nested->present);
        if (frame == NULL) return false;
        SET_VECTOR_ELT(f->frame, j, frame);
      }
      continue;
    }
    SEXP absent = absent_nested(s, column_plan(s, c), f->rows);
    if (absent == NULL) return false;
    SET_VECTOR_ELT(f->frame, j, absent);
  }
  return true;
}

static SEXP build_frame(frame_state* s, const frame_plan* plan,
                        const upb_Message* const* rows, int64_t n) {
  vtl_scratch_mark mark = vtl_scratch_save(&s->fills);
  frame_fill* f = fill_start(s, plan, n);
  SEXP frame = NULL;
  if (f != NULL) {
    PROTECT(f->frame);
    if (fill_rows(s, f, rows, 0, f->rows) && fill_end(s, f)) frame = f->frame;
    UNPROTECT(1);
  }
  vtl_scratch_release(&s->fills, mark);
  return frame;
}

// Tells the progress function how far a read is, when it is time to.
void report_progress(frame_state* s, double bytes, double rows) {
  if (s->progress == R_NilValue) return;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (std::chrono::duration<double>(now - s->progress_last).count() < s->progress_every) return;
  s->progress_last = now;
  SEXP bytes_value = PROTECT(Rf_ScalarReal(bytes));
  SEXP rows_value = PROTECT(Rf_ScalarReal(rows));
  SEXP call = PROTECT(Rf_lang3(s->progress, bytes_value, rows_value));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(3);
}

void frame_state_start(frame_state* s, vtl_build_ctx* ctx, double r_limit) {
  s->ctx = ctx;
  s->plans = NULL;
  s->fail_row = 0;
  s->r_bytes = 0;
  s->r_limit = r_limit;
  s->absent_count = 0;
  for (int n = 0; n < kSharedRowNames; n++) s->row_names[n] = NULL;
  vtl_scratch_start(&s->fills, NULL, 0);
  s->progress = R_NilValue;
  s->progress_every = INFINITY;
  s->progress_last = std::chrono::steady_clock::now();
  s->presence_always = false;
  s->holder = R_NilValue;
  PROTECT_WITH_INDEX(s->holder, &s->holder_index);
  s->frame_class = keep(s, Rf_mkString("data.frame"));
}
