// The decoding frame: options lists, result records, memory ceilings with
// budgeted arenas, and the single-message decode routine.
#include <stdlib.h>
#include <string.h>

#include "vantel.h"

// ---- options ----------------------------------------------------------------

static SEXP option_element(SEXP options, const char* name) {
  SEXP names = Rf_getAttrib(options, R_NamesSymbol);
  if (TYPEOF(options) != VECSXP || TYPEOF(names) != STRSXP) {
    vtl_internal_error("options must be a named list");
  }
  R_xlen_t n = XLENGTH(names);
  for (R_xlen_t i = 0; i < n; i++) {
    if (strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(options, i);
  }
  vtl_internal_error("missing decode option '%s'", name);
}

// An option's one number: a logical, integer or double of length 1.
static SEXP option_number(SEXP options, const char* name) {
  SEXP value = option_element(options, name);
  int type = TYPEOF(value);
  if ((type != LGLSXP && type != INTSXP && type != REALSXP) || XLENGTH(value) != 1) {
    vtl_internal_error("decode option '%s' must be one number", name);
  }
  return value;
}

int vtl_option_int(SEXP options, const char* name) {
  return Rf_asInteger(option_number(options, name));
}

double vtl_option_real(SEXP options, const char* name) {
  return Rf_asReal(option_number(options, name));
}

// ---- result records -------------------------------------------------------------

static SEXP text_or_null(const char* text) {
  return text ? Rf_mkString(text) : R_NilValue;
}

SEXP vtl_json_result(SEXP value, const char* error, const char* detail) {
  PROTECT(value);
  const char* names[] = {"value", "error", "detail", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, text_or_null(error));
  SET_VECTOR_ELT(out, 2, text_or_null(detail));
  UNPROTECT(2);
  return out;
}

SEXP vtl_decode_result(SEXP value, const char* error, const char* field,
                       double precision_loss, double unknown_enum) {
  PROTECT(value);
  const char* names[] = {"value", "error", "field", "precision_loss",
                         "unknown_enum", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, text_or_null(error));
  SET_VECTOR_ELT(out, 2, text_or_null(field));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(precision_loss));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(unknown_enum));
  UNPROTECT(2);
  return out;
}

SEXP vtl_decode_df_result(SEXP value, const char* error, const char* field,
                          double index, double consumed,
                          double precision_loss, double unknown_enum) {
  PROTECT(value);
  const char* names[] = {"value",    "error",          "field",        "index",
                         "consumed", "precision_loss", "unknown_enum", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, text_or_null(error));
  SET_VECTOR_ELT(out, 2, text_or_null(field));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(index));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(consumed));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(precision_loss));
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(unknown_enum));
  UNPROTECT(2);
  return out;
}

// ---- memory ceilings ---------------------------------------------------------------

static const double kNoCeiling = 1e18;

static size_t cache_slot(uint64_t key, uint64_t capacity) {
  return (size_t)(((key >> 4) * 0x9E3779B97F4A7C15ULL) & (capacity - 1));
}

// Slot of key in the table, or of the empty slot where it would go.
static size_t cache_probe(const uint64_t* keys, uint64_t capacity, uint64_t key) {
  size_t slot = cache_slot(key, capacity);
  while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & (capacity - 1);
  return slot;
}

static void cache_insert(vtl_ceilings* cache, uint64_t key, uint64_t value) {
  if (cache->keys == 0 || cache->capacity < 2 * cache->count + 2) {
    uint64_t capacity = cache->capacity ? cache->capacity * 2 : 64;
    uint64_t* keys = (uint64_t*)calloc(capacity, sizeof(uint64_t));
    uint64_t* values = (uint64_t*)malloc(capacity * sizeof(uint64_t));
    if (keys == NULL || values == NULL) {
      free(keys);
      free(values);
      return;
    }
    uint64_t* old_keys = (uint64_t*)(uintptr_t)cache->keys;
    uint64_t* old_values = (uint64_t*)(uintptr_t)cache->values;
    uint64_t count = 0;
    for (uint64_t i = 0; old_keys != NULL && i < cache->capacity; i++) {
      if (old_keys[i] == 0) continue;
      size_t slot = cache_probe(keys, capacity, old_keys[i]);
      keys[slot] = old_keys[i];
      values[slot] = old_values[i];
      count++;
    }
    free(old_keys);
    free(old_values);
    cache->keys = (uint64_t)(uintptr_t)keys;
    cache->values = (uint64_t)(uintptr_t)values;
    cache->capacity = capacity;
    cache->count = count;
  }
  uint64_t* keys = (uint64_t*)(uintptr_t)cache->keys;
  uint64_t* values = (uint64_t*)(uintptr_t)cache->values;
  size_t slot = cache_probe(keys, cache->capacity, key);
  if (keys[slot] == 0) cache->count++;
  keys[slot] = key;
  values[slot] = value;
}

