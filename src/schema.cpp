// Pools and arenas held by R, descriptor sets and files, and the listings
// of a pool's message types, fields, enum types and values, and services.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "vantel.h"

// ---- descriptor sets and files -------------------------------------------

// Whether a file name taken from a descriptor can be an R string.
static bool file_name_valid(upb_StringView name) {
  // R counts a string's bytes in an int, and utf8_string() casts the size to one. An empty name
  // passes here, unlike in name_valid().
  return name.size <= (size_t)INT_MAX && vtl_text_valid(name.data, name.size);
}

static SEXP utf8_string(upb_StringView text) {
  // An empty view may have no data pointer, so it is answered without reading one. Other text must
  // have passed file_name_valid() first: Rf_mkCharLenCE raises an error on a NUL byte.
  if (text.size == 0) return R_BlankString;
  return Rf_mkCharLenCE(text.data, (int)text.size, CE_UTF8);
}

static const char kBadFileName[] =
    "a file name holds a NUL byte or bytes that are not UTF-8";

// Works in two passes: the first checks the file names and the second builds the columns. Bytes
// that cannot be used come back as a message string and a good set as a list, so the R side tells
// them apart by type; an argument that is not raw is an R error.
SEXP vtl_set_files(SEXP bytes) {
  if (TYPEOF(bytes) != RAWSXP) vtl_internal_error("bytes must be a raw vector");
  upb_Arena* arena;
  // The arena is held by an R handle because the code below allocates R objects: if one of those
  // raises an error, the jump skips the release and the collector frees the arena instead.
  SEXP arena_handle = PROTECT(vtl_arena_xptr(&arena));

  google_protobuf_FileDescriptorSet* set =
      google_protobuf_FileDescriptorSet_new(arena);
  // The zero options leave upb's default nesting limit of 100 in force.
  if (set == NULL ||
      upb_Decode((const char*)RAW(bytes), (size_t)XLENGTH(bytes), set,
                 &google_protobuf_FileDescriptorSet_msginit, NULL, 0,
                 arena) != kUpb_DecodeStatus_Ok) {
    vtl_arena_release(arena_handle);
    UNPROTECT(1);
    return Rf_mkString("not a serialised FileDescriptorSet");
  }

  size_t n = 0;
  const google_protobuf_FileDescriptorProto* const* files =
      google_protobuf_FileDescriptorSet_file(set, &n);
  // upb may give NULL for an empty repeated field. An empty set then passes through both loops and
  // returns three columns of length 0.
  if (files == NULL) n = 0;
  // Checking the names of the whole set before building means one bad name gives a message and not
  // a list filled in part, and utf8_string() below meets only text it can convert.
  for (size_t i = 0; i < n; i++) {
    size_t ndeps = 0;
    const upb_StringView* deps =
        google_protobuf_FileDescriptorProto_dependency(files[i], &ndeps);
    bool valid = file_name_valid(google_protobuf_FileDescriptorProto_name(files[i]));
    // `valid` in the condition stops the scan at the first bad name, so a later good one cannot
    // overwrite the verdict.
    for (size_t j = 0; valid && deps != NULL && j < ndeps; j++) {
      valid = file_name_valid(deps[j]);
    }
    if (!valid) {
      vtl_arena_release(arena_handle);
      UNPROTECT(1);
      return Rf_mkString(kBadFileName);
    }
  }

  const char* names[] = {"name", "deps", "bytes", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  // These three stay protected by themselves as well as through `out`; with the arena handle and
  // `out` they make up the five of the UNPROTECT at the end.
  SEXP name_col = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)n));
  SEXP deps_col = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)n));
  SEXP bytes_col = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)n));
  SET_VECTOR_ELT(out, 0, name_col);
  SET_VECTOR_ELT(out, 1, deps_col);
  SET_VECTOR_ELT(out, 2, bytes_col);

  for (size_t i = 0; i < n; i++) {
    const google_protobuf_FileDescriptorProto* file = files[i];
    upb_StringView name = google_protobuf_FileDescriptorProto_name(file);
    SET_STRING_ELT(name_col, (R_xlen_t)i, utf8_string(name));

    size_t ndeps = 0;
    const upb_StringView* deps =
        google_protobuf_FileDescriptorProto_dependency(file, &ndeps);
    if (deps == NULL) ndeps = 0;
    // Unprotected until it is stored on the next line, with no allocation in between. A file that
    // imports nothing gets a character vector of length 0.
    SEXP dep_names = Rf_allocVector(STRSXP, (R_xlen_t)ndeps);
    SET_VECTOR_ELT(deps_col, (R_xlen_t)i, dep_names);
    for (size_t j = 0; j < ndeps; j++) {
      SET_STRING_ELT(dep_names, (R_xlen_t)j, utf8_string(deps[j]));
    }

    size_t len = 0;
    // The file is written back out on its own, in the form vtl_pool_add_file() takes. The buffers
    // of the whole set pile up in the arena until it is released after the loop.
    char* buf = google_protobuf_FileDescriptorProto_serialize(file, arena, &len);
    if (buf == NULL) vtl_internal_error("out of memory serialising a file");
    // The bytes are copied into R's memory because `buf` goes with the arena.
    SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)len);
    SET_VECTOR_ELT(bytes_col, (R_xlen_t)i, raw);
    if (len > 0) memcpy(RAW(raw), buf, len);
  }

  // Must come after the last use of `set`, `files` and the buffers, which live in this arena.
  vtl_arena_release(arena_handle);
  UNPROTECT(5);
  return out;
}

