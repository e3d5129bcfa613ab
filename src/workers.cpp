// Threaded batches: worker threads that work through a run of batches into
// a ring of slots while R's thread takes the results in batch order. The
// only file that starts threads. Calls R alone (handles, interrupts).
#include "vantel.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define VTL_CLFLUSHOPT 1
#endif

enum slot_state { SLOT_FREE, SLOT_BUSY, SLOT_DONE };

struct worker_slot {
  slot_state state;
  int64_t batch;  // the batch it holds, once taken
};

struct vtl_workers {
  std::mutex mutex;
  std::condition_variable wake;  // workers: a slot is free, or stop
  std::condition_variable done;  // R's thread: a slot is done
  worker_slot* slots;
  int nslots;
  int64_t batches;         // batches in all
  int64_t ready;           // batches before this one may be worked
  int64_t next;            // the next batch to hand out
  bool stop;
  vtl_work_fn work;
  void* data;
  std::thread* threads;
  int nthreads;
};

// The slot of the next batch that no thread has taken, taken (busy, its
// batch set) by the caller, who holds the lock; -1 when every batch is
// taken, that batch is not ready or its slot is not yet free.
static int take_batch(vtl_workers* w) {
  if (w->stop || w->next >= w->ready) return -1;
  int k = (int)(w->next % w->nslots);
  if (w->slots[k].state != SLOT_FREE) return -1;
  w->slots[k].batch = w->next;
  w->slots[k].state = SLOT_BUSY;
  w->next++;
  return k;
}

// Works a taken slot's batch with the lock let go, and marks it done.
static void work_taken(vtl_workers* w, int k, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  w->work(w->data, k, w->slots[k].batch);
  lock.lock();
  w->slots[k].state = SLOT_DONE;
}

static void worker_main(vtl_workers* w) {
#if defined(__linux__)
  // Named for the user's top -H and a debugger's thread list.
  pthread_setname_np(pthread_self(), "vantel worker");
#endif
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    int k = take_batch(w);
    if (k < 0) {
      if (w->stop || w->next >= w->batches) return;
      w->wake.wait(lock);
      continue;
    }
    work_taken(w, k, lock);
    // Only R's thread waits for a batch to be done.
    w->done.notify_one();
  }
}

void vtl_workers_stop(vtl_workers* w) {
  if (w->threads == NULL) return;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->stop = true;
  }
  w->wake.notify_all();
  for (int t = 0; t < w->nthreads; t++) {
    if (w->threads[t].joinable()) w->threads[t].join();
  }
  delete[] w->threads;
  w->threads = NULL;
}

