/*
 * Lays out the main window (sidebar, stacked sections, status bar, menus, tray icon) and keeps it
 * in step with EngineModel. Sidebar rows, the View menu, models' requests and the stored section
 * all change sections through setSection(). Engine signals lead to refreshStatus() and
 * refreshConnections(), which read the engine's state afresh instead of taking it from the signal.
 * Cards, banners and section views are handed in later and replace what stands in their place, and
 * the window owns them from then on. Quitting is asked for by signal; the window does not end the
 * application itself.
 */
#include "app/views/shared/main_window.h"

#include <QAbstractItemView>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaProperty>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QUndoStack>
#include <QVBoxLayout>

#include <algorithm>

#include "app/models/appearance.h"
#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/models/management_rules.h"
#include "app/views/connections/connection_views.h"
#include "app/views/console/console_view.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/console/result_table_view.h"
#include "app/views/shared/theme.h"
#include "kit/engine/engine.h"

namespace ostrel::app {
namespace {

// Holds a row's Section as an int. Group titles carry no data under it, and that absence is how
// the rest of the code tells a title from a section.
constexpr int kSectionRole = Qt::UserRole + 1;

struct SidebarGroup {
  const char* title;
  std::vector<MainWindow::Section> sections;
};

// The titles are marked for translation here and translated by tr() in buildSidebar(), since the
// list is built once and kept. A section missing from these groups can still be shown; it just has
// no row to select.
const std::vector<SidebarGroup>& sidebarGroups() {
  static const std::vector<SidebarGroup> groups = {
      {QT_TRANSLATE_NOOP("MainWindow", "Query"),
       {MainWindow::Section::console, MainWindow::Section::explore, MainWindow::Section::find}},
      {QT_TRANSLATE_NOOP("MainWindow", "Manage"), {MainWindow::Section::databases}},
  };
  return groups;
}

// A small line drawing per section, in the accent colour.
QPixmap sectionPixmap(MainWindow::Section section, const QColor& colour) {
  // Drawn at 32 x 32 and shown at the sidebar's icon size of 16 x 16, so coordinates and pen
  // widths halve: the 2.6 pen comes out about 1.3 wide.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (section) {
    case MainWindow::Section::console:
      p.drawRoundedRect(QRectF(3, 5, 26, 22), 4, 4);
      p.drawPolyline(QPolygonF({{9, 12}, {14, 16}, {9, 20}}));
      p.drawLine(QPointF(16, 21), QPointF(23, 21));
      break;
    case MainWindow::Section::explore:
      p.drawLine(QPointF(8, 24), QPointF(16, 8));
      p.drawLine(QPointF(16, 8), QPointF(25, 22));
      p.setBrush(colour);
      for (const QPointF c : {QPointF(8, 24), QPointF(16, 8), QPointF(25, 22)}) p.drawEllipse(c, 3.5, 3.5);
      break;
    case MainWindow::Section::find:
      p.drawEllipse(QPointF(13, 13), 8, 8);
      p.drawLine(QPointF(19, 19), QPointF(27, 27));
      break;
    case MainWindow::Section::documents:
      p.drawRoundedRect(QRectF(7, 3, 18, 26), 3, 3);
      for (const int y : {11, 16, 21}) p.drawLine(QPointF(11, y), QPointF(21, y));
      break;
    case MainWindow::Section::databases:
      p.drawEllipse(QRectF(6, 4, 20, 7));
      p.drawLine(QPointF(6, 7.5), QPointF(6, 24.5));
      p.drawLine(QPointF(26, 7.5), QPointF(26, 24.5));
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. 180 * 16
      // as start and as span runs from the left end through the bottom to the right end: the lower
      // half of the ellipse.
      p.drawArc(QRectF(6, 21, 20, 7), 180 * 16, 180 * 16);
      p.drawArc(QRectF(6, 13, 20, 7), 180 * 16, 180 * 16);
      break;
  }
  return pixmap;
}

// In the accent colour; on a selected row in the selection's text colour.
QIcon sectionIcon(MainWindow::Section section, const QPalette& palette) {
  QIcon icon(sectionPixmap(section, Theme::accent(palette)));
  icon.addPixmap(sectionPixmap(section, palette.color(QPalette::HighlightedText)), QIcon::Selected);
  return icon;
}

// The placeholder of a section whose view has not been given.
QWidget* placeholder(MainWindow::Section section, QWidget* parent) {
  auto* view = new EmptyStateView(MainWindow::sectionTitle(section), QObject::tr("Not available yet."), parent);
  view->setObjectName(QStringLiteral("placeholder.") + MainWindow::sectionTitle(section));
  return view;
}

// The sidebar's header: the app's name drawn as a wordmark, at most 40 px high.
class LogoLabel : public QLabel {
 public:
  explicit LogoLabel(QWidget* parent) : QLabel(parent) {
    setText(QStringLiteral("OstrelDB"));
    setAccessibleName(QStringLiteral("OstrelDB Desktop"));
    QFont font = this->font();
    font.setPixelSize(22);
    font.setWeight(QFont::Bold);
    setFont(font);
    setMaximumHeight(40);
    setContentsMargins(4, 0, 4, 0);
    followPalette(this, [](const QPalette& inherited, QPalette& own) {
      own.setColor(QPalette::WindowText, Theme::brandIndigo(inherited));
    });
  }
};

// Calls `act` from a slot, so that a notify signal found by its meta-method
// can reach a function.
class RequestRelay : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  std::function<void()> act;
 public slots:
  // followRequest() finds this slot by the text "fire()", so a new name or a parameter would break
  // the connection at run time, not when compiling.
  void fire() {
    if (act) act();
  }
};

}  // namespace

