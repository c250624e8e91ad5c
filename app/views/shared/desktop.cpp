#include "app/views/shared/desktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QUndoStack>
#include <QUrl>

#include <map>
#include <set>
#include <string>

#include "app/models/activity_model.h"
#include "app/models/assistant_model.h"
#include "app/models/console_model.h"
#include "app/models/database_flows.h"
#include "app/models/engine_model.h"
#include "app/models/file_actions.h"
#include "app/models/graph_view_model.h"
#include "app/models/pattern_find_model.h"
#include "app/models/workspace_model.h"
#include "app/platform/sleeper.h"
#include "app/views/console/activity_console.h"
#include "app/views/settings/assistant_pane.h"
#include "app/views/connections/connection_views.h"
#include "app/views/console/console_view.h"
#include "app/views/databases/databases_view.h"
#include "app/views/settings/document_folders_pane.h"
#include "app/views/documents/documents_view.h"
#include "app/views/graph/explore_view.h"
#include "app/views/graph/graph_view.h"
#include "app/views/shared/main_window.h"
#include "app/views/find/pattern_find_view.h"
#include "app/views/find/pattern_results_view.h"
#include "app/views/documents/place_window.h"
#include "app/views/settings/settings_window.h"
#include "app/views/connections/workspace_views.h"

namespace ostrel::app {

using Section = MainWindow::Section;

namespace {

WorkspaceModel::Environment workspaceEnvironment(QString defaultFolder) {
  WorkspaceModel::Environment environment;
  environment.defaultDataDirectory = std::move(defaultFolder);
  return environment;
}

// Files open without asking inside the assistant's folders; elsewhere the
// user confirms the full path first.
FileActions::Hooks fileHooks(EngineModel& engine, AssistantModel& assistant) {
  return {[&assistant] {
            std::vector<QString> folders;
            for (const auto& folder : assistant.folders())
              if (folder.path) folders.push_back(*folder.path);
            return folders;
          },
          [&engine] { return engine.remoteTarget().has_value(); },
          [](const QString& path) {
            return QMessageBox::question(QApplication::activeWindow(),
                                         QStringLiteral("Open a file outside the workspace?"),
                                         QStringLiteral("This file is outside the workspace\u2019s folders:\n%1")
                                             .arg(path)) == QMessageBox::Yes;
          }};
}

}  // namespace

Desktop::Desktop(kit::SettingsStore& settings, EngineModel& engine, const Clock& clock, SecretStore* secrets,
                 QString defaultWorkspaceFolder, QObject* parent)
    : QObject(parent),
      settings_(settings),
      engine_(engine),
      clock_(clock),
      sleeper_(std::make_unique<TimerSleeper>()),
      assistant_(std::make_unique<AssistantModel>(settings, engine, secrets)),
      activity_(std::make_unique<ActivityModel>(settings, engine, clock, *sleeper_)),
      workspaces_(std::make_unique<WorkspaceModel>(settings, engine, *assistant_,
                                                   workspaceEnvironment(std::move(defaultWorkspaceFolder)))),
      find_(std::make_unique<FindModel>(settings, clock)),
      console_(std::make_unique<ConsoleModel>(engine, settings)),
      files_(std::make_shared<FileActions>(std::make_unique<DesktopFileLauncher>(), fileHooks(engine, *assistant_))),
      places_(std::make_unique<PlaceWindows>(engine, *files_)),
      window_(std::make_unique<MainWindow>(engine, *console_, settings)) {
  wireSections();
  wireGraphs();
}

// The window goes first: its views hold references to the models.
Desktop::~Desktop() {
  delete settingsWindow_;
  window_.reset();
  places_.reset();
}

void Desktop::start(const QString& dataDirectory) {
  if (dataDirectory.isEmpty()) return workspaces_->openAtLaunch();
  engine_.open(QDir(dataDirectory).absolutePath(), true);
}

SettingsWindow& Desktop::settingsWindow() {
  if (!settingsWindow_) {
    auto* assistantPane = new AssistantPane<AssistantModel, ActivityModel>(*assistant_, *activity_);
    auto* foldersPane =
        new DocumentFoldersPane<EngineModel, AssistantModel, WorkspaceModel>(engine_, *assistant_, *workspaces_);
    settingsWindow_ = new SettingsWindow(
        engine_, settings_, [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); },
        assistantPane, foldersPane, window_.get());
  }
  return *settingsWindow_;
}