// Starts up to n workers; false when none could be started. Workers take
// no asynchronous signal: a Ctrl-C (SIGINT) sent to the process while they
// run is R's thread's to note, at once, or the read would run to its end
// and the interrupt land in whatever R does next. Signals raised by a
// worker's own fault (a bus error on a shrunk file) stay open to it.
static bool workers_start(vtl_workers* w, int n) {
  w->threads = new (std::nothrow) std::thread[n];
  if (w->threads == NULL) return false;
  w->nthreads = 0;
#ifndef _WIN32
  sigset_t asynchronous, before;
  sigfillset(&asynchronous);
  const int faults[] = {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
  for (int fault : faults) sigdelset(&asynchronous, fault);
  // New threads inherit the mask of the thread that starts them.
  pthread_sigmask(SIG_BLOCK, &asynchronous, &before);
#endif
  for (int t = 0; t < n; t++) {
    try {
      w->threads[t] = std::thread(worker_main, w);
    } catch (...) {
      break;  // no more threads to be had: work with those there are
    }
    w->nthreads++;
  }
#ifndef _WIN32
  pthread_sigmask(SIG_SETMASK, &before, NULL);
#endif
  if (w->nthreads > 0) return true;
  delete[] w->threads;
  w->threads = NULL;
  return false;
}

static void check_interrupt_here(void*) { R_CheckUserInterrupt(); }

// Whether the user asked to stop, found without leaving this frame (R takes
// the interrupt; the caller raises it again once the workers are joined).
static bool interrupted(void) { return !R_ToplevelExec(check_interrupt_here, NULL); }

void vtl_workers_end(SEXP handle) {
  vtl_workers* w = (vtl_workers*)R_ExternalPtrAddr(handle);
  if (w == NULL) return;
  vtl_workers_stop(w);
  delete[] w->slots;
  delete w;
  R_ClearExternalPtr(handle);
}

SEXP vtl_workers_start(int nthreads, int nslots, int64_t batches, int64_t ready, vtl_work_fn work,
                       void* data, vtl_workers** out) {
  *out = NULL;
  // The worker record is freed by a handle, whatever way the call ends.
  SEXP holder = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, vtl_workers_end, TRUE);
  vtl_workers* w = new (std::nothrow) vtl_workers();
  if (w != NULL) {
    R_SetExternalPtrAddr(holder, w);
    w->slots = new (std::nothrow) worker_slot[nslots];
    w->nslots = nslots;
    w->batches = batches;
    w->ready = ready < batches ? ready : batches;
    w->next = 0;
    w->stop = false;
    w->work = work;
    w->data = data;
    w->threads = NULL;
    w->nthreads = 0;
    if (w->slots != NULL) {
      for (int k = 0; k < nslots; k++) w->slots[k].state = SLOT_FREE;
    }
    if (w->slots == NULL || !workers_start(w, nthreads)) {
      vtl_workers_end(holder);
      w = NULL;
    }
  }
  *out = w;
  UNPROTECT(1);
  return holder;
}

int vtl_workers_take(vtl_workers* w, int64_t batch) {
  int slot = (int)(batch % w->nslots);
  worker_slot* s = &w->slots[slot];
  std::unique_lock<std::mutex> lock(w->mutex);
  while (!(s->state == SLOT_DONE && s->batch == batch)) {
    // Rather than wait, R's thread works a batch that no worker has
    // taken: when R has little to do with each result, it works its share.
    int taken = take_batch(w);
    if (taken >= 0) {
      work_taken(w, taken, lock);
      continue;
    }
    w->done.wait_for(lock, std::chrono::milliseconds(100));
    if (s->state == SLOT_DONE && s->batch == batch) break;
    lock.unlock();
    bool stop = interrupted();
    lock.lock();
    if (stop) return -1;
  }
  return slot;
}

// A worker woken for each batch that may now be taken, no more: waking
// them all for each batch costs R's thread more than the work (each wake
// is a signal to another core) once there are many.
static void wake_for(vtl_workers* w, int64_t batches) {
  if (batches >= w->nthreads) {
    w->wake.notify_all();
    return;
  }
  for (int64_t k = 0; k < batches; k++) w->wake.notify_one();
}

void vtl_workers_ready(vtl_workers* w, int64_t ready) {
  int64_t more = 0;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    if (ready > w->batches) ready = w->batches;
    if (ready > w->ready) {
      more = ready - w->ready;
      w->ready = ready;
    }
  }
  wake_for(w, more);
}

void vtl_workers_give_back(vtl_workers* w, int slot) {
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->slots[slot].state = SLOT_FREE;
  }
  // The slot takes one later batch.
  wake_for(w, 1);
}

#ifdef VTL_CLFLUSHOPT
// CLFLUSHOPT: CPUID leaf 7, EBX bit 23.
static bool has_clflushopt() {
  unsigned a, b, c, d;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 23)) != 0;
}
#endif

void vtl_cache_release(const void* p, size_t bytes) {
#ifdef VTL_CLFLUSHOPT
  static const bool usable = has_clflushopt();
  if (!usable || bytes == 0) return;
  uintptr_t end = (uintptr_t)p + bytes;
  for (uintptr_t line = (uintptr_t)p & ~(uintptr_t)63; line < end; line += 64) {
    __asm__ volatile("clflushopt (%0)" : : "r"(line) : "memory");
  }
#else
  (void)p;
  (void)bytes;
#endif
}
