// The shipper's transports (see shiptransport.h): TCP with octet counting
// (RFC 6587), TLS over it with OpenSSL (RFC 5425), RELP with librelp.
#include "shiptransport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <librelp.h>  // a C header without its own extern "C"; its types only
}

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

namespace evtship {
namespace {

// Carries messages to a collector over TCP, TLS or RELP behind one interface: MakeTransport picks
// the class, Connect opens it, Send takes messages, and Settle tells how many have been delivered.
// The stream classes batch octet-counted messages and compare the stream offset at which a batch
// ends with what the socket still holds unacknowledged. TLS reuses that accounting and replaces
// the connecting, the writing and the byte count. RELP counts from its window and closes the
// session to confirm the rest, so a later Send opens a new one. On the stream classes Connect must
// succeed before Send or Settle.
constexpr int kConnectTimeoutMs = 5000;
// Shared by the socket timeouts and by RELP, where Settle also uses it to recognise a close that
// ran out of time.
constexpr int kIoTimeoutS = 10;
constexpr int kHandshakeTimeoutS = 2;
// A flush threshold, not a limit: Send appends the whole message before it compares, so the buffer
// can grow past this by one message.
constexpr size_t kBufferBytes = 64u << 10;

std::string Errno(const char *what, int e) { return std::string(what) + ": " + ErrnoText(e); }

// A TCP connection made within the connect timeout, blocking, with the I/O
// timeout on both directions; -1 with *error.
int ConnectTcp(const Target &t, std::string *error) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo *res = nullptr;
  int gai = getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res);
  if (gai != 0) {
    *error = std::string("cannot resolve ") + t.host + " (getaddrinfo " + std::to_string(gai) + ")";
    if (gai == EAI_SYSTEM) *error += ": " + ErrnoText(errno);
    return -1;
  }
  int s = -1, last = ECONNREFUSED;
  // Addresses are tried in the resolver's order until one connects. The timeout applies to each
  // address, so a name with two silent addresses can take about 10 seconds.
  for (struct addrinfo *a = res; a && s < 0; a = a->ai_next) {
    // Non-blocking only so that poll can bound the connect; the socket is made blocking again once
    // connected.
    s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      last = errno;
      continue;
    }
    int rc = connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      struct pollfd p = {s, POLLOUT, 0};
      // This value stands when poll times out or fails, because getsockopt is then skipped.
      // Otherwise SO_ERROR replaces it with 0 or the reason the connect failed.
      int err = ETIMEDOUT;
      socklen_t len = sizeof err;
      if (poll(&p, 1, kConnectTimeoutMs) == 1) getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      // Puts a delayed failure where an immediate one already is, so the branch below reads both
      // from errno.
      errno = err;
    }
    if (rc != 0) {
      // Saved before close, which may change errno; the last address's reason is the one reported.
      last = errno;
      close(s);
      s = -1;
    }
  }
  freeaddrinfo(res);
  if (s < 0) {
    *error = Errno("cannot connect", last);
    return -1;
  }
  // The timeouts set next bound blocking calls. Left non-blocking, a send into a full socket
  // buffer would fail at once instead of waiting for the collector to read.
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
  struct timeval tv = {kIoTimeoutS, 0};
  // When this expires, send fails with EAGAIN, which Write reports as a collector that takes
  // nothing.
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  // Messages are already batched in m_buffer, so the kernel need not hold back a short last
  // segment until earlier ones are acknowledged, which would also delay Settle.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return s;
}

// Bytes written to the socket that its peer's TCP has not acknowledged.
bool Unacknowledged(int fd, uint64_t *n) {
  int q = 0;
  if (ioctl(fd, SIOCOUTQ, &q) != 0) return false;
  *n = uint64_t(q);
  return true;
}