// The titles are also what is stored under kSectionKey and matched by sectionFromTitle(). They are
// left untranslated, so a stored section is still found after a change of language; a renamed
// title would send users who had it stored back to the console.
QString MainWindow::sectionTitle(Section section) {
  switch (section) {
    case Section::console: return QStringLiteral("Console");
    case Section::explore: return QStringLiteral("Explore");
    case Section::find: return QStringLiteral("Find");
    case Section::documents: return QStringLiteral("Documents");
    case Section::databases: return QStringLiteral("Databases");
  }
  return {};
}

std::optional<MainWindow::Section> MainWindow::sectionFromTitle(const QString& title) {
  for (const auto section : kSections)
    if (sectionTitle(section) == title) return section;
  return std::nullopt;
}

// Order matters here. The sections exist before setSection() picks one, buildMenus() makes the
// server actions the tray menu reuses, and the labels and menus exist before the first refresh
// writes to them.
MainWindow::MainWindow(EngineModel& engine, ConsoleModel& console, kit::SettingsStore& settings, QWidget* parent)
    : QMainWindow(parent), engine_(engine), console_(console), settings_(settings) {
  setWindowTitle(QStringLiteral("OstrelDB Desktop"));
  setObjectName(QStringLiteral("main"));
  resize(1100, 700);

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  auto* side = new QWidget(split);
  side->setMinimumWidth(200);
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(0, 0, 0, 0);
  sideLayout->setSpacing(0);
  sidebarTop_ = new QVBoxLayout;
  sidebarTop_->setContentsMargins(12, 8, 12, 4);
  sidebarTop_->setSpacing(8);
  sidebarTop_->addWidget(new LogoLabel(side));
  sideLayout->addLayout(sidebarTop_);
  sidebar_ = new QListWidget(side);
  sidebar_->setObjectName(QStringLiteral("sidebar"));
  sidebar_->setFrameShape(QFrame::NoFrame);
  sidebar_->setIconSize(QSize(16, 16));
  sideLayout->addWidget(sidebar_, 1);
  split->addWidget(side);

  auto* detail = new QWidget(split);
  detail_ = new QVBoxLayout(detail);
  detail_->setContentsMargins(0, 0, 0, 0);
  detail_->setSpacing(0);
  sections_ = new QStackedWidget(detail);
  detail_->addWidget(sections_, 1);
  split->addWidget(detail);
  // Extra width goes to the detail side alone. The sizes below add up to the 1100 the window was
  // given above: 220 for the sidebar and 880 for the section.
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({220, 880});
  setCentralWidget(split);

  // The console section is a stack inside the stack: the console view and, once given, the
  // activity console take turns on one page of sections_.
  consoleSection_ = new QStackedWidget(sections_);
  consoleView_ = new ConsoleView(engine_, console_, consoleSection_);
  consoleSection_->addWidget(consoleView_);
  connect(consoleView_, &ConsoleView::connectRequested, this, &MainWindow::connectionsRequested);
  // Fills the slots of the sections, indexed by the enum's value, so that setSectionWidget() has a
  // widget to replace and a section can be chosen before its view arrives.
  for (const auto section : kSections) {
    QWidget* widget = section == Section::console ? static_cast<QWidget*>(consoleSection_) : placeholder(section, sections_);
    sectionWidgets_[static_cast<std::size_t>(section)] = widget;
    sections_->addWidget(widget);
  }
  buildSidebar();

  targetLabel_ = new QLabel(this);
  statusBar()->addWidget(targetLabel_);
  engineLabel_ = new QLabel(this);
  serverLabel_ = new QLabel(this);
  statusBar()->addWidget(engineLabel_, 1);
  statusBar()->addPermanentWidget(serverLabel_);

  buildMenus(settings);
  buildTray();
  restoreStoredGeometry();

  connect(&engine_, &EngineModel::engineStatusChanged, this, &MainWindow::refreshStatus);
  connect(&engine_, &EngineModel::serverStatusChanged, this, &MainWindow::refreshStatus);
  connect(&engine_, &EngineModel::dataDirectoryChanged, this, &MainWindow::refreshStatus);
  connect(&engine_, &EngineModel::connectionsChanged, this, &MainWindow::refreshConnections);
  // A change of target moves the check mark in the Connection menu as well as the status texts,
  // hence two connections for one signal.
  connect(&engine_, &EngineModel::targetChanged, this, &MainWindow::refreshConnections);
  connect(&engine_, &EngineModel::targetChanged, this, &MainWindow::refreshStatus);
  connect(&engine_, &EngineModel::remoteStatusChanged, this, &MainWindow::refreshStatus);
  // The signals tell of later changes, so the present state is read once by hand.
  refreshConnections();
  refreshStatus();

  // The console is the fallback when nothing is stored, when the value is not a string and when
  // its title is unknown.
  Section restored = Section::console;
  if (const auto stored = settings_.value(kSectionKey))
    if (const auto* text = std::get_if<std::string>(&*stored))
      restored = sectionFromTitle(QString::fromStdString(*text)).value_or(Section::console);
  // setSection() returns early when section_ already has the value asked for, which would leave
  // the stack's page unset. For a restored Find, section_ starts as Console and the call moves on
  // to Find; for a restored Console it starts as Explore.
  section_ = restored == Section::console ? Section::explore : Section::console;  // so that setSection acts
  setSection(restored);
  if (restored == Section::console) consoleView_->setFocus();
}

