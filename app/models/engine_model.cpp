/*
 * Holds the engine of this computer and, when one is chosen, the connection to a remote server,
 * and turns requests from the GUI into calls on them. open() gets the engine, then lists the
 * databases, then starts the server if that is set. Replies are wrapped in onGui() before they
 * touch the model's state. The list in databases_ also acts as a gate: run(), totals() and
 * indexes() refuse a name it lacks. Calls that change data raise dataRevision_ and signal it, so
 * that the sections showing the data read it again.
 */
#include "app/models/engine_model.h"

#include <QDir>
#include "app/models/engine_log.h"
#include <QStandardPaths>

#include <charconv>

#include "kit/engine/error_sentences.h"
#include "kit/engine/graph_connection.h"
#include "kit/workspace/knowledge.h"

namespace ostrel::app {

Q_LOGGING_CATEGORY(engineLog, "ostrel.desktop.engine")

namespace {

// The names under which the values are kept in the settings; a changed name would leave a saved
// value unread and bring back the default.
constexpr std::string_view kPortKey = "serverPort";
constexpr std::string_view kAllInterfacesKey = "serverAllInterfaces";
constexpr std::string_view kServeOnLaunchKey = "serveOnLaunch";
constexpr std::string_view kHistoryKey = "consoleHistory";

// A stored value that is not an integer, or lies outside 1 to 65535, counts as not stored. The
// range check comes before the cast, which would otherwise wrap 65537 to 1.
quint16 readPort(const kit::SettingsStore& settings) {
  const auto value = settings.value(kPortKey);
  if (value) {
    if (const auto* number = std::get_if<std::int64_t>(&*value); number && *number >= 1 && *number <= 65535)
      return static_cast<quint16>(*number);
  }
  return EngineModel::kDefaultPort;
}

// A value of another type is treated like a missing one.
bool readBool(const kit::SettingsStore& settings, std::string_view key, bool fallback) {
  const auto value = settings.value(key);
  if (!value) return fallback;
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag;
  return fallback;
}

// Reads newest first, as remember() writes it. A repeated statement keeps its first, newest place
// and does not count towards the limit.
QStringList readHistory(const kit::SettingsStore& settings) {
  QStringList history;
  const auto value = settings.value(kHistoryKey);
  if (!value) return history;
  const auto* texts = std::get_if<std::vector<std::string>>(&*value);
  if (!texts) return history;
  for (const auto& text : *texts) {
    if (history.size() == EngineModel::kHistoryLimit) break;
    const auto statement = QString::fromStdString(text);
    if (!history.contains(statement)) history.append(statement);
  }
  return history;
}

QStringList toQStringList(const std::vector<std::string>& names) {
  QStringList list;
  list.reserve(static_cast<qsizetype>(names.size()));
  for (const auto& name : names) list.append(QString::fromStdString(name));
  return list;
}

std::vector<std::string> toStdVector(const QStringList& names) {
  std::vector<std::string> list;
  list.reserve(static_cast<std::size_t>(names.size()));
  for (const auto& name : names) list.push_back(name.toStdString());
  return list;
}

// A bare decimal integer: optional sign, digits, nothing else.
std::optional<std::int64_t> parseCount(std::string_view text) {
  // from_chars refuses a plus sign, so one is taken off here: "+5" gives 5, and a second plus is
  // refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses a number outside 64 bits and anything after the digits, so "12 rows" gives none rather
  // than 12.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (text.front() == '-' && text.size() == 1) return std::nullopt;
  return value;
}

}  // namespace

EngineModel::EngineModel(kit::SettingsStore& settings, EngineOpener opener, const Clock& clock, SecretStore* secrets,
                         RemoteOpener remoteOpener, QObject* parent)
    : QObject(parent),
      settings_(settings),
      opener_(std::move(opener)),
      clock_(clock),
      port_(readPort(settings)),
      allInterfaces_(readBool(settings, kAllInterfacesKey, false)),
      serveOnLaunch_(readBool(settings, kServeOnLaunchKey, true)),
      history_(readHistory(settings)),
      secrets_(secrets),
      remoteOpener_(std::move(remoteOpener)),
      connections_(SavedConnection::loadAll(settings)) {
  // Where a password is kept is taken from the settings alone. A connection without a saved flag
  // gets no entry here.
  for (const auto& [id, inStore] : SavedConnection::loadPasswordsInStore(settings))
    passwordPlaces_[id] = inStore ? PasswordPlace::store : PasswordPlace::nowhere;
  loadLabelSlotBook();
  readLastTarget();
}

EngineModel::~EngineModel() {
  // An engine still open here was not shut down; close it so its thread
  // ends, without waiting.
  if (engine_) engine_->close({});
  if (remote_) remote_->close({});
}

// The generic data location carries no application name, so the folder does not move when the
// application is named differently.
QString EngineModel::defaultDataDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/OstrelDB");
}

