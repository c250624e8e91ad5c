#pragma once
// EngineModel: the app's one model of what it works with — the engine in
// this process over the workspace's data folder, the state and settings of
// its network server, the database list and the console history.
//
// Lives on the GUI thread. Every engine call goes through the kit (never the
// engine's C functions) and its completion hops back to the GUI thread as a
// queued call; the GUI thread never waits on the engine. Operations take the
// connection once, at their start, and check their guards only then.
//
// Settings it owns (in the SettingsStore): "serverPort" (1..65535, default
// 8080), "serverAllInterfaces" (false), "serveOnLaunch" (true),
// "consoleHistory" (at most 50 statements, newest first).
//
// The log ("ostrel.desktop.engine") names folders, ports and databases; it
// never holds a statement's text, a password or a token.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/models/local_engine.h"
#include "app/models/password_state.h"
#include "app/models/remote_target.h"
#include "app/models/saved_connection.h"
#include "app/platform/secret_store.h"
#include "app/platform/clock.h"
#include "kit/engine/error.h"
#include "kit/engine/graph_connection.h"
#include "kit/documents/document_collection.h"
#include "kit/documents/document_place.h"
#include "kit/documents/note.h"
#include "kit/graph/graph_data.h"
#include "kit/graph/label_schema.h"
#include "kit/workspace/database_rename.h"
#include "kit/workspace/settings_store.h"

namespace ostrel::app {

// One statement's run, as the console and the finder read it.
struct QueryOutcome {
  QString query;     // the statement as sent: trimmed at both ends
  QString database;  // as the caller gave it
  kit::Result<std::string> result = std::unexpected(kit::Error::closed());
  std::chrono::nanoseconds duration{0};
  // The saved server it ran on; none for this computer's engine.
  std::optional<QUuid> target;
};

class EngineModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(EngineState engineState READ engineState NOTIFY engineStatusChanged)
  Q_PROPERTY(QString engineMessage READ engineMessage NOTIFY engineStatusChanged)
  Q_PROPERTY(ServerState serverState READ serverState NOTIFY serverStatusChanged)
  Q_PROPERTY(QString serverStatusText READ serverStatusText NOTIFY serverStatusChanged)
  Q_PROPERTY(QString dataDirectory READ dataDirectory NOTIFY dataDirectoryChanged)
  Q_PROPERTY(int port READ port NOTIFY portChanged)
  Q_PROPERTY(bool allInterfaces READ allInterfaces WRITE setAllInterfaces NOTIFY allInterfacesChanged)
  Q_PROPERTY(bool serveOnLaunch READ serveOnLaunch WRITE setServeOnLaunch NOTIFY serveOnLaunchChanged)
  Q_PROPERTY(QStringList databases READ databases NOTIFY databasesChanged)
  Q_PROPERTY(QStringList history READ history NOTIFY historyChanged)
  Q_PROPERTY(int noteRevision READ noteRevision NOTIFY noteRevisionChanged)

 public:
  enum class EngineState { opening, open, failed };
  Q_ENUM(EngineState)
  enum class ServerState { stopped, starting, serving, failed };
  Q_ENUM(ServerState)

  struct ServerStatus {
    ServerState state = ServerState::stopped;
    quint16 port = 0;            // serving: the port of that start
    bool allInterfaces = false;  // serving: whether it listens beyond loopback
    QString message;             // failed: the sentence for the user
    bool operator==(const ServerStatus&) const = default;
  };
  struct Totals {
    std::int64_t vertices = 0;
    std::int64_t edges = 0;
    bool operator==(const Totals&) const = default;
  };

  enum class ElementKind { vertex, edge };
  struct LabelCount {
    QString label;
    std::int64_t count = 0;
    bool operator==(const LabelCount&) const = default;
  };
  // Counts per label, largest first; with a failure the counts are empty.
  struct LabelCountsOutcome {
    std::vector<LabelCount> counts;
    std::optional<QString> failure;
    bool operator==(const LabelCountsOutcome&) const = default;
  };
  // One entry per target and database, valid while the totals match.
  struct LabelCache {
    Totals totals;
    std::optional<LabelCountsOutcome> vertex;
    std::optional<LabelCountsOutcome> edge;
    std::map<std::string, kit::LabelSchema> schemas;  // "vertex:<label>", "edge:<label>"
  };

  static constexpr int kHistoryLimit = 50;
  static constexpr int kSchemaSampleSize = 200;
  static constexpr quint16 kDefaultPort = 8080;