void MainWindow::buildSidebar() {
  for (const auto& group : sidebarGroups()) {
    auto* header = new QListWidgetItem(tr(group.title), sidebar_);
    // Enabled but not selectable: the title is drawn as normal text and takes no selection of its
    // own.
    header->setFlags(Qt::ItemIsEnabled);
    QFont font = sidebar_->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setWeight(QFont::DemiBold);
    header->setFont(font);
    for (const auto section : group.sections) {
      auto* row = new QListWidgetItem(sectionTitle(section), sidebar_);
      row->setData(kSectionRole, static_cast<int>(section));
    }
  }
  restyleSidebar();
  connect(sidebar_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current, QListWidgetItem*) {
    // Clearing the selection (or choosing a group's title) keeps the section.
    if (!current || !current->data(kSectionRole).isValid()) {
      // Queued, so that the list finishes its own change of row first. The section stays the same,
      // and setSection() then does no more than select its row again.
      QMetaObject::invokeMethod(this, [this] { setSection(section_); }, Qt::QueuedConnection);
      return;
    }
    setSection(static_cast<Section>(current->data(kSectionRole).toInt()));
  });
}

// The group headers in a secondary text colour and the icons in the accent
// colour of the palette now in use (light, dark or the desktop's).
void MainWindow::restyleSidebar() {
  const QPalette& colours = sidebar_->palette();
  const QColor text = colours.color(QPalette::Text);
  const QColor base = colours.color(QPalette::Base);
  // Two thirds of the way from the background to the text: quieter than a
  // row, legible on either.
  const QColor secondary = QColor::fromRgbF(base.redF() + (text.redF() - base.redF()) * 0.67f,
                                            base.greenF() + (text.greenF() - base.greenF()) * 0.67f,
                                            base.blueF() + (text.blueF() - base.blueF()) * 0.67f);
  for (int i = 0; i < sidebar_->count(); ++i) {
    QListWidgetItem* item = sidebar_->item(i);
    const QVariant section = item->data(kSectionRole);
    if (section.isValid())
      item->setIcon(sectionIcon(static_cast<Section>(section.toInt()), colours));
    else
      item->setForeground(secondary);
  }
}

