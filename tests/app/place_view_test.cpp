// The place view and the place window, offscreen, over the fake engine
// (notes answer empty) and files made here.
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fstream>

#include "app/views/documents/note_editor.h"
#include "app/views/documents/place_view.h"
#include "app/views/documents/place_window.h"
#include "tests/app/place_test_support.h"

namespace ostrel::app {
namespace {

using testing::waitUntil;

// Shows PlaceView and PlaceWindow for real and checks what a user would see, reading child widgets
// by object name and clicking the actual buttons. ViewFixture opens an engine model over a fake
// engine and supplies a temporary folder, a recording launcher and places to show. The view tests
// wait until the content widget's name tells how loading ended and then look at the header and the
// notes column. The window tests check grouping, titles and selection with paths that need no
// file, and the last one follows windows as they are opened and closed.
struct ViewFixture {
  testing::FakeOpener opener;
  kit::MemorySettingsStore settings;
  ManualClock clock;
  std::unique_ptr<EngineModel> model;
  testing::RecordingLauncher launcher;
  QTemporaryDir dir;

  ViewFixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
  }
  std::string file(const char* name, std::string_view text) {
    const std::string path = dir.filePath(name).toStdString();
    std::ofstream(path) << text;
    return path;
  }
  // Start 0 and end 5 cover "Hello" in the text test below; other tests overwrite the range.
  // Section 7 is given by default, so a test that wants no section must pass nullopt.
  static kit::DocumentPlace place(std::string path, std::optional<std::int64_t> section = 7, std::string hash = {}) {
    kit::DocumentPlace p(std::move(path), "Field Guide", "Pricing", 1, 0, 5, std::move(hash));
    p.sectionID = section;
    return p;
  }
};

// The object name serves as the loading state: "loading" at first, then "text", "pdf", "missing"
// or "unreadable". The widget is fetched anew on each call, so polling follows a replaced widget.
QString contentName(PlaceView& view) { return view.contentWidget()->objectName(); }

TEST(PlaceView, TextPlaceHeaderButtonsAndNotesColumn) {
  ViewFixture f;
  f.launcher.name = "Text Editor";
  // The stored hash is made from other text than the file holds, so the label about a changed file
  // has to appear.
  PlaceView view(*f.model, f.place(f.file("guide.md", "Hello\nworld\n"), 7, kit::sha256Hex("other")), "default",
                 std::nullopt, f.launcher);
  view.resize(900, 600);
  // isVisible() is true only when the parents are shown too, so the visibility checks need a shown
  // view.
  view.show();
  // Checked before the event loop runs again, while the file has not been delivered, so both file
  // buttons are still off.
  EXPECT_EQ(contentName(view), "loading");
  EXPECT_FALSE(view.openButton()->isEnabled());
  EXPECT_FALSE(view.revealButton()->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return contentName(view) == "text"; }));
  EXPECT_EQ(view.titleLabel()->text(), "Pricing");
  EXPECT_EQ(view.subtitleLabel()->text(), "Field Guide");
  EXPECT_TRUE(view.changedLabel()->isVisible()) << "the stored hash is not the file's";
  EXPECT_TRUE(view.openButton()->isEnabled());
  EXPECT_EQ(view.openButton()->text(), "Open in Text Editor");
  EXPECT_TRUE(view.revealButton()->isEnabled());

  EXPECT_TRUE(view.notesButton()->isVisible());
  EXPECT_EQ(view.notesButton()->text(), "Notes");
  EXPECT_EQ(view.notesButton()->toolTip(), "Hide the notes beside the page");
  ASSERT_NE(view.notesColumn(), nullptr);
  auto* sectionList = view.notesColumn()->findChild<NotesList*>("sectionNotes");
  ASSERT_NE(sectionList, nullptr);
  EXPECT_EQ(sectionList->findChild<QLabel*>("heading")->text(), "Notes");
  // No subject was passed, so the column has only the section's list.
  EXPECT_EQ(view.notesColumn()->findChild<NotesList*>("subjectNotes"), nullptr);

  // Hiding the notes makes notesColumn() null rather than returning a hidden widget, and the
  // tooltip turns to the opposite action.
  view.notesButton()->click();
  EXPECT_EQ(view.notesColumn(), nullptr);
  EXPECT_EQ(view.notesButton()->toolTip(), "Show the notes beside the page");

  view.openButton()->click();
  view.revealButton()->click();
  EXPECT_EQ(f.launcher.calls.size(), 2u);

  view.addNoteButton()->click();
  ASSERT_NE(view.sheet(), nullptr);
  EXPECT_EQ(view.sheet()->draft().aboutLine(), "About section \u201CPricing\u201D");
  // Cancelling takes the sheet away within the click, so no wait is needed.
  view.sheet()->cancelButton()->click();
  EXPECT_EQ(view.sheet(), nullptr);
}

