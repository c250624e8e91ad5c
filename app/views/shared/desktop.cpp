/*
 * Joins the models, the main window and the windows beside it, and carries requests between them.
 * The constructor makes the models in order of dependency, then the window; wireSections() fills
 * it and wireGraphs() gives the console its graph factory. Graph views made here pass through
 * newGraphView() and wireGraphView(), and Explore's own view takes the second step alone, so they
 * share file rules, vertex search and place windows. Layout memories are held here rather than in
 * the views, so that a later view of the same run can take up its layout.
 */
#include "app/views/shared/desktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <QUndoStack>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "app/models/activity_model.h"
#include "app/models/appearance.h"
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
#include "app/views/settings/token_notice_banner.h"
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
  // Three answers, in the order FileActions::Hooks declares them: the assistant's folders, whether
  // a remote target is set, and the user's reply for a path. The first two are looked up at each
  // call, so a folder added later counts without new hooks. Engine and assistant are captured by
  // reference and must outlive the FileActions that holds the hooks.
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

// Members are initialised in the order the header declares them, whatever the order written here.
// The models depend on it: activity_ takes *sleeper_, workspaces_ and the file hooks take
// *assistant_, places_ takes *files_ and window_ takes *console_. Moving a declaration could make
// one of these dereference a pointer not yet set.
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
      window_(std::make_unique<MainWindow>(engine, *console_, settings)),
      findMemory_(std::make_shared<GraphLayoutMemory>()) {
  wireSections();
  wireGraphs();
  // A saved server's password the secret store cannot give is asked for.
  engine_.setPasswordPrompt([this](const SavedConnection& saved, const QString& problem,
                                   std::function<void(std::optional<QString>)> answer) {
    // Does not block: open() returns at once and the reply comes later through `answer`, as the
    // typed text or as nullopt when the dialog is rejected.
    auto* dialog = new QInputDialog(window_.get());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("passwordPrompt"));
    dialog->setWindowTitle(tr("Password for %1").arg(saved.name));
    const QString ask = tr("The password of %1 on %2:").arg(saved.username, saved.host);
    dialog->setLabelText(problem.isEmpty() ? ask : problem + QStringLiteral("\n\n") + ask);
    dialog->setTextEchoMode(QLineEdit::Password);
    // Shared by both handlers so that `answer` is called at most once: std::exchange sets true and
    // returns the old value, and a second signal finds true.
    auto answered = std::make_shared<bool>(false);
    connect(dialog, &QInputDialog::textValueSelected, this, [answer, answered](const QString& typed) {
      if (!std::exchange(*answered, true)) answer(typed);
    });
    connect(dialog, &QDialog::rejected, this, [answer, answered] {
      if (!std::exchange(*answered, true)) answer(std::nullopt);
    });
    dialog->open();
  });
}

// The window goes first: its views hold references to the models.
Desktop::~Desktop() {
  // The engine outlives this object and the prompt captures `this`, so the prompt is taken back
  // first. The settings window goes before its parent window_, while the models its panes refer to
  // are alive. Resetting window_ by hand also ends its views before the layout memories, which are
  // declared after it and would otherwise be destroyed first.
  engine_.setPasswordPrompt({});
  delete settingsWindow_;
  window_.reset();
  places_.reset();
}

void Desktop::start(const QString& dataDirectory) {
  // Without a folder the workspace model picks what to open; with one, the engine is opened
  // directly. A relative path is taken from the current directory: "data" in /srv becomes
  // "/srv/data".
  if (dataDirectory.isEmpty()) return workspaces_->openAtLaunch();
  engine_.open(QDir(dataDirectory).absolutePath(), true);
}