void MainWindow::changeEvent(QEvent* event) {
  // The base class handles the event first. sidebar_ is tested because change events can arrive
  // before the constructor has made the list.
  QMainWindow::changeEvent(event);
  // Queued: the new palette reaches the sidebar after the window.
  if (sidebar_ && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
    QMetaObject::invokeMethod(this, &MainWindow::restyleSidebar, Qt::QueuedConnection);
}

void MainWindow::setSection(Section section) {
  // The sidebar row follows; Documents has no row.
  {
    // Without the block, clearing and choosing the row would emit currentItemChanged, whose
    // handler calls setSection() again. The row is cleared first so that a section without a row
    // leaves none selected.
    QSignalBlocker block(sidebar_);
    sidebar_->setCurrentItem(nullptr);
    for (int i = 0; i < sidebar_->count(); ++i) {
      auto* item = sidebar_->item(i);
      if (item->data(kSectionRole).isValid() && static_cast<Section>(item->data(kSectionRole).toInt()) == section)
        sidebar_->setCurrentItem(item);
    }
  }
  // Comes after the row is set, not before: a click on a group title relies on the row being put
  // back while the section stays the same.
  if (section_ == section) return;
  section_ = section;
  // The console keeps its runs while another section is shown: coming
  // back shows the results as they were left.
  sections_->setCurrentWidget(sectionWidgets_[static_cast<std::size_t>(section)]);
  // The title, not the enum's number, so a new order of the enum does not change what a stored
  // value means.
  settings_.setValue(kSectionKey, sectionTitle(section).toStdString());
  emit sectionChanged(section);
}

// Puts `widget` at the old one's index and deletes the old one; the window owns the new one
// through the stack. The console is refused, because its slot holds the inner stack that
// consoleView_ lives in.
void MainWindow::setSectionWidget(Section section, QWidget* widget) {
  if (section == Section::console) return;
  auto& slot = sectionWidgets_[static_cast<std::size_t>(section)];
  const int index = sections_->indexOf(slot);
  sections_->insertWidget(index, widget);
  sections_->removeWidget(slot);
  delete slot;
  // `slot` is a reference into sectionWidgets_, so this updates the array. Taking the old page out
  // may have moved the stack to another one, so a section on show is made current again.
  slot = widget;
  if (section_ == section) sections_->setCurrentWidget(widget);
}

// Deletes the activity console given before and adds the new one, or leaves none when given null.
// Adding does not bring it to the front; setActivityConsoleShown() does.
void MainWindow::setActivityConsole(QWidget* activityConsole) {
  if (activityConsole_) {
    consoleSection_->removeWidget(activityConsole_);
    delete activityConsole_;
  }
  activityConsole_ = activityConsole;
  if (activityConsole_) consoleSection_->addWidget(activityConsole_);
}

// Asking for the activity console before one is set shows the console view, so the inner stack is
// never given a null page.
void MainWindow::setActivityConsoleShown(bool shown) {
  consoleSection_->setCurrentWidget(shown && activityConsole_ ? activityConsole_ : static_cast<QWidget*>(consoleView_));
}

bool MainWindow::activityConsoleShown() const {
  return activityConsole_ && consoleSection_->currentWidget() == activityConsole_;
}

void MainWindow::setUndoStack(QUndoStack* stack) {
  delete undo_;
  delete redo_;
  if (stack) {
    undo_ = stack->createUndoAction(this, tr("Undo"));
    redo_ = stack->createRedoAction(this, tr("Redo"));
  } else {
    undo_ = new QAction(tr("Undo"), this);
    redo_ = new QAction(tr("Redo"), this);
    undo_->setEnabled(false);
    redo_->setEnabled(false);
  }
  undo_->setShortcut(QKeySequence::Undo);
  redo_->setShortcut(QKeySequence::Redo);
  editMenu_->insertAction(clipboardSeparator_, undo_);
  editMenu_->insertAction(clipboardSeparator_, redo_);
}

namespace {

// The text field the Edit menu acts on: the focused line edit, text edit or
// editable combo box.
QWidget* focusedText() {
  QWidget* focus = QApplication::focusWidget();
  // An editable combo box can hold the focus itself, while the text and its cut, copy and paste
  // slots are in its line edit. One that is not editable has no line edit and gives null.
  if (auto* combo = qobject_cast<QComboBox*>(focus); combo && combo->lineEdit()) return combo->lineEdit();
  if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus))
    return focus;
  return nullptr;
}

bool readOnly(QWidget* text) {
  if (auto* line = qobject_cast<QLineEdit*>(text)) return line->isReadOnly();
  if (auto* rich = qobject_cast<QTextEdit*>(text)) return rich->isReadOnly();
  if (auto* plain = qobject_cast<QPlainTextEdit*>(text)) return plain->isReadOnly();
  // A widget of another kind counts as read-only, so Cut and Paste stay off for it.
  return true;
}

bool hasSelectedText(QWidget* text) {
  if (auto* line = qobject_cast<QLineEdit*>(text)) return line->hasSelectedText();
  if (auto* rich = qobject_cast<QTextEdit*>(text)) return rich->textCursor().hasSelection();
  if (auto* plain = qobject_cast<QPlainTextEdit*>(text)) return plain->textCursor().hasSelection();
  return false;
}

// The selected cells of a table or list: a row per line, cells separated by
// tabs, in the order shown.
QString selectedCells(const QAbstractItemView& view) {
  if (!view.selectionModel()) return {};
  QModelIndexList cells = view.selectionModel()->selectedIndexes();
  if (cells.isEmpty() && view.currentIndex().isValid()) cells.append(view.currentIndex());
  std::ranges::sort(cells, [](const QModelIndex& a, const QModelIndex& b) {
    return a.row() != b.row() ? a.row() < b.row() : a.column() < b.column();
  });
  QString text;
  int row = -1;
  for (const QModelIndex& cell : cells) {
    // -1 is no row, so the first cell gets no separator in front of it.
    if (row != -1) text += cell.row() == row ? QLatin1Char('\t') : QLatin1Char('\n');
    row = cell.row();
    text += cell.data(Qt::DisplayRole).toString();
  }
  return text;
}

}  // namespace

// Cut, Copy and Paste act on the focused field or table. Their shortcuts
// stay with the focused widget itself (every field and the result table
// handle them), so the menu shows them without taking them over.
void MainWindow::buildClipboardCommands() {
  clipboardSeparator_ = editMenu_->addSeparator();
  cut_ = editMenu_->addAction(tr("Cut"));
  copy_ = editMenu_->addAction(tr("Copy"));
  paste_ = editMenu_->addAction(tr("Paste"));
  cut_->setShortcut(QKeySequence::Cut);
  copy_->setShortcut(QKeySequence::Copy);
  paste_->setShortcut(QKeySequence::Paste);
  for (auto* action : {cut_, copy_, paste_}) action->setShortcutContext(Qt::WidgetShortcut);
  connect(cut_, &QAction::triggered, this, [] {
    // Called by name because QLineEdit, QTextEdit and QPlainTextEdit share no base class with
    // these slots.
    if (QWidget* text = focusedText(); text && !readOnly(text)) QMetaObject::invokeMethod(text, "cut");
  });
  connect(copy_, &QAction::triggered, this, [] {
    // A focused text field takes the command even when nothing is selected in it; the table branch
    // is for views alone. The cast makes this return match the lambda's other, empty one.
    if (QWidget* text = focusedText()) return static_cast<void>(QMetaObject::invokeMethod(text, "copy"));
    if (auto* view = qobject_cast<QAbstractItemView*>(QApplication::focusWidget())) {
      const QString cells = selectedCells(*view);
      if (!cells.isEmpty()) QApplication::clipboard()->setText(cells);
    }
  });
  connect(paste_, &QAction::triggered, this, [] {
    if (QWidget* text = focusedText(); text && !readOnly(text)) QMetaObject::invokeMethod(text, "paste");
  });
  connect(editMenu_, &QMenu::aboutToShow, this, &MainWindow::refreshClipboardCommands);
}

