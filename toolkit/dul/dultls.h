// DICOM over TLS: the OpenSSL contexts an upper-layer network speaks TLS with, and the
// byte stream of one association (a plain socket, or a TLS session over it) that the
// transport reads and writes through.
//
// Settings: TlsPort (a second listening port that speaks TLS), TlsCertificate and
// TlsPrivateKey (PEM files: this receiver's own certificate chain and key), TlsCaCertificates
// (PEM file of the certificates a peer's certificate must chain to: with it, incoming peers
// must present one, and outgoing destinations are verified against it), TlsProtocols
// ("TLSv1.2" (default) or "TLSv1.3": the lowest version accepted).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <memory>
#include <string>
#include <vector>

class SettingsList;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class DulTls {
  public:
    ~DulTls();
    DulTls(const DulTls&) = delete;
    DulTls& operator=(const DulTls&) = delete;

    // Whether any TLS setting is given (nothing of TLS is set up otherwise).
    static bool configured(const SettingsList& settings);
    // The contexts from the settings; nullptr with the reason in *error when a file cannot
    // be read or does not fit. Warnings (a private key file readable by group or others)
    // are added to *warnings. No key material ever appears in either text.
    static std::unique_ptr<DulTls> create(const SettingsList& settings, std::string* error,
                                          std::vector<std::string>* warnings);

    // Whether this side can accept TLS connections (certificate and key given).
    bool canServe() const { return server_ != nullptr; }
    // Whether a peer connecting here must present a certificate (TlsCaCertificates).
    bool mutual() const { return mutual_; }
    bool canVerify() const { return mutual_; }
    // A new session for an accepted connection (nullptr when this side cannot serve).
    SSL* acceptSession(int socket) const;
    // A new session for a connection to host, verifying the peer's certificate against
    // TlsCaCertificates and its name or address against host; nullptr with a reason.
    SSL* connectSession(int socket, const std::string& host, std::string* error) const;

    // The reason of the last failure of OpenSSL on this thread (the error queue emptied),
    // or fallback when the queue is empty.
    static std::string lastError(const char* fallback);

  private:
    DulTls() = default;
    SSL_CTX* server_ = nullptr;
    SSL_CTX* client_ = nullptr;
    bool mutual_ = false;
};

// The session's protocol, cipher and (when one was presented) the peer certificate's
// subject, as one text for the log.
std::string dulTlsDescription(SSL* ssl);
// The common name of the peer certificate's subject, empty when there is none.
std::string dulTlsPeerCommonName(SSL* ssl);

// What one step of a non-blocking TLS operation needs next.
enum class DulTlsWait { Done, Read, Write, Failed, Closed };

// One step of the handshake on a non-blocking socket.
DulTlsWait dulTlsHandshakeStep(SSL* ssl, std::string* error);
// The whole handshake on the session's non-blocking socket, waiting at most until the
// deadline (monotonic milliseconds of std::chrono::steady_clock) or until wakeFd (when
// not negative) is readable. False with the reason in *error ("timed out" on the
// deadline, "stopped" on the wake).
bool dulTlsHandshake(SSL* ssl, int socket, long long deadline, int wakeFd, std::string* error);
// Reads into the parts in order, as far as the session has bytes without waiting: the
// count read (> 0), or 0 with *wait saying why not (Read/Write: nothing yet; Closed: the
// peer closed; Failed: a broken stream).
ssize_t dulTlsReadv(SSL* ssl, const struct iovec* parts, size_t count, DulTlsWait* wait);
// Writes some of the data: the count written (> 0), or 0 with *wait as for dulTlsReadv.
ssize_t dulTlsWrite(SSL* ssl, const void* data, size_t length, DulTlsWait* wait);
// Bytes the session holds already decrypted (a read takes them without waiting).
bool dulTlsPending(SSL* ssl);
// Sends the close notification (without waiting for the peer's) and frees the session.
void dulTlsClose(SSL* ssl);
