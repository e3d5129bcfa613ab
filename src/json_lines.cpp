// JSON Lines (and a JSON array of messages) into one data frame: each line
// parsed natively into a message under the call's memory ceiling, and the
// messages handed to the frame builder that the binary readers use. Calls
// json_read.cpp, frame_read.cpp, frames.cpp and the ground floor.
#include "frames.h"

// One message's text in the input: where it starts and ends, and where the
// record counts it (its line, or its place in the array).
struct json_item {
  size_t start;
  size_t end;
  double row;
};

// A line or element that failed, kept for the problems record.
struct json_problem {
  double row;
  double offset;
  const char* error;
  const char* field;
  const char* detail;  // R_alloc'd copy, or NULL
};

struct json_lines {
  const unsigned char* bytes;
  size_t size;
  json_item* items;
  size_t count;
  size_t room;
  // A fault of the input as a whole (an array that is not one): no item
  // after it can be found.
  const char* error;
  double error_row;
  double error_offset;
  char detail[kJsonDetailSize];
  json_problem* problems;
  size_t problem_count;
  size_t problem_room;
};

static bool is_space(unsigned char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

static void add_item(json_lines* in, size_t start, size_t end, double row) {
  if (in->count == in->room) {
    size_t room = in->room ? 2 * in->room : 1024;
    json_item* grown = (json_item*)R_alloc(room, sizeof(json_item));
    if (in->count) memcpy(grown, in->items, in->count * sizeof(json_item));
    in->items = grown;
    in->room = room;
  }
  in->items[in->count++] = {start, end, row};
}

// Every line that holds more than white space, without its "\r\n" or "\n".
static void find_lines(json_lines* in, size_t from) {
  const unsigned char* p = in->bytes;
  size_t at = from;
  double line = 1;
  while (at < in->size) {
    const unsigned char* nl = (const unsigned char*)memchr(p + at, '\n', in->size - at);
    size_t end = nl != NULL ? (size_t)(nl - p) : in->size;
    size_t first = at;
    while (first < end && is_space(p[first])) first++;
    if (first < end) {
      size_t last = end;
      while (last > first && is_space(p[last - 1])) last--;
      add_item(in, at, last, line);
    }
    if ((((size_t)line) & 0xFFFF) == 0) R_CheckUserInterrupt();
    line++;
    at = end + 1;
  }
}

// Past the JSON value at *at (its syntax is the parser's to check): a
// string, or brackets matched outside strings, or a bare word or number.
static size_t skip_value(const unsigned char* p, size_t at, size_t size) {
  if (p[at] == '"') {
    for (at++; at < size; at++) {
      if (p[at] == '\\') {
        at++;
      } else if (p[at] == '"') {
        return at + 1;
      }
    }
    return size;
  }
  if (p[at] != '{' && p[at] != '[') {
    while (at < size && !is_space(p[at]) && p[at] != ',' && p[at] != ']') at++;
    return at;
  }
  size_t open = 0;
  while (at < size) {
    unsigned char ch = p[at];
    if (ch == '"') {
      at = skip_value(p, at, size);
      continue;
    }
    if (ch == '{' || ch == '[') open++;
    if (ch == '}' || ch == ']') open--;
    at++;
    if (open == 0) break;
  }
  return at;
}

static void input_fault(json_lines* in, double row, size_t offset, const char* detail) {
  in->error = "json";
  in->error_row = row;
  in->error_offset = (double)offset;
  vtl_json_copy_detail(in->detail, detail);
}

// The elements of the one array that the input holds, from its '[' at from.
static void find_elements(json_lines* in, size_t from) {
  const unsigned char* p = in->bytes;
  size_t size = in->size;
  size_t at = from + 1;
  double row = 1;
  for (;;) {
    while (at < size && is_space(p[at])) at++;
    if (at < size && p[at] == ']' && row == 1) {
      at++;
      break;
    }
    if (at >= size) return input_fault(in, row, at, "the array is not closed");
    size_t end = skip_value(p, at, size);
    add_item(in, at, end, row);
    if ((((size_t)row) & 0xFFFF) == 0) R_CheckUserInterrupt();
    row++;
    at = end;
    while (at < size && is_space(p[at])) at++;
    if (at < size && p[at] == ',') {
      at++;
      continue;
    }
    if (at < size && p[at] == ']') {
      at++;
      break;
    }
    return input_fault(in, row - 1, at, "expected ',' or ']' after an element of the array");
  }
  while (at < size && is_space(p[at])) at++;
  if (at < size) input_fault(in, row, at, "text after the array");
}

static void add_problem(json_lines* in, const json_item* item, const char* error,
                        const char* field, const char* detail) {
  if (in->problem_count == in->problem_room) {
    size_t room = in->problem_room ? 2 * in->problem_room : 16;
    json_problem* grown = (json_problem*)R_alloc(room, sizeof(json_problem));
    if (in->problem_count) memcpy(grown, in->problems, in->problem_count * sizeof(json_problem));
    in->problems = grown;
    in->problem_room = room;
  }
  char* copy = NULL;
  if (detail != NULL && detail[0]) {
    copy = R_alloc(strlen(detail) + 1, 1);
    strcpy(copy, detail);
  }
  in->problems[in->problem_count++] = {item->row, (double)item->start, error, field, copy};
}

// What the frame would refuse in a parsed line, found before the frame is
// built: messages nested more than levels deep below msg (VTL_FAIL_DEPTH;
// a map's entries are a level, as in the binary decoder), and with text,
// a string that R cannot hold (VTL_FAIL_NUL, _BAD_UTF8, _TOO_LONG), whose
// field goes to *field. So "skip" leaves such a line out, and the frame is
// built once. The parser's own nesting limit bounds the recursion.
static int message_fault(const upb_DefPool* pool, const upb_MessageDef* m,
                         const upb_Message* msg, int levels, bool text, const char** field) {
  size_t iter = kUpb_Message_Begin;
  const upb_FieldDef* f;
  upb_MessageValue value;
  while (upb_Message_Next(msg, m, pool, &f, &value, &iter)) {
    upb_CType type = upb_FieldDef_CType(f);
    if (type == kUpb_CType_Message && levels == 0) return VTL_FAIL_DEPTH;
    int kind = 0;
    if (upb_FieldDef_IsMap(f)) {
      const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
      const upb_FieldDef* key_f = vtl_field_number(entry, 1);
      const upb_FieldDef* value_f = vtl_field_number(entry, 2);
      bool text_keys = text && upb_FieldDef_CType(key_f) == kUpb_CType_String;
      bool text_values = text && upb_FieldDef_CType(value_f) == kUpb_CType_String;
      const upb_MessageDef* value_type = upb_FieldDef_MessageSubDef(value_f);
      size_t map_iter = kUpb_Map_Begin;
      while (kind == 0 && upb_MapIterator_Next(value.map_val, &map_iter)) {
        upb_MessageValue v = upb_MapIterator_Value(value.map_val, map_iter);
        if (text_keys) kind = vtl_text_check(upb_MapIterator_Key(value.map_val, map_iter).str_val);
        if (kind == 0 && text_values) kind = vtl_text_check(v.str_val);
        if (kind == 0 && value_type != NULL) {
          if (levels == 1) return VTL_FAIL_DEPTH;
          kind = message_fault(pool, value_type, v.msg_val, levels - 2, text, field);
          if (kind != 0) return kind;
        }
      }
    } else if (type == kUpb_CType_String ? text : type == kUpb_CType_Message) {
      const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
      bool repeated = upb_FieldDef_IsRepeated(f);
      size_t n = repeated ? upb_Array_Size(value.array_val) : 1;
      for (size_t i = 0; kind == 0 && i < n; i++) {
        upb_MessageValue v = repeated ? upb_Array_Get(value.array_val, i) : value;
        if (sub == NULL) {
          kind = vtl_text_check(v.str_val);
        } else {
          kind = message_fault(pool, sub, v.msg_val, levels - 1, text, field);
          if (kind != 0) return kind;
        }
      }
    }
    if (kind != 0) {
      *field = upb_FieldDef_FullName(f);
      return kind;
    }
  }
  return 0;
}

static SEXP utf8_string(const char* text) { return Rf_ScalarString(vtl_utf8_char(text)); }

// The routine's record: the frame (NULL on failure), the error with its
// field, detail and place (row and byte offset), the conversion counts,
// and the problems of the lines skipped.
static SEXP lines_result(SEXP frame, const char* error, const char* field, const char* detail,
                         double row, double offset, const vtl_build_ctx* ctx,
                         const json_lines* in) {
  PROTECT(frame);
  SEXP counts = PROTECT(vtl_decode_df_result(R_NilValue, NULL, NULL, 0, 0,
                                             ctx != NULL ? ctx->precision_loss : NULL,
                                             ctx != NULL ? ctx->unknown_enum : 0));
  const char* names[] = {"value", "error", "field", "detail", "row", "offset", "counts",
                         "problems", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, frame);
  if (error != NULL) SET_VECTOR_ELT(out, 1, Rf_mkString(error));
  if (field != NULL) SET_VECTOR_ELT(out, 2, utf8_string(field));
  if (detail != NULL && detail[0]) SET_VECTOR_ELT(out, 3, utf8_string(detail));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(row));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(offset));
  SET_VECTOR_ELT(out, 6, counts);
  size_t n = in != NULL ? in->problem_count : 0;
  const char* problem_names[] = {"row", "offset", "error", "field", "message", ""};
  SEXP problems = PROTECT(Rf_mkNamed(VECSXP, problem_names));
  SET_VECTOR_ELT(out, 7, problems);
  SEXP rows = Rf_allocVector(REALSXP, (R_xlen_t)n);
  SET_VECTOR_ELT(problems, 0, rows);
  SEXP offsets = Rf_allocVector(REALSXP, (R_xlen_t)n);
  SET_VECTOR_ELT(problems, 1, offsets);
  SEXP errors = Rf_allocVector(STRSXP, (R_xlen_t)n);
  SET_VECTOR_ELT(problems, 2, errors);
  SEXP fields = Rf_allocVector(STRSXP, (R_xlen_t)n);
  SET_VECTOR_ELT(problems, 3, fields);
  SEXP messages = Rf_allocVector(STRSXP, (R_xlen_t)n);
  SET_VECTOR_ELT(problems, 4, messages);
  for (size_t k = 0; k < n; k++) {
    const json_problem* p = &in->problems[k];
    REAL(rows)[k] = p->row;
    REAL(offsets)[k] = p->offset;
    SET_STRING_ELT(errors, (R_xlen_t)k, Rf_mkChar(p->error));
    SET_STRING_ELT(fields, (R_xlen_t)k, p->field != NULL ? vtl_utf8_char(p->field) : NA_STRING);
    SET_STRING_ELT(messages, (R_xlen_t)k,
                   p->detail != NULL ? vtl_utf8_char(p->detail) : NA_STRING);
  }
  UNPROTECT(4);
  return out;
}

