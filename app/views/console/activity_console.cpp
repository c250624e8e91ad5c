/*
 * Shows what an assistant ran as a list of steps, with a drawing of the graph and a status line
 * below. The display follows one ActivityConsoleState: setState() swaps it in, hands the rows to
 * the list model, then refreshes the graph pane, the status line and the scroll position,
 * comparing with the previous state where a change matters. The graph view comes from a factory
 * set from outside; within a session it is kept, and changes reach it through graphChanged.
 * Buttons and clicks on steps just emit signals and change nothing here themselves.
 */
#include "app/views/console/activity_console.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/views/console/result_table_view.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {
namespace {

using RowState = ActivityConsoleState::Row::State;

// One step row: number, kind mark, tool badge, script (four lines while
// showing, one otherwise), drawn in the step state's emphasis.
class StepDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Shared by sizeHint() and paint(), so that a row is measured in the font it is drawn in.
  static QFont scriptFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    return font;
  }

  // The height depends on the step's state, so the view has to lay out again when a state changes;
  // setRows() sees to that.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int lines = index.data(ActivityStepsModel::stateRole).toInt() == static_cast<int>(RowState::showing) ? 4 : 1;
    const QFontMetrics metrics(scriptFont());
    // Line breaks plus one, so an empty script still counts as one line. A two-line script takes
    // two lines while showing and one otherwise.
    const int shownLines =
        std::min(lines, static_cast<int>(index.data(Qt::DisplayRole).toString().count(QLatin1Char('\n'))) + 1);
    // The 8 px are the 4 px that paint() leaves above and below the text, the 2 px what it trims
    // from the row's edges. Two lines of 16 px make 42 px. Change these together with paint().
    return {option.rect.width(), metrics.lineSpacing() * shownLines + 8 + 2};
  }

  // Draws from left to right with x as a cursor that moves past each part. The base class isn't
  // called, so the view's own selection and hover looks don't appear.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The view uses one painter for many rows, so pen, font and hints are put back at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QPalette& palette = option.palette;
    const auto state = static_cast<RowState>(index.data(ActivityStepsModel::stateRole).toInt());
    const QRectF row = QRectF(option.rect).adjusted(0, 1, 0, -1);
    if (state == RowState::showing) {
      QPainterPath shape;
      shape.addRoundedRect(row, 6, 6);
      painter->fillPath(shape, Theme::withOpacity(Theme::accent(palette), 0.16));
    }
    QColor ink = palette.color(QPalette::WindowText);
    // The step being shown keeps full strength. The ink is used for the badge and the script; the
    // number and the kind mark have their own colours.
    if (state == RowState::shown) ink = Theme::withOpacity(ink, 0.7);
    if (state == RowState::waiting) ink = Theme::withOpacity(ink, 0.45);
    const QFontMetrics metrics(option.font);
    qreal x = row.left() + 8;
    const qreal top = row.top() + 4;
    // The number, right-aligned in 28 px.
    painter->setPen(Theme::withOpacity(palette.color(QPalette::WindowText), 0.45));
    painter->drawText(QRectF(x, top, 28, metrics.height()), Qt::AlignRight | Qt::AlignTop,
                      QString::number(index.data(ActivityStepsModel::numberRole).toInt()));
    x += 28 + 8;
    // The kind: a pencil for a write, a magnifier for a read.
    const bool writes = index.data(ActivityStepsModel::writesRole).toBool();
    painter->setPen(QPen(writes ? Theme::warning(palette) : Theme::accent(palette), 1.6, Qt::SolidLine, Qt::RoundCap));
    const QPointF c(x + 7, top + metrics.height() / 2.0);
    if (writes) {
      painter->drawLine(c + QPointF(-5, 5), c + QPointF(4, -4));
      painter->drawLine(c + QPointF(-5, 5), c + QPointF(-3, 1));
    } else {
      painter->drawEllipse(c + QPointF(-1, -1), 3.5, 3.5);
      painter->drawLine(c + QPointF(2, 2), c + QPointF(5, 5));
    }
    // The badge therefore starts 68 px from the row's left edge: 8 margin, 28 number, 8 gap, 16
    // mark, 8 gap.
    x += 16 + 8;
    // The tool badge.
    QFont badgeFont = option.font;
    badgeFont.setPointSizeF(badgeFont.pointSizeF() * 0.85);
    badgeFont.setWeight(QFont::DemiBold);
    const QString tool = index.data(ActivityStepsModel::toolRole).toString();
    const QFontMetrics badgeMetrics(badgeFont);
    // Leaves 6 px on either side of the text; a radius of half the height makes the ends round.
    const QRectF badge(x, top, badgeMetrics.horizontalAdvance(tool) + 12, badgeMetrics.height() + 2);
    QPainterPath capsule;
    capsule.addRoundedRect(badge, badge.height() / 2, badge.height() / 2);
    painter->fillPath(capsule, Theme::surface(palette));
    painter->setFont(badgeFont);
    painter->setPen(ink);
    painter->drawText(badge, Qt::AlignCenter, tool);
    // Scripts start where their badge ends, so they don't line up between tools with names of
    // different width.
    x = badge.right() + 8;
    // The script.
    const QFont font = scriptFont();
    painter->setFont(font);
    const QFontMetrics scriptMetrics(font);
    // Must agree with the line limits in sizeHint(), or text would run out of its row or leave a
    // gap.
    const int lines = state == RowState::showing ? 4 : 1;
    const QStringList all = index.data(Qt::DisplayRole).toString().split(QLatin1Char('\n'));
    const qreal width = row.right() - 8 - x;
    for (int i = 0; i < std::min<int>(lines, static_cast<int>(all.size())); ++i) {
      QString text = all[i];
      // Marks lines left out below: a six-line script shows four while showing, the fourth ending
      // in "…", and otherwise its first line with the mark.
      if (i == lines - 1 && all.size() > lines) text += QStringLiteral("…");
      painter->drawText(QRectF(x, top + i * scriptMetrics.lineSpacing(), width, scriptMetrics.lineSpacing()),
                        Qt::AlignLeft | Qt::AlignTop, scriptMetrics.elidedText(text, Qt::ElideRight, int(width)));
    }
    painter->restore();
  }
};

}  // namespace

