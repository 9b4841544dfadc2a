// Modules: the executable and shared objects loaded as code (handle: the
// address of their ELF header in memory, as dladdr reports it), and module
// files mapped for their resources only (handle: the address of the file's
// mapping). One table entry per module file; the same file always gives the
// same handle, whichever way it was loaded first.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winhost.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "critsec.h"
#include "hostpaths.h"
#include "modules.h"
#include "resimage.h"

namespace k32 {

namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
  bool operator==(const FileId &o) const { return valid && o.valid && dev == o.dev && ino == o.ino; }
};

FileId IdOf(const std::string &path) {
  struct stat st;
  FileId id;
  if (!path.empty() && stat(path.c_str(), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.valid = true;
  }
  return id;
}

std::string RealPath(const std::string &path) {
  char *full = realpath(path.c_str(), nullptr);
  if (full == nullptr) return path;
  std::string out(full);
  std::free(full);
  return out;
}

std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameNameIgnoringCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsRegularFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The dynamic linker's counts of objects added and removed so far. While
// both stay the same, every loaded object is still the one found at its
// address before: unloading one counts a removal, loading one (at a freed
// address or not) an addition.
struct LoaderCount {
  unsigned long long adds = 0, subs = 0;
  bool known = false;
  bool operator==(const LoaderCount &o) const { return known && o.known && adds == o.adds && subs == o.subs; }
};

int FirstObjectCount(struct dl_phdr_info *info, size_t size, void *data) {
  auto *count = static_cast<LoaderCount *>(data);
  if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    count->adds = info->dlpi_adds;
    count->subs = info->dlpi_subs;
    count->known = true;
  }
  return 1;  // the counts are the same in every entry
}

LoaderCount CurrentLoaderCount() {
  LoaderCount count;
  dl_iterate_phdr(FirstObjectCount, &count);
  return count;
}

// A message table found in a module, per language asked for.
struct TableLookup {
  DWORD languageId = 0;
  DWORD status = ERROR_SUCCESS;
  Resource table;
};

struct Module {
  HMODULE handle = nullptr;
  bool code = false;
  FileId id;
  std::string unixPath;     // full, symbolic links resolved
  std::string windowsPath;  // unixPath in Windows form, made on first use when unixPath is full
  LoaderCount confirmed;    // code: the counts when the linker last placed this object at `handle`
  std::string dlName;       // code: the dynamic linker's name for it (tells a reused address apart)
  unsigned dataRefs = 0;    // LoadLibraryExA for resources
  unsigned codeRefs = 0;    // LoadLibraryA, each holding one dlopen reference
  void *dl = nullptr;
  // The file's bytes, mapped when the module is loaded as data and on first
  // resource use for code modules.
  void *map = nullptr;
  size_t mapSize = 0;
  bool mapTried = false;
  DWORD mapStatus = ERROR_SUCCESS;
  Image image;
  // Message-table lookups of this module (the image does not change while
  // it is loaded), the latest last.
  std::vector<TableLookup> tables;

  ~Module() {
    if (map != nullptr) munmap(map, mapSize);
  }
};

Section g_lock;
std::map<HMODULE, std::unique_ptr<Module>> g_modules;

DWORD MapFile(const std::string &path, void **map, size_t *size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND;
  struct stat st;
  DWORD status = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    status = ERROR_MOD_NOT_FOUND;
  } else if (st.st_size == 0) {
    status = ERROR_FILE_INVALID;
  } else {
    void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      status = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      *map = p;
      *size = static_cast<size_t>(st.st_size);
    }
  }
  close(fd);
  return status;
}

// Maps a module's file and reads its headers.
DWORD MapModule(Module *m) {
  if (!m->mapTried) {
    m->mapTried = true;
    m->mapStatus = MapFile(m->unixPath, &m->map, &m->mapSize);
    if (m->mapStatus == ERROR_SUCCESS) {
      m->mapStatus = OpenImage(static_cast<const BYTE *>(m->map), m->mapSize, &m->image);
    }
  }
  return m->mapStatus;
}

// ---- Code modules known to the dynamic linker

struct LoadedObject {
  HMODULE base;
  std::string path;  // for stat and base names
};

