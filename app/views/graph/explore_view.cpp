/*
 * Lists a database's labels beside a sample graph of the picked one, with ExploreModel holding the
 * state. User actions go to the model, and its change signals come back to update(), which refills
 * the list, caption and size picker and then chooses one of four detail pages. Picking a row sets
 * the model's selection; rebuilding the list restores that selection under the rebuilding_ flag,
 * so that it isn't taken for a new pick. SchemaBrowser keeps which labels are unfolded, and its
 * changes rebuild only the list.
 */
#include "app/views/graph/explore_view.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "app/views/databases/database_picker.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/views/graph/graph_inspector_card.h"
#include "app/views/graph/graph_view.h"
#include "app/views/documents/note_editor.h"
#include "app/views/graph/schema_browser.h"

namespace ostrel::app {

namespace {
// kPickRole holds a row's label, and its presence is what makes the row pickable. kKindRole holds
// the element kind as an int, because vertex and edge rows share the list.
constexpr int kPickRole = Qt::UserRole;
constexpr int kKindRole = Qt::UserRole + 1;
}  // namespace

ExploreView::ExploreView(kit::SettingsStore& settings, EngineModel& engine, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<ExploreModel>(settings, engine)), engine_(engine) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(8, 6, 8, 6);
  databases_ = new DatabasePicker(engine, this);
  newNote_ = new QPushButton(QStringLiteral("New Note"), this);
  newNote_->setToolTip(QStringLiteral("Write a note about nothing in particular"));
  auto* reload = new QPushButton(QStringLiteral("Reload"), this);
  reload->setToolTip(QStringLiteral("Count the labels again and read the graph again"));
  toolbar->addWidget(databases_);
  toolbar->addStretch(1);
  toolbar->addWidget(newNote_);
  toolbar->addWidget(reload);
  outer->addLayout(toolbar);

  auto* split = new QSplitter(Qt::Horizontal, this);
  outer->addWidget(split, 1);
  auto* left = new QWidget(split);
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  list_ = new QTreeWidget(left);
  // Columns: the schema chevron, the label, the count.
  list_->setColumnCount(3);
  list_->header()->hide();
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(0, QHeaderView::Fixed);
  list_->header()->resizeSection(0, 22);
  list_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  list_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  list_->setRootIsDecorated(false);
  list_->setIndentation(0);
  leftLayout->addWidget(list_);
  // A child of the list, not a row in it, so it survives list_->clear() and must be positioned by
  // hand.
  listPlaceholder_ = new QLabel(list_);
  listPlaceholder_->setAlignment(Qt::AlignCenter);
  listPlaceholder_->setWordWrap(true);
  // Placed again whenever the list's size changes: its text wraps to the
  // list's width and keeps the height that needs.
  list_->viewport()->installEventFilter(this);
  left->setMinimumWidth(200);
  left->setMaximumWidth(320);

  auto* right = new QWidget(split);
  right->setMinimumWidth(400);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(8, 8, 8, 8);
  caption_ = new QLabel(right);
  QFont bold = caption_->font();
  bold.setBold(true);
  caption_->setFont(bold);
  sizes_ = new QComboBox(right);
  sizes_->setToolTip(ExploreModel::sampleSizeHelp());
  header->addWidget(caption_);
  header->addStretch(1);
  header->addWidget(sizes_);
  rightLayout->addLayout(header);
  auto* line = new QFrame(right);
  line->setFrameShape(QFrame::HLine);
  rightLayout->addWidget(line);
  detail_ = new QStackedWidget(right);
  rightLayout->addWidget(detail_, 1);
  auto* bar = new QProgressBar;
  // An empty range turns the bar into a busy indicator with no percentage.
  bar->setRange(0, 0);
  loading_ = new QWidget;
  auto* loadingLayout = new QVBoxLayout(loading_);
  loadingLayout->addStretch(1);
  loadingLayout->addWidget(bar);
  loadingLayout->addStretch(1);
  graph_ = new GraphView(settings, &engine);
  pick_ = new QLabel(QStringLiteral("Pick a label\n\nChoose a vertex or edge label to see a sample of it as a graph. "
                                    "Double-click a vertex to expand it."));
  pick_->setAlignment(Qt::AlignCenter);
  pick_->setWordWrap(true);
  empty_ = new EmptyDatabasePrompt(engine, model_->database());
  connect(empty_, &EmptyDatabasePrompt::connectRequested, this, &ExploreView::connectRequested);
  // The pages are created without a parent; addWidget() gives them to the stack, which then owns
  // them. detailState() tells them apart by pointer.
  for (QWidget* page : {loading_, static_cast<QWidget*>(graph_), static_cast<QWidget*>(pick_),
                        static_cast<QWidget*>(empty_)})
    detail_->addWidget(page);
  split->setStretchFactor(1, 1);
  split->setSizes({230, 600});

