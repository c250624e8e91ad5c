// The activity player: shows the waiting steps one at a time, each for a
// while that shrinks as the backlog grows, drawing a step the first time it
// is played and reusing its snapshot afterwards.
//
// One player runs at a time. It notes the session and re-checks, after
// every suspension (drawing, sleeping), that it was not cancelled, that the
// session is the same and that its step still exists; otherwise it leaves
// the model alone.

#include "app/models/activity_model.h"

namespace ostrel::app {

std::chrono::milliseconds ActivityModel::pace(int waiting) {
  if (waiting > 20) return std::chrono::milliseconds(250);
  if (waiting >= 9) return std::chrono::milliseconds(600);
  return std::chrono::milliseconds(1100);
}

int ActivityModel::pendingCount() const {
  return static_cast<int>(std::ranges::count(steps_, Step::State::waiting, &Step::state));
}

const ActivityModel::Step* ActivityModel::currentStep() const {
  const auto it = std::ranges::find(steps_, Step::State::showing, &Step::state);
  return it == steps_.end() ? nullptr : &*it;
}

bool ActivityModel::canPlayAgain() const {
  if (playing_ || steps_.empty()) return false;
  return std::ranges::all_of(steps_, [](const Step& step) { return step.drawn.has_value(); });
}

void ActivityModel::playAgain() {
  if (!canPlayAgain()) return;
  for (auto& step : steps_) step.state = Step::State::waiting;
  emit stepsChanged();
  setGraph(std::nullopt);
  setHighlight({});
  setSessionID(QUuid::createUuid());
  if (player_) player_->cancelled = true;
  startPlayer();
}

void ActivityModel::showStep(const QString& activityID) {
  if (playing_) return;
  const auto id = activityID.toStdString();
  const auto it = std::ranges::find_if(steps_, [&](const Step& step) { return step.activity.id == id; });
  if (it == steps_.end() || !it->drawn) return;
  const auto index = static_cast<std::size_t>(it - steps_.begin());
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    steps_[i].state = i < index ? Step::State::shown : i == index ? Step::State::showing : Step::State::waiting;
  }
  emit stepsChanged();
  setGraph(steps_[index].drawn->graph);
  setHighlight(steps_[index].drawn->highlight);
}

void ActivityModel::startPlayer() {
  setPlaying(true);
  auto run = std::make_shared<PlayerRun>();
  player_ = run;
  // Started as its own task: the caller returns first.
  QMetaObject::invokeMethod(this, [this, run] { playNext(run); }, Qt::QueuedConnection);
}

bool ActivityModel::stillCurrent(const std::shared_ptr<PlayerRun>& run, const QUuid& session,
                                 std::size_t index) const {
  return !run->cancelled && sessionID_ == session && index < steps_.size();
}

void ActivityModel::playNext(std::shared_ptr<PlayerRun> run) {
  if (run->cancelled) return;
  const auto it = std::ranges::find(steps_, Step::State::waiting, &Step::state);
  if (it == steps_.end()) {
    setHighlight({});
    player_.reset();
    setPlaying(false);
    return;
  }
  const auto index = static_cast<std::size_t>(it - steps_.begin());
  it->state = Step::State::showing;
  emit stepsChanged();
  const auto started = clock_.now();
  const QUuid session = sessionID_;

  auto show = [this, run, index, started, session](Drawn drawn) {
    if (!stillCurrent(run, session, index)) return;
    steps_[index].drawn = drawn;
    emit stepsChanged();
    setGraph(drawn.graph);
    setHighlight(drawn.highlight);
    const auto rest = pace(pendingCount()) - (clock_.now() - started);
    auto shown = [this, run, index, session] {
      if (!stillCurrent(run, session, index)) return;
      steps_[index].state = Step::State::shown;
      emit stepsChanged();
      lastShown_ = clock_.now();
      playNext(run);
    };
    if (rest > std::chrono::nanoseconds::zero()) return sleeper_.sleep(rest, this, shown);
    shown();
  };
  if (it->drawn) return show(*it->drawn);
  draw(it->activity, graph_, show);
}

}  // namespace ostrel::app