QString EngineModel::serverStatusText() const {
  switch (serverStatus_.state) {
    case ServerState::stopped: return tr("Stopped");
    case ServerState::starting: return tr("Starting…");
    case ServerState::serving:
      return serverStatus_.allInterfaces ? tr("Serving on all interfaces, port %1").arg(serverStatus_.port)
                                         : tr("Serving on localhost:%1").arg(serverStatus_.port);
    case ServerState::failed: return serverStatus_.message;
  }
  // Reached only for a value outside the cases above. The switch has no default, which lets the
  // compiler warn when a state is added without a text.
  return {};
}

// Returns false, and stores nothing, for a port outside 1 to 65535. Nothing here restarts a
// running server: startServer() reads the port when it is called.
bool EngineModel::setPort(int port) {
  if (port < 1 || port > 65535) return false;
  // Written before the comparison, so that choosing the default port stores it too, though port_
  // does not change.
  settings_.setValue(kPortKey, std::int64_t{port});
  if (port_ == port) return true;
  port_ = static_cast<quint16>(port);
  emit portChanged();
  return true;
}

// This is a wish, not a promise: startServer() still binds to this computer only while the
// database has no users.
void EngineModel::setAllInterfaces(bool on) {
  settings_.setValue(kAllInterfacesKey, on);
  if (allInterfaces_ == on) return;
  allInterfaces_ = on;
  emit allInterfacesChanged();
}

void EngineModel::setServeOnLaunch(bool on) {
  settings_.setValue(kServeOnLaunchKey, on);
  if (serveOnLaunch_ == on) return;
  serveOnLaunch_ = on;
  emit serveOnLaunchChanged();
}

// Both members are set before the signal, so a slot that reads them sees the new state with its
// message. Setting the same pair again signals nothing.
void EngineModel::setEngineStatus(EngineState state, QString message) {
  if (engineState_ == state && engineMessage_ == message) return;
  engineState_ = state;
  engineMessage_ = std::move(message);
  emit engineStatusChanged();
}

// Called with an empty status by stopServer() and shutdown() to go back to the default one.
void EngineModel::setServerStatus(ServerStatus status) {
  if (serverStatus_ == status) return;
  serverStatus_ = std::move(status);
  emit serverStatusChanged();
}

// The comparison includes the order, so the same names in another order count as a change.
void EngineModel::setDatabases(QStringList databases) {
  if (databases_ == databases) return;
  databases_ = std::move(databases);
  emit databasesChanged();
}

// Read from the settings at each call, with no copy in the model. "default" stands in when nothing
// is stored or the value is not text.
QString EngineModel::chosenDatabase() const {
  const auto value = settings_.value(kChosenDatabaseKey);
  if (const auto* text = value ? std::get_if<std::string>(&*value) : nullptr) return QString::fromStdString(*text);
  return QStringLiteral("default");
}

void EngineModel::setChosenDatabase(const QString& name) {
  // Compared with what chosenDatabase() answers, so choosing "default" while nothing is stored
  // writes nothing.
  if (name == chosenDatabase()) return;
  settings_.setValue(kChosenDatabaseKey, name.toStdString());
  emit chosenDatabaseChanged();
}