  // lost: the connection that was open broke (the server closed it, or
  // stopped answering); it is let go, the list stays, and the next run or
  // reconnect() dials the server again.
  enum class RemoteState { connecting, connected, failed, lost };

  // Reads the settings and the saved connections; opens nothing. Without a
  // secret store no password is read or kept.
  EngineModel(kit::SettingsStore& settings, EngineOpener opener, const Clock& clock, SecretStore* secrets = nullptr,
              RemoteOpener remoteOpener = kitRemoteOpener(), QObject* parent = nullptr);
  ~EngineModel() override;

  // The app's own data folder: $XDG_DATA_HOME/OstrelDB, else
  // ~/.local/share/OstrelDB. Not created here.
  static QString defaultDataDirectory();

  // --- state
  EngineState engineState() const { return engineState_; }
  QString engineMessage() const { return engineMessage_; }
  const ServerStatus& serverStatus() const { return serverStatus_; }
  ServerState serverState() const { return serverStatus_.state; }
  // "Stopped", "Starting…", "Serving on localhost:8080", or the failure text.
  QString serverStatusText() const;
  // Why the last start kept loopback although all interfaces were asked; empty otherwise.
  QString serverNotice() const { return serverNotice_; }
  QString dataDirectory() const { return dataDirectory_; }
  bool appOwnsData() const { return appOwnsData_; }
  bool hasEngine() const { return engine_ != nullptr; }
  QStringList databases() const { return databases_; }
  // The database the sections work on (Console, Explore, Find, Documents
  // and their pickers): one choice for all of them, kept under
  // "console.database" (default "default"). Setting a new name stores it
  // and tells every section through chosenDatabaseChanged.
  static constexpr const char* kChosenDatabaseKey = "console.database";
  QString chosenDatabase() const;
  void setChosenDatabase(const QString& name);
  QStringList history() const { return history_; }
  std::int64_t dataRevision() const { return dataRevision_; }

  // --- server settings, written to the store on every assignment
  int port() const { return port_; }
  // Refuses 0 and values outside 1..65535 (false; nothing changes).
  bool setPort(int port);
  bool allInterfaces() const { return allInterfaces_; }
  void setAllInterfaces(bool on);
  bool serveOnLaunch() const { return serveOnLaunch_; }
  void setServeOnLaunch(bool on);

  // --- engine life cycle
  // Opens the engine over `dataDirectory` (made when missing), refreshes the
  // database list, then starts the server when serveOnLaunch is on. With an
  // engine already open nothing happens. `done` runs after all of it.
  void open(QString dataDirectory, bool appOwnsData, std::function<void()> done = {});
  // Detaches the engine, closes it (which stops its servers and closes its
  // databases) and sets the server stopped. `done` runs once the engine is
  // closed, at once without an engine.
  void shutdown(std::function<void()> done = {});

  // --- server control
  // Serves the chosen database on the port: all interfaces only when the
  // setting is on and the database has users (the server then requires a
  // login); otherwise loopback, with serverNotice() saying why.
  void startServer(std::function<void()> done = {});
  void stopServer(std::function<void()> done = {});

