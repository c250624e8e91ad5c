// Document places, their graph queries, section text and place requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kit/documents/document_place.h"
#include "kit/documents/place_request.h"
#include "kit/engine/graph_connection.h"
#include "kit/engine/wait.h"
#include "tests/kit/engine/kit_test_support.h"

namespace ostrel::kit {
namespace {

// Answers queries from a list of canned answers and records the scripts.
class CannedConnection final : public GraphConnection {
 public:
  explicit CannedConnection(std::vector<Result<std::string>> answers) : answers_(std::move(answers)) {}
  // Answers at once, inside the call, and in list order whatever the script says. The script is
  // recorded first, so a query beyond the last answer still shows up in scripts while its caller
  // gets a closed error.
  void query(std::string script, std::string database, Completion<std::string> done) override {
    scripts.push_back(script);
    databases.push_back(database);
    if (next_ >= answers_.size()) return done(std::unexpected(Error::closed()));
    done(answers_[next_++]);
  }
  void adminCommand(std::string, nlohmann::json, Completion<std::optional<std::string>> done) override {
    done(std::unexpected(Error::closed()));
  }
  std::vector<std::string> scripts;
  std::vector<std::string> databases;

 private:
  std::vector<Result<std::string>> answers_;
  std::size_t next_ = 0;
};

// Turns the callback form of places into a plain return value. The default limit of 60 reappears
// in the expected scripts.
Result<std::vector<DocumentPlace>> placesOf(std::int64_t id, std::string_view label,
                                             const std::shared_ptr<CannedConnection>& connection, std::int64_t limit = 60) {
  return waitFor<std::vector<DocumentPlace>>(
      [&](auto done) { DocumentPlace::places(id, label, connection, "brain", limit, std::move(done)); });
}

TEST(DocumentPlace, PropertyNumbers) {
  // Fractions are cut toward zero, so -12.9 gives -12, and exponents and hex are read. Spaces on
  // either side, infinities and values outside 64 bits give nothing. INT64_MAX must come back
  // exactly, which a double can't do: it would round to 9223372036854775808, the very next case,
  // which has to fail.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"12", 12},         {"+7", 7},       {"-3", -3},        {"12.9", 12},        {"-12.9", -12},
      {"1e3", 1000},      {" 12", {}},     {"12 ", {}},       {"1e30", {}},        {"inf", {}},
      {"nan", {}},        {"", {}},        {"abc", {}},       {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},         {"-9223372036854775808", INT64_MIN}, {"0x10", 16}};
  for (auto [text, expected] : cases) EXPECT_EQ(propertyNumber(text), expected) << text;
}

TEST(DocumentPlace, FromSectionAndDocument) {
  PropertyMap document{{"dpath", "%2Fdocs%2Fa.pdf"}, {"hash", "ABC"}, {"pid", "p1"}};
  // Equal start and end are accepted as an empty range, and an index that isn't a number falls
  // back to 0. With neither dtitle nor dname on the document, its title is the last part of the
  // decoded path.
  PropertyMap section{{"start", "10"}, {"end", "10"}, {"sidx", "x"}, {"stitle", "Caf%C3%A9"}};
  auto place = DocumentPlace::make(section, document);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->path, "/docs/a.pdf");
  EXPECT_EQ(place->documentTitle, "a.pdf");
  EXPECT_EQ(place->sectionTitle, "Caf\u00e9");
  EXPECT_EQ(place->sectionIndex, 0);
  EXPECT_EQ(place->hash, "ABC");
  // The property maps carry no vertex id, so make leaves it unset; places fills it in.
  EXPECT_FALSE(place->sectionID);
  EXPECT_TRUE(place->isPDF());
  EXPECT_EQ(place->id(), "/docs/a.pdf#0");

