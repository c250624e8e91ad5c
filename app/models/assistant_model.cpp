#include "app/models/assistant_model.h"

#include <QDir>
#include <QLoggingCategory>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "app/models/access_token.h"
#include "app/models/engine_model.h"
#include "app/models/gui_completion.h"
#include "app/platform/secret_store.h"
#include "kit/documents/pdf_text.h"
#include "kit/engine/mcp_activity.h"
#include "kit/workspace/knowledge.h"
#include "kit/workspace/workspace_registry.h"

namespace ostrel::app {

Q_LOGGING_CATEGORY(assistantLog, "ostrel.desktop.assistant")

namespace {

constexpr std::string_view kPortKey = "mcpPort";
constexpr const char* kSecretService = "ostrel.desktop.secret";
// Whether the secret store holds the app's access token, as far as the app
// knows: true once the store gave it or kept it, false once keeping it
// failed. A launch asks the store at most once: with true, a read that
// finds none meets a keyring left locked and writes nothing over the token
// kept there; with false there is nothing to read, and only the write is
// made. Absent (kept by an older app, or never): read, then write.
constexpr std::string_view kTokenInStoreKey = "accessTokenInStore";

bool isTokenForm(const QString& token) {
  if (token.size() != 64) return false;
  return std::ranges::all_of(token, [](QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
  });
}

std::vector<std::string> toStd(const QStringList& list) {
  std::vector<std::string> result;
  for (const auto& item : list) result.push_back(item.toStdString());
  return result;
}

QStringList toQt(const std::vector<std::string>& list) {
  QStringList result;
  for (const auto& item : list) result.append(QString::fromStdString(item));
  return result;
}

// A text with its line breaks, tabs and NULs made visible.
QString visible(QString text) {
  text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
  text.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
  text.replace(QLatin1Char('\t'), QStringLiteral("\\t"));
  text.replace(QChar(u'\0'), QStringLiteral("\\0"));
  return text;
}

QString sortKey(const std::optional<QString>& path) {
  return path ? path->normalized(QString::NormalizationForm_C) : QString();
}

// Runs `body` for the indexes 0 .. count-1, each after the previous one
// called its `next`; then `end`. A body that does not call `next` ends the
// run there.
using StepBody = std::function<void(std::size_t index, std::function<void()> next)>;
void runEach(std::shared_ptr<StepBody> body, std::size_t index, std::size_t count, std::function<void()> end) {
  if (index == count) return end();
  (*body)(index, [body, index, count, end = std::move(end)]() mutable { runEach(body, index + 1, count, std::move(end)); });
}

}  // namespace

AssistantModel::AssistantModel(kit::SettingsStore& settings, EngineModel& engine, SecretStore* secrets,
                               QObject* parent)
    : QObject(parent), settings_(settings), engine_(engine), secrets_(secrets) {
  if (const auto value = settings_.value(kPortKey)) {
    if (const auto* port = std::get_if<std::int64_t>(&*value); port && *port >= 1 && *port <= 65535)
      mcpPort_ = static_cast<quint16>(*port);
  }
  readToken();
}

AssistantModel::~AssistantModel() {
  if (watcher_) watcher_->stop();
}

// --- token

// The stored token is read at launch; none stored makes one that is kept
// only when the endpoint first starts (keepToken), so a launch never writes
// to the secret service unasked (a desktop without a keyring would ask for a
// new keyring's password). A store that fails to read never leads to a new
// token written over the stored one: this session runs with a token of its
// own, and the notice says so. Nor does a store that gives none although it
// held the token before: its keyring stayed locked, and a write would only
// ask to unlock it a second time in the same launch.
void AssistantModel::readToken() {
  auto made = [this](std::optional<SecretError> readProblem, bool lockedSinceKept) {
    auto token = makeAccessToken();
    if (!token) {
      tokenProblem_ = token.error();
    } else {
      setToken(*token);
      tokenKept_ = false;
      if (readProblem && readProblem->kind == SecretError::Kind::unavailable) {
        // Nothing to keep it in: writing is not even tried.
        tokenKeepTried_ = true;
        tokenProblem_ = tr("No secret service is running, so the access token is not kept: it changes at every "
                           "launch, and assistants must be given the new command after each one.");
      } else if (readProblem && readProblem->kind == SecretError::Kind::refused) {
        tokenKeepTried_ = true;  // the stored token may still be there
        tokenProblem_ = tr("The secret service refused to give the stored access token (its keyring stayed locked), "
                           "so this session uses a new one: assistants set up before get no answer until they are "
                           "given the new command. The stored token is left as it is for the next launch.");
      } else if (readProblem) {
        tokenKeepTried_ = true;  // the stored token may still be there
        tokenProblem_ = tr("The secret service did not give the stored access token (%1). This session uses a new "
                           "token: assistants set up before get no answer until they are given the new command.")
                            .arg(readProblem->message);
      } else if (lockedSinceKept) {
        tokenKeepTried_ = true;  // the kept token is left for the next launch
        tokenProblem_ = tr("The secret service gave no access token, although one was kept there: its keyring may be "
                           "locked. This session uses a new token: assistants set up before get no answer until they "
                           "are given the new command. The kept token is left as it is for the next launch.");
      }
    }
    updateNotice();
    tokenRead_ = true;
    auto waiting = std::move(afterTokenRead_);
    afterTokenRead_.clear();
    for (auto& then : waiting) then();
  };
  if (!secrets_) return made(std::nullopt, false);
  const auto record = settings_.value(kTokenInStoreKey);
  const bool* inStore = record ? std::get_if<bool>(&*record) : nullptr;
  if (inStore && !*inStore) return made(std::nullopt, false);
  secrets_->read(QString::fromLatin1(kSecretService), QString::fromLatin1(kAccessTokenAccount),
                 [guard = QPointer<AssistantModel>(this), made,
                  keptBefore = inStore && *inStore](auto stored) mutable {
                   if (!guard) return;
                   if (stored && *stored && isTokenForm(**stored)) {
                     guard->setToken(**stored);
                     guard->tokenKept_ = true;
                     guard->settings_.setValue(kTokenInStoreKey, true);
                     guard->tokenRead_ = true;
                     auto waiting = std::move(guard->afterTokenRead_);
                     guard->afterTokenRead_.clear();
                     for (auto& then : waiting) then();
                     return;
                   }
                   made(stored ? std::nullopt : std::optional<SecretError>(stored.error()),
                        stored && !stored->has_value() && keptBefore);
                 });
}

void AssistantModel::keepToken(std::function<void()> done) {
  if (tokenKept_ || tokenKeepTried_ || !secrets_ || token_.isEmpty()) return done();
  tokenKeepTried_ = true;
  secrets_->write(QString::fromLatin1(kSecretService), QString::fromLatin1(kAccessTokenAccount), token_,
                  [guard = QPointer<AssistantModel>(this), token = token_, done = std::move(done)](auto written) {
                    if (!guard) return;
                    guard->tokenKeptAs(token, written ? std::nullopt : std::optional(written.error().message));
                    done();
                  });
}

void AssistantModel::tokenKeptAs(const QString& token, std::optional<QString> failure) {
  settings_.setValue(kTokenInStoreKey, !failure);
  if (token != token_) return;  // a newer token has its own write
  tokenKept_ = !failure;
  // Said as it stands now: the token is already in use (a launch that read
  // none made it, or the user asked for it), so assistants given an
  // earlier one are locked out today, not from the next launch on.
  if (failure)
    tokenProblem_ = tr("The access token in use now could not be kept in the secret service (%1). Assistants set up "
                       "with an earlier token get no answer until they are given the new command, and the token "
                       "changes again at the next launch.")
                        .arg(*failure);
  else
    tokenProblem_.clear();
  updateNotice();
}

void AssistantModel::whenTokenRead(std::function<void()> then) {
  if (tokenRead_) return then();
  afterTokenRead_.push_back(std::move(then));
}

void AssistantModel::setToken(QString token) {
  if (token_ == token) return;
  token_ = std::move(token);
  emit tokenChanged();
}

void AssistantModel::makeNewToken(std::function<void()> done) {
  auto token = makeAccessToken();
  const bool running = mcpStatus_.state == MCPStatus::State::running;
  if (!token) {
    // The old token was to be replaced: without a new one there is none,
    // and no endpoint that accepts the old one.
    tokenProblem_ = token.error();
    setToken({});
    updateNotice();
    if (running) return stopMCP(std::move(done));
    return finish(done);
  }
  tokenProblem_.clear();
  updateNotice();
  setToken(*token);
  // Asked for: written at once, and a failure is said.
  tokenKept_ = false;
  tokenKeepTried_ = false;
  keepToken([] {});
  if (!running) return finish(done);
  stopMCP([this, done = std::move(done)]() mutable { startMCP(std::move(done)); });
}

QString AssistantModel::commandLine() const {
  return QStringLiteral("claude mcp remove --scope user ostreldb 2>/dev/null; "
                        "claude mcp add --scope user --transport http ostreldb http://127.0.0.1:%1"
                        " --header \"Authorization: Bearer %2\"")
      .arg(QString::number(mcpPort_), token_);
}

QString AssistantModel::maskedCommandLine() const {
  QString masked = commandLine();
  if (!token_.isEmpty()) masked.replace(token_, QString(12, QChar(0x2022)));
  return masked;
}

// --- settings

void AssistantModel::setStatus(MCPStatus status) {
  if (mcpStatus_ == status) return;
  mcpStatus_ = std::move(status);
  emit mcpStatusChanged();
}

void AssistantModel::setFreshness(std::optional<kit::RAGFreshness> freshness) {
  if (freshness_ == freshness) return;
  freshness_ = freshness;
  emit freshnessChanged();
}

void AssistantModel::setSkippedNotice(QString notice) {
  if (skippedNotice_ == notice) return;
  skippedNotice_ = std::move(notice);
  emit skippedNoticeChanged();
}

void AssistantModel::setWorkspace(std::optional<kit::Workspace> workspace) {
  if (workspace_ == workspace) return;
  workspace_ = std::move(workspace);
  emit workspaceChanged();
}

void AssistantModel::saveManifest(kit::Workspace changed) {
  [[maybe_unused]] auto saved = changed.save();  // a failure keeps the value in memory
  setWorkspace(std::move(changed));
}

void AssistantModel::setMcpEnabled(bool enabled) {
  if (workspace_) settings_.setValue(kit::WorkspaceRegistry::settingsKey("mcpEnabled", workspace_->id()), enabled);
  if (mcpEnabled_ == enabled) return;
  mcpEnabled_ = enabled;
  emit mcpEnabledChanged();
}

void AssistantModel::setMcpPort(quint16 port) {
  if (port == 0) return;
  settings_.setValue(kPortKey, std::int64_t{port});
  if (mcpPort_ == port) return;
  mcpPort_ = port;
  emit mcpPortChanged();
}

void AssistantModel::setRagDatabase(QString name) {
  if (ragDatabase_ == name) return;
  ragDatabase_ = std::move(name);
  emit ragDatabaseChanged();
  if (loadingWorkspace_ || !workspace_) return;
  auto changed = *workspace_;
  changed.manifest.brainDatabase = ragDatabase_.toStdString();
  saveManifest(std::move(changed));
}

void AssistantModel::setDataSources(QStringList names) {
  if (dataSources_ == names) return;
  dataSources_ = std::move(names);
  emit dataSourcesChanged();
  if (loadingWorkspace_ || !workspace_) return;
  auto changed = *workspace_;
  changed.manifest.dataSources = toStd(dataSources_);
  saveManifest(std::move(changed));
}

// --- life cycle

void AssistantModel::load(kit::Workspace workspace) {
  loadingWorkspace_ = true;
  ++loadGeneration_;
  setWorkspace(workspace);
  setRagDatabase(QString::fromStdString(workspace.manifest.brainDatabase));
  setDataSources(toQt(workspace.manifest.dataSources));
  bool enabled = false;
  if (const auto value = settings_.value(kit::WorkspaceRegistry::settingsKey("mcpEnabled", workspace.id()))) {
    if (const auto* flag = std::get_if<bool>(&*value)) enabled = *flag;
  }
  setMcpEnabled(enabled);
  bookmarks_.clear();
  details_.clear();
  loadFolders();
  accessFolders();
  if (memoryCounts_) {
    memoryCounts_.reset();
    emit memoryCountsChanged();
  }
  setFreshness(std::nullopt);
  loadingWorkspace_ = false;
}

void AssistantModel::startIfEnabled(std::function<void()> done) {
  if (workspace_ && workspace_->manifest.ragEnabled && mcpEnabled_) return startMCP(std::move(done));
  finish(done);
}

QString AssistantModel::startFailureText(const kit::Error& error, quint16 port) {
  if (error.kind() == kit::Error::Kind::mcpFailed && error.text() == "AddressInUse")
    return tr("Port %1 is already in use. Choose another port.").arg(port);
  return error.kind() == kit::Error::Kind::mcpFailed ? EngineModel::startFailureSentence(error)
                                                      : EngineModel::describeForUser(error);
}

bool AssistantModel::breaksEntryList(const QString& text) {
  return std::ranges::any_of(text, [](QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t') || c == QChar(u'\0');
  });
}

void AssistantModel::updateNotice() {
  if (!tokenProblem_.isEmpty() && tokenProblem_ != loggedTokenProblem_) {
    qCWarning(assistantLog).noquote() << tokenProblem_;
    loggedTokenProblem_ = tokenProblem_;
  }
  if (tokenProblem_ != toldTokenProblem_) {
    toldTokenProblem_ = tokenProblem_;
    emit tokenNoticeChanged();
  }
  QStringList parts;
  if (!tokenProblem_.isEmpty()) parts.append(tokenProblem_);
  auto list = [](const QStringList& items) {
    QStringList shown;
    for (const auto& item : items) shown.append(QStringLiteral("“%1”").arg(visible(item)));
    return shown.join(QStringLiteral(", "));
  };
  if (!skippedFolders_.isEmpty())
    parts.append(tr("Left out for assistants, because their paths hold a line break or a tab: %1.")
                     .arg(list(skippedFolders_)));
  if (!skippedSources_.isEmpty())
    parts.append(tr("Data sources left out, because their names hold a line break or a tab: %1.")
                     .arg(list(skippedSources_)));
  setSkippedNotice(parts.join(QLatin1Char(' ')));
}

void AssistantModel::startMCP(std::function<void()> done) {
  if (!workspace_ || !workspace_->manifest.ragEnabled ||
      (mcpStatus_.state != MCPStatus::State::stopped && mcpStatus_.state != MCPStatus::State::failed))
    return finish(done);
  setStatus({MCPStatus::State::starting, 0, {}});
  whenTokenRead([this, done = std::move(done)]() mutable {
    keepToken([this, done = std::move(done)]() mutable { launchMCP(std::move(done)); });
  });
}

// Starts the engine's endpoint once the token is read (and kept).
void AssistantModel::launchMCP(std::function<void()> done) {
  if (token_.isEmpty()) {
    setStatus({MCPStatus::State::failed, 0,
               tokenProblem_.isEmpty() ? tr("There is no access token.") : tokenProblem_});
    return finish(done);
  }
  kit::McpStartOptions options;
  options.port = mcpPort_;
  options.token = token_.toStdString();
  options.ragDatabase = ragDatabase_.toStdString();
  skippedSources_.clear();
  for (const auto& source : dataSources_) {
    if (source == ragDatabase_) continue;
    if (breaksEntryList(source)) {
      skippedSources_.append(source);
      continue;
    }
    options.sources.push_back(source.toStdString());
  }
  options.folders = toStd(accessFolders());  // also updates the notice
  options.workspace = workspace_ ? workspace_->manifest.name : std::string();
  // The assistant reads PDF files through the kit's own text reader; the
  // server's texts name the app as where notes appear.
  options.textExtractor = &pdfTextExtractor;
  options.host = "OstrelDB Desktop";
  const QStringList watched = accessedFolders_;
  const quint16 port = options.port;
  auto fail = [this, port, done](const kit::Error& error) {
    setStatus({MCPStatus::State::failed, 0, startFailureText(error, port)});
    finish(done);
  };
  auto engine = engine_.localEngine();
  if (!engine) return fail(kit::Error::closed());
  auto start = [this, engine, options = std::move(options), watched, port, fail, done]() mutable {
    engine->startMCP(std::move(options),
                     onGuiThread<void>(this, [this, watched, port, fail, done](kit::Result<void> started) {
                       if (!started) return fail(started.error());
                       setStatus({MCPStatus::State::running, port, {}});
                       restartWatcher(watched);
                       probeFreshness(done);
                     }));
  };
  const std::string brain = ragDatabase_.toStdString();
  engine->databases(onGuiThread<std::vector<std::string>>(
      this, [this, engine, brain, start = std::move(start), fail](auto names) mutable {
        if (!names) return fail(names.error());
        if (std::ranges::find(*names, brain) != names->end()) return start();
        engine->createDatabase(brain, onGuiThread<void>(this, [this, start = std::move(start), fail](auto made) mutable {
                                 if (!made) return fail(made.error());
                                 engine_.refreshDatabases([start = std::move(start)]() mutable { start(); });
                               }));
      }));
}

void AssistantModel::restartWatcher(const QStringList& paths) {
  if (watcher_) watcher_->stop();
  watcher_ = std::make_unique<kit::FolderWatcher>(
      toStd(paths), kit::FolderWatcher::kAppLatency, [guard = QPointer<AssistantModel>(this)] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard] {
              if (guard) guard->probeFreshness();
            },
            Qt::QueuedConnection);
      });
  watcher_->start();
}

