#pragma once
// The Databases section: DatabasesView (the list of the target's databases
// beside the selected one's DatabaseDetail), the sheets that create, rename
// and delete a database, and ActivityLine, the running line of a long
// action. The detail runs export, import and index additions; every
// finished action ends in a DatabaseNotice that the section shows.
//
// File panels and the backfill question go through DatabaseDialogs so that
// tests answer them without a window.

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

#include "app/models/database_flows.h"
#include "app/models/engine_model.h"
#include "app/models/management_rules.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QComboBox;
class QProgressBar;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace ostrel::app {

struct DatabaseDialogs {
  // The chosen file, or none when the panel was cancelled.
  std::function<std::optional<QString>(QWidget* parent, QString proposedName)> chooseExportFile;
  std::function<std::optional<QString>(QWidget* parent)> chooseImportFile;
  // "Build the index over the existing data?": true for "Build Index".
  std::function<bool(QWidget* parent, QString database)> confirmBackfill;
  // Shows a finished action's notice.
  std::function<void(QWidget* parent, const DatabaseNotice& notice)> showNotice;
};
DatabaseDialogs standardDatabaseDialogs();

// A small busy bar, the text and the time since `since`, redrawn each second.
class ActivityLine : public QWidget {
  Q_OBJECT
 public:
  explicit ActivityLine(QWidget* parent = nullptr);
  void start(QString text);
  void stop();
  QString text() const;
  QString activityText() const { return text_; }
  QProgressBar* bar() const { return bar_; }

 private:
  void refresh();
  QString text_;
  std::chrono::steady_clock::time_point since_{};
  QProgressBar* bar_;
  QLabel* label_;
  QTimer* timer_;
};

// An index row: element type, label and property key make its identity.
struct IndexRow {
  QString elementType;
  QString label;  // empty when the engine's listing names none
  QString propertyKey;
  QString id() const { return elementType + QLatin1Char('.') + label + QLatin1Char('.') + propertyKey; }
  bool operator==(const IndexRow&) const = default;
};
std::vector<IndexRow> indexRows(const std::vector<kit::IndexEntry>& entries);

class CreateDatabaseSheet : public QDialog {
  Q_OBJECT
 public:
  CreateDatabaseSheet(EngineModel& model, std::function<void(QString)> created,
                      std::function<void(DatabaseNotice)> report, QWidget* parent = nullptr);
  void create();
  QLineEdit* nameField() const { return name_; }
  QLabel* problemLabel() const { return problem_; }
  QPushButton* createButton() const { return create_; }
  bool working() const { return working_; }

 private:
  void update();
  EngineModel& model_;
  std::function<void(QString)> created_;
  std::function<void(DatabaseNotice)> report_;
  QLineEdit* name_;
  QLabel* problem_;
  QPushButton* create_;
  bool working_ = false;
};

class RenameDatabaseSheet : public QDialog {
  Q_OBJECT
 public:
  RenameDatabaseSheet(EngineModel& model, const WorkspaceHooks& hooks, QString name,
                      std::function<void(QString)> renamed, std::function<void(DatabaseNotice)> report,
                      QWidget* parent = nullptr);
  void rename();
  QLineEdit* nameField() const { return name_; }
  QLabel* problemLabel() const { return problem_; }
  QLabel* assistantsNote() const { return assistants_; }
  QLabel* writesNote() const { return writes_; }
  QPushButton* renameButton() const { return rename_; }
  QPushButton* cancelButton() const { return cancel_; }
  ActivityLine* activity() const { return activity_; }
  bool working() const { return working_; }

 private:
  void update();
  EngineModel& model_;
  WorkspaceHooks hooks_;
  QString old_;
  std::function<void(QString)> renamed_;
  std::function<void(DatabaseNotice)> report_;
  QLineEdit* name_;
  QLabel* problem_;
  QLabel* assistants_;
  QLabel* writes_;
  ActivityLine* activity_;
  QPushButton* cancel_;
  QPushButton* rename_;
  bool working_ = false;
};

class DeleteDatabaseSheet : public QDialog {
  Q_OBJECT
 public:
  DeleteDatabaseSheet(EngineModel& model, const WorkspaceHooks& hooks, QString name, std::function<void()> deleted,
                      std::function<void(DatabaseNotice)> report, QWidget* parent = nullptr);
  void deleteDatabase();
  QLineEdit* nameField() const { return typed_; }
  QLabel* explanation() const { return explanation_; }
  QLabel* brainNote() const { return brain_; }
  QPushButton* deleteButton() const { return delete_; }

