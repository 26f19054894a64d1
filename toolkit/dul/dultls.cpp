/*
 * Builds the OpenSSL contexts from the settings and drives single TLS sessions over sockets that
 * the caller owns. DulTls::create makes a server context when a certificate and key are given, and
 * a client context in either case; acceptSession and connectSession then derive sessions whose
 * handshake has not yet begun. The dulTls functions run the handshake, reads, writes and close,
 * and waitFor turns OpenSSL's result into what the caller should poll for. OpenSSL's error queue
 * is per thread and shared by all sessions on it, so each operation empties it first and has its
 * outcome read at once on the same thread.
 */
#include "dultls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "settings.h"

namespace {

// The cipher suites of the BCP 195 profile for TLS 1.2 (ephemeral key exchange,
// authenticated encryption only) and the TLS 1.3 suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
// TLS 1.3 suites have a list and a setter of their own; the TLS 1.2 list above has no effect on
// them.
constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// A key file protected by a pass phrase is refused rather than asked for on a terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// The common part of both sides' contexts: protocols, suites, no compression, no
// renegotiation.
bool setUp(SSL_CTX* ctx, int minimum, std::string* error) {
    // With a minimum of TLS 1.3 the TLS 1.2 list is still set but no connection can choose from
    // it.
    if (SSL_CTX_set_min_proto_version(ctx, minimum) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, kTls13Ciphers) != 1) {
        *error = DulTls::lastError("the TLS protocols or cipher suites cannot be set");
        return false;
    }
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The DHE suites in the list need group parameters on the server side; OpenSSL picks them to
    // suit the strength of the certificate's key, so no parameter file is needed.
    SSL_CTX_set_dh_auto(ctx, 1);
    // This must be in place before loadOwn reads the key: OpenSSL's default callback would prompt
    // on the terminal, while a length of 0 makes the load fail and be reported.
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    // Whole writes are retried with the same buffer; the buffer may move between tries of
    // a PDU assembled anew.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Records are read from the socket in large pieces rather than head and body apart.
    SSL_CTX_set_read_ahead(ctx, 1);
    return true;
}

// Puts this side's certificate chain and key into a context. The certificate goes first, because
// loading the key compares it with the certificate already there, which is how a mismatched pair
// is noticed.
bool loadOwn(SSL_CTX* ctx, const std::string& certificate, const std::string& key,
             std::string* error) {
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1) {
        *error = "TlsCertificate " + certificate + ": " +
                 DulTls::lastError("not a readable PEM certificate");
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The error is only peeked at, so that for other failures it is still queued when
        // lastError fetches it below.
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            *error = "TlsPrivateKey " + key + " does not belong to TlsCertificate " + certificate;
            return false;
        }
        // OpenSSL's reason names neither the key nor its contents.
        *error = "TlsPrivateKey " + key + ": " + DulTls::lastError("not a readable PEM key");
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        *error = "TlsPrivateKey " + key + " does not belong to TlsCertificate " + certificate;
        return false;
    }
    return true;
}

}  // namespace

// SSL_CTX_free accepts null, so a half-built object from create can be destroyed too. Contexts are
// reference counted: a session still open keeps its own reference.
DulTls::~DulTls() {
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
}

// TlsProtocols is not among the names: set alone, it does not turn TLS on.
bool DulTls::configured(const SettingsList& settings) {
    for (const char* name : {"TlsPort", "TlsCertificate", "TlsPrivateKey", "TlsCaCertificates"}) {
        if (!settings.value(name).empty()) return true;
    }
    return false;
}

