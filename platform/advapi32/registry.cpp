// The registry: keys and values in one SQLite database,
// %SystemRoot%/System32/config/registry.db (WAL journal, busy timeout, bound
// parameters only).
//
// Keys: one row per key (parent id, name as given, name folded to upper case
// for lookups, class, boot id for volatile keys, last write time). Roots are
// rows with parent 0: HKEY_LOCAL_MACHINE and HKEY_USERS; HKEY_CURRENT_USER is
// HKEY_USERS\<user's SID>, HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
// A volatile key carries the boot id of the boot it was made in; it is
// invisible in any other boot and removed by the first writer that opens the
// store then. Values: one row per value, enumerated in the order they were
// first set.
//
// Handles are per process; closed and unknown handles give
// ERROR_INVALID_HANDLE. A process that may not write the database file gets
// read access only: write access is refused with ERROR_ACCESS_DENIED.
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "adv_internal.h"

namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr int64_t kRootMachine = 1;
constexpr int64_t kRootUsers = 2;

constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// ---- Names

// Upper case in Windows-1252: ASCII letters, the Latin-1 letters and the
// few letters that 1252 puts in 0x80-0x9F.
unsigned char Upper1252(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  switch (c) {
    case 0x9A:
      return 0x8A;
    case 0x9C:
      return 0x8C;
    case 0x9E:
      return 0x8E;
    case 0xFF:
      return 0x9F;
    default:
      return c;
  }
}

std::string Fold(const std::string &s) {
  std::string f(s);
  for (char &c : f) c = char(Upper1252(static_cast<unsigned char>(c)));
  return f;
}

int64_t NowFileTime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t(tv.tv_sec) * 1000000 + tv.tv_usec) * 10 + 116444736000000000LL;
}

void PutFileTime(int64_t t, PFILETIME ft) {
  if (!ft) return;
  ft->dwLowDateTime = DWORD(uint64_t(t));
  ft->dwHighDateTime = DWORD(uint64_t(t) >> 32);
}

std::string BootId() {
  if (const char *forced = std::getenv("EX_BOOT_ID")) return forced;
  std::string id;
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) id.assign(buf, size_t(n));
    close(fd);
  }
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.empty() ? "unknown-boot" : id;
}

