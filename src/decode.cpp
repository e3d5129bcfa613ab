// The decoding frame: options lists, result records, memory ceilings with
// budgeted arenas, and the single-message decode routine.
#include <stdlib.h>
#include <string.h>

#include "vantel.h"

// ---- options ----------------------------------------------------------------

static SEXP option_names(SEXP options) {
  SEXP names = Rf_getAttrib(options, R_NamesSymbol);
  if (TYPEOF(options) != VECSXP || TYPEOF(names) != STRSXP) {
    vtl_internal_error("options must be a named list");
  }
  return names;
}

// Finds each wanted option (the first element of its name) with one look-up
// of the list's names.
void vtl_options_find(SEXP options, const char* const* wanted, int n, SEXP* out) {
  SEXP names = option_names(options);
  R_xlen_t len = XLENGTH(names);
  for (int k = 0; k < n; k++) {
    out[k] = NULL;
    for (R_xlen_t i = 0; i < len && out[k] == NULL; i++) {
      const char* name = CHAR(STRING_ELT(names, i));
      if (name[0] == wanted[k][0] && strcmp(name, wanted[k]) == 0) out[k] = VECTOR_ELT(options, i);
    }
    if (out[k] == NULL) vtl_internal_error("missing decode option '%s'", wanted[k]);
  }
}

static SEXP option_element(SEXP options, const char* name) {
  SEXP value;
  vtl_options_find(options, &name, 1, &value);
  return value;
}

// An option's one number: a logical, integer or double of length 1.
static SEXP option_number(SEXP value, const char* name) {
  int type = TYPEOF(value);
  if ((type != LGLSXP && type != INTSXP && type != REALSXP) || XLENGTH(value) != 1) {
    vtl_internal_error("decode option '%s' must be one number", name);
  }
  return value;
}

int vtl_option_number_int(SEXP value, const char* name) {
  return Rf_asInteger(option_number(value, name));
}

double vtl_option_number_real(SEXP value, const char* name) {
  return Rf_asReal(option_number(value, name));
}

int vtl_option_int(SEXP options, const char* name) {
  return vtl_option_number_int(option_element(options, name), name);
}

double vtl_option_real(SEXP options, const char* name) {
  return vtl_option_number_real(option_element(options, name), name);
}

SEXP vtl_option(SEXP options, const char* name) {
  return option_element(options, name);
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

SEXP vtl_record_new(SEXP* names_cache, const char* const* names) {
  static SEXP record_class = NULL;
  if (record_class == NULL) {
    record_class = Rf_mkString("vantel_record");
    R_PreserveObject(record_class);
    MARK_NOT_MUTABLE(record_class);
  }
  if (*names_cache == NULL) {
    int n = 0;
    while (names[n][0] != '\0') n++;
    SEXP made = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++) SET_STRING_ELT(made, i, Rf_mkChar(names[i]));
    R_PreserveObject(made);
    MARK_NOT_MUTABLE(made);
    UNPROTECT(1);
    *names_cache = made;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, XLENGTH(*names_cache)));
  Rf_setAttrib(out, R_NamesSymbol, *names_cache);
  Rf_setAttrib(out, R_ClassSymbol, record_class);
  UNPROTECT(1);
  return out;
}

static double loss_total(const double* losses) {
  double total = 0;
  if (losses != NULL) {
    for (int k = 0; k < VTL_LOSS_KINDS; k++) total += losses[k];
  }
  return total;
}

// The counts of values that lost precision, by kind (int32, int64, time):
// each kind has its own advice.
static SEXP loss_kinds(const double* losses) {
  SEXP out = Rf_allocVector(REALSXP, VTL_LOSS_KINDS);
  for (int k = 0; k < VTL_LOSS_KINDS; k++) REAL(out)[k] = losses != NULL ? losses[k] : 0;
  return out;
}