 private:
  void update();
  EngineModel& model_;
  WorkspaceHooks hooks_;
  QString name_;
  std::function<void()> deleted_;
  std::function<void(DatabaseNotice)> report_;
  QLabel* explanation_;
  QLabel* brain_;
  QLineEdit* typed_;
  QPushButton* delete_;
  bool working_ = false;
  bool empty_ = false;  // counted empty on this computer: no copy is made
};

class DatabaseDetail : public QWidget {
  Q_OBJECT
 public:
  DatabaseDetail(EngineModel& model, WorkspaceHooks hooks, DatabaseDialogs dialogs, QString name,
                 QWidget* parent = nullptr);

  QString name() const { return name_; }
  void load(std::function<void()> done = {});
  void exportNdjson();
  void importNdjson();
  void addIndex();
  RenameDatabaseSheet* showRename();
  bool isProtected() const;
  bool busy() const { return busy_; }

  QString subtitle() const;
  QString verticesText() const;
  QString edgesText() const;
  QString indexCountText() const;
  const std::vector<IndexRow>& indexes() const { return indexes_; }
  ActivityLine* activity() const { return activity_; }
  QLabel* transferText() const { return transferText_; }
  QPushButton* exportButton() const { return export_; }
  QPushButton* importButton() const { return import_; }
  QPushButton* renameButton() const { return rename_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* deleteButton() const { return delete_; }
  QComboBox* elementTypeField() const { return elementType_; }
  QLineEdit* labelField() const { return label_; }
  QLineEdit* propertyField() const { return property_; }
  QWidget* brainCard() const { return brainCard_; }
  // "Memory nodes", "Documents" and "Concepts" of the Brain card; empty
  // until the assistant model has counted them.
  QStringList brainCountTexts() const;
  // Asks the assistant model to count the Brain again.
  void refreshBrainCounts();
  QLabel* deleteText() const { return deleteText_; }

 signals:
  void deleteRequested(const QString& name);
  void renamed(const QString& newName);
  void reported(const DatabaseNotice& notice);

 private:
  void update();
  void setBusy(bool busy);
  void finish(std::optional<DatabaseNotice> notice);
  void sendIndex(bool allowBackfill, QString elementType, QString label, QString key);
  void rebuildIndexList();

  EngineModel& model_;
  WorkspaceHooks hooks_;
  DatabaseDialogs dialogs_;
  QString name_;
  std::optional<EngineModel::Totals> counts_;
  std::vector<IndexRow> indexes_;
  bool busy_ = false;

  QLabel* subtitle_;
  ActivityLine* activity_;
  class StatTile* vertices_;
  class StatTile* edges_;
  class StatTile* indexCount_;
  QWidget* brainCard_;
  QWidget* brainTiles_;
  class StatTile* memoryNodes_;
  class StatTile* documents_;
  class StatTile* concepts_;
  QString brainCountsAsked_;  // the database whose Brain counts were asked for
  QLabel* transferText_;
  QPushButton* export_;
  QPushButton* import_;
  QPushButton* rename_;
  QVBoxLayout* indexList_;
  QLabel* noIndexes_;
  QComboBox* elementType_;
  QLineEdit* label_;
  QLineEdit* property_;
  QPushButton* add_;
  QLabel* deleteText_;
  QPushButton* delete_;
};

class DatabasesView : public QWidget {
  Q_OBJECT
 public:
  DatabasesView(EngineModel& model, WorkspaceHooks hooks, DatabaseDialogs dialogs, QWidget* parent = nullptr);

  std::optional<QString> selection() const { return selection_; }
  void select(std::optional<QString> name);
  bool isBrain(const QString& name) const;
  QStringList rowTexts() const;
  DatabaseDetail* detail() const { return detail_; }
  QPushButton* newButton() const { return new_; }
  CreateDatabaseSheet* showCreate();
  DeleteDatabaseSheet* showDelete(const QString& name);
  void showNotice(const DatabaseNotice& notice);
  std::optional<DatabaseNotice> lastNotice() const { return lastNotice_; }
  int noticeCount() const { return noticeCount_; }
  QLabel* placeholder() const { return placeholder_; }
  // The list's place when it holds nothing: "No databases" with New
  // Database, or, for a server that is not connected, why nothing is listed.
  QWidget* emptyPanel() const { return empty_; }
  QString emptyTitle() const;

 private:
  void refreshEmpty();
  void rebuildList();
  void rebuildDetail();
  void reload();

  EngineModel& model_;
  WorkspaceHooks hooks_;
  DatabaseDialogs dialogs_;
  std::optional<QString> selection_;
  std::optional<DatabaseNotice> lastNotice_;
  int noticeCount_ = 0;
  QListWidget* list_;
  QWidget* empty_;
  QLabel* emptyTitle_;
  QLabel* emptyText_;
  QPushButton* emptyNew_;
  QStackedWidget* right_;
  QLabel* placeholder_;
  QPushButton* new_;
  QPointer<DatabaseDetail> detail_;
};

}  // namespace ostrel::app
