// EngineModel: renaming a database of this computer's engine. The kit's
// rename is a sequence of blocking engine calls (export, import, indexes,
// counts, delete); it runs on a pool thread that waits for each call, never
// on the GUI thread, and its result hops back like any other completion.
#include <QThreadPool>

#include "app/models/engine_log.h"
#include "app/models/engine_model.h"
#include "kit/engine/wait.h"
#include "kit/workspace/database_rename.h"

namespace ostrel::app {
namespace {

// The rename's engine operations over a connection, each waited for. Only
// ever used off the connection's own thread.
class WaitingOperations final : public kit::DatabaseOperations<kit::Error> {
 public:
  explicit WaitingOperations(std::shared_ptr<kit::GraphConnection> connection) : c_(std::move(connection)) {}

  // Turns a call with a completion into one that returns: waitFor supplies the done and hands back
  // what it was given. The other operations follow the same pattern.
  kit::Result<std::string> query(std::string_view script, std::string_view database) override {
    return kit::waitFor<std::string>(
        [&](auto done) { c_->query(std::string(script), std::string(database), std::move(done)); });
  }
  kit::Result<std::vector<std::string>> databases() override {
    return kit::waitFor<std::vector<std::string>>([&](auto done) { c_->databases(std::move(done)); });
  }
  kit::Result<std::vector<Index>> indexes(std::string_view database) override {
    auto entries = kit::waitFor<std::vector<kit::IndexEntry>>(
        [&](auto done) { c_->indexes(std::string(database), std::move(done)); });
    // The error goes back unchanged, so the caller sees the engine's own failure.
    if (!entries) return std::unexpected(entries.error());
    std::vector<Index> rows;
    // Only the element type and the property key are carried over from each entry.
    for (auto& entry : *entries) rows.push_back({std::move(entry.elementType), std::move(entry.propertyKey)});
    return rows;
  }
  kit::Result<void> createDatabase(std::string_view name) override {
    return kit::waitFor<void>([&](auto done) { c_->createDatabase(std::string(name), std::move(done)); });
  }
  kit::Result<void> deleteDatabase(std::string_view name) override {
    return kit::waitFor<void>([&](auto done) { c_->deleteDatabase(std::string(name), std::move(done)); });
  }
  kit::Result<void> addIndex(std::string_view database, std::string_view elementType, std::string_view label,
                             std::string_view propertyKey, bool allowBackfill) override {
    return kit::waitFor<void>([&](auto done) {
      c_->addIndex(std::string(database), std::string(elementType), std::string(label), std::string(propertyKey),
                   allowBackfill, std::move(done));
    });
  }
  kit::Result<void> exportDatabase(std::string_view name, const std::filesystem::path& file) override {
    return kit::waitFor<void>(
        [&](auto done) { c_->exportDatabase(std::string(name), file.string(), std::move(done)); });
  }
  kit::Result<void> importDatabase(std::string_view name, const std::filesystem::path& file) override {
    return kit::waitFor<void>(
        [&](auto done) { c_->importDatabase(std::string(name), file.string(), std::move(done)); });
  }

 private:
  std::shared_ptr<kit::GraphConnection> c_;
};

}  // namespace

void EngineModel::renameDatabase(QString from, QString to, QString through, std::function<void(RenameResult)> done) {
  // Refused at once when there is no local engine or a remote target is set. The failure is built
  // by position, in the second alternative, which here holds a kit::Error.
  if (!engine_ || remoteTarget_)
    return done(std::unexpected(kit::RenameFailure<kit::Error>(std::in_place_index<1>, kit::Error::closed())));
  // Runs back on the application's thread. If the model is gone by then, done is not called at
  // all. A failed rename is reported straight away without reading the database list again.
  auto finish = [guard = QPointer<EngineModel>(this), from, to, done = std::move(done)](RenameResult result) {
    if (!guard) return;
    if (!result) return done(std::move(result));
    qCInfo(engineLog, "renamed database %s to %s", qUtf8Printable(from), qUtf8Printable(to));
    // done waits for the refreshed list, so the caller hears of success only after
    // refreshDatabases has called back.
    guard->refreshDatabases([done, result = std::move(result)]() mutable { done(std::move(result)); });
  };
  // The pool thread gets its own copies and does not touch the model. The shared engine pointer
  // keeps the connection alive through the blocking calls, even if the model is destroyed or
  // changes its target meanwhile.
  QThreadPool::globalInstance()->start([engine = engine_, from = from.toStdString(), to = to.toStdString(),
                                        through = std::filesystem::path(through.toStdString()),
                                        finish = std::move(finish)]() mutable {
    WaitingOperations operations(engine);
    auto result = kit::renameDatabase(operations, from, to, through);
    // Posted to the application object, because the model may be destroyed before the work ends;
    // finish then checks its guard on the thread where that check is meaningful.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [finish = std::move(finish), result = std::move(result)]() mutable { finish(std::move(result)); },
        Qt::QueuedConnection);
  });
}

void EngineModel::restoreDatabase(QString database, std::optional<QString> snapshot,
                                  std::function<void(kit::Result<void>)> done) {
  if (!engine_ || remoteTarget_) return done(std::unexpected(kit::Error::closed()));
  auto finish = [guard = QPointer<EngineModel>(this), database, done = std::move(done)](kit::Result<void> result) {
    if (!guard) return;
    // These steps run after a failed restore as well; only the log line depends on success. The
    // cache is dropped before the signal because ExploreModel counts its labels again directly
    // from dataRevisionChanged, and could otherwise be given counts from before the restore.
    guard->invalidateLabelCache(database);
    ++guard->dataRevision_;
    emit guard->dataRevisionChanged();
    if (result) qCInfo(engineLog, "put database %s back from its snapshot", qUtf8Printable(database));
    done(std::move(result));
  };
  // Stays empty when the caller names no snapshot, and kit::restoreDatabase is given that absence
  // as it is.
  std::optional<std::filesystem::path> from;
  if (snapshot) from = std::filesystem::path(snapshot->toStdString());
  QThreadPool::globalInstance()->start([engine = engine_, database = database.toStdString(), from,
                                        finish = std::move(finish)]() mutable {
    WaitingOperations operations(engine);
    auto result = kit::restoreDatabase(operations, database, from);
    // The same hop as in renameDatabase: through the application object, with the guard tested on
    // arrival.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [finish = std::move(finish), result = std::move(result)]() mutable { finish(std::move(result)); },
        Qt::QueuedConnection);
  });
}

}  // namespace ostrel::app