// `done` tells only that the attempt is over: it runs after a failed open too, and at once when an
// engine is open or on its way. The outcome is in the engine status.
void EngineModel::open(QString dataDirectory, bool appOwnsData, std::function<void()> done) {
  // An open in flight counts as an engine: a second one changes nothing.
  if (engine_ || opening_) {
    if (done) done();
    return;
  }
  // engine_ stays empty until the opener answers, so this flag is what holds off a second open
  // meanwhile.
  opening_ = true;
  appOwnsData_ = appOwnsData;
  setEngineStatus(EngineState::opening, {});
  opener_(dataDirectory.toStdString(),
          onGui<std::shared_ptr<LocalEngine>>([this, dataDirectory, done = std::move(done)](auto engine) mutable {
            // Cleared on success and failure alike; after a failure open() can then be called
            // again.
            opening_ = false;
            if (!engine) {
              const auto message = describeForUser(engine.error());
              setEngineStatus(EngineState::failed, message);
              qCCritical(engineLog, "engine failed to open over %s: %s", qUtf8Printable(dataDirectory),
                         qUtf8Printable(message));
              if (done) done();
              return;
            }
            engine_ = std::move(*engine);
            // The folder changes only once an engine is open over it, so a failed open leaves the
            // former one in place.
            if (dataDirectory_ != dataDirectory) {
              dataDirectory_ = dataDirectory;
              emit dataDirectoryChanged();
            }
            setEngineStatus(EngineState::open, {});
            qCInfo(engineLog, "engine opened over %s", qUtf8Printable(dataDirectory));
            // The names are listed before serving starts, and `done` is handed on to the last
            // step, so it runs once, after the server's attempt if there is one.
            refreshDatabases([this, done = std::move(done)]() mutable {
              if (serveOnLaunch_) return startServer(std::move(done));
              if (done) done();
            });
          }));
}

void EngineModel::shutdown(std::function<void()> done) {
  if (!engine_) {
    if (done) done();
    return;
  }
  // Detached first, so that nothing started from here on picks it up.
  auto engine = std::move(engine_);
  engine_.reset();
  // The completion is queued on the application object and not on this model, so that `done` still
  // runs if the model is destroyed while the engine closes.
  engine->close([guard = QPointer<EngineModel>(this), done = std::move(done)]() mutable {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, done = std::move(done)] {
          // The model is touched only if it still lives; `done` runs either way.
          if (guard) guard->setServerStatus({});
          if (done) done();
        },
        Qt::QueuedConnection);
  });
}

// Runs in steps: list the databases, pick the one to serve, look for users if all interfaces are
// wanted, then serveOn(). `done` runs at the end of each path, also when there is no engine or it
// already serves.
void EngineModel::startServer(std::function<void()> done) {
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  // The copy is handed from step to step and keeps the engine alive until the last one, even if
  // shutdown() detaches engine_ meanwhile.
  auto engine = engine_;
  if (!engine || serverStatus_.state == ServerState::serving) return finish();
  // Port and interfaces are copied now, so a setting changed while the replies are awaited does
  // not alter this start halfway.
  const quint16 port = port_;
  const bool wantAll = allInterfaces_;
  setServerStatus({ServerState::starting, 0, false, {}});
  engine->databases(onGui<std::vector<std::string>>([this, engine, port, wantAll, finish](auto names) mutable {
    // A failed listing is treated as an empty one: the choice of database is still made and the
    // start goes on.
    const auto database = QString::fromStdString(kit::DefaultDatabase::served(names ? *names : std::vector<std::string>{},
                                                                             appOwnsData_));
    if (!wantAll) return serveOn(engine, port, QStringLiteral("127.0.0.1"), false, database, finish);
    // Beyond loopback the server requires a login, which needs users.
    engine->adminCommand("list_users", {{"db_name", database.toStdString()}},
                         onGui<std::optional<std::string>>([this, engine, port, database, finish](auto reply) mutable {
                           // Starts as false, so a failed command, an empty reply, a list that
                           // cannot be decoded and an empty list all end the same way: the server
                           // stays on loopback.
                           bool hasUsers = false;
                           if (reply && *reply) {
                             auto users = kit::decodeDatabaseNames(**reply);
                             hasUsers = users && !users->empty();
                           }
                           if (!hasUsers) {
                             serverNotice_ = tr("The database “%1” has no users, so the server listens on this "
                                                "computer only. Add a user to serve other machines.")
                                                 .arg(database);
                             return serveOn(engine, port, QStringLiteral("127.0.0.1"), false, database, finish);
                           }
                           serveOn(engine, port, QStringLiteral("0.0.0.0"), true, database, finish);
                         }));
  }));
}