TEST(PlaceView, PdfPlaceShowsThePageInTheSubtitle) {
  ViewFixture f;
  const QString path = f.dir.filePath("guide.pdf");
  testing::writePdf(path, {"Alpha opening words", "Beta middle words", "Gamma closing words"});
  const auto map = kit::PDFText::pageMap(path.toStdString());
  ASSERT_TRUE(map);
  auto place = f.place(path.toStdString());
  // A place's range counts in the text extracted from the PDF, not in the file's bytes, so the
  // start is looked up in the page map. "Beta middle words" is 17 characters long and lies on the
  // second page, which gives "Page 2 of 3".
  place.start = static_cast<std::int64_t>(map->text.find("Beta"));
  place.end = place.start + 17;
  PlaceView view(*f.model, place, "default", std::nullopt, f.launcher);
  view.resize(900, 600);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return contentName(view) == "pdf"; }));
  EXPECT_EQ(view.subtitleLabel()->text(), "Field Guide \u00B7 Page 2 of 3");
  EXPECT_FALSE(view.changedLabel()->isVisible());
}

TEST(PlaceView, MissingFileAndSubjectOnlyColumn) {
  ViewFixture f;
  // The folder "gone" is never created. With no section but a subject, the note buttons are hidden
  // while the column stays and holds only the subject's list.
  PlaceView view(*f.model, f.place(f.dir.filePath("gone/report.pdf").toStdString(), std::nullopt), "default",
                 PlaceViewModel::Subject{3, "Concept", "Tiers"}, f.launcher);
  view.resize(900, 600);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return contentName(view) == "missing"; }));
  EXPECT_EQ(view.contentWidget()->findChild<QLabel*>("noticeTitle")->text(), "File Not Found");
  EXPECT_EQ(view.contentWidget()->findChild<QLabel*>("noticeText")->text(),
            "report.pdf is no longer at " + f.dir.filePath("gone") + ". Ask your assistant to read it again.");
  EXPECT_FALSE(view.openButton()->isEnabled());
  EXPECT_FALSE(view.revealButton()->isEnabled());
  EXPECT_FALSE(view.notesButton()->isVisible());
  EXPECT_FALSE(view.addNoteButton()->isVisible());
  ASSERT_NE(view.notesColumn(), nullptr);
  auto* subjectList = view.notesColumn()->findChild<NotesList*>("subjectNotes");
  ASSERT_NE(subjectList, nullptr);
  EXPECT_EQ(subjectList->findChild<QLabel*>("heading")->text(), "About Tiers");
  EXPECT_EQ(view.notesColumn()->findChild<NotesList*>("sectionNotes"), nullptr);
}

TEST(PlaceView, UnreadableFileAndNoDatabase) {
  ViewFixture f;
  const std::string folder = f.dir.filePath("folder.md").toStdString();
  // A folder with a document's name exists but cannot be read as a file, which leads to
  // "unreadable" instead of "missing".
  QDir().mkpath(QString::fromStdString(folder));
  PlaceView view(*f.model, f.place(folder), "", std::nullopt, f.launcher);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return contentName(view) == "unreadable"; }));
  EXPECT_EQ(view.contentWidget()->findChild<QLabel*>("noticeTitle")->text(), "Can't Open This File");
  EXPECT_EQ(view.contentWidget()->findChild<QLabel*>("noticeText")->text(), "OstrelDB Desktop couldn't read folder.md.");
  EXPECT_FALSE(view.notesButton()->isVisible()) << "no database, no note buttons";
  EXPECT_EQ(view.notesColumn(), nullptr);
}

// The title has two uses: it names the window and is also the name of the subject passed to each
// place view.
kit::PlaceRequest request(std::vector<kit::DocumentPlace> places) {
  kit::PlaceRequest r;
  r.title = "Pricing models";
  r.places = std::move(places);
  r.database = "default";
  r.subjectID = 3;
  r.subjectLabel = "Concept";
  return r;
}

kit::DocumentPlace at(std::string path, std::string document, std::string section, std::int64_t index) {
  return kit::DocumentPlace(std::move(path), std::move(document), std::move(section), index, 0, 1, "");
}