  // --- targets and saved connections (engine_model_connections.cpp)
  // The current target: none for this computer's engine, else a saved connection's id.
  std::optional<QUuid> remoteTarget() const { return remoteTarget_; }
  RemoteState remoteState() const { return remoteState_; }
  // Why the target is not connected (failed, lost); after a cancelled
  // password prompt, that the user cancelled it and what is known of the
  // password, as it stands now.
  QString remoteMessage() const;
  const std::vector<SavedConnection>& connections() const { return connections_; }
  // "This Computer", or the saved connection's name.
  QString targetName() const;
  // The name of the connection `target` names: "This Computer", the saved
  // server's name, or "a server no longer saved".
  QString targetName(const std::optional<QUuid>& target) const;
  // The sentence for a run on a server that failed because the server
  // could not be reached (its connection broke, a dial to it failed, or
  // none was open), with what to do; none for every other failure.
  // Once the server is connected again, it says what happened and that the
  // query can run again.
  std::optional<QString> unreachedServerText(const QueryOutcome& outcome) const;
  // Whether `outcome` ran on the current server and its connection is
  // open now (a failure to reach it has been mended since).
  bool serverIsBack(const QueryOutcome& outcome) const {
    return outcome.target && outcome.target == remoteTarget_ && remote_ && remoteState_ == RemoteState::connected;
  }
  // Closes any remote connection, then connects to `saved`. The stored
  // password is sent only when the connection has a user name; a
  // connection with a user name is never dialled without a password. A
  // connect overtaken by a newer one (or by a return to this computer) is
  // closed and discarded when it completes.
  void connectTo(SavedConnection saved, std::function<void()> done = {});
  // The same, asking for the password without going to the secret store
  // first (the user asked to type it: the store already gave none).
  void connectTypingPassword(SavedConnection saved, std::function<void()> done = {});
  // Whether the current target's last connect ended because the user
  // cancelled the password prompt; remoteMessage() then says so, with the
  // password's sentence, and Type Password… is what connects.
  bool passwordCancelled() const;
  // Asked for the password of a connection with a user name when the secret
  // store cannot give it (it refused, no secret service runs, or it holds
  // none, as a locked keyring whose unlock was cancelled answers): `problem`
  // is the store's sentence the first time in this session and empty after
  // that; `answer` gets the typed password, or none when the user cancels.
  // A typed password the server takes is kept for the session (as
  // keepPasswordForSession), so redialling after a lost connection does not
  // ask again. Without a prompt such a connect fails with the store's
  // sentence.
  using PasswordPrompt = std::function<void(const SavedConnection& saved, const QString& problem,
                                            std::function<void(std::optional<QString> password)> answer)>;
  void setPasswordPrompt(PasswordPrompt prompt) { passwordPrompt_ = std::move(prompt); }
  // Dials the current saved server again after its connection was lost,
  // keeping the target and the database list; runs asked for meanwhile
  // wait for it. Nothing happens without a remote target or while its
  // connection is open; while a dial to it goes, `done` waits for that
  // one. `done` runs once the dial has ended. A connection opened again
  // moves dataRevision on: what the sections read before the loss may no
  // longer hold.
  void reconnect(std::function<void()> done = {});
  // Lets go of the current server's connection while a statement that was
  // stopped still runs on it, and dials the server again at once: the
  // stopped statement finishes on the old connection (closed after it, its
  // answer dropped by whoever stopped it), while what runs next goes on the
  // new one instead of waiting behind it (a connection answers one request
  // after another). Keeps the target and the database list; runs asked for
  // meanwhile wait for the dial. Nothing happens on this computer or while
  // no connection to the server is open.
  void leaveStoppedRun();
  // Whether the next run on the current server dials it first (its
  // connection broke, or a dial to it is under way); after a connect that
  // failed, it is Retry that dials.
  bool dialsOnNextRun() const { return remoteTarget_ && !remote_ && (redialOnRun_ || currentDial()); }
  // Whether a failure of an operation on a server's connection means the
  // connection itself broke (the client cannot use it again).
  static bool brokeConnection(const kit::Error& error);
  // What happened when the connection to the server broke, with the
  // reason: "The server closed the connection (EndOfStream)."
  static QString brokenConnectionText(const QString& reason);
  // The same, with what to do: what the console and the banner say.
  static QString lostConnectionMessage(const QString& reason);
  // The server the app worked with when it last quit, which a launch does
  // not dial again: the app opens on this computer and says why until a
  // target is chosen or the notice is dismissed (engine_model_launch_notice.cpp).
  // None after a quit on this computer, or when that server is no longer saved.
  std::optional<QString> launchNotice() const;
  const SavedConnection* launchNoticeServer() const;
  void dismissLaunchNotice();
  // Back to this computer's engine.
  void useLocal(std::function<void()> done = {});
  void dropRemote(std::function<void()> done = {});
  // Inserts or replaces (by id) and saves the list. A given password is
  // kept only for a connection with a user name; a connection whose server,
  // user or login database changed loses its stored password unless one is
  // given. `done` gets the secret store's failure sentence, if any.
  void saveConnection(SavedConnection saved, std::optional<QString> password,
                      std::function<void(std::optional<QString> failure)> done = {});
  void deleteConnection(SavedConnection saved, std::function<void()> done = {});
  // A password the secret store did not keep, kept in memory until the app
  // quits (or the connection's login changes, it is deleted, or the server
  // refuses the password): connecting and testing use it before asking the
  // store. Never written anywhere.
  void keepPasswordForSession(const SavedConnection& saved, QString password);
  // Where the password of a saved connection is, as far as the app knows
  // without reading the secret store: what saving it and connecting with it
  // found, remembered across launches (SavedConnection::loadPasswordsInStore).
  // Unknown for a connection saved before the app kept that record, or
  // whose store would not say.
  enum class PasswordPlace { unknown, store, session, nowhere };
  PasswordPlace passwordPlace(const QUuid& id) const;
  // What can be said of the password of `saved` now: what the secret store
  // last answered for it in this session (a connect's or a test's read, a
  // save's write), else where the record says it is. Never reads the
  // store. passwordStatesChanged() tells when it may have changed.
  PasswordState passwordState(const SavedConnection& saved) const;
  // passwordSentence() of that state, for `saved`'s name.
  QString passwordText(const SavedConnection& saved) const;
  // Whether file import/export and snapshots are offered: not for a remote
  // target, whose paths would name files on the server's machine.
  bool offersFileTransfer() const { return !remoteTarget_; }
  static QString connectionFailureMessage(const QString& reason, const QString& host, quint16 port);
  // The same for a dial to `saved`; a dial that went out with TLS and met no
  // TLS server says so, and what to do.
  static QString dialFailureMessage(const QString& reason, const SavedConnection& saved);