// When the ids are the same in the same order, the rows are updated in place and the view keeps
// its scroll position. Other lists go through a model reset.
void ActivityStepsModel::setRows(std::vector<ActivityConsoleState::Row> rows, bool playing) {
  // The sizes are compared first because std::equal takes its length from the new rows and would
  // read past a shorter rows_.
  const bool sameIds = rows.size() == rows_.size() &&
                       std::equal(rows.begin(), rows.end(), rows_.begin(), [](const auto& a, const auto& b) {
                         return a.id == b.id;
                       });
  if (sameIds) {
    rows_ = std::move(rows);
    playing_ = playing;
    // An empty list has no valid index to report, so the signal is left out.
    if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    emit layoutChanged();  // row heights follow the states
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  playing_ = playing;
  endResetModel();
}

int ActivityStepsModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is a step, and steps have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ActivityStepsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const auto& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    // The whole script with its line breaks; the delegate splits it and decides how much to show.
    case Qt::DisplayRole: return row.script;
    case Qt::ToolTipRole:
      // The hint about clicking is left out while the steps are playing.
      return playing_ ? row.script : row.script + tr("\n\nClick to see the graph as it was after this step.");
    case toolRole: return row.tool.isEmpty() ? QStringLiteral("tool") : row.tool;
    case writesRole: return row.writes;
    // The enum travels as an int, and StepDelegate casts it back to RowState.
    case stateRole: return static_cast<int>(row.state);
    case numberRole: return index.row() + 1;
    case idRole: return row.id;
    case Qt::AccessibleDescriptionRole:
      return row.writes ? tr("Changes the graph (not run again here)") : tr("Reads the graph");
    default: return {};
  }
}

int ActivityStepsModel::rowOf(const QString& id) const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return static_cast<int>(i);
  // Passed to index(), -1 gives an invalid index.
  return -1;
}