void AssistantModel::stopMCP(std::function<void()> done) {
  if (watcher_) {
    watcher_->stop();
    watcher_.reset();
  }
  setFreshness(std::nullopt);
  auto engine = engine_.localEngine();
  if (!engine) {
    setStatus({});
    return finish(done);
  }
  engine->stopMCP(onGuiThread<bool>(this, [this, done = std::move(done)](auto) {
    setStatus({});
    finish(done);
  }));
}

void AssistantModel::setRAGEnabled(bool enabled, std::function<void()> done) {
  const bool current = workspace_ && workspace_->manifest.ragEnabled;
  if (current == enabled) return finish(done);
  if (!loadingWorkspace_ && workspace_) {
    auto changed = *workspace_;
    changed.manifest.ragEnabled = enabled;
    saveManifest(std::move(changed));
  }
  if (enabled) return startIfEnabled(std::move(done));
  stopMCP(std::move(done));
}

bool AssistantModel::usesDatabase(const QString& name) const {
  if (!workspace_ || !workspace_->manifest.ragEnabled) return false;
  return name == ragDatabase_ || dataSources_.contains(name);
}

void AssistantModel::databaseRenamed(const QString& from, const QString& to) {
  if (from == ragDatabase_) setRagDatabase(to);
  const auto at = dataSources_.indexOf(from);
  if (at < 0) return;
  auto sources = dataSources_;
  sources[at] = to;
  setDataSources(std::move(sources));
}