  // --- connection editor support (engine_model_manage.cpp)
  // The kit's dial options for a saved connection: a host that is not this
  // machine goes over TLS with verification unless the user chose, for this
  // connection, to reach it unencrypted.
  static kit::RemoteOptions remoteOptions(const SavedConnection& saved, std::optional<QString> password);
  // Opens a throw-away connection to `edited` as typed, lists its databases
  // and closes it; `done` gets none on success, else the failure text. The
  // password is `typed` when given; otherwise the stored one, and only while
  // `edited` keeps the saved connection's server, user, login database and
  // encryption choice. A secret store that fails is reported, not skipped.
  void testConnection(SavedConnection edited, std::optional<QString> typed,
                      std::function<void(std::optional<QString> failure)> done);

  // --- reads and runs
  // The connection of the current target: this process's engine, the open
  // remote connection, or none (remote and not connected).
  std::shared_ptr<kit::GraphConnection> connection() const {
    if (remoteTarget_) return remote_;
    return engine_;
  }
  // The connection for reads and writes naming `database`: none for a name
  // the current target does not list (a server's database still shown after
  // the way back to this computer, whose engine would make a database it
  // is asked about).
  std::shared_ptr<kit::GraphConnection> connectionFor(const QString& database) const {
    return databases_.contains(database) ? connection() : nullptr;
  }
  void refreshDatabases(std::function<void()> done = {});
  // Runs one statement (trimmed) on `database`. With remember the statement
  // joins the history before it is sent. A write-looking statement empties
  // the cached schemas of its database and moves dataRevision on, whether it
  // succeeded or not. A run on a server waits for a dial to it that is
  // under way (a connect or a reconnect); on a server whose connection was
  // lost the server is dialled again first (reconnect()), until a dial
  // opens it again. When the connection is still not open after that, the
  // run fails with why (the dial's failure, or the break). `wanted`, when
  // given, is asked once such a wait ends: a statement its caller no
  // longer wants (a Run that was stopped meanwhile) is not sent, and
  // `done` is not called.
  void run(QString statement, QString database, bool remember, std::function<void(QueryOutcome)> done,
           std::function<bool()> wanted = {});
  // Puts `text` at the head of the history (once), keeps 50, and saves it.
  void remember(const QString& text);
  static bool looksLikeWrite(QStringView text);
  // g.V().count() and g.E().count() of a listed database; none on any failure.
  void totals(QString database, std::function<void(std::optional<Totals>)> done);

  // --- label counts and schemas (engine_model_labels.cpp)
  // Counts per label, cached per target and database while the database's
  // vertex and edge totals stay the same (two count statements instead of
  // a group count). Failed counts are never cached.
  void labelCounts(ElementKind kind, QString database, std::function<void(LabelCountsOutcome)> done);
  // Counts per label, uncached.
  void countLabels(ElementKind kind, QString database, std::function<void(LabelCountsOutcome)> done);
  // g.V().count() or g.E().count(): a bare number or [number]; none otherwise.
  void total(ElementKind kind, QString database, std::function<void(std::optional<std::int64_t>)> done);
  static bool labelCountOrder(const LabelCount& a, const LabelCount& b);
  // The schema of one label sampled from at most 200 elements; kept beside
  // the cached counts when an entry exists. None for a label holding both
  // quotation marks (no safe literal exists), an unlisted database, or an
  // unreadable answer.
  void schema(QString label, kit::LabelSchema::Kind kind, QString database,
              std::function<void(std::optional<kit::LabelSchema>)> done);
  void sampleSchema(QString label, kit::LabelSchema::Kind kind, QString database,
                    std::function<void(std::optional<kit::LabelSchema>)> done);
  // "g.V().hasLabel('<label>')" with the quote-choosing literal; none when
  // the label holds both kinds of quotation marks.
  static std::optional<QString> hasLabelScript(ElementKind kind, const QString& label);
  // Empties the cached schemas of `database` on the current target (counts stay).
  void invalidateSchemas(const QString& database);
  // Drops the cache entry of `database` on the current target.
  void invalidateLabelCache(const QString& database);
  const LabelCache* labelCacheEntry(const QString& database) const;

