/*
 * Builds the cards and rows in which a search pattern's vertices and links are edited, and fills
 * their menus and pickers from the section model. An edit runs one way: a widget's signal calls
 * the model with a stored id, and the widget changes only when refresh() reads the pattern back.
 * The card and the row connect refresh() to schema and label changes alone, so after another
 * change to the pattern the code that holds them has to call it. A refresh whose id is no longer
 * in the pattern returns early and leaves the widget as it was. Both keep their condition rows in
 * a ConditionList, which reuses rows by condition id.
 */
#include "app/views/find/pattern_vertex_card.h"

#include <QComboBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/models/pattern_section_model.h"
#include "app/views/find/pattern_condition_row.h"
#include "app/views/shared/hover_watch.h"

namespace ostrel::app {
namespace {

// The menu is parented to the button because setMenu() does not take ownership. It starts empty
// and is refilled in place on refresh, so callers reach it through button->menu().
QToolButton* menuButton(const QString& text, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(text);
  button->setAutoRaise(true);
  button->setPopupMode(QToolButton::InstantPopup);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  button->setMenu(new QMenu(button));
  return button;
}

// Returns null when the id is not in the pattern. The pointer leads into the given pattern, so
// look it up again after an edit instead of keeping it.
const kit::Prototype::Vertex* findVertex(const kit::Prototype& p, const kit::Uuid& id) {
  const auto found = std::ranges::find_if(p.vertices, [&](const auto& v) { return v.id == id; });
  return found == p.vertices.end() ? nullptr : &*found;
}

const kit::Prototype::Link* findLink(const kit::Prototype& p, const kit::Uuid& id) {
  const auto found = std::ranges::find_if(p.links, [&](const auto& l) { return l.id == id; });
  return found == p.links.end() ? nullptr : &*found;
}

// Fills a label picker: the "any" entry (empty text), then the names.
void fillPicker(QComboBox* picker, const QString& any, const std::vector<std::string>& names,
                const std::string& current) {
  QStringList wanted{any};
  for (const auto& name : names) wanted.append(QString::fromStdString(name));
  QStringList shown;
  for (int i = 0; i < picker->count(); ++i) shown.append(picker->itemText(i));
  // The entries are rebuilt only when the texts differ, so an ordinary refresh leaves the list
  // alone. With any = "Any edge" and names A and B, the picker holds three entries, and a current
  // value of B selects index 2.
  if (shown != wanted) {
    picker->clear();
    picker->addItem(any, QString());
    for (const auto& name : names) picker->addItem(QString::fromStdString(name), QString::fromStdString(name));
  }
  // An empty label matches the empty data of the first entry. A label that is not listed gives -1,
  // which max() turns into 0, so the picker then shows the "any" entry.
  picker->setCurrentIndex(std::max(0, picker->findData(QString::fromStdString(current))));
}

// A label with no schema entry gives an empty list, so its condition menu offers just "Other
// Property". The schemasChanged connection refills the menu when schemas arrive.
std::vector<kit::LabelSchema::Property> schemaProperties(const std::map<std::string, kit::LabelSchema>& schemas,
                                                         const std::string& label) {
  const auto found = schemas.find(label);
  return found == schemas.end() ? std::vector<kit::LabelSchema::Property>{} : found->second.properties;
}

}  // namespace

void fillConditionMenu(QMenu* menu, const std::vector<kit::LabelSchema::Property>& properties,
                       const std::vector<kit::Prototype::Condition>& present,
                       const std::function<void(kit::Prototype::Condition)>& add) {
  // Clearing deletes the actions the menu owns, and their connections go with them, so repeated
  // refreshes do not stack up handlers.
  menu->clear();
  const auto offered = FindSectionModel::offeredProperties(properties, present);
  for (const auto& property : offered) {
    // The lambda copies both add and the property, because it runs when the entry is chosen, long
    // after this function's arguments are gone.
    QObject::connect(menu->addAction(QString::fromStdString(property.key)), &QAction::triggered, menu,
                     [add, property] { add(FindSectionModel::newCondition(property)); });
  }
  if (!offered.empty()) menu->addSeparator();
  QObject::connect(menu->addAction(QStringLiteral("Other Property")), &QAction::triggered, menu,
                   [add] { add(FindSectionModel::newOtherCondition()); });
}

// --- condition rows

ConditionList::ConditionList(FindSectionModel& section, kit::Uuid owner, bool onLink, int inset)
    : section_(section), owner_(owner), onLink_(onLink), widget_(new QWidget), layout_(new QVBoxLayout(widget_)) {
  // The inset indents the rows from the left: 0 on a vertex card, 22 under a link row.
  layout_->setContentsMargins(inset, 0, 0, 0);
  layout_->setSpacing(6);
}

// Matches the wanted conditions to existing rows by id, creates what is missing, drops what is
// left over and then puts the rows in the order of the conditions.
void ConditionList::refresh(const std::vector<kit::Prototype::Condition>& conditions) {
  std::vector<ConditionRow*> next;
  for (const auto& c : conditions) {
    // A claimed row is set to null in rows_, hence the null check here. Whatever is still non-null
    // after this loop belongs to a condition that no longer exists.
    auto found = std::ranges::find_if(rows_, [&](ConditionRow* row) { return row && row->conditionId() == c.id; });
    ConditionRow* row = nullptr;
    if (found != rows_.end()) {
      row = *found;
      *found = nullptr;
    } else {
      row = new ConditionRow(section_, owner_, onLink_, c.id, widget_);
    }
    next.push_back(row);
  }
  // Deletion is deferred because the refresh may have been started from inside the row that goes
  // away. Hiding it and taking it out of the layout makes it disappear at once and keeps the
  // layout indexes below in step with next.
  for (auto* gone : rows_)
    if (gone) gone->deleteLater(), gone->hide(), layout_->removeWidget(gone);
  for (std::size_t i = 0; i < next.size(); ++i) {
    // Only rows out of place are moved. If rows A, B must become B, A, then B is found at index 1
    // and inserted at 0, which leaves A at 1 where it belongs.
    if (layout_->indexOf(next[i]) != static_cast<int>(i)) {
      layout_->removeWidget(next[i]);
      layout_->insertWidget(static_cast<int>(i), next[i]);
    }
    next[i]->refresh();
  }
  rows_ = std::move(next);
  // An empty list is hidden so that it takes no room or spacing in the host's layout.
  widget_->setVisible(!rows_.empty());
}

// The vector is a copy but the rows are not: a row dropped by a later refresh is deleted, so do
// not hold these pointers across one.
std::vector<ConditionRow*> ConditionList::rows() const { return rows_; }

// --- the vertex card

VertexCard::VertexCard(FindSectionModel& section, kit::Uuid vertex, bool first, bool movable, QWidget* parent)
    : pattern::CardFrame(parent),
      section_(section),
      vertex_(vertex),
      first_(first),
      layout_(new QVBoxLayout(this)),
      conditions_(section, vertex, false, 0),
      hover_(new HoverWatch(*this, [this] { section_.cardLeft(vertex_); })) {
  layout_->setContentsMargins(12, 12, 12, 12);
  layout_->setSpacing(8);

  auto* header = new QHBoxLayout;
  header->setSpacing(6);
  if (movable) {
    auto* handle = new QLabel(QStringLiteral("\u2261"), this);
    handle->setFixedSize(16, 16);
    handle->setAlignment(Qt::AlignCenter);
    handle->setForegroundRole(QPalette::PlaceholderText);
    handle->setCursor(Qt::OpenHandCursor);
    handle->setToolTip(QStringLiteral("Drag to move the card"));
    handle->setAccessibleName(QStringLiteral("Move card"));
    // A QLabel has no drag signals, so the card watches the handle's mouse events in
    // eventFilter(). On a card that is not movable handle_ stays null and no event matches it.
    handle->installEventFilter(this);
    handle_ = handle;
    header->addWidget(handle);
  }
  badge_ = new pattern::MatchBadge(this);
  header->addWidget(badge_);
  mark_ = new pattern::LabelMark(11, this);
  header->addWidget(mark_);
  labelPicker_ = new QComboBox(this);
  labelPicker_->setAccessibleName(QStringLiteral("Label"));
  labelPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // activated fires only for a choice made by the user. The setCurrentIndex() call during a
  // refresh therefore does not write the label back to the model.
  connect(labelPicker_, &QComboBox::activated, this, [this](int index) {
    const std::string label = labelPicker_->itemData(index).toString().toStdString();
    section_.updateVertex(vertex_, [&](auto& v) { v.label = label; });
  });
  header->addWidget(labelPicker_);
  header->addStretch(1);
  remove_ = new QToolButton(this);
  remove_->setText(QStringLiteral("\u2715"));
  remove_->setAutoRaise(true);
  remove_->setToolTip(QStringLiteral("Remove this vertex and what is connected beyond it"));
  remove_->setAccessibleName(QStringLiteral("Remove vertex"));
  connect(remove_, &QToolButton::clicked, this, [this] { section_.removeVertex(vertex_); });
  header->addWidget(remove_);
  layout_->addLayout(header);

  layout_->addWidget(conditions_.widget());

  auto* menus = new QHBoxLayout;
  conditionButton_ = menuButton(QStringLiteral("+ Condition"), this);
  conditionButton_->setAccessibleName(QStringLiteral("Condition"));
  menus->addWidget(conditionButton_);
  menus->addStretch(1);
  connectButton_ = menuButton(QStringLiteral("\u21b3 Connect"), this);
  connectButton_->setAccessibleName(QStringLiteral("Connect"));
  menus->addWidget(connectButton_);
  layout_->addLayout(menus);

  QObject::connect(&section_, &FindSectionModel::schemasChanged, this, &VertexCard::refresh);
  QObject::connect(&section_, &FindSectionModel::labelsChanged, this, &VertexCard::refresh);
  // Has to come last, since refresh() uses the pickers, buttons and badge created above.
  refresh();
}

// The first card offers no remove button, so a change of position has to go through refresh() to
// show or hide it.
void VertexCard::setFirst(bool first) {
  if (first_ == first) return;
  first_ = first;
  refresh();
}

void VertexCard::refresh() {
  const auto& pattern = section_.find().prototype();
  const auto* vertex = findVertex(pattern, vertex_);
  if (vertex == nullptr) return;
  remove_->setVisible(!first_);
  const auto number = section_.cardNumber(vertex_);
  // A number is shown only when the pattern has at least two vertices and the model has a number
  // for this card; a lone vertex gets no badge.
  badge_->setVisible(pattern.vertices.size() >= 2 && number.has_value());
  if (number) badge_->setNumber(*number);
  mark_->setSlot(section_.slot(vertex->label));
  fillPicker(labelPicker_, QStringLiteral("Any label"), section_.labelOptions(vertex->label), vertex->label);
  conditions_.refresh(vertex->conditions);

  const QString label = QString::fromStdString(vertex->label);
  fillConditionMenu(conditionButton_->menu(), schemaProperties(section_.schemas(), vertex->label), vertex->conditions,
                    [this](kit::Prototype::Condition c) { section_.addVertexCondition(vertex_, std::move(c)); });
  conditionButton_->setToolTip(label.isEmpty()
                                   ? QStringLiteral("Add what a property has to be")
                                   : QStringLiteral("Add what a property of ") + label + QStringLiteral(" has to be"));
  fillConnectMenu(*vertex);

  // The schema of the label, loaded once per database and label.
  const QString key = section_.database() + '#' + label;
  // The key is stored before the load is requested, so a refresh triggered by the load finds it
  // unchanged and does not ask again. It always contains '#', so it differs from the initial empty
  // key and the first refresh always requests a load.
  if (key != schemaKey_) {
    schemaKey_ = key;
    section_.loadVertexSchema(label);
  }
}

void VertexCard::fillConnectMenu(const kit::Prototype::Vertex& vertex) {
  QMenu* menu = connectButton_->menu();
  menu->clear();
  const auto all = section_.suggestions(vertex.label);
  const QString label = QString::fromStdString(vertex.label);
  // Outgoing edges are listed first, then incoming ones. The heading is added with the first
  // match, so a direction without suggestions leaves no empty section.
  for (const bool inward : {false, true}) {
    bool headed = false;
    for (const auto& s : all) {
      if (s.inward != inward) continue;
      if (!headed) {
        menu->addSection((inward ? QStringLiteral("Edges to ") : QStringLiteral("Edges from ")) + label);
        headed = true;
      }
      // For an edge E and another label L, the entry reads "E → L" when the edge leaves this
      // vertex and "E ← L" when it arrives here.
      const QString title = QString::fromStdString(s.edge) +
                            (inward ? QStringLiteral(" \u2190 ") : QStringLiteral(" \u2192 ")) +
                            QString::fromStdString(s.other);
      // The suggestion is captured by value because the list it comes from is local to this
      // function.
      connect(menu->addAction(title), &QAction::triggered, this, [this, s] { section_.connect(vertex_, s); });
    }
  }
  if (!all.empty()) menu->addSeparator();
  // Present even without suggestions, so a vertex can be connected before anything is known about
  // the data.
  connect(menu->addAction(QStringLiteral("Any Edge, Any Label")), &QAction::triggered, this,
          [this] { section_.connectAnyEdge(vertex_); });
  connectButton_->setToolTip(
      all.empty() ? QStringLiteral("Add a vertex this one is connected to")
                  : QStringLiteral("Add a vertex this one is connected to, from the edges seen in the data"));
}

void VertexCard::enterEvent(QEnterEvent* event) {
  section_.cardEntered(vertex_);
  hover_->entered();
  pattern::CardFrame::enterEvent(event);
}

// Handles the leave events Qt does deliver. The hover watch's callback makes the same cardLeft()
// call for those it does not.
void VertexCard::leaveEvent(QEvent* event) {
  hover_->left();
  section_.cardLeft(vertex_);
  pattern::CardFrame::leaveEvent(event);
}

void VertexCard::resizeEvent(QResizeEvent* event) {
  pattern::CardFrame::resizeEvent(event);
  emit sizeChanged(QSizeF(size()));
}

// Turns mouse events on the handle into dragMoved and dragEnded. dragStart_ is set from a left
// press until the release, while dragging_ becomes true only once the pointer has really moved.
bool VertexCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched != handle_) return pattern::CardFrame::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) break;
      // Global coordinates are used because positions relative to the handle would shift whenever
      // the card itself moves during the drag.
      dragStart_ = mouse->globalPosition().toPoint();
      dragging_ = false;
      handle_->setCursor(Qt::ClosedHandCursor);
      return true;
    }
    case QEvent::MouseMove: {
      if (!dragStart_) break;
      const QPoint delta = static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - *dragStart_;
      // Movement under 2 is swallowed so that a shaky click is not a drag: (1, 1) has length 1.41
      // and is ignored, (2, 0) starts one. Once dragging, small offsets are reported too, so the
      // card can be brought back to its start.
      if (!dragging_ && std::hypot(delta.x(), delta.y()) < 2) return true;
      dragging_ = true;
      // The offset is measured from the press, not from the previous move, so a receiver must add
      // it to the starting position and not accumulate it.
      emit dragMoved(QPointF(delta));
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (!dragStart_) break;
      dragStart_.reset();
      handle_->setCursor(Qt::OpenHandCursor);
      // A press and release without a drag emits nothing, so dragEnded always follows at least one
      // dragMoved.
      if (dragging_) emit dragEnded();
      dragging_ = false;
      return true;
    default:
      break;
  }
  return pattern::CardFrame::eventFilter(watched, event);
}

