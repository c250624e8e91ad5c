#include "engine/storage/users.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/base/endian.h"

namespace ostrel {
namespace {

// The offsets work out to 16, 48 and 52. The length byte at 52 ends the 53 fixed bytes, so
// changing a field's width means changing kUserRecordFixedBytes as well.
constexpr std::size_t kDigestOffset = kUserSaltBytes;
constexpr std::size_t kCapabilitiesOffset = kDigestOffset + kUserDigestBytes;
constexpr std::size_t kNameLengthOffset = kCapabilitiesOffset + 4;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

std::atomic<std::uint32_t> kdfIterations{kUserKdfIterations};
std::atomic<std::uint64_t> recordsGeneration{1};
std::atomic<std::uint64_t> keyDerivations{0};

}  // namespace

std::uint32_t userKdfIterations() noexcept { return kdfIterations.load(std::memory_order_relaxed); }

void setUserKdfIterations(std::uint32_t iterations) noexcept {
  // Storing the default in place of 0 keeps 0 out of new records, where decodeUserRecord would
  // refuse it.
  kdfIterations.store(iterations == 0 ? kUserKdfIterations : iterations, std::memory_order_relaxed);
}

std::uint64_t userRecordsGeneration() noexcept { return recordsGeneration.load(); }

// Sequentially consistent, unlike the relaxed counters: a thread that reads the new number also
// sees the memory writes made before the bump, so bump after the change.
void noteUserRecordsChanged() noexcept { recordsGeneration.fetch_add(1); }

std::uint64_t userKeyDerivations() noexcept { return keyDerivations.load(std::memory_order_relaxed); }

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

Result<UserDigest> userPasswordKey(const UserSalt& salt, std::string_view password, std::uint32_t iterations) {
  // Counted before the arguments are checked, so a refused call counts too.
  keyDerivations.fetch_add(1, std::memory_order_relaxed);
  UserDigest key{};
  // PBKDF2 takes its lengths and rounds as int. These tests run before the casts, so a value above
  // 2147483647 is refused instead of turning negative.
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    return fail(Error::OutOfMemory);
  }
  return key;
}

Result<std::string> encodeUserRecordWithSalt(std::string_view name, std::string_view password,
                                             std::uint32_t capabilities, const UserSalt& salt) {
  if (name.size() > kMaxUserNameBytes) return fail(Error::InvalidUsername);
  // Read once, so the rounds used for the key and the number stored beside it agree even if
  // another thread changes the setting meanwhile.
  const std::uint32_t iterations = userKdfIterations();
  auto digest = userPasswordKey(salt, password, iterations);
  if (!digest) return fail(digest.error());
  // For a 5-byte name the trailer starts at 58: the derivation byte stands at 58, the iterations
  // at 59 to 62, and the record is 63 bytes long.
  const std::size_t trailer = kUserRecordFixedBytes + name.size();
  std::string record(trailer + kUserKdfTrailerBytes, '\0');
  std::memcpy(record.data(), salt.data(), salt.size());
  std::memcpy(record.data() + kDigestOffset, digest->data(), digest->size());
  storeLittle(record.data() + kCapabilitiesOffset, capabilities);
  record[kNameLengthOffset] = static_cast<char>(name.size());
  if (!name.empty()) std::memcpy(record.data() + kUserRecordFixedBytes, name.data(), name.size());
  record[trailer] = static_cast<char>(kUserKdfPbkdf2Sha256);
  storeLittle(record.data() + trailer + 1, iterations);
  return record;
}

Result<std::string> encodeUserRecord(std::string_view name, std::string_view password, std::uint32_t capabilities) {
  // Refuses a long name before a salt is drawn for it.
  if (name.size() > kMaxUserNameBytes) return fail(Error::InvalidUsername);
  UserSalt salt;
  ::arc4random_buf(salt.data(), salt.size());  // never fails; reads the kernel's random source
  return encodeUserRecordWithSalt(name, password, capabilities, salt);
}