void EngineModel::serveOn(std::shared_ptr<LocalEngine> engine, quint16 port, QString bind, bool all,
                          QString database, std::function<void()> done) {
  // Cleared only when serving on all interfaces. The fallback to loopback sets its notice just
  // before it calls here, and clearing it in that case would lose it.
  if (all) serverNotice_.clear();
  engine->serve(port, bind.toStdString(), database.toStdString(),
                onGui<void>([this, port, all, database, done = std::move(done)](kit::Result<void> served) {
                  if (served) {
                    setServerStatus({ServerState::serving, port, all, {}});
                    qCInfo(engineLog, "serving on port %u (all interfaces: %d), database %s", unsigned{port}, all,
                           qUtf8Printable(database));
                  } else if (served.error().kind() == kit::Error::Kind::serveFailed &&
                             served.error().text() == "AddressInUse") {
                    // This error is told apart by its text so that the message can name the port
                    // and what to do about it; other failures go through describeForUser().
                    setServerStatus({ServerState::failed, 0, false,
                                     tr("Port %1 is already in use. Choose another port.").arg(port)});
                    qCCritical(engineLog, "server could not start: port %u is already in use", unsigned{port});
                  } else {
                    const auto message = describeForUser(served.error());
                    setServerStatus({ServerState::failed, 0, false, message});
                    qCCritical(engineLog, "server failed to start: %s", qUtf8Printable(message));
                  }
                  if (done) done();
                }));
}

// Acts only on a server in the serving state; in any other state, or without an engine, `done`
// runs at once and the status is left alone.
void EngineModel::stopServer(std::function<void()> done) {
  if (!engine_ || serverStatus_.state != ServerState::serving) {
    if (done) done();
    return;
  }
  engine_->stopServing(onGui<bool>([this, done = std::move(done)](auto) {
    setServerStatus({});
    if (done) done();
  }));
}

// `done` runs in each case: without a connection, after a failure and after a dropped list, and in
// all of these the former list stays. A caller that needs to know whether it is fresh cannot tell
// from `done`.
void EngineModel::refreshDatabases(std::function<void()> done) {
  auto connection = this->connection();
  if (!connection) {  // the list stays as it is
    if (done) done();
    return;
  }
  std::weak_ptr<kit::GraphConnection> asked = connection;  // not owned: the reply waits in the connection's queue
  connection->databases(onGui<std::vector<std::string>>([this, asked, done = std::move(done)](auto names) {
    // A list that answers after a switch of target (a server's reply still
    // on the wire on the way back to this computer) is the old target's:
    // taken as the current one's, its names would pass every read's guard
    // and this computer's engine would make the databases they name.
    const auto from = asked.lock();
    // The lock fails when the asked connection is gone, and the comparison catches one that still
    // lives but is no longer current.
    if (!from || from != this->connection()) {
      qCInfo(engineLog, "databases: a list from the previous target, dropped");
    } else if (names) {
      // "default" is listed even before it exists only for this computer's app-owned folder.
      setDatabases(toQStringList(remoteTarget_ ? *names : kit::DefaultDatabase::listed(*names, appOwnsData_)));
      qCInfo(engineLog, "databases: %s", qUtf8Printable(databases_.join(QLatin1Char(','))));
    } else {
      qCCritical(engineLog, "listing databases failed: %s", names.error().describe().c_str());
    }
    if (done) done();
  }));
}