  // "<elementType>.<propertyKey>" of every index of a listed database;
  // empty on any failure.
  void indexedKeys(QString database, std::function<void(std::set<QString>)> done);
  // A sample of one label's elements, completed into a drawable graph; none
  // without a connection, for an unlisted database, a label holding both
  // kinds of quotation marks, or a failed read.
  void vertexSample(QString label, std::int64_t limit, QString database,
                    std::function<void(std::optional<kit::GraphData>)> done);
  void edgeSample(QString label, std::int64_t limit, QString database,
                  std::function<void(std::optional<kit::GraphData>)> done);
  // A stable colour slot per label for the current target and database,
  // kept in the settings under "labelSlotBook"; slot 8 when the palette of
  // 8 is full.
  static constexpr std::int64_t kPaletteSize = 8;
  kit::ColorSlots assignLabelSlots(const std::vector<std::string>& labels, const QString& database);

  // One named read: the answer, or none after logging the failure under
  // `operation` (never the statement's text).
  void answer(QString operation, QString query, QString database,
              std::function<void(std::optional<std::string>)> done);

  // --- notes and places (engine_model_notes.cpp)
  // A change counter: goes up after note writes so that views read notes
  // and counts again.
  int noteRevision() const { return noteRevision_; }
  void bumpNoteRevision();
  // The vertex the latest note change from a view concerned; only views set it.
  std::optional<std::int64_t> lastNoteTarget() const { return lastNoteTarget_; }
  void setLastNoteTarget(std::optional<std::int64_t> target);
  // The wall clock that stamps note writes (tests fix it).
  void setWallClock(std::function<kit::NoteTime()> now) { wallClock_ = std::move(now); }

  // The notes about a vertex, oldest first (ties by id), each targeting it.
  void notes(std::int64_t aboutVertex, QString database, std::function<void(std::vector<kit::Note>)> done);
  // The note with its new text, keeping the shown note's target; none when
  // the text cleans to nothing or the note is gone.
  void updateNote(kit::Note note, QString text, QString database,
                  std::function<void(std::optional<kit::Note>)> done);
  void setNoteDone(kit::Note note, bool done, QString database, std::function<void(bool answered)> finished);
  void deleteNote(kit::Note note, QString database, std::function<void(bool answered)> done);
  // Joins notes pinned to a document section, whose edge is gone, to that
  // section again, one after another; gives how many were joined.
  void reattachDetachedNotes(QString database, std::function<void(int)> done);
  void noteCounts(QString database, std::function<void(std::map<std::int64_t, std::int64_t>)> done);
  // The note-count answer read into a map; empty when unreadable.
  static std::map<std::int64_t, std::int64_t> noteCountsFromAnswer(std::string_view answer);
  // --- writing a new note (engine_model_add_note.cpp)
  // A new note of the user's about `targetID` (about nothing in particular
  // when absent), pinned to a section by `anchor` when given. On success the
  // note comes back with its target set, the database's schemas are
  // emptied, lastNoteTarget follows the target and noteRevision goes up;
  // otherwise none and nothing changes.
  void addNote(QString text, std::optional<std::int64_t> targetID, QString targetLabel,
               std::optional<kit::NoteAnchor> anchor, QString database,
               std::function<void(std::optional<kit::Note>)> done);
  static constexpr std::int64_t kPlacesLimit = 60;
  void places(std::int64_t vertex, QString label, QString database,
              std::function<void(std::vector<kit::DocumentPlace>)> done);

