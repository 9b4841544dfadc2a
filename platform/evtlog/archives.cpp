// The archives of a log kept within a total size (see archives.h).
#include "archives.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace evtfile {
namespace {

struct Noted {
  std::mutex lock;
  std::atomic<uint64_t> count{0};
  std::vector<std::pair<std::string, std::string>> pairs;
};

Noted &TheNoted() {
  static Noted *n = new Noted;  // never destroyed: archives may be made from atexit handlers
  return *n;
}

bool EndsWithEvt(const char *name) {
  size_t n = std::strlen(name);
  return n >= 4 && strcasecmp(name + n - 4, ".evt") == 0;
}

}  // namespace

void ArchiveMade(const std::string &dir, const std::string &prefix) {
  Noted &n = TheNoted();
  std::lock_guard<std::mutex> g(n.lock);
  for (const auto &p : n.pairs)
    if (p.first == dir && p.second == prefix) {
      n.count.fetch_add(1, std::memory_order_release);
      return;
    }
  n.pairs.emplace_back(dir, prefix);
  n.count.fetch_add(1, std::memory_order_release);
}

std::vector<std::pair<std::string, std::string>> ArchivesMade() {
  Noted &n = TheNoted();
  std::vector<std::pair<std::string, std::string>> out;
  if (n.count.load(std::memory_order_acquire) == 0) return out;
  std::lock_guard<std::mutex> g(n.lock);
  n.count.store(0, std::memory_order_relaxed);
  out.swap(n.pairs);
  return out;
}

std::vector<ArchiveRemoved> TrimArchives(const std::string &dir, const std::string &prefix, uint64_t budget) {
  std::vector<ArchiveRemoved> removed;
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return removed;
  DIR *d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return removed;
  }
  struct Archive {
    std::string name;
    std::string stamp;  // the UTC time of the archiving, "YYYY-MM-DD-hh-mm-ss-mmm"
    long attempt;       // the number after it, for a second archive in the same millisecond
    uint64_t bytes;
  };
  std::vector<Archive> archives;
  uint64_t total = 0;
  while (struct dirent *ent = readdir(d)) {
    if (std::strncmp(ent->d_name, prefix.c_str(), prefix.size()) != 0 || !EndsWithEvt(ent->d_name)) continue;
    struct stat st;
    if (fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    std::string rest(ent->d_name + prefix.size(), std::strlen(ent->d_name) - prefix.size() - 4);
    const size_t kStamp = 23;
    long attempt = rest.size() > kStamp + 1 ? std::strtol(rest.c_str() + kStamp + 1, nullptr, 10) : 0;
    archives.push_back({ent->d_name, rest.substr(0, kStamp), attempt, uint64_t(st.st_size)});
    total += uint64_t(st.st_size);
  }
  // The oldest first, by the time in their names.
  std::sort(archives.begin(), archives.end(), [](const Archive &a, const Archive &b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.attempt < b.attempt;
  });
  for (const Archive &a : archives) {
    if (total <= budget) break;
    if (unlinkat(dfd, a.name.c_str(), 0) != 0) continue;
    total -= a.bytes;
    removed.push_back({dir + "/" + a.name, a.bytes});
  }
  closedir(d);
  return removed;
}

}  // namespace evtfile
