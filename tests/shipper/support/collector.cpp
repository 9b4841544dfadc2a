// Helpers of the shipping tests (see collector.h).
#include "collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "evtfile.h"
#include "evtwriter.h"
#include "testroot.h"

namespace shiptest {

const char *ModeName(Mode m) {
  switch (m) {
    case Mode::kTcp:
      return "tcp";
    case Mode::kTls:
      return "tls";
    case Mode::kTlsClientCert:
      return "tls_client_certificate";
    case Mode::kRelp:
      return "relp";
    case Mode::kRelpTls:
      return "relp_tls";
  }
  return "?";
}

std::string Scheme(Mode m) {
  switch (m) {
    case Mode::kTcp:
      return "tcp://";
    case Mode::kTls:
    case Mode::kTlsClientCert:
      return "tls://";
    case Mode::kRelp:
      return "relp://";
    case Mode::kRelpTls:
      return "relp+tls://";
  }
  return "";
}

// A file that cannot be opened reads as "", the same as an empty one, so callers can poll a file
// that its writer has not made yet.
std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The condition is tested before the clock, so it runs at least once even with `ms` 0. The
// deadline is looked at only between tests: a slow condition, or the 20 ms sleep, can carry the
// call past it.
bool WaitUntil(const std::function<bool()> &cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

// Gives the shell's exit code; a shell that a signal ended has none and gives -1, so comparing
// with 0 covers both kinds of failure.
int Sh(const std::string &cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Called in the forked child, so it uses only literals and access() and allocates nothing. With no
// executable found it still returns a path: the exec then fails and the child ends with 127.
const char *RsyslogdPath() {
  for (const char *p : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"})
    if (access(p, X_OK) == 0) return p;
  return "/usr/sbin/rsyslogd";
}

// Takes a dotted IPv4 address and a decimal port. The probe sends nothing and closes at once, so
// the collector sees an empty connection and logs no record from it.
bool Connectable(const std::string &address, const std::string &port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  a.sin_port = htons(uint16_t(std::stoi(port)));
  bool up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return up;
}

// The leading space and the `="` make the name match whole: in ` log="System" logid="7"`, "log"
// gives System and cannot match inside logid. A missing field and one without its closing quote
// both give "".
std::string Field(const std::string &line, const std::string &name) {
  std::string key = " " + name + "=\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = line.find('"', at);
  return end == std::string::npos ? "" : line.substr(at, end - at);
}

}  // namespace

// Sets `dir`, from which all the path methods build their names, so it has to run before they are
// used. An existing directory is fine, as mkdir's result is not needed: the script's cd fails if
// there is none. `where` stands in single quotes in the script and must not contain one.
bool Certs::Make(const std::string &where) {
  dir = where;
  mkdir(dir.c_str(), 0700);
  // -nodes leaves the keys without a passphrase, so the programs that load them need nobody to
  // type one.
  const std::string d = dir, key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // `set -e` ends the script at the first failing command, and that exit code becomes the result;
  // openssl's messages are kept in openssl.log. The loop picks each certificate's names through
  // $n.ext, so the .ext files must be written before it. self.pem is its own issuer and does not
  // chain to ca.pem.
  std::string script = "set -e; cd '" + d +
                       "'; exec 2>openssl.log;"
                       "openssl req -x509 " +
                       key +
                       " -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca >/dev/null;"
                       "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext;"
                       "printf 'subjectAltName=DNS:other.example\\n' > other.ext;"
                       "printf 'subjectAltName=DNS:client.example\\n' > client.ext;"
                       "for n in server other client; do "
                       "  openssl req " +
                       key +
                       " -keyout $n.key -out $n.csr -subj /CN=$n >/dev/null;"
                       "  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                       "-extfile $n.ext -out $n.pem;"
                       "done;"
                       "openssl req -x509 " +
                       key +
                       " -keyout self.key -out self.pem -days 2 -subj /CN=localhost "
                       "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null;"
                       "chmod 600 *.key; chmod 644 *.pem";
  return Sh(script) == 0;
}

// Binding to port 0 lets the system choose, and getsockname tells what it chose. The socket is
// closed before the return, so the number is not held: ReservePort is the one that keeps it.
std::string FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return std::to_string(ntohs(a.sin_port));
}

// The caller owns the returned descriptor and gives the port up by closing it. `*port` is changed
// only on success.
int ReservePort(std::string *port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Has to be set before bind. Linux lets a second socket that also sets it bind the same port as
  // long as neither listens, which is how rsyslogd can take the port while the reservation is
  // still open.
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port->empty() ? 0 : uint16_t(std::stoi(*port)));
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  *port = std::to_string(ntohs(a.sin_port));
  return s;
}

// The port is settled here where possible, so url() can be handed out before Start(). `certs` is
// kept as a pointer and must outlive the collector.
Collector::Collector(std::string dir, Mode mode, const Certs *certs, std::string cert, std::string key,
                     std::string address, std::string port)
    : m_dir(std::move(dir)),
      m_mode(mode),
      m_certs(certs),
      m_cert(std::move(cert)),
      m_key(std::move(key)),
      m_address(std::move(address)),
      m_port(std::move(port)) {
  // Only a loopback port can be held by ReservePort. For another address an empty port just
  // becomes a number from FreePort, with nothing holding it.
  if (m_address == "127.0.0.1") {
    m_reserve = ReservePort(&m_port);
  } else if (m_port.empty()) {
    m_port = FreePort();
  }
  // An empty `cert` means the pair signed by the CA, and replaces `key` too. The paths are built
  // now, so Certs::Make must have run before this constructor.
  if (m_certs && m_cert.empty()) {
    m_cert = m_certs->server();
    m_key = m_certs->serverKey();
  }
}

// The reservation is still open here only if no Start() succeeded in connecting to its port.
Collector::~Collector() {
  Stop();
  if (m_reserve >= 0) close(m_reserve);
}

// Writes the configuration, forks rsyslogd and returns once it can be used; on a timeout the
// process is killed and false returned. Call it only while none is running, as m_pid is
// overwritten. It can be called again after Stop() and then keeps the same port, except in a
// namespace.
bool Collector::Start() {
  mkdir(m_dir.c_str(), 0755);
  // Without this, a restart in a namespace could read the previous run's port before rsyslogd
  // writes the new one.
  unlink((m_dir + "/port").c_str());
  std::ostringstream c;
  c << "global(workDirectory=\"" << m_dir << "\"";
  // The gtls driver takes its files from the global settings; imrelp gets its own at the input
  // below. Both kinds of TLS need m_certs to be set.
  if (m_mode == Mode::kTls || m_mode == Mode::kTlsClientCert)
    c << " defaultNetstreamDriver=\"gtls\" defaultNetstreamDriverCAFile=\"" << m_certs->ca()
      << "\" defaultNetstreamDriverCertFile=\"" << m_cert << "\" defaultNetstreamDriverKeyFile=\"" << m_key
      << "\"";
  c << ")\n";
  switch (m_mode) {
    case Mode::kTcp:
      // In a namespace, a port found free out here says nothing about the ports in there. Port 0
      // leaves the choice to the system, and rsyslogd writes the result into the port file read
      // below.
      c << "module(load=\"imtcp\")\ninput(type=\"imtcp\" address=\"" << m_address << "\" port=\""
        << (m_netns.empty() ? m_port : "0") << "\" listenPortFileName=\"" << m_dir
        << "/port\" ruleset=\"r\")\n";
      break;
    case Mode::kTls:
    case Mode::kTlsClientCert:
      // "anon" asks the client for no certificate; "x509/certvalid" demands one that chains to the
      // CA, without checking its name.
      c << "module(load=\"imtcp\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" streamDriver.authMode=\""
        << (m_mode == Mode::kTls ? "anon" : "x509/certvalid") << "\")\ninput(type=\"imtcp\" address=\""
        << m_address << "\" port=\"" << m_port << "\" ruleset=\"r\")\n";
      break;
    case Mode::kRelp:
      c << "module(load=\"imrelp\")\ninput(type=\"imrelp\" address=\"" << m_address << "\" port=\"" << m_port
        << "\" ruleset=\"r\")\n";
      break;
    case Mode::kRelpTls:
      c << "module(load=\"imrelp\" tls.tlslib=\"openssl\")\ninput(type=\"imrelp\" address=\"" << m_address
        << "\" port=\"" << m_port << "\" ruleset=\"r\" tls=\"on\" tls.caCert=\"" << m_certs->ca()
        << "\" tls.myCert=\"" << m_cert << "\" tls.myPrivKey=\"" << m_key << "\")\n";
      break;
  }
  // Written before it is acknowledged: the ruleset runs in the receiving
  // thread, and the file is written at the end of every batch.
  c << "template(name=\"ids\" type=\"string\" string=\"%structured-data%\\n\")\n"
    << "ruleset(name=\"r\" queue.type=\"Direct\") { ";
  c << "action(type=\"omfile\" file=\"" << (m_discard ? std::string("/dev/null") : m_dir + "/out.log")
    << "\" template=\"ids\" flushOnTXEnd=\"on\" asyncWriting=\"off\") }\n";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the fork.
  std::ofstream(m_dir + "/rsyslog.conf") << c.str();
  // Nothing is allocated in the child (the test may have threads).
  const std::string conf = m_dir + "/rsyslog.conf", pid = m_dir + "/rsyslogd.pid", err = m_dir + "/stderr";
  std::fflush(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 2);
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(nul, 1);
    // Closes fd and nul, whose duplicates stay at 0 to 2, and whatever else the test has open, so
    // rsyslogd keeps no pipe or socket of the test alive.
    close_range(3, ~0u, 0);
    // -n keeps rsyslogd in the foreground, so the forked pid stays the one that Stop() signals.
    if (!m_netns.empty())
      execlp("ip", "ip", "netns", "exec", m_netns.c_str(), RsyslogdPath(), "-n", "-f", conf.c_str(), "-i",
             pid.c_str(), nullptr);
    else
      execl(RsyslogdPath(), "rsyslogd", "-n", "-f", conf.c_str(), "-i", pid.c_str(), nullptr);
    _exit(127);
  }
  // Connecting from here would not reach the other namespace, so the port file is the sign of
  // readiness. Empty or non-numeric content counts as not ready; "40123\n" becomes "40123".
  if (!m_netns.empty()) {
    bool up = WaitUntil(
        [&] {
          std::string p = Slurp(m_dir + "/port");
          if (p.empty() || p.find_first_not_of("0123456789\n") != std::string::npos) return false;
          m_port = std::to_string(std::stoi(p));
          return true;
        },
        20000);
    if (!up) Stop(SIGKILL);
    return up;
  }
  // The reserving socket does not listen and refuses connections, so a successful connect can only
  // mean that a listener is up.
  if (!WaitUntil([&] { return Connectable(m_address, m_port); }, 20000)) {
    Stop(SIGKILL);
    return false;
  }
  // Given up only now that the listener holds the port itself. After a later Stop() nothing holds
  // it.
  if (m_reserve >= 0) close(m_reserve);
  m_reserve = -1;
  return true;
}