// ---- names a file may give -----------------------------------------------------

// upb checks the names it looks symbols up by, not every name it keeps:
// names that reach R (types, fields, oneofs, enum values, JSON names) must
// be non-empty UTF-8 without NUL, and JSON names must not break the JSON
// they are written into.
static bool name_valid(upb_StringView name) {
  // The size tests come first, so the text check sees only a name that is not empty and whose
  // length fits an int.
  return name.size > 0 && name.size <= (size_t)INT_MAX &&
         vtl_text_valid(name.data, name.size);
}

static bool json_name_valid(upb_StringView name) {
  for (size_t i = 0; i < name.size; i++) {
    // Read as unsigned so that bytes of 0x80 and above do not look like control characters. The
    // first byte of a two-byte letter may be 0xC3, which is -61 as a signed char and would be
    // refused as below 0x20; here it passes, and name_valid() judges the UTF-8.
    unsigned char c = (unsigned char)name.data[i];
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return name_valid(name);
}

// Serves ordinary fields and extensions alike. A JSON name is checked only where the file gives
// one.
static bool fields_named(const google_protobuf_FieldDescriptorProto* const* fields, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (!name_valid(google_protobuf_FieldDescriptorProto_name(fields[i]))) return false;
    if (google_protobuf_FieldDescriptorProto_has_json_name(fields[i]) &&
        !json_name_valid(google_protobuf_FieldDescriptorProto_json_name(fields[i]))) {
      return false;
    }
  }
  return true;
}

// Checks the enum's own name and those of its values. An enum without values passes here; whether
// it is allowed is left to upb.
static bool enums_named(const google_protobuf_EnumDescriptorProto* const* enums, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (!name_valid(google_protobuf_EnumDescriptorProto_name(enums[i]))) return false;
    size_t nvalues = 0;
    const google_protobuf_EnumValueDescriptorProto* const* values =
        google_protobuf_EnumDescriptorProto_value(enums[i], &nvalues);
    for (size_t k = 0; values != NULL && k < nvalues; k++) {
      if (!name_valid(google_protobuf_EnumValueDescriptorProto_name(values[k]))) return false;
    }
  }
  return true;
}

