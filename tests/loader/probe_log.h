// Reading the probe module's log.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testroot.h"

struct ProbeLine {
  long pid = 0;
  long tid = 0;
  std::string event;    // static-ctor, static-dtor, dllmain, mark
  std::string details;  // "reason=1 reserved=0 static=1 path=..." for dllmain
  int reason = -1;
  std::string Field(const std::string &name) const {
    const std::string key = name + "=";
    size_t at = details.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    const size_t end = name == "path" ? std::string::npos : details.find(' ', at);
    return details.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  // "ctor", "dtor", "attach1"... a short form for order checks.
  std::string Short() const {
    if (event == "dllmain") return "dll" + Field("reason");
    if (event == "mark") return "mark";
    return event;
  }
};

inline std::vector<ProbeLine> ReadProbeLog() {
  std::vector<ProbeLine> lines;
  std::ifstream in(extest::InRoot("probe.log"));
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream s(text);
    ProbeLine l;
    s >> l.pid >> l.tid >> l.event;
    std::getline(s, l.details);
    if (!l.details.empty() && l.details[0] == ' ') l.details.erase(0, 1);
    lines.push_back(l);
  }
  return lines;
}

// The short forms of the lines of one process (and thread, if tid != 0).
inline std::vector<std::string> Sequence(const std::vector<ProbeLine> &lines, long pid, long tid = 0) {
  std::vector<std::string> out;
  for (const ProbeLine &l : lines) {
    if (l.pid == pid && (tid == 0 || l.tid == tid)) out.push_back(l.Short());
  }
  return out;
}
