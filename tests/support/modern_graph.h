#pragma once
// The small "modern" sample graph, built through the storage interface in
// a database of either layout, so that a test runs unchanged on both:
//
//   marko (person, 29) -knows 0.5-> vadas (person, 27)
//   marko -knows 1.0-> josh (person, 32)
//   marko -created 0.4-> lop (software, java)
//   josh -created 1.0-> ripple (software, java)
//   josh -created 0.4-> lop
//   peter (person, 35) -created 0.2-> lop
//
// Vertices carry "name" and "age" (people) or "lang" (software); edges
// carry "weight". Ids are whatever the layout hands out.
//
//   class Navigation : public test::ModernGraphTest {};
//   TEST_P(Navigation, WhoMarkoKnows) { ... graph() ... ids().marko ... }
//   INSTANTIATE_TEST_SUITE_P(BothLayouts, Navigation, test::kBothLayouts, test::layoutName);

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/storage/graph_store.h"
#include "engine/storage/registry.h"
#include "tests/support/temp_dir.h"

namespace ostrel::test {

struct ModernGraph {
  VertexId marko = 0, vadas = 0, lop = 0, josh = 0, ripple = 0, peter = 0;
  EdgeId markoKnowsVadas = 0, markoKnowsJosh = 0, markoCreatedLop = 0;
  EdgeId joshCreatedRipple = 0, joshCreatedLop = 0, peterCreatedLop = 0;
};

// Builds the graph in one committed write transaction.
Result<ModernGraph> buildModernGraph(GraphStore& graph);

// A registry (both layouts' openers) whose database "modern" was created in
// `format` and holds the modern graph.
class ModernGraphDatabase {
 public:
  explicit ModernGraphDatabase(StorageFormat format);

  Registry& registry() { return *registry_; }
  Service& service() { return *service_; }
  GraphStore& graph() { return service_->graph(); }
  const ModernGraph& ids() const { return ids_; }
  // False when opening or building failed (the failure is already reported).
  bool ok() const { return built_; }

 private:
  TempDir dir_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<Service> service_;
  ModernGraph ids_;
  bool built_ = false;
};

inline constexpr StorageFormat kBothLayoutsArray[] = {StorageFormat::layoutA, StorageFormat::layoutB};
inline const auto kBothLayouts = ::testing::ValuesIn(kBothLayoutsArray);
std::string layoutName(const ::testing::TestParamInfo<StorageFormat>& info);

// A fresh modern-graph database per test, in the layout of the parameter.
class ModernGraphTest : public ::testing::TestWithParam<StorageFormat> {
 protected:
  void SetUp() override {
    database_ = std::make_unique<ModernGraphDatabase>(GetParam());
    ASSERT_TRUE(database_->ok());
  }
  GraphStore& graph() { return database_->graph(); }
  Service& service() { return database_->service(); }
  Registry& registry() { return database_->registry(); }
  const ModernGraph& ids() const { return database_->ids(); }

 private:
  std::unique_ptr<ModernGraphDatabase> database_;
};

}  // namespace ostrel::test
