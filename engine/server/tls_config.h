#pragma once
// The server's TLS configuration: TLS 1.3 only, from a PEM certificate
// chain and a PEM private key (PKCS#8, or a SEC1 EC key). Both files must
// lie in one directory, so a configuration cannot point the key at some
// other place on the machine by accident.
//
// Thread safety: the context is built once by the server and then only
// read by the sessions it makes.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "engine/base/error.h"

namespace ostrel {

// Largest certificate chain file and key file read.
inline constexpr std::size_t kMaxCertificateFileBytes = 1u << 20;
inline constexpr std::size_t kMaxPrivateKeyBytes = 4096;

// Loads the server context. Fails with TlsCertKeyDirMismatch when the two
// paths name different directories, the open and read errors of the files,
// CertificateAuthorityBundleTooBig for a certificate file over 1 MiB,
// MissingEndCertificateMarker when it holds no whole certificate block,
// MissingEndMarker when the key file holds no whole private-key block,
// NoSpaceLeft for a key over 4096 bytes, DecodeFailed for blocks OpenSSL
// cannot read, TlsInternal when the key does not match the certificate.
Result<std::unique_ptr<boost::asio::ssl::context>> loadServerTlsContext(const std::string& certificatePath,
                                                                        const std::string& privateKeyPath);

}  // namespace ostrel
