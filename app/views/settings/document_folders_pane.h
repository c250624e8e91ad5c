#pragma once
// The document-knowledge ("RAG") pane of the settings window: whether
// assistants may use the workspace's documents, which database is the
// brain, which other databases they may query read-only, the document
// folders and their reading depth, what the brain holds and how many
// documents wait to be read, the prompt to paste into an assistant, and
// the Reset Knowledge sheet.
//
// DocumentFoldersPaneBase holds the widgets and the rules;
// DocumentFoldersPane<Engine, Assistant, Workspaces> binds them (the app
// uses DocumentFoldersPane<EngineModel, AssistantModel, WorkspaceModel>).

#include <QStringList>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "app/views/settings/reset_knowledge_sheet.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QFormLayout;

namespace ostrel::app {

struct DocumentFoldersState {
  struct Folder {
    QUuid id;
    bool light = false;
    std::optional<QString> path;  // none: the folder was not found
  };
  struct Counts {
    std::int64_t memoryNodes = 0, documents = 0, complete = 0, sections = 0, concepts = 0, relations = 0;
  };
  struct Waiting {
    long long newCount = 0, changed = 0, outdated = 0, ingesting = 0;
  };
  bool hasWorkspace = false;
  QString workspaceName;
  bool ragEnabled = false;
  QString ragDatabase;
  QStringList databases;
  QStringList dataSources;
  std::vector<Folder> folders;
  std::optional<Counts> counts;
  std::optional<Waiting> waiting;
};

class DocumentFoldersPaneBase : public QWidget {
  Q_OBJECT
 public:
  static const char* const kAssistantPrompt;

  explicit DocumentFoldersPaneBase(QWidget* parent = nullptr);

  // The brain first when the list lacks it, then the list.
  static QStringList brainChoices(const QString& brain, const QStringList& databases);
  // The list without the brain.
  static QStringList otherDatabases(const QString& brain, const QStringList& databases);
  // "1 changed, 2 new, 1 partly read"; empty when nothing waits.
  static QString waitingSummary(const DocumentFoldersState::Waiting& waiting);

  QGroupBox* headerSection() const { return header_; }
  QCheckBox* ragBox() const { return rag_; }
  QLabel* ragNote() const { return ragNote_; }
  QWidget* sections() const { return sections_; }
  QComboBox* brainField() const { return brain_; }
  QLabel* noSourcesLabel() const { return noSources_; }
  QList<QCheckBox*> sourceBoxes() const;
  QLabel* noFoldersLabel() const { return noFolders_; }
  QStringList folderRowTexts() const;
  // The memory rows as "<label>: <value>".
  QStringList memoryRows() const;
  void copyPrompt();
  // Shows the reset sheet (owned by the pane while open).
  QDialog* showReset();

  // The folder chooser; tests answer it.
  std::function<QStringList(QWidget* parent)> chooseFolders;

 protected:
  void present(DocumentFoldersState state);

  std::function<void(bool)> onRagEnabled;
  std::function<void(QString)> onBrain;
  std::function<void(QStringList)> onDataSources;
  std::function<void(QUuid, bool light)> onDetail;
  std::function<void(QUuid)> onRemove;
  std::function<void(QString)> onAdd;
  std::function<void()> onRefresh;
  std::function<QDialog*(QWidget* parent)> makeResetSheet;

 private:
  void clear(QVBoxLayout* layout);

  DocumentFoldersState state_;
  QGroupBox* header_;
  QCheckBox* rag_;
  QLabel* ragNote_;
  QWidget* sections_;
  QComboBox* brain_;
  QLabel* noSources_;
  QVBoxLayout* sourcesList_;
  QLabel* noFolders_;
  QVBoxLayout* foldersList_;
  QFormLayout* memory_;
};

template <class Engine, class Assistant, class Workspaces>
class DocumentFoldersPane final : public DocumentFoldersPaneBase {
 public:
  DocumentFoldersPane(Engine& engine, Assistant& assistant, Workspaces& workspaces, QWidget* parent = nullptr)
      : DocumentFoldersPaneBase(parent), engine_(engine), assistant_(assistant) {
    onRagEnabled = [this](bool on) { assistant_.setRAGEnabled(on); };
    onBrain = [this](QString name) { assistant_.setRagDatabase(std::move(name)); };
    onDataSources = [this](QStringList names) {
      assistant_.setDataSources(std::move(names));
      restart();
    };
    onDetail = [this](QUuid id, bool light) {
      for (const auto& folder : assistant_.folders()) {
        if (folder.id != id) continue;
        using Detail = std::remove_cvref_t<decltype(folder.detail)>;
        assistant_.setDetail(light ? Detail::light : Detail::full, id);
        return;
      }
    };
    onRemove = [this](QUuid id) { assistant_.removeFolder(id); };
    onAdd = [this](QString folder) { assistant_.addFolder(std::move(folder)); };
    onRefresh = [this] { refreshFigures(); };
    makeResetSheet = [this, &workspaces](QWidget* parent) -> QDialog* {
      return new ResetKnowledgeSheet<Assistant, Workspaces>(assistant_, workspaces, parent);
    };
    auto refresh = [this] { present(state()); };
    for (auto signal : {&Assistant::workspaceChanged, &Assistant::dataSourcesChanged, &Assistant::foldersChanged,
                        &Assistant::memoryCountsChanged, &Assistant::freshnessChanged, &Assistant::mcpStatusChanged})
      QObject::connect(&assistant_, signal, this, refresh);
    QObject::connect(&engine_, &Engine::databasesChanged, this, refresh);
    // Another brain: the figures are read again and a running endpoint takes it up.
    QObject::connect(&assistant_, &Assistant::ragDatabaseChanged, this, [this] {
      present(state());
      restart();
      refreshFigures();
    });
    present(state());
    refreshFigures();
  }

 private:
  void refreshFigures() {
    QPointer<DocumentFoldersPane> guard(this);
    assistant_.refreshMemoryCounts([guard] {
      if (guard) guard->assistant_.probeFreshness();
    });
  }
  void restart() {
    using State = typename std::remove_cvref_t<decltype(assistant_.mcpStatus())>::State;
    if (assistant_.mcpStatus().state != State::running) return;
    QPointer<DocumentFoldersPane> guard(this);
    assistant_.stopMCP([guard] {
      if (guard) guard->assistant_.startMCP();
    });
  }
  DocumentFoldersState state() const {
    DocumentFoldersState s;
    const auto& workspace = assistant_.workspace();
    s.hasWorkspace = workspace.has_value();
    if (workspace) s.workspaceName = QString::fromStdString(workspace->manifest.name);
    s.ragEnabled = workspace && workspace->manifest.ragEnabled;
    s.ragDatabase = assistant_.ragDatabase();
    s.databases = engine_.databases();
    s.dataSources = assistant_.dataSources();
    for (const auto& folder : assistant_.folders()) {
      using Detail = std::remove_cvref_t<decltype(folder.detail)>;
      s.folders.push_back({folder.id, folder.detail == Detail::light, folder.path});
    }
    if (const auto& c = assistant_.memoryCounts())
      s.counts = DocumentFoldersState::Counts{c->memoryNodes, c->documents, c->complete,
                                              c->sections,    c->concepts,  c->relations};
    if (const auto& f = assistant_.freshness())
      s.waiting = DocumentFoldersState::Waiting{f->newCount, f->changed, f->outdated, f->ingesting};
    return s;
  }

  Engine& engine_;
  Assistant& assistant_;
};

}  // namespace ostrel::app