// --- the link row

LinkRow::LinkRow(FindSectionModel& section, kit::Uuid link, kit::Uuid leadsTo, QWidget* parent)
    : QWidget(parent),
      section_(section),
      link_(link),
      leadsTo_(leadsTo),
      layout_(new QVBoxLayout(this)),
      conditions_(section, link, true, 22) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(4);
  auto* line = new QHBoxLayout;
  line->setSpacing(6);
  auto* turn = new QLabel(QStringLiteral("\u21b3"), this);
  turn->setForegroundRole(QPalette::PlaceholderText);
  line->addWidget(turn);
  direction_ = new QToolButton(this);
  direction_->setAutoRaise(true);
  // The arrow is not flipped here; refresh() derives it from the link's ends after the model has
  // changed.
  connect(direction_, &QToolButton::clicked, this, [this] { section_.reverseLink(link_); });
  line->addWidget(direction_);
  edgePicker_ = new QComboBox(this);
  edgePicker_->setAccessibleName(QStringLiteral("Edge"));
  edgePicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  connect(edgePicker_, &QComboBox::activated, this, [this](int index) {
    const std::string label = edgePicker_->itemData(index).toString().toStdString();
    section_.updateLink(link_, [&](auto& l) { l.label = label; });
  });
  line->addWidget(edgePicker_);
  conditionButton_ = menuButton(QStringLiteral("+ Condition"), this);
  conditionButton_->setAccessibleName(QStringLiteral("Condition"));
  line->addWidget(conditionButton_);
  line->addStretch(1);
  layout_->addLayout(line);
  layout_->addWidget(conditions_.widget());
  QObject::connect(&section_, &FindSectionModel::schemasChanged, this, &LinkRow::refresh);
  QObject::connect(&section_, &FindSectionModel::labelsChanged, this, &LinkRow::refresh);
  refresh();
}

