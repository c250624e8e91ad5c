/*
 * Shows the state of a DocumentsBrowserModel and passes the user's actions back to it. Input
 * becomes a call on browser_; its signals come back to showCollections(), showPage() and
 * showDetail(), which rewrite their widgets from the model's getters. While the list or the table
 * is being rewritten, updating_ is up, so that the selection handlers don't report those changes
 * as the user's. Pages of the stacked widgets are chosen by index, so the order in which the
 * constructor adds them must match the numbers used in the show methods.
 */
#include "app/views/documents/documents_view.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/models/engine_model.h"

namespace ostrel::app {
namespace {

// Makes a centred heading with a text below it, for use as a page of a stacked widget, which
// becomes its parent and owner. The name becomes the object name that detailState() and
// bodyState() report. Pass descriptionOut to keep the text label when its words are set later, as
// for the problem page.
QWidget* placeholder(const QString& name, const QString& title, const QString& description, QLabel** descriptionOut = nullptr) {
  auto* box = new QWidget;
  box->setObjectName(name);
  auto* layout = new QVBoxLayout(box);
  layout->addStretch(1);
  auto* heading = new QLabel(title, box);
  heading->setObjectName("placeholderTitle");
  heading->setAlignment(Qt::AlignCenter);
  QFont big = heading->font();
  // A font sized in pixels reports a point size of -1, which can't be scaled; its heading is only
  // made bold.
  if (big.pointSizeF() > 0) big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  heading->setFont(big);
  layout->addWidget(heading);
  auto* text = new QLabel(description, box);
  text->setObjectName("placeholderText");
  // Some of these texts are filled in at run time. Plain text shows characters such as < as they
  // are instead of reading them as markup.
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  layout->addWidget(text);
  layout->addStretch(1);
  if (descriptionOut) *descriptionOut = text;
  return box;
}

}  // namespace

DocumentsView::DocumentsView(EngineModel& engine, kit::SettingsStore& settings, QWidget* parent)
    : QWidget(parent), engine_(engine), browser_(new DocumentsBrowserModel(engine, settings, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(8, 6, 8, 6);
  auto* title = new QLabel("Documents", this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  toolbar->addWidget(title);
  toolbar->addStretch(1);
  database_ = new DatabasePicker(engine, this);
  database_->setObjectName("database");
  find_ = new QLineEdit(this);
  find_->setObjectName("find");
  find_->setPlaceholderText("Find by id or key=value");
  find_->setFixedWidth(200);
  find_->setToolTip("A number is a document id; key=value finds the document with that field");
  find_->setClearButtonEnabled(true);
  reload_ = new QPushButton("Reload", this);
  reload_->setObjectName("reload");
  reload_->setProperty("symbol", "arrow.clockwise");
  reload_->setToolTip("Read the collections again");
  toolbar->addWidget(database_);
  toolbar->addWidget(find_);
  toolbar->addWidget(reload_);
  layout->addLayout(toolbar);

  // Page 0 is the remote notice and page 1 the splitter, which is added once its panes are
  // complete. showTarget() relies on these numbers.
  body_ = new QStackedWidget(this);
  layout->addWidget(body_, 1);
  body_->addWidget(placeholder("remote", "Documents work on this computer for now",
                               "Switch to This Computer in the Connection menu to browse its documents."));

  auto* split = new QSplitter(Qt::Horizontal);
  split->setObjectName("browser");
  split->setChildrenCollapsible(false);
  // Collections.
  auto* collectionsPane = new QWidget;
  auto* collectionsLayout = new QVBoxLayout(collectionsPane);
  collectionsLayout->setContentsMargins(0, 0, 0, 0);
  collectionsHeader_ = new QLabel(collectionsPane);
  collectionsHeader_->setContentsMargins(8, 4, 8, 4);
  collectionsLayout->addWidget(collectionsHeader_);
  // Adding the list to this stack makes the stack its parent. That is how showCollections() and
  // collectionsPlaceholder() find it again, through parentWidget(), so wrapping the list in
  // another widget would break both. Page 0 is the list, page 1 the placeholder.
  auto* collectionsStack = new QStackedWidget(collectionsPane);
  collections_ = new QListWidget;
  collections_->setObjectName("collections");
  collections_->setSelectionMode(QAbstractItemView::SingleSelection);
  collectionsStack->addWidget(collections_);
  collectionsStack->addWidget(placeholder("noDocuments", "No documents", {}, &noDocuments_));
  collectionsLayout->addWidget(collectionsStack, 1);
  collectionsPane->setMinimumWidth(160);
  collectionsPane->setMaximumWidth(280);
  split->addWidget(collectionsPane);
  // Documents.
  auto* documentsPane = new QWidget;
  auto* documentsLayout = new QVBoxLayout(documentsPane);
  documentsLayout->setContentsMargins(0, 0, 0, 0);
  documentsLayout->setSpacing(0);
  // Reached through the table's parentWidget(), like the stack of the collections: page 0 is the
  // table, page 1 the request to choose a collection.
  auto* tableStack = new QStackedWidget(documentsPane);
  table_ = new QTableWidget;
  table_->setObjectName("documents");
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->setWordWrap(false);
  tableStack->addWidget(table_);
  auto* choose = placeholder("chooseCollection", "Choose a collection", {});
  chooseCollection_ = choose->findChild<QLabel*>("placeholderTitle");
  tableStack->addWidget(choose);
  documentsLayout->addWidget(tableStack, 1);
  auto* divider = new QFrame(documentsPane);
  divider->setFrameShape(QFrame::HLine);
  documentsLayout->addWidget(divider);
  auto* paging = new QHBoxLayout;
  paging->setContentsMargins(12, 4, 12, 4);
  previous_ = new QToolButton(documentsPane);
  previous_->setObjectName("previous");
  previous_->setAutoRaise(true);
  previous_->setArrowType(Qt::LeftArrow);
  previous_->setAccessibleName("Previous page");
  next_ = new QToolButton(documentsPane);
  next_->setObjectName("next");
  next_->setAutoRaise(true);
  next_->setArrowType(Qt::RightArrow);
  next_->setAccessibleName("Next page");
  range_ = new QLabel(documentsPane);
  range_->setObjectName("range");
  paging->addWidget(previous_);
  paging->addWidget(range_);
  paging->addWidget(next_);
  paging->addStretch(1);
  documentsLayout->addLayout(paging);
  documentsPane->setMinimumWidth(300);
  split->addWidget(documentsPane);
  // Detail.
  detail_ = new QStackedWidget;
  detail_->setMinimumWidth(280);
  detail_->addWidget(placeholder("problem", "Could not read it", {}, &problemText_));
  document_ = new QPlainTextEdit;
  document_->setObjectName("document");
  document_->setReadOnly(true);
  document_->setLineWrapMode(QPlainTextEdit::NoWrap);
  document_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  document_->document()->setDocumentMargin(12);
  detail_->addWidget(document_);
  detail_->addWidget(placeholder("empty", "No document selected", {}));
  split->addWidget(detail_);
  // A splitter treats these as proportions when they don't add up to its real width, and still
  // respects the minimum and maximum widths set on the panes.
  split->setSizes({190, 420, 360});
  body_->addWidget(split);

  connect(database_, &DatabasePicker::databaseChanged, this, [this](const QString& name) {
    if (!name.isEmpty()) browser_->setDatabase(name);
  });
  connect(find_, &QLineEdit::returnPressed, this, [this] { browser_->find(find_->text()); });
  connect(reload_, &QPushButton::clicked, browser_, &DocumentsBrowserModel::loadCollections);
  connect(collections_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    // Clearing and refilling the list also changes the current item. Without this check a refresh
    // would be sent to the model as a new choice, and clearing would deselect the collection.
    if (updating_) return;
    browser_->selectCollection(item ? std::optional(item->data(Qt::UserRole).toString()) : std::nullopt);
  });
  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] {
    if (updating_) return;
    const auto rows = table_->selectionModel()->selectedRows();
    // An emptied selection is passed on too, so the model drops its document.
    if (rows.isEmpty()) return browser_->select(std::nullopt);
    // The id is kept on the item in column 0, so the row is looked up there whichever cell was
    // clicked.
    browser_->select(table_->item(rows.front().row(), 0)->data(Qt::UserRole).toLongLong());
  });
  connect(previous_, &QToolButton::clicked, browser_, &DocumentsBrowserModel::previousPage);
  connect(next_, &QToolButton::clicked, browser_, &DocumentsBrowserModel::nextPage);
  connect(browser_, &DocumentsBrowserModel::collectionsChanged, this, &DocumentsView::showCollections);
  connect(browser_, &DocumentsBrowserModel::pageChanged, this, &DocumentsView::showPage);
  // A new selection goes through showPage() as well, because that is where the row of selectedID()
  // gets marked.
  connect(browser_, &DocumentsBrowserModel::selectionChanged, this, &DocumentsView::showPage);
  connect(browser_, &DocumentsBrowserModel::detailChanged, this, &DocumentsView::showDetail);
  // The model has the final say on the database, so the picker follows it. showCollections() ends
  // with showPage(), which brings the table along.
  connect(browser_, &DocumentsBrowserModel::databaseChanged, this, [this] {
    database_->setDatabase(browser_->database());
    showCollections();
  });
  connect(&engine_, &EngineModel::targetChanged, this, &DocumentsView::showTarget);

