#pragma once
// The workspace views: WorkspaceCard (the sidebar card naming the open
// workspace, with the list that switches, opens a folder, makes a new
// workspace or manages them, and the adoption and problem alerts),
// NewWorkspaceSheet and ManageWorkspacesSheet.
//
// The *Base classes hold the widgets and rules; the templates bind them to
// the workspace model (the app uses WorkspaceCard<WorkspaceModel> and
// ManageWorkspacesSheet<WorkspaceModel>).

#include <QDialog>
#include <QFrame>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/management_rules.h"
#include "app/views/shared/sidebar_card.h"
#include "kit/workspace/uuid.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace ostrel::app {

struct WorkspaceRow {
  kit::Uuid id;
  QString name;
  QString path;
  bool isAvailable = false;
  bool ragEnabled = false;
  bool isOpen = false;
};

// "Switching…", "Not open", "RAG on" or "Graphs only".
CardStatus workspaceStatus(bool switching, bool hasCurrent, bool ragEnabled);
// The list row's second line: "Folder not found", "RAG on" or "Graphs only".
QString workspaceRowSubtitle(const WorkspaceRow& row);
// The adoption prompt's message for a folder holding databases.
QString adoptionMessage(const QString& folder, const std::vector<std::string>& names);

class NewWorkspaceSheet : public QDialog {
  Q_OBJECT
 public:
  using Create = std::function<void(QString name, QString parentFolder, bool ragEnabled)>;
  explicit NewWorkspaceSheet(Create create, QWidget* parent = nullptr);

  // Asks for the location folder (tests answer it); none when cancelled.
  std::function<std::optional<QString>(QWidget* parent)> chooseLocation;
  void pickLocation();
  void create();

  QLineEdit* nameField() const { return name_; }
  QLabel* pathLabel() const { return path_; }
  // Why the workspace can't be made as it stands (a blank when it can).
  QLabel* problemLabel() const { return problem_; }
  QCheckBox* ragBox() const { return rag_; }
  QLabel* ragNote() const { return ragNote_; }
  QPushButton* createButton() const { return create_; }

 private:
  void update();
  Create createWorkspace_;
  std::optional<QString> parent_;
  QLineEdit* name_;
  QLabel* problem_;
  QLabel* path_;
  QCheckBox* rag_;
  QLabel* ragNote_;
  QPushButton* create_;
};

class ManageWorkspacesSheetBase : public QDialog {
  Q_OBJECT
 public:
  explicit ManageWorkspacesSheetBase(QWidget* parent = nullptr);

  // Per row: "<name>[ open][ RAG| graphs only]\n<path or Folder not found: path>".
  QStringList rowTexts() const;
  // The buttons of one row: Rename…, Show in File Manager, Remove.
  QList<QPushButton*> rowButtons(int row) const;
  // Renames after `askName` answers (tests answer it).
  void renameRow(int row);
  std::function<std::optional<QString>(QWidget* parent, QString current)> askName;

 protected:
  void present(std::vector<WorkspaceRow> rows);
  std::function<void(kit::Uuid, QString)> onRename;
  std::function<void(kit::Uuid)> onReveal;
  std::function<void(kit::Uuid)> onRemove;

 private:
  std::vector<WorkspaceRow> rows_;
  QVBoxLayout* list_;
};

template <class Workspaces>
std::vector<WorkspaceRow> workspaceRows(const Workspaces& workspaces) {
  std::vector<WorkspaceRow> rows;
  const auto& current = workspaces.current();
  for (const auto& item : workspaces.items())
    rows.push_back({item.id, item.name, item.path, item.isAvailable, item.ragEnabled,
                    current && current->manifest.id == item.id});
  return rows;
}

template <class Workspaces>
class ManageWorkspacesSheet final : public ManageWorkspacesSheetBase {
 public:
  explicit ManageWorkspacesSheet(Workspaces& workspaces, QWidget* parent = nullptr)
      : ManageWorkspacesSheetBase(parent), workspaces_(workspaces) {
    onRename = [this](kit::Uuid id, QString name) { workspaces_.rename(id, std::move(name)); };
    onReveal = [this](kit::Uuid id) { workspaces_.showInFinder(id); };
    onRemove = [this](kit::Uuid id) { workspaces_.remove(id); };
    auto refresh = [this] { present(workspaceRows(workspaces_)); };
    QObject::connect(&workspaces_, &Workspaces::itemsChanged, this, refresh);
    QObject::connect(&workspaces_, &Workspaces::currentChanged, this, refresh);
    refresh();
  }

