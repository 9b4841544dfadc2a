// Critical sections: recursive locks of one process, safe across fork().
// Each critical section is a plain mutex with its owner's thread id and its
// recursion count in the caller's CRITICAL_SECTION. Every live critical
// section is on one list, so that fork() can take them all: the child then
// gets each one free, and the forking thread keeps those it held before.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>

#include <new>

namespace {

struct Lock {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  Lock *prev = nullptr, *next = nullptr;
  CRITICAL_SECTION *section = nullptr;
  bool takenForFork = false;
};

pthread_mutex_t g_listLock = PTHREAD_MUTEX_INITIALIZER;
Lock *g_first = nullptr;

thread_local uintptr_t t_tid = 0;

uintptr_t Me() {
  if (t_tid == 0) t_tid = static_cast<uintptr_t>(syscall(SYS_gettid));
  return t_tid;
}

uintptr_t OwnerOf(const CRITICAL_SECTION *cs) {
  return reinterpret_cast<uintptr_t>(__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED));
}

void SetOwner(CRITICAL_SECTION *cs, uintptr_t tid) {
  __atomic_store_n(&cs->OwningThread, reinterpret_cast<HANDLE>(tid), __ATOMIC_RELAXED);
}

// Takes every critical section that the forking thread does not hold. When
// one is busy, everything is let go and tried again a moment later: the
// fork waits for its holder without keeping any section (or the list, which
// a holder may need to make a section) from the other threads.
void ReleaseTaken();

void BeforeFork() {
  const uintptr_t me = Me();
  for (;;) {
    pthread_mutex_lock(&g_listLock);
    bool all = true;
    for (Lock *l = g_first; l != nullptr && all; l = l->next) {
      if (OwnerOf(l->section) == me) continue;
      if (pthread_mutex_trylock(&l->mutex) != 0) {
        all = false;
      } else {
        l->takenForFork = true;
      }
    }
    if (all) return;
    ReleaseTaken();
    pthread_mutex_unlock(&g_listLock);
    sched_yield();
  }
}

void ReleaseTaken() {
  for (Lock *l = g_first; l != nullptr; l = l->next) {
    if (l->takenForFork) pthread_mutex_unlock(&l->mutex);
    l->takenForFork = false;
  }
}

void AfterForkInParent() {
  ReleaseTaken();
  pthread_mutex_unlock(&g_listLock);
}

// The forking thread has a new thread id in the child: what it held is
// still its own.
void AfterForkInChild() {
  const uintptr_t before = t_tid;
  t_tid = 0;
  const uintptr_t now = Me();
  for (Lock *l = g_first; l != nullptr; l = l->next) {
    if (before != 0 && OwnerOf(l->section) == before) SetOwner(l->section, now);
  }
  ReleaseTaken();
  pthread_mutex_unlock(&g_listLock);
}

// Registered as the module is loaded, before any section exists.
[[maybe_unused]] const bool g_forkReady =
    (pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild), true);

}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  Lock *l = new Lock;
  l->section = cs;
  cs->DebugInfo = l;
  cs->LockCount = -1;
  cs->RecursionCount = 0;
  SetOwner(cs, 0);
  cs->LockSemaphore = nullptr;
  cs->SpinCount = 0;
  pthread_mutex_lock(&g_listLock);
  l->next = g_first;
  if (g_first != nullptr) g_first->prev = l;
  g_first = l;
  pthread_mutex_unlock(&g_listLock);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  const uintptr_t me = Me();
  if (OwnerOf(cs) == me) {
    ++cs->RecursionCount;
    return;
  }
  pthread_mutex_lock(&static_cast<Lock *>(cs->DebugInfo)->mutex);
  SetOwner(cs, me);
  cs->RecursionCount = 1;
  cs->LockCount = 0;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  const uintptr_t me = Me();
  if (OwnerOf(cs) == me) {
    ++cs->RecursionCount;
    return TRUE;
  }
  if (pthread_mutex_trylock(&static_cast<Lock *>(cs->DebugInfo)->mutex) != 0) return FALSE;
  SetOwner(cs, me);
  cs->RecursionCount = 1;
  cs->LockCount = 0;
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (OwnerOf(cs) != Me() || cs->RecursionCount <= 0) return;  // not the owner's: nothing to leave
  if (--cs->RecursionCount > 0) return;
  cs->LockCount = -1;
  SetOwner(cs, 0);
  pthread_mutex_unlock(&static_cast<Lock *>(cs->DebugInfo)->mutex);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  Lock *l = static_cast<Lock *>(cs->DebugInfo);
  if (l == nullptr) return;
  pthread_mutex_lock(&g_listLock);
  if (l->prev != nullptr) l->prev->next = l->next;
  if (l->next != nullptr) l->next->prev = l->prev;
  if (g_first == l) g_first = l->next;
  pthread_mutex_unlock(&g_listLock);
  pthread_mutex_destroy(&l->mutex);
  delete l;
  cs->DebugInfo = nullptr;
}