Result<UserRecord> decodeUserRecord(std::string_view bytes, std::pmr::memory_resource* memory) {
  if (bytes.size() < kUserRecordFixedBytes) return fail(Error::InvalidUserRecord);
  // Read as unsigned: through a signed char a length of 200 would become -56 and then a huge size.
  std::size_t nameLength = static_cast<unsigned char>(bytes[kNameLengthOffset]);
  const std::size_t trailer = kUserRecordFixedBytes + nameLength;
  std::uint32_t iterations = 0;
  // The total length alone tells the forms apart. With a 5-byte name, 63 bytes is the longer form,
  // 58 the older one, and any other size is refused.
  if (bytes.size() == trailer + kUserKdfTrailerBytes) {
    iterations = loadLittle<std::uint32_t>(bytes.data() + trailer + 1);
    // A stored 0 must not pass, because 0 in UserRecord selects the single SHA-256.
    if (static_cast<std::uint8_t>(bytes[trailer]) != kUserKdfPbkdf2Sha256 || iterations == 0) {
      return fail(Error::InvalidUserRecord);
    }
  } else if (bytes.size() != trailer) {
    return fail(Error::InvalidUserRecord);
  }
  // The name allocates from the caller's resource, which must therefore outlive the record.
  UserRecord record{std::pmr::string(memory)};
  record.iterations = iterations;
  record.name.assign(bytes.substr(kUserRecordFixedBytes, nameLength));
  record.capabilities = loadLittle<std::uint32_t>(bytes.data() + kCapabilitiesOffset);
  std::memcpy(record.salt.data(), bytes.data(), kUserSaltBytes);
  std::memcpy(record.digest.data(), bytes.data() + kDigestOffset, kUserDigestBytes);
  return record;
}

Result<bool> passwordMatches(const UserRecord& record, std::string_view password) {
  auto digest = record.iterations == 0 ? userPasswordDigest(record.salt, password)
                                       : userPasswordKey(record.salt, password, record.iterations);
  if (!digest) return fail(digest.error());
  return CRYPTO_memcmp(digest->data(), record.digest.data(), kUserDigestBytes) == 0;
}

Result<std::optional<std::uint32_t>> authenticateUserRecord(std::string_view recordBytes, std::string_view password,
                                                            std::optional<std::string>* rewrite) {
  // Declared before the record, so it is destroyed after the name that lives in it. What leaves
  // the function is a number and a string with its own memory.
  std::pmr::monotonic_buffer_resource memory;
  auto record = decodeUserRecord(recordBytes, &memory);
  if (!record) return fail(record.error());
  auto matches = passwordMatches(*record, password);
  if (!matches) return fail(matches.error());
  // A wrong password is a successful result holding no value, distinct from an error.
  if (!*matches) return std::nullopt;
  // Only now is the password known to be right, so a new key can be made from it. The test
  // compares rounds: with the setting at 600000, a PBKDF2 record of 100000 rounds is rewritten as
  // well as one in the older form.
  if (rewrite != nullptr && needsRehash(*record)) {
    // A failure here costs only the upgrade: the login stands.
    if (auto fresh = encodeUserRecord(record->name, password, record->capabilities)) {
      rewrite->emplace(std::move(*fresh));
    }
  }
  return record->capabilities;
}

Result<std::optional<std::uint32_t>> authenticateMissingUser(std::string_view password) {
  // The stand-in: a salt and a digest no password is known to give.
  static const UserRecord standIn = [] {
    UserRecord record{std::pmr::string()};
    ::arc4random_buf(record.salt.data(), record.salt.size());
    ::arc4random_buf(record.digest.data(), record.digest.size());
    return record;
  }();
  UserRecord probe{std::pmr::string()};
  probe.salt = standIn.salt;
  probe.digest = standIn.digest;
  probe.iterations = userKdfIterations();
  auto matches = passwordMatches(probe, password);
  if (!matches) return fail(matches.error());
  // The comparison's outcome is ignored, so no password can log in a missing user.
  return std::nullopt;
}

Result<std::string> userCatalogKey(std::string_view name) {
  // An empty name is refused here, though the encoder accepts it, because its key would be the
  // bare prefix.
  if (name.empty() || name.size() > kMaxUserNameBytes) return fail(Error::InvalidUsername);
  std::string key;
  key.reserve(kUserCatalogPrefix.size() + name.size());
  key.append(kUserCatalogPrefix).append(name);
  return key;
}

}  // namespace ostrel
