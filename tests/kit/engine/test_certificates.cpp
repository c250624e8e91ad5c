/*
 * Builds a two-level certificate chain in memory and writes it out as PEM files: a CA that signs
 * itself, then a server certificate signed with the CA's key. Each certificate gets its names, key
 * and extensions before it is signed, because the signature covers them all. The OpenSSL objects
 * sit in unique_ptrs, so an early return frees them. The class at the end changes the process
 * environment for as long as its object lives.
 */
#include "tests/kit/engine/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace ostrel::kit::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

Key newKey() { return Key(EVP_EC_gen("P-256")); }

// The context names issuer and subject because some values are worked out from them: "hash" is
// computed from the subject's public key, which must be set by then. X509_add_ext stores a copy,
// so the extension is freed whether or not it was added.
bool addExtension(X509* certificate, X509* issuer, int id, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

Certificate newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Starts an hour in the past so that a slightly slow clock still accepts it, and ends a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  return certificate;
}

bool writePem(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = write(file) == 1;
  // fclose stands first so that the file is closed even after a failed write. Buffered data may
  // fail only at this point, so both results count.
  return std::fclose(file) == 0 && written;
}

}  // namespace

std::optional<CertificateFiles> makeTestCertificates(const std::string& directory, const std::string& name,
                                                     const std::vector<std::string>& alternativeNames) {
  Key caKey = newKey();
  Key serverKey = newKey();
  if (!caKey || !serverKey) return std::nullopt;
  Certificate ca = newCertificate(caKey.get(), "OstrelDB test CA", 1);
  if (!ca) return std::nullopt;
  // Issuer and subject are the same: the CA vouches for itself.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    return std::nullopt;
  }
  Certificate server = newCertificate(serverKey.get(), "OstrelDB test server", 2);
  if (!server) return std::nullopt;
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string names;
  for (const auto& alternative : alternativeNames) names += (names.empty() ? "" : ",") + alternative;
  if (!addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      (!names.empty() && !addExtension(server.get(), ca.get(), NID_subject_alt_name, names)) ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
    return std::nullopt;
  }
  CertificateFiles files{directory + "/ca.pem", directory + "/" + name + ".crt", directory + "/" + name + ".key"};
  if (!writePem(files.caCertificate, [&](FILE* file) { return PEM_write_X509(file, ca.get()); }) ||
      !writePem(files.certificate, [&](FILE* file) { return PEM_write_X509(file, server.get()); }) ||
      !writePem(files.privateKey, [&](FILE* file) {
        // No cipher and no passphrase, so the key can be loaded without a prompt.
        return PEM_write_PrivateKey(file, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
      })) {
    return std::nullopt;
  }
  return files;
}

TrustedCertificateFile::TrustedCertificateFile(const std::string& path) {
  // previous_ stays empty if the variable was not set, so the destructor can tell "unset" from
  // "set to an empty text" and restore either.
  if (const char* previous = std::getenv("SSL_CERT_FILE")) previous_ = previous;
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

TrustedCertificateFile::~TrustedCertificateFile() {
  if (previous_) {
    ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace ostrel::kit::test
