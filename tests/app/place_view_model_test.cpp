// The place view's model: its note actions against the real engine, its
// header texts, and what it may open.
#include <QFile>
#include <QPdfDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/models/place_view_model.h"
#include "tests/app/place_test_support.h"

namespace ostrel::app {
namespace {

using testing::RealEngine;
using testing::RecordingLauncher;
using testing::waitUntil;

// Drives PlaceViewModel without widgets, first over a real engine in a temporary folder, then over
// a fake one where header texts and file rules matter. A note test adds vertices, starts a model
// on them, opens a draft with an add or edit call, sends it through save() and compares the note
// lists, at times asking the engine itself what was stored. Engine answers and file loads arrive
// later, so waitUntil stands between such an action and its check. The subtitle test writes its
// own PDF bytes to control the page labels.
std::vector<std::string> texts(const std::vector<kit::Note>& notes) {
  std::vector<std::string> out;
  for (const auto& note : notes) out.push_back(note.text);
  return out;
}

// The default path names no real file, which is enough for the note tests: they need the place's
// section and document, not its content. The index 2 counts from zero, so this is the third
// section.
kit::DocumentPlace sectionPlace(std::optional<std::int64_t> sectionID, std::string path = "/nowhere/report.pdf") {
  kit::DocumentPlace place(std::move(path), "Report", "Pricing", 2, 10, 40, "abc");
  place.sectionID = sectionID;
  place.documentID = "doc-1";
  return place;
}

// Saves through the draft the way the sheet's save button does, and waits
// for the sheet to close.
void save(PlaceViewModel& view, const QString& text) {
  // ASSERT_TRUE needs a function returning void, and a failure here leaves only this helper; the
  // calling test goes on to its next check.
  ASSERT_TRUE(view.draft());
  view.saveNote(text, *view.draft());
  // The draft is cleared once the save has gone through. Callers read notes() straight after this,
  // so they count on the list being up to date by then.
  ASSERT_TRUE(waitUntil([&] { return !view.draft(); }));
}

TEST(PlaceViewModelNotes, SectionAndSubjectNotesAreWrittenMarkedEditedAndDeletedInTheEngine) {
  RealEngine engine;
  const auto section = engine.addVertex("Section");
  const auto concept_ = engine.addVertex("Concept");
  RecordingLauncher launcher;
  // Section and subject are different vertices here, so the two kinds of note land in separate
  // lists.
  PlaceViewModel view(*engine.model, sectionPlace(section), "default",
                      PlaceViewModel::Subject{concept_, "Concept", "Pricing models"}, launcher);
  view.start();
  // Content gets a value even for a path with no file behind it; the wait is for loading to end,
  // not to succeed.
  ASSERT_TRUE(waitUntil([&] { return view.content().has_value(); }));
  EXPECT_TRUE(view.notes().empty());

  view.addSectionNote();
  ASSERT_TRUE(view.draft());
  EXPECT_EQ(view.draft()->targetID, section);
  EXPECT_EQ(view.draft()->aboutLine(), "About section \u201CPricing\u201D");
  save(view, "  check the totals \n");
  ASSERT_EQ(texts(view.notes()), (std::vector<std::string>{"check the totals"})) << "stored trimmed";
  EXPECT_TRUE(view.subjectNotes().empty());
  // Goes from the section vertex back along the 'annotates' edges to its notes, so a hit proves
  // both the link and the stored anchor: "doc-1" comes from sectionPlace's documentID and
  // "Pricing" from its section title.
  const auto stored = engine.run(QStringLiteral("g.V(%1).in('annotates').values('npid','nsidx','nquote')").arg(section));
  EXPECT_NE(stored.find("doc-1"), std::string::npos) << "pinned to the section: " << stored;
  EXPECT_NE(stored.find("Pricing"), std::string::npos) << stored;
  EXPECT_EQ(view.notesButtonTitle(), "Notes (1)");

  view.addSubjectNote();
  EXPECT_EQ(view.draft()->aboutLine(), "About concept \u201CPricing models\u201D");
  save(view, "ask about tiers");
  EXPECT_EQ(texts(view.subjectNotes()), (std::vector<std::string>{"ask about tiers"}));
  EXPECT_EQ(view.notesButtonTitle(), "Notes (1)") << "subject notes never count";
  // The same walk from the subject counts only notes that carry an npid. The answer is compared as
  // text, hence "0" in quotes.
  const auto subjectNote = engine.run(QStringLiteral("g.V(%1).in('annotates').has('npid').count()").arg(concept_));
  EXPECT_EQ(subjectNote, "0") << "a subject note has no anchor";

  const auto note = view.notes().front();
  view.toggleDone(note);
  // The emptiness test comes first because front() on an empty vector is undefined, and the list
  // is read on each poll while the change is under way.
  ASSERT_TRUE(waitUntil([&] { return !view.notes().empty() && view.notes().front().done.has_value(); }));
  // Passes the note as it now stands in the list, with done set, rather than the copy taken before
  // the first toggle.
  view.toggleDone(view.notes().front());
  ASSERT_TRUE(waitUntil([&] { return !view.notes().empty() && !view.notes().front().done.has_value(); }));

  view.editSectionNote(view.notes().front());
  EXPECT_EQ(view.draft()->startText(), "check the totals");
  save(view, "check the totals twice");
  EXPECT_EQ(texts(view.notes()), (std::vector<std::string>{"check the totals twice"}));

  // Removing the one section note takes the count off the button title, while the subject's note
  // stays.
  view.removeNote(view.notes().front());
  ASSERT_TRUE(waitUntil([&] { return view.notes().empty(); }));
  EXPECT_EQ(view.notesButtonTitle(), "Notes");
  EXPECT_EQ(texts(view.subjectNotes()), (std::vector<std::string>{"ask about tiers"}));

  view.addSectionNote();
  view.cancelDraft();
  EXPECT_FALSE(view.draft());
}

// Nobody calls the reader after start(). The two models share only the EngineModel, so the note
// can reach the reader's list only by way of it, and save() waits for the writer alone.
TEST(PlaceViewModelNotes, AnotherViewsChangeArrivesThroughTheNoteRevision) {
  RealEngine engine;
  const auto section = engine.addVertex("Section");
  RecordingLauncher launcher;
  PlaceViewModel writer(*engine.model, sectionPlace(section), "default", std::nullopt, launcher);
  PlaceViewModel reader(*engine.model, sectionPlace(section), "default", std::nullopt, launcher);
  writer.start();
  reader.start();
  writer.addSectionNote();
  save(writer, "seen elsewhere");
  EXPECT_TRUE(waitUntil([&] { return texts(reader.notes()) == std::vector<std::string>{"seen elsewhere"}; }));
}

// Section and subject are the same vertex, so addSectionNote could mean either kind. The subject
// wins: the count of notes with an npid on that vertex stays at zero.
TEST(PlaceViewModelNotes, ASectionThatIsTheSubjectGetsSubjectNotes) {
  RealEngine engine;
  const auto section = engine.addVertex("Section");
  RecordingLauncher launcher;
  PlaceViewModel view(*engine.model, sectionPlace(section), "default",
                      PlaceViewModel::Subject{section, "Section", "Pricing"}, launcher);
  view.start();
  view.addSectionNote();
  save(view, "about the subject");
  const auto anchored = engine.run(QStringLiteral("g.V(%1).in('annotates').has('npid').count()").arg(section));
  EXPECT_EQ(anchored, "0") << "written as a note about the subject, without an anchor";
}

TEST(PlaceViewModelNotes, AnEmptyDatabaseQueriesNothing) {
  testing::FakeOpener opener;
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  ManualClock clock;
  EngineModel model(settings, opener.opener(), clock);
  bool opened = false;
  model.open("/data", true, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));
  // Drops whatever opening the engine recorded, so that the list checked below holds only calls
  // made by the view model.
  opener.engine->calls.clear();
  RecordingLauncher launcher;
  // The place has a section and there is a subject, either of which would otherwise bring up
  // notes. The database argument is thus what keeps the buttons and the column away.
  PlaceViewModel view(model, sectionPlace(7), "", PlaceViewModel::Subject{8, "Concept", "X"}, launcher);
  view.loadNotes();
  EXPECT_TRUE(view.notes().empty());
  EXPECT_TRUE(view.subjectNotes().empty());
  EXPECT_TRUE(opener.engine->calls.empty());
  EXPECT_FALSE(view.showsNoteButtons());
  EXPECT_FALSE(view.showsNotesColumn());
}

// The model is built from the opener, settings and clock, and members are initialized in the order
// they are declared, so it must stay below those three.
struct HeaderFixture {
  testing::FakeOpener opener;
  kit::MemorySettingsStore settings;
  ManualClock clock;
  EngineModel model{settings, opener.opener(), clock};
  RecordingLauncher launcher;
};

// None of these models is started, so no content is loaded. That is why the subtitle is just the
// document title and the file cannot be opened yet.
TEST(PlaceViewModelHeader, TitlesButtonsAndColumn) {
  HeaderFixture f;
  auto place = sectionPlace(7);
  place.sectionTitle = "";
  // The stored index counts from zero and the heading from one: index 0 reads "Section 1".
  place.sectionIndex = 0;
  EXPECT_EQ(PlaceViewModel::sectionHeading(place), "Section 1");

  PlaceViewModel plain(f.model, sectionPlace(7), "default", std::nullopt, f.launcher);
  EXPECT_EQ(plain.subtitle(), "Report") << "while loading: the document title";
  EXPECT_TRUE(plain.showsNoteButtons());
  EXPECT_TRUE(plain.showsNotesColumn());
  EXPECT_EQ(plain.sectionListHeading(), "Notes");
  EXPECT_EQ(plain.notesButtonTooltip(), "Hide the notes beside the page");
  plain.setShowNotes(false);
  EXPECT_EQ(plain.notesButtonTooltip(), "Show the notes beside the page");
  EXPECT_FALSE(plain.showsNotesColumn());
  EXPECT_FALSE(plain.canOpenFile());
  EXPECT_EQ(plain.openButtonTitle(), "Open");

  // Without a section the note buttons go, but the subject alone keeps the column. A subject also
  // changes the section list's heading from "Notes" to "On this section", to tell the two lists
  // apart.
  PlaceViewModel subjectOnly(f.model, sectionPlace(std::nullopt), "default",
                             PlaceViewModel::Subject{3, "Concept", "Tiers"}, f.launcher);
  EXPECT_FALSE(subjectOnly.showsNoteButtons());
  EXPECT_TRUE(subjectOnly.showsNotesColumn());
  EXPECT_EQ(subjectOnly.subjectListHeading(), "About Tiers");
  EXPECT_EQ(subjectOnly.sectionListHeading(), "On this section");
  subjectOnly.addSectionNote();
  EXPECT_FALSE(subjectOnly.draft()) << "no section, no section note";

  // The text is put together from the path alone: "report.pdf" is its last part and
  // "/Users/a/Docs" the rest.
  PlaceViewModel missing(f.model, sectionPlace(7, "/Users/a/Docs/report.pdf"), "default", std::nullopt, f.launcher);
  EXPECT_EQ(missing.missingDescription(),
            "report.pdf is no longer at /Users/a/Docs. Ask your assistant to read it again.");
  EXPECT_EQ(missing.unreadableDescription(), "OstrelDB Desktop couldn't read report.pdf.");

  EXPECT_EQ(PlaceViewModel::openTitle(std::nullopt), "Open");
  EXPECT_EQ(PlaceViewModel::openTitle(QString("Document Viewer")), "Open in Document Viewer");
  // An ".app" ending is cut from the application's name before it goes into the title.
  EXPECT_EQ(PlaceViewModel::openTitle(QString("Preview.app")), "Open in Preview");
}

TEST(PlaceViewModelFiles, OpenAndRevealOnlyRegularFilesOfThisComputer) {
  HeaderFixture f;
  bool opened = false;
  f.model.open("/data", true, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));
  QTemporaryDir dir;
  const auto write = [&](const char* name, std::filesystem::perms perms) {
    const std::string path = dir.filePath(name).toStdString();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the permissions change.
    std::ofstream(path) << "text";
    std::filesystem::permissions(path, perms);
    return path;
  };
  const auto loaded = [&](const std::string& path) {
    auto view = std::make_unique<PlaceViewModel>(f.model, sectionPlace(7, path), "default", std::nullopt, f.launcher);
    view->start();
    EXPECT_TRUE(waitUntil([&] { return view->content().has_value(); }));
    return view;
  };
  using P = std::filesystem::perms;
  const auto text = write("notes.txt", P::owner_read | P::owner_write);
  auto view = loaded(text);
  // Set after the view has loaded, yet the title below shows it: the launcher is asked for the
  // name when the title is wanted.
  f.launcher.name = "Text Editor";
  EXPECT_EQ(view->openButtonTitle(), "Open in Text Editor");
  EXPECT_TRUE(view->openFile());
  EXPECT_TRUE(view->revealFile());
  EXPECT_EQ(f.launcher.calls, (std::vector<std::string>{"open " + text, "reveal " + text}));