void Desktop::wireSections() {
  MainWindow& window = *window_;
  auto* connections = new ConnectionCard(engine_);
  window.setConnectionCard(connections);
  window.setWorkspaceCard(new WorkspaceCard<WorkspaceModel>(*workspaces_));
  window.setRemoteBanner(new RemoteBanner(engine_));

  window.setSectionWidget(Section::explore, new ExploreView(settings_, engine_));
  auto* findView = new FindView(engine_, *find_, settings_);
  window.setSectionWidget(Section::find, findView);
  window.setSectionWidget(Section::documents, new DocumentsView(engine_, settings_));
  window.setSectionWidget(Section::databases,
                          new DatabasesView(engine_, workspaceModelHooks(*workspaces_, *assistant_, engine_),
                                            standardDatabaseDialogs()));

  // The finder's edits are the window's undo history.
  auto* undo = new QUndoStack(this);
  find_->setUndoStack(undo);
  window.setUndoStack(undo);

  window.followRequest(find_.get(), "wantsFocus", Section::find);
  window.followRequest(find_.get(), &FindModel::wantsConsoleChanged, &FindModel::wantsConsole,
                       &FindModel::setWantsConsole, Section::console);
  window.followRequest(activity_.get(), &ActivityModel::wantsConsoleChanged, &ActivityModel::wantsConsole,
                       &ActivityModel::setWantsConsole, Section::console);

  auto manageConnections = [connections] { connections->manage()->open(); };
  connect(&window, &MainWindow::connectionsRequested, connections, manageConnections);
  connect(findView->results(), &PatternResultsPane::connectRequested, connections, manageConnections);
  connect(&window, &MainWindow::settingsRequested, this, [this] {
    SettingsWindow& shown = settingsWindow();
    shown.show();
    shown.raise();
    shown.activateWindow();
  });

  auto* activityConsole = new ActivityConsole;
  window.setActivityConsole(activityConsole);
  bindActivityConsole(*activityConsole, *activity_, [this](bool shown) { window_->setActivityConsoleShown(shown); });
  activityConsole->setGraphViewFactory([this](const kit::GraphData& graph, const std::set<std::int64_t>& highlight,
                                              const QString& database, QWidget* parent) -> QWidget* {
    auto* view = static_cast<GraphView*>(makeGraphView(graph, database, parent));
    view->model().setHighlight(highlight);
    return view;
  });
  findView->results()->setGraphViewFactory(
      [this](const kit::GraphData& graph, const std::map<std::int64_t, int>& badges, QWidget* parent) -> QWidget* {
        auto* view = static_cast<GraphView*>(makeGraphView(graph, console_->database(), parent));
        view->model().setBadges(std::map<std::int64_t, std::int64_t>(badges.begin(), badges.end()));
        return view;
      });
}

void Desktop::wireGraphs() {
  window_->console()->setGraphViewFactory(
      [this](const kit::GraphData& graph, const QString& database, QUuid, QWidget* parent) {
        return makeGraphView(graph, database, parent);
      });
}

QWidget* Desktop::makeGraphView(const kit::GraphData& graph, const QString& database, QWidget* parent) {
  auto* view = new GraphView(settings_, &engine_, parent);
  view->setFileActions(files_);
  view->model().setDatabase(database);
  view->model().setExpand([this, database](std::int64_t vertex, auto done) {
    engine_.expand(vertex, database, false, std::move(done));
  });
  view->setOffersFind(true);
  connect(view, &GraphView::findVerticesLikeRequested, this,
          [this](const QString& label, const kit::PropertyMap& properties, const QString& in) {
            find_->findVerticesLike(label, std::map<std::string, std::string>(properties.begin(), properties.end()),
                                    in, engine_);
          });
  connect(view, &GraphView::placesRequested, this, [this](const kit::PlaceRequest& request) { places_->open(request); });
  view->showGraph(graph);
  return view;
}

}  // namespace ostrel::app
