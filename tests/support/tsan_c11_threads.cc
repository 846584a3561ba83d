// ThreadSanitizer builds only. librdkafka runs its threads through the C11 thread API, which
// glibc implements on its internal pthread functions, out of ThreadSanitizer's reach: a thread
// made by thrd_create is unknown to it (its first allocation crashes) and a mtx_lock orders
// nothing. Defined in the test executable, these win over glibc's for librdkafka too, and go
// through the pthread calls ThreadSanitizer watches, with glibc's own mapping of types and codes.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>

namespace {

struct Start {
  thrd_start_t fn;
  void* arg;
};

void* Run(void* p) {
  Start s = *static_cast<Start*>(p);
  free(p);
  return reinterpret_cast<void*>(static_cast<intptr_t>(s.fn(s.arg)));
}

int Map(int err) {
  switch (err) {
    case 0:
      return thrd_success;
    case ENOMEM:
      return thrd_nomem;
    case ETIMEDOUT:
      return thrd_timedout;
    case EBUSY:
      return thrd_busy;
    default:
      return thrd_error;
  }
}

pthread_mutex_t* M(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* C(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t));
static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t));
static_assert(sizeof(once_flag) == sizeof(pthread_once_t));
static_assert(sizeof(thrd_t) == sizeof(pthread_t));

}  // namespace

extern "C" {

int thrd_create(thrd_t* thr, thrd_start_t fn, void* arg) {
  auto* s = static_cast<Start*>(malloc(sizeof(Start)));
  if (!s) return thrd_nomem;
  *s = {fn, arg};
  pthread_t t;
  int err = pthread_create(&t, nullptr, Run, s);
  if (err) {
    free(s);
    return Map(err);
  }
  *thr = t;
  return thrd_success;
}

int thrd_join(thrd_t thr, int* res) {
  void* r = nullptr;
  int err = pthread_join(thr, &r);
  if (err) return Map(err);
  if (res) *res = static_cast<int>(reinterpret_cast<intptr_t>(r));
  return thrd_success;
}

int thrd_detach(thrd_t thr) { return Map(pthread_detach(thr)); }

int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, (type & mtx_recursive) ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  int err = pthread_mutex_init(M(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return Map(err);
}
int mtx_lock(mtx_t* m) { return Map(pthread_mutex_lock(M(m))); }
int mtx_trylock(mtx_t* m) { return Map(pthread_mutex_trylock(M(m))); }
int mtx_unlock(mtx_t* m) { return Map(pthread_mutex_unlock(M(m))); }
void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(M(m)); }

int cnd_init(cnd_t* c) { return Map(pthread_cond_init(C(c), nullptr)); }
int cnd_signal(cnd_t* c) { return Map(pthread_cond_signal(C(c))); }
int cnd_broadcast(cnd_t* c) { return Map(pthread_cond_broadcast(C(c))); }
int cnd_wait(cnd_t* c, mtx_t* m) { return Map(pthread_cond_wait(C(c), M(m))); }
int cnd_timedwait(cnd_t* __restrict c, mtx_t* __restrict m, const struct timespec* __restrict ts) {
  return Map(pthread_cond_timedwait(C(c), M(m), ts));
}
void cnd_destroy(cnd_t* c) { pthread_cond_destroy(C(c)); }

void call_once(once_flag* flag, void (*fn)(void)) { pthread_once(reinterpret_cast<pthread_once_t*>(flag), fn); }

}  // extern "C"