  f.launcher.calls.clear();
  // The first file is refused for its execute permission despite the .txt name. The second has the
  // same permissions as notes.txt, so its name alone decides.
  for (const auto& refused : {write("run.txt", P::owner_all), write("app.desktop", P::owner_read | P::owner_write)}) {
    auto other = loaded(refused);
    EXPECT_FALSE(other->openFile()) << refused;
    EXPECT_FALSE(other->revealFile()) << refused;
  }
  EXPECT_TRUE(f.launcher.calls.empty());

  // The same view and file that opened above are now declined by the user's answer. The earlier
  // questions are cleared so that the count of two stands for one open and one reveal.
  f.launcher.confirm = false;
  f.launcher.asked.clear();
  EXPECT_FALSE(view->openFile()) << "outside the chosen folders and declined";
  EXPECT_FALSE(view->revealFile());
  EXPECT_TRUE(f.launcher.calls.empty());
  EXPECT_EQ(f.launcher.asked.size(), 2u) << "the full path is asked for each";
}

}  // namespace
}  // namespace ostrel::app

namespace ostrel::app {
namespace {

// A PDF of empty pages whose catalog carries `labels` (a /PageLabels
// dictionary, or nothing).
QByteArray pdfWithLabels(int pages, const QByteArray& labels) {
  QByteArray out = "%PDF-1.4\n";
  std::vector<qsizetype> offsets;
  // Object numbers follow from the order of calls: the offset is stored first, so the list's new
  // size is the number. The catalog must be written first and the page tree second, because "2 0
  // R" and "1 0 R" are fixed texts.
  const auto object = [&](const QByteArray& body) {
    offsets.push_back(out.size());
    out += QByteArray::number(qsizetype(offsets.size())) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R " + (labels.isEmpty() ? QByteArray() : "/PageLabels " + labels) + " >>");
  QByteArray kids;
  // The page objects are named before they are written. They start at 3, so twelve pages take the
  // numbers 3 to 14.
  for (int i = 0; i < pages; ++i) kids += QByteArray::number(3 + i) + " 0 R ";
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>");
  for (int i = 0; i < pages; ++i) object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
  const qsizetype xref = out.size();
  out += "xref\n0 " + QByteArray::number(qsizetype(offsets.size() + 1)) + "\n0000000000 65535 f \n";
  // A cross-reference entry must be exactly 20 bytes: ten digits of offset plus the ten characters
  // added here. The catalog follows the nine-byte header line, so its entry starts 0000000009.
  for (const auto offset : offsets) out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
  // Size counts the free entry 0 as well, so twelve pages give 14 objects and a size of 15.
  out += "trailer\n<< /Size " + QByteArray::number(qsizetype(offsets.size() + 1)) +
         " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
  return out;
}

TEST(PlaceViewModelHeader, PdfSubtitleNamesThePageAndItsLabel) {
  QTemporaryDir dir;
  struct Case {
    QByteArray labels;
    QString subtitle;
  };
  // Page index 4 is the fifth page. Lowercase roman numbering labels it "v", which differs from 5
  // and is shown in brackets; decimal numbering labels it "5", which would only repeat the number,
  // so it is left out.
  const Case cases[] = {
      {"<< /Nums [0 << /S /r >>] >>", "Guide \u00B7 Page 5 of 12 (v)"},
      {"<< /Nums [0 << /S /D >>] >>", "Guide \u00B7 Page 5 of 12"},
      {"", "Guide \u00B7 Page 5 of 12"},
  };
  for (const auto& c : cases) {
    const QString path = dir.filePath("labels.pdf");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(pdfWithLabels(12, c.labels));
    // Closing flushes the bytes to disk, which has to happen before the document loads the same
    // path.
    file.close();
    QPdfDocument document;
    document.load(path);
    ASSERT_EQ(document.status(), QPdfDocument::Status::Ready);
    EXPECT_EQ(PlaceViewModel::pdfSubtitle("Guide", document, 4), c.subtitle) << c.labels.toStdString();
  }
}

}  // namespace
}  // namespace ostrel::app
