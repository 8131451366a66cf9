// Why a TLS broker refused: the MQTT library reports only that its handshake failed (with the
// same "certificate verify failed" for an unknown CA and an expired certificate, and nothing at
// all for a host name mismatch). This check makes one handshake of its own to the broker, with
// the same trust and host-name rules, and reads the certificate verdict. It sends nothing after
// the handshake and closes.
//
// OpenSSL is not linked: its functions are looked up in the process when the check first runs
// (the MQTT library's TLS variant has loaded it by then), so a unit without TLS never loads it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

enum class TlsVerdict : uint8_t {
  kVerified,          // the certificate chains to the CA and names the host: not a certificate fault
  kUnknownCa,         // no chain to a trusted CA (another CA, self-signed, missing intermediate)
  kHostMismatch,      // valid, but for another host name or address
  kExpired,           // past its end date
  kNotYetValid,       // before its start date (or the unit's clock is behind)
  kOtherCertificate,  // another certificate fault (x509 error number in the result)
  kNoHandshake,       // no TLS handshake: broker unreachable, refused, or TLS not available here
};
const char* tls_verdict_name(TlsVerdict v);
// True for the verdicts that are a fault of the broker's certificate (a redial cannot mend them).
bool tls_verdict_is_certificate(TlsVerdict v);

struct TlsCheckResult {
  TlsVerdict verdict = TlsVerdict::kNoHandshake;
  long x509_error = 0;   // OpenSSL's verify result (X509_V_*), 0 when none
  char detail[96] = {};  // OpenSSL's text for it, or what stopped the handshake
};

// host: name or address literal as dialled; ca_file empty: the system's store; cert/key empty:
// no client certificate. Paths are as the process opens them (already mapped). Blocks the caller
// up to about twice timeout_ms (connect, then handshake).
TlsCheckResult tls_check_broker(const char* host, uint16_t port, const char* ca_file, const char* cert_file,
                                const char* key_file, int timeout_ms);

}  // namespace platform
