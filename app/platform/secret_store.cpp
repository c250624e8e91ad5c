#include "app/platform/secret_store.h"

#include <qt6keychain/keychain.h>

namespace ostrel::app {

void MemorySecretStore::read(QString service, QString account,
                             std::function<void(std::expected<std::optional<QString>, SecretError>)> done) {
  if (!failWith.isEmpty()) return done(std::unexpected(SecretError{failWith}));
  const auto it = items.find({service, account});
  done(it == items.end() ? std::optional<QString>{} : std::optional<QString>{it->second});
}

void MemorySecretStore::write(QString service, QString account, QString secret,
                              std::function<void(std::expected<void, SecretError>)> done) {
  if (!failWith.isEmpty()) return done(std::unexpected(SecretError{failWith}));
  items[{service, account}] = std::move(secret);
  done({});
}

void MemorySecretStore::remove(QString service, QString account,
                               std::function<void(std::expected<void, SecretError>)> done) {
  if (!failWith.isEmpty()) return done(std::unexpected(SecretError{failWith}));
  items.erase({service, account});
  done({});
}

namespace {

QString storeMessage(QKeychain::Error error) {
  switch (error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: return QStringLiteral("No secret service is running, so the secret was not kept.");
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser: return QStringLiteral("The secret service refused access.");
    default: return QStringLiteral("The secret service failed.");
  }
}

}  // namespace

void KeychainSecretStore::read(QString service, QString account,
                               std::function<void(std::expected<std::optional<QString>, SecretError>)> done) {
  auto* job = new QKeychain::ReadPasswordJob(service);
  job->setInsecureFallback(false);
  job->setKey(account);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* finished) {
    auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
    if (read->error() == QKeychain::EntryNotFound) return done(std::optional<QString>{});
    if (read->error() != QKeychain::NoError) return done(std::unexpected(SecretError{storeMessage(read->error())}));
    done(std::optional<QString>{read->textData()});
  });
  job->start();
}

void KeychainSecretStore::write(QString service, QString account, QString secret,
                                std::function<void(std::expected<void, SecretError>)> done) {
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setInsecureFallback(false);
  job->setKey(account);
  job->setTextData(secret);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* finished) {
    if (finished->error() != QKeychain::NoError) return done(std::unexpected(SecretError{storeMessage(finished->error())}));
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
    if (finished->error() != QKeychain::NoError && finished->error() != QKeychain::EntryNotFound)
      return done(std::unexpected(SecretError{storeMessage(finished->error())}));
    done({});
  });
  job->start();
}

}  // namespace ostrel::app
