/*
 * Shows a shared, read-only result as a table and builds the small panes for an empty, a pending
 * and a failed one. ResultTableView stacks the empty pane at index 0 and the table at index 1; its
 * setTable hands the data to the model, whose reset makes the view ask again for counts, headers
 * and the cells it paints. The model holds a pointer to const, so new content means handing over
 * another table. The empty pane and the banner read their texts back from their labels.
 */
#include "app/views/console/result_table_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTableView>
#include <QVBoxLayout>

#include "app/views/shared/theme.h"

namespace ostrel::app {

ResultTableModel::ResultTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void ResultTableModel::setTable(std::shared_ptr<const kit::ResultTable> table) {
  // The swap must lie between the two reset calls: they make attached views drop their indexes and
  // selection, which may point at rows the new table lacks.
  beginResetModel();
  table_ = std::move(table);
  endResetModel();
}

int ResultTableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells of a table have no children. Without this test each cell
  // would claim the whole table below it.
  if (parent.isValid() || !table_) return 0;
  return static_cast<int>(table_->rows().size());
}

int ResultTableModel::columnCount(const QModelIndex& parent) const {
  if (parent.isValid() || !table_) return 0;
  return static_cast<int>(table_->columns().size());
}

QVariant ResultTableModel::data(const QModelIndex& index, int role) const {
  if (!table_ || !index.isValid()) return {};
  // Other roles get an invalid variant, which leaves fonts, colours and alignment to the view.
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::EditRole) return {};
  const auto& cells = table_->rows()[static_cast<std::size_t>(index.row())].cells;
  const auto column = static_cast<std::size_t>(index.column());
  // With three columns and a row of two cells, column 2 gives an empty string instead of a read
  // past the end of the cells.
  if (column >= cells.size()) return QString();
  return QString::fromStdString(cells[column]);
}

QVariant ResultTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (!table_ || role != Qt::DisplayRole) return {};
  // Sections count from 0, the shown row numbers from 1.
  if (orientation == Qt::Vertical) return section + 1;
  return QString::fromStdString(table_->columns()[static_cast<std::size_t>(section)]);
}

EmptyStateView::EmptyStateView(QString title, QString description, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  title_ = new QLabel(this);
  QFont big = title_->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setWeight(QFont::DemiBold);
  title_->setFont(big);
  title_->setAlignment(Qt::AlignCenter);
  title_->setForegroundRole(QPalette::PlaceholderText);
  description_ = new QLabel(this);
  description_->setAlignment(Qt::AlignCenter);
  description_->setWordWrap(true);
  description_->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(title_);
  layout->addWidget(description_);
  layout->addStretch(1);
  // Last, because setText writes to both labels.
  setText(title, description);
}

PreparingView::PreparingView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  auto* busy = new QProgressBar(this);
  // A range of 0 to 0 puts the bar into its busy state, which moves without showing a fraction.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedSize(96, 8);
  layout->addWidget(busy, 0, Qt::AlignHCenter);
  auto* text = new QLabel(tr("Preparing the result…"), this);
  text->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(text, 0, Qt::AlignHCenter);
  layout->addStretch(1);
}

void EmptyStateView::setText(const QString& title, const QString& description) {
  title_->setText(title);
  description_->setText(description);
  // A hidden label takes no room in the layout, so a title alone stays centred.
  description_->setVisible(!description.isEmpty());
}

QString EmptyStateView::title() const { return title_->text(); }
QString EmptyStateView::description() const { return description_->text(); }