// The arrow depends on which vertex the row leads to, so a new one needs a refresh even when the
// link itself is unchanged.
void LinkRow::setLeadsTo(kit::Uuid vertex) {
  if (leadsTo_ == vertex) return;
  leadsTo_ = vertex;
  refresh();
}

void LinkRow::refresh() {
  const auto* link = findLink(section_.find().prototype(), link_);
  if (link == nullptr) return;
  // Direction is relative to the vertex this row leads to. For a link from A to B with leadsTo_ =
  // B the arrow is "→"; once reversed, its target is A and the arrow becomes "←".
  const bool down = link->to == leadsTo_;
  direction_->setText(down ? QStringLiteral("\u2192") : QStringLiteral("\u2190"));
  direction_->setAccessibleName(down ? QStringLiteral("Edge points down") : QStringLiteral("Edge points up"));
  direction_->setToolTip(down ? QStringLiteral("The edge points to this vertex. Click to reverse it.")
                              : QStringLiteral("The edge points from this vertex. Click to reverse it."));
  fillPicker(edgePicker_, QStringLiteral("Any edge"), section_.edgeLabelOptions(link->label), link->label);
  const QString label = QString::fromStdString(link->label);
  // Properties come from the edge schemas, not the vertex schemas the card uses. This row makes no
  // load request of its own and shows whatever the model holds at the time.
  fillConditionMenu(conditionButton_->menu(), schemaProperties(section_.edgeSchemas(), link->label), link->conditions,
                    [this](kit::Prototype::Condition c) { section_.addLinkCondition(link_, std::move(c)); });
  conditionButton_->setToolTip(label.isEmpty()
                                   ? QStringLiteral("Add what a property of the edge has to be")
                                   : QStringLiteral("Add what a property of ") + label + QStringLiteral(" has to be"));
  conditions_.refresh(link->conditions);
}

}  // namespace ostrel::app