// Splits a sub-key path at backslashes. A leading backslash is
// ERROR_BAD_PATHNAME; empty components (a trailing or doubled backslash) are
// skipped, as the registry of Wine does.
LSTATUS SplitPath(LPCSTR path, std::vector<std::string> *parts) {
  parts->clear();
  if (!path || !*path) return ERROR_SUCCESS;
  std::string p(path);
  if (p[0] == '\\') return ERROR_BAD_PATHNAME;
  size_t at = 0;
  for (;;) {
    size_t bs = p.find('\\', at);
    std::string part = p.substr(at, bs == std::string::npos ? std::string::npos : bs - at);
    if (part.empty()) {
      if (bs == std::string::npos) break;
      at = bs + 1;
      continue;
    }
    if (part.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
    parts->push_back(part);
    if (bs == std::string::npos) break;
    at = bs + 1;
  }
  return ERROR_SUCCESS;
}

// ---- Statuses

LSTATUS FromSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_BADDB;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// ---- Statements

// A statement of the store. Statements are prepared once per connection and
// kept (the SQL texts are literals, so the text's address names it); a
// statement already in use further up the stack gets a fresh one of its own.
// The cache is used under the store's lock only.
class Stmt {
 public:
  Stmt(sqlite3 *db, const char *sql) : m_db(db) {
    Cached &c = Cache()[Key{db, sql}];
    if (c.st != nullptr && !c.busy) {
      m_st = c.st;
      m_cached = &c;
      c.busy = true;
      m_rc = SQLITE_OK;
      return;
    }
    m_rc = sqlite3_prepare_v3(db, sql, -1, c.st == nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &m_st, nullptr);
    if (m_rc == SQLITE_OK && c.st == nullptr) {
      c.st = m_st;
      c.busy = true;
      m_cached = &c;
    }
  }
  ~Stmt() {
    if (m_cached != nullptr) {
      sqlite3_reset(m_st);
      sqlite3_clear_bindings(m_st);
      m_cached->busy = false;
    } else {
      sqlite3_finalize(m_st);
    }
  }
  // Finalizes the kept statements of a connection about to be closed.
  static void Forget(sqlite3 *db) {
    for (auto it = Cache().begin(); it != Cache().end();) {
      if (it->first.db == db) {
        sqlite3_finalize(it->second.st);
        it = Cache().erase(it);
      } else {
        ++it;
      }
    }
  }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;
  bool ok() const { return m_rc == SQLITE_OK; }
  int prepareRc() const { return m_rc; }
  Stmt &bind(int i, int64_t v) {
    if (m_st) sqlite3_bind_int64(m_st, i, v);
    return *this;
  }
  Stmt &bindBlob(int i, const std::string &v) {
    if (m_st) sqlite3_bind_blob(m_st, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt &bindBlob(int i, const void *p, size_t n) {
    if (m_st) sqlite3_bind_blob(m_st, i, n ? p : "", int(n), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt &bindText(int i, const std::string &v) {
    if (m_st) sqlite3_bind_text(m_st, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt &bindNull(int i) {
    if (m_st) sqlite3_bind_null(m_st, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return m_st ? sqlite3_step(m_st) : m_rc; }
  int64_t i64(int c) { return sqlite3_column_int64(m_st, c); }
  bool isNull(int c) { return sqlite3_column_type(m_st, c) == SQLITE_NULL; }
  std::string blob(int c) {
    const void *p = sqlite3_column_blob(m_st, c);
    int n = sqlite3_column_bytes(m_st, c);
    return p ? std::string(static_cast<const char *>(p), size_t(n)) : std::string();
  }

 private:
  struct Key {
    sqlite3 *db;
    const char *sql;
    bool operator==(const Key &o) const { return db == o.db && sql == o.sql; }
  };
  struct KeyHash {
    size_t operator()(const Key &k) const {
      return std::hash<const void *>()(k.db) * 31 + std::hash<const void *>()(k.sql);
    }
  };
  struct Cached {
    sqlite3_stmt *st = nullptr;
    bool busy = false;
  };
  // Never destroyed: statements may run from atexit handlers.
  static std::unordered_map<Key, Cached, KeyHash> &Cache() {
    static auto *cache = new std::unordered_map<Key, Cached, KeyHash>;
    return *cache;
  }

  sqlite3 *m_db;
  sqlite3_stmt *m_st = nullptr;
  Cached *m_cached = nullptr;
  int m_rc;
};

// ---- The store

struct Handle {
  int64_t key;    // row id, 0 for a key that does not exist (an absent HKEY_CURRENT_USER)
  REGSAM access;  // rights granted
  bool isVolatile;
};

class Store {
 public:
  std::mutex m_lock;

  // Opens (or re-opens, after a fork or a change of root) the database.
  // Returns ERROR_SUCCESS, or the status to hand to the caller.
  LSTATUS Ensure() {
    std::string dir = adv::ConfigDir(false);
    if (dir.empty()) return ERROR_PATH_NOT_FOUND;
    std::string path = dir + "/registry.db";
    if (m_db && m_pid == getpid() && path == m_path) return ERROR_SUCCESS;
    if (m_db && m_pid == getpid()) {
      Stmt::Forget(m_db);
      sqlite3_close_v2(m_db);
    }
    // A connection inherited through fork() is abandoned, never used or closed.
    m_db = nullptr;
    m_absent = false;
    m_path = path;
    m_pid = getpid();
    m_boot = BootId();

    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (!exists) adv::ConfigDir(true);
    m_writable = exists ? access(path.c_str(), W_OK) == 0 : access(dir.c_str(), W_OK) == 0;
    if (!exists && !m_writable) {
      // Nothing stored yet and we may not make the store: an empty registry.
      m_absent = true;
      return ERROR_SUCCESS;
    }
    int flags = (m_writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                SQLITE_OPEN_NOMUTEX;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      LSTATUS s = db ? FromSqlite(rc) : ERROR_NOT_ENOUGH_MEMORY;
      sqlite3_close_v2(db);
      return s;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 0);
    m_db = db;
    if (m_writable) {
      // Keep the -wal and -shm files when the last connection closes, so
      // that users who may only read can still open the store.
      int persist = 1;
      sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      LSTATUS s = InitSchema(!exists);
      if (s != ERROR_SUCCESS) {
        Stmt::Forget(db);
        sqlite3_close_v2(db);
        m_db = nullptr;
        return s;
      }
    } else {
      Exec("PRAGMA query_only=1");
    }
    return ERROR_SUCCESS;
  }

  bool writable() const { return m_writable && !m_absent; }
  bool absent() const { return m_absent; }
  sqlite3 *db() const { return m_db; }
  const std::string &boot() const { return m_boot; }

  int Exec(const char *sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

  // After fork(): the child must not touch the parent's connection.
  void ForgetAfterFork() { m_db = nullptr; }

  std::unordered_map<uintptr_t, Handle> m_handles;
  uintptr_t m_nextHandle = 0x10000;

 private:
  LSTATUS InitSchema(bool fresh) {
    // WAL is a property of the file; set it only when it is not yet set.
    bool wal;
    {
      Stmt q(m_db, "PRAGMA journal_mode");
      wal = q.step() == SQLITE_ROW && Fold(q.blob(0)) == "WAL";
    }
    if (!wal) {
      Stmt w(m_db, "PRAGMA journal_mode=WAL");
      int rc = w.step();
      if (rc != SQLITE_ROW) return FromSqlite(rc);
    }
    Exec("PRAGMA synchronous=NORMAL");
    int rc = Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return FromSqlite(rc);
    rc = Exec(
        "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
        " folded BLOB NOT NULL, class BLOB NOT NULL DEFAULT x'', boot TEXT, written INTEGER NOT NULL,"
        " UNIQUE(parent, folded));"
        "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name BLOB NOT NULL,"
        " folded BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, folded));");
    if (rc == SQLITE_OK) {
      Stmt roots(
          m_db,
          "INSERT OR IGNORE INTO keys(id, parent, name, folded, written) VALUES"
          " (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', ?1), (2, 0, 'HKEY_USERS', 'HKEY_USERS', ?1)");
      roots.bind(1, NowFileTime());
      rc = roots.step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    if (rc == SQLITE_OK) {
      // Volatile keys of earlier boots go, with their values.
      Stmt v(m_db,
             "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE boot IS NOT NULL AND boot <> ?1)");
      v.bindText(1, m_boot);
      rc = v.step();
      Stmt k(m_db, "DELETE FROM keys WHERE boot IS NOT NULL AND boot <> ?1");
      k.bindText(1, m_boot);
      if (rc == SQLITE_DONE) rc = k.step();
      rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    if (rc == SQLITE_OK && fresh) rc = SeedInstallation();
    if (rc != SQLITE_OK) {
      Exec("ROLLBACK");
      return FromSqlite(rc);
    }
    rc = Exec("COMMIT");
    if (rc != SQLITE_OK) {
      Exec("ROLLBACK");
      return FromSqlite(rc);
    }
    return ERROR_SUCCESS;
  }

  // A new store starts with the keys that every Windows installation has:
  // the event-log service's Application, System and Security logs, so that
  // event sources can be declared under them.
  int SeedInstallation() {
    static const char *const kServicePath[] = {"SYSTEM", "CurrentControlSet", "Services", "EventLog"};
    static const char *const kLogs[] = {"Application", "System", "Security"};
    int64_t parent = 1;  // HKEY_LOCAL_MACHINE
    int rc = SQLITE_OK;
    for (const char *name : kServicePath) {
      rc = SeedKey(parent, name, &parent);
      if (rc != SQLITE_OK) return rc;
    }
    for (const char *name : kLogs) {
      int64_t log = 0;
      rc = SeedKey(parent, name, &log);
      if (rc != SQLITE_OK) return rc;
    }
    return rc;
  }

  // The non-volatile key `name` under `parent`, made when missing.
  int SeedKey(int64_t parent, const char *name, int64_t *id) {
    const int64_t now = NowFileTime();
    Stmt ins(m_db, "INSERT OR IGNORE INTO keys(parent, name, folded, written) VALUES(?1, ?2, ?3, ?4)");
    ins.bind(1, parent).bindBlob(2, name).bindBlob(3, Fold(name)).bind(4, now);
    int rc = ins.step();
    if (rc != SQLITE_DONE) return rc;
    Stmt q(m_db, "SELECT id FROM keys WHERE parent=?1 AND folded=?2");
    q.bind(1, parent).bindBlob(2, Fold(name));
    rc = q.step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    *id = q.i64(0);
    return SQLITE_OK;
  }

  sqlite3 *m_db = nullptr;
  std::string m_path;
  std::string m_boot;
  pid_t m_pid = 0;
  bool m_writable = false;
  bool m_absent = false;
};

Store &TheStore() {
  static Store *store = [] {
    Store *s = new Store;  // never destroyed: handles may be used from atexit handlers
    pthread_atfork([] { TheStore().m_lock.lock(); }, [] { TheStore().m_lock.unlock(); },
                   [] {
                     TheStore().ForgetAfterFork();
                     TheStore().m_lock.unlock();
                   });
    return s;
  }();
  return *store;
}

// ---- Key rows

struct KeyRow {
  int64_t id = 0;
  bool isVolatile = false;
};

// Finds the visible child `name` of `parent`. ERROR_FILE_NOT_FOUND when none.
LSTATUS FindChild(Store &s, int64_t parent, const std::string &name, KeyRow *out) {
  if (s.absent() || parent == 0) return ERROR_FILE_NOT_FOUND;
  Stmt q(s.db(),
         "SELECT id, boot IS NOT NULL FROM keys WHERE parent=?1 AND folded=?2 AND (boot IS NULL OR boot=?3)");
  q.bind(1, parent).bindBlob(2, Fold(name)).bindText(3, s.boot());
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    out->id = q.i64(0);
    out->isVolatile = q.i64(1) != 0;
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc);
}

// Whether key `id` still exists (ERROR_KEY_DELETED when it was deleted).
LSTATUS KeyAlive(Store &s, int64_t id) {
  if (id == 0 || s.absent()) return ERROR_SUCCESS;
  Stmt q(s.db(), "SELECT 1 FROM keys WHERE id=?1 AND (boot IS NULL OR boot=?2)");
  q.bind(1, id).bindText(2, s.boot());
  int rc = q.step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc);
}

LSTATUS CreateChild(Store &s, int64_t parent, const std::string &name, const std::string &cls,
                    bool isVolatile, int64_t *id) {
  int64_t now = NowFileTime();
  Stmt ins(s.db(),
           "INSERT INTO keys(parent, name, folded, class, boot, written) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  ins.bind(1, parent).bindBlob(2, name).bindBlob(3, Fold(name)).bindBlob(4, cls);
  if (isVolatile)
    ins.bindText(5, s.boot());
  else
    ins.bindNull(5);
  ins.bind(6, now);
  int rc = ins.step();
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  *id = sqlite3_last_insert_rowid(s.db());
  Stmt up(s.db(), "UPDATE keys SET written=?1 WHERE id=?2");
  up.bind(1, now).bind(2, parent);
  rc = up.step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

LSTATUS Touch(Store &s, int64_t id) {
  Stmt up(s.db(), "UPDATE keys SET written=?1 WHERE id=?2");
  up.bind(1, NowFileTime()).bind(2, id);
  int rc = up.step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

// A write transaction (BEGIN IMMEDIATE: the wait for other writers happens
// here, bounded by the busy timeout).
class WriteTxn {
 public:
  explicit WriteTxn(Store &s) : m_s(s) {
    int rc = s.Exec("BEGIN IMMEDIATE");
    m_status = FromSqlite(rc);
    m_open = rc == SQLITE_OK;
  }
  ~WriteTxn() {
    if (m_open) m_s.Exec("ROLLBACK");
  }
  LSTATUS status() const { return m_status; }
  LSTATUS Commit() {
    int rc = m_s.Exec("COMMIT");
    if (rc != SQLITE_OK) return FromSqlite(rc);
    m_open = false;
    return ERROR_SUCCESS;
  }

 private:
  Store &m_s;
  LSTATUS m_status;
  bool m_open = false;
};

// ---- Handles

// The predefined keys are the sign-extended values 0x80000000 to 0x80000005;
// returns 0x80000000 + n for them, 0 for any other handle.
uint32_t PredefinedIndex(HKEY h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  for (uint32_t p = 0x80000000u; p <= 0x80000005u; ++p)
    if (v == uintptr_t(intptr_t(int32_t(p)))) return p;
  return 0;
}

bool IsPredefined(HKEY h) { return PredefinedIndex(h) != 0; }

std::string CurrentUserSid() { return "S-1-5-21-0-0-0-" + std::to_string(geteuid()); }

// Resolves a predefined key to its row (0 when it does not exist and may not
// be made). Creates the aliased path when the store is writable.
LSTATUS ResolvePredefined(Store &s, HKEY h, Handle *out) {
  uint32_t v = PredefinedIndex(h);
  out->access = s.writable() ? KEY_ALL_ACCESS : KEY_READ;
  out->isVolatile = false;
  int64_t root;
  std::vector<std::string> path;
  switch (v) {
    case 0x80000002u:
      out->key = kRootMachine;
      return ERROR_SUCCESS;
    case 0x80000003u:
      out->key = kRootUsers;
      return ERROR_SUCCESS;
    case 0x80000001u:
      root = kRootUsers;
      path = {CurrentUserSid()};
      break;
    case 0x80000000u:
      root = kRootMachine;
      path = {"SOFTWARE", "Classes"};
      break;
    case 0x80000005u:
      root = kRootMachine;
      path = {"SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"};
      break;
    default:
      return ERROR_INVALID_HANDLE;  // HKEY_PERFORMANCE_DATA is not kept
  }
  if (s.absent()) {
    out->key = 0;
    return ERROR_SUCCESS;
  }
  int64_t cur = root;
  size_t i = 0;
  for (; i < path.size(); ++i) {
    KeyRow row;
    LSTATUS st = FindChild(s, cur, path[i], &row);
    if (st == ERROR_FILE_NOT_FOUND) break;
    if (st != ERROR_SUCCESS) return st;
    cur = row.id;
  }
  if (i < path.size()) {
    if (!s.writable()) {
      out->key = 0;
      return ERROR_SUCCESS;
    }
    WriteTxn txn(s);
    if (txn.status() != ERROR_SUCCESS) return txn.status();
    cur = root;
    for (const auto &name : path) {
      KeyRow row;
      LSTATUS st = FindChild(s, cur, name, &row);
      if (st == ERROR_FILE_NOT_FOUND) st = CreateChild(s, cur, name, std::string(), false, &row.id);
      if (st != ERROR_SUCCESS) return st;
      cur = row.id;
    }
    LSTATUS st = txn.Commit();
    if (st != ERROR_SUCCESS) return st;
  }
  out->key = cur;
  return ERROR_SUCCESS;
}

// Looks a handle up (with the store lock held).
LSTATUS Lookup(Store &s, HKEY h, Handle *out) {
  if (IsPredefined(h)) return ResolvePredefined(s, h, out);
  auto it = s.m_handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == s.m_handles.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

HKEY NewHandle(Store &s, const Handle &h) {
  uintptr_t v = s.m_nextHandle;
  s.m_nextHandle += 4;
  s.m_handles[v] = h;
  return reinterpret_cast<HKEY>(v);
}

REGSAM MapAccess(REGSAM sam, bool writable) {
  REGSAM r = sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (sam & GENERIC_READ) r |= KEY_READ;
  if (sam & GENERIC_WRITE) r |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) r |= KEY_EXECUTE;
  if (sam & GENERIC_ALL) r |= KEY_ALL_ACCESS;
  if (sam & MAXIMUM_ALLOWED) r |= writable ? KEY_ALL_ACCESS : KEY_READ;
  return r & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
}

// Checks `needed` against a handle; write rights also need a writable store.
LSTATUS Require(Store &s, const Handle &h, REGSAM needed) {
  if ((h.access & needed) != needed) return ERROR_ACCESS_DENIED;
  if ((needed & kWriteRights) && !s.writable()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Copies value data out with RegQueryValueExA's size rules. `room` is the
// caller's buffer size; string data that lacks its terminating NUL gets one
// when there is room for it (not counted in the size).
LSTATUS CopyData(const std::string &data, DWORD type, LPBYTE out, LPDWORD size) {
  DWORD need = DWORD(data.size());
  if (!out) {
    if (size) *size = need;
    return ERROR_SUCCESS;
  }
  DWORD room = *size;
  *size = need;
  if (room < need) return ERROR_MORE_DATA;
  if (need) std::memcpy(out, data.data(), need);
  if (IsStringType(type) && room > need && (need == 0 || data.back() != '\0')) out[need] = 0;
  return ERROR_SUCCESS;
}

// The first steps of every call on a key, under the store's lock: the store
// open, and the handle resolved.
LSTATUS Begin(Store &s, HKEY hKey, Handle *out) {
  LSTATUS st = s.Ensure();
  if (st != ERROR_SUCCESS) return st;
  return Lookup(s, hKey, out);
}

}  // namespace

// ---- The calls

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Store &s = TheStore();
  std::lock_guard<std::mutex> g(s.m_lock);
  Handle base;
  LSTATUS st = Begin(s, hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  std::vector<std::string> parts;
  if ((st = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return st;
  REGSAM access = MapAccess(samDesired, s.writable());
  if ((access & kWriteRights) && !s.writable()) return ERROR_ACCESS_DENIED;
  if ((st = KeyAlive(s, base.key)) != ERROR_SUCCESS) return st;
  Handle h{base.key, access, base.isVolatile};
  for (const auto &name : parts) {
    KeyRow row;
    if ((st = FindChild(s, h.key, name, &row)) != ERROR_SUCCESS) return st;
    h.key = row.id;
    h.isVolatile = row.isVolatile;
  }
  if (h.key == 0 && !parts.empty()) return ERROR_FILE_NOT_FOUND;
  *phkResult = NewHandle(s, h);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Store &s = TheStore();
  std::lock_guard<std::mutex> g(s.m_lock);
  Handle base;
  LSTATUS st = Begin(s, hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  std::vector<std::string> parts;
  if ((st = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return st;
  REGSAM access = MapAccess(samDesired, s.writable());
  bool wantVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
  std::string cls = lpClass ? std::string(lpClass) : std::string();

  // First without writing: the whole path may exist already.
  if ((st = KeyAlive(s, base.key)) != ERROR_SUCCESS) return st;
  Handle h{base.key, access, base.isVolatile};
  size_t found = 0;
  for (; found < parts.size(); ++found) {
    KeyRow row;
    st = FindChild(s, h.key, parts[found], &row);
    if (st == ERROR_FILE_NOT_FOUND) break;
    if (st != ERROR_SUCCESS) return st;
    h.key = row.id;
    h.isVolatile = row.isVolatile;
  }
  if (found == parts.size()) {
    if ((access & kWriteRights) && !s.writable()) return ERROR_ACCESS_DENIED;
    if (h.key == 0 && !parts.empty()) return ERROR_FILE_NOT_FOUND;
    *phkResult = NewHandle(s, h);
    if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }

  // Something must be made.
  if (!s.writable() || h.key == 0) return ERROR_ACCESS_DENIED;
  if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
  if (h.isVolatile && !wantVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
  WriteTxn txn(s);
  if (txn.status() != ERROR_SUCCESS) return txn.status();
  // Walk again inside the transaction: another process may have made some.
  h = Handle{base.key, access, base.isVolatile};
  if ((st = KeyAlive(s, base.key)) != ERROR_SUCCESS) return st;
  bool created = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    KeyRow row;
    st = FindChild(s, h.key, parts[i], &row);
    if (st == ERROR_FILE_NOT_FOUND) {
      if (h.isVolatile && !wantVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
      bool last = i + 1 == parts.size();
      st = CreateChild(s, h.key, parts[i], last ? cls : std::string(), wantVolatile, &row.id);
      row.isVolatile = wantVolatile;
      created = last;
    }
    if (st != ERROR_SUCCESS) return st;
    h.key = row.id;
    h.isVolatile = row.isVolatile;
  }
  if ((st = txn.Commit()) != ERROR_SUCCESS) return st;
  *phkResult = NewHandle(s, h);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  Store &s = TheStore();
  std::lock_guard<std::mutex> g(s.m_lock);
  return s.m_handles.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  Store &s = TheStore();
  std::lock_guard<std::mutex> g(s.m_lock);
  Handle base;
  LSTATUS st = Begin(s, hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  std::vector<std::string> parts;
  if ((st = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return st;
  if (parts.empty() && IsPredefined(hKey)) return ERROR_ACCESS_DENIED;
  if ((st = KeyAlive(s, base.key)) != ERROR_SUCCESS) return st;
  int64_t parent = 0, target = base.key;
  for (const auto &name : parts) {
    KeyRow row;
    if ((st = FindChild(s, target, name, &row)) != ERROR_SUCCESS) return st;
    parent = target;
    target = row.id;
  }
  if (target == 0) return ERROR_FILE_NOT_FOUND;
  if (target == kRootMachine || target == kRootUsers) return ERROR_ACCESS_DENIED;
  if (!s.writable()) return ERROR_ACCESS_DENIED;
  WriteTxn txn(s);
  if (txn.status() != ERROR_SUCCESS) return txn.status();
  if ((st = KeyAlive(s, target)) != ERROR_SUCCESS) return st == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : st;
  {
    Stmt kids(s.db(), "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
    kids.bind(1, target);
    int rc = kids.step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;  // as Windows: a key with sub-keys stays
    if (rc != SQLITE_DONE) return FromSqlite(rc);
  }
  if (parent == 0) {
    Stmt p(s.db(), "SELECT parent FROM keys WHERE id=?1");
    p.bind(1, target);
    if (p.step() == SQLITE_ROW) parent = p.i64(0);
  }
  Stmt dv(s.db(), "DELETE FROM vals WHERE key=?1");
  dv.bind(1, target);
  int rc = dv.step();
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  Stmt dk(s.db(), "DELETE FROM keys WHERE id=?1");
  dk.bind(1, target);
  rc = dk.step();
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  if (parent && (st = Touch(s, parent)) != ERROR_SUCCESS) return st;
  return txn.Commit();
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  Store &s = TheStore();
  std::lock_guard<std::mutex> g(s.m_lock);
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if (!lpName || !lpcchName || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  if ((st = Require(s, h, KEY_ENUMERATE_SUB_KEYS)) != ERROR_SUCCESS) return st;
  if ((st = KeyAlive(s, h.key)) != ERROR_SUCCESS) return st;
  if (h.key == 0 || s.absent()) return ERROR_NO_MORE_ITEMS;
  Stmt q(s.db(),
         "SELECT name, class, written FROM keys WHERE parent=?1 AND (boot IS NULL OR boot=?2)"
         " ORDER BY folded LIMIT 1 OFFSET ?3");
  q.bind(1, h.key).bindText(2, s.boot()).bind(3, dwIndex);
  int rc = q.step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  std::string name = q.blob(0), cls = q.blob(1);
  if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
  if (lpClass && cls.size() + 1 > *lpcchClass) return ERROR_MORE_DATA;
  std::memcpy(lpName, name.c_str(), name.size() + 1);
  *lpcchName = DWORD(name.size());
  if (lpClass) {
    std::memcpy(lpClass, cls.c_str(), cls.size() + 1);
    *lpcchClass = DWORD(cls.size());
  }
  PutFileTime(q.i64(2), lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  Store &s = TheStore();
  std::lock_guard<std::mutex> g(s.m_lock);
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  if ((st = Require(s, h, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return st;
  if ((st = KeyAlive(s, h.key)) != ERROR_SUCCESS) return st;
  if (h.key == 0 || s.absent()) return ERROR_NO_MORE_ITEMS;
  Stmt q(s.db(), "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
  q.bind(1, h.key).bind(2, dwIndex);
  int rc = q.step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  std::string name = q.blob(0), data = q.blob(2);
  DWORD type = DWORD(q.i64(1));
  if (name.size() + 1 > *lpcchValueName) {
    if (lpcbData) *lpcbData = DWORD(data.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(lpValueName, name.c_str(), name.size() + 1);
  *lpcchValueName = DWORD(name.size());
  if (lpType) *lpType = type;
  return CopyData(data, type, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                              DWORD cbData) {
  Store &s = TheStore();
  std::lock_guard<std::mutex> g(s.m_lock);
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if (!lpData && cbData) return ERROR_NOACCESS;
  std::string name = lpValueName ? lpValueName : "";
  if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  if ((st = Require(s, h, KEY_SET_VALUE)) != ERROR_SUCCESS) return st;
  if (h.key == 0) return ERROR_ACCESS_DENIED;
  WriteTxn txn(s);
  if (txn.status() != ERROR_SUCCESS) return txn.status();
  if ((st = KeyAlive(s, h.key)) != ERROR_SUCCESS) return st;
  Stmt up(s.db(),
          "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
          " ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data");
  up.bind(1, h.key).bindBlob(2, name).bindBlob(3, Fold(name)).bind(4, dwType).bindBlob(5, lpData, cbData);
  int rc = up.step();
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  if ((st = Touch(s, h.key)) != ERROR_SUCCESS) return st;
  return txn.Commit();
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
  Store &s = TheStore();
  std::lock_guard<std::mutex> g(s.m_lock);
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  if ((st = Require(s, h, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return st;
  if ((st = KeyAlive(s, h.key)) != ERROR_SUCCESS) return st;
  if (h.key == 0 || s.absent()) return ERROR_FILE_NOT_FOUND;
  Stmt q(s.db(), "SELECT type, data FROM vals WHERE key=?1 AND folded=?2");
  q.bind(1, h.key).bindBlob(2, Fold(lpValueName ? lpValueName : ""));
  int rc = q.step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  DWORD type = DWORD(q.i64(0));
  if (lpType) *lpType = type;
  return CopyData(q.blob(1), type, lpData, lpcbData);
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  Store &s = TheStore();
  std::lock_guard<std::mutex> g(s.m_lock);
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if ((st = Require(s, h, KEY_SET_VALUE)) != ERROR_SUCCESS) return st;
  if (h.key == 0) return ERROR_FILE_NOT_FOUND;
  WriteTxn txn(s);
  if (txn.status() != ERROR_SUCCESS) return txn.status();
  if ((st = KeyAlive(s, h.key)) != ERROR_SUCCESS) return st;
  Stmt d(s.db(), "DELETE FROM vals WHERE key=?1 AND folded=?2");
  d.bind(1, h.key).bindBlob(2, Fold(lpValueName ? lpValueName : ""));
  int rc = d.step();
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  if (sqlite3_changes(s.db()) == 0) return ERROR_FILE_NOT_FOUND;
  if ((st = Touch(s, h.key)) != ERROR_SUCCESS) return st;
  return txn.Commit();
}

LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  Store &s = TheStore();
  std::lock_guard<std::mutex> g(s.m_lock);
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  if ((st = Require(s, h, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return st;
  if ((st = KeyAlive(s, h.key)) != ERROR_SUCCESS) return st;
  std::string cls;
  int64_t written = NowFileTime();
  DWORD subKeys = 0, maxSub = 0, maxClass = 0, values = 0, maxValName = 0, maxVal = 0;
  if (h.key != 0 && !s.absent()) {
    if (s.Exec("BEGIN") != SQLITE_OK) return ERROR_BUSY;
    Stmt k(s.db(), "SELECT class, written FROM keys WHERE id=?1");
    k.bind(1, h.key);
    if (k.step() == SQLITE_ROW) {
      cls = k.blob(0);
      written = k.i64(1);
    }
    Stmt c(s.db(),
           "SELECT count(*), ifnull(max(length(name)), 0), ifnull(max(length(class)), 0) FROM keys"
           " WHERE parent=?1 AND (boot IS NULL OR boot=?2)");
    c.bind(1, h.key).bindText(2, s.boot());
    if (c.step() == SQLITE_ROW) {
      subKeys = DWORD(c.i64(0));
      maxSub = DWORD(c.i64(1));
      maxClass = DWORD(c.i64(2));
    }
    Stmt v(
        s.db(),
        "SELECT count(*), ifnull(max(length(name)), 0), ifnull(max(length(data)), 0) FROM vals WHERE key=?1");
    v.bind(1, h.key);
    if (v.step() == SQLITE_ROW) {
      values = DWORD(v.i64(0));
      maxValName = DWORD(v.i64(1));
      maxVal = DWORD(v.i64(2));
    }
    s.Exec("COMMIT");
  }
  if (lpClass) {
    if (cls.size() + 1 > *lpcchClass) {
      *lpcchClass = DWORD(cls.size());
      return ERROR_MORE_DATA;
    }
    std::memcpy(lpClass, cls.c_str(), cls.size() + 1);
  }
  if (lpcchClass) *lpcchClass = DWORD(cls.size());
  if (lpcSubKeys) *lpcSubKeys = subKeys;
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = maxClass;
  if (lpcValues) *lpcValues = values;
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxValName;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = maxVal;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  PutFileTime(written, lpftLastWriteTime);
  return ERROR_SUCCESS;
}
