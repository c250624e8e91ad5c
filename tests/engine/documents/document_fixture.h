#pragma once
// The document tests' database: a registry over a temporary directory whose
// new databases open in the layout under test, a selection of the database
// "docs", a clock that moves only when told, and helpers that run document
// commands and read their replies.
//
// makeDocumentRegistry is the one place a store is made, so every test runs
// on each layout listed in kDocumentLayouts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/system.h"
#include "engine/documents/document_executor.h"
#include "engine/documents/document_json.h"
#include "engine/documents/document_reply.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"
#include "tests/support/temp_dir.h"

namespace ostrel::test {

inline const std::vector<StorageFormat> kDocumentLayouts = {StorageFormat::layoutA, StorageFormat::layoutB};

// A JSON text the test relies on.
inline Json parseJson(std::string_view text) {
  auto read = readJson(text);
  EXPECT_TRUE(read) << text;
  return read ? std::move(*read) : Json();
}

inline std::string layoutName(const ::testing::TestParamInfo<StorageFormat>& info) {
  return info.param == StorageFormat::layoutA ? "LayoutA" : "LayoutB";
}

inline std::unique_ptr<Registry> makeDocumentRegistry(const std::string& root, StorageFormat layout) {
  RegistrySettings settings;
  settings.rootPath = root;
  settings.defaultMapSize = 64ull << 20;
  settings.layoutBOpener = openLayoutB;
  settings.layoutAOpener = openLayoutA;
  settings.defaultFormat = layout;
  return Registry::init(std::move(settings));
}

class DocumentTest : public ::testing::TestWithParam<StorageFormat> {
 protected:
  void SetUp() override {
    registry_ = makeDocumentRegistry(dir_ / "data", GetParam());
    selection_ = std::make_unique<DatabaseSelection>(*registry_);
    ASSERT_TRUE(selection_->switchDatabase("docs"));
    clock_.advanceMillis(1'700'000'000'000);
  }

  bool layoutB() const { return GetParam() == StorageFormat::layoutB; }
  Service& service() { return *selection_->current().value(); }
  GraphStore& graph() { return service().graph(); }

  // The reply line of a command, ok or error.
  std::string reply(std::string_view command) {
    std::string out;
    if (auto done = executeDocumentCommand(command, *selection_, out, clock_); !done) {
      out.clear();
      formatDocumentError(done.error(), out);
    }
    return out;
  }

  // The "message" value of a command that must succeed.
  Json ok(std::string_view command) {
    std::string out;
    auto done = executeDocumentCommand(command, *selection_, out, clock_);
    EXPECT_TRUE(done) << command << " failed: " << errorName(done.error());
    if (!done) return Json();
    EXPECT_TRUE(out.ends_with("}\n")) << out;
    EXPECT_TRUE(out.starts_with(R"({"status":"ok","message":)")) << out;
    auto parsed = readJson(out);
    EXPECT_TRUE(parsed) << out;
    return parsed ? (*parsed)["message"] : Json();
  }

  // The error of a command that must fail; nothing may be written.
  Error error(std::string_view command) {
    std::string out;
    auto done = executeDocumentCommand(command, *selection_, out, clock_);
    EXPECT_FALSE(done) << command << " answered " << out;
    EXPECT_TRUE(out.empty()) << out;
    return done ? Error::None : done.error();
  }

  // Stores one entity under a label and answers its id as a reply gives it.
  Json store(const Json& entity, std::string_view label = "Person") {
    Json command = {{"op", "store"}, {"label", std::string(label)}, {"entity", entity}};
    return ok(jsonText(command));
  }

  Json retrieve(const Json& id) {
    Json command = {{"op", "retrieve"}, {"id", id}};
    return ok(jsonText(command));
  }

  // The vertex a reply id names.
  VertexId vertexOf(const Json& id) {
    if (!layoutB()) return id.get<VertexId>();
    auto txn = graph().beginReadTxn();
    auto vertex = graph().resolveDocumentId(*txn, id["_label"].get<std::string>(), id["_id"].get<std::uint64_t>());
    EXPECT_TRUE(vertex) << jsonText(id);
    return vertex.value_or(0);
  }

  // What a read gives as a document's "_id": layout B the counter, layout A
  // the stored decimal text.
  Json readId(VertexId vertex) const {
    if (layoutB()) return Json(static_cast<std::int64_t>(vertex & ((1ull << 48) - 1)));
    return Json(std::to_string(vertex));
  }

  std::optional<PropertyValue> property(VertexId vertex, std::string_view key) {
    auto txn = graph().beginReadTxn();
    auto value = graph().getVertexProperty(*txn, vertex, key, std::pmr::new_delete_resource());
    EXPECT_TRUE(value);
    return value ? std::move(*value) : std::nullopt;
  }
  std::string stringProperty(VertexId vertex, std::string_view key) {
    auto value = property(vertex, key);
    return value && value->tag() == PropertyTag::string ? std::string(value->bytes()) : "<none>";
  }
  std::string labelOf(VertexId vertex) {
    auto txn = graph().beginReadTxn();
    auto label = graph().findVertexLabel(*txn, vertex, std::pmr::new_delete_resource());
    return label && *label ? std::string(**label) : "<none>";
  }

  struct SeenEdge {
    EdgeId id;
    VertexId target;
    std::string type;
    std::int64_t seq;  // -1 when absent
    std::string key;
  };
  std::vector<SeenEdge> edgesOf(VertexId vertex, std::string_view label) {
    std::vector<SeenEdge> seen;
    auto txn = graph().beginReadTxn();
    auto cursor = graph().outEdgeCursor(*txn, vertex, label, nullptr);
    EXPECT_TRUE(cursor);
    if (!cursor) return seen;
    auto* memory = std::pmr::new_delete_resource();
    EdgeView edge;
    while ((*cursor)->next(edge).value_or(false)) {
      auto text = [&](std::string_view key) {
        auto value = graph().getEdgeProperty(*txn, edge.id, key, memory);
        return value && *value && (*value)->tag() == PropertyTag::string ? std::string((*value)->bytes()) : "";
      };
      auto seq = graph().getEdgeProperty(*txn, edge.id, "seq", memory);
      seen.push_back({edge.id, edge.in, text("type"),
                      seq && *seq && (*seq)->isWholeNumber() ? (*seq)->asInteger() : -1, text("key")});
    }
    return seen;
  }

  bool indexRegistered(std::string_view key) {
    auto txn = graph().beginReadTxn();
    return graph().isIndexRegistered(*txn, "vertex", {}, key).value_or(false);
  }

  // Adds a plain vertex outside the document layer.
  VertexId addPlainVertex(std::string_view label) {
    auto txn = graph().beginWriteTxn();
    auto vertex = graph().addVertex(*txn, label);
    EXPECT_TRUE(vertex);
    EXPECT_TRUE(txn->commit());
    return vertex.value_or(0);
  }

  std::uint64_t vertexCount() {
    auto txn = graph().beginReadTxn();
    return graph().vertexCount(*txn).value_or(0);
  }
  std::uint64_t edgeCount() {
    auto txn = graph().beginReadTxn();
    return graph().edgeCount(*txn).value_or(0);
  }

  TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<DatabaseSelection> selection_;
};

}  // namespace ostrel::test