ActivityConsole::ActivityConsole(QWidget* parent) : QWidget(parent) {
  setWindowTitle(tr("Console"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 6, 8, 6);
  bar->addStretch(1);
  playAgain_ = new QPushButton(tr("Play Again"), this);
  playAgain_->setToolTip(tr("Play the assistant's steps again from the first, as they were drawn"));
  done_ = new QPushButton(tr("Done Watching"), this);
  done_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  done_->setToolTip(tr("Back to your own queries; the next thing the assistant does is shown again (Ctrl+K)"));
  bar->addWidget(playAgain_);
  bar->addWidget(done_);
  layout->addLayout(bar);
  connect(playAgain_, &QPushButton::clicked, this, &ActivityConsole::playAgainRequested);
  connect(done_, &QPushButton::clicked, this, &ActivityConsole::doneRequested);

  auto* split = new QSplitter(Qt::Vertical, this);
  // Neither half can be dragged shut, so the steps and the graph both stay in view.
  split->setChildrenCollapsible(false);
  model_ = new ActivityStepsModel(this);
  list_ = new QListView(split);
  list_->setModel(model_);
  list_->setItemDelegate(new StepDelegate(list_));
  // Uniform sizes would give the rows the height of the first one, but the step being shown can be
  // up to four lines high.
  list_->setUniformItemSizes(false);
  // The highlight comes from the step's state and not from a selection, so a click marks nothing
  // until a new state arrives.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setMinimumHeight(80);
  list_->setMaximumHeight(380);
  list_->setSpacing(1);
  // Sends the step's id and not its row number, so the receiver doesn't depend on the order of
  // this list.
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    emit stepClicked(index.data(ActivityStepsModel::idRole).toString());
  });
  split->addWidget(list_);

  auto* lower = new QWidget(split);
  lower->setMinimumHeight(220);
  auto* lowerLayout = new QVBoxLayout(lower);
  lowerLayout->setContentsMargins(0, 0, 0, 0);
  lowerLayout->setSpacing(0);
  graphPane_ = new QStackedWidget(lower);
  placeholder_ = new EmptyStateView(tr("Following the assistant"),
                                    tr("The vertices its scripts go through are drawn here."), graphPane_);
  graphPane_->addWidget(placeholder_);
  lowerLayout->addWidget(graphPane_, 1);
  auto* line = new QFrame(lower);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  lowerLayout->addWidget(line);
  auto* status = new QWidget(lower);
  status->setFixedHeight(26);
  auto* statusLayout = new QHBoxLayout(status);
  statusLayout->setContentsMargins(12, 0, 12, 0);
  statusLayout->setSpacing(12);
  busy_ = new QProgressBar(status);
  // An empty range makes the bar a busy indicator without a percentage.
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedSize(40, 8);
  stateIcon_ = new QLabel(status);
  stateLabel_ = new QLabel(status);
  scripts_ = new QLabel(status);
  pending_ = new QLabel(status);
  vertices_ = new QLabel(status);
  database_ = new QLabel(status);
  auto* first = new QHBoxLayout;
  first->setSpacing(4);
  first->addWidget(busy_);
  first->addWidget(stateIcon_);
  first->addWidget(stateLabel_);
  statusLayout->addLayout(first);
  for (auto* label : {scripts_, pending_, vertices_, database_}) statusLayout->addWidget(label);
  statusLayout->addStretch(1);
  lowerLayout->addWidget(status);
  split->addWidget(lower);
  split->setSizes({150, 400});
  layout->addWidget(split, 1);
  // Must stay last, because it writes to the list, the graph pane and the status labels made
  // above.
  setState({});
}

void ActivityConsole::setGraphViewFactory(GraphViewFactory factory) {
  factory_ = std::move(factory);
  // A null id doesn't match a state that carries a session id, so refreshGraph() drops the present
  // view and asks the new factory for one, if there is a graph to draw.
  graphSession_ = QUuid();
  refreshGraph(state_);
}

void ActivityConsole::setState(ActivityConsoleState state) {
  // The old state is kept until the end, as the graph and the scroll position are compared with
  // it.
  const ActivityConsoleState old = std::exchange(state_, std::move(state));
  // The model needs the new rows before scrollTo() below looks up the current step in it.
  model_->setRows(state_.rows, state_.playing);
  playAgain_->setEnabled(state_.canPlayAgain);
  refreshGraph(old);
  refreshStatus();
  // Follow the step on screen when it changes (not when first shown).
  const QString oldId = old.current && *old.current < static_cast<int>(old.rows.size())
                            ? old.rows[static_cast<std::size_t>(*old.current)].id
                            : QString();
  // An index past the end counts as no current step. Ids are compared instead of indexes, so a
  // step that merely moved to another row doesn't make the list scroll.
  const QString newId = state_.current && *state_.current < static_cast<int>(state_.rows.size())
                            ? state_.rows[static_cast<std::size_t>(*state_.current)].id
                            : QString();
  if (!newId.isEmpty() && newId != oldId)
    list_->scrollTo(model_->index(model_->rowOf(newId)), QAbstractItemView::PositionAtCenter);
}