// Checks in order: a dial to wait for, an open connection, a listed database; only then is the
// statement remembered and sent. Refusals come back through `done` as an outcome holding an error,
// so the caller has one path for all of them.
void EngineModel::run(QString statement, QString database, bool remember, std::function<void(QueryOutcome)> done,
                      std::function<bool()> wanted) {
  const QString query = statement.trimmed();
  // Copied at the start and put into each outcome, so the caller can tell which target the answer
  // belongs to after a switch.
  const auto target = remoteTarget_;
  // A server whose connection broke is dialled again first (also after
  // such a dial failed: the server may be back by now); a run asked for
  // while a dial to the server goes (a connect or that redial, with its
  // listing of the databases) waits for it.
  if (target && !remote_ && redialOnRun_ && !currentDial()) reconnect();
  // Asked after the reconnect above, so that a dial begun there is found and waited for as well.
  if (PendingDial* going = target ? currentDial() : nullptr) {
    return going->waiters.push_back([this, statement = std::move(statement), database = std::move(database), remember,
                                     target, done = std::move(done), wanted = std::move(wanted)]() mutable {
      // A run no longer wanted after the wait ends here without a call to `done`. Only the waiting
      // path asks; a run that can go ahead at once is not checked.
      if (wanted && !wanted()) return;
      // Open now, or a newer dial to the same server (a second connect to
      // it) overtook this one: the run goes on, or waits for that dial.
      if (remoteTarget_ == target && (remote_ || currentDial()))
        return run(std::move(statement), std::move(database), remember, std::move(done), std::move(wanted));
      // Not open after the dial: said with why, when the kit said (the dial
      // failed, or the new connection broke at once); another target's
      // caller drops it.
      const auto failure = remoteTarget_ == target && remoteFailure_ ? *remoteFailure_ : kit::Error::closed();
      done(QueryOutcome{statement.trimmed(), database, std::unexpected(failure), {}, target});
    });
  }
  auto connection = this->connection();
  // Without a target this means that no engine is open here.
  if (!connection) return done(QueryOutcome{query, database, std::unexpected(kit::Error::closed()), {}, target});
  if (!databases_.contains(database))
    return done(QueryOutcome{
        query, database,
        std::unexpected(kit::Error::adminFailed(kit::FailureMessage::unknownDatabase(database.toStdString()))), {},
        target});
  // Comes after the refusals and before the query: a statement for an unknown database leaves no
  // trace in the history, while one the engine rejects is kept and can be corrected.
  if (remember) this->remember(query);
  const auto start = clock_.now();
  connection->query(query.toStdString(), database.toStdString(),
                    onGui<std::string>([this, query, database, start, target, done = std::move(done)](auto answer) {
                      // What a write changed (even one that failed part way)
                      // is read again by every section that shows the data.
                      if (looksLikeWrite(query)) {
                        // The schemas are dropped before the signal, so that a section which reads
                        // again in its slot does not get the old ones.
                        invalidateSchemas(database);
                        ++dataRevision_;
                        emit dataRevisionChanged();
                      }
                      const auto duration = clock_.now() - start;
                      done(QueryOutcome{query, database, std::move(answer),
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(duration), target});
                    }));
}

// Moves a repeated statement to the front instead of listing it twice: with a, b, c remembered, b
// again gives b, a, c. The oldest fall off the end beyond the limit.
void EngineModel::remember(const QString& text) {
  QStringList history = history_;
  history.removeAll(text);
  history.prepend(text);
  while (history.size() > kHistoryLimit) history.removeLast();
  settings_.setValue(kHistoryKey, toStdVector(history));
  if (history == history_) return;
  history_ = std::move(history);
  emit historyChanged();
}

// A plain, case-sensitive search for step names, not a parse. A read that merely holds such a word
// in a string also counts as a write, which costs one extra reload; "properties(" does not match
// "property(".
bool EngineModel::looksLikeWrite(QStringView text) {
  static constexpr std::u16string_view kWriteWords[] = {u"addV", u"addE", u"property(", u"drop(", u"sideEffect"};
  for (const auto word : kWriteWords) {
    if (text.contains(QStringView(word.data(), static_cast<qsizetype>(word.size())))) return true;
  }
  return false;
}

// Counts vertices, then edges, in two separate queries, so a write between them can show in one
// count only. There are no partial totals: if either query or either number fails, the answer is
// none.
void EngineModel::totals(QString database, std::function<void(std::optional<Totals>)> done) {
  auto connection = this->connection();
  if (!connection || !databases_.contains(database)) return done(std::nullopt);
  const auto name = database.toStdString();
  connection->query(
      "g.V().count()", name, onGui<std::string>([this, connection, name, done = std::move(done)](auto vertices) {
        if (!vertices) return done(std::nullopt);
        // Uses the captured connection and not the current one, so both counts come from the same
        // target even if the model switches in between.
        connection->query("g.E().count()", name,
                          onGui<std::string>([vertices = *vertices, done](auto edges) {
                            if (!edges) return done(std::nullopt);
                            // The engine answers with text; a reply that is not a bare integer
                            // gives no totals.
                            const auto v = parseCount(vertices);
                            const auto e = parseCount(*edges);
                            if (!v || !e) return done(std::nullopt);
                            done(Totals{*v, *e});
                          }));
      }));
}

