// Pools and what R holds of them: the handles of upb pools with their
// ceiling caches, shared objects and budgets, arenas held by R, and message
// types found by name.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "vantel.h"

// ---- handles --------------------------------------------------------------

static SEXP pool_tag(void) {
  // The tag tells pool handles from other external pointers, such as the arena handles below,
  // whose tag is R_NilValue.
  static SEXP tag = NULL;  // symbols live as long as R
  if (tag == NULL) tag = Rf_install("vtl_pool");
  return tag;
}

// Clearing the address after the free turns a second run into a no-op; the other finalizers here
// keep the same rule.
static void pool_finalize(SEXP handle) {
  upb_DefPool* pool = (upb_DefPool*)R_ExternalPtrAddr(handle);
  if (pool == NULL) return;
  upb_DefPool_Free(pool);
  R_ClearExternalPtr(handle);
  vtl_well_known_forget();
}

// The struct holds its two tables as integer addresses, hence the casts. A cache that was never
// filled has zeros there, and free() ignores a null pointer.
static void ceilings_finalize(SEXP handle) {
  vtl_ceilings* cache = (vtl_ceilings*)R_ExternalPtrAddr(handle);
  if (cache == NULL) return;
  free((void*)(uintptr_t)cache->keys);
  free((void*)(uintptr_t)cache->values);
  free(cache);
  R_ClearExternalPtr(handle);
}

// Frees the C table alone: the R objects are held by the list in POOL_SHARED_VALUES and are left
// to the collector.
static void shared_finalize(SEXP handle) {
  vtl_shared* shared = (vtl_shared*)R_ExternalPtrAddr(handle);
  if (shared == NULL) return;
  free((void*)shared->keys);
  free(shared);
  R_ClearExternalPtr(handle);
}

static void arena_finalize(SEXP handle) {
  upb_Arena* arena = (upb_Arena*)R_ExternalPtrAddr(handle);
  if (arena == NULL) return;
  upb_Arena_Free(arena);
  R_ClearExternalPtr(handle);
}

// The handle owns the pool, and its protected slot keeps the list of caches reachable for as long
// as the handle is.
SEXP vtl_pool_new(void) {
  upb_DefPool* pool = upb_DefPool_New();
  if (pool == NULL) vtl_internal_error("out of memory creating a pool");
  SEXP handle = PROTECT(R_MakeExternalPtr(pool, pool_tag(), R_NilValue));
  // Registered before the next allocation, so an R error further down still gets the pool freed.
  // TRUE runs the finalizer when R exits as well.
  R_RegisterCFinalizerEx(handle, pool_finalize, TRUE);

  // What the pool keeps besides its definitions: the ceiling cache, and
  // the table of shared R objects with the list that holds them.
  SEXP slots = PROTECT(Rf_allocVector(VECSXP, POOL_SLOT_COUNT));
  R_SetExternalPtrProtected(handle, slots);
  // Zeroed memory is a valid empty cache, with no tables and a count of 0.
  vtl_ceilings* cache = (vtl_ceilings*)calloc(1, sizeof(vtl_ceilings));
  if (cache == NULL) vtl_internal_error("out of memory creating a pool");
  SEXP cache_handle = R_MakeExternalPtr(cache, R_NilValue, R_NilValue);
  // Stored before the finalizer is registered: registering may allocate, and `cache_handle` is
  // reachable only through `slots`.
  SET_VECTOR_ELT(slots, POOL_CEILINGS, cache_handle);
  R_RegisterCFinalizerEx(cache_handle, ceilings_finalize, TRUE);

  vtl_shared* shared = (vtl_shared*)calloc(1, sizeof(vtl_shared));
  if (shared == NULL) vtl_internal_error("out of memory creating a pool");
  SEXP shared_handle = R_MakeExternalPtr(shared, R_NilValue, R_NilValue);
  SET_VECTOR_ELT(slots, POOL_SHARED, shared_handle);
  R_RegisterCFinalizerEx(shared_handle, shared_finalize, TRUE);
  // A holder of length 1: shared_clear() replaces its element, while the holder itself stays in
  // the slot.
  SET_VECTOR_ELT(slots, POOL_SHARED_VALUES, Rf_allocVector(VECSXP, 1));
  vtl_pool_budget_init(slots);
  UNPROTECT(2);
  return handle;
}

// Takes whatever R object it is given and answers TRUE or FALSE without an error. A handle
// restored from a saved session has a null address, so it gives FALSE.
SEXP vtl_pool_is_valid(SEXP x) {
  bool valid = TYPEOF(x) == EXTPTRSXP && R_ExternalPtrTag(x) == pool_tag() &&
               R_ExternalPtrAddr(x) != NULL;
  return Rf_ScalarLogical(valid);
}

