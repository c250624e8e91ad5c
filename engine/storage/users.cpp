#include "engine/storage/users.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/base/endian.h"

namespace ostrel {
namespace {

constexpr std::size_t kDigestOffset = kUserSaltBytes;
constexpr std::size_t kCapabilitiesOffset = kDigestOffset + kUserDigestBytes;
constexpr std::size_t kNameLengthOffset = kCapabilitiesOffset + 4;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

Result<UserDigest> userPasswordDigest(const UserSalt& salt, std::string_view password) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context) return fail(Error::OutOfMemory);
  UserDigest digest{};
  unsigned int length = 0;
  // Fed in two parts, so the password is never copied next to the salt.
  if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(context.get(), password.data(), password.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return fail(Error::OutOfMemory);
  }
  return digest;
}

Result<std::string> encodeUserRecordWithSalt(std::string_view name, std::string_view password,
                                             std::uint32_t capabilities, const UserSalt& salt) {
  if (name.size() > kMaxUserNameBytes) return fail(Error::InvalidUsername);
  auto digest = userPasswordDigest(salt, password);
  if (!digest) return fail(digest.error());
  std::string record(kUserRecordFixedBytes + name.size(), '\0');
  std::memcpy(record.data(), salt.data(), salt.size());
  std::memcpy(record.data() + kDigestOffset, digest->data(), digest->size());
  storeLittle(record.data() + kCapabilitiesOffset, capabilities);
  record[kNameLengthOffset] = static_cast<char>(name.size());
  if (!name.empty()) std::memcpy(record.data() + kUserRecordFixedBytes, name.data(), name.size());
  return record;
}

Result<std::string> encodeUserRecord(std::string_view name, std::string_view password, std::uint32_t capabilities) {
  if (name.size() > kMaxUserNameBytes) return fail(Error::InvalidUsername);
  UserSalt salt;
  ::arc4random_buf(salt.data(), salt.size());  // never fails; reads the kernel's random source
  return encodeUserRecordWithSalt(name, password, capabilities, salt);
}

Result<UserRecord> decodeUserRecord(std::string_view bytes, std::pmr::memory_resource* memory) {
  if (bytes.size() < kUserRecordFixedBytes) return fail(Error::InvalidUserRecord);
  std::size_t nameLength = static_cast<unsigned char>(bytes[kNameLengthOffset]);
  if (bytes.size() != kUserRecordFixedBytes + nameLength) return fail(Error::InvalidUserRecord);
  UserRecord record{std::pmr::string(memory)};
  record.name.assign(bytes.substr(kUserRecordFixedBytes));
  record.capabilities = loadLittle<std::uint32_t>(bytes.data() + kCapabilitiesOffset);
  std::memcpy(record.salt.data(), bytes.data(), kUserSaltBytes);
  std::memcpy(record.digest.data(), bytes.data() + kDigestOffset, kUserDigestBytes);
  return record;
}

Result<bool> passwordMatches(const UserRecord& record, std::string_view password) {
  auto digest = userPasswordDigest(record.salt, password);
  if (!digest) return fail(digest.error());
  return CRYPTO_memcmp(digest->data(), record.digest.data(), kUserDigestBytes) == 0;
}

Result<std::optional<std::uint32_t>> authenticateUserRecord(std::string_view recordBytes,
                                                            std::string_view password) {
  std::pmr::monotonic_buffer_resource memory;
  auto record = decodeUserRecord(recordBytes, &memory);
  if (!record) return fail(record.error());
  auto matches = passwordMatches(*record, password);
  if (!matches) return fail(matches.error());
  if (!*matches) return std::nullopt;
  return record->capabilities;
}

Result<std::string> userCatalogKey(std::string_view name) {
  if (name.empty() || name.size() > kMaxUserNameBytes) return fail(Error::InvalidUsername);
  std::string key;
  key.reserve(kUserCatalogPrefix.size() + name.size());
  key.append(kUserCatalogPrefix).append(name);
  return key;
}

}  // namespace ostrel