void Collector::Stop(int sig) {
  // Also keeps -1 away from kill(), where it would mean every process the user may signal.
  if (m_pid <= 0) return;
  kill(m_pid, sig);
  // Waits without a limit. After a SIGTERM, rsyslogd has finished its shutdown when this returns,
  // so out.log no longer changes.
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
  // A killed rsyslogd leaves its pid file behind, and the next one could take it for a running
  // instance.
  unlink((m_dir + "/rsyslogd.pid").c_str());
}

// In a namespace the port is right only after a successful Start().
std::string Collector::url(const std::string &host) const { return Scheme(m_mode) + host + ":" + m_port; }

std::string Collector::Raw() const { return Slurp(m_dir + "/out.log"); }
std::string Collector::stderrText() const { return Slurp(m_dir + "/stderr"); }

// Reads the whole file anew on each call, so it may run while rsyslogd is writing. A line cut off
// before the closing quote of record or logid is skipped and turns up in a later call.
std::vector<Identity> Collector::Received() const {
  std::vector<Identity> out;
  std::istringstream in(Raw());
  for (std::string line; std::getline(in, line);) {
    Identity id;
    id.host = Field(line, "host");
    id.log = Field(line, "log");
    id.logid = Field(line, "logid");
    std::string r = Field(line, "record");
    if (r.empty() || id.logid.empty()) continue;
    id.record = uint32_t(std::stoul(r));
    out.push_back(id);
  }
  return out;
}

