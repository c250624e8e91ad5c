#pragma once
// ActivityModel: what an AI assistant does through the assistant endpoint,
// turned into steps the user can watch. Every script an assistant's tool
// runs is reported as a kit::MCPActivity on the endpoint's thread; the
// model takes it over on the GUI thread, gathers the reports of one session
// into at most 300 steps, draws each step as a small graph (at most 300
// vertices) from read-only queries on this computer's engine, and plays the
// steps one at a time at a pace that quickens with the backlog (the player,
// in step_player.cpp).
//
// A session begins with the first report, after clear(), when no player
// runs and more than 8 seconds passed since the last step was shown, or
// when a report names another database; a new session asks for the console
// (wantsConsole).
//
// Drawing never writes: every query goes through the engine's read-only
// entry. Nothing of a session is stored; only "viewActivity" is.
//
// GUI thread only, apart from the observer, which only posts the report to
// the GUI thread.

#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/platform/clock.h"
#include "app/platform/sleeper.h"
#include "kit/engine/mcp_activity.h"
#include "kit/graph/graph_data.h"
#include "kit/workspace/settings_store.h"

namespace ostrel::app {

class EngineModel;

class ActivityModel : public QObject {
  Q_OBJECT

 public:
  // The snapshot of one step: the whole graph after it, and its vertices.
  struct Drawn {
    std::optional<kit::GraphData> graph;
    std::set<std::int64_t> highlight;
    friend bool operator==(const Drawn&, const Drawn&) = default;
  };

  struct Step {
    enum class State { waiting, showing, shown };
    kit::MCPActivity activity;
    State state = State::waiting;
    std::optional<Drawn> drawn;  // made the first time the step is played
  };

  static constexpr std::size_t kStepLimit = 300;
  static constexpr std::size_t kVertexLimit = 300;
  static constexpr std::size_t kIdsPerQuery = 60;
  static constexpr std::chrono::seconds kSessionGap{8};

  // Installs or removes the process-wide activity observer; tests record it.
  using ObserverSlot = std::function<void(kit::MCPActivity::Observer)>;
  static ObserverSlot kitObserverSlot();

  // Reads "viewActivity" and registers the observer when it is on.
  ActivityModel(kit::SettingsStore& settings, EngineModel& engine, const Clock& clock, Sleeper& sleeper,
                ObserverSlot observerSlot = kitObserverSlot(), QObject* parent = nullptr);
  ~ActivityModel() override;

  // --- state
  bool enabled() const { return enabled_; }
  // Writes "viewActivity" and registers or removes the observer; switching
  // off clears the session. The current value changes nothing.
  void setEnabled(bool enabled);
  const std::vector<Step>& steps() const { return steps_; }
  const std::optional<kit::GraphData>& graph() const { return graph_; }
  const std::set<std::int64_t>& highlight() const { return highlight_; }
  const QString& database() const { return database_; }
  const QUuid& sessionID() const { return sessionID_; }
  bool playing() const { return playing_; }
  bool wantsConsole() const { return wantsConsole_; }
  void setWantsConsole(bool wants);

  // --- receiving
  // Handles one report on the GUI thread (the observer posts here).
  void receive(kit::MCPActivity activity);
  // Ends the session: cancels the player, empties steps, graph, highlight.
  void clear();
  // The step's snapshot drawn over `over`; never fails (a failure gives
  // `over` unchanged and no highlight).
  void draw(kit::MCPActivity activity, std::optional<kit::GraphData> over, std::function<void(Drawn)> done);

  // --- the player (step_player.cpp)
  bool canPlayAgain() const;
  int pendingCount() const;
  // The first step showing, if any.
  const Step* currentStep() const;
  void playAgain();
  // Puts a drawn step on screen; nothing while playing.
  void showStep(const QString& activityID);
  // How long a step stays on screen with `waiting` steps behind it.
  static std::chrono::milliseconds pace(int waiting);

 signals:
  void enabledChanged();
  void stepsChanged();  // on every assignment
  void graphChanged();
  void highlightChanged();
  void databaseChanged();
  void sessionIDChanged();
  void playingChanged();
  void wantsConsoleChanged();

 private:
  struct PlayerRun {
    bool cancelled = false;
  };

  void setGraph(std::optional<kit::GraphData> graph);
  void setHighlight(std::set<std::int64_t> highlight);
  void setDatabase(QString database);
  void setSessionID(QUuid id);
  void setPlaying(bool playing);
  void registerObserver(bool on);
  void startPlayer();
  void playNext(std::shared_ptr<PlayerRun> run);
  bool stillCurrent(const std::shared_ptr<PlayerRun>& run, const QUuid& session, std::size_t index) const;
  void merge(std::optional<kit::GraphData> over, std::optional<kit::GraphData> found, QString database,
             std::function<void(Drawn)> done);

  kit::SettingsStore& settings_;
  EngineModel& engine_;
  const Clock& clock_;
  Sleeper& sleeper_;
  ObserverSlot observerSlot_;
  bool enabled_ = false;
  std::vector<Step> steps_;
  std::optional<kit::GraphData> graph_;
  std::set<std::int64_t> highlight_;
  QString database_ = QStringLiteral("brain");
  QUuid sessionID_;
  bool playing_ = false;
  bool wantsConsole_ = false;
  std::shared_ptr<PlayerRun> player_;
  std::chrono::steady_clock::time_point lastShown_ = std::chrono::steady_clock::time_point::min();
};

}  // namespace ostrel::app
