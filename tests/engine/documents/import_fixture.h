/*
 * Gives loader tests a graph service of their own: SetUp opens it through a registry, and the
 * loader options point at that service's store. A test writes its input beside the database, runs
 * a loader, then reads counts or sorted text back. Each of those reads begins its own read
 * transaction, so a loader's own transaction is not shared with the checks. Log lines can be
 * captured too, through a sink that TearDown removes.
 */
#pragma once
// A database on a fresh temporary directory for the loader tests, files the
// tests write, and the graph read back as sorted text so a test compares
// one table:
//   vertex: label{key=kind:value,...}
//   edge:   label(outName->inName){key=kind:value,...}
// where an end's name is its "name" property (or its id).

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/documents/import_progress.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"
#include "tests/support/temp_dir.h"

namespace ostrel::test {

// exact: the tag as made; otherwise as a store hands values back, where
// each pair of tags (integer/long, float/double) reads as one: "int", "real".
inline std::string describeValue(const PropertyValue& value, bool exact = true) {
  // The inexact forms return before the switch, so a long 5 reads "int:5" here and "long:5" when
  // exact. Null, string and boolean values reach the switch and read the same in both modes.
  if (!exact && value.isWholeNumber()) return "int:" + std::to_string(value.asInteger());
  if (!exact && value.isReal()) return fmt::format("real:{}", value.asReal());
  switch (value.tag()) {
    case PropertyTag::null_val: return "null";
    case PropertyTag::string: return "str:" + std::string(value.bytes());
    case PropertyTag::integer: return "int:" + std::to_string(value.asInteger());
    case PropertyTag::long_: return "long:" + std::to_string(value.asInteger());
    case PropertyTag::float_: return fmt::format("float:{}", value.asReal());
    case PropertyTag::double_: return fmt::format("double:{}", value.asReal());
    case PropertyTag::boolean: return value.asBoolean() ? "bool:true" : "bool:false";
    // Two different values whose tags have no case above give the same text, so a comparison
    // cannot tell them apart.
    default: return "other";
  }
}

class ImportTest : public ::testing::Test {
 protected:
  // A failed assertion here makes the framework skip the test body, so tests may use service_
  // without checking it.
  void SetUp() override {
    RegistrySettings settings;
    // The database gets a subdirectory, which keeps it apart from the files that writeFile puts
    // directly under dir_.
    settings.rootPath = dir_ / "data";
    // 64 shifted by 20 bits is 67108864 bytes, 64 MiB.
    settings.defaultMapSize = 64ull << 20;
    settings.layoutBOpener = openLayoutB;
    registry_ = Registry::init(std::move(settings));
    auto opened = registry_->openService("graph");
    ASSERT_TRUE(opened) << errorName(opened.error());
    service_ = *opened;
  }

  // The sink from captureLog holds a pointer to this fixture. It must go before the members are
  // destroyed, or a late log line would write into a dead vector.
  void TearDown() override { setLogSink(nullptr); }