 private:
  Workspaces& workspaces_;
};

class WorkspaceCardBase : public SidebarCard {
  Q_OBJECT
 public:
  explicit WorkspaceCardBase(QWidget* parent = nullptr);

  // The list's rows: "<✓ or blank> <name> — <subtitle>", then the three commands.
  QStringList listTexts() const;
  void select(const kit::Uuid& id);
  void openFolder();
  NewWorkspaceSheet* showNew();
  QDialog* showManage();
  QMessageBox* adoptionPrompt() const { return adoption_; }
  QMessageBox* problemAlert() const { return problem_; }

  // The folder panel (tests answer it); none when cancelled.
  std::function<std::optional<QString>(QWidget* parent)> chooseFolder;

 protected:
  struct State {
    bool switching = false;
    std::optional<QString> name;  // none: no workspace open
    std::optional<kit::Uuid> currentId;
    bool ragEnabled = false;
    std::vector<WorkspaceRow> rows;
  };
  void present(State state);
  void presentAdoption(std::optional<QString> message);
  void presentProblem(std::optional<QString> text);
  bool listAvailable() const override { return !state_.switching; }

  std::function<void(kit::Uuid)> onSwitch;
  std::function<void(QString)> onOpenFolder;
  std::function<void(QString, QString, bool)> onCreate;
  std::function<QDialog*(QWidget*)> makeManage;
  std::function<void()> onAdopt;
  std::function<void()> onCancelAdoption;
  std::function<void()> onProblemDismissed;

 private:
  void rebuildList();
  State state_;
  QPointer<QMessageBox> adoption_;
  QPointer<QMessageBox> problem_;
};

template <class Workspaces>
class WorkspaceCard final : public WorkspaceCardBase {
 public:
  explicit WorkspaceCard(Workspaces& workspaces, QWidget* parent = nullptr)
      : WorkspaceCardBase(parent), workspaces_(workspaces) {
    onSwitch = [this](kit::Uuid id) { workspaces_.switchTo(id); };
    onOpenFolder = [this](QString folder) { workspaces_.openFolder(std::move(folder)); };
    onCreate = [this](QString name, QString parentFolder, bool rag) {
      workspaces_.create(std::move(name), std::move(parentFolder), rag);
    };
    makeManage = [this](QWidget* parent) -> QDialog* {
      return new ManageWorkspacesSheet<Workspaces>(workspaces_, parent);
    };
    onAdopt = [this] { workspaces_.adoptPending(); };
    onCancelAdoption = [this] { workspaces_.cancelAdoption(); };
    onProblemDismissed = [this] { workspaces_.setProblem(std::nullopt); };
    auto refresh = [this] {
      State s;
      s.switching = workspaces_.isSwitching();
      const auto& current = workspaces_.current();
      if (current) {
        s.name = QString::fromStdString(current->manifest.name);
        s.currentId = current->manifest.id;
        s.ragEnabled = current->manifest.ragEnabled;
      }
      s.rows = workspaceRows(workspaces_);
      present(std::move(s));
    };
    for (auto signal : {&Workspaces::itemsChanged, &Workspaces::currentChanged, &Workspaces::isSwitchingChanged})
      QObject::connect(&workspaces_, signal, this, refresh);
    QObject::connect(&workspaces_, &Workspaces::pendingAdoptionChanged, this, [this] {
      const auto& pending = workspaces_.pendingAdoption();
      presentAdoption(pending ? std::optional(adoptionMessage(pending->folder, pending->contents.names))
                              : std::nullopt);
    });
    QObject::connect(&workspaces_, &Workspaces::problemChanged, this,
                     [this] { presentProblem(workspaces_.problem()); });
    refresh();
  }

 private:
  Workspaces& workspaces_;
};

}  // namespace ostrel::app
