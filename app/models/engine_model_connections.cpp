// EngineModel: the current target, saved connections and their passwords.
#include <QStringList>

#include <utility>

#include "app/models/engine_log.h"
#include "app/models/engine_model.h"
#include "kit/engine/error_sentences.h"
#include "kit/engine/remote_connection.h"

namespace ostrel::app {

namespace {

// Whether a dial failed because the server refused the login it sent.
bool refusedLogin(const kit::Error& error) {
  return error.kind() == kit::Error::Kind::connectionFailed && error.text() == "AuthenticationFailed";
}

}  // namespace

QString EngineModel::targetName() const {
  if (remoteTarget_) {
    for (const auto& saved : connections_)
      if (saved.id == *remoteTarget_) return saved.name;
  }
  return tr("This Computer");
}

QString EngineModel::targetName(const std::optional<QUuid>& target) const {
  if (!target) return tr("This Computer");
  for (const auto& saved : connections_)
    if (saved.id == *target) return saved.name;
  return tr("a server no longer saved");
}

std::optional<QString> EngineModel::unreachedServerText(const QueryOutcome& outcome) const {
  if (outcome.result || !outcome.target) return std::nullopt;
  const kit::Error& error = outcome.result.error();
  // The server is connected again by now: what happened stays said, what
  // to do is only to run the query again.
  if (serverIsBack(outcome)) {
    if (error.kind() != kit::Error::Kind::closed && error.kind() != kit::Error::Kind::connectionFailed)
      return std::nullopt;
    const QString reason = QString::fromStdString(error.text());
    const SavedConnection* saved = currentSaved();
    const QString happened = error.kind() == kit::Error::Kind::closed
                                 ? tr("There was no open connection to %1.").arg(targetName(outcome.target))
                             : brokeConnection(error) ? brokenConnectionText(reason)
                             : saved                  ? dialFailureMessage(reason, *saved)
                                                      : describeForUser(error);
    return happened + QLatin1Char(' ') + tr("%1 is connected again: run the query again.").arg(targetName(outcome.target));
  }
  if (error.kind() == kit::Error::Kind::closed && passwordCancelled() && outcome.target == remoteTarget_)
    return tr("There is no open connection to %1: its password was not typed. Choose Type Password… above, then run "
              "the query again.")
        .arg(targetName(outcome.target));
  if (error.kind() == kit::Error::Kind::closed)
    return tr("There is no open connection to %1. Connect to it (Retry above), then run the query again.")
        .arg(targetName(outcome.target));
  if (error.kind() != kit::Error::Kind::connectionFailed) return std::nullopt;
  const QString reason = QString::fromStdString(error.text());
  if (brokeConnection(error)) return lostConnectionMessage(reason);
  for (const auto& saved : connections_)
    if (saved.id == *outcome.target) return dialFailureMessage(reason, saved);
  return describeForUser(error);
}

void EngineModel::setRemoteStatus(RemoteState state, QString message) {
  if (remoteState_ == state && remoteMessage_ == message) return;
  if (state == RemoteState::failed)
    qCInfo(engineLog).noquote() << "connecting to" << targetName() << "failed:" << message;
  remoteState_ = state;
  remoteMessage_ = std::move(message);
  emit remoteStatusChanged();
}

bool EngineModel::passwordCancelled() const {
  if (remoteState_ != RemoteState::failed || !passwordCancelledFor_ || remoteTarget_ != passwordCancelledFor_)
    return false;
  const SavedConnection* saved = currentSaved();
  if (!saved) return false;
  // Saved since, kept for the session, or no login any more: there is
  // nothing to type, and Retry connects as it is.
  const PasswordState state = passwordState(*saved);
  return state != PasswordState::inStore && state != PasswordState::keptForSession &&
         state != PasswordState::noLogin;
}

QString EngineModel::remoteMessage() const {
  if (!passwordCancelled()) return remoteMessage_;
  const SavedConnection& saved = *currentSaved();
  return tr("You cancelled the password prompt, so nothing was sent to %1 and it is not connected. %2 Choose Type "
            "Password… to type it.")
      .arg(saved.name, passwordText(saved));
}

void EngineModel::setTarget(std::optional<QUuid> target) {
  if (remoteTarget_ == target) return;
  remoteTarget_ = target;
  emit targetChanged();
}

void EngineModel::dropRemote(std::function<void()> done) {
  if (!remote_) {
    if (done) done();
    return;
  }
  // Detached first, so that nothing started from here on picks it up.
  auto remote = std::move(remote_);
  remote_.reset();
  remote->close([guard = QPointer<EngineModel>(this), done = std::move(done)]() mutable {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, done = std::move(done)] {
          if (guard && done) done();
        },
        Qt::QueuedConnection);
  });
}

