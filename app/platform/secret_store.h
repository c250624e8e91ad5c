#pragma once
// Secrets (saved-connection passwords, the assistant's access token) kept
// outside the settings. The app's store is the desktop's Secret Service
// through qtkeychain with the insecure plain-file fallback off: when no
// secret service runs, nothing is stored and the caller shows the failure.
// Tests use MemorySecretStore.
//
// Secrets never reach settings, logs or error texts: an error carries only
// a sentence about the store.
//
// Threading: call on the GUI thread; completions come back on it, once.

#include <QObject>
#include <QString>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace ostrel::app {

struct SecretError {
  // unavailable: no secret service answers (no session bus, or nothing on it
  // owns the service); refused: the service said no (a locked keyring whose
  // prompt was cancelled); failed: anything else.
  enum class Kind { unavailable, refused, failed };
  QString message;  // for the user; never holds the secret
  Kind kind = Kind::failed;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret under (service, account); none when nothing is stored.
  virtual void read(QString service, QString account,
                    std::function<void(std::expected<std::optional<QString>, SecretError>)> done) = 0;
  virtual void write(QString service, QString account, QString secret,
                     std::function<void(std::expected<void, SecretError>)> done) = 0;
  // Removing a missing item succeeds.
  virtual void remove(QString service, QString account, std::function<void(std::expected<void, SecretError>)> done) = 0;
};

// Holds secrets in memory; completes at once, or, with `completeLater`, from
// the event loop as the desktop's store does. A non-empty `failWith` makes
// every call fail with that message and `failKind`, as a store without a
// running service (or one that refuses) would.
class MemorySecretStore final : public SecretStore {
 public:
  void read(QString service, QString account,
            std::function<void(std::expected<std::optional<QString>, SecretError>)> done) override;
  void write(QString service, QString account, QString secret,
             std::function<void(std::expected<void, SecretError>)> done) override;
  void remove(QString service, QString account, std::function<void(std::expected<void, SecretError>)> done) override;

  QString failWith;  // empty: the store works
  SecretError::Kind failKind = SecretError::Kind::failed;
  // A keyring that stays locked because its unlock prompt is cancelled, as
  // the desktop's secret service answers through libsecret: a read finds
  // nothing (no error), a write or removal is refused.
  bool locked = false;
  bool completeLater = false;
  std::map<std::pair<QString, QString>, QString> items;

 private:
  SecretError lockedRefusal() const;
};

// The Secret Service through qtkeychain.
class KeychainSecretStore final : public SecretStore {
 public:
  void read(QString service, QString account,
            std::function<void(std::expected<std::optional<QString>, SecretError>)> done) override;
  void write(QString service, QString account, QString secret,
             std::function<void(std::expected<void, SecretError>)> done) override;
  void remove(QString service, QString account, std::function<void(std::expected<void, SecretError>)> done) override;
};

}  // namespace ostrel::app