// Takes the oldest queued error, usually the one nearest the cause, and drops the rest so that
// they cannot be mistaken for the outcome of a later call.
std::string DulTls::lastError(const char* fallback) {
    unsigned long code = ERR_get_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

std::unique_ptr<DulTls> DulTls::create(const SettingsList& settings, std::string* error,
                                       std::vector<std::string>* warnings) {
    // OpenSSL writes to its socket with write(), which raises SIGPIPE when the peer has
    // gone (the plain transport sends with MSG_NOSIGNAL instead): a vanished TLS peer must
    // end its association, not the process. A handler the program set stays.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<DulTls> tls(new DulTls());
    const std::string certificate = settings.value("TlsCertificate");
    const std::string key = settings.value("TlsPrivateKey");
    const std::string authorities = settings.value("TlsCaCertificates");
    const std::string protocols = settings.value("TlsProtocols");
    // An unknown TlsProtocols value costs only a warning, and this default stays in force.
    int minimum = TLS1_2_VERSION;
    if (protocols == "TLSv1.3") {
        minimum = TLS1_3_VERSION;
    } else if (!protocols.empty() && protocols != "TLSv1.2") {
        warnings->push_back("TlsProtocols=" + protocols +
                            " is neither TLSv1.2 nor TLSv1.3; TLS 1.2 and 1.3 are accepted");
    }
    // True when exactly one of the two is set; with both empty, create goes on and builds only the
    // client side.
    if (certificate.empty() != key.empty()) {
        *error = "TlsCertificate and TlsPrivateKey go together; only one of them is set";
        return nullptr;
    }
    if (!key.empty()) {
        struct stat info {};
        // A failed stat is passed over here, since loadOwn reports a key that cannot be read. Mode
        // 0640 has the group read bit and gives the warning, 0600 does not; the key is used in
        // both cases.
        if (::stat(key.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            char mode[8];
            // The mask drops the file type bits, so st_mode 0100640 is shown as 0640; at most four
            // octal digits remain, which fit the buffer.
            std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
            warnings->push_back("TlsPrivateKey " + key + " is readable by group or others (mode " +
                                mode + "); make it readable by its owner alone (chmod 600)");
        }
    }

    // Loads the accepted authorities into a context. Without TlsCaCertificates it succeeds and
    // leaves the context with none, which is why connectSession tests mutual_ before it makes a
    // session.
    auto trust = [&](SSL_CTX* ctx) {
        if (authorities.empty()) return true;
        if (SSL_CTX_load_verify_locations(ctx, authorities.c_str(), nullptr) != 1) {
            *error = "TlsCaCertificates " + authorities + ": " +
                     lastError("not a readable PEM file of certificates");
            return false;
        }
        return true;
    };

    if (!certificate.empty()) {
        tls->server_ = SSL_CTX_new(TLS_server_method());
        if (tls->server_ == nullptr || !setUp(tls->server_, minimum, error) ||
            !loadOwn(tls->server_, certificate, key, error) || !trust(tls->server_)) {
            // setUp, loadOwn and trust write their own reasons, so an empty text means that
            // SSL_CTX_new failed. This relies on the caller passing in an empty *error.
            if (error->empty()) *error = lastError("no TLS context");
            return nullptr;
        }
        if (!authorities.empty()) {
            // Mutual TLS: a peer without a certificate that chains to these is refused in
            // the handshake.
            SSL_CTX_set_verify(tls->server_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               nullptr);
            // These names are only sent to the peer as a hint for choosing its certificate, and
            // the context takes ownership of the list. Verification uses what trust loaded, so a
            // null list is not fatal, and errors left by the call are cleared.
            STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(authorities.c_str());
            if (names != nullptr) SSL_CTX_set_client_CA_list(tls->server_, names);
            ERR_clear_error();
        }
        // Sessions are not resumed: every association shows its certificate anew.
        SSL_CTX_set_session_cache_mode(tls->server_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(tls->server_, 0);
    }

    tls->client_ = SSL_CTX_new(TLS_client_method());
    if (tls->client_ == nullptr || !setUp(tls->client_, minimum, error) || !trust(tls->client_)) {
        if (error->empty()) *error = lastError("no TLS context");
        return nullptr;
    }
    // The client side shows the same certificate when a destination asks for one; without it,
    // connections can still go out.
    if (!certificate.empty() && !loadOwn(tls->client_, certificate, key, error)) return nullptr;
    SSL_CTX_set_verify(tls->client_, SSL_VERIFY_PEER, nullptr);
    tls->mutual_ = !authorities.empty();
    return tls;
}

// The session only borrows the socket: SSL_free does not close a descriptor given through
// SSL_set_fd. Nothing is sent here; the accept state merely fixes the role that SSL_do_handshake
// will play.
SSL* DulTls::acceptSession(int socket) const {
    if (server_ == nullptr) return nullptr;
    SSL* ssl = SSL_new(server_);
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return ssl;
}

// Prepares an outgoing session with the name check already attached, so a certificate for another
// host fails within the handshake itself. As in acceptSession, the socket stays the caller's, also
// on failure.
SSL* DulTls::connectSession(int socket, const std::string& host, std::string* error) const {
    if (!mutual_) {
        *error = "a tls:// destination needs TlsCaCertificates to verify its certificate";
        return nullptr;
    }
    SSL* ssl = SSL_new(client_);
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1) {
        SSL_free(ssl);
        *error = lastError("no TLS session");
        return nullptr;
    }
    // The destination's certificate must name the host (or address) connected to.
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
    unsigned char probe[16];
    const bool numeric = inet_pton(AF_INET, host.c_str(), probe) == 1 ||
                         inet_pton(AF_INET6, host.c_str(), probe) == 1;
    const int named = numeric ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str())
                              : X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0);
    if (named != 1) {
        SSL_free(ssl);
        *error = lastError("the destination's name cannot be checked");
        return nullptr;
    }
    // The server name extension carries host names only, so an address is not sent in it.
    if (!numeric) SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_connect_state(ssl);
    return ssl;
}

