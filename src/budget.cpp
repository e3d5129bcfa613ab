// Memory for a call: the ceiling a call's input justifies, budgeted arenas
// that refuse to pass it, the budget a pool keeps for its single decodes and
// encodes, and scratch memory taken and given back in stack order.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "vantel.h"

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

// ---- the machine's memory -------------------------------------------------------

double vtl_memory_available(void) {
  // Linux's own estimate of what can be had without swapping.
  FILE* info = fopen("/proc/meminfo", "r");
  if (info != NULL) {
    char line[256];
    double kib = -1;
    while (fgets(line, sizeof line, info) != NULL) {
      if (sscanf(line, "MemAvailable: %lf kB", &kib) == 1) break;
    }
    fclose(info);
    if (kib >= 0) return kib * 1024;
  }
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
  long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return (double)pages * (double)page;
#endif
  return R_PosInf;
}

SEXP vtl_memory_available_call(void) { return Rf_ScalarReal(vtl_memory_available()); }

// Ceilings up to this are not worth a look at the system's memory.
static const double kUncheckedBytes = 256.0 * 1048576;

double vtl_memory_cap(double bytes, double held) {
  if (!(bytes > kUncheckedBytes)) return bytes;
  double room = kAvailableShare * vtl_memory_available() - held;
  if (room < 0) room = 0;
  return bytes < room ? bytes : room;
}

double vtl_ceiling_for_bytes(const upb_DefPool* pool, vtl_ceilings* cache,
                             const upb_MessageDef* type, double input_bytes) {
  uint64_t largest = cached_largest(pool, cache, type);
  if (largest == 0) return vtl_no_ceiling;
  return input_bytes * ((double)largest + 64.0);
}

uint64_t vtl_budget_raise(vtl_budget* budget, const upb_DefPool* pool, vtl_ceilings* cache,
                          const upb_MessageDef* type, size_t bytes) {
  double ceiling = vtl_ceiling_for_bytes(pool, cache, type, (double)bytes);
  uint64_t raise = ceiling >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)ceiling;
  if (budget->limit > UINT64_MAX - raise) raise = UINT64_MAX - budget->limit;
  budget->limit += raise;
  return raise;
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
static uint64_t ceiling_bytes(double ceiling) {
  return ceiling >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)ceiling;
}

static void budget_start(vtl_budget* budget, double ceiling) {
  budget->limit = ceiling_bytes(ceiling);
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

bool vtl_budget_reset(vtl_budget* budget, double ceiling) {
  budget->limit = ceiling_bytes(ceiling);
  budget->limit_hit = 0;
  return vtl_budget_renew(budget);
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

// ---- scratch memory -------------------------------------------------------------

void* vtl_scratch_take(vtl_scratch* s, size_t bytes) {
  if (bytes == 0) return s->block;
  bytes = (bytes + 15) & ~(size_t)15;
  if (s->block == NULL || s->size - s->used < bytes) {
    size_t size = s->size ? 2 * s->size : 4096;
    while (size < bytes) size *= 2;
    // Earlier blocks stay where they are: the levels above still use them.
    s->block = R_alloc(size, 1);
    s->size = size;
    s->used = 0;
  }
  void* out = s->block + s->used;
  s->used += bytes;
  return out;
}

void vtl_scratch_release(vtl_scratch* s, vtl_scratch_mark mark) {
  // A block made since the mark holds only what was taken since the mark.
  s->used = s->block == mark.block ? mark.used : 0;
}

size_t vtl_message_size(const upb_MessageDef* m) {
  // _upb_Message_New_inl asks the arena for the layout's size plus its
  // internal header twice over.
  const upb_MiniTable* layout = upb_MessageDef_MiniTable(m);
  return upb_msg_sizeof(layout) + sizeof(upb_Message_Internal);
}