// Runs as the Edit menu opens, so the states fit the focus and clipboard of that moment. Copy
// works on read-only text; Cut also needs a field that can be edited, and Paste needs one and text
// on the clipboard.
void MainWindow::refreshClipboardCommands() {
  QWidget* text = focusedText();
  auto* view = qobject_cast<QAbstractItemView*>(QApplication::focusWidget());
  cut_->setEnabled(text && !readOnly(text) && hasSelectedText(text));
  copy_->setEnabled((text && hasSelectedText(text)) || (view && !selectedCells(*view).isEmpty()));
  paste_->setEnabled(text && !readOnly(text) && !QApplication::clipboard()->text().isEmpty());
}

QWidget* MainWindow::sectionWidget(Section section) const { return sectionWidgets_[static_cast<std::size_t>(section)]; }

// Follows a bool property of a model: when it turns true the window shows `section` and lowers the
// flag, so the same request can be made again. A property name the model does not have is ignored
// without a message.
void MainWindow::followRequest(QObject* model, const char* flag, Section section) {
  const QMetaObject* meta = model->metaObject();
  const int index = meta->indexOfProperty(flag);
  if (index < 0) return;
  const QMetaProperty property = meta->property(index);
  auto* relay = new RequestRelay(this);
  // The model is held by QPointer, as the relay belongs to the window and a slot call could
  // otherwise meet a deleted model.
  relay->act = [this, model = QPointer<QObject>(model), property, section] {
    // A change to false does nothing; lowering the flag notifies again, and
    // that second call finds it false.
    if (!model || !property.read(model).toBool()) return;
    setSection(section);
    property.write(model, false);
  };
  // The relay goes with its model, so the window does not collect relays for models that are gone.
  connect(model, &QObject::destroyed, relay, &QObject::deleteLater);
  // The signal is known only at run time, so both ends of the connection are given as
  // meta-methods. A property without a notify signal is looked at just once, by the call below.
  if (property.hasNotifySignal())
    connect(model, property.notifySignal(), relay, relay->metaObject()->method(relay->metaObject()->indexOfSlot("fire()")));
  // Catches a flag raised before this call, for which no signal will come.
  relay->fire();
}

// `slot` refers to the window's own pointer: the old widget is deleted and the pointer replaced,
// and null leaves the place empty.
void MainWindow::replaceSlot(QWidget*& slot, QWidget* widget, QVBoxLayout* layout, int position) {
  if (slot) {
    layout->removeWidget(slot);
    delete slot;
  }
  slot = widget;
  if (!widget) return;
  // A widget that hid itself (the remote banner while there is nothing to
  // say) stays hidden until it shows itself.
  const bool hidItself = widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->isHidden();
  // Gives the widget a new parent, which hides it, so whether it had hidden itself has to be read
  // before this line.
  layout->insertWidget(position, widget);
  if (!hidItself) widget->show();
}

// In global coordinates, ready for SettingsWindow::showOver(), which places the settings over the
// sections.
QRect MainWindow::sectionArea() const { return QRect(sections_->mapToGlobal(QPoint(0, 0)), sections_->size()); }

// Position 0 of the sidebar's top is the logo. The connection card goes to 1 and the workspace
// card to 2, or to 1 while there is no connection card; one added later then pushes the workspace
// card down to 2.
void MainWindow::setConnectionCard(QWidget* card) { replaceSlot(connectionCard_, card, sidebarTop_, 1); }
void MainWindow::setWorkspaceCard(QWidget* card) {
  replaceSlot(workspaceCard_, card, sidebarTop_, connectionCard_ ? 2 : 1);
}
void MainWindow::setRemoteBanner(QWidget* banner) { replaceSlot(remoteBanner_, banner, detail_, 0); }

GremlinEditor* MainWindow::editor() const { return consoleView_->editor(); }
QPushButton* MainWindow::runButton() const { return consoleView_->runButton(); }