void EngineModel::createDatabase(QString name, std::function<void(kit::Result<void>)> done) {
  auto connection = this->connection();
  if (!connection) return done(std::unexpected(kit::Error::closed()));
  connection->createDatabase(name.toStdString(), onGui<void>([this, name, done = std::move(done)](auto created) {
                               if (created) qCInfo(engineLog, "created database %s", qUtf8Printable(name));
                               // The list is refreshed before `done`, because run() refuses a name
                               // that is not listed and the caller may want to use the new
                               // database at once. The result passed on is that of the creation,
                               // not of the listing.
                               refreshDatabases([done, created] { done(created); });
                             }));
}

void EngineModel::deleteDatabase(QString name, std::function<void(kit::Result<void>)> done) {
  auto connection = this->connection();
  if (!connection) return done(std::unexpected(kit::Error::closed()));
  connection->deleteDatabase(name.toStdString(), onGui<void>([this, name, done = std::move(done)](auto deleted) {
                               if (deleted) {
                                 qCInfo(engineLog, "deleted database %s", qUtf8Printable(name));
                                 // Raised only when the database is really gone; a refused
                                 // deletion changed no data.
                                 ++dataRevision_;
                                 emit dataRevisionChanged();
                               }
                               // Asked for after a failure too, and `done` waits for it but still
                               // reports the result of the deletion.
                               refreshDatabases([done, deleted] { done(deleted); });
                             }));
}

void EngineModel::indexes(QString database, std::function<void(kit::Result<std::vector<kit::IndexEntry>>)> done) {
  auto connection = this->connection();
  if (!connection) return done(std::unexpected(kit::Error::closed()));
  // A name the target does not list (a server's database still selected
  // after the switch back) is refused: naming it to this computer's engine
  // would make it.
  if (!databases_.contains(database))
    return done(std::unexpected(
        kit::Error::adminFailed(kit::FailureMessage::unknownDatabase(database.toStdString()))));
  connection->indexes(database.toStdString(), onGui<std::vector<kit::IndexEntry>>(std::move(done)));
}

void EngineModel::addIndex(QString database, QString elementType, QString label, QString propertyKey,
                           bool allowBackfill, std::function<void(kit::Result<void>)> done) {
  auto connection = this->connection();
  if (!connection) return done(std::unexpected(kit::Error::closed()));
  connection->addIndex(database.toStdString(), elementType.toStdString(), label.toStdString(),
                       propertyKey.toStdString(), allowBackfill, onGui<void>(std::move(done)));
}

QString EngineModel::fileTransferRefusal() {
  return tr("Files are not imported or exported for a server: the path would name a file on the server's machine.");
}

void EngineModel::exportDatabase(QString database, QString file, std::function<void(kit::Result<void>)> done) {
  // Checked before the engine, since an engine of this computer may be open while a server is the
  // target; the caller then hears the real reason.
  if (!offersFileTransfer()) return done(std::unexpected(kit::Error::adminFailed(fileTransferRefusal().toStdString())));
  auto engine = engine_;
  if (!engine) return done(std::unexpected(kit::Error::closed()));
  engine->exportDatabase(database.toStdString(), file.toStdString(), onGui<void>(std::move(done)));
}

void EngineModel::importDatabase(QString database, QString file,
                                 std::function<void(kit::Result<kit::ImportCounts>)> done) {
  if (!offersFileTransfer()) return done(std::unexpected(kit::Error::adminFailed(fileTransferRefusal().toStdString())));
  auto engine = engine_;
  if (!engine) return done(std::unexpected(kit::Error::closed()));
  engine->importDatabaseCounted(
      database.toStdString(), file.toStdString(),
      onGui<kit::ImportCounts>([this, database, done = std::move(done)](kit::Result<kit::ImportCounts> imported) {
        // A failed import may have kept part of the file: the data changed
        // either way.
        invalidateLabelCache(database);
        // Follows the dropping of the cached labels and comes before `done`, so sections are told
        // to read again before the caller reports the import.
        ++dataRevision_;
        emit dataRevisionChanged();
        done(std::move(imported));
      }));
}

