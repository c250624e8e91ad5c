#pragma once
// The whole desktop app put together: the models beside EngineModel
// (workspaces, the assistant endpoint, activity, the pattern finder), the
// main window with every section, card and banner in place, the settings
// window, place windows and note sheets, and the requests that pass
// between them (a graph's "Find Vertices Like This", places, notes, the
// activity console, connection requests). main() only builds one and
// starts it; a test builds one over a temporary folder.
//
// Lives on the GUI thread. The engine must outlive it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace ostrel::kit {
class GraphData;
class SettingsStore;
}

namespace ostrel::app {

class ActivityModel;
class AssistantModel;
class Clock;
class ConsoleModel;
class EngineModel;
class FileActions;
class FindModel;
class GraphView;
struct GraphLayoutMemory;
class MainWindow;
class PlaceWindows;
class SecretStore;
class SettingsWindow;
class Sleeper;
class WorkspaceModel;

class Desktop : public QObject {
  Q_OBJECT
 public:
  // `defaultWorkspaceFolder`: where a first launch makes "Default"; empty
  // for the standard data folder.
  Desktop(kit::SettingsStore& settings, EngineModel& engine, const Clock& clock, SecretStore* secrets,
          QString defaultWorkspaceFolder = {}, QObject* parent = nullptr);
  ~Desktop() override;

  // Opens the workspace used last (a first launch makes "Default"), or,
  // when `dataDirectory` is given, that folder alone.
  void start(const QString& dataDirectory = {});

  MainWindow& window() { return *window_; }
  WorkspaceModel& workspaces() { return *workspaces_; }
  AssistantModel& assistant() { return *assistant_; }
  ActivityModel& activity() { return *activity_; }
  FindModel& find() { return *find_; }
  ConsoleModel& console() { return *console_; }
  // Made when first asked for.
  SettingsWindow& settingsWindow();

 private:
  void wireSections();
  void wireGraphs();
  // A graph view on `database` of `target` (none: this computer) with
  // everything a graph view is given; it expands from its database while
  // that target is current.
  GraphView* newGraphView(const QString& database, std::optional<QUuid> target, QWidget* parent);
  // File rules, "Find Vertices Like This" and places for any graph view.
  void wireGraphView(GraphView& view);

  kit::SettingsStore& settings_;
  EngineModel& engine_;
  const Clock& clock_;
  std::unique_ptr<Sleeper> sleeper_;
  std::unique_ptr<AssistantModel> assistant_;
  std::unique_ptr<ActivityModel> activity_;
  std::unique_ptr<WorkspaceModel> workspaces_;
  std::unique_ptr<FindModel> find_;
  std::unique_ptr<ConsoleModel> console_;
  std::shared_ptr<FileActions> files_;
  std::unique_ptr<PlaceWindows> places_;
  std::unique_ptr<MainWindow> window_;
  QPointer<SettingsWindow> settingsWindow_;
  // Layout memories: one per console run, one for the finder's latest search.
  std::map<QUuid, std::shared_ptr<GraphLayoutMemory>> consoleMemories_;
  std::shared_ptr<GraphLayoutMemory> findMemory_;
};

}  // namespace ostrel::app
