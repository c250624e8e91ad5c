/*
 * Builds a server-side OpenSSL context from two PEM files and hands it over wrapped for asio. Both
 * files are read whole through one directory descriptor, then the certificates go into the
 * context, then the key, which is checked against the certificate already there. Each OpenSSL
 * object sits in a unique_ptr with its own deleter, so any early return frees what was made so
 * far. Failures inside OpenSSL are turned into the engine's errors and its error queue is emptied
 * on those paths.
 */
#include "engine/server/tls_config.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "engine/base/system.h"

namespace ostrel {
namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct CertificateFree {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

// "." for a path without a directory part.
std::string_view directoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A file in the root, such as "/key.pem", would otherwise give an empty directory, because the
  // part before the slash has no characters.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view fileNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Opens the name relative to the directory descriptor, so a directory renamed or replaced between
// the two reads cannot make the certificate and the key come from different places.
Result<std::string> readFileAt(int directory, std::string_view name, std::size_t limit, Error tooBig) {
  File file(::openat(directory, std::string(name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.isOpen()) return fail(errorFromErrno(errno));
  std::string bytes;
  char buffer[16384];
  while (true) {
    auto got = file.read(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) return bytes;
    // Tested before appending, so the string never grows past the limit; a file of exactly `limit`
    // bytes is accepted.
    if (bytes.size() + *got > limit) return fail(tooBig);
    bytes.append(buffer, *got);
  }
}

// The first whole PEM block of `label` in `text`, markers included.
std::optional<std::string_view> pemBlock(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const std::size_t start = text.find(begin);
  if (start == std::string_view::npos) return std::nullopt;
  // The search starts behind the opening marker, so a stray closing marker earlier in the text is
  // passed over.
  const std::size_t stop = text.find(end, start + begin.size());
  if (stop == std::string_view::npos) return std::nullopt;
  return text.substr(start, stop + end.size() - start);
}

// How many bytes the Base64 text between a block's markers decodes to;
// blanks, tabs and line ends do not count.
std::size_t base64Bytes(std::string_view block) {
  const std::size_t firstLineEnd = block.find('\n');
  const std::size_t endMarker = block.rfind("-----END");
  if (firstLineEnd == std::string_view::npos || endMarker < firstLineEnd) return 0;
  std::size_t characters = 0;
  std::size_t padding = 0;
  for (char c : block.substr(firstLineEnd, endMarker - firstLineEnd)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    ++characters;
    if (c == '=') ++padding;
  }
  // Eight characters ending in "==" give 8 / 4 * 3 - 2 = 4 bytes. The min keeps the unsigned
  // subtraction from wrapping on malformed text: a lone "==" counts 2 / 4 * 3 = 0 bytes, and 0 is
  // taken off.
  return characters / 4 * 3 - std::min(padding, characters / 4 * 3);
}

// An encrypted key fails to load: without a callback OpenSSL would ask for
// its passphrase on the terminal and hold the server's start.
int refusePassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Result<std::unique_ptr<boost::asio::ssl::context>> loadServerTlsContext(const std::string& certificatePath,
                                                                        const std::string& privateKeyPath) {
  const std::string_view directory = directoryOf(certificatePath);
  // The directories are compared as text: "certs/a.pem" and "./certs/b.pem" count as different
  // although they name the same place.
  if (directory != directoryOf(privateKeyPath)) return fail(Error::TlsCertKeyDirMismatch);
  File folder(::open(std::string(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.isOpen()) return fail(errorFromErrno(errno));
  auto chainText = readFileAt(folder.fd(), fileNameOf(certificatePath), kMaxCertificateFileBytes,
                              Error::CertificateAuthorityBundleTooBig);
  if (!chainText) return fail(chainText.error());
  auto keyText = readFileAt(folder.fd(), fileNameOf(privateKeyPath), kMaxCertificateFileBytes, Error::FileTooLarge);
  if (!keyText) return fail(keyText.error());

  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_server_method()));
  if (!context) return fail(Error::OutOfMemory);
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1) return fail(Error::TlsInternal);

  // The first certificate is the server's, the others its chain.
  std::unique_ptr<BIO, BioFree> chain(BIO_new_mem_buf(chainText->data(), static_cast<int>(chainText->size())));
  if (!chain) return fail(Error::OutOfMemory);
  std::size_t certificates = 0;
  while (true) {
    std::unique_ptr<X509, CertificateFree> certificate(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    // Both calls take a reference of their own, so the unique_ptr can drop its certificate at the
    // end of each round.
    const int used = certificates == 0 ? SSL_CTX_use_certificate(context.get(), certificate.get())
                                       : SSL_CTX_add1_chain_cert(context.get(), certificate.get());
    if (used != 1) {
      // OpenSSL keeps its error queue per thread; an entry left behind could be taken for the
      // failure of a later, unrelated TLS call on this thread.
      ERR_clear_error();
      return fail(Error::DecodeFailed);
    }
    ++certificates;
  }
  ERR_clear_error();  // the end of the chain reads as an error
  if (certificates == 0) return fail(Error::MissingEndCertificateMarker);

  auto block = pemBlock(*keyText, "PRIVATE KEY");
  // The labels match exactly, so the first search does not find an EC block, and a PKCS#8 block
  // wins when the file holds both. A block labelled "ENCRYPTED PRIVATE KEY" matches neither and
  // ends as MissingEndMarker.
  if (!block) block = pemBlock(*keyText, "EC PRIVATE KEY");
  if (!block) return fail(Error::MissingEndMarker);
  // The limit applies to decoded bytes, so line breaks do not matter: 5464 characters with two "="
  // decode to 4096 and pass, with one "=" to 4097 and fail.
  if (base64Bytes(*block) > kMaxPrivateKeyBytes) return fail(Error::NoSpaceLeft);
  // The BIO reads the block in place, so keyText must outlive it. The cast to int cannot overflow,
  // since the file was capped at 1 MiB.
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(block->data(), static_cast<int>(block->size())));
  if (!keyBio) return fail(Error::OutOfMemory);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, &refusePassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return fail(Error::DecodeFailed);
  }
  if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    ERR_clear_error();
    return fail(Error::TlsInternal);
  }
  try {
    // Ownership passes only once the wrapper exists. If its allocation throws, the unique_ptr
    // still holds the context and frees it.
    auto wrapped = std::make_unique<boost::asio::ssl::context>(context.get());
    (void)context.release();  // the asio context owns it now
    return wrapped;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
