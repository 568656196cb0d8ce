/* Reference loops for the benchmarks.
 *
 * The sincos loop: an embarrassingly parallel libm loop, one sincos per element, two output arrays,
 * nothing shared between iterations and nothing summed.  Its 1 -> N thread speed-up is what this
 * machine gives a compute-bound kernel that streams its inputs and outputs once; the benchmarks
 * compare the scaling of our kernels against it.  Beside it: first touch, the team's wake-up, a
 * plain read of a buffer (the memory floor of a streaming kernel) and the triad.
 *
 * Built at benchmark time with: g++ -O2 -fopenmp -ffp-contract=off -shared -fPIC
 */
#include <math.h>
#include <omp.h>
#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* s[i], c[i] = sin(x[i]), cos(x[i]) for i < n, on nthreads OpenMP threads, static schedule. */
void sincos_reference(const double* x, double* s, double* c, long n, int nthreads) {
#pragma omp parallel for num_threads(nthreads) schedule(static)
  for (long i = 0; i < n; ++i) {
    sincos(x[i], &s[i], &c[i]);
  }
}

/* Writes zero into every byte of a fresh buffer on nthreads threads: the cost of faulting in the
 * pages of a newly allocated output array, split the way a static parallel loop splits it. */
void first_touch(unsigned char* p, long nbytes, int nthreads) {
#pragma omp parallel for num_threads(nthreads) schedule(static)
  for (long i = 0; i < nbytes; i += 4096) {
    long end = i + 4096 < nbytes ? i + 4096 : nbytes;
    for (long j = i; j < end; ++j) p[j] = 0;
  }
}

/* Wake-up and join of a team of nthreads that has gone idle: for each of reps rounds, rest idle_us
 * microseconds (long enough for the workers to stop spinning and sleep), then time an empty parallel
 * region from its start to the end of its closing barrier.  out[r] gets round r's nanoseconds. */
void team_wake_ns(int nthreads, int idle_us, int reps, double* out) {
  for (int r = 0; r < reps; ++r) {
    struct timespec rest = {idle_us / 1000000, (long)(idle_us % 1000000) * 1000L}, t0, t1;
    nanosleep(&rest, NULL);
    clock_gettime(CLOCK_MONOTONIC, &t0);
#pragma omp parallel num_threads(nthreads)
    {
      __asm__ volatile("" ::: "memory");
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    out[r] = (double)(t1.tv_sec - t0.tv_sec) * 1e9 + (double)(t1.tv_nsec - t0.tv_nsec);
  }
}

/* Reads the n 64-bit words of x once on nthreads threads, static schedule, and returns their xor so
 * that no load can be dropped: the floor of a kernel that streams the same bytes once. */
unsigned long long read_words(const unsigned long long* x, long n, int nthreads) {
  unsigned long long total = 0;
#pragma omp parallel num_threads(nthreads) reduction(^ : total)
  {
    unsigned long long acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
#pragma omp for schedule(static)
    for (long i = 0; i < n / 8; ++i)
      for (int k = 0; k < 8; ++k) acc[k] ^= x[8 * i + k];
    for (int k = 0; k < 8; ++k) total ^= acc[k];
  }
  for (long i = n - n % 8; i < n; ++i) total ^= x[i];
  return total;
}

/* a[i] = b[i] + s * c[i] for i < n on nthreads threads, static schedule (STREAM's triad). */
void triad(double* a, const double* b, const double* c, double s, long n, int nthreads) {
#pragma omp parallel for num_threads(nthreads) schedule(static)
  for (long i = 0; i < n; ++i) a[i] = b[i] + s * c[i];
}

#ifdef __cplusplus
}
#endif