int CollectObject(struct dl_phdr_info *info, size_t, void *data) {
  auto *list = static_cast<std::vector<LoadedObject> *>(data);
  const ElfW(Phdr) *first = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      first = &info->dlpi_phdr[i];
      break;
    }
  }
  if (first == nullptr) return 0;
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t base = (info->dlpi_addr + first->p_vaddr) & ~(page - 1);
  std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (list->empty()) name = "/proc/self/exe";  // the executable comes first
  if (name.empty()) return 0;
  list->push_back({reinterpret_cast<HMODULE>(base), name});
  return 0;
}

std::vector<LoadedObject> LoadedObjects() {
  std::vector<LoadedObject> list;
  dl_iterate_phdr(CollectObject, &list);
  return list;
}

HMODULE ExecutableBase() {
  static HMODULE base = [] {
    std::vector<LoadedObject> list = LoadedObjects();
    return list.empty() ? nullptr : list.front().base;
  }();
  return base;
}

std::string ExecutablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// The entry of a code module whose ELF header is at `handle`, made on first
// use; nullptr when no loaded object starts there. The linker is asked again
// only when it has loaded or unloaded an object since it last confirmed the
// entry.
Module *CodeModule(HMODULE handle) {
  if (handle == nullptr) return nullptr;
  const LoaderCount now = CurrentLoaderCount();
  auto it = g_modules.find(handle);
  if (it != g_modules.end() && it->second->code && it->second->confirmed == now) return it->second.get();
  Dl_info info;
  if (dladdr(handle, &info) == 0 || info.dli_fbase != handle) return nullptr;
  std::string dlName = info.dli_fname != nullptr ? info.dli_fname : "";
  if (it != g_modules.end()) {
    if (it->second->code && it->second->dlName == dlName) {
      it->second->confirmed = now;
      return it->second.get();
    }
    g_modules.erase(it);  // another object now lives at this address
  }
  auto m = std::make_unique<Module>();
  m->handle = handle;
  m->code = true;
  m->dlName = dlName;
  m->unixPath = handle == ExecutableBase() ? ExecutablePath() : RealPath(dlName);
  m->id = IdOf(m->unixPath);
  m->confirmed = now;
  Module *raw = m.get();
  g_modules[handle] = std::move(m);
  return raw;
}

// The entry of any module handle; NULL is the executable.
Module *Lookup(HMODULE handle) {
  if (handle == nullptr) handle = ExecutableBase();
  auto it = g_modules.find(handle);
  if (it != g_modules.end() && !it->second->code) return it->second.get();
  return CodeModule(handle);
}

// A loaded module (code first, then data) whose file is `id`.
Module *ModuleOfFile(const FileId &id) {
  for (auto &entry : g_modules) {
    if (entry.second->code && entry.second->id == id && CodeModule(entry.first) == entry.second.get()) {
      return entry.second.get();
    }
  }
  for (const LoadedObject &object : LoadedObjects()) {
    if (IdOf(object.path) == id) {
      if (Module *m = CodeModule(object.base)) return m;
    }
  }
  for (auto &entry : g_modules) {
    if (!entry.second->code && entry.second->id == id) return entry.second.get();
  }
  return nullptr;
}

// ---- Names and the search order

// The file names a bare module name stands for: without an extension ".so"
// or ".dll" is appended (a trailing dot keeps the name as it is); a Windows
// ".dll" also tries the hosted ".so".
// The file names that LoadLibrary tries for `name`, as Windows does: a name
// whose last component has no extension gets the default one (".so" for the
// modules of this platform, then ".dll" for Windows message modules); a
// trailing full stop means "exactly this name, no extension".
std::vector<std::string> CandidateNames(const std::string &name) {
  std::vector<std::string> names;
  const size_t slash = name.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (!name.empty() && name.back() == '.') {
    names.push_back(name.substr(0, name.size() - 1));
  } else if (base.find('.') == std::string::npos) {
    names.push_back(name + ".so");
    names.push_back(name + ".dll");  // a Windows module file read for its resources
  } else {
    names.push_back(name);
    if (name.size() > 4 && SameNameIgnoringCase(name.substr(name.size() - 4), ".dll")) {
      names.push_back(name.substr(0, name.size() - 4) + ".so");
    }
  }
  return names;
}

