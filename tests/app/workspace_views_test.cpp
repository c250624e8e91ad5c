// The workspace card, its list, and the new and manage sheets, bound to a
// fake of the workspace model (the members the app's model has).
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <optional>

#include "app/views/connections/workspace_views.h"
#include "kit/workspace/workspace.h"

namespace ostrel::app {
namespace {

// The order of the fields matters, since item() below fills them by position.
struct Item {
  kit::Uuid id;
  QString name;
  QString path;
  bool isAvailable = false;
  bool ragEnabled = false;
};

// Stands in for the model by writing down what it is asked to do. A command such as switchTo
// changes no state, so a test sets the state itself and then checks that the view follows.
// Adoption and the problem are the exceptions: they change here and send their signal, because the
// card's prompts depend on it.
class FakeWorkspaces : public QObject {
  Q_OBJECT
 public:
  struct Adoption {
    QString folder;
    kit::FolderContents contents;
  };
  const std::vector<Item>& items() const { return items_; }
  const std::optional<kit::Workspace>& current() const { return current_; }
  bool isSwitching() const { return switching; }
  const std::optional<QString>& problem() const { return problem_; }
  void setProblem(std::optional<QString> p) {
    problem_ = std::move(p);
    emit problemChanged();
  }
  const std::optional<Adoption>& pendingAdoption() const { return pending; }
  void switchTo(const kit::Uuid& id) { calls << "switch " + QString::fromStdString(id.upperString()); }
  void openFolder(QString folder) { calls << "open " + folder; }
  void create(QString name, QString parent, bool rag) {
    // The flag is written as a number, 1 for on and 0 for off.
    calls << QStringLiteral("create %1 %2 %3").arg(name, parent).arg(rag);
  }
  void adoptPending() {
    calls << "adopt";
    // Cleared before the signal, so that a view reading pendingAdoption() in its slot already
    // finds nothing.
    pending.reset();
    emit pendingAdoptionChanged();
  }
  void cancelAdoption() {
    calls << "cancel";
    pending.reset();
    emit pendingAdoptionChanged();
  }
  void rename(const kit::Uuid&, QString name) { calls << "rename " + name; }
  void remove(const kit::Uuid&) { calls << "remove"; }
  void showInFinder(const kit::Uuid&) { calls << "reveal"; }

  // For the tests alone: puts a workspace in place as if a switch had finished. The list isn't
  // touched, and RAG comes from the argument, not from the item.
  void open(const Item& item, bool rag) {
    kit::WorkspaceManifest manifest;
    manifest.id = item.id;
    manifest.name = item.name.toStdString();
    manifest.ragEnabled = rag;
    current_.emplace(manifest, item.path.toStdString());
    emit currentChanged();
  }

  // Public so that tests can set them directly. Doing so sends no signal; a test that changes one
  // after the view is built must emit the matching signal itself.
  std::vector<Item> items_;
  std::optional<kit::Workspace> current_;
  bool switching = false;
  std::optional<QString> problem_;
  std::optional<Adoption> pending;
  QStringList calls;