// A decode's value, or its record when there is a failure or a warning to
// give.
static SEXP decode_outcome(SEXP value, const char* error, const char* field,
                           const double* losses, double unknown_enum) {
  double precision_loss = loss_total(losses);
  if (error == NULL && precision_loss == 0 && unknown_enum == 0) return value;
  static SEXP names = NULL;
  static const char* const fields[] = {"value", "error", "field", "precision_loss",
                                       "unknown_enum", "loss_kinds", ""};
  PROTECT(value);
  SEXP out = PROTECT(vtl_record_new(&names, fields));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, text_or_null(error));
  SET_VECTOR_ELT(out, 2, text_or_null(field));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(precision_loss));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(unknown_enum));
  SET_VECTOR_ELT(out, 5, loss_kinds(losses));
  UNPROTECT(2);
  return out;
}

SEXP vtl_decode_df_result(SEXP value, const char* error, const char* field,
                          double index, double consumed,
                          const double* losses, double unknown_enum,
                          double unknown_rows) {
  PROTECT(value);
  const char* names[] = {"value",          "error",        "field",      "index",
                         "consumed",       "precision_loss", "unknown_enum", "loss_kinds",
                         "unknown_rows", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, text_or_null(error));
  SET_VECTOR_ELT(out, 2, text_or_null(field));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(index));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(consumed));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(loss_total(losses)));
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(unknown_enum));
  SET_VECTOR_ELT(out, 7, loss_kinds(losses));
  SET_VECTOR_ELT(out, 8, Rf_ScalarReal(unknown_rows));
  UNPROTECT(2);
  return out;
}

// ---- memory ceilings ---------------------------------------------------------------

const double vtl_no_ceiling = 1e18;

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

// The largest reachable message size of a type, through the pool's cache;
// 0 when it cannot be worked out.
static uint64_t cached_largest(const upb_DefPool* pool, vtl_ceilings* cache,
                               const upb_MessageDef* type) {
  uint64_t key = (uint64_t)(uintptr_t)type;
  if (cache != NULL && cache->keys != 0) {
    const uint64_t* keys = (const uint64_t*)(uintptr_t)cache->keys;
    size_t slot = cache_probe(keys, cache->capacity, key);
    if (keys[slot] == key) return ((const uint64_t*)(uintptr_t)cache->values)[slot];
  }
  uint64_t largest = largest_reachable(pool, type);
  if (cache != NULL && largest != 0) cache_insert(cache, key, largest);
  return largest;
}

double vtl_ceiling(const upb_DefPool* pool, vtl_ceilings* cache,
                   const upb_MessageDef* type, double input_bytes,
                   double message_count) {
  uint64_t largest = cached_largest(pool, cache, type);
  if (largest == 0) return vtl_no_ceiling;
  double t = ((double)vtl_message_size(type) + 256.0) * message_count;
  t = t + input_bytes * ((double)largest + 64.0);
  return t + 1048576.0;
}

double vtl_ceiling_for_bytes(const upb_DefPool* pool, vtl_ceilings* cache,
                             const upb_MessageDef* type, double input_bytes) {
  uint64_t largest = cached_largest(pool, cache, type);
  if (largest == 0) return vtl_no_ceiling;
  return input_bytes * ((double)largest + 64.0);
}

// ---- budgeted arenas ------------------------------------------------------------------

// Room for upb's arena record at the end of a block that an arena starts on.
static const size_t kArenaRecordRoom = 256;
static_assert(sizeof(upb_Arena) + 16 <= kArenaRecordRoom, "the arena record fits the room");
// The most memory a budget keeps between the batches it is renewed for.
static const size_t kBatchBlockMax = (size_t)4 << 20;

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
    if (budget->on_failure != NULL) longjmp(*budget->on_failure, 1);
    return NULL;
  }
  void* block = realloc(ptr, size);
  if (block == NULL) {
    if (budget->on_failure != NULL) longjmp(*budget->on_failure, 1);
    return NULL;
  }
  budget->used = base + size;
  return block;
}