// Four places from two documents give two groups, in the order the documents first appear,
// although "Two" stands between sections of "One". The untitled section with index 2 is listed as
// "Section 3".
TEST(PlaceWindow, GroupsByDocumentAndShowsTheFirstPlace) {
  ViewFixture f;
  const auto r = request({at("/d/one.md", "One", "A", 0), at("/d/two.md", "Two", "B", 0), at("/d/one.md", "One", "", 2),
                          at("/d/one.md", "One", "A again", 0)});
  PlaceWindow window(*f.model, r, f.launcher);
  EXPECT_EQ(PlaceWindowModel::title(r), "Pricing models");
  EXPECT_EQ(window.subtitle(), "4 sections");
  ASSERT_NE(window.sidebar(), nullptr);
  ASSERT_EQ(window.sidebar()->topLevelItemCount(), 2);
  auto* one = window.sidebar()->topLevelItem(0);
  EXPECT_EQ(one->text(0), "One");
  ASSERT_EQ(one->childCount(), 3);
  EXPECT_EQ(one->child(0)->text(0), "A");
  EXPECT_EQ(one->child(1)->text(0), "Section 3");
  EXPECT_EQ(window.sidebar()->topLevelItem(1)->child(0)->text(0), "B");

  // A selection id is the path, "#" and the zero-based index, so "A" and "A again" share
  // "/d/one.md#0".
  EXPECT_EQ(window.selection(), "/d/one.md#0");
  ASSERT_NE(window.placeView(), nullptr);
  EXPECT_EQ(window.placeView()->viewModel().place().sectionTitle, "A");
  EXPECT_EQ(window.placeView()->viewModel().subject(), (PlaceViewModel::Subject{3, "Concept", "Pricing models"}));
  EXPECT_EQ(window.sidebar()->currentItem(), one->child(0));

  window.sidebar()->setCurrentItem(window.sidebar()->topLevelItem(1)->child(0));
  EXPECT_EQ(window.placeView()->viewModel().place().sectionTitle, "B");
  // Selecting "B" first makes this a real change of selection. The third child is "A again", but
  // the lookup by id stops at the first match and shows "A".
  window.sidebar()->setCurrentItem(one->child(2));
  EXPECT_EQ(window.placeView()->viewModel().place().sectionTitle, "A") << "an equal id shows the first such place";
}

// With a single place the sidebar is dropped, the document's name becomes the title and the
// request's title moves to the subtitle. With none, the request's title stays and a notice takes
// the place view's position.
TEST(PlaceWindow, OneOrNoPlaces) {
  ViewFixture f;
  const auto single = request({at("/d/one.md", "One", "A", 0)});
  PlaceWindow one(*f.model, single, f.launcher);
  EXPECT_EQ(one.sidebar(), nullptr);
  EXPECT_EQ(PlaceWindowModel::title(single), "One");
  EXPECT_EQ(one.subtitle(), "Pricing models");
  EXPECT_NE(one.placeView(), nullptr);

  PlaceWindow none(*f.model, request({}), f.launcher);
  EXPECT_EQ(none.sidebar(), nullptr);
  EXPECT_EQ(none.placeView(), nullptr);
  EXPECT_NE(none.findChild<QLabel*>("noSections"), nullptr);
  EXPECT_EQ(PlaceWindowModel::title(request({})), "Pricing models");
  EXPECT_EQ(none.subtitle(), "0 sections");
}

TEST(PlaceWindows, AnEqualRequestFocusesItsOpenWindow) {
  ViewFixture f;
  PlaceWindows windows(*f.model, f.launcher);
  const auto r = request({at("/d/one.md", "One", "A", 0)});
  auto* first = windows.open(r);
  EXPECT_EQ(windows.open(r), first);
  EXPECT_EQ(windows.openCount(), 1u);
  // Only the title differs, and that is enough to make the request unequal and get a window of its
  // own.
  auto other = r;
  other.title = "Something else";
  EXPECT_NE(windows.open(other), first);
  EXPECT_EQ(windows.openCount(), 2u);
  first->close();
  // The closed window leaves the count only after events have been processed, so opening the
  // request again has to wait for that.
  ASSERT_TRUE(waitUntil([&] { return windows.openCount() == 1u; }));
  EXPECT_NE(windows.open(r), nullptr) << "a closed window opens anew";
  EXPECT_EQ(windows.openCount(), 2u);
}

}  // namespace
}  // namespace ostrel::app
