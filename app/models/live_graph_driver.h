#pragma once
// Animates a force layout on the GUI thread: about sixty steps a second of a
// kit::LiveLayout, each handed to onFrame as vertex id -> point, until the
// simulation rests (onRest) or the driver is stopped. Dragged vertices are
// held where the pointer is; dropped groups are anchored.
//
// The tick "task" is a timer: it is stopped on every way out of the loop
// (rest, stop, no layout), so ticking() always says whether one runs.

#include <QElapsedTimer>
#include <QObject>
#include <QPointF>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "app/platform/clock.h"
#include "kit/graph/live_layout.h"

namespace ostrel::app {

class LiveGraphDriver : public QObject {
  Q_OBJECT

 public:
  static constexpr int kTickMilliseconds = 16;
  static constexpr double kLongestStep = 0.05;

  // Without a clock the steady clock is used.
  explicit LiveGraphDriver(const Clock* clock = nullptr, QObject* parent = nullptr);

  using Frame = std::vector<std::pair<std::int64_t, QPointF>>;
  std::function<void(const Frame&)> onFrame;
  std::function<void()> onRest;

  void start(std::vector<std::int64_t> ids, const std::vector<kit::Point>& points,
             const std::vector<kit::LayoutEdge>& edges, double spacing, const std::set<std::int64_t>& anchored);
  void stop();
  // Holds these vertices at their points (ids not in the run are skipped),
  // then starts ticking when no tick runs.
  void hold(const std::map<std::int64_t, QPointF>& points);
  void release();
  void anchor(const std::set<std::int64_t>& ids);
  void startTicking();

  // One tick of the loop (the timer calls it; tests may too).
  void tick();

  bool ticking() const { return timer_.isActive(); }
  const std::optional<kit::LiveLayout>& layout() const { return layout_; }
  const std::vector<std::int64_t>& ids() const { return ids_; }

 private:
  const Clock& clock_;
  QTimer timer_;
  std::optional<kit::LiveLayout> layout_;
  std::vector<std::int64_t> ids_;
  std::unordered_map<std::int64_t, std::int64_t> indexOf_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace ostrel::app