  // Signals don't report the state the model already has, so each part is filled once by hand.
  // start() comes after the connections and this first fill, so that whatever it emits finds the
  // view ready.
  database_->setDatabase(browser_->database());
  showTarget();
  showCollections();
  showPage();
  showDetail();
  browser_->start();
}

// Find and Reload act on the local browser, so they are disabled together with the switch to the
// remote notice.
void DocumentsView::showTarget() {
  const bool local = browser_->isLocal();
  body_->setCurrentIndex(local ? 1 : 0);
  find_->setEnabled(local);
  reload_->setEnabled(local);
}

// Rebuilds the list from scratch and puts the current item back from the model's collection. Any
// change of the collections passes through here and on to the table.
void DocumentsView::showCollections() {
  updating_ = true;
  collectionsHeader_->setText(browser_->collectionsHeader());
  collections_->clear();
  const QLocale locale;
  for (const auto& entry : browser_->collections()) {
    const QString name = QString::fromStdString(entry.name);
    auto* item = new QListWidgetItem(name + QStringLiteral("    ") + locale.toString(qlonglong(entry.count)));
    // The visible text also carries the count, for instance "papers    1,204" in an English
    // locale, so the bare name is stored separately for the handler and for comparing.
    item->setData(Qt::UserRole, name);
    collections_->addItem(item);
    if (browser_->collection() == name) collections_->setCurrentItem(item);
  }
  noDocuments_->setText(browser_->noDocumentsText());
  auto* stack = qobject_cast<QStackedWidget*>(collections_->parentWidget());
  // An empty list during loading may still fill up, so the placeholder waits until loading is
  // over.
  const bool empty = !browser_->loadingCollections() && browser_->collections().empty();
  if (stack) stack->setCurrentIndex(empty ? 1 : 0);
  // Lowered before showPage(), which raises and lowers the same flag itself. It is a plain bool,
  // not a counter: a call made earlier would return with the flag already down.
  updating_ = false;
  showPage();
}