  // The database is read from the model at each expansion, so the callback needn't be set again
  // when the database changes.
  graph_->model().setExpand([this](std::int64_t vertex, auto done) {
    engine_.expand(vertex, model_->database(), false, std::move(done));
  });

  schema_ = new SchemaBrowser(this);
  // Queued: a chevron's own press rebuilds the list it sits in.
  connect(schema_, &SchemaBrowser::changed, this, &ExploreView::rebuildList, Qt::QueuedConnection);
  // After every count the unfolded labels are read again.
  connect(model_.get(), &ExploreModel::labelsLoaded, this, [this] { schema_->reload(model_->database(), engine_); });
  connect(model_.get(), &ExploreModel::changed, this, &ExploreView::update);
  connect(model_.get(), &ExploreModel::databaseChanged, this, &ExploreView::update);
  connect(&engine, &EngineModel::databasesChanged, this, &ExploreView::update);
  connect(reload, &QPushButton::clicked, model_.get(), &ExploreModel::reload);
  connect(newNote_, &QPushButton::clicked, this, &ExploreView::newStickyNote);
  // activated is emitted for a user's choice only, so update() can clear and refill the box
  // without changing the sample size.
  connect(sizes_, &QComboBox::activated, this,
          [this](int index) { model_->setSampleSize(sizes_->itemData(index).toLongLong()); });
  connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    // Clearing and refilling the list also moves the current item, sometimes to null, and none of
    // that may count as a pick. Headings and schema rows carry no label in kPickRole and are
    // passed over.
    if (rebuilding_ || !item || !item->data(0, kPickRole).isValid()) return;
    model_->setSelected(ExploreModel::Pick{static_cast<EngineModel::ElementKind>(item->data(0, kKindRole).toInt()),
                                           item->data(0, kPickRole).toString()});
  });
  // The first fill comes last because it uses the list, schema_ and all four detail pages.
  update();
}

ExploreView::~ExploreView() = default;

void ExploreView::newStickyNote() {
  // One note sheet at a time. The QPointer clears itself once the sheet is deleted, and that
  // allows the next one.
  if (noteSheet_) return;
  // The handlers must exist before the sheet they close, so they share a holder that is empty now
  // and filled once the sheet is constructed.
  auto sheet = std::make_shared<QPointer<NoteEditorSheet>>();
  // Not close(): a dialog's close runs reject(), which is the cancel handler.
  auto close = [sheet] {
    if (!*sheet) return;
    (*sheet)->hide();
    (*sheet)->deleteLater();
  };
  // Closing is handed to the model along with the text instead of being done here. The QPointer
  // covers a model destroyed before the save.
  auto save = [model = QPointer<ExploreModel>(model_.get()), close](const QString& text) {
    if (model) model->saveStickyNote(text, close);
  };
  *sheet = noteSheet_ = new NoteEditorSheet(NoteDraft{}, save, close, this);
  noteSheet_->open();
}

void ExploreView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->refreshIfKeyChanged();
}

QString ExploreView::detailState() const {
  const QWidget* current = detail_->currentWidget();
  if (current == loading_) return QStringLiteral("loading");
  if (current == graph_) return QStringLiteral("graph");
  if (current == pick_) return QStringLiteral("pick");
  // empty_ is the only page left.
  return QStringLiteral("empty");
}