// Finds both ends by name, so their vertices must exist before the statement runs. The arguments
// go in unescaped and must hold no single quote. For Ada, Grace and "knows" the statement ends in
// addE('knows').from('a').to('b') followed by `extra`.
QString EngineModel::sampleEdge(const QString& from, const QString& to, const QString& label, const QString& extra) {
  return QStringLiteral("g.V().has('name','%1').as('a').V().has('name','%2').as('b').addE('%3').from('a').to('b')%4")
      .arg(from, to, label, extra);
}

// Gives 8 vertex statements (4 people, 2 teams, 2 cities) and then 12 edge statements. The order
// matters, because each edge looks up its ends by name.
QStringList EngineModel::sampleGraphStatements() {
  QStringList statements;
  const std::pair<const char*, QStringList> vertices[] = {
      {"person", {"Ada", "Grace", "Linus", "Barbara"}},
      {"team", {"Platform", "Product"}},
      {"city", {"Lisbon", "Austin"}},
  };
  for (const auto& [label, names] : vertices) {
    for (const auto& name : names)
      statements.append(QStringLiteral("g.addV('%1').property('name','%2')").arg(QLatin1String(label), name));
  }
  // The year goes in without quotes and is stored as a number; the role is quoted text.
  auto since = [](int year) { return QStringLiteral(".property('since',%1)").arg(year); };
  auto role = [](const char* r) { return QStringLiteral(".property('role','%1')").arg(QLatin1String(r)); };
  statements << sampleEdge("Ada", "Grace", "knows", since(2016)) << sampleEdge("Grace", "Linus", "knows", since(2019))
             << sampleEdge("Linus", "Barbara", "knows", since(2021)) << sampleEdge("Barbara", "Ada", "knows", since(2018))
             << sampleEdge("Ada", "Platform", "member_of", role("lead"))
             << sampleEdge("Grace", "Platform", "member_of", role("engineer"))
             << sampleEdge("Linus", "Product", "member_of", role("designer"))
             << sampleEdge("Barbara", "Product", "member_of", role("lead"))
             << sampleEdge("Platform", "Lisbon", "based_in", {}) << sampleEdge("Product", "Austin", "based_in", {})
             << sampleEdge("Ada", "Lisbon", "lives_in", since(2015))
             << sampleEdge("Barbara", "Austin", "lives_in", since(2020));
  return statements;
}

// Sends the statements one at a time, each after the reply to the one before, since the edges need
// the vertices already written. The first failure ends the run with its error; what was written
// before it stays.
void EngineModel::loadSampleGraph(QString database, std::function<void(kit::Result<void>)> done) {
  auto engine = engine_;
  if (!engine) return done(std::unexpected(kit::Error::closed()));
  auto statements = std::make_shared<QStringList>(sampleGraphStatements());
  // The step owns no reference to itself; each pending completion keeps it alive.
  auto step = std::make_shared<std::function<void(int)>>();
  *step = [this, engine, database, statements, weakStep = std::weak_ptr(step), done](int index) {
    // The index runs from 0, so being equal to the size means that the last statement has been
    // answered: with 20 statements, the call with 20 finishes.
    if (index == statements->size()) {
      invalidateLabelCache(database);
      ++dataRevision_;
      emit dataRevisionChanged();
      return done({});
    }
    engine->query(statements->at(index).toStdString(), database.toStdString(),
                  onGui<std::string>([step = weakStep.lock(), index, done](auto written) {
                    if (!written) return done(std::unexpected(written.error()));
                    (*step)(index + 1);
                  }));
  };
  (*step)(0);
}