// A loaded module whose file's base name is one of the names `name` stands
// for, or `name` itself when it has no extension (hosted executables have
// none).
Module *ModuleNamed(const std::string &name) {
  std::vector<std::string> names = CandidateNames(name);
  if (name.find('.') == std::string::npos) names.push_back(name);
  for (const LoadedObject &object : LoadedObjects()) {
    std::string real = object.base == ExecutableBase() ? ExecutablePath() : RealPath(object.path);
    for (const std::string &candidate : names) {
      if (SameNameIgnoringCase(BaseName(object.path), candidate) ||
          SameNameIgnoringCase(BaseName(real), candidate)) {
        if (Module *m = CodeModule(object.base)) return m;
      }
    }
  }
  for (auto &entry : g_modules) {
    for (const std::string &candidate : names) {
      if (!entry.second->code && SameNameIgnoringCase(BaseName(entry.second->unixPath), candidate)) {
        return entry.second.get();
      }
    }
  }
  return nullptr;
}

std::vector<std::string> SearchDirectories() {
  std::vector<std::string> dirs;
  std::string exe = ExecutablePath();
  size_t slash = exe.rfind('/');
  if (slash != std::string::npos) dirs.push_back(slash == 0 ? "/" : exe.substr(0, slash));
  dirs.push_back(".");
  dirs.push_back(SystemDirUnix());
  dirs.push_back(SystemRootUnix());
  if (const char *path = std::getenv("PATH")) {
    std::string list(path);
    char separator = list.find(';') != std::string::npos ? ';' : ':';
    size_t i = 0;
    while (i <= list.size()) {
      size_t j = list.find(separator, i);
      if (j == std::string::npos) j = list.size();
      std::string dir;
      DWORD status;
      if (j > i && ToUnixPath(list.substr(i, j - i).c_str(), &dir, &status)) dirs.push_back(dir);
      i = j + 1;
    }
  }
  return dirs;
}

struct Resolved {
  Module *loaded = nullptr;  // a loaded module the bare name stands for
  std::string path;          // otherwise the file found
};

// Finds a module file by the rules of Windows: a name with a directory part
// is looked for only there; a bare name is first matched against the loaded
// modules, then searched in the executable's directory, the current
// directory, the system directory, the Windows directory and PATH. Either way
// a name without an extension gets the default one (CandidateNames).
DWORD Resolve(LPCSTR name, bool matchLoaded, Resolved *out) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  std::string unixName;
  DWORD status = ERROR_SUCCESS;
  if (!ToUnixPath(name, &unixName, &status)) return ERROR_MOD_NOT_FOUND;
  if (unixName.empty()) return ERROR_MOD_NOT_FOUND;
  std::vector<std::string> names = CandidateNames(unixName);
  if (unixName.find('/') != std::string::npos) {
    // Executables of this platform have no extension: a path is also taken
    // as it stands when no file with the default extension exists.
    if (names.back() != unixName) names.push_back(unixName);
    for (const std::string &candidate : names) {
      if (IsRegularFile(candidate)) {
        out->path = RealPath(candidate);
        return ERROR_SUCCESS;
      }
    }
    return ERROR_MOD_NOT_FOUND;
  }
  if (matchLoaded) {
    if (Module *m = ModuleNamed(unixName)) {
      out->loaded = m;
      return ERROR_SUCCESS;
    }
  }
  for (const std::string &dir : SearchDirectories()) {
    for (const std::string &candidate : names) {
      std::string path = dir + "/" + candidate;
      if (IsRegularFile(path)) {
        out->path = RealPath(path);
        return ERROR_SUCCESS;
      }
    }
  }
  return ERROR_MOD_NOT_FOUND;
}

HMODULE LoadAsData(LPCSTR name, DWORD flags) {
  std::lock_guard<k32::Section> guard(g_lock);
  Resolved found;
  DWORD status = Resolve(name, true, &found);
  if (status != ERROR_SUCCESS) {
    // A data-file load looks for a file, an image load for a module.
    if (status == ERROR_MOD_NOT_FOUND && !(flags & DONT_RESOLVE_DLL_REFERENCES))
      status = ERROR_FILE_NOT_FOUND;
    SetLastError(status);
    return nullptr;
  }
  Module *m = found.loaded;
  FileId id = m != nullptr ? m->id : IdOf(found.path);
  if (m == nullptr) m = ModuleOfFile(id);
  if (m != nullptr) {
    // A loaded module's file that cannot be read as a module is not one.
    if (!m->code && MapModule(m) != ERROR_SUCCESS) {
      SetLastError(m->mapStatus);
      return nullptr;
    }
    ++m->dataRefs;
    return m->handle;
  }
  auto fresh = std::make_unique<Module>();
  fresh->unixPath = found.path;
  fresh->id = id;
  status = MapModule(fresh.get());
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return nullptr;
  }
  fresh->handle = static_cast<HMODULE>(fresh->map);
  fresh->dataRefs = 1;
  HMODULE handle = fresh->handle;
  g_modules[handle] = std::move(fresh);
  return handle;
}