namespace {

// A server's connection whose failures are watched: a failure that means
// the connection broke is told (on the thread that found it, before the
// caller hears of it) so the model can let the connection go.
class WatchedRemote final : public RemoteTarget {
 public:
  using Broke = std::function<void(const kit::Error& error)>;
  WatchedRemote(std::shared_ptr<RemoteTarget> inner, Broke broke) : inner_(std::move(inner)), broke_(std::move(broke)) {}

  void query(std::string script, std::string database, kit::Completion<std::string> done) override {
    inner_->query(std::move(script), std::move(database), watched(std::move(done)));
  }
  void adminCommand(std::string command, nlohmann::json arguments,
                    kit::Completion<std::optional<std::string>> done) override {
    inner_->adminCommand(std::move(command), std::move(arguments), watched(std::move(done)));
  }
  void close(std::move_only_function<void()> done) override { inner_->close(std::move(done)); }

 private:
  template <class T>
  kit::Completion<T> watched(kit::Completion<T> done) {
    return [broke = broke_, done = std::move(done)](kit::Result<T> result) mutable {
      if (!result && EngineModel::brokeConnection(result.error())) broke(result.error());
      done(std::move(result));
    };
  }

  std::shared_ptr<RemoteTarget> inner_;
  Broke broke_;
};

}  // namespace

const SavedConnection* EngineModel::currentSaved() const {
  if (!remoteTarget_) return nullptr;
  for (const auto& saved : connections_)
    if (saved.id == *remoteTarget_) return &saved;
  return nullptr;
}

void EngineModel::connectTo(SavedConnection saved, std::function<void()> done) {
  const auto generation = ++connectGeneration_;
  redialOnRun_ = false;
  remoteFailure_.reset();
  dropRemote();
  // The list goes first: every read guarded by it refuses the old target's
  // names before anything hears of the new target.
  setDatabases({});
  setTarget(saved.id);
  setRemoteStatus(RemoteState::connecting, {});
  startDial(std::move(saved), generation, std::move(done));
}

void EngineModel::connectTypingPassword(SavedConnection saved, std::function<void()> done) {
  const auto generation = ++connectGeneration_;
  redialOnRun_ = false;
  remoteFailure_.reset();
  dropRemote();
  setDatabases({});
  setTarget(saved.id);
  setRemoteStatus(RemoteState::connecting, {});
  startDial(std::move(saved), generation, std::move(done), true);
}

void EngineModel::reconnect(std::function<void()> done) {
  const SavedConnection* saved = currentSaved();
  if (remote_ || !saved) {
    if (done) done();
    return;
  }
  if (PendingDial* going = currentDial()) return going->waiters.push_back(done ? std::move(done) : [] {});
  const auto generation = ++connectGeneration_;
  qCInfo(engineLog).noquote() << "connecting to" << saved->name << "again";
  setRemoteStatus(RemoteState::connecting, {});
  startDial(*saved, generation, [this, generation, done = std::move(done)] {
    if (generation == connectGeneration_ && remote_) {
      ++dataRevision_;
      emit dataRevisionChanged();
    }
    if (done) done();
  });
}

void EngineModel::leaveStoppedRun() {
  const SavedConnection* saved = currentSaved();
  if (!remote_ || !saved) return;
  // A newer generation: what the old connection still reports (a late
  // break) is not the current connection's.
  const auto generation = ++connectGeneration_;
  auto busy = std::move(remote_);
  remote_.reset();
  busy->close({});  // after the statement it still runs
  qCInfo(engineLog).noquote() << QStringLiteral("a stopped query still runs on %1: connecting to it again beside it")
                                      .arg(saved->name);
  setRemoteStatus(RemoteState::connecting, {});
  // A read another section made meanwhile found no connection: once the
  // new one is open, what it shows is read again.
  startDial(*saved, generation, [this, generation] {
    if (generation == connectGeneration_ && remote_) {
      ++dataRevision_;
      emit dataRevisionChanged();
    }
  });
}