// Returns what the last poll saw, also on a timeout, so the caller has to check the size. It can
// hold more than `n`; repeats count once.
std::set<Identity> Collector::WaitDistinct(size_t n, int ms) const {
  std::set<Identity> got;
  WaitUntil(
      [&] {
        std::vector<Identity> v = Received();
        got = std::set<Identity>(v.begin(), v.end());
        return got.size() >= n;
      },
      ms);
  return got;
}

ShipperProcess::ShipperProcess(std::string root, std::string logFile, std::string ns)
    : m_root(std::move(root)), m_log(std::move(logFile)), m_netns(std::move(ns)) {}

ShipperProcess::~ShipperProcess() { Kill(SIGTERM); }

bool ShipperProcess::Start() {
  // The child's environment is made here: nothing is allocated in the child
  // (the test may have threads).
  std::vector<std::string> env;
  // An inherited SystemRoot is left out, since with two entries a lookup would normally find the
  // first and the shipper would use the wrong root.
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "SystemRoot=", 11) != 0) env.push_back(*e);
  env.push_back("SystemRoot=" + m_root);
  std::vector<char *> envp;
  // These pointers lead into the strings of `env`, so it must not grow or change from here to the
  // exec.
  for (std::string &e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const char *ns = m_netns.c_str();
  std::fflush(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    int fd = open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 2);
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(nul, 1);
    close_range(3, ~0u, 0);
    if (*ns) {
      const char *argv[] = {"ip", "netns", "exec", ns, EXEVT_PATH, "forward", nullptr};
      // The "p" form looks `ip` up in PATH; the shipper below is started by its given path.
      execvpe("ip", const_cast<char **>(argv), envp.data());
    } else {
      const char *argv[] = {"exevt", "forward", nullptr};
      execve(EXEVT_PATH, const_cast<char **>(argv), envp.data());
    }
    _exit(127);
  }
  // Tells only that the fork worked. If the exec fails the child ends with 127, and running()
  // stays true until Kill().
  return m_pid > 0;
}

