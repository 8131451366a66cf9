#include "platform/tls_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/dynlib.h"

namespace platform {
namespace {

// The OpenSSL functions the check calls, typed from OpenSSL's own declarations.
struct Ssl {
  decltype(&TLS_client_method) client_method;
  decltype(&SSL_CTX_new) ctx_new;
  decltype(&SSL_CTX_free) ctx_free;
  decltype(&SSL_CTX_set_verify) ctx_set_verify;
  decltype(&SSL_CTX_load_verify_locations) ctx_load_verify_locations;
  decltype(&SSL_CTX_set_default_verify_paths) ctx_set_default_verify_paths;
  decltype(&SSL_CTX_use_certificate_chain_file) ctx_use_certificate_chain_file;
  decltype(&SSL_CTX_use_PrivateKey_file) ctx_use_private_key_file;
  decltype(&SSL_new) ssl_new;
  decltype(&SSL_free) ssl_free;
  decltype(&SSL_set_fd) set_fd;
  decltype(&SSL_ctrl) ctrl;
  decltype(&SSL_set1_host) set1_host;
  decltype(&SSL_get0_param) get0_param;
  decltype(&X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc;
  decltype(&SSL_connect) connect;
  decltype(&SSL_get_verify_result) get_verify_result;
  decltype(&SSL_shutdown) shutdown;
  decltype(&X509_verify_cert_error_string) error_string;
};

// The library's soname: the one the MQTT library's TLS variant was built against.
#define IOT_TEXT_OF(x) #x
#define IOT_TEXT(x) IOT_TEXT_OF(x)
constexpr const char* kLibSsl = "libssl.so." IOT_TEXT(OPENSSL_SHLIB_VERSION);

template <typename F>
bool find(void* where, const char* name, F* out) {
  return find_symbol(where, name, out);
}

bool resolve(void* h, Ssl* s) {
  return find(h, "TLS_client_method", &s->client_method) && find(h, "SSL_CTX_new", &s->ctx_new) &&
         find(h, "SSL_CTX_free", &s->ctx_free) && find(h, "SSL_CTX_set_verify", &s->ctx_set_verify) &&
         find(h, "SSL_CTX_load_verify_locations", &s->ctx_load_verify_locations) &&
         find(h, "SSL_CTX_set_default_verify_paths", &s->ctx_set_default_verify_paths) &&
         find(h, "SSL_CTX_use_certificate_chain_file", &s->ctx_use_certificate_chain_file) &&
         find(h, "SSL_CTX_use_PrivateKey_file", &s->ctx_use_private_key_file) &&
         find(h, "SSL_new", &s->ssl_new) && find(h, "SSL_free", &s->ssl_free) &&
         find(h, "SSL_set_fd", &s->set_fd) && find(h, "SSL_ctrl", &s->ctrl) &&
         find(h, "SSL_set1_host", &s->set1_host) && find(h, "SSL_get0_param", &s->get0_param) &&
         find(h, "X509_VERIFY_PARAM_set1_ip_asc", &s->param_set1_ip_asc) &&
         find(h, "SSL_connect", &s->connect) && find(h, "SSL_get_verify_result", &s->get_verify_result) &&
         find(h, "SSL_shutdown", &s->shutdown) && find(h, "X509_verify_cert_error_string", &s->error_string);
}

// Null when OpenSSL cannot be had. Looked up once; the library handle is kept for the process.
const Ssl* ssl() {
  static Ssl s;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    ok = resolve(RTLD_DEFAULT, &s);
    if (!ok) {
      void* h = load_library(kLibSsl);
      ok = h != nullptr && resolve(h, &s);
    }
  });
  return ok ? &s : nullptr;
}

void say(TlsCheckResult* r, const char* what) { std::snprintf(r->detail, sizeof r->detail, "%s", what); }

// A TCP connection to host:port within timeout_ms, left blocking with that time-out for the
// handshake's reads and writes; -1 on failure (the reason in r).
int dial(const char* host, uint16_t port, int timeout_ms, TlsCheckResult* r) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  if (::getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr) {
    say(r, "host name not resolved");
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, timeout_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (rc != 0) {
      say(r, std::strerror(errno));
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

TlsVerdict verdict_of(long e) {
  switch (e) {
    case X509_V_OK:
      return TlsVerdict::kVerified;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return TlsVerdict::kUnknownCa;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TlsVerdict::kHostMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TlsVerdict::kExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TlsVerdict::kNotYetValid;
    default:
      return TlsVerdict::kOtherCertificate;
  }
}

bool is_address(const char* host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host, &a4) == 1 || ::inet_pton(AF_INET6, host, &a6) == 1;
}

}  // namespace

const char* tls_verdict_name(TlsVerdict v) {
  switch (v) {
    case TlsVerdict::kVerified:
      return "verified";
    case TlsVerdict::kUnknownCa:
      return "unknown CA";
    case TlsVerdict::kHostMismatch:
      return "host name mismatch";
    case TlsVerdict::kExpired:
      return "expired";
    case TlsVerdict::kNotYetValid:
      return "not yet valid";
    case TlsVerdict::kOtherCertificate:
      return "certificate fault";
    case TlsVerdict::kNoHandshake:
      return "no handshake";
  }
  return "?";
}

bool tls_verdict_is_certificate(TlsVerdict v) {
  return v != TlsVerdict::kVerified && v != TlsVerdict::kNoHandshake;
}

TlsCheckResult tls_check_broker(const char* host, uint16_t port, const char* ca_file, const char* cert_file,
                                const char* key_file, int timeout_ms) {
  TlsCheckResult r;
  const Ssl* s = ssl();
  if (s == nullptr) {
    say(&r, "OpenSSL not available");
    return r;
  }
  if (host == nullptr || host[0] == '\0') {
    say(&r, "no host");
    return r;
  }
  SSL_CTX* ctx = s->ctx_new(s->client_method());
  if (ctx == nullptr) {
    say(&r, "no TLS context");
    return r;
  }
  // The handshake is let through whatever the certificate: the verdict is read afterwards, so
  // that it names the fault instead of only failing.
  s->ctx_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const bool trust = ca_file != nullptr && ca_file[0] != '\0'
                         ? s->ctx_load_verify_locations(ctx, ca_file, nullptr) == 1
                         : s->ctx_set_default_verify_paths(ctx) == 1;
  if (!trust) {
    say(&r, "CA file not readable");
    s->ctx_free(ctx);
    return r;
  }
  // A broker that requires a client certificate ends the handshake without one.
  if (cert_file != nullptr && cert_file[0] != '\0' && key_file != nullptr && key_file[0] != '\0') {
    if (s->ctx_use_certificate_chain_file(ctx, cert_file) != 1 ||
        s->ctx_use_private_key_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
      say(&r, "client certificate not usable");
    }
  }
  int fd = dial(host, port, timeout_ms, &r);
  SSL* ssl_conn = fd >= 0 ? s->ssl_new(ctx) : nullptr;
  if (ssl_conn != nullptr) {
    if (is_address(host)) {
      s->param_set1_ip_asc(s->get0_param(ssl_conn), host);
    } else {
      s->set1_host(ssl_conn, host);
      s->ctrl(ssl_conn, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host));
    }
    s->set_fd(ssl_conn, fd);
    if (s->connect(ssl_conn) == 1) {
      r.x509_error = s->get_verify_result(ssl_conn);
      r.verdict = verdict_of(r.x509_error);
      const char* text = s->error_string(r.x509_error);
      say(&r, text != nullptr ? text : "");
      s->shutdown(ssl_conn);
    } else {
      say(&r, "TLS handshake failed");
    }
    s->ssl_free(ssl_conn);
  }
  if (fd >= 0) ::close(fd);
  s->ctx_free(ctx);
  return r;
}

}  // namespace platform