// Nesting is bounded by the depth limit the file was decoded with.
static bool messages_named(const google_protobuf_DescriptorProto* const* messages, size_t n) {
  // Goes through one level of message types and calls itself for the nested ones, ending at the
  // first bad name.
  for (size_t i = 0; i < n; i++) {
    const google_protobuf_DescriptorProto* m = messages[i];
    if (!name_valid(google_protobuf_DescriptorProto_name(m))) return false;
    // Each accessor below overwrites `count`, so a list must be checked before the next one is
    // fetched.
    size_t count = 0;
    const google_protobuf_FieldDescriptorProto* const* fields =
        google_protobuf_DescriptorProto_field(m, &count);
    if (fields != NULL && !fields_named(fields, count)) return false;
    // Extensions declared inside a message are field descriptors too, so they go through the same
    // check.
    fields = google_protobuf_DescriptorProto_extension(m, &count);
    if (fields != NULL && !fields_named(fields, count)) return false;
    const google_protobuf_OneofDescriptorProto* const* oneofs =
        google_protobuf_DescriptorProto_oneof_decl(m, &count);
    for (size_t k = 0; oneofs != NULL && k < count; k++) {
      if (!name_valid(google_protobuf_OneofDescriptorProto_name(oneofs[k]))) return false;
    }
    const google_protobuf_EnumDescriptorProto* const* enums =
        google_protobuf_DescriptorProto_enum_type(m, &count);
    if (enums != NULL && !enums_named(enums, count)) return false;
    const google_protobuf_DescriptorProto* const* nested =
        google_protobuf_DescriptorProto_nested_type(m, &count);
    // A bad name at whatever depth makes each level above return false as well.
    if (nested != NULL && !messages_named(nested, count)) return false;
  }
  return true;
}

static bool file_named(const google_protobuf_FileDescriptorProto* file) {
  // A file without a package gives an empty view, which is allowed, so the name rules apply only
  // when there is one.
  upb_StringView package = google_protobuf_FileDescriptorProto_package(file);
  if (package.size > 0 && !name_valid(package)) return false;
  size_t n = 0;
  const google_protobuf_DescriptorProto* const* messages =
      google_protobuf_FileDescriptorProto_message_type(file, &n);
  if (messages != NULL && !messages_named(messages, n)) return false;
  const google_protobuf_EnumDescriptorProto* const* enums =
      google_protobuf_FileDescriptorProto_enum_type(file, &n);
  if (enums != NULL && !enums_named(enums, n)) return false;
  const google_protobuf_FieldDescriptorProto* const* exts =
      google_protobuf_FileDescriptorProto_extension(file, &n);
  return exts == NULL || fields_named(exts, n);
}

// Returns R's NULL when the file was added and otherwise the reason as a string, so a bad file is
// a result to handle while a bad handle or argument type is an R error.
SEXP vtl_pool_add_file(SEXP pool_handle, SEXP bytes) {
  upb_DefPool* pool = vtl_pool_get(pool_handle);
  if (TYPEOF(bytes) != RAWSXP) vtl_internal_error("bytes must be a raw vector");
  // This arena has no R handle and is freed by hand. Code that can raise an R error must not go
  // between here and upb_Arena_Free: the jump would pass over the free and leak the arena.
  upb_Arena* arena = upb_Arena_Init(NULL, 0, &upb_alloc_global);
  if (arena == NULL) vtl_internal_error("out of memory creating an arena");

  // The reason is kept in a plain C buffer so that the R string can be made after the arena is
  // freed. A longer message is cut at 1023 bytes.
  char reason[1024];
  reason[0] = '\0';
  bool ok = false;
  google_protobuf_FileDescriptorProto* file =
      google_protobuf_FileDescriptorProto_new(arena);
  // The tests run from the cheapest assumption up: the bytes must decode before names can be read,
  // and the names must pass before the pool sees the file. The first failure sets the reason and
  // skips the rest.
  if (file == NULL ||
      upb_Decode((const char*)RAW(bytes), (size_t)XLENGTH(bytes), file,
                 &google_protobuf_FileDescriptorProto_msginit, NULL, 0,
                 arena) != kUpb_DecodeStatus_Ok) {
    snprintf(reason, sizeof reason, "%s", "not a valid FileDescriptorProto");
  } else if (!file_name_valid(google_protobuf_FileDescriptorProto_name(file))) {
    snprintf(reason, sizeof reason, "%s", kBadFileName);
  } else if (!file_named(file)) {
    snprintf(reason, sizeof reason, "%s",
             "a name is empty, not UTF-8 or holds a NUL byte, or a JSON name holds a "
             "quote, a backslash or a control character");
  } else {
    upb_Status status;
    upb_Status_Clear(&status);
    // upb itself refuses, among others, a file whose imports are not in the pool yet or whose
    // symbols are already defined, so files must be added after those they import.
    if (upb_DefPool_AddFile(pool, file, &status) != NULL) {
      ok = true;
    } else {
      snprintf(reason, sizeof reason, "%s", upb_Status_ErrorMessage(&status));
    }
  }

  // The pool keeps its own definitions, so the decoded file can go whether or not it was added.
  upb_Arena_Free(arena);
  // Extensions a new file declares change what is reachable from a type.
  vtl_pool_definitions_changed(pool_handle);
  if (ok) return R_NilValue;
  return Rf_mkString(reason);
}