// Largest in-memory message size among the types reachable from type
// (itself, its fields' message types, map values and known extensions); 0
// when the walk cannot allocate its worklist.
static uint64_t largest_reachable(const upb_DefPool* pool, const upb_MessageDef* type) {
  size_t room = 64, count = 1;
  const upb_MessageDef** work =
      (const upb_MessageDef**)malloc(room * sizeof(*work));
  if (work == NULL) return 0;
  work[0] = type;
  uint64_t largest = 0;
  for (size_t next = 0; next < count; next++) {
    const upb_MessageDef* m = work[next];
    uint64_t size = vtl_message_size(m);
    if (size > largest) largest = size;

    size_t nexts = 0;
    const upb_FieldDef** exts = upb_DefPool_GetAllExtensions(pool, m, &nexts);
    if (exts == NULL) nexts = 0;
    int nfields = upb_MessageDef_FieldCount(m);
    for (size_t k = 0; k < (size_t)nfields + nexts; k++) {
      const upb_FieldDef* f = k < (size_t)nfields ? upb_MessageDef_Field(m, (int)k)
                                                  : exts[k - nfields];
      const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
      if (sub == NULL) continue;
      if (upb_MessageDef_IsMapEntry(sub)) {
        sub = upb_FieldDef_MessageSubDef(upb_MessageDef_FindFieldByNumber(sub, 2));
        if (sub == NULL) continue;
      }
      bool seen = false;
      for (size_t j = 0; j < count && !seen; j++) seen = work[j] == sub;
      if (seen) continue;
      if (count == room) {
        const upb_MessageDef** grown =
            (const upb_MessageDef**)realloc(work, 2 * room * sizeof(*work));
        if (grown == NULL) {
          upb_gfree((void*)exts);
          free(work);
          return 0;
        }
        work = grown;
        room *= 2;
      }
      work[count++] = sub;
    }
    upb_gfree((void*)exts);
  }
  free(work);
  return largest;
}

double vtl_ceiling(const upb_DefPool* pool, vtl_ceilings* cache,
                   const upb_MessageDef* type, double input_bytes,
                   double message_count) {
  uint64_t key = (uint64_t)(uintptr_t)type;
  uint64_t largest = 0;
  bool hit = false;
  if (cache != NULL && cache->keys != 0) {
    const uint64_t* keys = (const uint64_t*)(uintptr_t)cache->keys;
    size_t slot = cache_probe(keys, cache->capacity, key);
    if (keys[slot] == key) {
      largest = ((const uint64_t*)(uintptr_t)cache->values)[slot];
      hit = true;
    }
  }
  if (!hit) {
    largest = largest_reachable(pool, type);
    if (cache != NULL && largest != 0) cache_insert(cache, key, largest);
  }
  if (largest == 0) return kNoCeiling;
  double t = ((double)vtl_message_size(type) + 256.0) * message_count;
  t = t + input_bytes * ((double)largest + 64.0);
  return t + 1048576.0;
}

// ---- budgeted arenas ------------------------------------------------------------------

static void* budget_alloc(upb_alloc* alloc, void* ptr, size_t old_size, size_t size) {
  vtl_budget* budget = (vtl_budget*)alloc;
  uint64_t base = budget->used >= old_size ? budget->used - old_size : 0;
  if (size == 0) {
    free(ptr);
    budget->used = base;
    return NULL;
  }
  if (size > budget->limit || base > budget->limit - size) {
    budget->limit_hit = 1;
    return NULL;
  }
  void* block = realloc(ptr, size);
  if (block == NULL) return NULL;
  budget->used = base + size;
  return block;
}

void vtl_budget_release(SEXP handle) {
  vtl_budget* budget = (vtl_budget*)R_ExternalPtrAddr(handle);
  if (budget == NULL) return;
  // upb returns its blocks through the budget, so the record must outlive
  // the arena.
  if (budget->arena != NULL) upb_Arena_Free(budget->arena);
  free(budget);
  R_ClearExternalPtr(handle);
}

SEXP vtl_budget_new(vtl_budget** out, double ceiling) {
  vtl_budget* budget = (vtl_budget*)calloc(1, sizeof(vtl_budget));
  if (budget == NULL) vtl_internal_error("out of memory");
  SEXP handle = PROTECT(R_MakeExternalPtr(budget, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, vtl_budget_release, TRUE);
  budget->limit = ceiling >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)ceiling;
  budget->alloc.func = budget_alloc;
  budget->used = 0;
  budget->limit_hit = 0;
  budget->arena = upb_Arena_Init(NULL, 0, &budget->alloc);
  *out = budget;
  return handle;  // left protected for the caller
}

