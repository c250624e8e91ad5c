// Layout A's scans: what each yields and in which order, the adjacency
// cursor, property names and entries, and paging that resumes after the
// saved key (5000 items a page).
#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "engine/storage/layout_a_keys.h"
#include "engine/storage/scan_bookmark.h"
#include "tests/engine/storage/layout_a_fixture.h"

namespace ostrel::test {
namespace {

// Runs a layout A store's scans against what the test has just written, usually in the same
// uncommitted write transaction. Opening a scan and reading it are separate steps that can each
// fail: next() gives true with the item filled in, false at the end, or an error for the item it
// stopped on. The paging tests share one PagingState between successive scans. It carries the last
// key of a full page from one scan to the next, so the joined pages must equal the ids written,
// with none lost or repeated at a boundary.
std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

std::vector<EdgeId> idsOf(const std::vector<EdgeView>& views) {
  std::vector<EdgeId> ids;
  for (const EdgeView& view : views) ids.push_back(view.id);
  return ids;
}

TEST_F(LayoutATest, AnEmptyStoreYieldsNothing) {
  auto txn = read();
  auto vertices = must(store().allVertices(txn, nullptr));
  EXPECT_TRUE(drain(vertices).empty());
  auto edges = must(store().allEdges(txn, nullptr));
  EXPECT_TRUE(drain(edges).empty());
  auto labelled = must(store().verticesWithLabel(txn, "person", nullptr));
  EXPECT_TRUE(drain(labelled).empty());
  auto edgesLabelled = must(store().edgesWithLabel(txn, "knows", nullptr));
  EXPECT_TRUE(drain(edgesLabelled).empty());
  auto out = must(store().outEdgeCursor(txn, 1, "", nullptr));
  EXPECT_TRUE(drain(out).empty());
  auto names = must(store().edgePropertyIterator(txn, 5));
  EXPECT_TRUE(drainNames(names).empty());
  auto entries = must(store().edgePropertyEntries(txn, 5, heap()));
  EXPECT_TRUE(drain(entries).empty());
  auto properties = must(store().vertexPropertyIterator(txn, 1));
  EXPECT_TRUE(drainNames(properties).empty());
}

TEST_F(LayoutATest, AllVerticesSurvivesDeletionsBetweenCalls) {
  auto txn = write();
  std::vector<VertexId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(vertex(txn, "person"));
  edge(txn, ids[0], ids[1], "knows");
  auto scan = must(store().allVertices(txn, nullptr));
  std::vector<VertexId> seen;
  VertexId id = 0;
  while (must((*scan).next(id))) {
    seen.push_back(id);
    // The scan's current row goes away here, so next() has to reach the following key without it.
    // A scan that lost its place would skip ids or end early, and seen would then differ from ids.
    ASSERT_TRUE(store().dropVertex(txn, id));
  }
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(must(store().vertexCount(txn)), 0u);
}

TEST_F(LayoutATest, EdgeScansYieldEachEdgeWithItsEndsAndRecord) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  PropertyValue weight = PropertyValue::doubleValue(2.5), red = PropertyValue::string("red");
  const PropertyEntry properties[] = {{"weight", &weight}, {"color", &red}};
  EdgeId ab = edge(txn, a, b, "knows", properties);
  EdgeId empty = edge(txn, a, b, "");
  EdgeId ba = edge(txn, b, a, "likes");

  // Every label of the vertex, an empty label (a 26-byte key) included, in
  // label byte order; the "ep" rows are passed over.
  auto out = must(store().outEdgeCursor(txn, a, "", nullptr));
  auto views = drain(out);
  // ab was written first, yet the edge with the empty label leads, because an empty label sorts
  // before "knows".
  ASSERT_EQ(idsOf(views), (std::vector<EdgeId>{empty, ab}));
  EXPECT_EQ(views[1].out, a);
  EXPECT_EQ(views[1].in, b);
  EXPECT_EQ(views[1].weight, 2.5);
  EXPECT_TRUE(views[1].hasProperties);

  // In-edges hold only the edge id: weight, timestamp and flag are 0.
  auto in = must(store().inEdgeCursor(txn, b, "knows", nullptr));
  auto inViews = drain(in);
  ASSERT_EQ(idsOf(inViews), std::vector<EdgeId>{ab});
  EXPECT_EQ(inViews[0].out, a);
  EXPECT_EQ(inViews[0].in, b);
  EXPECT_EQ(inViews[0].weight, 0.0);
  EXPECT_EQ(inViews[0].timestamp, 0u);
  EXPECT_FALSE(inViews[0].hasProperties);

