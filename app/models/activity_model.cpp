#include "app/models/activity_model.h"

#include <QCoreApplication>
#include <QPointer>

#include <unordered_set>

#include "app/models/engine_model.h"
#include "app/models/gui_completion.h"

namespace ostrel::app {
namespace {

constexpr std::string_view kEnabledKey = "viewActivity";

QString idList(const std::vector<std::int64_t>& ids, std::size_t limit) {
  QStringList parts;
  for (std::size_t i = 0; i < ids.size() && i < limit; ++i) parts.append(QString::number(ids[i]));
  return parts.join(QLatin1Char(','));
}

}  // namespace

ActivityModel::ObserverSlot ActivityModel::kitObserverSlot() {
  return [](kit::MCPActivity::Observer observer) { kit::MCPActivity::observe(std::move(observer)); };
}

ActivityModel::ActivityModel(kit::SettingsStore& settings, EngineModel& engine, const Clock& clock, Sleeper& sleeper,
                             ObserverSlot observerSlot, QObject* parent)
    : QObject(parent),
      settings_(settings),
      engine_(engine),
      clock_(clock),
      sleeper_(sleeper),
      observerSlot_(std::move(observerSlot)),
      sessionID_(QUuid::createUuid()) {
  if (const auto value = settings_.value(kEnabledKey)) {
    if (const auto* on = std::get_if<bool>(&*value)) enabled_ = *on;
  }
  registerObserver(enabled_);
}

ActivityModel::~ActivityModel() {
  if (enabled_) observerSlot_(nullptr);
  if (player_) player_->cancelled = true;
}

void ActivityModel::registerObserver(bool on) {
  if (!on) return observerSlot_(nullptr);
  // Runs on the assistant server's thread: only posts the report.
  observerSlot_([guard = QPointer<ActivityModel>(this)](const kit::MCPActivity& activity) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, activity] {
          if (guard) guard->receive(activity);
        },
        Qt::QueuedConnection);
  });
}

void ActivityModel::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  settings_.setValue(kEnabledKey, enabled);
  enabled_ = enabled;
  registerObserver(enabled);
  if (!enabled) clear();
  emit enabledChanged();
}

void ActivityModel::setWantsConsole(bool wants) {
  if (wantsConsole_ == wants) return;
  wantsConsole_ = wants;
  emit wantsConsoleChanged();
}

void ActivityModel::setGraph(std::optional<kit::GraphData> graph) {
  if (graph_ == graph) return;
  graph_ = std::move(graph);
  emit graphChanged();
}

void ActivityModel::setHighlight(std::set<std::int64_t> highlight) {
  if (highlight_ == highlight) return;
  highlight_ = std::move(highlight);
  emit highlightChanged();
}

void ActivityModel::setDatabase(QString database) {
  if (database_ == database) return;
  database_ = std::move(database);
  emit databaseChanged();
}

void ActivityModel::setSessionID(QUuid id) {
  if (sessionID_ == id) return;
  sessionID_ = id;
  emit sessionIDChanged();
}

void ActivityModel::setPlaying(bool playing) {
  if (playing_ == playing) return;
  playing_ = playing;
  emit playingChanged();
}

void ActivityModel::clear() {
  if (player_) player_->cancelled = true;
  player_.reset();
  setPlaying(false);
  steps_.clear();
  emit stepsChanged();
  setGraph(std::nullopt);
  setHighlight({});
  setSessionID(QUuid::createUuid());
}

void ActivityModel::receive(kit::MCPActivity activity) {
  if (!enabled_) return;
  const QString database = QString::fromStdString(activity.database);
  const bool quiet = !playing_ && clock_.now() - kSessionGap > lastShown_;
  if (steps_.empty() || quiet || database != database_) {
    clear();
    setDatabase(database);
    setWantsConsole(true);
  }
  if (steps_.size() >= kStepLimit) return;
  steps_.push_back({std::move(activity), Step::State::waiting, std::nullopt});
  emit stepsChanged();
  if (!player_) startPlayer();
}

// --- drawing: read-only queries only

void ActivityModel::draw(kit::MCPActivity activity, std::optional<kit::GraphData> over,
                         std::function<void(Drawn)> done) {
  const auto replay = activity.replay();
  auto unchanged = [over, done] { done({over, {}}); };
  QString script;
  if (replay.kind == kit::MCPActivity::Replay::Kind::touches) {
    if (replay.ids.empty()) return unchanged();
    script = QStringLiteral("g.V(%1).elementMap()").arg(idList(replay.ids, kIdsPerQuery));
  } else {
    script = QString::fromStdString(replay.script);
  }
  auto engine = engine_.localEngine();
  if (!engine) return unchanged();
  const QString database = QString::fromStdString(activity.database);
  engine->queryReadOnly(
      script.toStdString(), activity.database,
      onGuiThread<std::string>(this, [this, database, over, done, unchanged](kit::Result<std::string> answer) {
        if (!answer) return unchanged();
        auto engine = engine_.localEngine();
        if (!engine) return unchanged();
        engine_.completeGraphReadOnly(std::move(*answer), engine, database,
                                      [this, database, over, done](std::optional<kit::GraphData> found) {
                                        merge(over, std::move(found), database, done);
                                      });
      }));
}

void ActivityModel::merge(std::optional<kit::GraphData> over, std::optional<kit::GraphData> found, QString database,
                          std::function<void(Drawn)> done) {
  if (!found || found->nodes().empty()) return done({over, {}});
  auto base = std::make_shared<kit::GraphData>(over.value_or(kit::GraphData{}));
  std::unordered_set<std::int64_t> known;
  for (const auto& node : base->nodes()) known.insert(node.id);
  std::vector<std::int64_t> added;
  for (const auto& node : found->nodes()) {
    if (!known.contains(node.id)) added.push_back(node.id);
  }
  const bool fits = base->nodes().size() + added.size() <= kVertexLimit;
  if (fits) base->merge(*found);
  std::set<std::int64_t> highlight;
  std::unordered_set<std::int64_t> present;
  for (const auto& node : base->nodes()) present.insert(node.id);
  for (const auto& node : found->nodes()) {
    if (present.contains(node.id)) highlight.insert(node.id);
  }
  auto result = [base, highlight, done] { done({*base, highlight}); };
  if (!fits || known.empty() || added.empty()) return result();
  auto engine = engine_.localEngine();
  if (!engine) return result();
  const QString script = QStringLiteral("g.V(%1).bothE()").arg(idList(added, kIdsPerQuery));
  engine->queryReadOnly(script.toStdString(), database.toStdString(),
                        onGuiThread<std::string>(this, [base, result](kit::Result<std::string> edges) {
                          if (edges) base->mergeEdgesJson(*edges);
                          result();
                        }));
}

}  // namespace ostrel::app
