#pragma once
// DocumentsView: the Documents section of the main window — a toolbar with
// the database, the find field and Reload; then the collections, a page of
// the chosen collection's documents and the chosen document's JSON side by
// side; or, for a remote target, a notice that documents work on this
// computer only. The logic is DocumentsBrowserModel's.

#include <QWidget>

#include "app/models/documents_browser_model.h"
#include "app/views/databases/database_picker.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QToolButton;

namespace ostrel::app {

class DocumentsView : public QWidget {
  Q_OBJECT
 public:
  DocumentsView(EngineModel& engine, kit::SettingsStore& settings, QWidget* parent = nullptr);

  DocumentsBrowserModel& browser() { return *browser_; }
  DatabasePicker* databasePicker() const { return database_; }
  QLineEdit* findField() const { return find_; }
  QPushButton* reloadButton() const { return reload_; }
  QListWidget* collectionList() const { return collections_; }
  QLabel* collectionsHeader() const { return collectionsHeader_; }
  QTableWidget* table() const { return table_; }
  QToolButton* previousButton() const { return previous_; }
  QToolButton* nextButton() const { return next_; }
  QLabel* rangeLabel() const { return range_; }
  QPlainTextEdit* documentView() const { return document_; }
  // The detail pane's current page: "problem", "document" or "empty".
  QString detailState() const;
  QLabel* problemText() const { return problemText_; }
  // "remote" or "browser".
  QString bodyState() const;
  // The placeholder over the collections or the table, when shown.
  QString collectionsPlaceholder() const;
  QString tablePlaceholder() const;

 private:
  void showCollections();
  void showPage();
  void showDetail();
  void showTarget();

  EngineModel& engine_;
  DocumentsBrowserModel* browser_;
  DatabasePicker* database_;
  QLineEdit* find_;
  QPushButton* reload_;
  QStackedWidget* body_;
  QListWidget* collections_;
  QLabel* collectionsHeader_;
  QLabel* noDocuments_;
  QTableWidget* table_;
  QLabel* chooseCollection_;
  QToolButton* previous_;
  QToolButton* next_;
  QLabel* range_;
  QStackedWidget* detail_;
  QLabel* problemText_;
  QPlainTextEdit* document_;
  bool updating_ = false;
};

}  // namespace ostrel::app