void MainWindow::buildMenus(kit::SettingsStore& settings) {
  auto* file = menuBar()->addMenu(tr("&File"));
  auto* preferences = file->addAction(tr("Settings…"));
  preferences->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  preferences->setMenuRole(QAction::PreferencesRole);
  connect(preferences, &QAction::triggered, this, &MainWindow::settingsRequested);
  file->addSeparator();
  auto* quit = file->addAction(tr("Quit OstrelDB Desktop"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit, &QAction::triggered, this, &MainWindow::quitRequested);

  editMenu_ = menuBar()->addMenu(tr("&Edit"));
  buildClipboardCommands();
  // Puts disabled Undo and Redo in the menu until a stack is given. It follows
  // buildClipboardCommands(), which makes the separator they are inserted before.
  setUndoStack(nullptr);

  auto* server = menuBar()->addMenu(tr("&Server"));
  startServer_ = server->addAction(tr("Start Server"));
  stopServer_ = server->addAction(tr("Stop Server"));
  connect(startServer_, &QAction::triggered, this, [this] { engine_.startServer(); });
  connect(stopServer_, &QAction::triggered, this, [this] { engine_.stopServer(); });
  server->addSeparator();
  connect(server->addAction(tr("Port…")), &QAction::triggered, this, [this] {
    bool ok = false;
    // The field is held to 1 to 65535 and starts at the present port. A cancelled dialog leaves ok
    // false, so neither setPort() nor the warning runs.
    const int port = QInputDialog::getInt(this, tr("Server Port"), tr("Port (takes effect at the next start):"),
                                          engine_.port(), 1, 65535, 1, &ok);
    if (ok && !engine_.setPort(port)) QMessageBox::warning(this, tr("Server Port"), tr("Choose a port from 1 to 65535."));
  });
  auto* allInterfaces = server->addAction(tr("Listen on All Interfaces"));
  allInterfaces->setCheckable(true);
  // Set before the connection is made, so that showing the present value does not call the setter.
  // The same order is kept for Serve at Launch below.
  allInterfaces->setChecked(engine_.allInterfaces());
  allInterfaces->setToolTip(tr("Only for a database with users: the server then requires a login."));
  connect(allInterfaces, &QAction::toggled, &engine_, &EngineModel::setAllInterfaces);
  auto* serveOnLaunch = server->addAction(tr("Serve at Launch"));
  serveOnLaunch->setCheckable(true);
  serveOnLaunch->setChecked(engine_.serveOnLaunch());
  connect(serveOnLaunch, &QAction::toggled, &engine_, &EngineModel::setServeOnLaunch);

  connectionMenu_ = menuBar()->addMenu(tr("&Connection"));

  auto* database = menuBar()->addMenu(tr("&Database"));
  connect(database->addAction(tr("Load Sample Graph")), &QAction::triggered, this, [this] {
    // Copied at the click: the load answers later, and by then the console may be on another
    // database than the one the message should name.
    const QString name = console_.database();
    engine_.loadSampleGraph(name, [this, name](kit::Result<void> loaded) {
      if (loaded) {
        statusBar()->showMessage(tr("The sample graph was loaded into %1.").arg(name), 5000);
      } else {
        QMessageBox::warning(this, tr("Sample Graph"), EngineModel::describeForUser(loaded.error()));
      }
    });
  });

  auto* view = menuBar()->addMenu(tr("&View"));
  int number = 1;
  for (const auto section : kSections) {
    auto* show = view->addAction(sectionTitle(section));
    // The first section gets Ctrl+1, the next Ctrl+2, in the order of kSections. Key_0 + 1 is
    // Key_1, and this holds up to 9; beyond it the sum is no digit key.
    show->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_0 + number++)));
    connect(show, &QAction::triggered, this, [this, section] { setSection(section); });
  }
  view->addSeparator();
  auto* appearance = view->addMenu(tr("Appearance"));
  // Qt's action group is exclusive by default, so checking one appearance unchecks the one before.
  auto* group = new QActionGroup(this);
  for (const auto& option : kAppearanceOptions) {
    auto* action = appearance->addAction(tr(option.label));
    action->setCheckable(true);
    group->addAction(action);
    // Kept in the order of kAppearanceOptions, because refreshAppearance() pairs the two by index.
    appearanceActions_.push_back(action);
    connect(action, &QAction::triggered, this, [this, &settings, choice = option.choice] {
      // Stored before the signal goes out: the Settings window answers it by reading the stored
      // value again.
      writeAppearance(settings, choice);
      applyAppearance(choice);
      emit appearanceChosen();
    });
  }
  refreshAppearance();

  auto* help = menuBar()->addMenu(tr("&Help"));
  connect(help->addAction(tr("About OstrelDB Desktop")), &QAction::triggered, this, &MainWindow::showAbout);
}

