// Module entry notifications: the enrolled modules' DllMain gets
// DLL_PROCESS_ATTACH/DETACH and, for every thread that starts after the
// module was loaded, DLL_THREAD_ATTACH/DETACH. Threads are seen starting
// through pthread_create (defined here and in every module's entry object, so
// it is interposed whenever one of them is a direct dependency of the
// executable, and forwarded to the next definition, which may be another
// interposer's); a thread that was not seen starting is attached before its
// first entry into the run time (hooks, RaiseException) or its first fault.
// All notifications are serialized by one recursive lock, like the Windows
// loader lock; a child of fork gets it free. This module is never unloaded (-z nodelete): the thread
// teardown key, the fault handlers and the exit marker point into it.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "dll_entry.h"
#include "thread_state.h"

extern "C" int __cxa_atexit(void (*fn)(void *), void *arg, void *dso);

namespace crt {

struct Module {
  unsigned long id;
  HINSTANCE handle;
  HOST_DLL_ENTRY entry;
};

// Modules of one thread that it was attached to (in load order).
struct Attached {
  std::vector<unsigned long> ids;
};

namespace {

pthread_mutex_t g_lock;
std::atomic<std::vector<Module> *> g_modules;  // in load order; replaced whole (Publish)
unsigned long g_nextId = 1;
pthread_key_t g_teardownKey;
std::atomic<bool> g_exiting{false};

typedef int (*CreateFn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
CreateFn g_nextCreate;  // the definition after ours in the global scope
CreateFn g_libcCreate;  // the C library's own
// Whether threads are seen starting: false when another definition of
// pthread_create (a sanitizer's, say) comes before ours in the global scope.
// Such a definition wraps the start routine for itself and calls ours from
// below; a routine of ours that ran first in the new thread would run before
// the thread is set up for it. Those threads are attached lazily instead.
bool g_seeStarts;
thread_local bool t_inCreate;

enum class CreateKind { kNone, kOurs, kForeign };

// Whether the loaded object defines pthread_create itself, and whether that
// definition is one of ours (the object sees HostCreateThread: it forwards
// here).
CreateKind KindOf(const char *name, ElfW(Addr) base, CreateFn *fn) {
  void *h = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return CreateKind::kNone;
  CreateKind kind = CreateKind::kNone;
  void *sym = dlsym(h, "pthread_create");
  Dl_info info{};
  link_map *map = nullptr;
  if (sym != nullptr && dladdr1(sym, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_addr == base) {
    kind = dlsym(h, "HostCreateThread") != nullptr ? CreateKind::kOurs : CreateKind::kForeign;
    *fn = reinterpret_cast<CreateFn>(sym);
  }
  dlclose(h);
  return kind;
}

struct ScopeWalk {
  bool first = true;  // at the program itself
  bool programDefines = false;
  bool seenOurs = false;
  bool foreignBefore = false;  // a foreign definition comes before all of ours
  CreateFn next = nullptr;     // the first foreign definition after ours
};

int WalkScope(struct dl_phdr_info *info, size_t, void *data) {
  ScopeWalk &walk = *static_cast<ScopeWalk *>(data);
  if (walk.first) {
    walk.first = false;
    walk.foreignBefore = walk.programDefines;
    return 0;
  }
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  CreateFn fn = nullptr;
  switch (KindOf(info->dlpi_name, info->dlpi_addr, &fn)) {
    case CreateKind::kNone:
      return 0;
    case CreateKind::kOurs:
      walk.seenOurs = true;
      return 0;
    case CreateKind::kForeign:
      if (!walk.seenOurs) {
        walk.foreignBefore = true;
        return 0;
      }
      walk.next = fn;
      return 1;
  }
  return 0;
}

pthread_once_t g_nextFound = PTHREAD_ONCE_INIT;

// Our definitions (all alike: they come here) forward to the first other
// definition that follows the first of them in the global scope, so that an
// interposer placed after ours (a sanitizer's interceptor) stays in the chain
// and sets the new thread up before our start routine runs. The walk goes in
// load order, which is the global scope's order for the modules loaded at
// start-up. Found on the first thread start, not while this module is
// initialized: dlopen of an object that is not yet would run its
// initializers from within ours.
void FindNextCreate() {
  for (const char *lib : {"libc.so.6", "libpthread.so.0"}) {
    if (void *h = dlopen(lib, RTLD_LAZY | RTLD_NOLOAD)) {
      g_libcCreate = reinterpret_cast<CreateFn>(dlsym(h, "pthread_create"));
      dlclose(h);
      if (g_libcCreate != nullptr) break;
    }
  }
  ScopeWalk walk;
  Dl_info info{};
  link_map *map = nullptr;
  void *first = dlsym(RTLD_DEFAULT, "pthread_create");
  walk.programDefines = first != nullptr &&
                        dladdr1(first, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 &&
                        map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0');
  dl_iterate_phdr(&WalkScope, &walk);
  g_nextCreate = walk.next != nullptr ? walk.next : g_libcCreate;
  g_seeStarts = !walk.foreignBefore;
}

thread_local int t_lockDepth;  // how often the thread holds g_lock

struct Lock {
  Lock() {
    pthread_mutex_lock(&g_lock);
    ++t_lockDepth;
  }
  ~Lock() {
    --t_lockDepth;
    pthread_mutex_unlock(&g_lock);
  }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
};

void InitLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&g_lock, &attr);
  pthread_mutexattr_destroy(&attr);
}

// fork: the child would inherit the lock held by a thread that does not exist
// there, and every thread start and module load in it would wait forever. The
// child gets a fresh lock, held as often as the forking thread held it. The
// lock is not taken before the fork: the modules' own fork handlers take
// their locks first (they are registered later, and run earlier), and a
// DllMain holding this lock may wait for one of those. What the lock guards
// stays whole in the child without it: the module list is replaced, never
// changed in place (Publish), and the rest belongs to the forking thread.
void AfterForkInChild() {
  InitLock();
  for (int i = 0; i < t_lockDepth; ++i) pthread_mutex_lock(&g_lock);
}

// Makes `next` the module list; the lock is held.
void Publish(std::vector<Module> *next) {
  std::vector<Module> *old = g_modules.exchange(next);
  delete old;
}

void OnThreadExit(void *);
void ArmExitMarkerInMainThread();

struct Init {
  Init() {
    InitLock();
    pthread_atfork(nullptr, nullptr, &AfterForkInChild);
    g_modules.store(new std::vector<Module>);
    ArmExitMarkerInMainThread();
    pthread_key_create(&g_teardownKey, &OnThreadExit);
  }
} g_init;

Attached &AttachedOf(ThreadState &ts) {
  if (ts.attached == nullptr) {
    ts.attached = new Attached;
    ArmThreadTeardown();
  }
  return *ts.attached;
}

// Thread attach for every enrolled module; the lock is held.
void AttachAllLocked(ThreadState &ts) {
  ts.known = true;
  // A DllMain may load a module: iterate over a snapshot.
  const std::vector<Module> modules = *g_modules.load();
  for (const Module &m : modules) {
    AttachedOf(ts).ids.push_back(m.id);
    m.entry(m.handle, DLL_THREAD_ATTACH, nullptr);
  }
}

const Module *FindLocked(unsigned long id) {
  for (const Module &m : *g_modules.load()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

void OnThreadExit(void *) {
  ThreadState &ts = Thread();
  ts.exiting = true;
  if (Attached *attached = ts.attached) {
    Lock lock;
    std::vector<unsigned long> ids;
    ids.swap(attached->ids);
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      if (const Module *m = FindLocked(*it)) {
        const Module copy = *m;
        copy.entry(copy.handle, DLL_THREAD_DETACH, nullptr);
      }
    }
  }
  delete ts.attached;
  ts.attached = nullptr;
  ts.translator = nullptr;
  ReleaseAltStack();
}

void MarkExiting(void *) { g_exiting.store(true); }

// exit() runs the calling thread's thread_local destructors before any exit
// handler and before the finalization of the modules loaded at start-up
// (whose exit handlers run after MarkExiting could run). Armed in the main
// thread, this tells those modules' detach that the process is ending.
struct ExitMarker {
  ExitMarker() = default;
  ExitMarker(const ExitMarker &) = delete;
  ExitMarker &operator=(const ExitMarker &) = delete;
  ~ExitMarker() {
    if (syscall(SYS_gettid) == getpid()) g_exiting.store(true);
  }
};

void ArmExitMarkerInMainThread() {
  if (syscall(SYS_gettid) != getpid()) return;
  static thread_local ExitMarker marker;
  (void)&marker;
}

struct Detach {
  unsigned long id;
};

// Runs when the module's static objects are finalized: at dlclose, or at
// process exit, where MarkExiting (registered after it) has run first.
void DetachModule(void *arg) {
  Detach *d = static_cast<Detach *>(arg);
  Module m{};
  bool found = false;
  {
    Lock lock;
    const std::vector<Module> &modules = *g_modules.load();
    auto it = std::find_if(modules.begin(), modules.end(), [&](const Module &x) { return x.id == d->id; });
    if (it != modules.end()) {
      m = *it;
      found = true;
      auto *next = new std::vector<Module>(modules.begin(), it);
      next->insert(next->end(), it + 1, modules.end());
      Publish(next);
    }
    if (found) {
      m.entry(m.handle, DLL_PROCESS_DETACH, g_exiting.load() ? reinterpret_cast<LPVOID>(1) : nullptr);
    }
  }
  delete d;
}

struct StartBox {
  void *(*start)(void *);
  void *arg;
};

void *ThreadStart(void *p) {
  StartBox box = *static_cast<StartBox *>(p);
  delete static_cast<StartBox *>(p);
  {
    Lock lock;
    AttachAllLocked(Thread());
  }
  return box.start(box.arg);
}

}  // namespace

void ArmThreadTeardown() {
  if (pthread_getspecific(g_teardownKey) == nullptr) pthread_setspecific(g_teardownKey, &g_teardownKey);
}

void EnsureThreadAttached() {
  ThreadState &ts = Thread();
  if (ts.known || ts.exiting) return;
  Lock lock;
  if (!ts.known) AttachAllLocked(ts);
}

}  // namespace crt

using crt::Lock;

void HostAttachModule(HINSTANCE module, HOST_DLL_ENTRY entry, void *dsoHandle) {
  if (entry == nullptr) return;
  crt::ThreadState &ts = crt::Thread();
  Lock lock;
  crt::ArmExitMarkerInMainThread();
  if (!ts.known) crt::AttachAllLocked(ts);
  if (!entry(module, DLL_PROCESS_ATTACH, nullptr)) {
    entry(module, DLL_PROCESS_DETACH, nullptr);
    return;
  }
  const unsigned long id = crt::g_nextId++;
  auto *next = new std::vector<crt::Module>(*crt::g_modules.load());
  next->push_back(crt::Module{id, module, entry});
  crt::Publish(next);
  // The loading thread gets DLL_THREAD_DETACH when it ends, as on Windows.
  crt::AttachedOf(ts).ids.push_back(id);
  // Registered after everything the module's statics and DllMain registered,
  // so it runs before them; the exit marker after it, so at exit it runs
  // first and tells the detach that the process is ending.
  __cxa_atexit(&crt::DetachModule, new crt::Detach{id}, dsoHandle);
  __cxa_atexit(&crt::MarkExiting, nullptr, nullptr);
}

int HostCreateThread(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  pthread_once(&crt::g_nextFound, &crt::FindNextCreate);
  // Called again from below, by an interposer that ours called: the C
  // library's own creates the thread.
  if (crt::t_inCreate || !crt::g_seeStarts) {
    crt::CreateFn create = crt::t_inCreate ? crt::g_libcCreate : crt::g_nextCreate;
    return create != nullptr ? create(thread, attr, start, arg) : EAGAIN;
  }
  if (crt::g_nextCreate == nullptr) return EAGAIN;
  crt::StartBox *box = new (std::nothrow) crt::StartBox{start, arg};
  if (box == nullptr) return EAGAIN;
  crt::t_inCreate = true;
  const int rc = crt::g_nextCreate(thread, attr, &crt::ThreadStart, box);
  crt::t_inCreate = false;
  if (rc != 0) delete box;
  return rc;
}

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t *thread,
                                                                     const pthread_attr_t *attr,
                                                                     void *(*start)(void *),
                                                                     void *arg) noexcept {
  return HostCreateThread(thread, attr, start, arg);
}