// Accepts the handle itself or an environment that holds it as `ptr`. A bad one gives C's NULL,
// where vtl_pool_get() raises an error.
SEXP vtl_pool_handle(SEXP pool) {
  static SEXP ptr_symbol = NULL;
  if (ptr_symbol == NULL) ptr_symbol = Rf_install("ptr");
  SEXP handle = TYPEOF(pool) == ENVSXP ? Rf_findVarInFrame3(pool, ptr_symbol, TRUE) : pool;
  bool valid = TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == pool_tag() &&
               R_ExternalPtrAddr(handle) != NULL;
  return valid ? handle : NULL;
}

// An empty string passes; NA and vectors of another length do not.
bool vtl_is_name(SEXP x) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING;
}

upb_DefPool* vtl_pool_get(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != pool_tag()) {
    vtl_internal_error("not a pool pointer");
  }
  upb_DefPool* pool = (upb_DefPool*)R_ExternalPtrAddr(x);
  if (pool == NULL) vtl_internal_error("the pool's pointer is null");
  return pool;
}

// Slot i of what the pool keeps, or NULL for a handle made otherwise.
static SEXP pool_slot(SEXP x, int i) {
  // A handle whose protected value has another shape gives NULL, which callers take as having no
  // cache.
  SEXP slots = R_ExternalPtrProtected(x);
  if (TYPEOF(slots) != VECSXP || XLENGTH(slots) != POOL_SLOT_COUNT) return NULL;
  return VECTOR_ELT(slots, i);
}

// The cache still belongs to its handle, so callers must not free it.
vtl_ceilings* vtl_pool_ceilings(SEXP x) {
  SEXP cache_handle = pool_slot(x, POOL_CEILINGS);
  if (cache_handle == NULL || TYPEOF(cache_handle) != EXTPTRSXP) return NULL;
  return (vtl_ceilings*)R_ExternalPtrAddr(cache_handle);
}

vtl_shared* vtl_pool_shared(SEXP x, SEXP* holder) {
  // Callers must test the result before using `*holder`, which may itself be NULL when the result
  // is.
  SEXP shared_handle = pool_slot(x, POOL_SHARED);
  *holder = pool_slot(x, POOL_SHARED_VALUES);
  if (shared_handle == NULL || TYPEOF(shared_handle) != EXTPTRSXP ||
      *holder == NULL || TYPEOF(*holder) != VECSXP) {
    return NULL;
  }
  return (vtl_shared*)R_ExternalPtrAddr(shared_handle);
}

// Lets go of every shared R object.
static void shared_clear(SEXP pool_handle) {
  SEXP holder;
  vtl_shared* shared = vtl_pool_shared(pool_handle, &holder);
  if (shared == NULL) return;
  // The table and the list are emptied together, so that no entry refers to an object the
  // collector may take.
  free((void*)shared->keys);
  shared->keys = NULL;
  shared->capacity = 0;
  shared->count = 0;
  SET_VECTOR_ELT(holder, 0, R_NilValue);
}

void vtl_ceilings_clear(vtl_ceilings* cache) {
  // The key table keeps its size and is zeroed in place, so it can be filled again without a new
  // allocation.
  if (cache == NULL || cache->keys == 0) return;
  memset((void*)(uintptr_t)cache->keys, 0, cache->capacity * sizeof(uint64_t));
  cache->count = 0;
}

// Must follow a change to the pool's definitions, since what was cached from the old ones may no
// longer hold.
void vtl_pool_definitions_changed(SEXP pool_handle) {
  vtl_ceilings_clear(vtl_pool_ceilings(pool_handle));
  shared_clear(pool_handle);
  vtl_well_known_forget();
}

// `*out` is usable until the handle is released or collected. The handle comes back unprotected,
// so the caller must protect it before allocating.
SEXP vtl_arena_xptr(upb_Arena** out) {
  upb_Arena* arena = upb_Arena_Init(NULL, 0, &upb_alloc_global);
  if (arena == NULL) vtl_internal_error("out of memory creating an arena");
  SEXP handle = PROTECT(R_MakeExternalPtr(arena, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, arena_finalize, TRUE);
  UNPROTECT(1);
  *out = arena;
  return handle;
}

// Frees the arena now, not at some later collection; the finalizer then finds a null address and
// does nothing.
void vtl_arena_release(SEXP handle) { arena_finalize(handle); }

// An argument that is not a string is an error, but a name the pool lacks, or one that cannot be
// UTF-8, gives NULL. Elements after the first are ignored.
const upb_MessageDef* vtl_find_type(const upb_DefPool* pool, SEXP type) {
  if (TYPEOF(type) != STRSXP || XLENGTH(type) < 1 || STRING_ELT(type, 0) == NA_STRING) {
    vtl_internal_error("type must be a character string");
  }
  const char* name = vtl_name_utf8(STRING_ELT(type, 0));
  return name != NULL ? upb_DefPool_FindMessageByName(pool, name) : NULL;
}
