// Reads a database this store wrote with tools that share no code with it:
// LMDB's own mdb_stat and the Python LMDB binding (Debian's, hence the
// system interpreter rather than whichever python3 is first on PATH).
// The database is kept
// under the build directory (kept/layout_b_outside_check) for inspection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/system.h"
#include "tests/engine/storage/layout_b_fixture.h"
#include "tests/support/run_program.h"

namespace ostrel::test {
namespace {

std::string keptDirectory() {
  const char* build = std::getenv("OSTREL_TEST_BINARY_DIR");
  std::string base = build && *build ? std::string(build) + "/kept" : std::string("/tmp/ostrel-kept");
  return base + "/layout_b_outside_check";
}

constexpr const char* kPythonReader = R"(
import sys, lmdb
env = lmdb.open(sys.argv[1], readonly=True, lock=False, max_dbs=32, subdir=True)
with env.begin() as txn:
    for name in (b"b_link_tbl", b"b_v_idx"):
        db = env.open_db(name, txn=txn, create=False)
        cursor = txn.cursor(db)
        assert cursor.first(), name
        print(name.decode(), cursor.key().hex(), cursor.value().hex())
)";

TEST(LayoutBOutsideCheck, LmdbToolsReadWhatTheStoreWrote) {
  const std::string path = keptDirectory();
  ASSERT_TRUE(removeTree(path));
  ASSERT_TRUE(makeDirectories(path));
  {
    auto store = must(LayoutBStore::open(path, 0, false));
    ASSERT_TRUE(store);
    auto txn = must(store->beginWriteTxn());
    must(store->capturedPut(txn, LayoutBTable::catalog, "idx:vertex::age", "\x01"));
    VertexId ada = must(store->addVertex(txn, "Person"));
    VertexId bea = must(store->addVertex(txn, "Person"));
    PropertyValue weight = PropertyValue::doubleValue(2.5);
    const PropertyEntry properties[] = {{"weight", &weight}};
    must(store->addEdge(txn, ada, bea, "knows", properties));
    must(store->setProperty(txn, ada, "age", PropertyValue::integer(7)));
    must(txn.commit());
  }

  std::string stat = runProgram({"mdb_stat", "-a", path});
  for (std::string_view table : {"b_ids", "b_vl_dict", "b_el_dict", "b_vp_dict", "b_ep_dict", "b_v_tbl", "b_e_tbl",
                                 "b_link_tbl", "b_vp_tbl", "b_ep_tbl", "b_v_idx", "b_e_idx", "b_catalog"}) {
    EXPECT_NE(stat.find("Status of " + std::string(table) + "\n"), std::string::npos) << table;
  }

  std::string dump = runProgram({kSystemPython, "-c", kPythonReader, path});
  // The out-side adjacency key of Ada (Person 1, counter 1) to Bea (counter 2)
  // over edge label 1, counter 1, with the weight 2.5 as a little-endian double
  // and the marker saying the property row holds exactly it.
  EXPECT_NE(dump.find("b_link_tbl 0001000000000001" "01" "0001" "0001000000000002" "000000000001"
                      " 0000000000000440" "01\n"),
            std::string::npos)
      << dump;
  // The index row of age = 7: label 1, key 1, number 7.0 in index form, counter 1; empty value.
  EXPECT_NE(dump.find("b_v_idx 0001" "0001" "03c01c000000000000" "000000000001 \n"), std::string::npos) << dump;
}

}  // namespace
}  // namespace ostrel::test
