/* A Kokkos Tools library that times each labelled launch, for bench/bench_launch.py.
 *
 * Kokkos loads it at initialisation when KOKKOS_TOOLS_LIBS names it; the benchmark then opens the
 * same file with ctypes (the loader hands back the loaded copy) and reads it:
 *   launch_timer_reset()                  forgets everything recorded so far;
 *   launch_timer_ns(label, &count)        nanoseconds spent in launches of that label since the
 *                                         reset (begin to end callback), and how many there were;
 *   launch_timer_estimates(out, cap)      the launch estimates the launchers reported since the
 *                                         reset (profile events "<prefix><ns>"), up to cap of them,
 *                                         and how many there were.
 * A launch nested in another is timed on its own and counted in its parent too.  Launches from
 * several threads at once are kept apart by their kernel ids; one mutex guards the tables.
 *
 * Built at benchmark time as C++, as bench/sincos_reference.c is.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_LABELS 512
#define MAX_OPEN 256
#define MAX_ESTIMATES 4096
#define LABEL_BYTES 128

#ifdef __cplusplus
extern "C" {
#endif

/* The prefix of the events the launchers report their estimates with (src/module/exec_space.hpp). */
static const char estimate_prefix[] = "launch_estimate_ns ";

struct label_total {
  char label[LABEL_BYTES];
  double ns;
  long count;
};

struct open_launch {
  uint64_t id;
  int label;
  struct timespec start;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct label_total totals[MAX_LABELS];
static int n_labels;
static struct open_launch open_launches[MAX_OPEN];
static uint64_t next_id = 1;
static long long estimates[MAX_ESTIMATES];
static long n_estimates;

static double elapsed_ns(const struct timespec* a, const struct timespec* b) {
  return (double)(b->tv_sec - a->tv_sec) * 1e9 + (double)(b->tv_nsec - a->tv_nsec);
}

/* The index of `label` in totals, added if new; -1 when the table is full.  Lock held. */
static int label_index(const char* label) {
  for (int i = 0; i < n_labels; ++i)
    if (strncmp(totals[i].label, label, LABEL_BYTES - 1) == 0) return i;
  if (n_labels == MAX_LABELS) return -1;
  strncpy(totals[n_labels].label, label, LABEL_BYTES - 1);
  totals[n_labels].label[LABEL_BYTES - 1] = '\0';
  return n_labels++;
}

static void begin(const char* name, uint32_t dev, uint64_t* kernel_id) {
  (void)dev;
  pthread_mutex_lock(&lock);
  const uint64_t id = next_id++;
  *kernel_id = id;
  struct open_launch* slot = &open_launches[id % MAX_OPEN];
  slot->id = id;
  slot->label = label_index(name == NULL ? "" : name);
  clock_gettime(CLOCK_MONOTONIC, &slot->start);
  pthread_mutex_unlock(&lock);
}

static void end(uint64_t kernel_id) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  pthread_mutex_lock(&lock);
  const struct open_launch* slot = &open_launches[kernel_id % MAX_OPEN];
  if (slot->id == kernel_id && slot->label >= 0) {
    totals[slot->label].ns += elapsed_ns(&slot->start, &now);
    totals[slot->label].count += 1;
  }
  pthread_mutex_unlock(&lock);
}

/* The Kokkos Tools entry points. */
void kokkosp_init_library(int load_seq, uint64_t interface_version, uint32_t devices, void* device_info) {
  (void)load_seq, (void)interface_version, (void)devices, (void)device_info;
}
void kokkosp_finalize_library(void) {}
void kokkosp_begin_parallel_for(const char* name, uint32_t dev, uint64_t* id) { begin(name, dev, id); }
void kokkosp_end_parallel_for(uint64_t id) { end(id); }
void kokkosp_begin_parallel_reduce(const char* name, uint32_t dev, uint64_t* id) { begin(name, dev, id); }
void kokkosp_end_parallel_reduce(uint64_t id) { end(id); }
void kokkosp_begin_parallel_scan(const char* name, uint32_t dev, uint64_t* id) { begin(name, dev, id); }
void kokkosp_end_parallel_scan(uint64_t id) { end(id); }

void kokkosp_profile_event(const char* name) {
  if (name == NULL || strncmp(name, estimate_prefix, sizeof estimate_prefix - 1) != 0) return;
  const long long ns = strtoll(name + sizeof estimate_prefix - 1, NULL, 10);
  pthread_mutex_lock(&lock);
  if (n_estimates < MAX_ESTIMATES) estimates[n_estimates] = ns;
  ++n_estimates;
  pthread_mutex_unlock(&lock);
}

/* The benchmark's side. */
void launch_timer_reset(void) {
  pthread_mutex_lock(&lock);
  for (int i = 0; i < n_labels; ++i) totals[i].ns = 0.0, totals[i].count = 0;
  n_estimates = 0;
  pthread_mutex_unlock(&lock);
}

double launch_timer_ns(const char* label, long* count) {
  double ns = 0.0;
  long n = 0;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < n_labels; ++i)
    if (strncmp(totals[i].label, label, LABEL_BYTES - 1) == 0) ns = totals[i].ns, n = totals[i].count;
  pthread_mutex_unlock(&lock);
  *count = n;
  return ns;
}

long launch_timer_estimates(long long* out, long cap) {
  pthread_mutex_lock(&lock);
  const long n = n_estimates;
  for (long i = 0; i < n && i < cap && i < MAX_ESTIMATES; ++i) out[i] = estimates[i];
  pthread_mutex_unlock(&lock);
  return n;
}

#ifdef __cplusplus
}
#endif
