#pragma once
// The inspector card of a graph view: a header (label mark, title, dock and
// close buttons), one row per property, the file actions of a document or
// section vertex, and the last open notice. Its content is an
// InspectorCardData; setting an equal value rebuilds nothing. While
// floating, dragging the header moves the card (dragged / dropped).

#include <QFrame>
#include <QPointF>

#include "app/models/graph_view_model.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace ostrel::app {

// A label's mark, drawn by the palette at a fixed size.
class LabelMarkWidget : public QWidget {
 public:
  LabelMarkWidget(std::int64_t slot, int size, QWidget* parent = nullptr);
  std::int64_t slot() const { return slot_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::int64_t slot_;
  int size_;
};

class GraphInspectorCard : public QFrame {
  Q_OBJECT

 public:
  explicit GraphInspectorCard(QWidget* parent = nullptr);

  void setData(const InspectorCardData& data);
  const InspectorCardData& data() const { return data_; }
  int rebuilds() const { return rebuilds_; }
  QToolButton* dockButton() const { return dock_; }
  QToolButton* closeButton() const { return close_; }

 signals:
  void toggleDock();
  void closeRequested();
  void openRequested();
  void openWithRequested(QPoint globalPosition);
  void revealRequested();
  void addNoteRequested();
  void editNoteRequested(const kit::Note& note);
  void removeNoteRequested(const kit::Note& note);
  void toggleNoteDoneRequested(const kit::Note& note);
  void dragged(QPointF translation);
  void dropped(QPointF translation);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();

  InspectorCardData data_;
  bool built_ = false;
  int rebuilds_ = 0;
  QWidget* header_ = nullptr;
  QWidget* markHolder_ = nullptr;
  QLabel* title_ = nullptr;
  QToolButton* dock_ = nullptr;
  QToolButton* close_ = nullptr;
  QWidget* body_ = nullptr;
  QVBoxLayout* bodyLayout_ = nullptr;
  std::optional<QPointF> dragFrom_;
  bool headerDragging_ = false;
};

}  // namespace ostrel::app