// --- document folders

void AssistantModel::loadFolders() {
  if (bookmarks_.empty() && workspace_) {
    const auto value = settings_.value(kit::WorkspaceRegistry::settingsKey("folders", workspace_->id()));
    const auto* data = value ? std::get_if<kit::SettingsData>(&*value) : nullptr;
    const auto list = data ? nlohmann::json::parse(data->bytes.begin(), data->bytes.end(), nullptr, false)
                           : nlohmann::json();
    const bool readable = list.is_array() && std::ranges::all_of(list, [](const auto& item) { return item.is_object(); });
    if (readable) {
      for (const auto& item : list) {
        const auto bookmark = item.find("bookmark");
        if (bookmark == item.end() || !bookmark->is_string()) continue;
        const auto decoded = QByteArray::fromBase64Encoding(
            QByteArray::fromStdString(bookmark->template get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) continue;
        const QUuid id = QUuid::createUuid();
        bookmarks_[id] = Bookmark(decoded.decoded.begin(), decoded.decoded.end());
        const auto detail = item.find("detail");
        details_[id] = detail != item.end() && detail->is_string() && detail->template get<std::string>() == "Light"
                           ? FolderDetail::light
                           : FolderDetail::full;
      }
    }
  }
  std::vector<RAGFolder> folders;
  for (const auto& [id, bookmark] : bookmarks_) {
    const auto detail = details_.find(id);
    folders.push_back({id, bookmark, detail == details_.end() ? FolderDetail::full : detail->second,
                       resolveBookmark(bookmark)});
  }
  std::ranges::stable_sort(folders, [](const RAGFolder& a, const RAGFolder& b) {
    return sortKey(a.path).toUcs4() < sortKey(b.path).toUcs4();
  });
  if (folders_ == folders) return;
  folders_ = std::move(folders);
  emit foldersChanged();
}

void AssistantModel::saveFolders() {
  if (!workspace_) return;
  auto list = nlohmann::json::array();
  for (const auto& [id, bookmark] : bookmarks_) {
    const auto detail = details_.find(id);
    const bool light = detail != details_.end() && detail->second == FolderDetail::light;
    const QByteArray bytes(reinterpret_cast<const char*>(bookmark.data()), static_cast<qsizetype>(bookmark.size()));
    list.push_back({{"bookmark", bytes.toBase64().toStdString()}, {"detail", light ? "Light" : "Full"}});
  }
  const auto text = list.dump();
  settings_.setValue(kit::WorkspaceRegistry::settingsKey("folders", workspace_->id()),
                     kit::SettingsData{{text.begin(), text.end()}});
}

void AssistantModel::addFolder(QString folder) {
  const auto bookmark = makeBookmark(folder);
  if (!bookmark) return;
  const QString path = QDir::cleanPath(folder);
  if (breaksEntryList(path)) {
    skippedFolders_ = {path};
    updateNotice();
    return;
  }
  for (const auto& listed : folders_) {
    if (listed.path && *listed.path == path) return;
  }
  const QUuid id = QUuid::createUuid();
  bookmarks_[id] = *bookmark;
  details_[id] = FolderDetail::full;
  saveFolders();
  loadFolders();
  folderEdited();
}

void AssistantModel::removeFolder(QUuid id) {
  bookmarks_.erase(id);
  details_.erase(id);
  saveFolders();
  loadFolders();
  folderEdited();
}

void AssistantModel::setDetail(FolderDetail detail, QUuid id) {
  if (!bookmarks_.contains(id)) return;
  if (const auto it = details_.find(id); it != details_.end() && it->second == detail) return;
  details_[id] = detail;
  saveFolders();
  loadFolders();
  folderEdited();
}

void AssistantModel::folderEdited() {
  // After the edit has returned; reads the status when it runs.
  QTimer::singleShot(0, this, [this] {
    if (mcpStatus_.state == MCPStatus::State::running) return stopMCP([this] { startMCP(); });
    accessFolders();
  });
}

void AssistantModel::releaseFolderAccess() { accessedFolders_.clear(); }

QStringList AssistantModel::accessFolders() {
  releaseFolderAccess();
  skippedFolders_.clear();
  QStringList entries;
  for (const auto& folder : folders_) {
    const auto path = resolveBookmark(folder.bookmark);
    if (!path || !startFolderAccess(*path)) continue;
    if (breaksEntryList(*path)) {
      skippedFolders_.append(*path);
      continue;
    }
    accessedFolders_.append(*path);
    entries.append(folder.detail == FolderDetail::light ? QStringLiteral("light\t") + *path : *path);
  }
  updateNotice();
  return entries;
}

// --- counts, freshness, reset

std::int64_t AssistantModel::readCount(std::string_view answer) {
  const auto text = QString::fromUtf8(answer.data(), static_cast<qsizetype>(answer.size())).trimmed().toStdString();
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return 0;
  if (digits.front() == '-' && digits.size() == 1) return 0;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return 0;
  return value;
}

QStringList AssistantModel::memoryCountScripts() {
  return {QStringLiteral("g.V().hasLabel('%1').count()").arg(QString::fromUtf8(kit::Knowledge::kMemoryLabel)),
          QStringLiteral("g.V().hasLabel('Document').count()"),
          QStringLiteral("g.V().hasLabel('Document').has('status', 'complete').count()"),
          QStringLiteral("g.V().hasLabel('Section').count()"),
          QStringLiteral("g.V().hasLabel('Concept').count()"),
          QStringLiteral("g.E().hasLabel('rag_related').count()")};
}

void AssistantModel::count(QString script, QString database, std::function<void(std::int64_t)> done) {
  auto engine = engine_.localEngine();
  if (!engine) return done(0);
  // Read-only: counting a brain that does not exist yet must not make it
  // (the engine answers an error, counted 0).
  engine->queryReadOnly(script.toStdString(), database.toStdString(),
                        onGuiThread<std::string>(this, [done = std::move(done)](kit::Result<std::string> answer) {
                          done(answer ? readCount(*answer) : 0);
                        }));
}

void AssistantModel::refreshMemoryCounts(std::function<void()> done) {
  auto results = std::make_shared<std::vector<std::int64_t>>();
  auto body = std::make_shared<StepBody>(
      [this, results, scripts = memoryCountScripts(), database = ragDatabase_](std::size_t index, auto next) {
        count(scripts[static_cast<qsizetype>(index)], database, [results, next](std::int64_t value) {
          results->push_back(value);
          next();
        });
      });
  runEach(body, 0, 6, [this, results, done = std::move(done)] {
    const auto& r = *results;
    const MemoryCounts counts{r[0], r[1], r[2], r[3], r[4], r[5]};
    if (memoryCounts_ != counts) {
      memoryCounts_ = counts;
      emit memoryCountsChanged();
    }
    finish(done);
  });
}

QByteArray AssistantModel::probeBody() {
  return QByteArrayLiteral(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rag_list_documents","arguments":{}}})");
}

void AssistantModel::probeFreshness(std::function<void()> done) {
  if (mcpStatus_.state != MCPStatus::State::running) return finish(done);
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(mcpStatus_.port);
  url.setPath(QStringLiteral("/"));
  if (!url.isValid()) return finish(done);
  if (!network_) {
    network_ = new QNetworkAccessManager(this);
    // The request carries the token: it never goes through a proxy.
    network_->setProxy(QNetworkProxy::NoProxy);
  }
  QNetworkRequest request(url);
  request.setTransferTimeout(15000);
  request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + token_.toUtf8());
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  auto muted = std::make_shared<kit::MCPActivity::Suppression>("rag_list_documents");
  QNetworkReply* reply = network_->post(request, probeBody());
  connect(reply, &QNetworkReply::finished, this, [this, reply, muted, done = std::move(done)]() mutable {
    reply->deleteLater();
    const QByteArray body = reply->readAll();
    muted.reset();
    const auto error = reply->error();
    const bool transport = error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
    if (transport || body.isEmpty()) return finish(done);
    const auto document = QJsonDocument::fromJson(body);
    const auto result = document.object().value(QStringLiteral("result"));
    const auto content = result.toObject().value(QStringLiteral("content")).toArray();
    if (!document.isObject() || !result.isObject() || content.isEmpty() ||
        !std::ranges::all_of(content, [](const QJsonValue& item) { return item.isObject(); }))
      return finish(done);
    const auto text = content.first().toObject().value(QStringLiteral("text"));
    if (!text.isString()) return finish(done);
    setFreshness(kit::RAGFreshness::fromListDocumentsJSON(text.toString().toStdString()));
    finish(done);
  });
}