// Rebuilds the table for the model's current page, then the paging controls, and last the list's
// current row. The table holds no state of its own: the selection is put back from selectedID()
// each time.
void DocumentsView::showPage() {
  updating_ = true;
  const auto columns = browser_->columns();
  const auto& rows = browser_->rows();
  table_->clear();
  // Column 0 is the id, so field c sits in column c + 1. With the fields title and year the table
  // has three columns: id, title, year.
  table_->setColumnCount(1 + int(columns.size()));
  table_->setHorizontalHeaderLabels(QStringList{"id"} + columns);
  table_->setRowCount(int(rows.size()));
  const QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  for (int r = 0; r < int(rows.size()); ++r) {
    auto* id = new QTableWidgetItem(QString::number(rows[r].id));
    id->setData(Qt::UserRole, qlonglong(rows[r].id));
    id->setFont(digits);
    table_->setItem(r, 0, id);
    // A row without a value for one of the columns gets an empty cell.
    for (int c = 0; c < int(columns.size()); ++c)
      table_->setItem(r, c + 1,
                      new QTableWidgetItem(QString::fromStdString(rows[r].text(columns[c].toStdString()).value_or(""))));
    // If the selected document is not among these rows, nothing is marked. The model's selection
    // stays as it is, since updating_ keeps the handler quiet.
    if (browser_->selectedID() == rows[r].id) {
      table_->selectRow(r);
      table_->scrollToItem(id);
    }
  }
  // The id whole: a store that numbers documents per collection gives
  // ids of sixteen digits and more, which a cut column would hide.
  table_->resizeColumnToContents(0);
  // Short ids would leave a very thin column, so 56 is the least: a fitted width of 31 becomes 56,
  // and 140 stays 140.
  table_->horizontalHeader()->resizeSection(0, std::max(56, table_->horizontalHeader()->sectionSize(0)));
  auto* stack = qobject_cast<QStackedWidget*>(table_->parentWidget());
  // Asks for a choice only if there is something to choose. With no collections at all, the table
  // page stays and the list's own placeholder does the talking.
  const bool choose = !browser_->collection() && !browser_->collections().empty();
  if (stack) stack->setCurrentIndex(choose ? 1 : 0);
  range_->setText(browser_->rangeText());
  previous_->setEnabled(browser_->canPageBack());
  next_->setEnabled(browser_->canPageForward());
  // Page and selection signals arrive here without passing through showCollections(), so the list
  // is matched to the model's collection again. This must happen while updating_ is still up, or
  // setCurrentRow() would count as a click.
  if (browser_->collection())
    for (int i = 0; i < collections_->count(); ++i)
      if (collections_->item(i)->data(Qt::UserRole).toString() == *browser_->collection())
        collections_->setCurrentRow(i);
  updating_ = false;
}

