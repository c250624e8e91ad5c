/*
 * Wraps a connected socket in an OpenSSL client session and offers it as a byte stream. The
 * handshake function prepares the context, ties the session to the expected host and the socket's
 * descriptor, and connects; on success socket, context and session move together into one
 * transport. Reads and writes then loop over the session until the whole buffer is done. OpenSSL's
 * error queue belongs to the thread, so failure paths empty it to keep old entries from confusing
 * the next TLS call.
 */
#include "engine/server/remote_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <string>

#include "engine/base/log.h"

namespace ostrel {
namespace {

struct ContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct SessionFree {
  void operator()(SSL* session) const noexcept { SSL_free(session); }
};
using ContextPointer = std::unique_ptr<SSL_CTX, ContextFree>;
using SessionPointer = std::unique_ptr<SSL, SessionFree>;

// Owns the socket, the context and the session. Members are destroyed in reverse order, so the
// session goes first and the descriptor it uses is closed last.
class TlsTransport final : public RemoteTransport {
 public:
  TlsTransport(std::unique_ptr<SocketTransport> socket, ContextPointer context, SessionPointer session) noexcept
      : socket_(std::move(socket)), context_(std::move(context)), session_(std::move(session)) {}

  ~TlsTransport() override {
    // A session that failed or that the peer already closed sends nothing.
    if (!broken_ && (SSL_get_shutdown(session_.get()) & SSL_RECEIVED_SHUTDOWN) == 0) {
      (void)SSL_shutdown(session_.get());
    }
    ERR_clear_error();
  }

  Result<void> readAll(std::span<char> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t got = 0;
      if (SSL_read_ex(session_.get(), bytes.data() + done, bytes.size() - done, &got) == 1) {
        done += got;
        continue;
      }
      // SSL_read_ex returns 0 on failure, hence the 0 passed on. The reason must be fetched before
      // the queue is cleared, because SSL_get_error looks into that queue.
      const int reason = SSL_get_error(session_.get(), 0);
      ERR_clear_error();
      // The peer closed the session in an orderly way. The flag stays unset, as the received
      // shutdown already keeps the destructor from sending.
      if (reason == SSL_ERROR_ZERO_RETURN) return fail(Error::EndOfStream);
      if (reason == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      // OpenSSL forbids SSL_shutdown after a fatal error; this flag makes the destructor skip it.
      broken_ = true;
      return fail(Error::ReadFailed);  // also the receive timeout
    }
    return {};
  }

  Result<void> writeAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      std::size_t put = 0;
      if (SSL_write_ex(session_.get(), bytes.data(), bytes.size(), &put) == 1) {
        bytes.remove_prefix(put);
        continue;
      }
      const int reason = SSL_get_error(session_.get(), 0);
      ERR_clear_error();
      if (reason == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      broken_ = true;
      return fail(Error::WriteFailed);
    }
    return {};
  }

 private:
  std::unique_ptr<SocketTransport> socket_;  // outlives the session
  ContextPointer context_;
  SessionPointer session_;
  bool broken_ = false;
};

bool isAddressLiteral(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed bytes themselves
  // are not used.
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

Result<std::unique_ptr<RemoteTransport>> startTlsClient(std::unique_ptr<SocketTransport> socket,
                                                        std::string_view hostText) {
  const std::string host(hostText);
  ContextPointer context(SSL_CTX_new(TLS_client_method()));
  if (!context) return fail(Error::OutOfMemory);
  // With SSL_VERIFY_PEER a client handshake fails on a bad certificate; the null callback leaves
  // OpenSSL's own verdict in force.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(context.get()) != 1 ||
      SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return fail(Error::TlsInternal);
  }
  SessionPointer session(SSL_new(context.get()));
  if (!session) return fail(Error::OutOfMemory);
  // Stays false unless the expected host was registered, and the handshake is not started without
  // it: chain verification alone would accept a valid certificate issued for another host.
  bool named = false;
  if (isAddressLiteral(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session.get()), host.c_str()) == 1;
  } else {
    // Server name indication carries names only, never addresses.
    named = SSL_set_tlsext_host_name(session.get(), host.c_str()) == 1 && SSL_set1_host(session.get(), host.c_str()) == 1;
  }
  if (!named || SSL_set_fd(session.get(), socket->fd()) != 1) {
    ERR_clear_error();
    return fail(Error::TlsInternal);
  }
  int connected = 0;
  do {
    connected = SSL_connect(session.get());
  } while (connected != 1 && SSL_get_error(session.get(), connected) == SSL_ERROR_SYSCALL && errno == EINTR);
  if (connected != 1) {
    ERR_clear_error();
    // Separates a rejected certificate from other failures. A handshake that breaks before a
    // certificate was checked still reports X509_V_OK here and becomes TlsHandshakeFailed.
    const long verified = SSL_get_verify_result(session.get());
    if (verified != X509_V_OK) {
      logWarning("remote_ffi", "TLS: the certificate of {} did not verify: {}", host,
                 X509_verify_cert_error_string(verified));
      return fail(Error::CertificateVerificationFailed);
    }
    return fail(Error::TlsHandshakeFailed);
  }
  // On the earlier returns the session and context are freed and the socket closes with its owner,
  // so a failed handshake leaves nothing open.
  return std::unique_ptr<RemoteTransport>(
      std::make_unique<TlsTransport>(std::move(socket), std::move(context), std::move(session)));
}

}  // namespace ostrel