DWORD StatusOfDlError(const char *message) {
  std::string text = message != nullptr ? message : "";
  if (text.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
  if (text.find("No such file") != std::string::npos) return ERROR_MOD_NOT_FOUND;
  return ERROR_BAD_EXE_FORMAT;
}

HMODULE LoadAsCode(LPCSTR name) {
  std::string path;
  {
    std::lock_guard<k32::Section> guard(g_lock);
    Resolved found;
    DWORD status = Resolve(name, true, &found);
    if (status == ERROR_SUCCESS && found.loaded != nullptr) {
      if (found.loaded->code && found.loaded->handle == ExecutableBase()) return found.loaded->handle;
      path = found.loaded->unixPath;
    } else if (status == ERROR_SUCCESS) {
      path = found.path;
      Module *m = ModuleOfFile(IdOf(path));
      if (m != nullptr && m->code && m->handle == ExecutableBase()) return m->handle;
    } else {
      SetLastError(status);
      return nullptr;
    }
    // Only ELF files can run here.
    void *map = nullptr;
    size_t size = 0;
    status = MapFile(path, &map, &size);
    if (status == ERROR_SUCCESS) {
      Image image;
      status = OpenElfImage(static_cast<const BYTE *>(map), size, &image);
      munmap(map, size);
    }
    if (status != ERROR_SUCCESS) {
      SetLastError(status);
      return nullptr;
    }
  }
  // The lock is not held while the object's constructors run: they may load
  // modules themselves.
  void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    SetLastError(StatusOfDlError(dlerror()));
    return nullptr;
  }
  struct link_map *map = nullptr;
  Dl_info info;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || dladdr(map->l_ld, &info) == 0) {
    dlclose(dl);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  std::lock_guard<k32::Section> guard(g_lock);
  Module *m = CodeModule(static_cast<HMODULE>(info.dli_fbase));
  if (m == nullptr) {
    dlclose(dl);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  ++m->codeRefs;
  m->dl = dl;
  return m->handle;
}

}  // namespace

DWORD ModuleImage(HMODULE module, Image *out) {
  std::lock_guard<k32::Section> guard(g_lock);
  Module *m = Lookup(module);
  if (m == nullptr) return ERROR_INVALID_HANDLE;
  if (MapModule(m) != ERROR_SUCCESS) return ERROR_RESOURCE_DATA_NOT_FOUND;
  *out = m->image;
  return ERROR_SUCCESS;
}

DWORD ModuleMessageTable(HMODULE module, DWORD languageId, Resource *out) {
  std::lock_guard<k32::Section> guard(g_lock);
  Module *m = Lookup(module);
  if (m == nullptr) return ERROR_INVALID_HANDLE;
  if (MapModule(m) != ERROR_SUCCESS) return ERROR_RESOURCE_DATA_NOT_FOUND;
  for (const TableLookup &known : m->tables) {
    if (known.languageId == languageId) {
      if (known.status == ERROR_SUCCESS) *out = known.table;
      return known.status;
    }
  }
  ResName type, name;
  type.id = 11;  // RT_MESSAGETABLE
  name.id = 1;
  TableLookup found;
  found.languageId = languageId;
  found.status = FindImageResource(m->image, type, name, LanguagesFor(languageId), &found.table);
  const size_t kKept = 8;  // languages asked for of one module: a handful at most
  if (m->tables.size() == kKept) m->tables.erase(m->tables.begin());
  m->tables.push_back(found);
  if (found.status == ERROR_SUCCESS) *out = found.table;
  return found.status;
}

bool ImageContaining(const void *address, Image *out) {
  std::lock_guard<k32::Section> guard(g_lock);
  const BYTE *p = static_cast<const BYTE *>(address);
  for (auto &entry : g_modules) {
    const Module &m = *entry.second;
    const BYTE *base = static_cast<const BYTE *>(m.map);
    if (base != nullptr && m.mapStatus == ERROR_SUCCESS && p >= base && p < base + m.mapSize) {
      *out = m.image;
      return true;
    }
  }
  return false;
}

}  // namespace k32

