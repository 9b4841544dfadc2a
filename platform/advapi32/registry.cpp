// The registry calls on the store of regstore.h. HKEY_CURRENT_USER is
// HKEY_USERS\<user's SID>, HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes,
// HKEY_CURRENT_CONFIG is HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Hardware
// Profiles\Current.
//
// Handles are per process; closed and unknown handles give
// ERROR_INVALID_HANDLE. A process that may not write the database file gets
// read access only: write access is refused with ERROR_ACCESS_DENIED.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "regstore.h"
#include "rootpaths.h"

namespace {

using adv::reg::Fold;
using adv::reg::FromSqlite;
using adv::reg::KeyRow;
using adv::reg::kRootMachine;
using adv::reg::kRootUsers;
using adv::reg::NowFileTime;
using adv::reg::Stmt;
using adv::reg::Store;
using adv::reg::WriteTxn;

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

void PutFileTime(int64_t t, PFILETIME ft) {
  if (!ft) return;
  ft->dwLowDateTime = DWORD(uint64_t(t));
  ft->dwHighDateTime = DWORD(uint64_t(t) >> 32);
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

// ---- Handles

struct Handle {
  int64_t key;    // row id, 0 for a key that does not exist (an absent HKEY_CURRENT_USER)
  REGSAM access;  // rights granted
  bool isVolatile;
};

// Where the last enumeration call on a handle stopped (the row at `index`),
// so that the next index is found from there rather than by counting rows
// from the first: enumerating a key is linear in its values or sub-keys. A
// cursor serves only while this process has written nothing since.
struct Cursor {
  DWORD index = 0;
  int64_t id = 0;      // values: the row id at index
  std::string folded;  // sub-keys: the folded name at index
  uint64_t writes = 0;
  bool valid = false;
};

// The process's open keys, used under the store's lock (never destroyed:
// handles may be used from atexit handlers).
struct HandleTable {
  std::unordered_map<uintptr_t, Handle> handles;
  std::unordered_map<uintptr_t, Cursor> valueCursors, keyCursors;
  uintptr_t next = 0x10000;
};

bool IsPredefined(HKEY h);

// The cursor of a handle (none for the predefined keys), or nullptr.
Cursor *CursorOf(std::unordered_map<uintptr_t, Cursor> &cursors, HKEY h) {
  if (IsPredefined(h)) return nullptr;
  return &cursors[reinterpret_cast<uintptr_t>(h)];
}

// Whether `c` stands at `index` or just before it.
bool Serves(const Cursor *c, DWORD index, uint64_t writes) {
  return c && c->valid && c->writes == writes && (index == c->index || index == c->index + 1);
}

HandleTable &Handles() {
  static HandleTable *t = new HandleTable;
  return *t;
}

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
    LSTATUS st = s.FindChild(cur, path[i], &row);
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
      LSTATUS st = s.FindChild(cur, name, &row);
      if (st == ERROR_FILE_NOT_FOUND) st = s.CreateChild(cur, name, std::string(), false, &row.id);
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
  auto it = Handles().handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == Handles().handles.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

HKEY NewHandle(const Handle &h) {
  HandleTable &t = Handles();
  uintptr_t v = t.next;
  t.next += 4;
  t.handles[v] = h;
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
  if ((needed & kWriteRights) && !s.writable()) return s.Refuse();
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

// A sub-key path below an open key, as the open and create calls take it.
struct PathArgs {
  Handle base;                     // the key the path starts at
  std::vector<std::string> parts;  // its components
  REGSAM access = 0;               // the rights asked for, generic rights mapped
};

// The first steps of the open and create calls: Begin, then the path split
// and the rights mapped.
LSTATUS BeginPath(Store &s, HKEY hKey, LPCSTR subKey, REGSAM samDesired, PathArgs *out) {
  LSTATUS st = Begin(s, hKey, &out->base);
  if (st != ERROR_SUCCESS) return st;
  if ((st = SplitPath(subKey, &out->parts)) != ERROR_SUCCESS) return st;
  out->access = MapAccess(samDesired, s.writable());
  return ERROR_SUCCESS;
}

// Walks the path down from its base key (which must still exist) as far as
// its keys exist: *found components were found and *out is the deepest key
// reached, with the rights asked for.
LSTATUS Walk(Store &s, const PathArgs &p, Handle *out, size_t *found) {
  *found = 0;
  *out = Handle{p.base.key, p.access, p.base.isVolatile};
  LSTATUS st = s.KeyAlive(p.base.key);
  if (st != ERROR_SUCCESS) return st;
  for (const auto &name : p.parts) {
    KeyRow row;
    st = s.FindChild(out->key, name, &row);
    if (st == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (st != ERROR_SUCCESS) return st;
    out->key = row.id;
    out->isVolatile = row.isVolatile;
    ++*found;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// ---- The calls

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Store &s = Store::Get();
  std::lock_guard<std::mutex> g(s.lock());
  PathArgs p;
  LSTATUS st = BeginPath(s, hKey, lpSubKey, samDesired, &p);
  if (st != ERROR_SUCCESS) return st;
  if ((p.access & kWriteRights) && !s.writable()) return s.Refuse();
  Handle h;
  size_t found;
  if ((st = Walk(s, p, &h, &found)) != ERROR_SUCCESS) return st;
  if (found < p.parts.size()) return ERROR_FILE_NOT_FOUND;
  *phkResult = NewHandle(h);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Store &s = Store::Get();
  std::lock_guard<std::mutex> g(s.lock());
  PathArgs p;
  LSTATUS st = BeginPath(s, hKey, lpSubKey, samDesired, &p);
  if (st != ERROR_SUCCESS) return st;
  bool wantVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
  std::string cls = lpClass ? std::string(lpClass) : std::string();

  // First without writing: the whole path may exist already.
  Handle h;
  size_t found;
  if ((st = Walk(s, p, &h, &found)) != ERROR_SUCCESS) return st;
  if (found == p.parts.size()) {
    if ((p.access & kWriteRights) && !s.writable()) return s.Refuse();
    *phkResult = NewHandle(h);
    if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }

  // Something must be made.
  if (!s.writable()) return s.Refuse();
  if (h.key == 0) return ERROR_ACCESS_DENIED;
  if ((p.base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
  if (h.isVolatile && !wantVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
  WriteTxn txn(s);
  if (txn.status() != ERROR_SUCCESS) return txn.status();
  // Walk again inside the transaction: another process may have made some.
  if ((st = Walk(s, p, &h, &found)) != ERROR_SUCCESS) return st;
  bool created = false;
  for (size_t i = found; i < p.parts.size(); ++i) {
    if (h.isVolatile && !wantVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
    bool last = i + 1 == p.parts.size();
    if ((st = s.CreateChild(h.key, p.parts[i], last ? cls : std::string(), wantVolatile, &h.key)) !=
        ERROR_SUCCESS)
      return st;
    h.isVolatile = wantVolatile;
    created = last;
  }
  if ((st = txn.Commit()) != ERROR_SUCCESS) return st;
  *phkResult = NewHandle(h);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  Store &s = Store::Get();
  std::lock_guard<std::mutex> g(s.lock());
  HandleTable &t = Handles();
  t.valueCursors.erase(reinterpret_cast<uintptr_t>(hKey));
  t.keyCursors.erase(reinterpret_cast<uintptr_t>(hKey));
  return t.handles.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  Store &s = Store::Get();
  std::lock_guard<std::mutex> g(s.lock());
  Handle base;
  LSTATUS st = Begin(s, hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  std::vector<std::string> parts;
  if ((st = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return st;
  if (parts.empty() && IsPredefined(hKey)) return ERROR_ACCESS_DENIED;
  if ((st = s.KeyAlive(base.key)) != ERROR_SUCCESS) return st;
  int64_t parent = 0, target = base.key;
  for (const auto &name : parts) {
    KeyRow row;
    if ((st = s.FindChild(target, name, &row)) != ERROR_SUCCESS) return st;
    parent = target;
    target = row.id;
  }
  if (target == 0) return ERROR_FILE_NOT_FOUND;
  if (target == kRootMachine || target == kRootUsers) return ERROR_ACCESS_DENIED;
  if (!s.writable()) return s.Refuse();
  WriteTxn txn(s);
  if (txn.status() != ERROR_SUCCESS) return txn.status();
  if ((st = s.KeyAlive(target)) != ERROR_SUCCESS) return st == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : st;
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
  if (parent && (st = s.Touch(parent)) != ERROR_SUCCESS) return st;
  return txn.Commit();
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  Store &s = Store::Get();
  std::lock_guard<std::mutex> g(s.lock());
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if (!lpName || !lpcchName || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  if ((st = Require(s, h, KEY_ENUMERATE_SUB_KEYS)) != ERROR_SUCCESS) return st;
  if ((st = s.KeyAlive(h.key)) != ERROR_SUCCESS) return st;
  if (h.key == 0 || s.absent()) return ERROR_NO_MORE_ITEMS;
  Cursor *cursor = CursorOf(Handles().keyCursors, hKey);
  const bool fromCursor = Serves(cursor, dwIndex, s.writes());
  Stmt q(s.db(), !fromCursor ? "SELECT name, class, written, folded FROM keys WHERE parent=?1 AND"
                               " (boot IS NULL OR boot=?2) ORDER BY folded LIMIT 1 OFFSET ?3"
                 : dwIndex == cursor->index
                     ? "SELECT name, class, written, folded FROM keys WHERE parent=?1 AND"
                       " (boot IS NULL OR boot=?2) AND folded>=?3 ORDER BY folded LIMIT 1"
                     : "SELECT name, class, written, folded FROM keys WHERE parent=?1 AND"
                       " (boot IS NULL OR boot=?2) AND folded>?3 ORDER BY folded LIMIT 1");
  q.bind(1, h.key).bindText(2, s.boot());
  if (fromCursor) {
    q.bindBlob(3, cursor->folded);
  } else {
    q.bind(3, dwIndex);
  }
  int rc = q.step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  if (cursor) *cursor = Cursor{dwIndex, 0, q.blob(3), s.writes(), true};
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
  Store &s = Store::Get();
  std::lock_guard<std::mutex> g(s.lock());
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  if ((st = Require(s, h, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return st;
  if ((st = s.KeyAlive(h.key)) != ERROR_SUCCESS) return st;
  if (h.key == 0 || s.absent()) return ERROR_NO_MORE_ITEMS;
  Cursor *cursor = CursorOf(Handles().valueCursors, hKey);
  const bool fromCursor = Serves(cursor, dwIndex, s.writes());
  Stmt q(s.db(), !fromCursor
                     ? "SELECT name, type, data, id FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2"
                 : dwIndex == cursor->index
                     ? "SELECT name, type, data, id FROM vals WHERE key=?1 AND id>=?2 ORDER BY id LIMIT 1"
                     : "SELECT name, type, data, id FROM vals WHERE key=?1 AND id>?2 ORDER BY id LIMIT 1");
  q.bind(1, h.key).bind(2, fromCursor ? cursor->id : int64_t(dwIndex));
  int rc = q.step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  if (cursor) *cursor = Cursor{dwIndex, q.i64(3), std::string(), s.writes(), true};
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
  Store &s = Store::Get();
  std::lock_guard<std::mutex> g(s.lock());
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
  if ((st = s.KeyAlive(h.key)) != ERROR_SUCCESS) return st;
  Stmt up(s.db(),
          "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
          " ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data");
  up.bind(1, h.key).bindBlob(2, name).bindBlob(3, Fold(name)).bind(4, dwType).bindBlob(5, lpData, cbData);
  int rc = up.step();
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  if ((st = s.Touch(h.key)) != ERROR_SUCCESS) return st;
  return txn.Commit();
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
  Store &s = Store::Get();
  std::lock_guard<std::mutex> g(s.lock());
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  if ((st = Require(s, h, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return st;
  if ((st = s.KeyAlive(h.key)) != ERROR_SUCCESS) return st;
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
  Store &s = Store::Get();
  std::lock_guard<std::mutex> g(s.lock());
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if ((st = Require(s, h, KEY_SET_VALUE)) != ERROR_SUCCESS) return st;
  if (h.key == 0) return ERROR_FILE_NOT_FOUND;
  WriteTxn txn(s);
  if (txn.status() != ERROR_SUCCESS) return txn.status();
  if ((st = s.KeyAlive(h.key)) != ERROR_SUCCESS) return st;
  Stmt d(s.db(), "DELETE FROM vals WHERE key=?1 AND folded=?2");
  d.bind(1, h.key).bindBlob(2, Fold(lpValueName ? lpValueName : ""));
  int rc = d.step();
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  if (sqlite3_changes(s.db()) == 0) return ERROR_FILE_NOT_FOUND;
  if ((st = s.Touch(h.key)) != ERROR_SUCCESS) return st;
  return txn.Commit();
}

LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  Store &s = Store::Get();
  std::lock_guard<std::mutex> g(s.lock());
  Handle h;
  LSTATUS st = Begin(s, hKey, &h);
  if (st != ERROR_SUCCESS) return st;
  if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  if ((st = Require(s, h, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return st;
  if ((st = s.KeyAlive(h.key)) != ERROR_SUCCESS) return st;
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