  auto all = must(store().allEdges(txn, nullptr));
  // The order is by source vertex, then label, not by when an edge was written: both edges of a
  // come first, empty label before "knows", and ba follows because it starts at b.
  EXPECT_EQ(idsOf(drain(all)), (std::vector<EdgeId>{empty, ab, ba}));
  auto neighbours = must(store().outEdges(txn, a, ""));
  // One item comes per edge, with no merging of equal neighbours, so two edges from a to b give b
  // twice.
  EXPECT_EQ(drain(neighbours), (std::vector<VertexId>{b, b}));
  auto sources = must(store().inEdges(txn, a, ""));
  EXPECT_EQ(drain(sources), std::vector<VertexId>{b});
}

TEST_F(LayoutATest, AnEdgeLabelScanCarriesTheCallersSpelling) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  PropertyValue weight = PropertyValue::doubleValue(0.5);
  const PropertyEntry properties[] = {{"weight", &weight}};
  EdgeId first = edge(txn, a, b, "knows", properties);
  EdgeId second = edge(txn, b, a, "Knows");
  edge(txn, a, a, "likes");
  // Labels match without regard to case, so "knows", "Knows" and the query "KNOWS" all meet in one
  // label. The view repeats the query's text, not the one an edge was written with.
  auto scan = must(store().edgesWithLabel(txn, "KNOWS", nullptr));
  EdgeView view;
  ASSERT_TRUE(must((*scan).next(view)));
  EXPECT_EQ(view.id, first);
  EXPECT_EQ(view.label, "KNOWS");
  EXPECT_EQ(view.weight, 0.5);
  EXPECT_GT(view.timestamp, 0u);
  ASSERT_TRUE(must((*scan).next(view)));
  EXPECT_EQ(view.id, second);
  EXPECT_FALSE(must((*scan).next(view)));

  // A label index entry of the wrong size is an error of its item.
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::edgeLabels, be<std::uint32_t>(1) + be<std::uint64_t>(99),
                                      "short")),
            0);
  // The bad entry's key is label id 1, the first edge label made here, followed by edge id 99.
  // Both parts are big-endian, so it sorts behind the two real edges: two calls succeed and the
  // third meets the bad value. Opening the scan reports nothing.
  auto broken = must(store().edgesWithLabel(txn, "knows", nullptr));
  ASSERT_TRUE(must((*broken).next(view)));
  ASSERT_TRUE(must((*broken).next(view)));
  EXPECT_EQ((*broken).next(view).error(), Error::MalformedRecord);
}

TEST_F(LayoutATest, VerticesOfTheBuiltInLabelAreFound) {
  auto txn = write();
  VertexId a = vertex(txn, "vertex");
  VertexId b = vertex(txn, "Vertex");
  vertex(txn, "person");
  auto scan = must(store().verticesWithLabel(txn, "VERTEX", nullptr));
  EXPECT_EQ(drain(scan), (std::vector<VertexId>{a, b}));
  auto people = must(store().verticesWithLabel(txn, "Person", nullptr));
  EXPECT_EQ(drain(people).size(), 1u);
}

TEST_F(LayoutATest, TheAdjacencyCursorReadsInEdgeWeightsFromTheirRecords) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  PropertyValue weight = PropertyValue::doubleValue(1.25);
  const PropertyEntry properties[] = {{"weight", &weight}};
  EdgeId e = edge(txn, a, b, "knows", properties);
  auto out = must(store().adjacentEdges(txn, a, Direction::out, ""));
  auto outItems = drain(out);
  ASSERT_EQ(outItems.size(), 1u);
  EXPECT_EQ(outItems[0].other, b);
  EXPECT_EQ(outItems[0].edge, e);
  EXPECT_EQ(std::bit_cast<double>(outItems[0].weightBits), 1.25);
  auto in = must(store().adjacentEdges(txn, b, Direction::in, "knows"));
  auto inItems = drain(in);
  ASSERT_EQ(inItems.size(), 1u);
  EXPECT_EQ(inItems[0].other, a);
  // An in-edge row holds just the edge id, so this 1.25 was fetched from the edge's record.
  // inEdgeCursor does no such lookup and reports 0.
  EXPECT_EQ(std::bit_cast<double>(inItems[0].weightBits), 1.25);

  // An "re" key without an edge record behind it.
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::main, must(adjacencyKeyA(true, b, "ghost", a, 77)),
                                      be<std::uint64_t>(77))),
            0);
  // The ghost row itself is well formed, from a to b with id 77 as its value. The failure comes
  // from the weight lookup, and so from next(), not from opening the cursor.
  auto ghost = must(store().adjacentEdges(txn, b, Direction::in, "ghost"));
  AdjacentEdge item;
  EXPECT_EQ((*ghost).next(item).error(), Error::CorruptEdge);
}