// Signals `pid` and waits for its end: up to 20 s, then SIGKILL. (Under
// AddressSanitizer a process that loaded librelp, and with it GnuTLS and
// p11-kit, was seen to hang in p11-kit's finaliser at exit.)
static void EndProcess(pid_t pid, int sig) {
  kill(pid, sig);
  // 2000 rounds of 10 ms make the 20 s. With WNOHANG, waitpid gives 0 while the process lives, and
  // its pid once it has ended and been reaped.
  for (int i = 0; i < 2000; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void ShipperProcess::Kill(int sig) {
  if (m_pid <= 0) return;
  EndProcess(m_pid, sig);
  m_pid = -1;
}

std::string ShipperProcess::Messages() const { return Slurp(m_log); }

ServiceProcess::ServiceProcess(std::string root, std::string logFile)
    : m_root(std::move(root)), m_log(std::move(logFile)) {}

ServiceProcess::~ServiceProcess() { Kill(SIGTERM); }

// On a timeout the process is left as it is; Kill() or the destructor ends it.
bool ServiceProcess::Start() {
  const std::string sock = m_root + "/System32/config/eventlog.sock";
  // A socket file left by a killed service would satisfy the wait below at once, before the new
  // one is up.
  unlink(sock.c_str());
  std::fflush(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    int fd = open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 2);
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(nul, 1);
    close_range(3, ~0u, 0);
    execl(EXEVENTLOGD_PATH, "exeventlogd", "--root", m_root.c_str(), nullptr);
    _exit(127);
  }
  struct stat st;
  return WaitUntil([&] { return stat(sock.c_str(), &st) == 0; }, 20000);
}

void ServiceProcess::Kill(int sig) {
  if (m_pid <= 0) return;
  EndProcess(m_pid, sig);
  m_pid = -1;
}

std::string ServiceProcess::Messages() const { return Slurp(m_log); }

// The children run at the same time on copies of the parent's memory, so what `body` changes is
// lost to the caller. It reports failure by exiting with a non-zero code or aborting; returning
// counts as success.
int InChildren(int n, const std::function<void(int)> &body) {
  std::vector<pid_t> pids;
  // Otherwise each child would hold a copy of the pending output, and a `body` that flushes would
  // write it again.
  std::fflush(nullptr);
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      body(i);
      // Keeps the child from returning into the test and running the rest of it a second time.
      _exit(0);
    }
    pids.push_back(pid);
  }
  int bad = 0;
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    // With three children that exit with 0, die by SIGKILL and die by SIGABRT, the result is 1.
    bool ok = (WIFEXITED(st) && WEXITSTATUS(st) == 0) || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    bad += ok ? 0 : 1;
  }
  return bad;
}

// Failures abort rather than return, so inside InChildren a failed report makes its child count as
// bad.
void Report(const std::string &tag, int n) {
  HANDLE h = RegisterEventSourceA(nullptr, "ShipTest");
  if (!h) std::abort();
  for (int i = 0; i < n; ++i) {
    std::string text = tag + " " + std::to_string(i);
    const char *strings[] = {text.c_str()};
    if (!ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1000, nullptr, 1, 0, strings, nullptr)) std::abort();
  }
  DeregisterEventSource(h);
}