void vtl_budget_release(SEXP handle) {
  vtl_budget* budget = (vtl_budget*)R_ExternalPtrAddr(handle);
  if (budget == NULL) return;
  // upb returns its blocks through the budget, so the record must outlive
  // the arena.
  if (budget->arena != NULL) upb_Arena_Free(budget->arena);
  free(budget->block);
  free(budget);
  R_ClearExternalPtr(handle);
}

// Readies a budget record for one call: a fresh arena under the ceiling.
static void budget_start(vtl_budget* budget, double ceiling) {
  budget->limit = ceiling >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)ceiling;
  budget->alloc.func = budget_alloc;
  budget->used = 0;
  budget->limit_hit = 0;
  budget->on_failure = NULL;
  budget->arena = upb_Arena_Init(NULL, 0, &budget->alloc);
}

// A new arena on the budget's kept block, which counts toward the ceiling
// as if upb had asked for it.
static void arena_on_block(vtl_budget* budget) {
  budget->used = budget->block_size;
  // upb puts the arena's own record at the end of the block and leaves one
  // of its fields (the free list's tail) as it finds it: it finds zeros.
  memset(budget->block + budget->block_size - kArenaRecordRoom, 0, kArenaRecordRoom);
  budget->arena = upb_Arena_Init(budget->block, budget->block_size, &budget->alloc);
}

bool vtl_budget_renew(vtl_budget* budget) {
  // The next batch likely needs what this one took: one block of that
  // size, kept, saves the allocations (and the fresh pages) of each batch.
  uint64_t took = budget->used;
  if (budget->arena != NULL) upb_Arena_Free(budget->arena);
  budget->arena = NULL;
  budget->used = 0;
  size_t wanted = took > kBatchBlockMax ? kBatchBlockMax : (size_t)took;
  if (wanted > budget->block_size && wanted <= budget->limit) {
    char* block = (char*)malloc(wanted);
    if (block != NULL) {
      free(budget->block);
      budget->block = block;
      budget->block_size = wanted;
    }
  }
  if (budget->block_size >= 2 * kArenaRecordRoom && budget->block_size <= budget->limit) {
    arena_on_block(budget);
  } else {
    budget->arena = upb_Arena_Init(NULL, 0, &budget->alloc);
  }
  return budget->arena != NULL;
}