EngineModel::PendingDial* EngineModel::currentDial() const {
  return dialling_ && dialling_->generation == connectGeneration_ ? dialling_.get() : nullptr;
}

void EngineModel::startDial(SavedConnection saved, std::uint64_t generation, std::function<void()> done,
                            bool askFirst) {
  passwordCancelledFor_.reset();
  auto pending = std::make_shared<PendingDial>(PendingDial{generation, {}});
  if (done) pending->waiters.push_back(std::move(done));
  dialling_ = pending;
  openRemote(
      std::move(saved), generation,
      [this, pending] {
        if (dialling_ == pending) dialling_.reset();
        for (auto& then : std::exchange(pending->waiters, {})) then();
      },
      askFirst);
}

void EngineModel::openRemote(SavedConnection saved, std::uint64_t generation, std::function<void()> done,
                             bool askFirst) {
  // `typed`: the password was typed for this dial; it is kept for the
  // session once the server takes it, so a redial after a lost connection
  // does not ask again.
  auto dial = [this, saved, generation, done](std::optional<QString> password, bool typed = false) {
    if (generation != connectGeneration_) {
      if (done) done();
      return;
    }
    auto keep = typed ? password : std::nullopt;
    remoteOpener_(remoteOptions(saved, std::move(password)),
                  onGui<std::shared_ptr<RemoteTarget>>([this, saved, generation, done,
                                                        keep = std::move(keep)](auto opened) mutable {
                    if (generation != connectGeneration_ || remoteTarget_ != saved.id) {
                      // Overtaken by a newer connect or a return to this computer.
                      if (opened) (*opened)->close({});
                      if (done) done();
                      return;
                    }
                    if (!opened) {
                      const auto& error = opened.error();
                      // A password the server refused is not offered again.
                      if (refusedLogin(error)) setSessionPassword(saved.id, std::nullopt);
                      remoteFailure_ = error;
                      setRemoteStatus(RemoteState::failed,
                                      error.kind() == kit::Error::Kind::connectionFailed
                                          ? dialFailureMessage(QString::fromStdString(error.text()), saved)
                                          : QString::fromStdString(error.describe()));
                      if (done) done();
                      return;
                    }
                    remoteFailure_.reset();
                    redialOnRun_ = false;
                    // Kept only while the saved login is still the one it was
                    // typed for (an edit during the dial drops it).
                    if (const SavedConnection* now = currentSaved(); keep && now && now->sameLogin(saved))
                      keepPasswordForSession(saved, std::move(*keep));
                    remote_ = std::make_shared<WatchedRemote>(
                        std::move(*opened), [guard = QPointer<EngineModel>(this), generation](const kit::Error& error) {
                          QMetaObject::invokeMethod(
                              QCoreApplication::instance(),
                              [guard, generation, error] {
                                if (guard) guard->loseRemote(generation, error);
                              },
                              Qt::QueuedConnection);
                        });
                    setRemoteStatus(RemoteState::connected, {});
                    refreshDatabases(std::move(done));
                  }));
  };
  // No user name: no login, whatever is stored.
  if (saved.username.isEmpty()) return dial(std::nullopt);
  if (const auto kept = sessionPasswords_.find(saved.id); kept != sessionPasswords_.end()) return dial(kept->second);
  // The store cannot give the password: the user types it (what is known
  // of the password said once a session), or, without a prompt, the connect
  // fails saying why rather than dialling without it.
  auto ask = [this, saved, generation, done, dial] {
    if (generation != connectGeneration_ || remoteTarget_ != saved.id) {
      if (done) done();
      return;
    }
    const QString problem = passwordText(saved);
    if (!passwordPrompt_) {
      remoteFailure_.reset();
      setRemoteStatus(RemoteState::failed, problem);
      if (done) done();
      return;
    }
    const QString said = secretProblemSaid_ ? QString() : problem;
    secretProblemSaid_ = true;
    passwordPrompt_(saved, said, [this, saved, generation, done, dial](std::optional<QString> typed) {
      if (typed) return dial(std::move(typed), true);
      if (generation == connectGeneration_ && remoteTarget_ == saved.id) {
        // Nothing went out; what the user meets is that they cancelled,
        // not the store's problem that made the app ask.
        remoteFailure_.reset();
        passwordCancelledFor_ = saved.id;
        setRemoteStatus(RemoteState::failed, tr("the password prompt was cancelled"));
      }
      if (done) done();
    });
  };
  if (askFirst || !secrets_) return ask();
  // A login without its password is never sent: a store that holds none
  // (also what a locked keyring whose unlock was cancelled answers) is
  // asked past, as one that fails.
  secrets_->read(SavedConnection::kPasswordService, saved.account(),
                 [guard = QPointer<EngineModel>(this), id = saved.id, ask = std::move(ask), dial = std::move(dial)](
                     std::expected<std::optional<QString>, SecretError> password) {
                   if (!guard) return;
                   guard->noteStoreAnswer(id, !password            ? storeAnswer(password.error())
                                              : password->has_value() ? StoreAnswer::gave
                                                                      : StoreAnswer::gaveNone);
                   // A store that gives none may hold one behind a keyring
                   // left locked: what was known of where it is stays.
                   if (!password || !password->has_value()) return ask();
                   guard->setPasswordPlace(id, PasswordPlace::store);
                   dial(**password);
                 });
}

