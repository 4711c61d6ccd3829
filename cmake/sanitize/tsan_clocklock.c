/* Built only into the ThreadSanitizer tree (TESKA_SANITIZE_THREAD). A std::timed_mutex waited on
 * against the steady clock locks through pthread_mutex_clocklock, which this ThreadSanitizer does
 * not intercept: it never sees such a lock taken, reports its unlock as an unlock of an unlocked
 * mutex, and every access the lock orders as a race. Here that call locks through
 * pthread_mutex_timedlock, which it intercepts, the deadline carried over to the real-time clock. */
#define _GNU_SOURCE
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  struct timespec now_there, now_real;
  clock_gettime(clock, &now_there);
  clock_gettime(CLOCK_REALTIME, &now_real);
  long long left = (long long)(deadline->tv_sec - now_there.tv_sec) * 1000000000LL +
                   (deadline->tv_nsec - now_there.tv_nsec);
  if (left < 0) left = 0;
  long long at = (long long)now_real.tv_sec * 1000000000LL + now_real.tv_nsec + left;
  struct timespec real = {(time_t)(at / 1000000000LL), (long)(at % 1000000000LL)};
  return pthread_mutex_timedlock(mutex, &real);
}