  // Writes a file into the temporary directory and answers its path.
  std::string writeFile(const std::string& name, std::string_view content) {
    std::string path = dir_ / name;
    // O_TRUNC lets a test write the same name twice: the second content replaces the first.
    auto file = File::open(path, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(file);
    EXPECT_TRUE(file->writeAll(content));
    return path;
  }

  // The store and service pointers are borrowed from service_, so the options must not be used
  // after the fixture is gone.
  LoaderOptions options(std::uint64_t batchSize = 10000) {
    LoaderOptions options;
    options.store = &service_->graph();
    options.service = service_.get();
    options.batchSize = batchSize;
    return options;
  }

  // Keeps every log line of the test.
  void captureLog() {
    setLogSink([this](LogLevel, std::string_view line) { logLines_.emplace_back(line); });
  }
  // Matches a whole line, not a part of one.
  bool logged(std::string_view line) const {
    return std::find(logLines_.begin(), logLines_.end(), line) != logLines_.end();
  }

  GraphStore& graph() { return service_->graph(); }

  std::uint64_t vertexCount() {
    auto txn = graph().beginReadTxn();
    auto count = graph().vertexCount(*txn);
    (void)txn->commit();
    // A failed count becomes 18446744073709551615, so it shows up as a wrong number rather than as
    // an empty graph.
    return count.value_or(~0ull);
  }
  std::uint64_t edgeCount() {
    auto txn = graph().beginReadTxn();
    auto count = graph().edgeCount(*txn);
    (void)txn->commit();
    return count.value_or(~0ull);
  }

  std::vector<std::string> vertices() {
    std::vector<std::string> out;
    auto txn = graph().beginReadTxn();
    // The ids are collected first and the scan is closed at the end of its block, before
    // vertexText opens property iterators on the same transaction.
    std::vector<VertexId> ids;
    {
      auto all = graph().allVertices(*txn, nullptr);
      VertexId id = 0;
      while (all.has_value() && (*all)->next(id).value_or(false)) ids.push_back(id);
    }
    for (VertexId id : ids) out.push_back(vertexText(*txn, id));
    (void)txn->commit();
    // Sorting removes the store's order from the result; equal lines stay, so duplicates still
    // count.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> edges() {
    std::vector<std::string> out;
    auto txn = graph().beginReadTxn();
    // The label is copied while the scan stands on the edge. Later code takes the ids from the
    // view and the label from this copy.
    struct Edge {
      EdgeView view;
      std::string label;
    };
    std::vector<Edge> found;
    {
      auto all = graph().allEdges(*txn, nullptr);
      EdgeView view;
      while (all.has_value() && (*all)->next(view).value_or(false)) found.push_back({view, std::string(view.label)});
    }
    for (const Edge& edge : found) {
      // The map orders properties by key, so the text does not depend on the order in which they
      // were stored.
      std::map<std::string, std::string> properties;
      std::pmr::unsynchronized_pool_resource memory;
      auto entries = graph().edgePropertyEntries(*txn, edge.view.id, &memory);
      PropertyEntry entry;
      while (entries.has_value() && (*entries)->next(entry).value_or(false)) {
        properties[std::string(entry.key)] = describeValue(*entry.value, false);
      }
      // An edge from marko to vadas with a double weight reads
      // knows(marko->vadas){weight=real:0.5}.
      out.push_back(edge.label + "(" + nameOf(*txn, edge.view.out) + "->" + nameOf(*txn, edge.view.in) + ")" +
                    join(properties));
    }
    (void)txn->commit();
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: the service is released before the registry, and the
  // directory goes last, after both.
  TempDir dir_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<Service> service_;
  std::vector<std::string> logLines_;

 private:
  static std::string join(const std::map<std::string, std::string>& properties) {
    std::string text = "{";
    for (const auto& [key, value] : properties) {
      // A size of 1 means that just the opening brace is there, so the first pair gets no comma.
      if (text.size() > 1) text += ",";
      text += key + "=" + value;
    }
    return text + "}";
  }

  std::string nameOf(Transaction& txn, VertexId id) {
    std::pmr::unsynchronized_pool_resource memory;
    auto name = graph().getVertexProperty(txn, id, "name", &memory);
    // Three checks in order: the read succeeded, the property exists, and it is a string. If one
    // fails, the id stands in as the name.
    if (name && *name && (*name)->tag() == PropertyTag::string) return std::string((*name)->bytes());
    return std::to_string(id);
  }

  std::string vertexText(Transaction& txn, VertexId id) {
    std::pmr::unsynchronized_pool_resource memory;
    auto label = graph().getVertexLabel(txn, id, &memory);
    std::vector<std::string> keys;
    {
      auto iterator = graph().vertexPropertyIterator(txn, id);
      std::string_view key;
      while (iterator.has_value() && (*iterator)->next(key).value_or(false)) keys.emplace_back(key);
    }
    std::map<std::string, std::string> properties;
    for (const std::string& key : keys) {
      auto value = graph().getVertexProperty(txn, id, key, &memory);
      if (value && *value) properties[key] = describeValue(**value, false);
    }
    // A label that could not be read shows as "?". The text is copied into a string before the
    // memory pool is released.
    return std::string(label ? std::string_view(label->label) : "?") + join(properties);
  }
};

}  // namespace ostrel::test