SEXP vtl_budget_new(vtl_budget** out, double ceiling) {
  vtl_budget* budget = (vtl_budget*)calloc(1, sizeof(vtl_budget));
  if (budget == NULL) vtl_internal_error("out of memory");
  SEXP handle = PROTECT(R_MakeExternalPtr(budget, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, vtl_budget_release, TRUE);
  budget_start(budget, ceiling);
  *out = budget;
  return handle;  // left protected for the caller
}

// ---- the pool's own budget -------------------------------------------------------

// A pool keeps one budget record and one unwind token for its single
// decodes and encodes, so that a call registers no finaliser of its own:
// the arena is freed when the call ends, and by the unwind cleanup when an R
// error or an interrupt leaves it early. The record also keeps the arena's
// first block between calls, grown to what the last calls needed (up to
// kKeptBlockMax), so that a call's memory is mostly warm pages rather than
// fresh ones from the system.
struct pool_budget {
  vtl_budget budget;  // its block is kept between calls
  int32_t in_use;
};

static const size_t kKeptBlockMax = (size_t)16 << 20;
static const size_t kKeptBlockMin = (size_t)64 << 10;

static void pool_budget_finalize(SEXP handle) {
  pool_budget* pb = (pool_budget*)R_ExternalPtrAddr(handle);
  if (pb == NULL) return;
  if (pb->budget.arena != NULL) upb_Arena_Free(pb->budget.arena);
  free(pb->budget.block);
  free(pb);
  R_ClearExternalPtr(handle);
}

void vtl_pool_budget_init(SEXP slots) {
  pool_budget* pb = (pool_budget*)calloc(1, sizeof(pool_budget));
  if (pb == NULL) vtl_internal_error("out of memory creating a pool");
  SEXP handle = R_MakeExternalPtr(pb, R_NilValue, R_NilValue);
  SET_VECTOR_ELT(slots, POOL_BUDGET, handle);
  R_RegisterCFinalizerEx(handle, pool_budget_finalize, TRUE);
  SET_VECTOR_ELT(slots, POOL_UNWIND, R_MakeUnwindCont());
}

// The pool's budget record when it is free to use, NULL otherwise (a
// handle made without one, or a call inside a call).
static pool_budget* pool_budget_take(SEXP pool_handle, SEXP* token) {
  SEXP slots = R_ExternalPtrProtected(pool_handle);
  if (TYPEOF(slots) != VECSXP || XLENGTH(slots) != POOL_SLOT_COUNT) return NULL;
  SEXP handle = VECTOR_ELT(slots, POOL_BUDGET);
  pool_budget* pb = TYPEOF(handle) == EXTPTRSXP ? (pool_budget*)R_ExternalPtrAddr(handle) : NULL;
  if (pb == NULL || pb->in_use) return NULL;
  *token = VECTOR_ELT(slots, POOL_UNWIND);
  return pb;
}

// A fresh arena for one call, on the kept block when there is one. The
// block counts toward the ceiling as if it had been asked for.
static void pool_budget_start(pool_budget* pb, double ceiling) {
  if (pb->budget.block == NULL) {
    pb->budget.block = (char*)malloc(kKeptBlockMin);
    pb->budget.block_size = pb->budget.block != NULL ? kKeptBlockMin : 0;
  }
  budget_start(&pb->budget, ceiling);
  if (pb->budget.block == NULL || pb->budget.limit < pb->budget.block_size) return;
  if (pb->budget.arena != NULL) upb_Arena_Free(pb->budget.arena);
  arena_on_block(&pb->budget);
}

static void pool_budget_end(void* data, Rboolean jump) {
  (void)jump;
  pool_budget* pb = (pool_budget*)data;
  if (pb->budget.arena != NULL) upb_Arena_Free(pb->budget.arena);
  pb->budget.arena = NULL;
  pb->in_use = 0;
  // Next time, start on a block as large as this call needed.
  size_t wanted = pb->budget.used > kKeptBlockMax ? kKeptBlockMax : (size_t)pb->budget.used;
  if (wanted > pb->budget.block_size) {
    char* block = (char*)malloc(wanted);
    if (block != NULL) {
      free(pb->budget.block);
      pb->budget.block = block;
      pb->budget.block_size = wanted;
    }
  }
}

struct budget_call {
  SEXP (*run)(void* data, vtl_budget* budget);
  void* data;
  vtl_budget* budget;
};

static SEXP budget_call_run(void* data) {
  budget_call* call = (budget_call*)data;
  return call->run(call->data, call->budget);
}

SEXP vtl_budget_run(SEXP pool_handle, double ceiling,
                    SEXP (*run)(void* data, vtl_budget* budget), void* data) {
  SEXP token = R_NilValue;
  pool_budget* pb = pool_budget_take(pool_handle, &token);
  if (pb != NULL) {
    pb->in_use = 1;
    pool_budget_start(pb, ceiling);
    budget_call call = {run, data, &pb->budget};
    return R_UnwindProtect(budget_call_run, &call, pool_budget_end, pb, token);
  }
  // A call inside a call: a budget of its own, freed by its finaliser if
  // the call is left early.
  vtl_budget* budget;
  SEXP handle = vtl_budget_new(&budget, ceiling);
  SEXP value = run(data, budget);
  vtl_budget_release(handle);  // allocates nothing: value needs no protection
  UNPROTECT(1);
  return value;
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

// One decode from bytes to R value.
struct decode_work {
  const upb_DefPool* pool;
  const upb_MessageDef* m;
  SEXP bytes;
  int levels;
  vtl_build_ctx* ctx;
  const char* error;  // set when the result is R_NilValue
};

static SEXP decode_run(void* data, vtl_budget* budget) {
  decode_work* w = (decode_work*)data;
  if (budget->arena == NULL) {
    w->error = "arena_limit";
    return R_NilValue;
  }
  if (w->levels < 1) {
    w->error = "max_depth";
    return R_NilValue;
  }
  upb_Message* msg = upb_Message_New(w->m, budget->arena);
  if (msg == NULL) {
    w->error = budget->limit_hit ? "arena_limit" : "out_of_memory";
    return R_NilValue;
  }
  upb_DecodeStatus status = upb_Decode(
      (const char*)RAW(w->bytes), (size_t)XLENGTH(w->bytes), msg,
      upb_MessageDef_MiniTable(w->m), upb_DefPool_ExtensionRegistry(w->pool),
      // Strings may point into the input: it outlives the conversion.
      vtl_depth_bits(w->levels) | kUpb_DecodeOption_AliasString, budget->arena);
  w->error = vtl_decode_status_error(status, budget);
  if (w->error != NULL) return R_NilValue;
  SEXP value = vtl_build(w->ctx, w->m, msg);
  if (value == NULL) {
    w->error = vtl_fail_error(w->ctx->fail_kind);
    return R_NilValue;
  }
  return value;
}

static SEXP decode_with(SEXP pool_handle, SEXP type, SEXP bytes, SEXP options);

SEXP vtl_decode(SEXP pool, SEXP type, SEXP bytes, SEXP options) {
  // What R's wrapper no longer checks on the way in comes back as a record
  // for it to explain.
  SEXP pool_handle = vtl_pool_handle(pool);
  if (pool_handle == NULL) return decode_outcome(R_NilValue, "bad_pool", NULL, NULL, 0);
  // R code may run mid-call (finalisers) and drop the pool's last reference.
  PROTECT(pool_handle);
  SEXP out = decode_with(pool_handle, type, bytes, options);
  UNPROTECT(1);
  return out;
}

static SEXP decode_with(SEXP pool_handle, SEXP type, SEXP bytes, SEXP options) {
  if (!vtl_is_name(type) || TYPEOF(bytes) != RAWSXP) {
    return decode_outcome(R_NilValue, "bad_argument", NULL, NULL, 0);
  }
  const upb_DefPool* upb_pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  const upb_MessageDef* m = vtl_find_type(upb_pool, type);
  if (m == NULL) return decode_outcome(R_NilValue, "unknown_type", NULL, NULL, 0);

  vtl_build_ctx ctx;
  vtl_build_ctx_init(&ctx, upb_pool, options);
  alignas(16) char scratch[2048];
  vtl_scratch_start(&ctx.scratch, scratch, sizeof scratch);
  static const char* const wanted[] = {"keep_unknown", "max_depth", "max_memory"};
  SEXP found[3];
  vtl_options_find(options, wanted, 3, found);
  ctx.keep_unknown = vtl_option_number_int(found[0], wanted[0]);
  int max_depth = vtl_option_number_int(found[1], wanted[1]);
  double max_memory = vtl_option_number_real(found[2], wanted[2]);
  vtl_build_share(&ctx, pool_handle);

  size_t len = (size_t)XLENGTH(bytes);
  // upb's decoder keeps offsets in ints: larger input is refused unread.
  if (len > kMaxMessageBytes) {
    return decode_outcome(R_NilValue, "message_too_large", NULL, NULL, 0);
  }
  double ceiling = vtl_memory_limit(vtl_ceiling(upb_pool, cache, m, (double)len, 1), max_memory);

  decode_work work = {upb_pool, m, bytes, vtl_decode_levels(max_depth), &ctx, NULL};
  SEXP value = PROTECT(vtl_budget_run(pool_handle, ceiling, decode_run, &work));
  // Only a failed conversion names a field.
  SEXP out = work.error != NULL
                 ? decode_outcome(R_NilValue, work.error, ctx.fail_field, NULL, 0)
                 : decode_outcome(value, NULL, NULL, ctx.precision_loss, ctx.unknown_enum);
  UNPROTECT(1);
  return out;
}