TEST_F(LayoutATest, PropertyIteratorsNameRowsInByteOrder) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  ASSERT_TRUE(store().setProperty(txn, a, "name", PropertyValue::string("ann")));
  ASSERT_TRUE(store().setProperty(txn, a, "age", PropertyValue::integer(3)));
  auto names = must(store().vertexPropertyIterator(txn, a));
  EXPECT_EQ(drainNames(names), (std::vector<std::string>{"age", "name"}));

  PropertyValue weight = PropertyValue::doubleValue(2.5), red = PropertyValue::string("red"), big = PropertyValue::integer(9);
  const PropertyEntry properties[] = {{"weight", &weight}, {"size", &big}, {"color", &red}};
  EdgeId heavy = edge(txn, a, a, "self", properties);
  auto edgeNames = must(store().edgePropertyIterator(txn, heavy));
  // The weight leads although "color" sorts before it: it is kept in the edge's record, not in a
  // row, and is named ahead of the rows. Without a weight, as for the edge below, only the sorted
  // rows remain.
  EXPECT_EQ(drainNames(edgeNames), (std::vector<std::string>{"weight", "color", "size"}));
  const PropertyEntry light[] = {{"size", &big}, {"color", &red}};
  EdgeId weightless = edge(txn, a, a, "self", light);
  auto lightNames = must(store().edgePropertyIterator(txn, weightless));
  EXPECT_EQ(drainNames(lightNames), (std::vector<std::string>{"color", "size"}));

  // Entries are the rows, decoded; the weight has no row and is no entry.
  std::pmr::monotonic_buffer_resource memory;
  auto entries = must(store().edgePropertyEntries(txn, heavy, &memory));
  PropertyEntry entry;
  ASSERT_TRUE(must((*entries).next(entry)));
  EXPECT_EQ(entry.key, "color");
  EXPECT_EQ(entry.value->bytes(), "red");
  ASSERT_TRUE(must((*entries).next(entry)));
  EXPECT_EQ(entry.key, "size");
  EXPECT_EQ(entry.value->asInteger(), 9);
  EXPECT_FALSE(must((*entries).next(entry)));
}

// --- Paging -----------------------------------------------------------------------------------

// Runs pages from `paging` until a page leaves has_more as it found it;
// the ids of every page and the page sizes.
template <class Item, class Make, class IdOf>
void collectPages(Make make, IdOf idOf, PagingState& paging, std::vector<std::uint64_t>& ids,
                  std::vector<std::size_t>& sizes) {
  // The bound ends the loop when hasMore is set on every page. The function then returns ten
  // sizes, and the caller's comparison with the expected three fails instead of the test hanging.
  for (int page = 0; page < 10; ++page) {
    // A scan sets hasMore but does not clear it, and saving a bookmark sets it too. Without this
    // reset the last page would look like one with more to come.
    paging.hasMore = 0;
    auto scan = make();
    std::size_t count = 0;
    Item item;
    while (must((*scan).next(item))) {
      ids.push_back(idOf(item));
      ++count;
    }
    sizes.push_back(count);
    if (paging.hasMore == 0) return;
  }
}