// ---- listings ---------------------------------------------------------------

// Definitions gathered in R's transient call memory.
struct def_list {
  // The array needs no free: R reclaims it when the .Call ends, after an error too. The items
  // point to definitions owned by the pool, so the pool must outlive the list.
  const void** items;
  size_t count;
  size_t capacity;
};

static void def_list_append(def_list* list, const void* def) {
  // The room goes 0, 64, 128, 256 and so on. The 65th item makes a block of 128 and copies 64
  // pointers; the old block stays until the call ends, since R_alloc memory is not given back
  // singly.
  if (list->count == list->capacity) {
    size_t capacity = list->capacity ? list->capacity * 2 : 64;
    const void** items = (const void**)R_alloc(capacity, sizeof(*items));
    if (list->count) memcpy(items, list->items, list->count * sizeof(*items));
    list->items = items;
    list->capacity = capacity;
  }
  list->items[list->count++] = def;
}

// Depth-first, pre-order; map entry types and everything below them are left
// out.
static void visit_type(def_list* list, const upb_MessageDef* m) {
  // protoc makes such an entry type for each map field, so map<string, int32> would otherwise show
  // up as a message type nobody declared.
  if (upb_MessageDef_IsMapEntry(m)) return;
  // Appended before its nested types, so the order is Outer, Outer.Inner, Outer.Inner.Deep and
  // then Outer.Other.
  def_list_append(list, m);
  int nested = upb_MessageDef_NestedMessageCount(m);
  for (int i = 0; i < nested; i++) {
    visit_type(list, upb_MessageDef_NestedMessage(m, i));
  }
}

// The enums declared in a message type and the types nested in it, in the
// order of visit_type().
static void visit_type_enums(def_list* list, const upb_MessageDef* m) {
  if (upb_MessageDef_IsMapEntry(m)) return;
  int enums = upb_MessageDef_NestedEnumCount(m);
  // A type's own enums come before those of the types nested in it.
  for (int i = 0; i < enums; i++) def_list_append(list, upb_MessageDef_NestedEnum(m, i));
  int nested = upb_MessageDef_NestedMessageCount(m);
  for (int i = 0; i < nested; i++) {
    visit_type_enums(list, upb_MessageDef_NestedMessage(m, i));
  }
}

// Gathers what visit() lists of each file that `files` names; names the
// pool does not know add nothing.
static def_list gather_files(const upb_DefPool* pool, SEXP files,
                             void (*visit)(def_list*, const upb_FileDef*)) {
  // `visit` decides what is gathered, so the listings of types, enums and services share this
  // look-up of files.
  if (TYPEOF(files) != STRSXP) vtl_internal_error("files must be a character vector");
  def_list list = {NULL, 0, 0};
  R_xlen_t nfiles = XLENGTH(files);
  for (R_xlen_t i = 0; i < nfiles; i++) {
    // Files are taken in the order given, and one named twice is listed twice. A name that cannot
    // be UTF-8 gives NULL and is passed over like an unknown one.
    const char* file_name = vtl_name_utf8(STRING_ELT(files, i));
    const upb_FileDef* file =
        file_name != NULL ? upb_DefPool_FindFileByName(pool, file_name) : NULL;
    if (file != NULL) visit(&list, file);
  }
  return list;
}