// Rebuilds every row from the model and schema_. Clearing the tree also destroys the chevrons and
// schema rows set as item widgets, so don't call this directly from one of their handlers.
void ExploreView::rebuildList() {
  rebuilding_ = true;
  list_->clear();
  auto section = [&](const QString& title) {
    auto* item = new QTreeWidgetItem(list_, {title});
    item->setFlags(Qt::ItemIsEnabled);
    item->setFirstColumnSpanned(true);
    QFont font = item->font(0);
    font.setBold(true);
    item->setFont(0, font);
    return item;
  };
  const QLocale locale;
  auto row = [&](const EngineModel::LabelCount& count, EngineModel::ElementKind kind) {
    auto* item =
        new QTreeWidgetItem(list_, {QString(), count.label, locale.toString(static_cast<qlonglong>(count.count))});
    item->setData(0, kPickRole, count.label);
    item->setData(0, kKindRole, static_cast<int>(kind));
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    const auto schemaKind = kind == EngineModel::ElementKind::vertex ? SchemaBrowser::Kind::vertex
                                                                     : SchemaBrowser::Kind::edge;
    // The chevron gets column 0, which is why the row's first text is empty. The tree takes
    // ownership of the widget.
    list_->setItemWidget(item, 0, new SchemaChevron(*schema_, schemaKind, count.label, model_->database(), engine_));
    if (kind == EngineModel::ElementKind::vertex) {
      // The mark is rendered once into a transparent pixmap and used as an icon, so no live widget
      // is needed in column 1. Passing DrawChildren alone leaves out the window background, which
      // would otherwise fill the pixmap.
      QPixmap mark(11, 11);
      mark.fill(Qt::transparent);
      LabelMarkWidget widget(model_->slot(count.label), 11);
      widget.render(&mark, QPoint(), QRegion(), QWidget::DrawChildren);
      item->setIcon(1, QIcon(mark));
    } else {
      item->setText(1, QStringLiteral("\u2192 ") + count.label);
    }
    // The row is appended right after its label's row, which places the schema directly beneath
    // it. The 22 passed to SchemaRows equals the width of the chevron column.
    if (schema_->expanded().contains(SchemaBrowser::labelKey(schemaKind, count.label))) {
      // The schema rows: no pick of their own.
      auto* rows = new QTreeWidgetItem(list_);
      rows->setFlags(Qt::ItemIsEnabled);
      rows->setFirstColumnSpanned(true);
      list_->setItemWidget(rows, 0, new SchemaRows(*schema_, schemaKind, count.label, 22));
    }
    // The kind is compared as well as the label, since a vertex label and an edge label may share
    // a name. rebuilding_ is still set, so this restores the highlight without picking again.
    if (model_->selected() && model_->selected()->kind == kind && model_->selected()->label == count.label)
      list_->setCurrentItem(item);
  };
  section(model_->loadingLabels() > 0 ? QStringLiteral("Counting\u2026") : QStringLiteral("Vertex labels"));
  for (const auto& count : model_->labels()) row(count, EngineModel::ElementKind::vertex);
  if (!model_->edgeLabels().empty()) {
    section(QStringLiteral("Edge labels"));
    for (const auto& count : model_->edgeLabels()) row(count, EngineModel::ElementKind::edge);
  }
  rebuilding_ = false;
}

void ExploreView::placeListPlaceholder() {
  // The height depends on the wrapped text and the width, so this is called after a text change as
  // well as on a resize. heightForWidth() can return -1, which max() turns into 0.
  const int width = list_->viewport()->width();
  listPlaceholder_->setGeometry(0, 40, width, std::max(listPlaceholder_->heightForWidth(width), 0));
}

bool ExploreView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::Resize) placeListPlaceholder();
  // The event is passed on, so the viewport still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

// Hides QWidget::update(): within this class the name means refreshing everything from the model,
// not asking for a repaint.
void ExploreView::update() {
  const QString database = model_->database();
  rebuildList();
  // False while a count is running, so the "No vertices" text doesn't flash up before the result.
  // Only vertex labels are looked at; labelFailure() then separates a failed count from an empty
  // database.
  const bool noLabels = model_->loadingLabels() == 0 && model_->labels().empty();
  if (noLabels) {
    listPlaceholder_->setText(model_->labelFailure()
                                  ? QStringLiteral("Can't read %1\n\n%2").arg(database, *model_->labelFailure())
                                  : QStringLiteral("No vertices\n\nThe database %1 has no vertices yet.").arg(database));
    placeListPlaceholder();
  }
  listPlaceholder_->setVisible(noLabels);
  caption_->setText(model_->caption());
  sizes_->clear();
  for (auto size : ExploreModel::kSampleSizes) sizes_->addItem(model_->sampleSizeTitle(size), QVariant::fromValue(size));
  // findData() returns -1 for a size not in the list, which leaves the box with nothing chosen.
  sizes_->setCurrentIndex(sizes_->findData(QVariant::fromValue(model_->shownSampleSize())));
  // Loading comes before the other pages: with one graph still loading, the bar is shown even if
  // there are no labels. After that, labels with a graph give the graph page, labels without one
  // the hint, and no labels the empty prompt.
  if (model_->loadingGraph() > 0) {
    detail_->setCurrentWidget(loading_);
  } else if (!noLabels) {
    if (model_->graph()) {
      graph_->model().setDatabase(database);
      detail_->setCurrentWidget(graph_);
      graph_->showGraph(*model_->graph());
    } else {
      detail_->setCurrentWidget(pick_);
    }
  } else {
    empty_->setDatabase(database);
    detail_->setCurrentWidget(empty_);
  }
}

}  // namespace ostrel::app
