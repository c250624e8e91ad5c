#pragma once
// AssistantModel: the assistant endpoint of the open workspace — the Model
// Context Protocol server the engine runs on 127.0.0.1 so that AI
// assistants can read the brain database, the databases offered to them
// read-only and the user's document folders.
//
// It keeps the endpoint's settings: the port ("mcpPort", global), the
// access token (secret store, account "mcp-token"; "accessTokenInStore"
// records that the store held it, so a launch that finds none there does
// not write over it and ask to unlock a keyring twice), the per-workspace
// switch ("workspace.<ID>.mcpEnabled") and document folders
// ("workspace.<ID>.folders"), and the brain database and data sources of
// the workspace's manifest. It starts, stops and restarts the endpoint
// through this computer's engine, counts what the brain holds, asks the
// running endpoint how fresh its documents are, and builds the command line
// that registers the endpoint with Claude Code (shown masked, copied whole,
// never run by the app).
//
// The token is 64 lower-case hexadecimal digits from the kernel's secure
// random source; a stored token of any other form is replaced. When the
// random source fails there is no token and the endpoint does not start.
// Folder paths and data-source names holding a line feed, carriage return,
// tab or NUL are never handed to the engine (it takes them one per line):
// they are left out and named in skippedNotice().
//
// GUI thread only. The long operations chain engine completions; `done`
// runs at their end.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/platform/folder_bookmark.h"
#include "kit/engine/error.h"
#include "kit/workspace/folder_watcher.h"
#include "kit/workspace/settings_store.h"
#include "kit/workspace/workspace.h"

class QNetworkAccessManager;

namespace ostrel::app {

class EngineModel;
class SecretStore;

// How deeply a document folder is read.
enum class FolderDetail { full, light };

// One document folder of the workspace.
struct RAGFolder {
  QUuid id;  // new each time the list is read from the settings; never stored
  Bookmark bookmark;
  FolderDetail detail = FolderDetail::full;
  std::optional<QString> path;  // none when the bookmark no longer resolves
  friend bool operator==(const RAGFolder&, const RAGFolder&) = default;
};

class AssistantModel : public QObject {
  Q_OBJECT

 public:
  struct MCPStatus {
    enum class State { running, failed, stopped, starting };
    State state = State::stopped;
    quint16 port = 0;  // running: the port it was started on
    QString message;   // failed: the text for the user
    friend bool operator==(const MCPStatus&, const MCPStatus&) = default;
  };

  struct MemoryCounts {
    std::int64_t memoryNodes = 0;
    std::int64_t documents = 0;
    std::int64_t complete = 0;
    std::int64_t sections = 0;
    std::int64_t concepts = 0;
    std::int64_t relations = 0;
    friend bool operator==(const MemoryCounts&, const MemoryCounts&) = default;
  };

  static constexpr quint16 kDefaultPort = 8765;

  // Reads the port and the token (making and storing a new token when none
  // of the right form is stored); opens and starts nothing. Without a
  // secret store the token lives in memory only.
  AssistantModel(kit::SettingsStore& settings, EngineModel& engine, SecretStore* secrets = nullptr,
                 QObject* parent = nullptr);
  ~AssistantModel() override;

  // --- state
  const MCPStatus& mcpStatus() const { return mcpStatus_; }
  // Empty while it is being read, and when none could be made.
  const QString& token() const { return token_; }
  const std::vector<RAGFolder>& folders() const { return folders_; }
  const std::optional<kit::Workspace>& workspace() const { return workspace_; }
  bool mcpEnabled() const { return mcpEnabled_; }
  void setMcpEnabled(bool enabled);
  quint16 mcpPort() const { return mcpPort_; }
  void setMcpPort(quint16 port);  // 0 is refused
  const QString& ragDatabase() const { return ragDatabase_; }
  void setRagDatabase(QString name);
  const QStringList& dataSources() const { return dataSources_; }
  void setDataSources(QStringList names);
  const std::optional<MemoryCounts>& memoryCounts() const { return memoryCounts_; }
  const std::optional<kit::RAGFreshness>& freshness() const { return freshness_; }
  // Names the folders and data sources the last start left out, or why
  // there is no token; empty when there is nothing to say.
  const QString& skippedNotice() const { return skippedNotice_; }
  // Why the access token in use is not the one kept in the secret store,
  // or is not kept there (what assistants set up before now meet); empty
  // when there is nothing to say. Also part of skippedNotice().
  const QString& tokenNotice() const { return tokenProblem_; }

  // The command line that registers the endpoint with Claude Code, from
  // mcpPort and the token; the header is one double-quoted shell word.
  QString commandLine() const;
  // The same with the token masked, for showing.
  QString maskedCommandLine() const;

