// Where a source's records go, as the service looks it up: the log, its
// MaxSize and its archives' budget, cached and re-read when the
// registry changes. Kept as one block (one file), as it was.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <windows.h>

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>

#include "archives.h"
#include "evtfile.h"
#include "evtwriter.h"
#include "proto.h"

namespace eventlogd {

void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

constexpr DWORD kDefaultMaxSize = 20u * 1024 * 1024;
constexpr DWORD kMinMaxSize = 64u * 1024;
constexpr DWORD kMaxMaxSize = 0xFFFF0000u;
constexpr const char *kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

// // The registry's commit counter tells at no cost whether a commit made
// through this system's code changed it; the registry's files are also looked
// at, at most once a second, for changes made without this code.

struct LogInfo {
  std::string log;
  std::string path;
  DWORD maxSize = kDefaultMaxSize;
  uint64_t archiveBudget = evtfile::kDefaultArchiveBudget;
};

class LogDirectory {
 public:
  LogDirectory(std::string config, evtproto::Generation *generation)
      : m_config(std::move(config)), m_generation(generation) {}

  // Drops what was learnt when the registry changed. Called before every
  // lookup of a turn: a commit after it makes the next turn's call drop them.
  void Revalidate() {
    uint64_t generation = 0;
    const bool counted = m_generation->Read(&generation);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (counted && m_counted && generation == m_seen && now.tv_sec == m_checked) return;
    struct stat db;
    if (stat((m_config + "/registry.db").c_str(), &db) != 0) db = {};
    std::string stamp = Stamp(db) + "|" + Stamp(m_config + "/registry.db-wal");
    if (stamp != m_stamp || !counted || !m_counted || generation != m_seen) m_bySource.clear();
    if (!counted || db.st_ino != m_dbInode) {
      // No counter yet, or another store: its counter is mapped (again).
      m_generation->Map(m_config, true);
      m_generation->Read(&generation);
      m_dbInode = db.st_ino;
    }
    m_stamp = stamp;
    m_counted = m_generation->mapped();
    m_seen = generation;
    m_checked = now.tv_sec;
  }

  const LogInfo &For(const std::string &source) {
    std::string key = source;
    for (char &c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto it = m_bySource.find(key);
    if (it != m_bySource.end()) return it->second;
    if (m_bySource.size() > 10000) m_bySource.clear();
    LogInfo info;
    Find(source, &info);
    info.path = m_config + "/" + evtfile::LogFileName(info.log);
    return m_bySource.emplace(key, std::move(info)).first->second;
  }

 private:
  static std::string Stamp(const struct stat &st) {
    if (st.st_ino == 0) return "-";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  static std::string Stamp(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) st = {};
    return Stamp(st);
  }

  // The log one of whose sub-keys is the source (Application when none), its
  // MaxSize and archives' budget.
  static void Find(const std::string &source, LogInfo *info) {
    info->log = "Application";
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return;
    char buf[256];
    for (DWORD i = 0;; ++i) {
      DWORD n = sizeof buf;
      LSTATUS st = RegEnumKeyExA(root, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_MORE_DATA) continue;
      if (st != ERROR_SUCCESS) break;
      HKEY logKey = nullptr, srcKey = nullptr;
      bool match = false;
      if (RegOpenKeyExA(root, buf, 0, KEY_READ, &logKey) == ERROR_SUCCESS) {
        match = RegOpenKeyExA(logKey, source.c_str(), 0, KEY_READ, &srcKey) == ERROR_SUCCESS;
        if (srcKey) RegCloseKey(srcKey);
        RegCloseKey(logKey);
      }
      if (match) {
        info->log.assign(buf, n);
        break;
      }
    }
    HKEY logKey = nullptr;
    if (RegOpenKeyExA(root, info->log.c_str(), 0, KEY_READ, &logKey) == ERROR_SUCCESS) {
      DWORD type = 0, v = 0, size = sizeof v;
      if (RegQueryValueExA(logKey, "MaxSize", nullptr, &type, reinterpret_cast<BYTE *>(&v), &size) ==
              ERROR_SUCCESS &&
          type == REG_DWORD && size == sizeof v)
        info->maxSize = v < kMinMaxSize ? kMinMaxSize : v > kMaxMaxSize ? kMaxMaxSize : v;
      size = sizeof v;
      if (RegQueryValueExA(logKey, evtfile::kArchiveBudgetValue, nullptr, &type, reinterpret_cast<BYTE *>(&v),
                           &size) == ERROR_SUCCESS &&
          type == REG_DWORD && size == sizeof v)
        info->archiveBudget = v;
      RegCloseKey(logKey);
    }
    RegCloseKey(root);
  }

  std::string m_config;
  evtproto::Generation *m_generation;
  std::string m_stamp;
  bool m_counted = false;
  ino_t m_dbInode = 0;
  uint64_t m_seen = 0;
  time_t m_checked = 0;
  std::unordered_map<std::string, LogInfo> m_bySource;
};

}  // namespace eventlogd