void ActivityConsole::refreshGraph(const ActivityConsoleState& old) {
  if (!state_.graph) {
    // The graph view stays in the stack behind the placeholder. When a graph returns in the same
    // session, the view is used again and told through graphChanged.
    graphPane_->setCurrentWidget(placeholder_);
    return;
  }
  // A new session gets a new view, which receives the graph and highlight as factory arguments.
  // Within a session the signal goes out when either differs, so an unchanged state causes no
  // redraw.
  if (!graphView_ || graphSession_ != state_.sessionID) {
    graphSession_ = state_.sessionID;
    if (graphView_) {
      graphPane_->removeWidget(graphView_);
      delete graphView_;
    }
    graphView_ = factory_ ? factory_(*state_.graph, state_.highlight, state_.database, graphPane_) : nullptr;
    // Stands in when there is no factory or it returns null; the counts of vertices and edges are
    // then filled in below.
    if (!graphView_) graphView_ = new EmptyStateView({}, {}, graphPane_);
    graphPane_->addWidget(graphView_);
  } else if (!old.graph || !(*old.graph == *state_.graph) || old.highlight != state_.highlight) {
    emit graphChanged(*state_.graph, state_.highlight);
  }
  if (auto* placeholder = qobject_cast<EmptyStateView*>(graphView_))
    placeholder->setText(graphCount(state_.graph->nodes().size(), "vertex", "vertices"),
                         graphCount(state_.graph->edges().size(), "edge", "edges"));
  graphPane_->setCurrentWidget(graphView_);
}

void ActivityConsole::refreshStatus() {
  // Tells three cases apart: playing a step, resting on a step, and no current step. Playing
  // without a valid current step counts as caught up.
  const bool hasCurrent = state_.current && *state_.current < static_cast<int>(state_.rows.size());
  busy_->setVisible(state_.playing && hasCurrent);
  stateIcon_->setVisible(!(state_.playing && hasCurrent));
  QPalette colours = stateLabel_->palette();
  // Starts from the normal text colour, so the green set for "Caught up" can't carry over into
  // another state. The palette goes to the icon, not to the text.
  colours.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
  if (state_.playing && hasCurrent) {
    const QString tool = state_.rows[static_cast<std::size_t>(*state_.current)].tool;
    stateLabel_->setText(tool.isEmpty() ? tr("Assistant") : tool);
  } else if (hasCurrent) {
    stateIcon_->setText(QStringLiteral("\u23F8"));
    // The index starts at 0, so 2 reads "Step 3", the same number the list shows for that row.
    stateLabel_->setText(tr("Step %1: the graph as it was then").arg(*state_.current + 1));
  } else {
    stateIcon_->setText(QStringLiteral("\u2713"));
    colours.setColor(QPalette::WindowText, Theme::brandGreen(palette()));
    stateLabel_->setText(tr("Caught up"));
  }
  stateIcon_->setPalette(colours);
  const auto count = state_.rows.size();
  scripts_->setText(count == 1 ? tr("1 script") : tr("%1 scripts").arg(count));
  // Shown while playing with at least one script waiting; the text is set either way, as it can't
  // be seen when hidden.
  pending_->setVisible(state_.playing && state_.pendingCount >= 1);
  pending_->setText(tr("%1 to show").arg(state_.pendingCount));
  // Without a graph the label keeps its old text, but hiding it also keeps it out of
  // statusTexts().
  vertices_->setVisible(state_.graph.has_value());
  if (state_.graph) {
    const auto n = state_.graph->nodes().size();
    vertices_->setText(n == 1 ? tr("1 vertex") : tr("%1 vertices").arg(n));
  }
  database_->setText(tr("on %1").arg(state_.database));
}

QStringList ActivityConsole::statusTexts() const {
  QStringList texts;
  for (auto* label : {stateLabel_, scripts_, pending_, vertices_, database_})
    if (!label->isHidden()) texts << label->text();
  return texts;
}

// Emits the list's own signal, so it takes the same path as a real click and ends in stepClicked.
// A row out of range gives an invalid index and so an empty id.
void ActivityConsole::clickStep(int row) { emit list_->clicked(model_->index(row)); }

}  // namespace ostrel::app