// A listing of definitions by full name and file, with a count of their
// parts (fields, values) in the column `count_name`.
struct listing_kind {
  // def_list holds untyped pointers, so these functions take const void* and cast it back. A kind
  // must therefore be paired with a list of its own sort of definition: message functions on a
  // list of enums would read the wrong struct.
  const char* count_name;
  const char* (*full_name)(const void* def);
  const upb_FileDef* (*file)(const void* def);
  int (*count)(const void* def);
};

// Works for an empty list too, giving three columns of length 0.
static SEXP listing(const def_list* list, const listing_kind* kind) {
  const char* names[] = {"name", "file", kind->count_name, ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  // Each column is stored in the protected `out` before the next allocation, which is why one
  // PROTECT is enough.
  SEXP name_col = Rf_allocVector(STRSXP, (R_xlen_t)list->count);
  SET_VECTOR_ELT(out, 0, name_col);
  SEXP file_col = Rf_allocVector(STRSXP, (R_xlen_t)list->count);
  SET_VECTOR_ELT(out, 1, file_col);
  SEXP count_col = Rf_allocVector(INTSXP, (R_xlen_t)list->count);
  SET_VECTOR_ELT(out, 2, count_col);
  for (size_t i = 0; i < list->count; i++) {
    const void* def = list->items[i];
    SET_STRING_ELT(name_col, (R_xlen_t)i, vtl_utf8_char(kind->full_name(def)));
    SET_STRING_ELT(file_col, (R_xlen_t)i, vtl_utf8_char(upb_FileDef_Name(kind->file(def))));
    INTEGER(count_col)[i] = kind->count(def);
  }
  UNPROTECT(1);
  return out;
}

// Only top-level types are visited from here; visit_type() goes down to the nested ones.
static void visit_file_types(def_list* list, const upb_FileDef* file) {
  int top = upb_FileDef_TopLevelMessageCount(file);
  for (int j = 0; j < top; j++) visit_type(list, upb_FileDef_TopLevelMessage(file, j));
}

// Wrappers with the signature listing_kind asks for. Casting the upb functions to that type
// instead would call them through a mismatched pointer, which C++ leaves undefined.
static const char* message_full_name(const void* def) {
  return upb_MessageDef_FullName((const upb_MessageDef*)def);
}
static const upb_FileDef* message_file(const void* def) {
  return upb_MessageDef_File((const upb_MessageDef*)def);
}
static int message_field_count(const void* def) {
  return upb_MessageDef_FieldCount((const upb_MessageDef*)def);
}

// Gathers first and converts after, so the number of rows is known before the columns are
// allocated. The count covers fields declared in the type, not extensions of it.
SEXP vtl_pool_types(SEXP pool_handle, SEXP files) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  def_list list = gather_files(pool, files, visit_file_types);
  static const listing_kind kind = {"fields", message_full_name, message_file,
                                    message_field_count};
  return listing(&list, &kind);
}

// A file's top-level enums, then those nested in its message types.
static void visit_file_enums(def_list* list, const upb_FileDef* file) {
  // For a file with a top-level enum Color and a message Car that holds an enum Fuel, the list is
  // Color, then Car.Fuel.
  int top = upb_FileDef_TopLevelEnumCount(file);
  for (int j = 0; j < top; j++) def_list_append(list, upb_FileDef_TopLevelEnum(file, j));
  int messages = upb_FileDef_TopLevelMessageCount(file);
  for (int j = 0; j < messages; j++) visit_type_enums(list, upb_FileDef_TopLevelMessage(file, j));
}

static const char* enum_full_name(const void* def) {
  return upb_EnumDef_FullName((const upb_EnumDef*)def);
}
static const upb_FileDef* enum_file(const void* def) {
  return upb_EnumDef_File((const upb_EnumDef*)def);
}
static int enum_value_count(const void* def) {
  return upb_EnumDef_ValueCount((const upb_EnumDef*)def);
}