// Turns an error into a sentence for the screen. Kinds that carry an error name get it explained,
// kinds that carry a ready sentence are passed on as they are, and a kind without a case falls
// back to the kit's own description.
QString EngineModel::describeForUser(const kit::Error& error) {
  switch (error.kind()) {
    case kit::Error::Kind::connectionFailed: {
      // The server's address is not known here: the sentence names none.
      // What to do about a broken connection is the banner's to say, with
      // its Reconnect.
      const QString reason = QString::fromStdString(error.text());
      // Asked first, since a connection that broke shares its kind with one that was never made
      // and needs another sentence.
      if (brokeConnection(error)) return brokenConnectionText(reason);
      if (reason == QLatin1String("AuthenticationFailed")) return connectionFailureMessage(reason, {}, 0);
      return tr("Couldn't connect to the server (%1).").arg(reason);
    }
    case kit::Error::Kind::adminFailed: return QString::fromStdString(error.text());
    case kit::Error::Kind::closed: return QString::fromUtf8(kit::FailureMessage::noConnection);
    case kit::Error::Kind::openFailed:
      return tr("The engine could not open the data folder %1.").arg(QString::fromStdString(error.text()));
    case kit::Error::Kind::anotherEngineServing:
      return tr("Another engine in this app is already serving.");
    case kit::Error::Kind::queryFailed:
      // The statement's error may come with a detail, which goes into the sentence; with no text
      // there is nothing to explain and a fixed sentence is used.
      return error.text().empty()
                 ? tr("The statement failed.")
                 : QString::fromStdString(kit::errorSentence(error.text(), error.detail(), "the statement failed"));
    case kit::Error::Kind::documentFailed:
      // The engine's refusal: an error name, or its own sentence.
      if (error.text().empty()) return tr("The engine gave no answer about the document. Try again.");
      // A text that is no error name is already a sentence and would only be spoiled by a second
      // wording.
      if (!kit::isErrorName(error.text())) return QString::fromStdString(error.text());
      return QString::fromStdString(kit::errorSentence(error.text(), {}, "the document request failed"));
    case kit::Error::Kind::serveFailed:
    case kit::Error::Kind::mcpFailed: return startFailureSentence(error);
    case kit::Error::Kind::executeFailed:
      return tr("The engine couldn't carry out the change, and nothing of it was kept. Try again. (executeFailed)");
    default: return QString::fromStdString(error.describe());
  }
}

// Goes from the special to the general: no answer in time, no reason given, a bare name or ready
// sentence, a refused access, then any other named error. The order matters, as the later branches
// rely on a text and a leading name being there.
QString EngineModel::startFailureSentence(const kit::Error& error) {
  const bool server = error.kind() == kit::Error::Kind::serveFailed;
  const QString what = server ? tr("The server couldn't start") : tr("The assistant endpoint couldn't start");
  // The start codes of the engine's C interface: 3 a failure with its
  // reason, 4 no answer within about 10 s.
  if (error.code() == 4)
    return tr("%1: it didn't answer within about 10 seconds. Try again; if it happens again, restart the app. "
              "(StartTimeout)")
        .arg(what);
  // With no text the number is the only clue left, so it is shown.
  if (error.text().empty()) return tr("%1. Try again. (code %2)").arg(what).arg(error.code());
  const QString text = QString::fromStdString(error.text());
  const std::string name(kit::leadingErrorName(error.text()));
  if (name.empty()) {
    // A name without an explanation, or the engine's own sentence.
    if (kit::isErrorName(error.text()))
      return tr("%1. Try again; if it happens again, restart the app. (%2)").arg(what, text);
    return tr("%1: %2").arg(what, text);
  }
  // Most often the port: listening below 1024 takes rights the app does
  // not have. The databases' files are the other place it can meet.
  if (name == "AccessDenied")
    return tr("%1: this computer didn't allow it the port or the workspace's files. Choose a port from 1024 up in "
              "Settings (lower ones are kept for the system), or check that you may write the workspace folder. "
              "(AccessDenied)")
        .arg(what);
  const auto sentence = kit::describeErrorName(name, error.text());
  QString happened = QString::fromStdString(sentence.happened);
  // The sentence follows a colon, so its first letter is lowered: "Port taken" would read "The
  // server couldn't start: port taken". An empty string has no first letter to change, hence the
  // check.
  if (!happened.isEmpty()) happened[0] = happened[0].toLower();
  // All four values go into one arg() call, which fills the places in a single pass; chained calls
  // could take a "%2" inside the engine's text for a place of their own.
  return tr("%1: %2 %3 %4")
      .arg(what, happened, QString::fromStdString(sentence.remedy), QString::fromStdString(sentence.code));
}

}  // namespace ostrel::app