  // --- graph completion (engine_model_graph.cpp)
  // One statement's answer, or none when it failed; bound to one target and
  // database when made.
  using GraphQuery = std::function<void(QString statement, std::function<void(std::optional<std::string>)> done)>;
  // Query functions that drop failures silently and answer on the GUI thread.
  GraphQuery queryOn(std::shared_ptr<kit::GraphConnection> connection, QString database);
  GraphQuery queryReadOnlyOn(std::shared_ptr<LocalEngine> engine, QString database);
  static constexpr std::size_t kIncompleteVertexLimit = 500;
  static constexpr std::size_t kEdgelessVertexLimit = 500;
  static constexpr std::size_t kBareEdgeLimit = 1000;
  static constexpr std::size_t kIdsPerStatement = 200;
  // Reads what an answer's graph lacks: incomplete vertices, the edges of an
  // edgeless graph, then the properties of bare edges. None when the text
  // holds no graph; failed reads leave their part incomplete.
  static void completeGraph(std::string json, GraphQuery query, std::function<void(std::optional<kit::GraphData>)> done);
  static void completeBareEdges(std::shared_ptr<kit::GraphData> graph, GraphQuery query, std::function<void()> done);
  void completeGraphReadOnly(std::string json, std::shared_ptr<LocalEngine> engine, QString database,
                             std::function<void(std::optional<kit::GraphData>)> done);
  void graph(std::string answer, QString database, std::function<void(std::optional<kit::GraphData>)> done);
  // A vertex, its neighbours and its edges; read-only reads this computer's
  // engine whatever the target.
  void expand(std::int64_t vertex, QString database, bool readOnly,
              std::function<void(std::optional<kit::GraphData>)> done);
  struct RefreshedVertices {
    std::optional<kit::GraphData> graph;
    std::set<std::int64_t> missing;
  };
  void refreshVertices(std::vector<std::int64_t> ids, QString database,
                       std::function<void(std::optional<RefreshedVertices>)> done);

  // --- stored documents (engine_model_documents.cpp)
  // This computer's engine only; a remote target, no engine or an unlisted
  // database give empty lists and send nothing. Nothing is logged.
  static constexpr std::int64_t kDocumentPageSize = 50;
  void documentCollections(QString database, std::function<void(std::vector<kit::DocumentCollection>)> done);
  // None for a collection name holding both kinds of quotation marks.
  static std::optional<QString> documentPageScript(const QString& collection, std::int64_t offset);
  void documentPage(QString collection, std::int64_t offset, QString database,
                    std::function<void(std::vector<kit::DocumentSummary>)> done);
  // The document's JSON text as the engine gives it.
  void document(std::int64_t id, QString database, std::function<void(kit::Result<std::string>)> done);
  void document(QString key, QString value, QString database, std::function<void(kit::Result<std::string>)> done);
  // The document whose JSON shows `number` as its "_id". A store that
  // numbers its documents shows their number there (1 .. 2^48 - 1, below
  // every vertex id of such a store): the collections are asked for it in
  // the order given, the first that has it answers. Then, or in a store
  // that names documents by vertex id, the document of the vertex `number`,
  // as document(id) finds it. Fails as document(id) does.
  void documentByNumber(std::int64_t number, QStringList collections, QString database,
                        std::function<void(kit::Result<std::string>)> done);
  // Where the document whose JSON shows `number` as its "_id" is listed in
  // `collection`: its vertex id and how many of the collection's documents
  // come before it in documentPage()'s order. None when it is not there or
  // cannot be read.
  struct DocumentRow {
    std::int64_t id = 0;
    std::int64_t index = 0;
  };
  void documentRow(QString collection, std::int64_t number, QString database,
                   std::function<void(std::optional<DocumentRow>)> done);

  // --- sample graph
  // Writes four people, two teams, two cities and twelve edges into
  // `database` of this computer's engine (whatever the target), one
  // statement at a time, stopping at the first failure. On success the
  // database's label cache entry goes and dataRevision moves on.
  void loadSampleGraph(QString database, std::function<void(kit::Result<void>)> done);
  static QString sampleEdge(const QString& from, const QString& to, const QString& label, const QString& extra);
  static QStringList sampleGraphStatements();

