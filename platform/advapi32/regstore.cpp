// The registry's store (see regstore.h).
#include "regstore.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "evtfork.h"
#include "proto.h"
#include "rootpaths.h"
#include "unstored.h"

namespace adv {
namespace reg {
namespace {

constexpr int kBusyTimeoutMs = 10000;
// How a store that cannot be written is named on standard error, and what
// happens to the changes then.
constexpr const char *kWhatRegistry = "the registry";
constexpr const char *kInsteadOfRegistry = "changes are not kept";

// The commit counter of the store in use (see RegistryGeneration), mapped
// by the event-log layer's evtproto::Generation, which every reader of the
// counter uses. A mapping is never unmapped (a reader may hold the pointer),
// so a change of root leaves the old one behind.
std::atomic<evtproto::Generation *> g_generation{nullptr};

// Maps the counter of the database at dbPath in directory dir (made when
// missing, with the database's permissions, when this process may write the
// database).
void MapGeneration(const std::string &dir, const std::string &dbPath, bool writable) {
  g_generation.store(nullptr);
  struct stat db;
  if (stat(dbPath.c_str(), &db) != 0) return;
  auto *g = new evtproto::Generation;
  if (!g->Map(dir, writable, writable ? (db.st_mode & 0666) : 0)) {
    delete g;
    return;
  }
  g_generation.store(g);
}

// Tells every process that the store changed.
void BumpGeneration() {
  if (evtproto::Generation *g = g_generation.load()) g->Bump();
}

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
}  // namespace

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
Store &Store::Get() {
  static Store *store = [] {
    Store *s = new Store;  // never destroyed: handles may be used from atexit handlers
    evtfile::AtFork(
        evtfile::ForkRank::kRegistryStore, [] { Get().m_lock.lock(); }, [] { Get().m_lock.unlock(); },
        [] {
          Get().ForgetAfterFork();
          Get().m_lock.unlock();
        });
    return s;
  }();
  return *store;
}

namespace {
// Made (and its fork handlers registered) as the module is loaded: a fork
// handler registered by a thread while another thread forks is not run in
// that child.
[[maybe_unused]] const bool g_storeReady = (Store::Get(), true);
}  // namespace

// Opens (or re-opens, after a fork or a change of root) the database.
// Returns ERROR_SUCCESS, or the status to hand to the caller.
LSTATUS Store::Ensure() {
  std::string dir = adv::ConfigDir(false);
  if (dir.empty()) return ERROR_PATH_NOT_FOUND;
  std::string path = dir + "/registry.db";
  if (m_db && m_pid == getpid() && path == m_path) {
    // A store opened read-only is opened again once this process may write
    // it (a root remounted, its mode changed), so that writes work again.
    if (m_writable || access(path.c_str(), W_OK) != 0) return ERROR_SUCCESS;
  }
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
  if (!Unplanted(dir, path, true)) return ERROR_ACCESS_DENIED;
  // The registry belongs to whoever made it: in a root shared by several
  // users, the administrator (exreg init --shared) or the event-log service
  // on its first start, never the first process that happens to run. Others
  // (root aside) only read it, whatever the file's mode.
  struct stat dirSt;
  const bool admin = geteuid() == 0;
  errno = 0;
  if (exists)
    m_writable = (admin || st.st_uid == geteuid()) && access(path.c_str(), W_OK) == 0;
  else
    m_writable = stat(dir.c_str(), &dirSt) == 0 && (admin || dirSt.st_uid == geteuid()) &&
                 access(dir.c_str(), W_OK) == 0;
  m_whyNotWritable = m_writable ? 0 : errno != 0 ? errno : EACCES;
  if (!exists && !m_writable) {
    // Nothing stored yet and we may not make the store: an empty registry.
    m_absent = true;
    g_generation.store(nullptr);
    return ERROR_SUCCESS;
  }
  int flags =
      (m_writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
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
  if (!Unplanted(dir, path, false)) {  // the -wal and -shm files, made or found by the open
    Stmt::Forget(m_db);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    return ERROR_ACCESS_DENIED;
  }
  MapGeneration(dir, path, m_writable);
  BumpGeneration();  // the schema's work (volatile keys of earlier boots) may have changed it
  return ERROR_SUCCESS;
}

// In a directory that others may write, the store's files are used only when
// they belong to root, to the directory's owner or to this user: one that
// anybody else planted there before its owner made the store (a registry
// whose ForwardTo sends records to its planter) is not, and is said once, by
// name. Before SQLite opens them (`beforeOpen`: no connection of this
// process has them), each is checked on a descriptor of its own; after, by
// its name only: closing any descriptor of a file drops the process's fcntl
// locks on it, SQLite's included (another process could then take the
// shared memory for its own and cut it under this one's mapping).
bool Store::Unplanted(const std::string &dir, const std::string &path, bool beforeOpen) {
  struct stat d;
  if (stat(dir.c_str(), &d) != 0 || (d.st_mode & 022) == 0) return true;
  for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    int fd = -1;
    struct stat st;
    std::string why;
    if (beforeOpen) fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (beforeOpen ? fd < 0 : lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      why = std::string("it cannot be opened (") + std::strerror(errno) + ")";
    } else if ((beforeOpen && fstat(fd, &st) != 0) || !S_ISREG(st.st_mode)) {
      why = "it is not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != d.st_uid && st.st_uid != geteuid()) {
      why = "it belongs to uid " + std::to_string(st.st_uid) +
            ", not to root or the directory's owner, in a directory others may write";
    }
    if (fd >= 0) close(fd);
    if (why.empty()) continue;
    adv::CannotWrite(kWhatRegistry, file, why + ": the store is not used",
                     "registry calls fail: access denied");
    return false;
  }
  return true;
}

LSTATUS Store::InitSchema(bool fresh) {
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
  // A store that needs nothing is not written: opening it then takes no
  // lock that a reader (of any user) could hold up.
  if (!fresh && wal && SchemaCurrent()) return ERROR_SUCCESS;
  int rc = Exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return FromSqlite(rc);
  rc = Exec(
      "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
      " folded BLOB NOT NULL, class BLOB NOT NULL DEFAULT x'', boot TEXT, written INTEGER NOT NULL,"
      " UNIQUE(parent, folded));"
      "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name BLOB NOT NULL,"
      " folded BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, folded));"
      // The values of a key in the order they were first set, without sorting.
      "CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key, id);");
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
    Stmt v(m_db, "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE boot IS NOT NULL AND boot <> ?1)");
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

// Whether the schema, the root keys and no volatile key of an earlier boot
// are there (read only).
bool Store::SchemaCurrent() {
  Stmt t(m_db,
         "SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'index') AND"
         " name IN ('keys', 'vals', 'vals_in_order')");
  if (t.step() != SQLITE_ROW || t.i64(0) != 3) return false;
  Stmt r(m_db, "SELECT count(*) FROM keys WHERE id IN (1, 2) AND parent = 0");
  if (r.step() != SQLITE_ROW || r.i64(0) != 2) return false;
  Stmt v(m_db, "SELECT 1 FROM keys WHERE boot IS NOT NULL AND boot <> ?1 LIMIT 1");
  v.bindText(1, m_boot);
  return v.step() == SQLITE_DONE;
}

// A new store starts with the keys that every Windows installation has:
// the event-log service's Application, System and Security logs, so that
// event sources can be declared under them.
int Store::SeedInstallation() {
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
int Store::SeedKey(int64_t parent, const char *name, int64_t *id) {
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

LSTATUS Store::FindChild(int64_t parent, const std::string &name, KeyRow *out) {
  if (m_absent || parent == 0) return ERROR_FILE_NOT_FOUND;
  Stmt q(m_db,
         "SELECT id, boot IS NOT NULL FROM keys WHERE parent=?1 AND folded=?2 AND (boot IS NULL OR boot=?3)");
  q.bind(1, parent).bindBlob(2, Fold(name)).bindText(3, m_boot);
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    out->id = q.i64(0);
    out->isVolatile = q.i64(1) != 0;
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc);
}

LSTATUS Store::KeyAlive(int64_t id) {
  if (id == 0 || m_absent) return ERROR_SUCCESS;
  Stmt q(m_db, "SELECT 1 FROM keys WHERE id=?1 AND (boot IS NULL OR boot=?2)");
  q.bind(1, id).bindText(2, m_boot);
  int rc = q.step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc);
}

LSTATUS Store::CreateChild(int64_t parent, const std::string &name, const std::string &cls, bool isVolatile,
                           int64_t *id) {
  int64_t now = NowFileTime();
  Stmt ins(m_db,
           "INSERT INTO keys(parent, name, folded, class, boot, written) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  ins.bind(1, parent).bindBlob(2, name).bindBlob(3, Fold(name)).bindBlob(4, cls);
  if (isVolatile)
    ins.bindText(5, m_boot);
  else
    ins.bindNull(5);
  ins.bind(6, now);
  int rc = ins.step();
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  *id = sqlite3_last_insert_rowid(m_db);
  Stmt up(m_db, "UPDATE keys SET written=?1 WHERE id=?2");
  up.bind(1, now).bind(2, parent);
  rc = up.step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

LSTATUS Store::Touch(int64_t id) {
  Stmt up(m_db, "UPDATE keys SET written=?1 WHERE id=?2");
  up.bind(1, NowFileTime()).bind(2, id);
  int rc = up.step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

LSTATUS Store::Refuse() {
  adv::CannotWrite(kWhatRegistry, m_path, m_whyNotWritable != 0 ? m_whyNotWritable : EACCES,
                   kInsteadOfRegistry);
  return ERROR_ACCESS_DENIED;
}

void Store::WriteFailed(int rc) {
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return;  // another writer, not this store's state
  adv::CannotWrite(kWhatRegistry, m_path, sqlite3_errstr(rc), kInsteadOfRegistry);
}

void Store::WriteDone() {
  ++m_writes;
  adv::Written(kWhatRegistry, m_path);
}

bool RegistryGeneration(uint64_t *out) {
  const evtproto::Generation *g = g_generation.load();
  return g != nullptr && g->Read(out);
}

WriteTxn::WriteTxn(Store &s) : m_s(s) {
  int rc = s.Exec("BEGIN IMMEDIATE");
  m_status = FromSqlite(rc);
  m_open = rc == SQLITE_OK;
  if (!m_open) s.WriteFailed(rc);
}

WriteTxn::~WriteTxn() {
  if (m_open) m_s.Exec("ROLLBACK");
}

LSTATUS WriteTxn::Commit() {
  int rc = m_s.Exec("COMMIT");
  if (rc != SQLITE_OK) {
    m_s.WriteFailed(rc);
    return FromSqlite(rc);
  }
  m_open = false;
  m_s.WriteDone();
  BumpGeneration();
  return ERROR_SUCCESS;
}

}  // namespace reg
}  // namespace adv
