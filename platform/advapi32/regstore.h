// The registry's store: keys and values in one SQLite database,
// %SystemRoot%/System32/config/registry.db (WAL journal, busy timeout, bound
// parameters only). The Win32 calls (registry.cpp) reach it only through this
// interface, under the store's lock.
//
// Keys: one row per key (parent id, name as given, name folded to upper case
// for lookups, class, boot id for volatile keys, last write time). Roots are
// rows with parent 0: HKEY_LOCAL_MACHINE (1) and HKEY_USERS (2). A volatile
// key carries the boot id of the boot it was made in; it is invisible in any
// other boot and removed by the first writer that opens the store then.
// Values: one row per value, enumerated in the order they were first set.
//
// One connection per process, used under the store's lock. fork() is safe:
// the lock is held across it, and the child abandons the parent's connection
// (never used, never closed) and opens its own on first use.
#pragma once

#include <sqlite3.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace adv {
namespace reg {

constexpr int64_t kRootMachine = 1;
constexpr int64_t kRootUsers = 2;

// A name folded to upper case in Windows-1252, as lookups compare names.
std::string Fold(const std::string &s);

// The current time as a FILETIME count.
int64_t NowFileTime();

// The Win32 status for an SQLite result code.
[[nodiscard]] LSTATUS FromSqlite(int rc);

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

// A key row found by a lookup.
struct KeyRow {
  int64_t id = 0;
  bool isVolatile = false;
};

class Store {
 public:
  // The process's store (never destroyed: handles may be used from atexit
  // handlers).
  static Store &Get();

  // Held by every call for its whole duration.
  std::mutex &lock() { return m_lock; }

  // Opens (or re-opens, after a fork or a change of root) the database.
  // Returns ERROR_SUCCESS, or the status to hand to the caller.
  [[nodiscard]] LSTATUS Ensure();

  bool writable() const { return m_writable && !m_absent; }
  // A write this process may not make: said once on standard error (what,
  // where, why); returns ERROR_ACCESS_DENIED for the caller to hand on.
  [[nodiscard]] LSTATUS Refuse();
  // A write transaction that failed with SQLite result `rc` (said once), or
  // that committed (a later failure is said again).
  void WriteFailed(int rc);
  void WriteDone();
  // Write transactions this process has committed (enumeration cursors
  // serve only while it stays the same).
  uint64_t writes() const { return m_writes; }
  // Nothing stored yet and this process may not create the store: an empty registry.
  bool absent() const { return m_absent; }
  sqlite3 *db() const { return m_db; }
  const std::string &boot() const { return m_boot; }

  // Runs SQL without parameters; returns the SQLite result code.
  int Exec(const char *sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

  // The visible child `name` of `parent`; ERROR_FILE_NOT_FOUND when none.
  [[nodiscard]] LSTATUS FindChild(int64_t parent, const std::string &name, KeyRow *out);
  // Whether key `id` still exists (ERROR_KEY_DELETED when it was deleted).
  [[nodiscard]] LSTATUS KeyAlive(int64_t id);
  // Inserts key `name` under `parent` and stamps the parent's write time
  // (inside a write transaction).
  [[nodiscard]] LSTATUS CreateChild(int64_t parent, const std::string &name, const std::string &cls,
                                    bool isVolatile, int64_t *id);
  // Stamps key `id`'s last write time (inside a write transaction).
  [[nodiscard]] LSTATUS Touch(int64_t id);

 private:
  Store() = default;
  LSTATUS InitSchema(bool fresh);
  bool SchemaCurrent();
  bool Unplanted(const std::string &dir, const std::string &path, bool beforeOpen);
  int SeedInstallation();
  int SeedKey(int64_t parent, const char *name, int64_t *id);
  void ForgetAfterFork() { m_db = nullptr; }

  std::mutex m_lock;
  sqlite3 *m_db = nullptr;
  std::string m_path;
  std::string m_boot;
  pid_t m_pid = 0;
  bool m_writable = false;
  bool m_absent = false;
  int m_whyNotWritable = 0;  // errno of the access check that made the store read-only
  uint64_t m_writes = 0;
};

// The store's commit counter: bumped by every commit that this code makes in
// any process, read without a system call. False when there is none (no
// store, or its counter file cannot be mapped): then nothing may be cached.
// Changes made by other programs (not through this code) do not bump it.
[[nodiscard]] bool RegistryGeneration(uint64_t *out);

// A write transaction (BEGIN IMMEDIATE: the wait for other writers happens
// here, bounded by the busy timeout). Rolled back unless committed.
class WriteTxn {
 public:
  explicit WriteTxn(Store &s);
  ~WriteTxn();
  WriteTxn(const WriteTxn &) = delete;
  WriteTxn &operator=(const WriteTxn &) = delete;
  LSTATUS status() const { return m_status; }
  [[nodiscard]] LSTATUS Commit();

 private:
  Store &m_s;
  LSTATUS m_status;
  bool m_open = false;
};

}  // namespace reg
}  // namespace adv
