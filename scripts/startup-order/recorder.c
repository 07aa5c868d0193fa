// Linked only into a build made with -DVELTRIX_RECORD_STARTUP_ORDER=ON
// (scripts/record-startup-order.py), whose code is compiled with
// -finstrument-functions. Notes each function of the program the first time
// it runs, with the CLOCK_MONOTONIC time, and a thread of its own writes the
// new ones every 20 ms to $VELTRIX_STARTUP_ORDER_OUT.<pid> as
// "<offset from the program's start, hex> <nanoseconds>" lines.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define NO_TRACE __attribute__((no_instrument_function))
#define SLOTS (1u << 20)

extern char __executable_start;

static uintptr_t seen[SLOTS];
static struct { uintptr_t offset; uint64_t at; } firsts[SLOTS];
static unsigned long nfirsts;  // written under the table's slot claim, read by the writer
static FILE* out;

NO_TRACE static uint64_t now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

NO_TRACE void __cyg_profile_func_enter(void* function, void* caller) {
  (void)caller;
  const uintptr_t key = (uintptr_t)function;
  for (uintptr_t i = (key >> 4) * 2654435761u;; ++i) {
    uintptr_t* slot = &seen[i & (SLOTS - 1)];
    uintptr_t was = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (was == key) return;
    if (was == 0) {
      if (!__atomic_compare_exchange_n(slot, &was, key, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        if (was == key) return;
        continue;
      }
      const unsigned long n = __atomic_fetch_add(&nfirsts, 1, __ATOMIC_ACQ_REL);
      if (n < SLOTS) {
        firsts[n].at = now();
        __atomic_store_n(&firsts[n].offset, key - (uintptr_t)&__executable_start, __ATOMIC_RELEASE);
      }
      return;
    }
  }
}

NO_TRACE void __cyg_profile_func_exit(void* function, void* caller) {
  (void)function;
  (void)caller;
}

NO_TRACE static void* writer(void* unused) {
  (void)unused;
  unsigned long written = 0;
  for (;;) {
    const unsigned long n = __atomic_load_n(&nfirsts, __ATOMIC_ACQUIRE);
    while (written < n && written < SLOTS) {
      const uintptr_t offset = __atomic_load_n(&firsts[written].offset, __ATOMIC_ACQUIRE);
      if (offset == 0) break;  // claimed, not filled in yet
      fprintf(out, "%lx %llu\n", (unsigned long)offset, (unsigned long long)firsts[written].at);
      ++written;
    }
    fflush(out);
    usleep(20000);
  }
  return NULL;
}

NO_TRACE __attribute__((constructor(101))) static void start(void) {
  const char* base = getenv("VELTRIX_STARTUP_ORDER_OUT");
  if (base == NULL || *base == '\0') return;
  char path[4096];
  snprintf(path, sizeof path, "%s.%d", base, (int)getpid());
  out = fopen(path, "w");
  if (out == NULL) return;
  pthread_t thread;
  pthread_create(&thread, NULL, writer, NULL);
  pthread_detach(thread);
}