TEST_F(LayoutATest, ResumedScansPageByFiveThousand) {
  auto txn = write();
  std::vector<VertexId> ids;
  for (int i = 0; i < 12001; ++i) ids.push_back(vertex(txn, "person"));
  // 12001 vertices less the bookmarked first one leave 12000. Page one gives ids[1] to ids[5000],
  // page two ids[5001] to ids[10000], and page three the remaining 2000.
  const std::vector<std::size_t> expectedSizes = {5000, 5000, 2000};
  const std::vector<std::uint64_t> after(ids.begin() + 1, ids.end());

  {
    PagingState paging;
    // A scan pages only when it is given a bookmark, so the first vertex's key is saved as though
    // it had already been returned.
    saveScanBookmark(paging, VertexBlobKeyA(ids[0]).view());
    std::vector<std::uint64_t> seen;
    std::vector<std::size_t> sizes;
    collectPages<VertexId>([&] { return must(store().allVertices(txn, &paging)); }, [](VertexId v) { return v; },
                           paging, seen, sizes);
    EXPECT_EQ(sizes, expectedSizes);
    EXPECT_EQ(seen, after);
    // The third page ran out before reaching 5000 and left the bookmark alone, so it still names
    // the end of page two.
    EXPECT_EQ(paging.bookmarkBytes(), VertexBlobKeyA(ids[10000]).view()) << "the last full page's last key";
  }
  {
    PagingState paging;
    auto first = labelIndexKeyA(1, ids[0]);
    saveScanBookmark(paging, {first.data(), first.size()});
    std::vector<std::uint64_t> seen;
    std::vector<std::size_t> sizes;
    collectPages<VertexId>([&] { return must(store().verticesWithLabel(txn, "person", &paging)); },
                           [](VertexId v) { return v; }, paging, seen, sizes);
    EXPECT_EQ(sizes, expectedSizes);
    EXPECT_EQ(seen, after);
  }
  {
    // A page stopped at a boundary stays stopped.
    PagingState paging;
    saveScanBookmark(paging, VertexBlobKeyA(ids[0]).view());
    auto scan = must(store().allVertices(txn, &paging));
    VertexId v;
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(must((*scan).next(v)));
    EXPECT_EQ(paging.hasMore, 1);
    // 7000 vertices still follow, so this false is the page limit and not the end of the data.
    // Calling again must not run on into the next page.
    EXPECT_FALSE(must((*scan).next(v)));
    EXPECT_FALSE(must((*scan).next(v)));
  }
  {
    // Without a bookmark a scan runs to the end of its range.
    PagingState paging;
    auto scan = must(store().allVertices(txn, &paging));
    EXPECT_EQ(drain(scan).size(), ids.size());
    EXPECT_EQ(paging.hasMore, 0);
  }
}

TEST_F(LayoutATest, EdgeScansWithLongKeysResumeExactly) {
  // Labels of 60 bytes make adjacency keys of 86 bytes: more than a bookmark
  // holds, and all sharing their first 56 bytes.
  const std::string label(60, 'l');
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  std::vector<EdgeId> ids;
  // With the same ends and label throughout, the keys differ only in the edge id that closes them.
  // A bookmark cut to the first 64 of the 86 bytes would be the same for every edge.
  for (int i = 0; i < 12001; ++i) ids.push_back(edge(txn, a, b, label));
  const std::vector<std::uint64_t> after(ids.begin() + 1, ids.end());
  const std::vector<std::size_t> expectedSizes = {5000, 5000, 2000};
  auto idOf = [](const EdgeView& e) { return e.id; };

  const std::string firstOut = must(adjacencyKeyA(false, a, label, b, ids[0]));
  const std::string firstIn = must(adjacencyKeyA(true, b, label, a, ids[0]));
  struct Scan {
    const char* name;
    std::string bookmark;
    std::function<Result<EdgeIterator>(PagingState*)> make;
  };
  // The first three scans walk adjacency rows and depend on the shortened bookmark. edgesWithLabel
  // walks the label index, whose 12-byte key fits whole; its length is passed because the key
  // contains zero bytes.
  const Scan scans[] = {
      {"allEdges", firstOut, [&](PagingState* p) { return store().allEdges(txn, p); }},
      {"outEdgeCursor", firstOut, [&](PagingState* p) { return store().outEdgeCursor(txn, a, label, p); }},
      {"inEdgeCursor", firstIn, [&](PagingState* p) { return store().inEdgeCursor(txn, b, label, p); }},
      {"edgesWithLabel", std::string(labelIndexKeyA(1, ids[0]).data(), 12),
       [&](PagingState* p) { return store().edgesWithLabel(txn, label, p); }},
  };
  for (const Scan& scan : scans) {
    PagingState paging;
    saveScanBookmark(paging, scan.bookmark);
    std::vector<std::uint64_t> seen;
    std::vector<std::size_t> sizes;
    collectPages<EdgeView>([&] { return must(scan.make(&paging)); }, idOf, paging, seen, sizes);
    EXPECT_EQ(sizes, expectedSizes) << scan.name;
    EXPECT_EQ(seen, after) << scan.name;
  }
}

TEST(ScanBookmark, SavesShortKeysWholeAndLongOnesByHeadAndId) {
  PagingState paging;
  saveScanBookmark(paging, "short");
  EXPECT_EQ(paging.bookmarkBytes(), "short");
  EXPECT_EQ(paging.hasMore, 1);
  const std::string longKey = std::string(70, 'k') + be<std::uint64_t>(42);
  // The key is 78 bytes. The bookmark keeps the first 56 and the last 8, 64 in all, and drops the
  // 14 between them. It also replaces the shorter bookmark saved above.
  saveScanBookmark(paging, longKey);
  EXPECT_EQ(paging.bookmarkLength, 64);
  EXPECT_EQ(paging.bookmarkBytes(), longKey.substr(0, 56) + be<std::uint64_t>(42));
}

}  // namespace
}  // namespace ostrel::test