 signals:
  void itemsChanged();
  void currentChanged();
  void isSwitchingChanged();
  void problemChanged();
  void pendingAdoptionChanged();
};

Item item(const char* name, bool available, bool rag) {
  return {kit::Uuid::random(), name, QStringLiteral("/work/%1").arg(name), available, rag};
}

TEST(WorkspaceRules, StatusRowSubtitlesAndTheAdoptionMessage) {
  // The first flag wins over the others: while switching, neither the open workspace nor RAG
  // shows. Without an open workspace the RAG flag is ignored as well, as the next line checks with
  // RAG set.
  EXPECT_EQ(workspaceStatus(true, true, true), (CardStatus{StatusTone::amber, "Switching…", true}));
  EXPECT_EQ(workspaceStatus(false, false, true), (CardStatus{StatusTone::red, "Not open", false}));
  EXPECT_EQ(workspaceStatus(false, true, true), (CardStatus{StatusTone::green, "RAG on", false}));
  EXPECT_EQ(workspaceStatus(false, true, false), (CardStatus{StatusTone::secondary, "Graphs only", false}));
  // A missing folder hides the RAG state, although RAG is on here.
  EXPECT_EQ(workspaceRowSubtitle({{}, "a", "/a", false, true, false}), "Folder not found");
  EXPECT_EQ(workspaceRowSubtitle({{}, "a", "/a", true, true, false}), "RAG on");
  EXPECT_EQ(workspaceRowSubtitle({{}, "a", "/a", true, false, false}), "Graphs only");
  const QString second =
      "\n\nNothing is moved or copied; only a workspace.json file is added, and RAG starts off. Don't open it here "
      "while another server, such as the standalone ostreldb, has the same folder open.";
  // The name shown is the last part of the path, and the count decides between "databases" and
  // "database".
  EXPECT_EQ(adoptionMessage("/x/Lab", {"a", "b"}), "“Lab” isn't a workspace yet, but it holds 2 databases: a, b." + second);
  EXPECT_EQ(adoptionMessage("/x/Old", {"default"}),
            "“Old” isn't a workspace yet, but it holds 1 database: default." + second);
}

TEST(WorkspaceCard, ShowsTheWorkspaceAndSwitchesThroughTheModel) {
  FakeWorkspaces workspaces;
  const Item research = item("Research", true, true), lab = item("Lab", true, false), gone = item("Gone", false, false);
  // Set before the card is built, so no itemsChanged is needed.
  workspaces.items_ = {gone, lab, research};
  WorkspaceCard card(workspaces);
  EXPECT_EQ(card.nameText(), "No workspace");
  EXPECT_EQ(card.accessibleName(), "Workspace: none, Not open");
  workspaces.open(research, true);
  EXPECT_EQ(card.nameText(), "Research");
  EXPECT_EQ(card.accessibleName(), "Workspace: Research, RAG on");
  // The rows keep the model's order and are followed by the three commands. The open one has a
  // check mark, the others two spaces in its place.
  EXPECT_EQ(card.listTexts(),
            (QStringList{"  Gone — Folder not found", "  Lab — Graphs only", "✓ Research — RAG on", "New Workspace…",
                         "Open Workspace…", "Manage Workspaces…"}));

  card.select(research.id);
  EXPECT_TRUE(workspaces.calls.isEmpty()) << "the open workspace: nothing";
  card.select(lab.id);
  // The whole list is compared, so this also shows that choosing the open workspace added no call
  // before.
  EXPECT_EQ(workspaces.calls, QStringList{"switch " + QString::fromStdString(lab.id.upperString())});

  // The field is set by hand, so the signal has to follow, or the card would go on showing the old
  // state.
  workspaces.switching = true;
  emit workspaces.isSwitchingChanged();
  EXPECT_FALSE(card.isEnabled());
  EXPECT_EQ(card.status(), (CardStatus{StatusTone::amber, "Switching…", true}));

  workspaces.calls.clear();
  // Replaces the folder panel, which would otherwise wait for a user. An empty optional stands for
  // a cancelled panel, and the model must then not be called.
  card.chooseFolder = [](QWidget*) { return std::optional<QString>(); };
  card.openFolder();
  EXPECT_TRUE(workspaces.calls.isEmpty()) << "a cancelled panel";
  card.chooseFolder = [](QWidget*) { return std::optional<QString>("/x/Lab"); };
  card.openFolder();
  EXPECT_EQ(workspaces.calls, QStringList{"open /x/Lab"});
}

TEST(WorkspaceCard, AdoptionPromptAndProblemAlert) {
  FakeWorkspaces workspaces;
  WorkspaceCard card(workspaces);
  // As after opening a folder that holds databases but no workspace; the card shows its prompt on
  // the signal.
  workspaces.pending = FakeWorkspaces::Adoption{"/x/Lab", {kit::FolderContents::Kind::databases, {"a", "b"}}};
  emit workspaces.pendingAdoptionChanged();
  ASSERT_NE(card.adoptionPrompt(), nullptr);
  EXPECT_TRUE(card.adoptionPrompt()->informativeText().startsWith("“Lab” isn't a workspace yet"));
  card.adoptionPrompt()->buttons().front()->click();  // "Make Workspace"
  // Closing the prompt also sends a cancel, even after a yes. It must come second: the other way
  // round, the pending folder would be gone before it could be adopted.
  EXPECT_EQ(workspaces.calls, (QStringList{"adopt", "cancel"})) << "adopted first; the dismissal finds nothing";

  workspaces.setProblem(QString("That folder isn't a workspace and holds no databases."));
  ASSERT_NE(card.problemAlert(), nullptr);
  EXPECT_EQ(card.problemAlert()->informativeText(), "That folder isn't a workspace and holds no databases.");
  card.problemAlert()->buttons().front()->click();
  // The alert clears the problem through setProblem, so the model and the card agree that nothing
  // is left to show.
  EXPECT_EQ(workspaces.problem(), std::nullopt) << "dismissing clears the problem";
}

TEST(NewWorkspaceSheet, NameLocationAndRagAsATable) {
  QStringList created;
  // The sheet knows no model; it hands the name, the parent folder and the RAG choice to this
  // callback.
  NewWorkspaceSheet sheet([&](QString name, QString parent, bool rag) {
    created << QStringLiteral("%1|%2|%3").arg(name, parent).arg(rag);
  });
  EXPECT_FALSE(sheet.createButton()->isEnabled());
  EXPECT_TRUE(sheet.pathLabel()->isHidden());
  EXPECT_EQ(sheet.ragNote()->text(), "The workspace gets a brain: memory and document knowledge together.");
  sheet.chooseLocation = [](QWidget*) { return std::optional<QString>("/srv/work"); };
  sheet.pickLocation();
  // Until there is a name, the ellipsis holds its place in the path. A location alone doesn't
  // enable the button.
  EXPECT_EQ(sheet.pathLabel()->text(), "/srv/work/…");
  EXPECT_FALSE(sheet.createButton()->isEnabled());
  // A name of nothing but spaces counts as no name.
  sheet.nameField()->setText("   ");
  EXPECT_FALSE(sheet.createButton()->isEnabled());
  sheet.nameField()->setText("  Research ");
  // The path shows the name without its outer spaces, just as it will be handed over.
  EXPECT_EQ(sheet.pathLabel()->text(), "/srv/work/Research");
  EXPECT_TRUE(sheet.createButton()->isEnabled());
  sheet.chooseLocation = [](QWidget*) { return std::optional<QString>(); };
  sheet.pickLocation();
  EXPECT_EQ(sheet.pathLabel()->text(), "/srv/work/Research") << "a cancelled panel keeps the location";
  // The box starts checked, as the first note shows, so this click turns RAG off and changes the
  // note.
  sheet.ragBox()->click();
  EXPECT_EQ(sheet.ragNote()->text(), "A workspace for graphs only. You can turn RAG on later in Settings.");
  sheet.createButton()->click();
  // The callback gets the parent folder and the trimmed name apart, not the joined path on the
  // label, and a 0 for RAG.
  EXPECT_EQ(created, QStringList{"Research|/srv/work|0"});
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST(ManageWorkspacesSheet, RowsButtonsAndCalls) {
  FakeWorkspaces workspaces;
  const Item research = item("Research", true, true), gone = item("Gone", false, false);
  workspaces.items_ = {gone, research};
  workspaces.open(research, true);
  ManageWorkspacesSheet sheet(workspaces);
  // Each row is one text: the name with its marks, then a line for the path. A missing folder is
  // announced before its path.
  EXPECT_EQ(sheet.rowTexts(), (QStringList{"Gone\nFolder not found: /work/Gone", "Research open RAG\n/work/Research"}));
  // The buttons come as rename, reveal, remove. With the folder missing, the first two have
  // nothing to work on, but the entry can still be taken off the list.
  auto goneButtons = sheet.rowButtons(0);
  ASSERT_EQ(goneButtons.size(), 3);
  EXPECT_FALSE(goneButtons[0]->isEnabled()) << "rename";
  EXPECT_FALSE(goneButtons[1]->isEnabled()) << "reveal";
  EXPECT_TRUE(goneButtons[2]->isEnabled()) << "remove";
  auto openButtons = sheet.rowButtons(1);
  EXPECT_FALSE(openButtons[2]->isEnabled()) << "the open workspace stays";
  EXPECT_EQ(openButtons[2]->toolTip(), "Takes it off the list. The folder and its databases are kept.");
  QString offered;
  // Takes the place of the name dialog: it keeps the name it was offered, to show that the field
  // starts with the current one, and answers with a new name.
  sheet.askName = [&](QWidget*, QString current) {
    offered = current;
    return std::optional<QString>("Studies");
  };
  openButtons[0]->click();
  EXPECT_EQ(offered, "Research");
  openButtons[1]->click();
  goneButtons[2]->click();
  // One entry for each click, in the order of the clicks; the fake leaves the list as it was, so
  // the buttons fetched earlier still belong to their rows.
  EXPECT_EQ(workspaces.calls, (QStringList{"rename Studies", "reveal", "remove"}));
}

}  // namespace
}  // namespace ostrel::app

#include "workspace_views_test.moc"