const char* vtl_decode_status_error(upb_DecodeStatus status, const vtl_budget* budget) {
  switch (status) {
    case kUpb_DecodeStatus_Ok: return NULL;
    case kUpb_DecodeStatus_OutOfMemory:
      return budget->limit_hit ? "arena_limit" : "out_of_memory";
    case kUpb_DecodeStatus_Malformed: return "malformed";
    case kUpb_DecodeStatus_MaxDepthExceeded: return "max_depth";
    case kUpb_DecodeStatus_BadUtf8: return "invalid_utf8";
    default: return "other";
  }
}

// ---- single-message decode -----------------------------------------------------------

// The nesting levels upb may decode for a max_depth option (0 means the
// default of 100), lowered to what the C stack can hold; 0 when not even one
// level fits.
int vtl_decode_levels(int max_depth) {
  unsigned depth = (unsigned)max_depth & 0xFFFFu;
  return vtl_stack_levels((int)(depth ? depth : 100));
}

SEXP vtl_decode(SEXP pool_handle, SEXP type, SEXP bytes, SEXP options) {
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  if (TYPEOF(type) != STRSXP || XLENGTH(type) < 1 || STRING_ELT(type, 0) == NA_STRING) {
    vtl_internal_error("type must be a character string");
  }
  if (TYPEOF(bytes) != RAWSXP) vtl_internal_error("bytes must be a raw vector");
  const char* type_name = vtl_name_utf8(STRING_ELT(type, 0));
  const upb_MessageDef* m =
      type_name != NULL ? upb_DefPool_FindMessageByName(pool, type_name) : NULL;
  if (m == NULL) return vtl_decode_result(R_NilValue, "unknown_type", NULL, 0, 0);

  vtl_build_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.pool = pool;
  ctx.int64 = vtl_option_int(options, "int64");
  ctx.enums = vtl_option_int(options, "enums");
  ctx.defaults = vtl_option_int(options, "defaults");
  ctx.keep_unknown = vtl_option_int(options, "keep_unknown");
  ctx.bytes_base64 = vtl_option_int(options, "bytes_base64");
  int max_depth = vtl_option_int(options, "max_depth");
  double max_memory = vtl_option_real(options, "max_memory");
  PROTECT(vtl_build_cache_new(&ctx));

  size_t len = (size_t)XLENGTH(bytes);
  // upb's decoder keeps offsets in ints: larger input is refused unread.
  if (len > kMaxMessageBytes) {
    UNPROTECT(1);
    return vtl_decode_result(R_NilValue, "message_too_large", NULL, 0, 0);
  }
  double ceiling = vtl_ceiling(pool, cache, m, (double)len, 1);
  // The caller may set a lower cap of its own.
  if (!ISNAN(max_memory) && max_memory >= 0 && max_memory < ceiling) ceiling = max_memory;
  vtl_budget* budget;
  SEXP budget_handle = vtl_budget_new(&budget, ceiling);

  const char* error = NULL;
  upb_Message* msg = NULL;
  int levels = vtl_decode_levels(max_depth);
  if (budget->arena == NULL) {
    error = "arena_limit";
  } else if (levels < 1) {
    error = "max_depth";
  } else {
    msg = upb_Message_New(m, budget->arena);
    if (msg == NULL) {
      error = budget->limit_hit ? "arena_limit" : "out_of_memory";
    } else {
      upb_DecodeStatus status = upb_Decode(
          (const char*)RAW(bytes), len, msg, upb_MessageDef_MiniTable(m),
          upb_DefPool_ExtensionRegistry(pool), UPB_DECODE_MAXDEPTH(levels),
          budget->arena);
      error = vtl_decode_status_error(status, budget);
    }
  }
  if (error != NULL) {
    vtl_budget_release(budget_handle);
    UNPROTECT(2);
    return vtl_decode_result(R_NilValue, error, NULL, 0, 0);
  }

  SEXP value = vtl_build(&ctx, m, msg);
  if (value == NULL) {
    vtl_budget_release(budget_handle);
    UNPROTECT(2);
    return vtl_decode_result(R_NilValue, vtl_fail_error(ctx.fail_kind),
                             ctx.fail_field, 0, 0);
  }
  PROTECT(value);
  vtl_budget_release(budget_handle);
  SEXP out = vtl_decode_result(value, NULL, NULL, ctx.precision_loss, ctx.unknown_enum);
  UNPROTECT(3);
  return out;
}
