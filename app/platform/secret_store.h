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
  QString message;  // for the user; never holds the secret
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

// Holds secrets in memory; completes at once. a non-empty `failWith` makes every call
// fail with that message, as a store without a running service would.
class MemorySecretStore final : public SecretStore {
 public:
  void read(QString service, QString account,
            std::function<void(std::expected<std::optional<QString>, SecretError>)> done) override;
  void write(QString service, QString account, QString secret,
             std::function<void(std::expected<void, SecretError>)> done) override;
  void remove(QString service, QString account, std::function<void(std::expected<void, SecretError>)> done) override;

  QString failWith;  // empty: the store works
  std::map<std::pair<QString, QString>, QString> items;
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
