/*
 * Steps a force layout from a timer and hands out each result as pairs of vertex id and point.
 * start() numbers the vertices by their place in ids_, and hold() and anchor() translate ids to
 * those numbers through indexOf_, so ids_, indexOf_ and layout_ belong to one run. stop() drops
 * the layout but keeps the ids.
 */
#include "app/models/live_graph_driver.h"

#include <algorithm>

namespace ostrel::app {

namespace {
// The driver keeps a reference to its clock, so the default one is a static that outlives the
// constructor call.
const SteadyClock& steadyClock() {
  static const SteadyClock clock;
  return clock;
}
}  // namespace

LiveGraphDriver::LiveGraphDriver(const Clock* clock, QObject* parent)
    : QObject(parent), clock_(clock ? *clock : steadyClock()) {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(kTickMilliseconds);
  connect(&timer_, &QTimer::timeout, this, &LiveGraphDriver::tick);
}

void LiveGraphDriver::start(std::vector<std::int64_t> ids, const std::vector<kit::Point>& points,
                            const std::vector<kit::LayoutEdge>& edges, double spacing,
                            const std::set<std::int64_t>& anchored) {
  ids_ = std::move(ids);
  indexOf_.clear();
  for (std::size_t i = 0; i < ids_.size(); ++i) indexOf_.emplace(ids_[i], static_cast<std::int64_t>(i));
  std::unordered_set<std::int64_t> anchoredIndexes;
  for (auto id : anchored)
    if (auto it = indexOf_.find(id); it != indexOf_.end()) anchoredIndexes.insert(it->second);
  layout_.emplace(points, edges, kit::Size{1200, 800}, spacing, anchoredIndexes);
  startTicking();
}

void LiveGraphDriver::stop() {
  timer_.stop();
  layout_.reset();
}

void LiveGraphDriver::hold(const std::map<std::int64_t, QPointF>& points) {
  if (layout_) {
    std::map<std::int64_t, kit::Point> held;
    for (const auto& [id, point] : points)
      if (auto it = indexOf_.find(id); it != indexOf_.end()) held[it->second] = {point.x(), point.y()};
    layout_->hold(held);
  }
  if (!ticking()) startTicking();
}

void LiveGraphDriver::release() {
  if (layout_) layout_->release();
}

void LiveGraphDriver::anchor(const std::set<std::int64_t>& ids) {
  if (!layout_) return;
  std::unordered_set<std::int64_t> indexes;
  for (auto id : ids)
    if (auto it = indexOf_.find(id); it != indexOf_.end()) indexes.insert(it->second);
  layout_->anchor(indexes);
}

void LiveGraphDriver::startTicking() {
  timer_.stop();
  // Taken afresh, so the first step does not cover the time the timer stood still.
  last_ = clock_.now();
  timer_.start();
}

void LiveGraphDriver::tick() {
  if (!layout_) {
    timer_.stop();  // nothing to animate: the task ends and says so
    return;
  }
  const auto now = clock_.now();
  const double dt = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // After a stall of 0.2 s the simulation advances by 0.05 s only; the rest is dropped, not caught
  // up.
  layout_->step(std::min(std::max(dt, 0.0), kLongestStep));
  if (onFrame) {
    const auto& points = layout_->points();
    Frame frame;
    const auto n = std::min(ids_.size(), points.size());
    frame.reserve(n);
    for (std::size_t i = 0; i < n; ++i) frame.emplace_back(ids_[i], QPointF(points[i].x, points[i].y));
    onFrame(frame);
  }
  // onFrame may have called stop(), which resets layout_, so it is tested again. The timer ends
  // before onRest, so a run started from there keeps its timer.
  if (layout_ && layout_->isResting()) {
    timer_.stop();
    if (onRest) onRest();
  }
}

}  // namespace ostrel::app