ResultTableView::ResultTableView(QWidget* parent) : QStackedWidget(parent) {
  empty_ = new EmptyStateView(tr("No results"), {}, this);
  view_ = new QTableView(this);
  model_ = new ResultTableModel(this);
  view_->setModel(model_);
  view_->setAlternatingRowColors(false);
  view_->setSelectionBehavior(QAbstractItemView::SelectItems);
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->setWordWrap(false);
  view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // Measured with the font set one line above, so the font has to come first: a font height of 16
  // gives rows of 22 pixels. With the Fixed mode below, no row is measured by its content.
  view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 6);
  view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  view_->horizontalHeader()->setDefaultSectionSize(160);
  view_->horizontalHeader()->setStretchLastSection(true);
  // Copy the selected cells as tab-separated lines.
  auto* copy = new QShortcut(QKeySequence::Copy, view_, nullptr, nullptr, Qt::WidgetShortcut);
  connect(copy, &QShortcut::activated, this, [this] {
    auto selected = view_->selectionModel()->selectedIndexes();
    // selectedIndexes promises no order. Indexes compare by row, then by column, so sorting gives
    // reading order, which the separators below depend on.
    std::sort(selected.begin(), selected.end());
    QString text;
    int row = -1;
    for (const auto& index : selected) {
      // Row -1 stands for no cell so far, so nothing precedes the first one. Selected cells (0,0),
      // (0,2) and (1,0) are joined by a tab, then a line break; the unselected column between the
      // first two leaves no gap.
      if (row != -1) text += index.row() == row ? QLatin1Char('\t') : QLatin1Char('\n');
      row = index.row();
      text += index.data().toString();
    }
    QApplication::clipboard()->setText(text);
  });
  // The order of these two calls fixes the page numbers that setTable and showsEmpty use.
  addWidget(empty_);
  addWidget(view_);
  setCurrentIndex(0);
}

void ResultTableView::setTable(kit::ResultTable table) {
  setTable(std::make_shared<const kit::ResultTable>(std::move(table)));
}

// The table must not be null: its rows are read before the model takes it.
void ResultTableView::setTable(std::shared_ptr<const kit::ResultTable> table) {
  // Compared before the swap, while the model still has the old table. The first table has nothing
  // to compare with and so counts as a rebuild.
  const bool sameColumns = model_->table() && model_->table()->columns() == table->columns();
  QList<int> widths;
  int vertical = 0, horizontal = 0;
  if (sameColumns) {
    for (int i = 0; i < model_->columnCount(); ++i) widths << view_->horizontalHeader()->sectionSize(i);
    vertical = view_->verticalScrollBar()->value();
    horizontal = view_->horizontalScrollBar()->value();
  } else {
    ++rebuilds_;
  }
  // Read now, as the move below leaves the pointer null.
  const bool empty = table->rows().empty();
  model_->setTable(std::move(table));
  if (sameColumns) {
    // Widths go before the scroll positions, since the horizontal range depends on them. A
    // position beyond the new range is clamped by the scroll bar.
    for (int i = 0; i < widths.size(); ++i) view_->horizontalHeader()->resizeSection(i, widths[i]);
    view_->verticalScrollBar()->setValue(vertical);
    view_->horizontalScrollBar()->setValue(horizontal);
  } else {
    view_->scrollToTop();
  }
  setCurrentIndex(empty ? 0 : 1);
}

ErrorBanner::ErrorBanner(QString title, QString message, QWidget* parent) : QFrame(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  auto* symbol = new QLabel(QStringLiteral("\u26A0"), this);
  QPalette red = symbol->palette();
  red.setColor(QPalette::WindowText, Theme::danger(palette()));
  symbol->setPalette(red);
  QFont symbolFont = symbol->font();
  symbolFont.setPixelSize(18);
  symbol->setFont(symbolFont);
  row->addWidget(symbol, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new QLabel(this);
  QFont headline = title_->font();
  headline.setWeight(QFont::DemiBold);
  title_->setFont(headline);
  message_ = new QLabel(this);
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  message_->setForegroundRole(QPalette::PlaceholderText);
  // Plain text keeps angle brackets in a message visible instead of reading them as markup.
  message_->setTextFormat(Qt::PlainText);
  texts->addWidget(title_);
  texts->addWidget(message_);
  row->addLayout(texts, 1);
  copy_ = new QPushButton(tr("Copy"), this);
  copy_->setToolTip(tr("Copy the message"));
  row->addWidget(copy_, 0, Qt::AlignTop);
  // The label is read at the click, so a message set later is the one copied.
  connect(copy_, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(message_->text()); });
  setText(title, message);
}

void ErrorBanner::setText(const QString& title, const QString& message) {
  title_->setText(title);
  message_->setText(message);
  setAccessibleName(title);
  setAccessibleDescription(message);
}

QString ErrorBanner::title() const { return title_->text(); }
QString ErrorBanner::message() const { return message_->text(); }

void ErrorBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // A 1-pixel pen is centred on its path. The inset of half a pixel keeps the whole line inside
  // the widget and on full pixels.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  const QColor danger = Theme::danger(palette());
  painter.fillPath(path, Theme::withOpacity(danger, 0.1));
  painter.setPen(QPen(Theme::withOpacity(danger, 0.45), 1));
  painter.drawPath(path);
}

}  // namespace ostrel::app
