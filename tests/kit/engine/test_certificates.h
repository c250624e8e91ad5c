#pragma once
// Certificates made at test time (OpenSSL, EC P-256 keys), so no private
// key is ever kept in the tree: a test CA, and server certificates it
// signs for chosen subject alternative names. Clients trust the CA through
// SSL_CERT_FILE (TrustedCertificateFile sets and restores it).

#include <optional>
#include <string>
#include <vector>

namespace ostrel::kit::test {

struct CertificateFiles {
  std::string caCertificate;  // PEM path
  std::string certificate;    // PEM path: the server's certificate
  std::string privateKey;     // PEM path: its key, PKCS#8
};

// Writes ca.pem, then `<name>.crt` and `<name>.key` in `directory` for a
// server certificate valid for `alternativeNames` ("IP:127.0.0.1",
// "DNS:localhost"). None when OpenSSL fails.
std::optional<CertificateFiles> makeTestCertificates(const std::string& directory, const std::string& name,
                                                     const std::vector<std::string>& alternativeNames);

// Points SSL_CERT_FILE at a file for the object's lifetime.
class TrustedCertificateFile {
 public:
  explicit TrustedCertificateFile(const std::string& path);
  ~TrustedCertificateFile();
  TrustedCertificateFile(const TrustedCertificateFile&) = delete;
  TrustedCertificateFile& operator=(const TrustedCertificateFile&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace ostrel::kit::test
