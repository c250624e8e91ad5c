#pragma once
// The TLS client session under "wss://" urls (OpenSSL). Verification is
// never switched off: the server's chain must lead to a trust anchor of the
// system store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
// choose another store), and its certificate must name the host as the url
// wrote it: an IP address literal is checked against the certificate's IP
// addresses, a name (only "localhost" reaches here) against its DNS names.
// TLS 1.2 and 1.3 are offered.
//
// Thread safety: a session is used by one thread at a time.

#include <memory>
#include <string_view>

#include "engine/base/error.h"
#include "engine/server/remote_transport.h"

namespace ostrel {

// Runs the client handshake over `socket` (whose receive timeout bounds
// every read of the session). CertificateVerificationFailed when the chain
// or the name does not check out (the reason is logged), TlsHandshakeFailed
// for any other handshake failure, OutOfMemory. The session sends its
// close_notify when it is destroyed, unless the session already ended.
Result<std::unique_ptr<RemoteTransport>> startTlsClient(std::unique_ptr<SocketTransport> socket,
                                                        std::string_view host);

}  // namespace ostrel
