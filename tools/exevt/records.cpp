#include "records.h"

#include <dirent.h>
#include <sys/stat.h>
#include <windows.h>
#include <winhost.h>

#include <algorithm>
#include <set>

namespace exevt {

namespace {
const char kArchivePrefix[] = "Archive-Application-";
const char kArchiveSuffix[] = ".evt";
}  // namespace

int ReadLog(const std::string &path, LogContents *out, uint32_t after) {
  *out = LogContents();
  evtfile::Scan scan;
  if (int rc = evtfile::ScanFile(path, &scan)) return rc;
  if (!scan.records.empty()) {
    out->first = scan.records.front().number;
    out->last = scan.records.back().number;
  }
  for (const evtfile::RecordRef &ref : scan.records) {
    if (ref.number <= after) continue;
    Record r;
    r.file = path;
    if (!evtfile::DecodeRecord(scan.bytes.data() + ref.offset, ref.length, &r.event)) {
      out->damaged = true;
      out->damageOffset = ref.offset;
      out->problem = "a record whose parts lie outside it";
      return 0;
    }
    out->records.push_back(std::move(r));
  }
  if (!scan.clean) {
    out->damaged = true;
    out->damageOffset = scan.headerValid ? scan.damageOffset : 0;
    out->problem = scan.problem;
  }
  return 0;
}

bool StateOf(const std::string &path, FileState *state) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  state->device = st.st_dev;
  state->inode = st.st_ino;
  state->size = static_cast<uint64_t>(st.st_size);
  state->modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool DefaultLogPath(std::string *path, std::string *error) {
  char root[MAX_PATH * 4];
  DWORD n = HostSystemRootUnix(root, sizeof root);
  if (n == 0 || n >= sizeof root) {
    *error = "the system root is not known (set SystemRoot)";
    return false;
  }
  std::string r(root, n);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  *path = r + "/System32/config/AppEvent.Evt";
  return true;
}

std::vector<std::string> ListArchives(const std::string &logPath) {
  std::string dir = ".";
  size_t slash = logPath.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : logPath.substr(0, slash);
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      size_t p = sizeof kArchivePrefix - 1, s = sizeof kArchiveSuffix - 1;
      if (name.size() > p + s && name.compare(0, p, kArchivePrefix) == 0 &&
          name.compare(name.size() - s, s, kArchiveSuffix) == 0)
        names.push_back(name);
    }
    closedir(d);
  }
  // The names carry the UTC time of archiving (YYYY-MM-DD-HH-MM-SS-mmm), so
  // their order is the order of archiving; a "-<n>" behind the time breaks
  // ties within one millisecond and sorts after the plain name.
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    std::string sa = a.substr(0, a.size() - 4), sb = b.substr(0, b.size() - 4);
    return sa < sb;
  });
  std::vector<std::string> paths;
  for (const std::string &n : names) paths.push_back((dir == "/" ? "" : dir) + "/" + n);
  return paths;
}

std::vector<std::string> OncePerFile(const std::vector<std::string> &paths) {
  std::set<std::pair<uint64_t, uint64_t>> seen;
  auto first = [&](const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) != 0 || seen.emplace(uint64_t(st.st_dev), uint64_t(st.st_ino)).second;
  };
  if (paths.empty()) return {};
  first(paths.back());  // the log itself is read under its own name
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < paths.size(); ++i)
    if (first(paths[i])) out.push_back(paths[i]);
  out.push_back(paths.back());
  return out;
}

}  // namespace exevt