SettingsWindow& Desktop::settingsWindow() {
  // The QPointer turns null when the window is deleted, so a later call makes a new one instead of
  // returning a dangling reference.
  if (!settingsWindow_) {
    auto* assistantPane = new AssistantPane<AssistantModel, ActivityModel>(*assistant_, *activity_);
    auto* foldersPane =
        new DocumentFoldersPane<EngineModel, AssistantModel, WorkspaceModel>(engine_, *assistant_, *workspaces_);
    settingsWindow_ = new SettingsWindow(
        engine_, settings_, [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); },
        assistantPane, foldersPane, window_.get());
    // One appearance: chosen in either place, applied at once and shown in both.
    GeneralSettings* general = settingsWindow_->general();
    // The choice is stored before this signal comes, so reading settings_ gives the new value; the
    // window's menu then moves its check mark.
    connect(general, &GeneralSettings::appearanceChosen, this, [this] {
      applyAppearance(readAppearance(settings_));
      window_->refreshAppearance();
    });
    connect(window_.get(), &MainWindow::appearanceChosen, general, &GeneralSettings::reloadAppearance);
    // The open workspace: its name, its folder and Show in File Manager.
    auto showWorkspace = [this, general] {
      const auto& current = workspaces_->current();
      if (!current) return general->setWorkspace(std::nullopt);
      // Copied into the callback, since `current` refers to whatever is open and may have changed
      // by the time the user clicks.
      const kit::Uuid id = current->id();
      general->setWorkspace(OpenWorkspaceInfo{
          QString::fromStdString(current->name()),
          workspaces_->folderPath(id).value_or(QString::fromStdString(current->folder().string())),
          [this, id] { workspaces_->showInFinder(id); }});
    };
    // With `general` as context the connection ends with the settings window. The direct call
    // after it covers a workspace that is already open, for which no signal will come.
    connect(workspaces_.get(), &WorkspaceModel::currentChanged, general, showWorkspace);
    showWorkspace();
  }
  return *settingsWindow_;
}

// The cards, banners and section views are made without a parent and get one when the window puts
// them in a layout or stack, so the window deletes them.
void Desktop::wireSections() {
  MainWindow& window = *window_;
  auto* connections = new ConnectionCard(engine_);
  window.setConnectionCard(connections);
  window.setWorkspaceCard(new WorkspaceCard<WorkspaceModel>(*workspaces_));
  // The bars above the sections: the server's state, and what happened to
  // the assistant's access token at launch.
  auto* banners = new QWidget;
  auto* bannerRows = new QVBoxLayout(banners);
  bannerRows->setContentsMargins(0, 0, 0, 0);
  bannerRows->setSpacing(0);
  bannerRows->addWidget(new RemoteBanner(engine_));
  auto* tokenNotice = new TokenNoticeBanner(*assistant_);
  bannerRows->addWidget(tokenNotice);
  window.setRemoteBanner(banners);
  connect(tokenNotice, &TokenNoticeBanner::settingsRequested, this, [this] {
    SettingsWindow& shown = settingsWindow();
    // The pane may sit inside a wrapper such as a scroll area, so the tab wanted is the pane
    // itself or an ancestor of it. Without such a pane the window opens on the tab it has.
    if (auto* pane = shown.findChild<AssistantPaneBase*>())
      for (int i = 0; i < shown.tabs()->count(); ++i)
        if (QWidget* tab = shown.tabs()->widget(i); tab == pane || tab->isAncestorOf(pane)) shown.tabs()->setCurrentIndex(i);
    // Placed as the Settings menu places it: over the sections, covering
    // what it hides whole.
    if (!shown.isVisible()) shown.showOver(window_->sectionArea());
    shown.raise();
    shown.activateWindow();
  });

  auto* exploreView = new ExploreView(settings_, engine_);
  window.setSectionWidget(Section::explore, exploreView);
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

  // The focus request is named by its Qt property and looked up at run time, where an unknown name
  // is ignored. The two console requests name their signal, getter and setter, which the compiler
  // checks.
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
    if (shown.isVisible()) {
      shown.raise();
      return shown.activateWindow();
    }
    shown.showOver(window_->sectionArea());
  });

  auto* activityConsole = new ActivityConsole;
  window.setActivityConsole(activityConsole);
  bindActivityConsole(*activityConsole, *activity_, [this](bool shown) { window_->setActivityConsoleShown(shown); });
  // One graph view per session: it grows from step to step (the positions
  // drawn stay), follows every step's graph and highlight, and expands
  // read-only on this computer's engine.
  activityConsole->setGraphViewFactory([this, activityConsole](const kit::GraphData& graph,
                                                               const std::set<std::int64_t>& highlight,
                                                               const QString& database, QWidget* parent) -> QWidget* {
    // The session's graph is of this computer's engine, whatever the target.
    auto* view = newGraphView(database, std::nullopt, parent);
    // Replaces the expansion newGraphView() set: the database is fixed to the session's, and the
    // third argument is true instead of false.
    view->model().setExpand([this, database](std::int64_t vertex, auto done) {
      engine_.expand(vertex, database, true, std::move(done));
    });
    view->model().setGrows(true);
    view->model().setHighlight(highlight);
    view->showGraph(graph);
    // With `view` as context, a deleted view stops following. The highlight goes in before the
    // graph, as on the first showing.
    connect(activityConsole, &ActivityConsole::graphChanged, view,
            [view](const kit::GraphData& next, const std::set<std::int64_t>& lit) {
              view->model().setHighlight(lit);
              view->showGraph(next);
            });
    return view;
  });

  // The finder's results: the match badges, the vertices of the card under
  // the pointer highlighted, and a layout memory of the search's own (the
  // results view asks for a graph view once a search; a memory kept from
  // the search before would bring back that search's graph).
  findView->results()->setGraphViewFactory([this](const kit::GraphData& graph,
                                                  const std::map<std::int64_t, int>& badges, const QString& database,
                                                  QWidget* parent) -> QWidget* {
    auto* view = newGraphView(database, engine_.remoteTarget(), parent);
    findMemory_ = std::make_shared<GraphLayoutMemory>();
    view->model().setMemory(findMemory_);
    view->model().setBadges(std::map<std::int64_t, std::int64_t>(badges.begin(), badges.end()));
    view->showGraph(graph);
    return view;
  });
  findView->results()->setGraphHighlighter([](QWidget* graph, const std::set<std::int64_t>& highlight) {
    if (auto* view = qobject_cast<GraphView*>(graph)) view->model().setHighlight(highlight);
  });

  // Explore's graph view is made by the section; it gets what every other
  // graph view gets.
  wireGraphView(exploreView->graphView());
  connect(exploreView, &ExploreView::connectRequested, connections, manageConnections);
}