  // A bad escape leaves the whole text as it is.
  document["dpath"] = "/docs/100%";
  document["dname"] = "";
  EXPECT_EQ(DocumentPlace::make(section, document)->path, "/docs/100%");
  // An empty dname still counts as given, so the title doesn't fall back to the file name.
  EXPECT_EQ(DocumentPlace::make(section, document)->documentTitle, "");
  document["dpath"] = "/docs/%FF.txt";  // decodes to bytes that are not UTF-8
  EXPECT_EQ(DocumentPlace::make(section, document)->path, "/docs/%FF.txt");
  document["dtitle"] = "";
  EXPECT_EQ(DocumentPlace::make(section, document)->documentTitle, "");
  // dtitle goes before dname and is percent-decoded like the path.
  document["dtitle"] = "Annual%20Report";
  EXPECT_EQ(DocumentPlace::make(section, document)->documentTitle, "Annual Report");

  // Start is 10, so an end of 9 is a reversed range and makes no place.
  section["end"] = "9";
  EXPECT_FALSE(DocumentPlace::make(section, document));
  section["end"] = "1e30";
  EXPECT_FALSE(DocumentPlace::make(section, document));
  // Puts back a valid range, so that the last two refusals can only come from the path.
  section["end"] = "20";
  document.erase("dpath");
  EXPECT_FALSE(DocumentPlace::make(section, document));
  document["dpath"] = "";
  EXPECT_FALSE(DocumentPlace::make(section, document));
}

TEST(DocumentPlace, MatchesTheDigestOfTheTextAsRead) {
  DocumentPlace place("/a.txt", "a", "", 0, 0, 1, "");
  // An empty hash means there is nothing to compare, so any text matches.
  EXPECT_TRUE(place.matches("anything"));
  place.hash = sha256Hex("caf\u00e9");
  // The widely known digest of "abc" ties sha256Hex to the standard; the other checks use the
  // function on both sides and couldn't notice a wrong one.
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(place.matches("caf\u00e9"));
  EXPECT_FALSE(place.matches("cafe"));
  // Digests are compared as text, so the same value in upper case doesn't match.
  for (auto& c : place.hash) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(place.matches("caf\u00e9"));
}

