// Records rescued from a thread that cannot append them (see evtrescue.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "evtclock.h"
#include "evtfile.h"
#include "evtrescue.h"

namespace evtfile {
namespace {

constexpr size_t kPathMax = 4096;
constexpr const char kSpoolPrefix[] = "/.rescued-";
constexpr const char kRecordSuffix[] = ".rec";
// A rescued record is one record of at most one event-log record's size.
constexpr size_t kMaxRescuedSize = 0x7FFFF;

// Appends text to a fixed buffer; false when it does not fit.
struct Text {
  char buf[kPathMax];
  size_t len = 0;
  bool ok = true;
  void Add(const char *s, size_t n) {
    if (!ok || len + n >= sizeof buf) {
      ok = false;
      return;
    }
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
  void Add(const char *s) { Add(s, strlen(s)); }
  void Number(unsigned long long v) {
    char digits[24];
    size_t n = 0;
    do {
      digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    Add(digits + sizeof digits - n, n);
  }
};

// "<dir>/.rescued-<base>-<uid>" for the log file `logPath`.
bool SpoolDirOf(const char *logPath, Text *out) {
  const char *slash = strrchr(logPath, '/');
  if (slash == nullptr || slash[1] == '\0') return false;
  out->Add(logPath, static_cast<size_t>(slash - logPath));
  out->Add(kSpoolPrefix);
  out->Add(slash + 1);
  out->Add("-");
  out->Number(geteuid());
  return out->ok;
}

// The spool directory, opened when it is the user's own directory and
// nothing else (no link); -1 otherwise.
int OpenSpool(const char *dir, bool create) {
  if (create && mkdir(dir, 0700) != 0 && errno != EEXIST) return -1;
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

std::atomic<unsigned> g_spooled{0};

// Where each log was last looked at: a small table of (path hash, second),
// one slot per hash; a collision only costs an extra look. A child of fork()
// looks again at once.
struct LookedAt {
  std::atomic<size_t> hash{0};
  std::atomic<int64_t> second{-1};
};
LookedAt g_looked[16];

void ForgetLooks() {
  for (LookedAt &slot : g_looked) slot.second.store(-1, std::memory_order_relaxed);
}
[[maybe_unused]] const bool g_forkReady = (pthread_atfork(nullptr, nullptr, &ForgetLooks), true);

// In the static TLS block (initial-exec): read by every append.
__attribute__((tls_model("initial-exec"))) thread_local bool t_appending = false;

// Whether the spool of the log whose path hashes to `h` is to be looked at
// now (`coarseNs`: CoarseNs()).
bool DueForLook(size_t h, int64_t coarseNs) {
  const int64_t second = coarseNs / 1000000000;
  LookedAt &slot = g_looked[h % (sizeof g_looked / sizeof g_looked[0])];
  if (slot.hash.load(std::memory_order_relaxed) == h && slot.second.load(std::memory_order_relaxed) == second)
    return false;
  slot.hash.store(h, std::memory_order_relaxed);
  slot.second.store(second, std::memory_order_relaxed);
  return true;
}

// Reads the whole small file `name` in `dirfd`.
bool ReadWhole(int dirfd, const char *name, std::vector<uint8_t> *out) {
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<size_t>(st.st_size) <= kMaxRescuedSize;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
      const ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == out->size();
  }
  close(fd);
  return ok;
}

// The pid of a claim "<record name>.<pid>", or 0.
int ClaimPid(const std::string &name) {
  const size_t rec = name.find(kRecordSuffix);
  if (rec == std::string::npos || rec + 4 >= name.size() || name[rec + 4] != '.') return 0;
  int pid = 0;
  for (size_t i = rec + 5; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

bool IsRecordName(const std::string &name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, kRecordSuffix) == 0 && name[0] != '.';
}

// Spooled records in the order they were made (their names begin with pid,
// tid and a count: the modification time orders them, the name breaks ties).
struct Waiting {
  std::string name;
  struct timespec mtime;
};

std::vector<Waiting> List(int dirfd) {
  std::vector<Waiting> out;
  const int fd = dup(dirfd);
  if (fd < 0) return out;
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return out;
  }
  while (const struct dirent *e = readdir(d)) {
    const std::string name(e->d_name);
    const int claimer = ClaimPid(name);
    const bool orphan = claimer != 0 && kill(claimer, 0) != 0 && errno == ESRCH;
    if (!IsRecordName(name) && !orphan) continue;
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, st.st_mtim});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const Waiting &a, const Waiting &b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  return out;
}

}  // namespace

int SpoolRecord(const char *logPath, const uint8_t *record, size_t size) {
  const int savedErrno = errno;
  Text dir;
  if (!SpoolDirOf(logPath, &dir)) return ENAMETOOLONG;
  const int dirfd = OpenSpool(dir.buf, true);
  if (dirfd < 0) {
    const int err = errno;
    errno = savedErrno;
    return err;
  }
  Text name, temporary;
  name.Number(static_cast<unsigned long long>(getpid()));
  name.Add("-");
  name.Number(static_cast<unsigned long long>(syscall(SYS_gettid)));
  name.Add("-");
  name.Number(g_spooled.fetch_add(1));
  temporary.Add(".");
  temporary.Add(name.buf, name.len);
  name.Add(kRecordSuffix);
  int err = 0;
  const int fd = openat(dirfd, temporary.buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
  } else {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd, record + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
    close(fd);
    if (err == 0 && renameat(dirfd, temporary.buf, dirfd, name.buf) != 0) err = errno;
    if (err != 0) unlinkat(dirfd, temporary.buf, 0);
  }
  close(dirfd);
  errno = savedErrno;
  return err;
}

void AppendRescued(const std::string &path, const AppendOptions &opt) {
  AppendRescued(path, std::hash<std::string>()(path), opt, CoarseNs());
}

void AppendRescued(const std::string &path, size_t pathHash, const AppendOptions &opt, int64_t coarseNs) {
  if (t_appending || !DueForLook(pathHash, coarseNs)) return;
  Text dir;
  if (!SpoolDirOf(path.c_str(), &dir)) return;
  struct stat st;
  if (lstat(dir.buf, &st) != 0) return;  // nothing was ever spooled here
  const int dirfd = OpenSpool(dir.buf, false);
  if (dirfd < 0) return;
  t_appending = true;
  const std::string me = "." + std::to_string(getpid());
  for (const Waiting &w : List(dirfd)) {
    // Claimed under this process's name, so that nobody else appends it too.
    const size_t rec = w.name.find(kRecordSuffix);
    const std::string claim = w.name.substr(0, rec + 4) + me;
    if (renameat(dirfd, w.name.c_str(), dirfd, claim.c_str()) != 0) continue;  // taken meanwhile
    std::vector<uint8_t> bytes;
    if (!ReadWhole(dirfd, claim.c_str(), &bytes) || CheckRecord(bytes.data(), bytes.size()) != bytes.size()) {
      unlinkat(dirfd, claim.c_str(), 0);  // not a whole record: nothing to append
      continue;
    }
    uint32_t number = 0;
    if (AppendEncoded(path, &bytes, opt, &number) == 0) {
      unlinkat(dirfd, claim.c_str(), 0);
    } else {
      renameat(dirfd, claim.c_str(), dirfd, w.name.substr(0, rec + 4).c_str());  // for the next append
      break;
    }
  }
  t_appending = false;
  close(dirfd);
}

size_t RescuedWaiting(const std::string &path) {
  Text dir;
  if (!SpoolDirOf(path.c_str(), &dir)) return 0;
  const int dirfd = OpenSpool(dir.buf, false);
  if (dirfd < 0) return 0;
  const size_t n = List(dirfd).size();
  close(dirfd);
  return n;
}

}  // namespace evtfile