// A problem comes first: if the model holds both a problem and a text, the problem is shown. With
// neither, the pane says that no document is selected.
void DocumentsView::showDetail() {
  if (const auto& problem = browser_->problem()) {
    problemText_->setText(*problem);
    detail_->setCurrentIndex(0);
  } else if (const auto& text = browser_->documentText()) {
    document_->setPlainText(*text);
    detail_->setCurrentIndex(1);
  } else {
    detail_->setCurrentIndex(2);
  }
}

// Relies on the object names given in the constructor, so renaming one changes what this returns.
QString DocumentsView::detailState() const { return detail_->currentWidget()->objectName(); }

QString DocumentsView::bodyState() const { return body_->currentWidget()->objectName(); }

// Answers from the page showCollections() last chose; an empty string means the list itself is
// showing.
QString DocumentsView::collectionsPlaceholder() const {
  auto* stack = qobject_cast<QStackedWidget*>(collections_->parentWidget());
  return stack && stack->currentIndex() == 1 ? QStringLiteral("No documents") : QString();
}

QString DocumentsView::tablePlaceholder() const {
  auto* stack = qobject_cast<QStackedWidget*>(table_->parentWidget());
  return stack && stack->currentIndex() == 1 ? QStringLiteral("Choose a collection") : QString();
}

}  // namespace ostrel::app
