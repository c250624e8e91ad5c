#pragma once
// The two building blocks of both pattern editors: the vertex card (label,
// conditions, removal, the Condition and Connect menus, the number badge
// and, on the canvas, a move handle) and the link row (direction, edge
// label, conditions). Both hold only ids; refresh() shows the pattern as it
// is now, and every edit goes through FindSectionModel.

#include <QPoint>
#include <QWidget>
#include <map>
#include <vector>

#include "app/views/find/pattern_marks.h"
#include "kit/graph/label_schema.h"
#include "kit/patterns/prototype.h"

class QComboBox;
class QLabel;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace ostrel::app {

class ConditionRow;
class FindSectionModel;

// The "Condition" menu of a vertex or link: the schema's properties that no
// condition uses yet, a divider, and "Other Property".
void fillConditionMenu(QMenu* menu, const std::vector<kit::LabelSchema::Property>& properties,
                       const std::vector<kit::Prototype::Condition>& present,
                       const std::function<void(kit::Prototype::Condition)>& add);

// Rows of conditions kept by id, so a row being typed in survives a refresh.
class ConditionList {
 public:
  // The rows live in `widget()`, which the host places.
  ConditionList(FindSectionModel& section, kit::Uuid owner, bool onLink, int inset);
  QWidget* widget() const { return widget_; }
  void refresh(const std::vector<kit::Prototype::Condition>& conditions);
  std::vector<ConditionRow*> rows() const;

 private:
  FindSectionModel& section_;
  kit::Uuid owner_;
  bool onLink_;
  QWidget* widget_;
  QVBoxLayout* layout_;
  std::vector<ConditionRow*> rows_;
};

class VertexCard : public pattern::CardFrame {
  Q_OBJECT
 public:
  VertexCard(FindSectionModel& section, kit::Uuid vertex, bool first, bool movable, QWidget* parent = nullptr);

  const kit::Uuid& vertex() const { return vertex_; }
  void setFirst(bool first);
  void refresh();

  QComboBox* labelPicker() const { return labelPicker_; }
  QToolButton* removeButton() const { return remove_; }
  QToolButton* conditionButton() const { return conditionButton_; }
  QToolButton* connectButton() const { return connectButton_; }
  pattern::MatchBadge* badge() const { return badge_; }
  pattern::LabelMark* labelMark() const { return mark_; }
  QWidget* moveHandle() const { return handle_; }
  std::vector<ConditionRow*> conditionRows() const { return conditions_.rows(); }

 signals:
  // The handle's drag, in view points from where it started.
  void dragMoved(QPointF translation);
  void dragEnded();
  void sizeChanged(QSizeF size);

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void fillConnectMenu(const kit::Prototype::Vertex& vertex);

  FindSectionModel& section_;
  kit::Uuid vertex_;
  bool first_;
  QWidget* handle_ = nullptr;
  pattern::MatchBadge* badge_;
  pattern::LabelMark* mark_;
  QComboBox* labelPicker_;
  QToolButton* remove_;
  QVBoxLayout* layout_;
  ConditionList conditions_;
  QToolButton* conditionButton_;
  QToolButton* connectButton_;
  QString schemaKey_;
  std::optional<QPoint> dragStart_;
  bool dragging_ = false;
  class HoverWatch* hover_;  // a leave that Qt does not send (the pointer left from one of its menus)
};

class LinkRow : public QWidget {
  Q_OBJECT
 public:
  LinkRow(FindSectionModel& section, kit::Uuid link, kit::Uuid leadsTo, QWidget* parent = nullptr);

  const kit::Uuid& link() const { return link_; }
  void setLeadsTo(kit::Uuid vertex);
  void refresh();

  QToolButton* directionButton() const { return direction_; }
  QComboBox* edgePicker() const { return edgePicker_; }
  QToolButton* conditionButton() const { return conditionButton_; }
  std::vector<ConditionRow*> conditionRows() const { return conditions_.rows(); }

 private:
  FindSectionModel& section_;
  kit::Uuid link_;
  kit::Uuid leadsTo_;
  QToolButton* direction_;
  QComboBox* edgePicker_;
  QToolButton* conditionButton_;
  QVBoxLayout* layout_;
  ConditionList conditions_;
};

}  // namespace ostrel::app