void EngineModel::loseRemote(std::uint64_t generation, const kit::Error& error) {
  if (generation != connectGeneration_ || !remote_) return;  // an older connection's late word
  // Let go at once: every later operation sees no connection, and the next
  // run dials again instead of failing on the broken one.
  auto broken = std::move(remote_);
  remote_.reset();
  broken->close({});
  redialOnRun_ = true;
  remoteFailure_ = error;
  const QString reason = QString::fromStdString(error.text());
  qCInfo(engineLog).noquote() << "the connection to" << targetName() << "was lost:" << reason;
  setRemoteStatus(RemoteState::lost, lostConnectionMessage(reason));
}

bool EngineModel::brokeConnection(const kit::Error& error) {
  if (error.kind() != kit::Error::Kind::connectionFailed) return false;
  // The client's transport failures: after one the connection is unusable.
  const QString reason = QString::fromStdString(error.text());
  static const QStringList kBroken = {QStringLiteral("EndOfStream"),     QStringLiteral("ReadFailed"),
                                      QStringLiteral("WriteFailed"),     QStringLiteral("ConnectionResetByPeer"),
                                      QStringLiteral("BrokenPipe"),      QStringLiteral("BadMagic"),
                                      QStringLiteral("MessageTooLarge"), QStringLiteral("NotConnected")};
  return kBroken.contains(reason) || reason.startsWith(QLatin1String("Tls")) ||
         reason.startsWith(QLatin1String("WebSocket"));
}

QString EngineModel::brokenConnectionText(const QString& reason) {
  const QString what = reason == QLatin1String("EndOfStream") || reason == QLatin1String("ConnectionResetByPeer")
                           ? tr("The server closed the connection")
                       : reason == QLatin1String("ReadFailed")
                           ? tr("The server closed the connection or stopped answering")
                           : tr("The connection to the server broke");
  return tr("%1 (%2).").arg(what, reason);
}

QString EngineModel::lostConnectionMessage(const QString& reason) {
  return brokenConnectionText(reason) + QLatin1Char(' ') +
         tr("Run the query again, or choose Reconnect, to connect to it again.");
}

void EngineModel::useLocal(std::function<void()> done) {
  ++connectGeneration_;  // a connect still in flight is stale from here on
  redialOnRun_ = false;
  remoteFailure_.reset();
  dropRemote();
  // The server's names leave the list before the target changes: a reader
  // that follows the target (the console's emptiness check, label counts)
  // would otherwise name a server's database to this computer's engine,
  // which makes that database.
  setDatabases({});
  setTarget(std::nullopt);
  passwordCancelledFor_.reset();
  setRemoteStatus(RemoteState::connected, {});
  refreshDatabases(std::move(done));
}