void AssistantModel::resetKnowledge(std::function<void(Outcome)> done) {
  const bool wasRunning = mcpStatus_.state == MCPStatus::State::running;
  auto failed = [this, wasRunning, done](const kit::Error& error) {
    const QString text = EngineModel::describeForUser(error);
    if (!wasRunning) return done(std::unexpected(text));
    startMCP([done, text] { done(std::unexpected(text)); });
  };
  auto body = std::make_shared<StepBody>([this, failed](std::size_t index, std::function<void()> next) {
    auto engine = engine_.localEngine();
    if (!engine || engine_.remoteTarget()) return failed(kit::Error::closed());
    engine->execute(std::string(kit::Knowledge::kResetScripts[index]), ragDatabase_.toStdString(),
                    onGuiThread<void>(this, [failed, next](kit::Result<void> ran) {
                      if (!ran) return failed(ran.error());
                      next();
                    }));
  });
  auto run = [this, body, wasRunning, done] {
    runEach(body, 0, kit::Knowledge::kResetScripts.size(), [this, wasRunning, done] {
      setFreshness(std::nullopt);
      refreshMemoryCounts([this, wasRunning, done] {
        if (!wasRunning) return done({});
        startMCP([done] { done({}); });
      });
    });
  };
  if (!wasRunning) return run();
  stopMCP(run);
}

}  // namespace ostrel::app