static SEXP lines_failure(SEXP budget_handle, int protected_count, const char* error,
                          const char* field, const char* detail, double row, double offset) {
  vtl_budget_release(budget_handle);
  UNPROTECT(protected_count);
  return lines_result(R_NilValue, error, field, detail, row, offset, NULL, NULL);
}

// vtl_read_json(pool, type, data, options): data is the raw input (UTF-8,
// any byte order mark already dropped). options: those of the batch decode
// (value options, "fields", "max_depth", "max_memory", "presence"), with
// "n_max" (the most rows), "skip" (1: lines that fail are left out and
// recorded) and "ignore_unknown".
SEXP vtl_read_json(SEXP pool_handle, SEXP type, SEXP data, SEXP options) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  const upb_MessageDef* m = vtl_find_type(pool, type);
  if (m == NULL) return lines_result(R_NilValue, "unknown_type", NULL, NULL, 0, 0, NULL, NULL);
  if (TYPEOF(data) != RAWSXP) vtl_internal_error("data must be a raw vector");

  json_lines in;
  memset(&in, 0, sizeof in);
  in.bytes = RAW(data);
  in.size = (size_t)XLENGTH(data);
  if (!vtl_json_shapes_fit(pool, in.detail)) {
    return lines_result(R_NilValue, "json", NULL, in.detail, 0, 0, NULL, NULL);
  }
  size_t first = 0;
  while (first < in.size && is_space(in.bytes[first])) first++;
  if (first < in.size && in.bytes[first] == '[') {
    find_elements(&in, first);
  } else {
    find_lines(&in, 0);
  }

  vtl_build_ctx ctx;
  vtl_build_ctx_init(&ctx, pool, options);
  int max_depth = vtl_option_int(options, "max_depth");
  int skip = vtl_option_int(options, "skip");
  int ignore_unknown = vtl_option_int(options, "ignore_unknown");
  double n_max = vtl_option_real(options, "n_max");
  double max_memory = vtl_option_real(options, "max_memory");
  vtl_build_share(&ctx, pool_handle);
  double ceiling = vtl_memory_limit(
      vtl_ceiling(pool, cache, m, (double)in.size, in.count > 0 ? (double)in.count : 1),
      max_memory);
  vtl_budget* budget;
  SEXP budget_handle = vtl_budget_new(&budget, ceiling);  // protected
  if (budget->arena == NULL) {
    return lines_failure(budget_handle, 1, "arena_limit", NULL, NULL, 0, 0);
  }
  if (!vtl_json_parse_ready()) return lines_failure(budget_handle, 1, "max_depth", NULL, NULL, 0, 0);

  frame_state state;
  frame_state_start(&state, &ctx, ceiling);  // protects the holder
  state.presence_always = vtl_option_int(options, "presence") != 0;
  path_fault fault = {NULL, 0, 0};
  frame_plan* plan = top_plan(&state, m, options, &fault);
  if (plan == NULL) {
    // The record's row and offset carry how much of the path matched and
    // why the rest fails, as the binary readers' index and consumed do.
    return lines_failure(budget_handle, 2, "unknown_field", fault.path, NULL,
                         (double)fault.matched, (double)fault.reason);
  }

  const upb_Message** rows =
      (const upb_Message**)R_alloc(in.count + 1, sizeof(const upb_Message*));
  json_item** row_items = (json_item**)R_alloc(in.count + 1, sizeof(json_item*));
  size_t good = 0;
  char detail[kJsonDetailSize];
  for (size_t k = 0; k < in.count && (double)good < n_max; k++) {
    if ((k & 4095) == 4095) R_CheckUserInterrupt();
    json_item* item = &in.items[k];
    const char* text = (const char*)in.bytes + item->start;
    size_t len = item->end - item->start;
    upb_Message* msg = NULL;
    const char* error;
    detail[0] = '\0';
    if (!vtl_utf8_valid(text, len)) {
      error = "invalid_utf8";
    } else {
      error = vtl_json_parse(pool, m, text, len, ignore_unknown, budget, &msg, detail);
    }
    const char* field = NULL;
    if (error == NULL && (skip || max_depth < kJsonParseDepth)) {
      int kind = message_fault(pool, m, msg, max_depth, skip != 0, &field);
      if (kind != 0) error = vtl_fail_error(kind);
    }
    if (error == NULL) {
      row_items[good] = item;
      rows[good++] = msg;
      continue;
    }
    // Memory runs out for the whole input, not for one line.
    bool line_fault = strcmp(error, "arena_limit") != 0 && strcmp(error, "out_of_memory") != 0;
    if (!skip || !line_fault) {
      return lines_failure(budget_handle, 2, error, field, detail, item->row,
                           (double)item->start);
    }
    add_problem(&in, item, error, field, detail);
  }
  // Elements before an array's fault are read; the rest cannot be found.
  if (in.error != NULL && (double)good < n_max) {
    return lines_failure(budget_handle, 2, in.error, NULL, in.detail, in.error_row,
                         in.error_offset);
  }

  double rows_bytes = (double)good * plan_row_bytes(&state, plan);
  if (!R_FINITE(max_memory) && !ISNAN(rows_bytes)) {
    state.r_limit = vtl_memory_cap(state.r_limit + rows_bytes, (double)budget->used);
  }
  SEXP frame = NULL;
  frame_fill* f = fill_start_plan(&state, plan, (int64_t)good);
  if (f != NULL) {
    PROTECT(f->frame);
    // A batch at a time: each column reads the batch's messages while they
    // are still in the cache.
    bool filled = true;
    for (R_xlen_t from = 0; filled && from < f->rows; from += kBatchRows) {
      R_xlen_t k = f->rows - from < kBatchRows ? f->rows - from : kBatchRows;
      filled = fill_rows(&state, f, rows + from, from, k);
    }
    if (filled && fill_end(&state, f)) frame = f->frame;
    UNPROTECT(1);
  }
  if (frame == NULL) {
    // What no line alone causes (the R objects past the ceiling), or a
    // value R cannot hold with "stop": the read fails, at the row if it has one.
    int64_t at = state.fail_row;
    bool row_fault = f != NULL && at >= 0 && (size_t)at < good &&
                     ctx.fail_kind != VTL_FAIL_MEMORY && ctx.fail_kind != VTL_FAIL_DEPTH;
    const json_item* item = row_fault ? row_items[at] : NULL;
    return lines_failure(budget_handle, 2, vtl_fail_error(ctx.fail_kind), ctx.fail_field, NULL,
                         item != NULL ? item->row : 0, item != NULL ? (double)item->start : 0);
  }
  PROTECT(frame);
  vtl_budget_release(budget_handle);
  SEXP out = lines_result(frame, NULL, NULL, NULL, 0, 0, &ctx, &in);
  UNPROTECT(3);
  return out;
}