using k32::g_lock;
using k32::g_modules;

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (lpLibFileName == nullptr || hFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const DWORD kResourcesOnly = DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE |
                               LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
  return (dwFlags & kResourcesOnly) ? k32::LoadAsData(lpLibFileName, dwFlags)
                                    : k32::LoadAsCode(lpLibFileName);
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) { return LoadLibraryExA(lpLibFileName, nullptr, 0); }

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  void *dl = nullptr;
  {
    std::lock_guard<k32::Section> guard(g_lock);
    auto it = g_modules.find(hLibModule);
    k32::Module *m = nullptr;
    if (it != g_modules.end() && !it->second->code) {
      m = it->second.get();
    } else if (hLibModule != nullptr) {
      m = k32::CodeModule(hLibModule);
    }
    if (m == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (m->dataRefs > 0) {
      --m->dataRefs;
    } else if (m->codeRefs > 0) {
      --m->codeRefs;
      dl = m->dl;
    } else {
      return TRUE;  // the executable and objects this layer did not load stay
    }
    if (m->dataRefs == 0 && m->codeRefs == 0 && (!m->code || dl != nullptr)) g_modules.erase(m->handle);
  }
  if (dl != nullptr) dlclose(dl);
  return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string path;
  {
    std::lock_guard<k32::Section> guard(g_lock);
    k32::Module *m = k32::Lookup(hModule);
    if (m == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    // A full path has one Windows form; a relative one (a file that could
    // not be resolved) is taken from the current directory each time.
    if (!m->unixPath.empty() && m->unixPath[0] == '/') {
      if (m->windowsPath.empty()) m->windowsPath = k32::ToWindowsPath(m->unixPath);
      path = m->windowsPath;
    } else {
      path = k32::ToWindowsPath(m->unixPath);
    }
  }
  // The caller's buffer is written without the lock held.
  if (nSize == 0 || lpFilename == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() < nSize) {
    std::memcpy(lpFilename, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  // Too small: as much as fits, NUL-terminated; the result is the size.
  std::memcpy(lpFilename, path.data(), nSize - 1);
  lpFilename[nSize - 1] = '\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return nSize;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  std::lock_guard<k32::Section> guard(g_lock);
  if (lpModuleName == nullptr) return k32::ExecutableBase();
  std::string unixName;
  DWORD status = ERROR_SUCCESS;
  k32::Module *m = nullptr;
  if (k32::ToUnixPath(lpModuleName, &unixName, &status) && !unixName.empty()) {
    if (unixName.find('/') != std::string::npos) {
      k32::FileId id = k32::IdOf(unixName);
      if (id.valid) m = k32::ModuleOfFile(id);
    } else {
      m = k32::ModuleNamed(unixName);
    }
  }
  if (m == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return m->handle;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  std::string dlName;
  bool executable = false;
  {
    std::lock_guard<k32::Section> guard(g_lock);
    k32::Module *m = k32::Lookup(hModule);
    if (m == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    if (!m->code || lpProcName == nullptr || IS_INTRESOURCE(lpProcName)) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    hModule = m->handle;
    executable = hModule == k32::ExecutableBase();
    dlName = m->dlName;
  }
  void *dl = executable ? dlopen(nullptr, RTLD_LAZY) : dlopen(dlName.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  void *symbol = dl != nullptr ? dlsym(dl, lpProcName) : nullptr;
  if (dl != nullptr) dlclose(dl);
  // Only the module's own exports count, not those of its dependencies.
  Dl_info info;
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fbase != hModule) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE WINAPI HostModuleFromAddress(LPCVOID address) {
  std::lock_guard<k32::Section> guard(g_lock);
  const BYTE *p = static_cast<const BYTE *>(address);
  for (auto &entry : g_modules) {
    const k32::Module &m = *entry.second;
    const BYTE *base = static_cast<const BYTE *>(m.map);
    if (!m.code && base != nullptr && p >= base && p < base + m.mapSize) return m.handle;
  }
  Dl_info info;
  if (address != nullptr && dladdr(address, &info) != 0 && info.dli_fbase != nullptr) {
    return static_cast<HMODULE>(info.dli_fbase);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}