TEST(DocumentPlace, PlacesOfASectionAndOfAConcept) {
  // Seven rows give three places. Section 7 names a pid that no document has, section 8 has no
  // pid, the second row for 4 is a duplicate, and section 9's document has no path. That leaves 4
  // and 5 under p2 and 6 under p1.
  const std::string sections = R"([
    {"id": 5, "label": "Section", "pid": "p2", "start": "40", "end": "90", "sidx": "3", "stitle": "Later"},
    {"id": 4, "label": "Section", "pid": "p2", "start": "0", "end": "40", "sidx": "2"},
    {"id": 6, "label": "Section", "pid": "p1", "start": "0", "end": "5", "sidx": "0"},
    {"id": 7, "label": "Section", "pid": "p9", "start": "0", "end": "5"},
    {"id": 8, "label": "Section", "start": "0", "end": "5"},
    {"id": 4, "label": "Section", "pid": "p2", "start": "0", "end": "40", "sidx": "2"},
    {"id": 9, "label": "Section", "pid": "p3", "start": "0", "end": "5"}])";
  const std::string documents = R"([
    {"id": 1, "label": "Document", "pid": "p1", "dpath": "/d/r10.txt", "dname": "Report 10", "hash": "h1"},
    {"id": 2, "label": "Document", "pid": "p2", "dpath": "/d/r2.txt", "dname": "Report 2"},
    {"id": 3, "label": "Document", "pid": "p2", "dpath": "/d/other.txt", "dname": "Other"},
    {"id": 10, "label": "Document", "pid": "p3", "dname": "No path"}])";
  auto connection = std::make_shared<CannedConnection>(std::vector<Result<std::string>>{sections, documents});
  auto places = placesOf(42, "Concept", connection);
  ASSERT_TRUE(places);
  // The second script repeats the first traversal, limit included, and steps on to the documents,
  // so it covers the same sections. Several sections may share a document, hence the dedup.
  EXPECT_EQ(connection->scripts, (std::vector<std::string>{
                                     "g.V(42).in('mentions').hasLabel('Section').limit(60).elementMap()",
                                     "g.V(42).in('mentions').hasLabel('Section').limit(60).in('has_section').dedup().elementMap()"}));
  EXPECT_EQ(connection->databases, (std::vector<std::string>{"brain", "brain"}));
  ASSERT_EQ(places->size(), 3u);
  // Digits in titles compare as numbers: 2 comes before 10, where plain text order would put
  // "Report 10" first.
  EXPECT_EQ((*places)[0].documentTitle, "Report 2");
  EXPECT_EQ((*places)[0].sectionID, 4);  // same document: by start
  EXPECT_EQ((*places)[0].path, "/d/r2.txt");  // the first document of a pid wins
  EXPECT_EQ((*places)[0].documentID, "p2");
  EXPECT_EQ((*places)[1].sectionID, 5);
  EXPECT_EQ((*places)[1].sectionTitle, "Later");
  EXPECT_EQ((*places)[2].documentTitle, "Report 10");
  EXPECT_EQ((*places)[2].hash, "h1");

  auto section = std::make_shared<CannedConnection>(std::vector<Result<std::string>>{std::string("[]"), std::string("[]")});
  // For a section the walk starts at the vertex itself. The document query is sent even though no
  // section came back.
  EXPECT_EQ(placesOf(7, "Section", section)->size(), 0u);
  EXPECT_EQ(section->scripts.front(), "g.V(7).elementMap()");
  EXPECT_EQ(section->scripts.size(), 2u);

  // Labels are matched exactly, so "section" is as foreign as "Document". Neither sends a query;
  // one that did would get the closed error and not an empty list.
  for (const char* label : {"Document", "section"}) {
    auto none = std::make_shared<CannedConnection>(std::vector<Result<std::string>>{});
    EXPECT_TRUE(placesOf(1, label, none)->empty());
    EXPECT_TRUE(none->scripts.empty());
  }

  // The sections arrive but the document query fails, and its error becomes the result of the
  // whole call.
  auto failing = std::make_shared<CannedConnection>(
      std::vector<Result<std::string>>{sections, std::unexpected(Error::queryFailed("Boom"))});
  auto failed = placesOf(1, "Section", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::queryFailed("Boom"));
}

TEST(SectionText, ContentStart) {
  const std::string text = "# Title\n\nBody";
  struct Case {
    std::int64_t start, end, expected;
  };
  // The text is 13 bytes long, with the heading at 0 to 6 and "Body" at 9. From 0 to 100 the
  // heading and blank line are skipped, giving 9. Up to 9 there is nothing after them, so the
  // start itself, 0, comes back. A start of 2 is past the "#", so that line is no heading. A start
  // of 20 is pulled back to 13, and the reversed range 5 to 3 gives 3.
  const Case cases[] = {{0, 100, 9}, {0, 9, 0}, {2, 9, 2}, {20, 30, 13}, {5, 3, 3}, {-4, 100, 9}, {-4, -1, -4}, {9, 13, 9}};
  for (auto [start, end, expected] : cases) EXPECT_EQ(SectionText::contentStart(text, start, end), expected) << start << "," << end;
  // The blank first line ends at byte 3. The next one is indented, so its "#" makes no heading,
  // and content begins at the line's start, 4, not at the "#".
  EXPECT_EQ(SectionText::contentStart(" \t\r\n  # not a heading\n", 0, 100), 4);
  EXPECT_EQ(SectionText::contentStart("\xC3\xA9t\xC3\xA9\n", 0, 100), 0);
}

