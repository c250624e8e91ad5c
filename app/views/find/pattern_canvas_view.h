#pragma once
// The canvas editor: every outline vertex as a card on a scrollable,
// zoomable surface, each link drawn as a curved arrow between its cards
// with a badge at its middle that opens the link row in a popup. Cards move
// by their handle; the positions go into the pattern when a drag ends.
// The geometry is FindSectionModel's (canvas::); this view only draws it.

#include <QFrame>
#include <QGraphicsItem>
#include <QWidget>
#include <map>

#include "kit/patterns/prototype.h"

class QGraphicsProxyWidget;
class QGraphicsScene;
class QGraphicsView;
class QToolButton;

namespace ostrel::app {

class FindSectionModel;
class LinkRow;
class VertexCard;

// The look of a panel floating over content: 12-point margins, a rounded
// rectangle (radius 10) in the window colour with a hairline border.
class FloatingPanel : public QFrame {
 public:
  explicit FloatingPanel(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

class PatternCanvasView : public QWidget {
  Q_OBJECT
 public:
  explicit PatternCanvasView(FindSectionModel& section, QWidget* parent = nullptr);

  // Places cards, links and badges as the pattern and the canvas state say.
  void rebuild();

  QGraphicsView* view() const { return view_; }
  VertexCard* card(const kit::Uuid& vertex) const;
  QToolButton* linkBadge(const kit::Uuid& link) const;
  QPointF cardPosition(const kit::Uuid& vertex) const;
  QPointF badgeCenter(const kit::Uuid& link) const;
  QToolButton* zoomInButton() const { return zoomIn_; }
  QToolButton* zoomOutButton() const { return zoomOut_; }
  QToolButton* fitButton() const { return fit_; }
  QToolButton* actualSizeButton() const { return actual_; }
  QWidget* linkPopup() const { return popup_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Less {
    bool operator()(const kit::Uuid& a, const kit::Uuid& b) const { return a.bytes < b.bytes; }
  };
  void schedule();
  void showPopup();
  QSizeF visibleSize() const;

  FindSectionModel& section_;
  QGraphicsScene* scene_;
  QGraphicsView* view_;
  QGraphicsItem* links_;
  FloatingPanel* zoom_;
  QToolButton* zoomIn_;
  QToolButton* zoomOut_;
  QToolButton* fit_;
  QToolButton* actual_;
  std::map<kit::Uuid, QGraphicsProxyWidget*, Less> cards_;
  std::map<kit::Uuid, QGraphicsProxyWidget*, Less> badges_;
  QFrame* popup_ = nullptr;
  LinkRow* popupRow_ = nullptr;
  bool scheduled_ = false;
  bool rebuilding_ = false;
};

}  // namespace ostrel::app