// A log that cannot be scanned gives an empty list, the same as a log without such records.
// Records that do not decode are skipped.
std::vector<std::string> GapRecords() {
  std::vector<std::string> out;
  evtfile::Scan scan;
  if (evtfile::ScanFile(LogPath("System"), &scan) != 0) return out;
  for (const evtfile::RecordRef &r : scan.records) {
    evtfile::Event e;
    if (!evtfile::DecodeRecord(scan.bytes.data() + r.offset, r.length, &e) || e.source != u"EventLog")
      continue;
    std::string text;
    // Each UTF-16 unit is cut to one char, which keeps ASCII texts intact; a record without
    // strings gives "".
    for (char16_t c : e.strings.empty() ? std::u16string() : e.strings[0]) text += char(c);
    out.push_back(text);
  }
  return out;
}

// SystemRoot is set for this one command only. stderr is merged into the result and the exit code
// is dropped; if the command cannot be started the result is "".
std::string Status(const std::string &root) {
  std::string cmd = "SystemRoot='" + root + "' " EXEVT_PATH " forward --status 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string ConfigDir() { return extest::InRoot("System32/config"); }
std::string LogPath(const std::string &log) { return ConfigDir() + "/" + evtfile::LogFileName(log); }

namespace {
// Creates the key if it is missing, so values can be set for a log not registered yet. The caller
// closes it.
HKEY LogKey(const std::string &log) {
  HKEY k = nullptr;
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  return k;
}
}  // namespace

void SetLogValue(const std::string &log, const std::string &name, const std::string &value) {
  HKEY k = LogKey(log);
  // The size of a REG_SZ counts the terminating NUL: "ab" is stored as 3 bytes.
  RegSetValueExA(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                 DWORD(value.size() + 1));
  RegCloseKey(k);
}

void SetLogDword(const std::string &log, const std::string &name, uint32_t value) {
  HKEY k = LogKey(log);
  DWORD v = value;
  RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
  RegCloseKey(k);
}

// Makes only the last directory, so System32 must exist already. Numbering starts at 0 on each
// call; use WriteTo to go on from another number.
void Write(const std::string &log, const std::string &tag, int n, uint32_t maxSize) {
  mkdir(ConfigDir().c_str(), 0755);
  WriteTo(LogPath(log), "TESTHOST", tag, 0, n, maxSize);
}

void WriteTo(const std::string &path, const std::string &computer, const std::string &tag, int from, int n,
             uint32_t maxSize) {
  evtfile::AppendOptions opt;
  // 0 leaves the default of AppendOptions in place.
  if (maxSize) opt.maxSize = maxSize;
  opt.archivePrefix = evtfile::ArchivePrefix("Application");
  evtfile::Event e;
  e.source = u"ShipTest";
  // Widened char by char, as the texts below are, so both must be ASCII.
  e.computer = std::u16string(computer.begin(), computer.end());
  // 4 is EVENTLOG_INFORMATION_TYPE; with id 1000 and source ShipTest these records look like those
  // of Report().
  e.eventType = 4;
  e.eventId = 1000;
  // `n` is a count, not an end: from 5 with n 3 writes "<tag> 5", "<tag> 6" and "<tag> 7".
  for (int i = from; i < from + n; ++i) {
    e.timeGenerated = e.timeWritten = uint32_t(time(nullptr));
    std::string text = tag + " " + std::to_string(i);
    e.strings = {std::u16string(text.begin(), text.end())};
    uint32_t number = 0;
    if (evtfile::AppendRecord(path, e, opt, &number) != 0) std::abort();
  }
}

// Both ends count and repeats do not: with 1, 2, 2 and 4 received, the range 1 to 5 misses 3 and
// 5, so the result is 2. With an empty `logid` a number is present if any logid of that log
// brought it.
size_t Missing(const std::vector<Identity> &got, uint32_t from, uint32_t to, const std::string &logid,
               const std::string &log) {
  std::set<uint32_t> have;
  for (const Identity &id : got)
    if ((logid.empty() || id.logid == logid) && id.log == log) have.insert(id.record);
  size_t missing = 0;
  for (uint32_t r = from; r <= to; ++r) missing += have.count(r) ? 0 : 1;
  return missing;
}

}  // namespace shiptest