// The same path as vtl_pool_types(), with another visitor and another kind.
SEXP vtl_pool_enum_types(SEXP pool_handle, SEXP files) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  def_list list = gather_files(pool, files, visit_file_enums);
  static const listing_kind kind = {"values", enum_full_name, enum_file, enum_value_count};
  return listing(&list, &kind);
}

// Services cannot be nested, so one loop over the file finds them.
static void visit_file_services(def_list* list, const upb_FileDef* file) {
  int count = upb_FileDef_ServiceCount(file);
  for (int j = 0; j < count; j++) def_list_append(list, upb_FileDef_Service(file, j));
}

// A row per method of every service of the files, in declaration order; a
// service without methods is a row whose method is NA, so that it is listed.
SEXP vtl_pool_services(SEXP pool_handle, SEXP files) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  def_list services = gather_files(pool, files, visit_file_services);
  // The first pass only counts: services with 3, 0 and 1 methods need 3 + 1 + 1 = 5 rows.
  R_xlen_t rows = 0;
  for (size_t i = 0; i < services.count; i++) {
    int methods = upb_ServiceDef_MethodCount((const upb_ServiceDef*)services.items[i]);
    rows += methods > 0 ? methods : 1;
  }

  const char* names[] = {"service", "method", "input", "output", "client_streaming",
                         "server_streaming", "file", ""};
  // Goes by position with `names`, as do the column numbers below; a new column means changing
  // these and the loop's 7 together.
  const SEXPTYPE types[] = {STRSXP, STRSXP, STRSXP, STRSXP, LGLSXP, LGLSXP, STRSXP};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  for (int c = 0; c < 7; c++) SET_VECTOR_ELT(out, c, Rf_allocVector(types[c], rows));
  // The columns are reachable through `out`, so they need no protection of their own.
  SEXP col_service = VECTOR_ELT(out, 0), col_method = VECTOR_ELT(out, 1),
       col_input = VECTOR_ELT(out, 2), col_output = VECTOR_ELT(out, 3),
       col_file = VECTOR_ELT(out, 6);
  int* client = LOGICAL(VECTOR_ELT(out, 4));
  int* server = LOGICAL(VECTOR_ELT(out, 5));
  R_xlen_t row = 0;
  for (size_t i = 0; i < services.count; i++) {
    const upb_ServiceDef* service = (const upb_ServiceDef*)services.items[i];
    // Both strings are used again on each row of the service while the calls in the inner loop
    // allocate, so they are protected until the service is done.
    SEXP service_name = PROTECT(vtl_utf8_char(upb_ServiceDef_FullName(service)));
    SEXP file_name = PROTECT(vtl_utf8_char(upb_FileDef_Name(upb_ServiceDef_File(service))));
    int methods = upb_ServiceDef_MethodCount(service);
    // The bound must match the one used for counting, or the rows would run past the columns.
    // `row` goes on across services, and moves with `j` even where the body ends in `continue`.
    for (int j = 0; j < (methods > 0 ? methods : 1); j++, row++) {
      SET_STRING_ELT(col_service, row, service_name);
      SET_STRING_ELT(col_file, row, file_name);
      if (methods == 0) {
        SET_STRING_ELT(col_method, row, NA_STRING);
        SET_STRING_ELT(col_input, row, NA_STRING);
        SET_STRING_ELT(col_output, row, NA_STRING);
        client[row] = NA_LOGICAL;
        server[row] = NA_LOGICAL;
        continue;
      }
      const upb_MethodDef* method = upb_ServiceDef_Method(service, j);
      SET_STRING_ELT(col_method, row, vtl_utf8_char(upb_MethodDef_Name(method)));
      SET_STRING_ELT(col_input, row,
                     vtl_utf8_char(upb_MessageDef_FullName(upb_MethodDef_InputType(method))));
      SET_STRING_ELT(col_output, row,
                     vtl_utf8_char(upb_MessageDef_FullName(upb_MethodDef_OutputType(method))));
      client[row] = upb_MethodDef_ClientStreaming(method);
      server[row] = upb_MethodDef_ServerStreaming(method);
    }
    UNPROTECT(2);
  }
  UNPROTECT(1);
  return out;
}

