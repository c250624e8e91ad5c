#pragma once
// The small views the console's result area is made of: a result table
// over a lazy model (only the rows on screen are ever turned into text), the
// error banner with its Copy button, and the empty-content view that stands
// where there is nothing to show.

#include <QAbstractTableModel>
#include <QFrame>
#include <QStackedWidget>

#include <memory>

#include "kit/graph/result_table.h"

class QLabel;
class QPushButton;
class QTableView;

namespace ostrel::app {

// A ResultTable as a Qt table model. Cells are converted when asked for, so
// a table of 100,000 rows costs what its visible rows cost. The tooltip of
// a cell is its whole text; a row with fewer cells shows empty ones.
class ResultTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit ResultTableModel(QObject* parent = nullptr);
  void setTable(std::shared_ptr<const kit::ResultTable> table);
  const kit::ResultTable* table() const { return table_.get(); }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::shared_ptr<const kit::ResultTable> table_;
};

// The title, an optional description and a faint symbol, centred: what a
// pane shows when it has nothing to show.
class EmptyStateView : public QWidget {
  Q_OBJECT
 public:
  EmptyStateView(QString title, QString description = {}, QWidget* parent = nullptr);
  void setText(const QString& title, const QString& description);
  QString title() const;
  QString description() const;

 private:
  QLabel* title_;
  QLabel* description_;
};

// A busy bar over "Preparing the result…", centred: what stands in a pane
// while a large result is made ready off the GUI thread.
class PreparingView : public QWidget {
  Q_OBJECT
 public:
  explicit PreparingView(QWidget* parent = nullptr);
};

// One result table: "No results" when it has no rows, else a table with one
// column per result column. A new table with the same columns keeps the
// column widths and the scroll position; other columns start afresh.
class ResultTableView : public QStackedWidget {
  Q_OBJECT
 public:
  explicit ResultTableView(QWidget* parent = nullptr);
  void setTable(kit::ResultTable table);
  void setTable(std::shared_ptr<const kit::ResultTable> table);
  bool showsEmpty() const { return currentIndex() == 0; }
  QTableView* tableView() const { return view_; }
  ResultTableModel* model() const { return model_; }
  // How many times a table with other columns was put in place.
  int rebuilds() const { return rebuilds_; }

 private:
  EmptyStateView* empty_;
  QTableView* view_;
  ResultTableModel* model_;
  int rebuilds_ = 0;
};

// A failure: a warning symbol, a headline, a selectable message and a Copy
// button that puts the message (not the title) on the clipboard.
class ErrorBanner : public QFrame {
  Q_OBJECT
 public:
  ErrorBanner(QString title = {}, QString message = {}, QWidget* parent = nullptr);
  void setText(const QString& title, const QString& message);
  QString title() const;
  QString message() const;
  QPushButton* copyButton() const { return copy_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* title_;
  QLabel* message_;
  QPushButton* copy_;
};

}  // namespace ostrel::app