  // --- administration
  void createDatabase(QString name, std::function<void(kit::Result<void>)> done);
  void deleteDatabase(QString name, std::function<void(kit::Result<void>)> done);
  void indexes(QString database, std::function<void(kit::Result<std::vector<kit::IndexEntry>>)> done);
  void addIndex(QString database, QString elementType, QString label, QString propertyKey, bool allowBackfill,
                std::function<void(kit::Result<void>)> done);
  // NDJSON export and import of a file on this computer. Refused for a
  // remote target (the path would name a file on the server's machine).
  void exportDatabase(QString database, QString file, std::function<void(kit::Result<void>)> done);
  // The import gives what it wrote; a failure that stopped it part way says
  // where, why and what stayed.
  void importDatabase(QString database, QString file, std::function<void(kit::Result<kit::ImportCounts>)> done);
  static QString fileTransferRefusal();
  // Puts a database of this computer's engine back as the snapshot holds it
  // (none: empty), with its indexes: one step, on a pool thread. Closed for
  // a remote target or without an engine.
  void restoreDatabase(QString database, std::optional<QString> snapshot, std::function<void(kit::Result<void>)> done);
  // Renames a database of this computer's engine by copying it through the
  // NDJSON file `through` (left in place), then refreshes the list. Closed
  // for a remote target or without an engine; a failure leaves the list.
  using RenameResult = std::expected<void, kit::RenameFailure<kit::Error>>;
  void renameDatabase(QString from, QString to, QString through, std::function<void(RenameResult)> done);

  // A user sentence for an error of an operation other than a database read:
  // what happened and what to do, with the engine's error name after them.
  static QString describeForUser(const kit::Error& error);
  // The sentence for a network server or assistant endpoint that failed to
  // start (serveFailed, mcpFailed).
  static QString startFailureSentence(const kit::Error& error);

  // --- workspaces and the assistant endpoint (engine_model_workspace.cpp)
  // This computer's engine while it is open, whatever the target.
  std::shared_ptr<LocalEngine> localEngine() const { return engine_; }
  // After the engine of a workspace closed: no databases, no data folder,
  // the engine "opening" (each signal only on a change).
  void resetWorkspaceState();

  // --- the console: graphs read off the GUI thread (engine_model_console.cpp)
  // completeGraph() of a graph already read from its answer.
  static void completeParsedGraph(kit::GraphData graph, GraphQuery query,
                                  std::function<void(std::optional<kit::GraphData>)> done);
  // graph() of a graph already read from an answer of `target` (none: this
  // computer): completed through the current connection; none without one
  // or for an unlisted database. Once another target is current it stays
  // as it was read: a database of the same name there is not the one the
  // answer came from.
  void graphFromParsed(kit::GraphData graph, QString database, std::optional<QUuid> target,
                       std::function<void(std::optional<kit::GraphData>)> done);

 signals:
  void engineStatusChanged();
  void serverStatusChanged();
  void dataDirectoryChanged();
  void portChanged();
  void allInterfacesChanged();
  void serveOnLaunchChanged();
  void databasesChanged();
  void chosenDatabaseChanged();
  void historyChanged();
  void targetChanged();
  void remoteStatusChanged();
  void launchNoticeChanged();
  void connectionsChanged();
  void passwordStatesChanged();
  void dataRevisionChanged();
  void noteRevisionChanged();
  void lastNoteTargetChanged();
  // A write-looking statement ran on this database.
  void schemasInvalidated(const QString& database);

 private:
  // Wraps `body` as a kit completion that runs on the GUI thread, and only
  // while this model lives.
  template <class T>
  kit::Completion<T> onGui(std::function<void(kit::Result<T>)> body);

  void setEngineStatus(EngineState state, QString message);
  void setServerStatus(ServerStatus status);
  void setDatabases(QStringList databases);
  // Records where a saved connection's password is (none: forgets it).
  void setPasswordPlace(const QUuid& id, std::optional<PasswordPlace> place);
  // What the secret store last answered for a saved connection's password
  // in this session; none forgets it (a changed login, a deleted server).
  enum class StoreAnswer { gave, gaveNone, unavailable, refused, failed };
  void noteStoreAnswer(const QUuid& id, std::optional<StoreAnswer> answer);
  static StoreAnswer storeAnswer(const SecretError& error);
  // A session password kept or dropped.
  void setSessionPassword(const QUuid& id, std::optional<QString> password);
  void serveOn(std::shared_ptr<LocalEngine> engine, quint16 port, QString bind, bool all, QString database,
               std::function<void()> done);

  kit::SettingsStore& settings_;
  PasswordPrompt passwordPrompt_;
  bool secretProblemSaid_ = false;
  std::map<QUuid, QString> sessionPasswords_;
  // store or nowhere, mirrored in the settings; session passwords are apart.
  std::map<QUuid, PasswordPlace> passwordPlaces_;
  std::map<QUuid, StoreAnswer> storeAnswers_;
  // The saved connection whose password prompt the user cancelled, while
  // its connect's failure stands.
  std::optional<QUuid> passwordCancelledFor_;
  EngineOpener opener_;
  const Clock& clock_;