// Indexed by the type numbers of descriptor.proto, which start at 1: 9 is string, 11 message and
// 18 sint64. Entry 0 is a filler, so the order must not change.
static const char* const kTypeWords[] = {
    NULL,      "double", "float",   "int64",    "uint64",   "int32", "fixed64",
    "fixed32", "bool",   "string",  "group",    "message",  "bytes", "uint32",
    "enum",    "sfixed32", "sfixed64", "sint32", "sint64"};

static const char* first_name(SEXP x, const char* what) {
  // `what` names the argument in the message. Elements after the first are ignored.
  if (TYPEOF(x) != STRSXP || XLENGTH(x) < 1 || STRING_ELT(x, 0) == NA_STRING) {
    vtl_internal_error("%s must be a character string", what);
  }
  // Names that cannot be UTF-8 name nothing in the pool.
  const char* name = vtl_name_utf8(STRING_ELT(x, 0));
  // The empty string matches no definition, so the caller's look-up gives NULL and R gets its
  // NULL, as for other unknown names.
  return name != NULL ? name : "";
}

SEXP vtl_pool_fields(SEXP pool_handle, SEXP type) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  const upb_MessageDef* m =
      upb_DefPool_FindMessageByName(pool, first_name(type, "type"));
  // An unknown type is an answer and not an error: R gets NULL, where a type without fields gives
  // columns of length 0.
  if (m == NULL) return R_NilValue;

  int nfields = upb_MessageDef_FieldCount(m);
  size_t next = 0;
  // Extensions are not part of the message's own fields; the pool is asked for those it knows of
  // this type, whichever file declared them. The array returned is allocated and is the caller's
  // to free.
  const upb_FieldDef** upb_exts = upb_DefPool_GetAllExtensions(pool, m, &next);
  if (upb_exts == NULL && next != 0) {
    vtl_internal_error("out of memory listing extensions");
  }
  // Copied to R's call memory so that upb's array can be freed at once. The loop below allocates R
  // strings, and an error there would jump past a later free. A request for 0 is raised to 1.
  const upb_FieldDef** exts =
      (const upb_FieldDef**)R_alloc(next ? next : 1, sizeof(*exts));
  if (next) memcpy(exts, upb_exts, next * sizeof(*exts));
  upb_gfree((void*)upb_exts);

  // The type's own fields come first and the extensions after them.
  R_xlen_t rows = (R_xlen_t)nfields + (R_xlen_t)next;
  const char* names[] = {"name",  "number",   "type",     "label",
                         "type_name", "oneof", "json_name", "presence",
                         "packed", "map",     "extension", ""};
  // By position with `names`: 11 entries, the number the loop below counts to.
  const SEXPTYPE types[] = {STRSXP, INTSXP, STRSXP, STRSXP, STRSXP, STRSXP,
                            STRSXP, LGLSXP, LGLSXP, LGLSXP, LGLSXP};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  for (int c = 0; c < 11; c++) {
    SET_VECTOR_ELT(out, c, Rf_allocVector(types[c], rows));
  }
  SEXP col_name = VECTOR_ELT(out, 0), col_number = VECTOR_ELT(out, 1),
       col_type = VECTOR_ELT(out, 2), col_label = VECTOR_ELT(out, 3),
       col_type_name = VECTOR_ELT(out, 4), col_oneof = VECTOR_ELT(out, 5),
       col_json = VECTOR_ELT(out, 6);

  for (R_xlen_t i = 0; i < rows; i++) {
    // With 3 fields and 2 extensions, rows 0 to 2 are fields and rows 3 and 4 take exts[0] and
    // exts[1].
    const upb_FieldDef* f = i < nfields ? upb_MessageDef_Field(m, (int)i)
                                        : exts[i - nfields];
    if (upb_FieldDef_IsExtension(f)) {
      const char* full = upb_FieldDef_FullName(f);
      // Two brackets and the closing NUL make the 3: pkg.ext has 7 bytes, so [pkg.ext] needs 10.
      // The brackets keep an extension's name from being taken for a field's, and match how
      // protobuf's JSON writes it.
      size_t len = strlen(full) + 3;
      char* bracketed = R_alloc(len, 1);
      snprintf(bracketed, len, "[%s]", full);
      SET_STRING_ELT(col_name, i, vtl_utf8_char(bracketed));
    } else {
      SET_STRING_ELT(col_name, i, vtl_utf8_char(upb_FieldDef_Name(f)));
    }
    // Field numbers end at 2^29 - 1, so the cast to int loses nothing.
    INTEGER(col_number)[i] = (int)upb_FieldDef_Number(f);

    // The range test guards the table; a number outside it gives NA.
    int type_number = (int)upb_FieldDef_Type(f);
    SET_STRING_ELT(col_type, i,
                   type_number >= 1 && type_number <= 18
                       ? Rf_mkChar(kTypeWords[type_number])
                       : NA_STRING);
    // Labels other than 2 and 3 read as optional. That includes a proto3 field declared without a
    // label, so the presence column, not this one, tells whether an unset field can be told from a
    // default.
    int label = (int)upb_FieldDef_Label(f);
    SET_STRING_ELT(col_label, i,
                   Rf_mkChar(label == 3   ? "repeated"
                             : label == 2 ? "required"
                                          : "optional"));

    // A field refers to a message, an enum or neither: a scalar has no type name and gets NA.
    const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
    const upb_EnumDef* sub_enum = upb_FieldDef_EnumSubDef(f);
    SET_STRING_ELT(col_type_name, i,
                   sub != NULL        ? vtl_utf8_char(upb_MessageDef_FullName(sub))
                   : sub_enum != NULL ? vtl_utf8_char(upb_EnumDef_FullName(sub_enum))
                                      : NA_STRING);
    // A proto3 `optional` field sits in a oneof made up for it alone. The real-oneof look-up
    // passes over that one, so such a field gets NA here.
    const upb_OneofDef* oneof = upb_FieldDef_RealContainingOneof(f);
    SET_STRING_ELT(col_oneof, i,
                   oneof ? vtl_utf8_char(upb_OneofDef_Name(oneof)) : NA_STRING);
    const char* json = upb_FieldDef_JsonName(f);
    SET_STRING_ELT(col_json, i, json ? vtl_utf8_char(json) : NA_STRING);
    LOGICAL(VECTOR_ELT(out, 7))[i] = upb_FieldDef_HasPresence(f);
    LOGICAL(VECTOR_ELT(out, 8))[i] = upb_FieldDef_IsPacked(f);
    LOGICAL(VECTOR_ELT(out, 9))[i] = upb_FieldDef_IsMap(f);
    LOGICAL(VECTOR_ELT(out, 10))[i] = upb_FieldDef_IsExtension(f);
  }
  UNPROTECT(1);
  return out;
}

// Rows follow the enum's own index order. vtl_enum_code() makes factor codes from that index plus
// 1, so the first row is code 1, and sorting here would part the codes from their names.
SEXP vtl_pool_enums(SEXP pool_handle, SEXP enum_name) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  const upb_EnumDef* e =
      upb_DefPool_FindEnumByName(pool, first_name(enum_name, "enum"));
  if (e == NULL) return R_NilValue;
  int n = upb_EnumDef_ValueCount(e);
  const char* names[] = {"name", "number", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  // Stored in `out` before the next allocation, like the number column after it.
  SEXP col_name = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(out, 0, col_name);
  SEXP col_number = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 1, col_number);
  for (int i = 0; i < n; i++) {
    const upb_EnumValueDef* v = upb_EnumDef_Value(e, i);
    SET_STRING_ELT(col_name, i, vtl_utf8_char(upb_EnumValueDef_Name(v)));
    // Aliases keep their own rows, so a number can appear more than once.
    INTEGER(col_number)[i] = upb_EnumValueDef_Number(v);
  }
  UNPROTECT(1);
  return out;
}
