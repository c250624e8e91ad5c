#pragma once
// The vertices or the edges of a drawn graph as a table, one label at a
// time or all together. A bar of chips names every label with its count
// ("All (5)", "Person (3)"); a vertex chip carries its label's colour mark,
// the slot the engine model keeps for that label in this database. Choosing
// a chip filters the table; a new graph always opens on "All". Read only.
// The counts and the table are read on a worker: a graph of 100,000
// elements never holds up the window. Until the latest reading arrives the
// view shows that it is preparing; an older reading is never applied over a
// newer one.

#include <QAbstractButton>
#include <QWidget>

#include <memory>
#include <optional>

#include "kit/graph/graph_data.h"

class QHBoxLayout;
class QStackedWidget;

namespace ostrel::app {

class EngineModel;
class ResultTableView;

// The colour and shape of a palette slot (0..7); any other slot draws the
// neutral colour in the shape of slot 0.
void paintLabelMark(QPainter& painter, const QRectF& box, std::int64_t slot, const QPalette& palette);

// A capsule button: an optional mark, then "<name> (<count>)".
class LabelChip : public QAbstractButton {
  Q_OBJECT
 public:
  LabelChip(QString name, std::int64_t count, std::optional<std::int64_t> slot, QWidget* parent = nullptr);
  QString name() const { return name_; }
  std::optional<std::int64_t> slot() const { return slot_; }
  void setSlot(std::optional<std::int64_t> slot);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  std::optional<std::int64_t> slot_;
  bool selected_ = false;
};

class ElementsView : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { vertices, edges };

  ElementsView(EngineModel& model, Kind kind, QWidget* parent = nullptr);

  // Shows a graph; a graph other than the one shown resets the filter to All.
  void setGraph(std::shared_ptr<const kit::GraphData> graph, QString database);
  void setGraph(kit::GraphData graph, QString database);
  void setKind(Kind kind);
  // A reading of the chips and the table is under way.
  bool preparing() const { return preparing_; }
  Kind kind() const { return kind_; }
  // The chosen label; none for All.
  std::optional<std::string> label() const { return label_; }
  void chooseLabel(std::optional<std::string> label);

  QList<LabelChip*> chips() const { return chips_; }
  ResultTableView* table() const { return table_; }

 signals:
  // The latest reading is shown.
  void prepared();

 private:
  struct Reading;
  // Reads the chips and the table of the current graph, kind and label.
  void prepare();
  void apply(Reading reading);
  void rebuild();
  void markSelected();

  EngineModel& model_;
  Kind kind_;
  std::shared_ptr<const kit::GraphData> graph_;      // the latest asked for
  std::shared_ptr<const kit::GraphData> shownGraph_;  // the one the chips show
  QString database_;
  std::optional<std::string> label_;
  std::vector<kit::LabelCount> counts_;
  kit::ColorSlots slots_;
  std::uint64_t generation_ = 0;  // the latest reading; older ones are dropped
  bool preparing_ = false;
  QWidget* bar_;
  QHBoxLayout* barLayout_;
  QList<LabelChip*> chips_;
  QStackedWidget* body_;
  QWidget* preparingPage_;
  ResultTableView* table_;
};

}  // namespace ostrel::app
