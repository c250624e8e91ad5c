#pragma once
// DocumentsBrowserModel: the Documents section — the JSON documents the
// engine stores as vertices, browsed collection by collection (a collection
// is a vertex label of the chosen database) in pages of 50, one document
// shown pretty-printed, and one found by its id or by key=value.
//
// Works on this computer's engine only; with a remote target it reads
// nothing and keeps its state. Every read goes through the EngineModel.
// Lives on the GUI thread; each kind of read carries a generation, so an
// answer overtaken by a newer request of its kind is dropped.
//
// The database is the setting "console.database" (default "default"),
// shared with the console.

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kit/documents/document_collection.h"
#include "kit/engine/error.h"
#include "kit/workspace/settings_store.h"

namespace ostrel::app {

class EngineModel;

class DocumentsBrowserModel : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kPageSize = 50;
  static constexpr int kMaxFieldColumns = 4;

  // What a find text asks for.
  struct FindID {
    std::int64_t id;
    bool operator==(const FindID&) const = default;
  };
  struct FindKeyValue {
    QString key;
    QString value;
    bool operator==(const FindKeyValue&) const = default;
  };
  struct FindNothing {
    bool operator==(const FindNothing&) const = default;
  };
  struct FindInvalid {
    bool operator==(const FindInvalid&) const = default;
  };
  using FindQuery = std::variant<FindNothing, FindID, FindKeyValue, FindInvalid>;
  static FindQuery parseFind(const QString& text);
  // Without leading and trailing space separators and tabs (line breaks stay).
  static QString trimmedBlanks(const QString& text);

  DocumentsBrowserModel(EngineModel& engine, kit::SettingsStore& settings, QObject* parent = nullptr);

  // Reads the collections now and again whenever the reload key changes.
  void start();

  QString database() const { return database_; }
  void setDatabase(const QString& database);
  bool isLocal() const;
  // database#dataRevision#local|remote#databases
  QString reloadKey() const;

  const std::vector<kit::DocumentCollection>& collections() const { return collections_; }
  bool loadingCollections() const { return loadingCollections_; }
  const std::optional<QString>& collection() const { return collection_; }
  std::int64_t offset() const { return offset_; }
  const std::vector<kit::DocumentSummary>& rows() const { return rows_; }
  const std::optional<std::int64_t>& selectedID() const { return selectedID_; }
  const std::optional<QString>& documentText() const { return documentText_; }
  const std::optional<QString>& problem() const { return problem_; }

  std::int64_t selectedCount() const;
  QStringList columns() const;
  // "51–100 of 120"; empty when the selected collection counts nothing.
  QString rangeText() const;
  bool canPageBack() const { return offset_ > 0; }
  bool canPageForward() const { return offset_ + kPageSize < selectedCount(); }
  // The collections header: "Counting…" or "Collections".
  QString collectionsHeader() const;
  QString noDocumentsText() const;

  // --- operations
  void loadCollections();
  void loadPage();
  // The collection rule: a new collection starts at its first page with
  // nothing selected (a shown failure stays).
  void selectCollection(std::optional<QString> name);
  // The selection rule: shows the document, or clears the detail.
  void select(std::optional<std::int64_t> id);
  void previousPage();
  void nextPage();
  // Shows the document found; then its collection is chosen and its row
  // selected on the page that lists it (the selection's own look-up is
  // not made again).
  void find(const QString& text);

 signals:
  void databaseChanged();
  void collectionsChanged();
  void pageChanged();  // collection, offset or rows
  void selectionChanged();
  void detailChanged();  // documentText or problem

 private:
  void reloadIfKeyChanged();
  void show(kit::Result<std::string> answer);
  // A found document (`followFound`) is then chosen where it is listed:
  // its collection, the page that lists it, its row.
  void lookUp(std::function<void(std::function<void(kit::Result<std::string>)>)> call, bool followFound = false);
  void follow(const std::string& found);

  EngineModel& engine_;
  kit::SettingsStore& settings_;
  QString database_;
  QString lastKey_;
  std::vector<kit::DocumentCollection> collections_;
  bool loadingCollections_ = false;
  std::optional<QString> collection_;
  std::int64_t offset_ = 0;
  std::vector<kit::DocumentSummary> rows_;
  std::optional<std::int64_t> selectedID_;
  std::optional<QString> documentText_;
  std::optional<QString> problem_;
  std::uint64_t collectionsGeneration_ = 0;
  std::uint64_t pageGeneration_ = 0;
  std::uint64_t detailGeneration_ = 0;
};

}  // namespace ostrel::app