// The app's name, the two-line tagline and the engine core's version in a
// monospaced face, centred, in secondary text under the name (the text
// size of the desktop, which is the small size of the name's).
QDialog* MainWindow::showAbout() {
  // Built at the first call and kept, so a second call brings the same dialog to the front. It
  // stays a child of the window, which deletes it.
  if (!about_) {
    about_ = new QDialog(this);
    about_->setObjectName(QStringLiteral("about"));
    about_->setWindowTitle(tr("About OstrelDB Desktop"));
    auto* column = new QVBoxLayout(about_);
    column->setContentsMargins(32, 24, 32, 20);
    column->setSpacing(6);
    auto* name = new QLabel(QStringLiteral("OstrelDB Desktop"), about_);
    name->setObjectName(QStringLiteral("aboutName"));
    name->setFont(scaledFont(name->font(), 1.3, true));
    auto* tagline = new QLabel(tr("A graph database that lives on your computer,\nand serves your tools."), about_);
    tagline->setObjectName(QStringLiteral("aboutTagline"));
    // The version is passed with its length, as a character view need not end in a zero byte.
    auto* core = new QLabel(
        QStringLiteral("OstrelDB Core ") +
            QString::fromUtf8(kit::CoreVersion::engine.data(), static_cast<qsizetype>(kit::CoreVersion::engine.size())),
        about_);
    core->setObjectName(QStringLiteral("aboutCore"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // pointSizeF() is -1 for a font sized in pixels; the monospaced font then keeps its own size.
    if (tagline->font().pointSizeF() > 0) mono.setPointSizeF(tagline->font().pointSizeF());
    mono.setWeight(QFont::Normal);
    core->setFont(mono);
    for (auto* label : {name, tagline, core}) {
      label->setAlignment(Qt::AlignHCenter);
      label->setTextFormat(Qt::PlainText);
    }
    setSecondaryText(tagline);
    setSecondaryText(core);
    auto* close = new QPushButton(tr("OK"), about_);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, about_, &QDialog::accept);
    column->addWidget(name);
    column->addWidget(tagline);
    column->addSpacing(6);
    column->addWidget(core);
    column->addSpacing(12);
    column->addWidget(close, 0, Qt::AlignHCenter);
    // Measured after the column is filled, so the size holds the whole text.
    about_->setFixedSize(about_->sizeHint());
  }
  about_->show();
  about_->raise();
  about_->activateWindow();
  return about_;
}

void MainWindow::buildTray() {
  // Without a system tray no icon is made, tray_ stays unset, and closing the window asks to quit
  // instead of hiding it.
  if (QSystemTrayIcon::isSystemTrayAvailable()) showTrayIcon();
}

bool MainWindow::trayIconShown() const { return tray_ && tray_->isVisible(); }

QMenu* MainWindow::trayMenu() const { return tray_ ? tray_->contextMenu() : nullptr; }

void MainWindow::showTrayIcon() {
  // The icon and its menu are made once; a later call just shows them again.
  if (tray_) return tray_->show();
  tray_ = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveHDIcon), this);
  auto* menu = new QMenu(this);
  // A line of text and not a command, hence disabled. It is empty until the refreshStatus() at the
  // end fills it in.
  trayStatus_ = menu->addAction(QString());
  trayStatus_->setEnabled(false);
  menu->addSeparator();
  // The same two actions as in the Server menu, so the visibility and enabling refreshStatus()
  // gives them hold in both places.
  menu->addAction(startServer_);
  menu->addAction(stopServer_);
  connect(menu->addAction(tr("Settings…")), &QAction::triggered, this, &MainWindow::settingsRequested);
  connect(menu->addAction(tr("Open OstrelDB Desktop")), &QAction::triggered, this, [this] {
    show();
    raise();
    activateWindow();
  });
  menu->addSeparator();
  connect(menu->addAction(tr("Quit OstrelDB Desktop")), &QAction::triggered, this, &MainWindow::quitRequested);
  tray_->setContextMenu(menu);
  tray_->show();
  refreshStatus();
}

// Writes the status bar, the server actions and the tray from the engine's present state. The
// local engine's text is worked out first and replaced when a remote target is set, so with one a
// failed local engine is not mentioned in engineLabel_.
void MainWindow::refreshStatus() {
  QString engineText;
  switch (engine_.engineState()) {
    case EngineModel::EngineState::opening: engineText = tr("Opening the engine…"); break;
    case EngineModel::EngineState::open: engineText = tr("Data folder: %1").arg(engine_.dataDirectory()); break;
    case EngineModel::EngineState::failed: engineText = engine_.engineMessage(); break;
  }
  if (engine_.remoteTarget()) {
    switch (engine_.remoteState()) {
      case EngineModel::RemoteState::connecting: engineText = tr("Connecting…"); break;
      case EngineModel::RemoteState::connected: engineText = tr("Connected"); break;
      // The banner above the section says why, in full.
      case EngineModel::RemoteState::failed:
        engineText = engine_.passwordCancelled()
                         ? tr("%1 is not connected: its password was not typed.").arg(engine_.targetName())
                         : tr("Couldn't connect to %1.").arg(engine_.targetName());
        break;
      case EngineModel::RemoteState::lost: engineText = tr("Connection lost"); break;
    }
  }
  targetLabel_->setText(tr("Target: %1").arg(engine_.targetName()));
  engineLabel_->setText(engineText);
  // The full reason is in the tool tip for a failed or lost connection; in other states it is
  // cleared, so that an old reason does not linger.
  engineLabel_->setToolTip(engine_.remoteTarget() && (engine_.remoteState() == EngineModel::RemoteState::failed ||
                                                       engine_.remoteState() == EngineModel::RemoteState::lost)
                               ? engine_.remoteMessage()
                               : QString());
  QString serverText = tr("Server: %1").arg(engine_.serverStatusText());
  if (!engine_.serverNotice().isEmpty()) serverText += QStringLiteral(" ⚠");
  serverLabel_->setText(serverText);
  serverLabel_->setToolTip(engine_.serverNotice());
  const bool serving = engine_.serverState() == EngineModel::ServerState::serving;
  // Start and Stop take turns: one is hidden while the other shows. Start also needs an open
  // engine, so while the engine is opening it is visible but disabled.
  startServer_->setVisible(!serving);
  startServer_->setEnabled(engine_.engineState() == EngineModel::EngineState::open && engine_.hasEngine());
  stopServer_->setVisible(serving);
  // The constructor refreshes the status even where no tray icon was made.
  if (tray_) {
    trayStatus_->setText(engine_.serverStatusText());
    tray_->setIcon(style()->standardIcon(serving ? QStyle::SP_DriveNetIcon : QStyle::SP_DriveHDIcon));
  }
}