// A peer that closed its side (collectors never send on these).
bool PeerClosed(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  // A zero timeout makes this a pure check; nothing to read and no error or hang-up means the
  // connection still stands.
  if (poll(&p, 1, 0) != 1) return false;
  char c;
  // Peeking leaves any byte in place for whoever reads the socket next, which matters when OpenSSL
  // owns the stream. A result of 0 is the peer's end of stream; waiting data counts as still open.
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Octet-counted messages over a byte stream; the stream's offsets tell what
// the collector's TCP acknowledged.
class StreamTransport : public Transport {
 public:
  explicit StreamTransport(Target t) : m_target(std::move(t)) {}
  // Closes without pushing, so messages still in m_buffer are dropped; call Settle first to get
  // them out.
  ~StreamTransport() override {
    if (m_fd >= 0) close(m_fd);
  }

  bool Connect(std::string *error) override {
    m_fd = ConnectTcp(m_target, error);
    return m_fd >= 0;
  }

  // Frames the message as its length in decimal, a space and the bytes: "hello" becomes "5 hello".
  // True means accepted, not sent, since the bytes may stay in the buffer until it fills or Settle
  // pushes it. A write failure can therefore concern earlier messages as well as this one.
  bool Send(const std::string &message, std::string *error) override {
    m_buffer += std::to_string(message.size());
    m_buffer += ' ';
    m_buffer += message;
    m_pendingInBuffer++;
    if (m_buffer.size() >= kBufferBytes) return Push(error);
    return true;
  }

  // Pushes the buffer, then polls the socket's unacknowledged count until every message is
  // covered, the deadline passes or the peer closes. *delivered is a running total for this
  // object, not the number since the last call. Running out of time is not an error: the result is
  // true with a total below what was sent. With waitMs at 0 or less it looks once and does not
  // sleep.
  bool Settle(int waitMs, uint64_t *delivered, std::string *error) override {
    if (!Push(error)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      uint64_t unacked = 0;
      if (!Unacknowledged(m_fd, &unacked)) {
        *error = Errno("SIOCOUTQ", errno);
        return false;
      }
      // Both counts are in bytes as the socket sees them. With 12 bytes written and 4
      // unacknowledged, 8 are acknowledged, so a message whose end is recorded as 12 stays in
      // m_ends.
      const uint64_t acked = m_rawWritten - unacked;
      // Ends are appended in rising order, so the first one beyond the acknowledged offset stops
      // the scan.
      while (!m_ends.empty() && m_ends.front() <= acked) {
        m_ends.pop_front();
        m_delivered++;
      }
      *delivered = m_delivered;
      if (m_ends.empty() || waitMs <= 0 || std::chrono::steady_clock::now() >= deadline) break;
      // Checked while waiting so that a dead connection ends the wait early; the messages
      // confirmed so far are already in *delivered.
      if (PeerClosed(m_fd)) {
        *error = "the collector closed the connection";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop can end before its own check, so a closed peer is looked for here too. This can
    // return false even when everything was delivered, which keeps the caller from sending more on
    // this connection.
    if (PeerClosed(m_fd)) {
      *error = "the collector closed the connection";
      return false;
    }
    return true;
  }

 protected:
  // Writes `n` bytes to the connection; false with *error.
  virtual bool Write(const char *p, size_t n, std::string *error) {
    while (n) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that could end the process. A short write is normal and the loop goes on from where it
      // stopped.
      ssize_t w = send(m_fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = errno == EAGAIN || errno == EWOULDBLOCK ? "the collector takes nothing (timed out)"
                                                         : Errno("send", errno);
        return false;
      }
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  // Bytes the socket has been given so far.
  virtual uint64_t RawWritten() { return m_plainWritten; }

  Target m_target;
  int m_fd = -1;

 private:
  bool Push(std::string *error) {
    // Lets Settle be called again just to look for acknowledgements.
    if (m_buffer.empty()) return true;
    if (!Write(m_buffer.data(), m_buffer.size(), error)) return false;
    m_plainWritten += m_buffer.size();
    // Read only after the whole write, so that it covers everything the batch put on the wire.
    m_rawWritten = RawWritten();
    // Every message of the batch gets the batch's end offset. For "3 abc" and "5 hello" pushed
    // first over TCP, both ends are 12, so neither counts as delivered until all 12 bytes are
    // acknowledged. This can report a message late but not early, and it also works for TLS, where
    // a message has no simple offset of its own.
    for (size_t i = 0; i < m_pendingInBuffer; ++i) m_ends.push_back(m_rawWritten);
    m_pendingInBuffer = 0;
    m_buffer.clear();
    return true;
  }

  std::string m_buffer;
  size_t m_pendingInBuffer = 0;
  uint64_t m_plainWritten = 0, m_rawWritten = 0, m_delivered = 0;
  std::deque<uint64_t> m_ends;  // raw stream offset at which each unconfirmed message has left
};

// Empties OpenSSL's error queue for this thread into one text, oldest first; a second call
// straight afterwards gives an empty string.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Tells a literal IPv4 or IPv6 address from a host name, since certificates are matched
// differently for the two. The buffer has the size of the larger, IPv6 form.
bool IsAddress(const std::string &host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The TCP transport with TLS between the buffer and the socket. Batching and Settle are inherited;
// they work because RawWritten gives encrypted bytes, which is what the socket counts.
class TlsTransport : public StreamTransport {
 public:
  TlsTransport(Target t, TlsSettings s) : StreamTransport(std::move(t)), m_settings(std::move(s)) {}
  // The TLS objects go first, and the base destructor then closes the socket; SSL_set_fd leaves
  // ownership of the descriptor with m_fd.
  ~TlsTransport() override {
    if (m_ssl) SSL_free(m_ssl);
    if (m_ctx) SSL_CTX_free(m_ctx);
  }

  // Loads the CA and any client certificate before it opens the socket, so a bad setting fails
  // without contacting the collector. It succeeds only after a handshake that verified both the
  // certificate chain and the name or address in the target.
  bool Connect(std::string *error) override {
    if (m_settings.caFile.empty()) {
      *error = "no CA file (ForwardCAFile) to check the collector's certificate against: nothing sent";
      return false;
    }
    // The queue may hold errors left by earlier OpenSSL calls on this thread, which would
    // otherwise appear in the messages below.
    ERR_clear_error();
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) {
      *error = "TLS: " + OpenSslErrors();
      return false;
    }
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    // Makes a failed verification end the handshake; a client's default is to carry on.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(m_ctx, m_settings.caFile.c_str(), nullptr) != 1) {
      *error = "cannot load the CA file " + m_settings.caFile + ": " + OpenSslErrors();
      return false;
    }
    if (!m_settings.certFile.empty()) {
      std::string why;
      // Runs before OpenSSL reads the key, and also catches a certificate configured without a key
      // file.
      if (!KeyFileSafe(m_settings.keyFile, &why)) {
        *error = why;
        return false;
      }
      if (SSL_CTX_use_certificate_chain_file(m_ctx, m_settings.certFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(m_ctx, m_settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(m_ctx) != 1) {
        *error = "cannot use the client certificate " + m_settings.certFile + ": " + OpenSslErrors();
        return false;
      }
    }
    if (!StreamTransport::Connect(error)) return false;
    m_ssl = SSL_new(m_ctx);
    SSL_set_fd(m_ssl, m_fd);
    // Chain verification alone would accept any certificate the CA issued, so the expected
    // identity is set on the connection before the handshake.
    X509_VERIFY_PARAM *param = SSL_get0_param(m_ssl);
    if (IsAddress(m_target.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, m_target.host.c_str());
    } else {
      // A wildcard must then fill its whole label, as in "*.example", not just a part of it.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, m_target.host.c_str(), 0);
      // Sends the name in the hello so that a server with several certificates can choose; this
      // extension carries host names, not literal addresses, hence its place in this branch.
      SSL_set_tlsext_host_name(m_ssl, m_target.host.c_str());
    }
    // A collector that speaks no TLS never answers the hello: a short wait.
    struct timeval shortWait = {kHandshakeTimeoutS, 0}, ioWait = {kIoTimeoutS, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    const int connected = SSL_connect(m_ssl);
    // Put back whatever the handshake's outcome, so the short wait does not apply to later reads.
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &ioWait, sizeof ioWait);
    if (connected != 1) {
      // A verification failure has its own reason, clearer than the general handshake error, so it
      // is looked at first.
      long v = SSL_get_verify_result(m_ssl);
      if (v != X509_V_OK)
        *error = std::string("the collector's certificate does not verify: ") +
                 X509_verify_cert_error_string(v) + ": nothing sent";
      else {
        // An empty queue means OpenSSL had no protocol error to report, as when the short wait ran
        // out; the text then blames a peer without TLS.
        std::string e = OpenSslErrors();
        *error = "TLS handshake failed (" + (e.empty() ? std::string("the collector speaks no TLS") : e) +
                 "): nothing sent";
      }
      return false;
    }
    return true;
  }

 protected:
  bool Write(const char *p, size_t n, std::string *error) override {
    while (n) {
      // 16384 bytes is the most plaintext one TLS record holds, and the bound keeps the cast to
      // int in range. 40000 bytes go as 16384, 16384 and 7232.
      size_t chunk = n < 16384 ? n : 16384;
      int w = SSL_write(m_ssl, p, int(chunk));
      if (w <= 0) {
        *error = "TLS write failed: " + OpenSslErrors();
        if (error->size() == 19) *error += ErrnoText(errno);
        return false;
      }
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  // Counts what OpenSSL wrote to the socket, including handshake bytes and record overhead. The
  // plaintext count would be smaller than the wire count and would put the ends recorded by Push
  // too low.
  uint64_t RawWritten() override { return BIO_number_written(SSL_get_wbio(m_ssl)); }

 private:
  TlsSettings m_settings;
  SSL_CTX *m_ctx = nullptr;
  SSL *m_ssl = nullptr;
};

// librelp, loaded when the first RELP collector is shipped to: a program
// that ships over TCP and TLS only does not load it (nor the GnuTLS and
// p11-kit it brings, whose finaliser was seen to hang at exit under
// AddressSanitizer after a strerror call).
struct RelpApi {
  // decltype takes each type from the header without using the function, so a signature cannot
  // drift from librelp.h and the program needs no link to the library.
  decltype(&::relpCltAddPermittedPeer) relpCltAddPermittedPeer = nullptr;
  decltype(&::relpCltConnect) relpCltConnect = nullptr;
  decltype(&::relpCltEnableTLS) relpCltEnableTLS = nullptr;
  decltype(&::relpCltSendSyslog) relpCltSendSyslog = nullptr;
  decltype(&::relpCltSetAuthMode) relpCltSetAuthMode = nullptr;
  decltype(&::relpCltSetCACert) relpCltSetCACert = nullptr;
  decltype(&::relpCltSetConnTimeout) relpCltSetConnTimeout = nullptr;
  decltype(&::relpCltSetOwnCert) relpCltSetOwnCert = nullptr;
  decltype(&::relpCltSetPrivKey) relpCltSetPrivKey = nullptr;
  decltype(&::relpCltSetTimeout) relpCltSetTimeout = nullptr;
  decltype(&::relpCltSetUsrPtr) relpCltSetUsrPtr = nullptr;
  decltype(&::relpCltSetWindowSize) relpCltSetWindowSize = nullptr;
  decltype(&::relpEngineCltConstruct) relpEngineCltConstruct = nullptr;
  decltype(&::relpEngineCltDestruct) relpEngineCltDestruct = nullptr;
  decltype(&::relpEngineConstruct) relpEngineConstruct = nullptr;
  decltype(&::relpEngineDestruct) relpEngineDestruct = nullptr;
  decltype(&::relpEngineSetDbgprint) relpEngineSetDbgprint = nullptr;
  decltype(&::relpEngineSetEnableCmd) relpEngineSetEnableCmd = nullptr;
  decltype(&::relpEngineSetOnAuthErr) relpEngineSetOnAuthErr = nullptr;
  decltype(&::relpEngineSetOnErr) relpEngineSetOnErr = nullptr;
  decltype(&::relpEngineSetOnGenericErr) relpEngineSetOnGenericErr = nullptr;
  decltype(&::relpEngineSetTLSLibByName) relpEngineSetTLSLibByName = nullptr;
};

// Gives the shared function table, or nullptr with *error. The static initialiser runs once per
// process, even with several threads, so a failed load is not retried and later calls report the
// same text.
const RelpApi *Relp(std::string *error) {
  static std::string failure;
  static const RelpApi *api = []() -> const RelpApi * {
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a session, and
    // RTLD_LOCAL keeps the library's symbols from serving other libraries. The handle is not
    // closed, since the table points into the library.
    void *h = dlopen("librelp.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char *e = dlerror();
      failure = std::string("cannot load librelp: ") + (e ? e : "?");
      return nullptr;
    }
    auto *a = new RelpApi;
    a->relpCltAddPermittedPeer =
        reinterpret_cast<decltype(a->relpCltAddPermittedPeer)>(dlsym(h, "relpCltAddPermittedPeer"));
    if (!a->relpCltAddPermittedPeer) failure = "librelp lacks relpCltAddPermittedPeer";
    a->relpCltConnect = reinterpret_cast<decltype(a->relpCltConnect)>(dlsym(h, "relpCltConnect"));
    if (!a->relpCltConnect) failure = "librelp lacks relpCltConnect";
    a->relpCltEnableTLS = reinterpret_cast<decltype(a->relpCltEnableTLS)>(dlsym(h, "relpCltEnableTLS"));
    if (!a->relpCltEnableTLS) failure = "librelp lacks relpCltEnableTLS";
    a->relpCltSendSyslog = reinterpret_cast<decltype(a->relpCltSendSyslog)>(dlsym(h, "relpCltSendSyslog"));
    if (!a->relpCltSendSyslog) failure = "librelp lacks relpCltSendSyslog";
    a->relpCltSetAuthMode = reinterpret_cast<decltype(a->relpCltSetAuthMode)>(dlsym(h, "relpCltSetAuthMode"));
    if (!a->relpCltSetAuthMode) failure = "librelp lacks relpCltSetAuthMode";
    a->relpCltSetCACert = reinterpret_cast<decltype(a->relpCltSetCACert)>(dlsym(h, "relpCltSetCACert"));
    if (!a->relpCltSetCACert) failure = "librelp lacks relpCltSetCACert";
    a->relpCltSetConnTimeout =
        reinterpret_cast<decltype(a->relpCltSetConnTimeout)>(dlsym(h, "relpCltSetConnTimeout"));
    if (!a->relpCltSetConnTimeout) failure = "librelp lacks relpCltSetConnTimeout";
    a->relpCltSetOwnCert = reinterpret_cast<decltype(a->relpCltSetOwnCert)>(dlsym(h, "relpCltSetOwnCert"));
    if (!a->relpCltSetOwnCert) failure = "librelp lacks relpCltSetOwnCert";
    a->relpCltSetPrivKey = reinterpret_cast<decltype(a->relpCltSetPrivKey)>(dlsym(h, "relpCltSetPrivKey"));
    if (!a->relpCltSetPrivKey) failure = "librelp lacks relpCltSetPrivKey";
    a->relpCltSetTimeout = reinterpret_cast<decltype(a->relpCltSetTimeout)>(dlsym(h, "relpCltSetTimeout"));
    if (!a->relpCltSetTimeout) failure = "librelp lacks relpCltSetTimeout";
    a->relpCltSetUsrPtr = reinterpret_cast<decltype(a->relpCltSetUsrPtr)>(dlsym(h, "relpCltSetUsrPtr"));
    if (!a->relpCltSetUsrPtr) failure = "librelp lacks relpCltSetUsrPtr";
    a->relpCltSetWindowSize =
        reinterpret_cast<decltype(a->relpCltSetWindowSize)>(dlsym(h, "relpCltSetWindowSize"));
    if (!a->relpCltSetWindowSize) failure = "librelp lacks relpCltSetWindowSize";
    a->relpEngineCltConstruct =
        reinterpret_cast<decltype(a->relpEngineCltConstruct)>(dlsym(h, "relpEngineCltConstruct"));
    if (!a->relpEngineCltConstruct) failure = "librelp lacks relpEngineCltConstruct";
    a->relpEngineCltDestruct =
        reinterpret_cast<decltype(a->relpEngineCltDestruct)>(dlsym(h, "relpEngineCltDestruct"));
    if (!a->relpEngineCltDestruct) failure = "librelp lacks relpEngineCltDestruct";
    a->relpEngineConstruct =
        reinterpret_cast<decltype(a->relpEngineConstruct)>(dlsym(h, "relpEngineConstruct"));
    if (!a->relpEngineConstruct) failure = "librelp lacks relpEngineConstruct";
    a->relpEngineDestruct = reinterpret_cast<decltype(a->relpEngineDestruct)>(dlsym(h, "relpEngineDestruct"));
    if (!a->relpEngineDestruct) failure = "librelp lacks relpEngineDestruct";
    a->relpEngineSetDbgprint =
        reinterpret_cast<decltype(a->relpEngineSetDbgprint)>(dlsym(h, "relpEngineSetDbgprint"));
    if (!a->relpEngineSetDbgprint) failure = "librelp lacks relpEngineSetDbgprint";
    a->relpEngineSetEnableCmd =
        reinterpret_cast<decltype(a->relpEngineSetEnableCmd)>(dlsym(h, "relpEngineSetEnableCmd"));
    if (!a->relpEngineSetEnableCmd) failure = "librelp lacks relpEngineSetEnableCmd";
    a->relpEngineSetOnAuthErr =
        reinterpret_cast<decltype(a->relpEngineSetOnAuthErr)>(dlsym(h, "relpEngineSetOnAuthErr"));
    if (!a->relpEngineSetOnAuthErr) failure = "librelp lacks relpEngineSetOnAuthErr";
    a->relpEngineSetOnErr = reinterpret_cast<decltype(a->relpEngineSetOnErr)>(dlsym(h, "relpEngineSetOnErr"));
    if (!a->relpEngineSetOnErr) failure = "librelp lacks relpEngineSetOnErr";
    a->relpEngineSetOnGenericErr =
        reinterpret_cast<decltype(a->relpEngineSetOnGenericErr)>(dlsym(h, "relpEngineSetOnGenericErr"));
    if (!a->relpEngineSetOnGenericErr) failure = "librelp lacks relpEngineSetOnGenericErr";
    a->relpEngineSetTLSLibByName =
        reinterpret_cast<decltype(a->relpEngineSetTLSLibByName)>(dlsym(h, "relpEngineSetTLSLibByName"));
    if (!a->relpEngineSetTLSLibByName) failure = "librelp lacks relpEngineSetTLSLibByName";
    // One missing function rejects the whole table, so callers need not test single pointers; when
    // several are missing, the last one checked is named.
    return failure.empty() ? a : nullptr;
  }();
  if (!api) *error = failure;
  return api;
}

// RELP: the collector acknowledges every message. librelp sends within a
// window of kWindow unacknowledged messages and acknowledgements come in
// order, so once a send has returned, all but the last kWindow messages
// sent are acknowledged. The last ones are settled by closing the session:
// the collector answers the close after every message before it, and librelp
// waits for that answer; a session that broke or timed out meanwhile is
// reported through its error callback (and then nothing more counts as
// delivered). The next message opens a new session.
class RelpTransport : public Transport {
 public:
  static constexpr int kWindow = 128;

  RelpTransport(Target t, TlsSettings s) : m_target(std::move(t)), m_settings(std::move(s)) {}
  ~RelpTransport() override { Close(); }

  // Starts the counts afresh, unlike the reopening in Send, which goes straight to Open so that
  // the totals run on across sessions.
  bool Connect(std::string *error) override {
    m_sent = m_delivered = 0;
    return Open(error);
  }

  bool Send(const std::string &message, std::string *error) override {
    // Settle leaves m_clt null after it has closed a session to confirm it.
    if (!m_clt && !Open(error)) return false;
    relpRetVal rc = m_api->relpCltSendSyslog(
        m_clt, reinterpret_cast<unsigned char *>(const_cast<char *>(message.data())), message.size());
    if (rc != RELP_RET_OK) {
      *error = "RELP send failed (librelp " + std::to_string(rc) + ")";
      // m_error is filled by the callbacks while librelp runs, so it can explain the bare return
      // code.
      if (!m_error.empty()) *error += ": " + m_error;
      return false;
    }
    m_sent++;
    return true;
  }

  // With waitMs at 0 or less it only applies the window rule and leaves the session open. With a
  // positive wait and messages outstanding it closes the session; librelp's own timeout, not
  // waitMs, then bounds the time taken.
  bool Settle(int waitMs, uint64_t *delivered, std::string *error) override {
    // Sent 300 with none confirmed gives 172 delivered. Adding on the left of the comparison
    // avoids an unsigned wrap when fewer than kWindow messages were sent.
    if (m_sent > m_delivered + kWindow) m_delivered = m_sent - kWindow;
    if (waitMs > 0 && m_sent > m_delivered && m_clt) {
      // Reset so that only errors raised during the close decide the outcome.
      m_errors = 0;
      const auto start = std::chrono::steady_clock::now();
      m_api->relpEngineCltDestruct(m_engine, &m_clt);
      m_clt = nullptr;
      const auto took = std::chrono::steady_clock::now() - start;
      // The elapsed time is the sign of a timeout: with a 10 second limit, a close that took 9.5
      // seconds or more is treated as unanswered. The half second allows for a wait that ends
      // slightly early.
      if (m_errors != 0 || took >= std::chrono::seconds(kIoTimeoutS) - std::chrono::milliseconds(500)) {
        *error = "the collector did not confirm the last records" +
                 (m_error.empty() ? std::string() : ": " + m_error);
        *delivered = m_delivered;
        return false;
      }
      m_delivered = m_sent;
    }
    *delivered = m_delivered;
    return true;
  }

 private:
  bool Open(std::string *error) {
    // Drops any earlier session first, so reopening does not leave an engine or client behind.
    Close();
    m_error.clear();
    m_api = Relp(error);
    if (!m_api) return false;
    if (m_api->relpEngineConstruct(&m_engine) != RELP_RET_OK) {
      *error = "cannot make a RELP engine";
      return false;
    }
    // The engine's callbacks are set before a client exists, so errors raised from its
    // construction onwards reach them.
    m_api->relpEngineSetDbgprint(m_engine, NoDebug);  // librelp calls it unconditionally
    m_api->relpEngineSetOnErr(m_engine, OnErr);
    m_api->relpEngineSetOnAuthErr(m_engine, OnAuthErr);
    m_api->relpEngineSetOnGenericErr(m_engine, OnGenericErr);
    if (m_target.tls()) m_api->relpEngineSetTLSLibByName(m_engine, "openssl");
    m_api->relpEngineSetEnableCmd(m_engine, reinterpret_cast<unsigned char *>(const_cast<char *>("syslog")),
                                  eRelpCmdState_Required);
    if (m_api->relpEngineCltConstruct(m_engine, &m_clt) != RELP_RET_OK) {
      *error = "cannot make a RELP client";
      return false;
    }
    // The callbacks get this pointer back and cast it to RelpTransport, so the object must stay at
    // its address while the client lives.
    m_api->relpCltSetUsrPtr(m_clt, this);
    m_api->relpCltSetTimeout(m_clt, kIoTimeoutS);
    // 5000 ms becomes 5, because librelp takes this timeout in seconds.
    m_api->relpCltSetConnTimeout(m_clt, kConnectTimeoutMs / 1000);
    // Must be the same kWindow that Settle subtracts; a larger window here would count
    // unacknowledged messages as delivered.
    m_api->relpCltSetWindowSize(m_clt, kWindow);
    if (m_target.tls()) {
      if (m_settings.caFile.empty()) {
        *error = "no CA file (ForwardCAFile) to check the collector's certificate against: nothing sent";
        return false;
      }
      if (!m_settings.certFile.empty()) {
        std::string why;
        if (!KeyFileSafe(m_settings.keyFile, &why)) {
          *error = why;
          return false;
        }
      }
      // librelp checks the chain, but not the collector's host name: a TLS
      // handshake of our own checks both before the session is opened (and
      // librelp's check of the peer's name against the host stays on).
      TlsTransport probe(m_target, m_settings);
      // The probe uses a connection of its own, carries no messages and is closed at the end of
      // this block, before librelp connects.
      if (!probe.Connect(error)) return false;
      m_api->relpCltEnableTLS(m_clt);
      m_api->relpCltSetCACert(m_clt, const_cast<char *>(m_settings.caFile.c_str()));
      if (!m_settings.certFile.empty()) {
        m_api->relpCltSetOwnCert(m_clt, const_cast<char *>(m_settings.certFile.c_str()));
        m_api->relpCltSetPrivKey(m_clt, const_cast<char *>(m_settings.keyFile.c_str()));
      }
      m_api->relpCltSetAuthMode(m_clt, const_cast<char *>("name"));
      m_api->relpCltAddPermittedPeer(m_clt, const_cast<char *>(m_target.host.c_str()));
    }
    relpRetVal rc = m_api->relpCltConnect(
        m_clt, 0, reinterpret_cast<unsigned char *>(const_cast<char *>(m_target.port.c_str())),
        reinterpret_cast<unsigned char *>(const_cast<char *>(m_target.host.c_str())));
    if (rc != RELP_RET_OK) {
      *error = "RELP connection failed (librelp " + std::to_string(rc) + ")";
      if (!m_error.empty()) *error += ": " + m_error;
      if (m_target.tls()) *error += ": nothing sent";
      return false;
    }
    return true;
  }

  // The client goes before the engine it belongs to, and both pointers are cleared so that a
  // second call does nothing. Without m_api nothing has been made yet.
  void Close() {
    if (!m_api) return;
    if (m_clt) m_api->relpEngineCltDestruct(m_engine, &m_clt);
    if (m_engine) m_api->relpEngineDestruct(&m_engine);
    m_clt = nullptr;
    m_engine = nullptr;
  }
  static void OnErr(void *usr, char *, char *msg, relpRetVal) {
    // Without a user pointer there is no object to record the error in.
    if (!usr) return;
    // Settle judges the close by this count, while m_error keeps only the latest text.
    static_cast<RelpTransport *>(usr)->m_errors++;
    if (msg) static_cast<RelpTransport *>(usr)->m_error = msg;
  }
  static void OnAuthErr(void *usr, char *info, char *msg, relpRetVal) {
    if (!usr) return;
    static_cast<RelpTransport *>(usr)->m_errors++;
    static_cast<RelpTransport *>(usr)->m_error =
        std::string("the collector's certificate does not verify: ") + (msg ? msg : "") +
        (info ? std::string(" (") + info + ")" : "");
  }
  static void OnGenericErr(char *, char *, relpRetVal) {}
  static void NoDebug(char *, ...) {}

  Target m_target;
  TlsSettings m_settings;
  const RelpApi *m_api = nullptr;
  relpEngine_t *m_engine = nullptr;
  relpClt_t *m_clt = nullptr;
  uint64_t m_sent = 0, m_delivered = 0;
  int m_errors = 0;
  std::string m_error;
};

}  // namespace

// strerrordesc_np gives a null pointer for a number it does not know, which then reads like "error
// 9999".
std::string ErrnoText(int e) {
  const char *d = strerrordesc_np(e);
  return d ? d : "error " + std::to_string(e);
}

// Accepts only a regular file owned by the effective user with no permission bits for group or
// others: 0600 and 0400 pass, 0640 does not. On refusal *why holds the full message for the caller
// to report.
bool KeyFileSafe(const std::string &path, std::string *why) {
  if (path.empty()) {
    *why = "a client certificate without its key (ForwardKeyFile): nothing sent";
    return false;
  }
  struct stat st;
  // O_NOFOLLOW refuses a symbolic link as the last path component, and fstat on the descriptor
  // describes the very file that was opened.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) {
    *why = "cannot open the key file " + path + ": " + ErrnoText(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *why = "the key file " + path + " must be a file of this user's readable only by its owner (mode " +
           mode + ", owner " + std::to_string(st.st_uid) + "): not used, nothing sent";
    return false;
  }
  return true;
}

// The result is not connected yet; the caller owns it and must call Connect. Both RELP kinds share
// a class, which asks the target whether to use TLS.
std::unique_ptr<Transport> MakeTransport(const Target &target, const TlsSettings &tls) {
  switch (target.kind) {
    case Target::kTcp:
      return std::make_unique<StreamTransport>(target);
    case Target::kTls:
      return std::make_unique<TlsTransport>(target, tls);
    case Target::kRelp:
    case Target::kRelpTls:
      return std::make_unique<RelpTransport>(target, tls);
  }
  // Reached only when kind holds none of the values above.
  return nullptr;
}

}  // namespace evtship