std::string dulTlsDescription(SSL* ssl) {
    std::string text = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
    // This call returns a reference of its own, which X509_free must give back; it is null when
    // the peer presented no certificate.
    X509* peer = SSL_get_peer_certificate(ssl);
    if (peer != nullptr) {
        char subject[512] = {};
        X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
        text += std::string(", certificate subject ") + subject;
        X509_free(peer);
    }
    return text;
}

std::string dulTlsPeerCommonName(SSL* ssl) {
    if (ssl == nullptr) return std::string();
    X509* peer = SSL_get_peer_certificate(ssl);
    if (peer == nullptr) return std::string();
    char name[256] = {};
    const int n =
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    // The count is negative when the subject has no common name. A longer name is cut to the 255
    // bytes that fit before the terminator.
    return n > 0 ? std::string(name, static_cast<size_t>(n)) : std::string();
}

namespace {

// Translates a failed operation's result. It must directly follow that operation on the same
// thread, because SSL_get_error also looks at the error queue and errno. The queue is left empty
// on the failing and closing paths.
DulTlsWait waitFor(SSL* ssl, int result, std::string* error) {
    const int code = SSL_get_error(ssl, result);
    switch (code) {
        case SSL_ERROR_WANT_READ:
            return DulTlsWait::Read;
        case SSL_ERROR_WANT_WRITE:
            return DulTlsWait::Write;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            return DulTlsWait::Closed;
        case SSL_ERROR_SYSCALL: {
            // Saved first, because the calls that follow may change errno.
            const int saved = errno;
            const std::string queued = DulTls::lastError("");
            if (error != nullptr) {
                *error = !queued.empty() ? queued
                         : saved != 0    ? std::strerror(saved)
                                         : "the peer closed the connection";
            }
            return saved == 0 && queued.empty() ? DulTlsWait::Closed : DulTlsWait::Failed;
        }
        default: {
            std::string reason = DulTls::lastError("TLS failure");
            if (error != nullptr) {
                // A refused certificate shows up as a general handshake failure; the verification
                // result adds which check it failed, such as an expired certificate or a wrong
                // host name.
                const long verify = SSL_get_verify_result(ssl);
                if (verify != X509_V_OK)
                    reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
                *error = reason;
            }
            return DulTlsWait::Failed;
        }
    }
}

}  // namespace

DulTlsWait dulTlsHandshakeStep(SSL* ssl, std::string* error) {
    // An error left by an earlier call on this thread would make SSL_get_error report a failure
    // where the session merely wants to wait.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl);
    if (result == 1) return DulTlsWait::Done;
    DulTlsWait wait = waitFor(ssl, result, error);
    if (wait == DulTlsWait::Closed && error != nullptr && error->empty())
        *error = "the peer closed the connection during the handshake";
    return wait;
}