  EngineState engineState_ = EngineState::opening;
  QString engineMessage_;
  ServerStatus serverStatus_;
  QString serverNotice_;
  QString dataDirectory_;
  bool appOwnsData_ = true;
  quint16 port_ = kDefaultPort;
  bool allInterfaces_ = false;
  bool serveOnLaunch_ = true;
  std::shared_ptr<LocalEngine> engine_;
  bool opening_ = false;
  QStringList databases_;
  QStringList history_;
  std::int64_t dataRevision_ = 0;
  int noteRevision_ = 0;
  std::optional<std::int64_t> lastNoteTarget_;
  std::function<kit::NoteTime()> wallClock_ = [] {
    return std::chrono::time_point_cast<kit::NoteTime::duration>(std::chrono::system_clock::now());
  };
  std::map<std::string, kit::ColorSlots> labelSlotBook_;
  void loadLabelSlotBook();  // key: "local/<db>" or "<UUID>/<db>"
  void sample(ElementKind kind, QString label, std::int64_t limit, QString database,
              std::function<void(std::optional<kit::GraphData>)> done);
  std::map<QString, LabelCache> labelCache_;  // key: labelCacheKey()
  QString labelCacheKey(const QString& database) const {
    // "local#<db>", or "remote(<UUID>)#<db>" for a saved server.
    return (remoteTarget_ ? QStringLiteral("remote(%1)").arg(remoteTarget_->toString(QUuid::WithoutBraces).toUpper())
                          : QStringLiteral("local")) +
           QStringLiteral("#") + database;
  }

  // answer() through `connection`: the steps of one operation go where its
  // first went, whatever the target has become meanwhile.
  void answerOn(std::shared_ptr<kit::GraphConnection> connection, QString operation, QString query, QString database,
                std::function<void(std::optional<std::string>)> done);

  void setRemoteStatus(RemoteState state, QString message);
  void setTarget(std::optional<QUuid> target);
  const SavedConnection* currentSaved() const;
  // Dials `saved` for the connect of `generation`; the connection opened is
  // watched, so that a break found by any operation marks it lost.
  // `askFirst`: the password is asked for without reading the store.
  void openRemote(SavedConnection saved, std::uint64_t generation, std::function<void()> done,
                  bool askFirst = false);
  void loseRemote(std::uint64_t generation, const kit::Error& error);
  // The dial of one connect or reconnect and what waits for it to end.
  struct PendingDial {
    std::uint64_t generation;
    std::vector<std::function<void()>> waiters;
  };
  // Dials `saved` for `generation` as the current dial; `done` and every
  // run asked for meanwhile go on once it has ended.
  void startDial(SavedConnection saved, std::uint64_t generation, std::function<void()> done, bool askFirst = false);
  // The dial under way for the current target, if any.
  PendingDial* currentDial() const;
  std::shared_ptr<PendingDial> dialling_;
  std::optional<kit::Error> remoteFailure_;  // why the target's connection is not open (a break or a failed dial)
  bool redialOnRun_ = false;                 // the connection broke and has not been opened again since
  SecretStore* secrets_;
  RemoteOpener remoteOpener_;
  std::optional<QUuid> remoteTarget_;
  RemoteState remoteState_ = RemoteState::connected;
  // The server of the last quit, read at launch; whether it was connected then.
  struct LastServer {
    QUuid id;
    bool connected = false;
  };
  std::optional<LastServer> lastServer_;
  void readLastTarget();
  void keepLastTarget();
  QString remoteMessage_;
  std::vector<SavedConnection> connections_;
  std::shared_ptr<RemoteTarget> remote_;
  std::uint64_t connectGeneration_ = 0;  // the latest connect; older completions are stale
};

template <class T>
kit::Completion<T> EngineModel::onGui(std::function<void(kit::Result<T>)> body) {
  // The pointer is made here, on the GUI thread; the completion may run on
  // the engine thread and only copies it.
  return [guard = QPointer<EngineModel>(this), body = std::move(body)](kit::Result<T> result) mutable {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, body = std::move(body), result = std::move(result)]() mutable {
          if (guard) body(std::move(result));
        },
        Qt::QueuedConnection);
  };
}

}  // namespace ostrel::app
