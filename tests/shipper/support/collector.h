// Helpers of the shipping tests: a real rsyslogd as the collector (its own
// configuration, port and work directory), certificates made with openssl,
// the shipper as a process of its own, records written into a log, and the
// identities of what arrived.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace shiptest {

// What a collector listens with.
enum class Mode { kTcp, kTls, kTlsClientCert, kRelp, kRelpTls };
const char *ModeName(Mode m);
std::string Scheme(Mode m);  // "tcp://" ...

// Certificates under `dir`, made with openssl: a CA, the collector's
// certificate for "localhost" (and 127.0.0.1) signed by it, one for
// "other.example" signed by it, a self-signed one for "localhost", and a
// client certificate signed by the CA (key mode 0600).
struct Certs {
  std::string dir;
  bool Make(const std::string &where);
  std::string ca() const { return dir + "/ca.pem"; }
  std::string server() const { return dir + "/server.pem"; }
  std::string serverKey() const { return dir + "/server.key"; }
  std::string wrongName() const { return dir + "/other.pem"; }
  std::string wrongNameKey() const { return dir + "/other.key"; }
  std::string selfSigned() const { return dir + "/self.pem"; }
  std::string selfSignedKey() const { return dir + "/self.key"; }
  std::string client() const { return dir + "/client.pem"; }
  std::string clientKey() const { return dir + "/client.key"; }
};

// A port nobody listens on now, on 127.0.0.1.
std::string FreePort();
// Binds a socket (SO_REUSEADDR, not listening) to 127.0.0.1:`port` ("": one
// the system picks, then in *port): connections to it are refused, and no
// other socket of the system is given the port meanwhile. -1 on failure.
int ReservePort(std::string *port);

// The identity of a record that arrived.
struct Identity {
  std::string host, log, logid;
  uint32_t record = 0;
  bool operator<(const Identity &o) const {
    return std::tie(host, log, logid, record) < std::tie(o.host, o.log, o.logid, o.record);
  }
};

class Collector {
 public:
  // rsyslogd of `mode` in `dir` (made), listening on `port` ("" : a free one)
  // at `address`, with the certificate `cert`/`key` (TLS modes).
  Collector(std::string dir, Mode mode, const Certs *certs = nullptr, std::string cert = "",
            std::string key = "", std::string address = "127.0.0.1", std::string port = "");
  ~Collector();
  Collector(const Collector &) = delete;
  Collector &operator=(const Collector &) = delete;
  bool Start();
  void Stop(int sig = SIGTERM);
  bool running() const { return m_pid > 0; }
  // Runs it in the network namespace `ns` (TCP only: it picks its port).
  void InNamespace(const std::string &ns) { m_netns = ns; }
  // Drops what it receives (a benchmark's collector: no file to write).
  void Discard() { m_discard = true; }
  const std::string &port() const { return m_port; }
  std::string url(const std::string &host = "127.0.0.1") const;
  // Every message received, as its identity (repeats included), in order.
  std::vector<Identity> Received() const;
  // The raw text received.
  std::string Raw() const;
  // Waits until `n` distinct identities are there, up to `ms`.
  std::set<Identity> WaitDistinct(size_t n, int ms) const;
  std::string stderrText() const;

 private:
  std::string m_dir;
  Mode m_mode;
  const Certs *m_certs;
  std::string m_cert, m_key, m_address, m_port, m_netns;
  bool m_discard = false;
  int m_reserve = -1;  // holds the port (bound, not listening) until rsyslogd listens on it
  pid_t m_pid = -1;
};

// The shipper: `exevt forward` of the root `root`, in a process of its own,
// its stderr into a file.
class ShipperProcess {
 public:
  // In the network namespace `ns` when given.
  explicit ShipperProcess(std::string root, std::string logFile, std::string ns = "");
  ~ShipperProcess();
  bool Start();
  void Kill(int sig);
  bool running() const { return m_pid > 0; }
  std::string Messages() const;

 private:
  std::string m_root, m_log, m_netns;
  pid_t m_pid = -1;
};

// exeventlogd serving `root` (the real program), its stderr into a file.
class ServiceProcess {
 public:
  ServiceProcess(std::string root, std::string logFile);
  ~ServiceProcess();
  bool Start();  // and waits until it listens
  void Kill(int sig);
  std::string Messages() const;

 private:
  std::string m_root, m_log;
  pid_t m_pid = -1;
};

// Runs `body` in `n` child processes (each its index), waits for all; the
// number that did not exit with 0 (a child that kills itself counts as 0
// when it was killed by SIGKILL).
int InChildren(int n, const std::function<void(int)> &body);

// Reports `n` records through advapi32 (the service when one serves the
// root), strings "<tag> <i>".
void Report(const std::string &tag, int n);

// The records of the System log whose source is EventLog: their texts.
std::vector<std::string> GapRecords();

// `exevt forward --status` of `root`: its output.
std::string Status(const std::string &root);

// Sets the log key's values in the registry of the current root.
void SetLogValue(const std::string &log, const std::string &name, const std::string &value);
void SetLogDword(const std::string &log, const std::string &name, uint32_t value);

// Appends `n` records to `log` of the current root (through the writer every
// writer uses), strings "<tag> <i>"; MaxSize `maxSize` (0: the default).
void Write(const std::string &log, const std::string &tag, int n, uint32_t maxSize = 0);
// The same into the log file `path`, the records' computer name `computer`.
void WriteTo(const std::string &path, const std::string &computer, const std::string &tag, int from, int n,
             uint32_t maxSize = 0);

std::string Slurp(const std::string &path);
std::string ConfigDir();                      // of the current root
std::string LogPath(const std::string &log);  // its live file
bool WaitUntil(const std::function<bool()> &cond, int ms);

// How many numbers in [from, to] are not in `got` for `logid` ("": any).
size_t Missing(const std::vector<Identity> &got, uint32_t from, uint32_t to, const std::string &logid = "",
               const std::string &log = "Application");

}  // namespace shiptest