void EngineModel::saveConnection(SavedConnection saved, std::optional<QString> password,
                                 std::function<void(std::optional<QString>)> done) {
  auto finish = [done = std::move(done)](std::optional<QString> failure) {
    if (done) done(std::move(failure));
  };
  bool loginChanged = true;
  auto existing = std::find_if(connections_.begin(), connections_.end(), [&](auto& c) { return c.id == saved.id; });
  const bool existed = existing != connections_.end();
  if (existed) {
    loginChanged = !existing->sameLogin(saved);
    *existing = saved;
  } else {
    connections_.push_back(saved);
  }
  // A password kept for the session, and what the store said of the
  // password, belong to the login they were for.
  if (saved.username.isEmpty() || loginChanged || password) setSessionPassword(saved.id, std::nullopt);
  if (saved.username.isEmpty() || loginChanged) noteStoreAnswer(saved.id, std::nullopt);
  SavedConnection::saveAll(connections_, settings_);
  emit connectionsChanged();

  const QUuid id = saved.id;
  if (!secrets_) {
    if (password) setPasswordPlace(id, PasswordPlace::nowhere);
    return finish(password ? std::optional<QString>{passwordText(saved)} : std::nullopt);
  }
  if (saved.username.isEmpty() || (!password && loginChanged)) {
    // No login, or a login the stored password was not given for. A new
    // connection has none stored, and a store that is not there holds none.
    setPasswordPlace(id, PasswordPlace::nowhere);
    if (!existed) return finish(std::nullopt);
    return secrets_->remove(SavedConnection::kPasswordService, saved.account(),
                            [finish](std::expected<void, SecretError> result) {
                              const bool nothingHeld = !result && result.error().kind == SecretError::Kind::unavailable;
                              finish(result || nothingHeld ? std::nullopt
                                                           : std::optional<QString>{result.error().message});
                            });
  }
  if (!password) return finish(std::nullopt);
  secrets_->write(SavedConnection::kPasswordService, saved.account(), *password,
                  [guard = QPointer<EngineModel>(this), saved, finish](std::expected<void, SecretError> result) {
                    if (!result)
                      qCInfo(engineLog).noquote()
                          << "the password of" << saved.name << "was not kept:" << result.error().message;
                    if (!guard) return finish(result ? std::nullopt : std::optional<QString>{result.error().message});
                    guard->setPasswordPlace(saved.id, result ? PasswordPlace::store : PasswordPlace::nowhere);
                    guard->noteStoreAnswer(saved.id, result ? StoreAnswer::gave : storeAnswer(result.error()));
                    finish(result ? std::nullopt : std::optional<QString>{guard->passwordText(saved)});
                  });
}

void EngineModel::keepPasswordForSession(const SavedConnection& saved, QString password) {
  if (saved.username.isEmpty() || password.isEmpty()) return;
  setSessionPassword(saved.id, std::move(password));
  qCInfo(engineLog).noquote() << "the password of" << saved.name << "is kept for this session";
}

void EngineModel::setSessionPassword(const QUuid& id, std::optional<QString> password) {
  if (password)
    sessionPasswords_[id] = std::move(*password);
  else if (!sessionPasswords_.erase(id))
    return;
  emit passwordStatesChanged();
  if (passwordCancelled()) emit remoteStatusChanged();
}

EngineModel::StoreAnswer EngineModel::storeAnswer(const SecretError& error) {
  switch (error.kind) {
    case SecretError::Kind::unavailable: return StoreAnswer::unavailable;
    case SecretError::Kind::refused: return StoreAnswer::refused;
    case SecretError::Kind::failed: return StoreAnswer::failed;
  }
  return StoreAnswer::failed;
}

void EngineModel::noteStoreAnswer(const QUuid& id, std::optional<StoreAnswer> answer) {
  if (answer)
    storeAnswers_[id] = *answer;
  else if (!storeAnswers_.erase(id))
    return;
  emit passwordStatesChanged();
  if (passwordCancelled()) emit remoteStatusChanged();
}

PasswordState EngineModel::passwordState(const SavedConnection& saved) const {
  if (saved.username.isEmpty()) return PasswordState::noLogin;
  if (sessionPasswords_.contains(saved.id)) return PasswordState::keptForSession;
  if (!secrets_) return PasswordState::noSecretStore;
  const PasswordPlace place = passwordPlace(saved.id);
  if (const auto answer = storeAnswers_.find(saved.id); answer != storeAnswers_.end()) {
    switch (answer->second) {
      case StoreAnswer::gave: return PasswordState::inStore;
      case StoreAnswer::unavailable: return PasswordState::noService;
      case StoreAnswer::refused: return PasswordState::refused;
      case StoreAnswer::failed: return PasswordState::storeFailed;
      case StoreAnswer::gaveNone:
        // None given: what the record says of the save tells a keyring
        // left locked from a password never saved.
        if (place == PasswordPlace::store) return PasswordState::lockedSinceSaved;
        if (place == PasswordPlace::nowhere) return PasswordState::notSaved;
        return PasswordState::noneGiven;
    }
  }
  switch (place) {
    case PasswordPlace::store: return PasswordState::inStore;
    case PasswordPlace::nowhere: return PasswordState::notSaved;
    case PasswordPlace::session:
    case PasswordPlace::unknown: break;
  }
  return PasswordState::maybeInStore;
}