// Alternates handshake steps with waits on the socket. The socket must be non-blocking, otherwise
// a step could itself block past the deadline and ignore wakeFd. On false the session still
// belongs to the caller, who has to free it.
bool dulTlsHandshake(SSL* ssl, int socket, long long deadline, int wakeFd, std::string* error) {
    using namespace std::chrono;
    for (;;) {
        const DulTlsWait wait = dulTlsHandshakeStep(ssl, error);
        if (wait == DulTlsWait::Done) return true;
        if (wait != DulTlsWait::Read && wait != DulTlsWait::Write) return false;
        struct pollfd fds[2]{};
        fds[0].fd = socket;
        // The direction follows the session, not the role: either side may need to read or to
        // write at any step.
        fds[0].events = wait == DulTlsWait::Read ? POLLIN : POLLOUT;
        // poll ignores a negative descriptor, so a wakeFd of -1 simply means no wake.
        fds[1].fd = wakeFd;
        fds[1].events = POLLIN;
        for (;;) {
            // The time left is computed anew on each pass, so interrupted waits do not extend the
            // deadline.
            const long long now =
                duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
            if (now >= deadline) {
                *error = "timed out";
                return false;
            }
            const long long left = deadline - now;
            // A single wait is capped at an hour so that the value fits poll's int. With 7200000
            // ms left, poll returns 0 after 3600000, and the loop checks the deadline and waits
            // again.
            const int n = poll(fds, 2, left > 3600000 ? 3600000 : static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = std::strerror(errno);
                return false;
            }
            // Checked before the socket, so a stop wins when both are ready.
            if (n > 0 && fds[1].revents != 0) {
                *error = "stopped";
                return false;
            }
            if (n > 0) break;
        }
    }
}

// Fills the parts one after another from what the session holds. With parts of 6 and 4096 bytes
// and a record of 100, the first read takes 6, the remaining 94 are still pending and go to the
// second part, and 100 is returned.
ssize_t dulTlsReadv(SSL* ssl, const struct iovec* parts, size_t count, DulTlsWait* wait) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t done = 0;
        while (done < parts[i].iov_len) {
            ERR_clear_error();
            size_t n = 0;
            const int result = SSL_read_ex(ssl, static_cast<uint8_t*>(parts[i].iov_base) + done,
                                           parts[i].iov_len - done, &n);
            if (result != 1) {
                // Bytes already placed must be reported, so the reason for stopping is not passed
                // on and *wait stays as it was. This also happens when the pending bytes are only
                // part of a record.
                if (total > 0) return static_cast<ssize_t>(total);
                *wait = waitFor(ssl, result, nullptr);
                return 0;
            }
            done += n;
            total += n;
            // Only what the session already holds is taken; the socket is not asked again.
            if (SSL_has_pending(ssl) == 0) return static_cast<ssize_t>(total);
        }
    }
    // Reached when the parts are full. With no room in them at all, the result is 0 and *wait is
    // not set.
    return static_cast<ssize_t>(total);
}

// Partial writes are not enabled on the context, so success means the whole length was taken.
// After Read or Write the caller must repeat the call with the same bytes and length, since
// OpenSSL may already have encrypted part of them; only the buffer's address may change.
ssize_t dulTlsWrite(SSL* ssl, const void* data, size_t length, DulTlsWait* wait) {
    ERR_clear_error();
    size_t n = 0;
    const int result = SSL_write_ex(ssl, data, length, &n);
    if (result == 1) return static_cast<ssize_t>(n);
    *wait = waitFor(ssl, result, nullptr);
    return 0;
}

// Ask this before polling: bytes the session has already taken from the socket no longer make it
// readable. With read-ahead on, they may also be an incomplete record, so the next read can still
// answer that it has to wait.
bool dulTlsPending(SSL* ssl) { return ssl != nullptr && SSL_has_pending(ssl) == 1; }

void dulTlsClose(SSL* ssl) {
    if (ssl == nullptr) return;
    // No close notification can be sent before the handshake is complete. One call sends ours; its
    // result is ignored because the peer's notification is not awaited.
    if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
    ERR_clear_error();
    // Frees the session alone; the descriptor stays open for the caller to shut down and close.
    SSL_free(ssl);
}