void Desktop::wireGraphs() {
  // Each run keeps its own layout: going back to a run's chip shows its
  // graph as the user left it.
  window_->console()->setGraphViewFactory(
      [this](const kit::GraphData& graph, const QString& database, QUuid run, QWidget* parent) -> QWidget* {
        // Forgets the layouts of runs the console no longer keeps: with runs B and C kept and
        // memories for A, B and C, A's goes. Without this the map would grow with the runs shown.
        std::erase_if(consoleMemories_, [this](const auto& entry) {
          return std::ranges::none_of(console_->runs(), [&](const StatementRun& kept) { return kept.id == entry.first; });
        });
        // operator[] adds an empty pointer for a run seen for the first time, and the next line
        // fills it; a later view of that run gets the same memory.
        auto& memory = consoleMemories_[run];
        if (!memory) memory = std::make_shared<GraphLayoutMemory>();
        // The run's answer came from the target it ran on, which may no
        // longer be the current one.
        const auto& runs = console_->runs();
        // A run found in the list gives its own target, where none means this computer; a run not
        // found falls back to the current target.
        const auto shown = std::ranges::find(runs, run, &StatementRun::id);
        auto* view =
            newGraphView(database, shown != runs.end() ? shown->outcome.target : engine_.remoteTarget(), parent);
        view->model().setMemory(memory);
        view->showGraph(graph);
        return view;
      });
}

GraphView* Desktop::newGraphView(const QString& database, std::optional<QUuid> target, QWidget* parent) {
  auto* view = new GraphView(settings_, &engine_, parent);
  view->model().setDatabase(database, target);
  GraphViewModel* model = &view->model();
  // The callback belongs to the model it points to. The database is read when a vertex is
  // expanded, not here, so a later setDatabase() is followed.
  view->model().setExpand([this, model](std::int64_t vertex, auto done) {
    engine_.expand(vertex, model->database(), false, std::move(done));
  });
  wireGraphView(*view);
  return view;
}

// Explore's view comes here directly and the others through newGraphView(), so what is added here
// reaches both kinds.
void Desktop::wireGraphView(GraphView& view) {
  view.setFileActions(files_);
  view.setOffersFind(true);
  connect(&view, &GraphView::findVerticesLikeRequested, this,
          [this](const QString& label, const kit::PropertyMap& properties, const QString& in) {
            find_->findVerticesLike(label, std::map<std::string, std::string>(properties.begin(), properties.end()),
                                    in, engine_);
          });
  connect(&view, &GraphView::placesRequested, this,
          [this](const kit::PlaceRequest& request) { places_->open(request); });
}

}  // namespace ostrel::app