// Builds the Connection menu anew at a change of the list or the target, so no entry has to be
// matched with an older one.
void MainWindow::refreshConnections() {
  connectionMenu_->clear();
  auto* local = connectionMenu_->addAction(tr("This Computer"));
  local->setCheckable(true);
  local->setChecked(!engine_.remoteTarget());
  connect(local, &QAction::triggered, this, [this] { engine_.useLocal(); });
  for (const auto& saved : engine_.connections()) {
    auto* action = connectionMenu_->addAction(saved.name);
    action->setCheckable(true);
    // An empty optional equals no id, so with no remote target the saved servers stay unchecked
    // and This Computer has the mark.
    action->setChecked(engine_.remoteTarget() == saved.id);
    action->setToolTip(QStringLiteral("%1:%2").arg(saved.host).arg(saved.port));
    // `saved` is copied into the handler, since the reference belongs to the engine's list, which
    // may change while the menu stands.
    connect(action, &QAction::triggered, this, [this, saved] { engine_.connectTo(saved); });
  }
  connectionMenu_->addSeparator();
  auto edit = [this](const SavedConnection& saved) { editConnection(saved); };
  connect(connectionMenu_->addAction(tr("Add Server…")), &QAction::triggered, this,
          [edit] { edit(newConnection()); });
  if (!engine_.connections().empty()) {
    auto* editMenu = connectionMenu_->addMenu(tr("Edit Server"));
    auto* deleteMenu = connectionMenu_->addMenu(tr("Delete Server"));
    for (const auto& saved : engine_.connections()) {
      connect(editMenu->addAction(saved.name), &QAction::triggered, this, [edit, saved] { edit(saved); });
      connect(deleteMenu->addAction(saved.name), &QAction::triggered, this, [this, saved] {
        if (QMessageBox::question(this, tr("Delete Server"), tr("Delete the saved server “%1”?").arg(saved.name)) ==
            QMessageBox::Yes)
          engine_.deleteConnection(saved);
      });
    }
  }
}

ConnectionEditor* MainWindow::editConnection(const SavedConnection& saved) {
  // The one connection editor, as in Manage Connections: the encryption
  // choice, Test, and the stored password kept unless a new one is typed.
  auto* editor = new ConnectionEditor(engine_, saved, this);
  editor->setAttribute(Qt::WA_DeleteOnClose);
  // Returns at once, with the editor still open. The dialog deletes itself on closing, so the
  // pointer returned must not be used after that.
  editor->open();
  return editor;
}

// setChecked() does not emit triggered, so showing the stored choice does not store or apply it
// again. Both sizes bound the loop, as the two lists are paired by index.
void MainWindow::refreshAppearance() {
  const auto current = readAppearance(settings_);
  for (std::size_t i = 0; i < appearanceActions_.size() && i < kAppearanceOptions.size(); ++i)
    appearanceActions_[i]->setChecked(kAppearanceOptions[i].choice == current);
}

void MainWindow::keepGeometry() {
  const QByteArray bytes = QMainWindow::saveGeometry();
  settings_.setValue(kGeometryKey, kit::SettingsData{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

// A missing value, one of another type and an empty one leave the 1100 x 700 set in the
// constructor.
void MainWindow::restoreStoredGeometry() {
  const auto value = settings_.value(kGeometryKey);
  const auto* data = value ? std::get_if<kit::SettingsData>(&*value) : nullptr;
  if (!data || data->bytes.empty()) return;
  restoreGeometry(QByteArray(reinterpret_cast<const char*>(data->bytes.data()),
                             static_cast<qsizetype>(data->bytes.size())));
}

// Keeps the geometry first, then takes one of three ways: closes when closeAllowed_ is set, hides
// when the tray icon is shown, or else asks to quit. In the last two the event is ignored, so the
// window itself lives on.
void MainWindow::closeEvent(QCloseEvent* event) {
  // Size and position come back at the next launch, however this one ends
  // (the Quit command and a termination signal close the window too).
  if (isVisible()) keepGeometry();
  if (closeAllowed_) return event->accept();
  event->ignore();
  // With a tray icon the app stays there: closing the window only hides it.
  if (trayIconShown()) return hide();
  emit quitRequested();
}

}  // namespace ostrel::app

#include "main_window.moc"