QString EngineModel::passwordText(const SavedConnection& saved) const {
  return passwordSentence(passwordState(saved), saved.name);
}

EngineModel::PasswordPlace EngineModel::passwordPlace(const QUuid& id) const {
  if (sessionPasswords_.contains(id)) return PasswordPlace::session;
  const auto known = passwordPlaces_.find(id);
  return known == passwordPlaces_.end() ? PasswordPlace::unknown : known->second;
}

void EngineModel::setPasswordPlace(const QUuid& id, std::optional<PasswordPlace> place) {
  if (place)
    passwordPlaces_[id] = *place;
  else
    passwordPlaces_.erase(id);
  std::map<QUuid, bool> inStore;
  for (const auto& [connection, where] : passwordPlaces_) inStore[connection] = where == PasswordPlace::store;
  SavedConnection::savePasswordsInStore(inStore, settings_);
  emit passwordStatesChanged();
  if (passwordCancelled()) emit remoteStatusChanged();
}

void EngineModel::deleteConnection(SavedConnection saved, std::function<void()> done) {
  auto rest = [this, saved, done = std::move(done)]() mutable {
    std::erase_if(connections_, [&](const SavedConnection& c) { return c.id == saved.id; });
    setSessionPassword(saved.id, std::nullopt);
    noteStoreAnswer(saved.id, std::nullopt);
    setPasswordPlace(saved.id, std::nullopt);
    SavedConnection::saveAll(connections_, settings_);
    emit connectionsChanged();
    if (secrets_) secrets_->remove(SavedConnection::kPasswordService, saved.account(), [](auto) {});
    if (done) done();
  };
  if (remoteTarget_ == saved.id) return useLocal(std::move(rest));
  rest();
}

QString EngineModel::dialFailureMessage(const QString& reason, const SavedConnection& saved) {
  const QString said = connectionFailureMessage(reason, saved.host, saved.port);
  // What a dial over TLS meets at a server that serves without it: the
  // handshake ends unanswered, or the peer hangs up on it.
  const bool encrypted =
      !saved.unencrypted && !kit::RemoteConnection::isLoopbackHost(saved.host.toStdString());
  const bool noTlsAnswer = reason.startsWith(QLatin1String("Tls")) || reason == "ReadFailed" ||
                           reason == "EndOfStream" || reason == "ConnectionResetByPeer" ||
                           reason.contains("is not an OstrelDB server");
  if (!encrypted || !noTlsAnswer) return said;
  return tr("%1:%2 didn't answer the encrypted (TLS) connection the app makes to another computer. A server without "
            "a TLS certificate, as another OstrelDB Desktop is unless one was set for it, serves without encryption: "
            "choose “Connect without encryption” for it on a network you trust, or give that server a certificate.")
      .arg(saved.host)
      .arg(saved.port);
}

QString EngineModel::connectionFailureMessage(const QString& reason, const QString& host, quint16 port) {
  const QString address = QStringLiteral("%1:%2").arg(host).arg(port);
  if (reason == "ConnectionRefused") return tr("Nothing is listening on %1.").arg(address);
  if (reason == "AuthenticationFailed") return tr("The server refused that user name or password.");
  if (reason == "ReadFailed" || reason == "EndOfStream") return tr("The server stopped answering.");
  if (reason == "UnknownHostName" || reason == "NameServerFailure") return tr("Couldn't find the host %1.").arg(host);
  if (reason.contains("is not an OstrelDB server"))
    return tr("%1 isn't an OstrelDB server: something is listening there, but it didn't answer like one.").arg(address);
  if (const auto explained = kit::explainErrorName(reason.toStdString()))
    return tr("Couldn't connect to %1: %2. %3 (%4)")
        .arg(address, QString::fromUtf8(explained->happened.data(), qsizetype(explained->happened.size())),
             QString::fromUtf8(explained->remedy.data(), qsizetype(explained->remedy.size())), reason);
  if (!reason.isEmpty()) return tr("Couldn't connect to %1 (%2).").arg(address, reason);
  return tr("Couldn't connect to %1.").arg(address);
}

}  // namespace ostrel::app
