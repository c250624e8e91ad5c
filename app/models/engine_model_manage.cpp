// EngineModel: what the connection editor needs — dial options with the
// encryption choice, and a throw-away test connection.
#include "app/models/engine_log.h"
#include "app/models/engine_model.h"

namespace ostrel::app {

kit::RemoteOptions EngineModel::remoteOptions(const SavedConnection& saved, std::optional<QString> password) {
  kit::RemoteOptions options;
  options.host = saved.host.toStdString();
  options.port = saved.port;
  if (!saved.username.isEmpty()) {
    options.username = saved.username.toStdString();
    if (password) options.password = password->toStdString();
  }
  options.authDatabase = saved.authDatabase.toStdString();
  options.handshakeTimeout = std::chrono::seconds(5);
  // Automatic means TLS for every host that is not a loopback address.
  options.security = saved.unencrypted ? kit::RemoteSecurity::unencrypted : kit::RemoteSecurity::automatic;
  return options;
}

void EngineModel::testConnection(SavedConnection edited, std::optional<QString> typed,
                                 std::function<void(std::optional<QString>)> done) {
  done = [name = edited.name, done = std::move(done)](std::optional<QString> failure) {
    qCInfo(engineLog).noquote() << "testing" << name << (failure ? "failed: " + *failure : QStringLiteral("connected"));
    if (done) done(std::move(failure));
  };
  auto dial = [guard = QPointer<EngineModel>(this), edited, done](std::optional<QString> password) {
    if (!guard) return;
    guard->remoteOpener_(
        remoteOptions(edited, std::move(password)),
        guard->onGui<std::shared_ptr<RemoteTarget>>([guard, edited, done](auto opened) {
          if (!opened) {
            const auto& error = opened.error();
            return done(error.kind() == kit::Error::Kind::connectionFailed
                            ? dialFailureMessage(QString::fromStdString(error.text()), edited)
                            : describeForUser(error));
          }
          auto remote = *opened;
          remote->databases(guard->onGui<std::vector<std::string>>([remote, done](auto names) {
            remote->close({});
            if (!names) return done(describeForUser(names.error()));
            done(std::nullopt);
          }));
        }));
  };
  if (edited.username.isEmpty()) return dial(std::nullopt);
  if (typed && !typed->isEmpty()) return dial(std::move(typed));
  // The stored password belongs to the saved server, user and login
  // database; an edited one of those gets no password rather than that one.
  const auto saved = std::find_if(connections_.begin(), connections_.end(),
                                  [&](const SavedConnection& c) { return c.id == edited.id; });
  if (saved == connections_.end() || !saved->sameLogin(edited)) return dial(std::nullopt);
  if (const auto kept = sessionPasswords_.find(edited.id); kept != sessionPasswords_.end()) return dial(kept->second);
  // A login without its password is never sent, as a connect sends none:
  // the test says what is known of the password, as every other place
  // does, and that it needs to be typed.
  auto typeIt = [](const QString& said) { return tr("%1 Type the password to test with it.").arg(said); };
  if (!secrets_) return done(typeIt(passwordText(*saved)));
  secrets_->read(SavedConnection::kPasswordService, edited.account(),
                 [guard = QPointer<EngineModel>(this), dial = std::move(dial), done, typeIt, saved = *saved](
                     std::expected<std::optional<QString>, SecretError> password) {
                   if (!guard) return;
                   guard->noteStoreAnswer(saved.id, !password            ? storeAnswer(password.error())
                                                    : password->has_value() ? StoreAnswer::gave
                                                                            : StoreAnswer::gaveNone);
                   if (!password || !password->has_value()) return done(typeIt(guard->passwordText(saved)));
                   guard->setPasswordPlace(saved.id, PasswordPlace::store);
                   dial(**password);
                 });
}

}  // namespace ostrel::app