  // --- life cycle
  // Makes the workspace the current one; starts and stops nothing.
  void load(kit::Workspace workspace);
  void startIfEnabled(std::function<void()> done = {});
  // Outcome in mcpStatus(). Nothing unless a workspace with document
  // knowledge is loaded and the endpoint is stopped or failed.
  void startMCP(std::function<void()> done = {});
  void stopMCP(std::function<void()> done = {});
  void setRAGEnabled(bool enabled, std::function<void()> done = {});
  void makeNewToken(std::function<void()> done = {});
  bool usesDatabase(const QString& name) const;
  void databaseRenamed(const QString& from, const QString& to);

  // --- document folders
  void loadFolders();
  void saveFolders();
  // Paths holding a line break, tab or NUL are refused (skippedNotice).
  void addFolder(QString folder);
  void removeFolder(QUuid id);
  void setDetail(FolderDetail detail, QUuid id);
  // The folder entries for the engine: a path, or "light", a tab and a path.
  QStringList accessFolders();
  void releaseFolderAccess();

  // --- freshness and memory counts
  void refreshMemoryCounts(std::function<void()> done = {});
  // One POST of rag_list_documents to 127.0.0.1 at the running port.
  void probeFreshness(std::function<void()> done = {});
  using Outcome = std::expected<void, QString>;
  void resetKnowledge(std::function<void(Outcome)> done);
  // The six count statements, in MemoryCounts order.
  static QStringList memoryCountScripts();
  // The probe's JSON-RPC request body (compact).
  static QByteArray probeBody();
  // A trimmed bare decimal integer; 0 otherwise.
  static std::int64_t readCount(std::string_view answer);
  // True for a text the engine could not take as one line entry.
  static bool breaksEntryList(const QString& text);
  // The failure text of a start: the port-in-use sentence, else the
  // error's description.
  static QString startFailureText(const kit::Error& error, quint16 port);

 signals:
  void mcpStatusChanged();
  void tokenChanged();
  void foldersChanged();
  void workspaceChanged();
  void mcpEnabledChanged();
  void mcpPortChanged();
  void ragDatabaseChanged();
  void dataSourcesChanged();
  void memoryCountsChanged();
  void freshnessChanged();
  void skippedNoticeChanged();
  void tokenNoticeChanged();

 private:
  void setStatus(MCPStatus status);
  void setToken(QString token);
  void setFreshness(std::optional<kit::RAGFreshness> freshness);
  void setSkippedNotice(QString notice);
  void updateNotice();
  void setWorkspace(std::optional<kit::Workspace> workspace);
  void saveManifest(kit::Workspace changed);
  void readToken();
  void whenTokenRead(std::function<void()> then);
  // Writes the token to the secret store once, unless it came from there;
  // a failure goes into the notice. `done` runs either way.
  void keepToken(std::function<void()> done);
  void tokenKeptAs(const QString& token, std::optional<QString> failure);
  void launchMCP(std::function<void()> done);
  void folderEdited();
  void restartWatcher(const QStringList& paths);
  void count(QString script, QString database, std::function<void(std::int64_t)> done);

  kit::SettingsStore& settings_;
  EngineModel& engine_;
  SecretStore* secrets_;
  MCPStatus mcpStatus_;
  QString token_;
  QString tokenProblem_;  // why there is no token, or why it is not kept
  QString loggedTokenProblem_;
  QString toldTokenProblem_;  // as tokenNoticeChanged last told it
  bool tokenRead_ = false;
  bool tokenKept_ = false;       // the secret store holds this token
  bool tokenKeepTried_ = false;  // written once already (or must not be)
  std::vector<std::function<void()>> afterTokenRead_;
  std::vector<RAGFolder> folders_;
  std::optional<kit::Workspace> workspace_;
  bool mcpEnabled_ = false;
  quint16 mcpPort_ = kDefaultPort;
  QString ragDatabase_ = QStringLiteral("brain");
  QStringList dataSources_;
  bool loadingWorkspace_ = false;
  std::map<QUuid, Bookmark> bookmarks_;
  std::map<QUuid, FolderDetail> details_;
  std::optional<MemoryCounts> memoryCounts_;
  std::optional<kit::RAGFreshness> freshness_;
  std::unique_ptr<kit::FolderWatcher> watcher_;
  QStringList accessedFolders_;
  QString skippedNotice_;
  QStringList skippedFolders_;
  QStringList skippedSources_;
  QNetworkAccessManager* network_ = nullptr;
  std::uint64_t loadGeneration_ = 0;
};

}  // namespace ostrel::app