TEST(SectionText, FirstLine) {
  const std::string eighty = "word " + std::string(53, 'a') + " tail and more words to pass the limit.....";
  // The first word and the run of a's fill 58 characters, so a cut at 60 would fall just inside
  // "tail". The line goes back to the last space, which leaves 58.
  const auto line = SectionText::firstLine(eighty, 0, 1000, 60);
  EXPECT_EQ(line, "word " + std::string(53, 'a'));
  const std::string seventy(70, 'b');
  // Without a space to go back to, the cut falls at the limit.
  EXPECT_EQ(SectionText::firstLine(seventy, 0, 70, 60), std::string(60, 'b'));
  EXPECT_EQ(SectionText::firstLine("\u200B \u200B\t", 0, 100, 60), "");
  // The heading and blank line are skipped, then the zero-width space in front and the wide U+3000
  // space behind are trimmed like ordinary ones.
  EXPECT_EQ(SectionText::firstLine("# Head\n\n  \u200Bcaf\u00e9 au lait\u3000\nnext", 0, 100, 60), "caf\u00e9 au lait");
  // Characters, not bytes: six accented letters cut at four.
  EXPECT_EQ(SectionText::firstLine("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 0, 100, 4), "e\u0301e\u0301e\u0301e\u0301");
  EXPECT_EQ(SectionText::firstLine("line one\r\nline two", 0, 100, 60), "line one");
  // An end before the start is an empty range, not an error.
  EXPECT_EQ(SectionText::firstLine("abc", 2, 1, 60), "");
}

// The literal is split before "a" and "b" because both are hex digits and would otherwise be read
// as part of the escape in front of them.
TEST(SectionText, Utf16Ranges) {
  // "é" is two bytes and one unit; "𝄞" four bytes and two units.
  const std::string text = "\xF0\x9D\x84\x9E" "a\xC3\xA9" "b";
  struct Case {
    std::int64_t start, end;
    std::optional<Utf16Range> expected;
  };
  // Results are a start and a length in units. The 8 bytes make 5 units: two for the clef and one
  // each for a, é and b. Bytes 6 to 8 start inside é, so the start moves back to 5, which is unit
  // 3, and two units follow. A range that is reversed, negative or ends past byte 8 gives nothing,
  // while the empty range at 8 is still valid.
  const Case cases[] = {
      {4, 8, Utf16Range{2, 3}}, {6, 8, Utf16Range{3, 2}},  // start inside é moves to its first byte
      {0, 0, Utf16Range{0, 0}}, {5, 5, Utf16Range{3, 0}},   {2, 4, Utf16Range{0, 2}},
      {0, 9, std::nullopt},     {-1, 3, std::nullopt},      {3, 2, std::nullopt},  {8, 8, Utf16Range{5, 0}}};
  for (const auto& c : cases) EXPECT_EQ(SectionText::utf16Range(text, c.start, c.end), c.expected) << c.start << "," << c.end;
}

TEST(PlaceRequest, KeyedFormRoundTrips) {
  DocumentPlace a("/d/a.pdf", "A", "One", 1, 0, 10, "h");
  a.sectionID = 12;
  a.documentID = "p";
  DocumentPlace b("/d/b.txt", "B", "", 0, 3, 4, "");
  PlaceRequest request{"Places of Ada", {a, b}, "brain", std::nullopt, "Concept"};
  const auto text = request.toJson();
  // An unset subjectID is left out of the JSON altogether, not written as null.
  EXPECT_EQ(text.find("subjectID"), std::string::npos);
  EXPECT_EQ(PlaceRequest::fromJson(text), request);
  request.subjectID = -5;
  EXPECT_EQ(PlaceRequest::fromJson(request.toJson()), request);

  // The order of places is part of a request's identity.
  PlaceRequest swapped = request;
  std::swap(swapped.places[0], swapped.places[1]);
  EXPECT_NE(swapped, request);

  auto json = nlohmann::json::parse(request.toJson());
  // The subject label is required, unlike the subject id.
  json.erase("subjectLabel");
  EXPECT_FALSE(PlaceRequest::fromJson(json.dump()));
  json = nlohmann::json::parse(request.toJson());
  // Numbers must be JSON numbers here, although graph properties carry the same values as text.
  json["places"][1]["start"] = "3";
  EXPECT_FALSE(PlaceRequest::fromJson(json.dump()));
  json = nlohmann::json::parse(request.toJson());
  // sectionID is optional. Only the first place has one set, and erasing a key that isn't there
  // does nothing.
  json["places"][1].erase("sectionID");
  json["places"][0].erase("sectionID");
  EXPECT_TRUE(PlaceRequest::fromJson(json.dump()));
}

TEST(RAGDocumentLocation, FilePaths) {
  EXPECT_EQ(RAGDocumentLocation::fileURL("Document", PropertyMap{{"dpath", "%2Fdocs%2Fa.pdf"}}), "/docs/a.pdf");
  EXPECT_FALSE(RAGDocumentLocation::fileURL("Document", PropertyMap{{"dpath", ""}}));
  EXPECT_FALSE(RAGDocumentLocation::fileURL("Document", PropertyMap{}));
  EXPECT_FALSE(RAGDocumentLocation::fileURL("document", PropertyMap{{"dpath", "/a"}}));

  // Rows with outV and inV are edges. For section 2, edge 20 is listed first and decides, but its
  // source, vertex 9, isn't in the graph. The lookup then gives nothing and doesn't go on to edge
  // 21, whose source, vertex 3, has a path.
  auto graph = GraphData::fromJson(R"([
    {"id": 1, "label": "Document", "dpath": "/d/one.txt"},
    {"id": 2, "label": "Section", "pid": "x"},
    {"id": 4, "label": "Concept", "name": "c"},
    {"id": 3, "label": "Document", "dpath": "/d/three.txt"},
    {"id": 20, "label": "has_section", "outV": 9, "inV": 2},
    {"id": 21, "label": "has_section", "outV": 3, "inV": 2},
    {"id": 22, "label": "has_section", "outV": 1, "inV": 5}])");
  ASSERT_TRUE(graph);
  EXPECT_EQ(RAGDocumentLocation::fileURL(1, *graph), "/d/one.txt");
  EXPECT_FALSE(RAGDocumentLocation::fileURL(2, *graph));  // its first edge comes from a vertex not drawn
  EXPECT_FALSE(RAGDocumentLocation::fileURL(4, *graph));
  EXPECT_FALSE(RAGDocumentLocation::fileURL(99, *graph));
}

TEST(RAGDocumentLocation, FileKinds) {
  test::TempDir dir;
  // The stream creates the file with a mode reduced by the process umask, so chmod sets the exact
  // bits that the kinds depend on.
  auto write = [&](const std::string& name, mode_t mode) {
    std::ofstream(dir / name) << "x";
    ::chmod((dir / name).c_str(), mode);
    return dir / name;
  };
  EXPECT_EQ(RAGDocumentLocation::fileKind(write("a.pdf", 0644)), FileKind::regular);
  EXPECT_EQ(RAGDocumentLocation::fileKind(write("run.sh", 0755)), FileKind::executable);
  // The extension decides here, whatever its case, without an execute bit.
  EXPECT_EQ(RAGDocumentLocation::fileKind(write("app.Desktop", 0644)), FileKind::desktopEntry);
  EXPECT_EQ(RAGDocumentLocation::fileKind(dir.path()), FileKind::directory);
  EXPECT_EQ(RAGDocumentLocation::fileKind(dir / "none"), FileKind::missing);
  ::symlink((dir / "run.sh").c_str(), (dir / "link.pdf").c_str());
  // The link is followed: what counts is the script it points to, not the link's .pdf name.
  EXPECT_EQ(RAGDocumentLocation::fileKind(dir / "link.pdf"), FileKind::executable);
}

}  // namespace
}  // namespace ostrel::kit
