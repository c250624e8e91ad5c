/*
 * Reads, writes and removes secrets by service and account, and answers each request through its
 * `done` callback. The memory store works out its result at once from its map and its failure
 * settings, then hands it over through complete(). The keychain store starts a qtkeychain job per
 * request and answers from the job's finished signal, with storeError() turning job errors into a
 * sentence and a kind. In both stores a secret that does not exist is no error: reading gives an
 * empty optional, and removing succeeds.
 */
#include "app/platform/secret_store.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QLoggingCategory>

#include <qt6keychain/keychain.h>

namespace ostrel::app {
namespace {

// Runs `answer` now, or from the event loop when `later`.
void complete(bool later, std::function<void()> answer) {
  // The answer runs before the store's method returns, so a caller must be ready for `done` inside
  // its own call.
  if (!later) return answer();
  // Needs a running application object: the answer is queued to its thread and waits for the event
  // loop there.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(answer), Qt::QueuedConnection);
}

}  // namespace

// Without a failWith text this is the standard refusal; with one, the text and failKind are used,
// so a locked store can also report another kind of failure.
SecretError MemorySecretStore::lockedRefusal() const {
  return {failWith.isEmpty() ? QStringLiteral("The secret service refused access.") : failWith,
          failWith.isEmpty() ? SecretError::Kind::refused : failKind};
}

void MemorySecretStore::read(QString service, QString account,
                             std::function<void(std::expected<std::optional<QString>, SecretError>)> done) {
  // Starts out as a success holding no secret, which is the answer when none of the branches below
  // applies.
  std::expected<std::optional<QString>, SecretError> result;
  // `locked` is tested before failWith: a locked store reads as if the secret were absent, while
  // write() and remove() answer with an error.
  if (locked) {
    result = std::optional<QString>{};
  } else if (!failWith.isEmpty()) {
    result = std::unexpected(SecretError{failWith, failKind});
  } else if (const auto it = items.find({service, account}); it != items.end()) {
    result = std::optional<QString>{it->second};
  }
  complete(completeLater, [done = std::move(done), result = std::move(result)] { done(result); });
}

// The map changes only on the success path, and an existing secret for the same service and
// account is replaced.
void MemorySecretStore::write(QString service, QString account, QString secret,
                              std::function<void(std::expected<void, SecretError>)> done) {
  std::expected<void, SecretError> result;
  if (locked)
    result = std::unexpected(lockedRefusal());
  else if (!failWith.isEmpty())
    result = std::unexpected(SecretError{failWith, failKind});
  else
    items[{service, account}] = std::move(secret);
  complete(completeLater, [done = std::move(done), result = std::move(result)] { done(result); });
}

// Erasing a pair that is not in the map succeeds too, as it does in the keychain store.
void MemorySecretStore::remove(QString service, QString account,
                               std::function<void(std::expected<void, SecretError>)> done) {
  std::expected<void, SecretError> result;
  if (locked)
    result = std::unexpected(lockedRefusal());
  else if (!failWith.isEmpty())
    result = std::unexpected(SecretError{failWith, failKind});
  else
    items.erase({service, account});
  complete(completeLater, [done = std::move(done), result = std::move(result)] { done(result); });
}

namespace {

// qtkeychain reports a session without a bus, or a bus on which nothing owns
// the service, as a generic error whose text names the D-Bus error.
bool noServiceAnswers(const QKeychain::Job& job) {
  const QString text = job.errorString();
  for (const char* name : {"org.freedesktop.DBus.Error.NoServer", "org.freedesktop.DBus.Error.ServiceUnknown",
                           "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.Disconnected"})
    if (text.contains(QLatin1String(name))) return true;
  return false;
}

// Whether anything on the session bus owns, or could be started as, a
// secret service: the freedesktop one or a wallet. Asked only after a
// failure the store did not explain.
bool secretServiceOnBus() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus there is nobody to ask, which counts as no service.
  if (!bus.isConnected() || !bus.interface()) return false;
  // A service that is not running but can be started on demand counts as present. If this list
  // cannot be had, only the names owned at the moment decide.
  const QDBusReply<QStringList> startable = bus.interface()->activatableServiceNames();
  for (const char* name : {"org.freedesktop.secrets", "org.kde.kwalletd6", "org.kde.kwalletd5", "org.kde.kwalletd"}) {
    const QString service = QLatin1String(name);
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(service);
    if ((owned.isValid() && owned.value()) || (startable.isValid() && startable.value().contains(service))) return true;
  }
  return false;
}

Q_LOGGING_CATEGORY(secretLog, "ostrel.desktop.secrets")

SecretError storeError(const QKeychain::Job& job) {
  // The store's own words name no secret; they help to tell a missing
  // service from a refusal.
  qCInfo(secretLog).noquote() << job.key() << "in" << job.service() << "--" << job.errorString();
  // Errors with a clear code are settled without asking the bus. EntryNotFound has no case of its
  // own: read() and remove() deal with it before they call this, because here it would come back
  // as an error.
  switch (job.error()) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
      return {QStringLiteral("No secret service is running."), SecretError::Kind::unavailable};
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
      return {QStringLiteral("The secret service refused access."), SecretError::Kind::refused};
    default:
      // Without a session bus, or without a secret service on it, the
      // store fails without naming why.
      if (noServiceAnswers(job) || !secretServiceOnBus())
        return {QStringLiteral("No secret service is running."), SecretError::Kind::unavailable};
      return {QStringLiteral("The secret service failed."), SecretError::Kind::failed};
  }
}

}  // namespace

// The job lives on the heap and deletes itself after it has finished, so it is neither kept nor
// deleted here. The callback captures only `done`, not the store, and so does not depend on the
// store still existing when the answer comes.
void KeychainSecretStore::read(QString service, QString account,
                               std::function<void(std::expected<std::optional<QString>, SecretError>)> done) {
  auto* job = new QKeychain::ReadPasswordJob(service);
  // Without a keychain backend the job then fails instead of falling back to unencrypted settings.
  job->setInsecureFallback(false);
  job->setKey(account);
  // Connected before start(), so that the finished signal cannot be missed.
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* finished) {
    // The signal passes the base type; the cast holds because this callback is connected to a
    // ReadPasswordJob only.
    auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
    if (read->error() == QKeychain::EntryNotFound) return done(std::optional<QString>{});
    // storeError() reads the job's error and text, so it has to run here, while the job still
    // exists.
    if (read->error() != QKeychain::NoError) return done(std::unexpected(storeError(*read)));
    done(std::optional<QString>{read->textData()});
  });
  job->start();
}

// Follows the same course as read(), but every error is passed on, as a write has no harmless "not
// found" outcome.
void KeychainSecretStore::write(QString service, QString account, QString secret,
                                std::function<void(std::expected<void, SecretError>)> done) {
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setInsecureFallback(false);
  job->setKey(account);
  job->setTextData(secret);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* finished) {
    if (finished->error() != QKeychain::NoError) return done(std::unexpected(storeError(*finished)));
    done({});
  });
  job->start();
}

void KeychainSecretStore::remove(QString service, QString account,
                                 std::function<void(std::expected<void, SecretError>)> done) {
  auto* job = new QKeychain::DeletePasswordJob(service);
  job->setInsecureFallback(false);
  job->setKey(account);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* finished) {
    // The goal is that the entry is gone, so one that was not there counts as removed and a
    // repeated call succeeds.
    if (finished->error() != QKeychain::NoError && finished->error() != QKeychain::EntryNotFound)
      return done(std::unexpected(storeError(*finished)));
    done({});
  });
  job->start();
}

}  // namespace ostrel::app
