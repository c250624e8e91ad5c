/*
 * Fills a store with the six vertices and six edges of the sample graph, and sets up a temporary
 * database that holds it. buildModernGraph adds the vertices first, noting their ids, then links
 * them, and commits once at the end; the first error stops it and is returned. ModernGraphDatabase
 * opens a service through a registry, runs that builder on it and turns errors into test failures.
 */
#include "tests/support/modern_graph.h"

#include "engine/storage/layout_a_store.h"
#include "engine/storage/layout_b_store.h"

namespace ostrel::test {
namespace {

// Adds the vertex, then its properties, in the caller's transaction; committing is left to the
// caller.
Result<VertexId> addPerson(GraphStore& graph, Transaction& txn, std::string_view name, std::int64_t age) {
  auto id = graph.addVertex(txn, "person");
  if (!id) return id;
  if (auto set = graph.setProperty(txn, *id, "name", PropertyValue::string(name)); !set) return fail(set.error());
  if (auto set = graph.setProperty(txn, *id, "age", PropertyValue::integer(age)); !set) return fail(set.error());
  return id;
}

Result<VertexId> addSoftware(GraphStore& graph, Transaction& txn, std::string_view name) {
  auto id = graph.addVertex(txn, "software");
  if (!id) return id;
  if (auto set = graph.setProperty(txn, *id, "name", PropertyValue::string(name)); !set) return fail(set.error());
  if (auto set = graph.setProperty(txn, *id, "lang", PropertyValue::string("java")); !set) return fail(set.error());
  return id;
}

Result<EdgeId> addWeighted(GraphStore& graph, Transaction& txn, VertexId out, VertexId in, std::string_view label,
                           double weight) {
  // The entry refers to the value by pointer, so the value needs a name and must live until
  // addEdge returns.
  PropertyValue value = PropertyValue::doubleValue(weight);
  const PropertyEntry properties[] = {{"weight", &value}};
  return graph.addEdge(txn, out, in, label, properties);
}

}  // namespace

// The ids are handed back only after the commit succeeded.
Result<ModernGraph> buildModernGraph(GraphStore& graph) {
  auto txn = graph.beginWriteTxn();
  if (!txn) return fail(txn.error());
  ModernGraph g;
  struct Person {
    VertexId* id;
    std::string_view name;
    std::int64_t age;
  };
  // People and software are mixed on purpose of order: marko, vadas, lop, josh, ripple, peter, as
  // in TinkerPop's modern graph.
  for (auto [id, name, age] : {Person{&g.marko, "marko", 29}, Person{&g.vadas, "vadas", 27}}) {
    auto added = addPerson(graph, *txn, name, age);
    if (!added) return fail(added.error());
    *id = *added;
  }
  auto lop = addSoftware(graph, *txn, "lop");
  if (!lop) return fail(lop.error());
  g.lop = *lop;
  auto josh = addPerson(graph, *txn, "josh", 32);
  if (!josh) return fail(josh.error());
  g.josh = *josh;
  auto ripple = addSoftware(graph, *txn, "ripple");
  if (!ripple) return fail(ripple.error());
  g.ripple = *ripple;
  auto peter = addPerson(graph, *txn, "peter", 35);
  if (!peter) return fail(peter.error());
  g.peter = *peter;

  struct Link {
    EdgeId* id;
    VertexId out;
    VertexId in;
    std::string_view label;
    double weight;
  };
  // The vertex ids are copied into this table, so it has to come after the last vertex was added.
  // The edge ids are pointers, filled in by the loop.
  const Link links[] = {
      {&g.markoKnowsVadas, g.marko, g.vadas, "knows", 0.5},  {&g.markoKnowsJosh, g.marko, g.josh, "knows", 1.0},
      {&g.markoCreatedLop, g.marko, g.lop, "created", 0.4},  {&g.joshCreatedRipple, g.josh, g.ripple, "created", 1.0},
      {&g.joshCreatedLop, g.josh, g.lop, "created", 0.4},    {&g.peterCreatedLop, g.peter, g.lop, "created", 0.2},
  };
  for (const Link& link : links) {
    auto added = addWeighted(graph, *txn, link.out, link.in, link.label, link.weight);
    if (!added) return fail(added.error());
    *link.id = *added;
  }
  if (auto committed = txn->commit(); !committed) return fail(committed.error());
  return g;
}

ModernGraphDatabase::ModernGraphDatabase(StorageFormat format) {
  RegistrySettings settings;
  settings.rootPath = dir_ / "data";
  // 64 << 20 is 67,108,864 bytes, or 64 MiB.
  settings.defaultMapSize = 64ull << 20;
  settings.layoutAOpener = openLayoutA;
  settings.layoutBOpener = openLayoutB;
  settings.defaultFormat = format;
  registry_ = Registry::init(settings);
  auto service = registry_->openService("modern");
  if (!service) {
    // A constructor has no result to return and ADD_FAILURE does not stop it, hence the return.
    // service_ is then still null, so ok() must be checked before service() or graph() is used.
    ADD_FAILURE() << "opening the modern graph database failed: " << errorName(service.error());
    return;
  }
  service_ = std::move(*service);
  auto built = buildModernGraph(service_->graph());
  if (!built) {
    ADD_FAILURE() << "building the modern graph failed: " << errorName(built.error());
    return;
  }
  ids_ = *built;
  built_ = true;
}

// GoogleTest accepts only letters, digits and underscores in these suffixes, and they must differ
// within a suite.
std::string layoutName(const ::testing::TestParamInfo<StorageFormat>& info) {
  return info.param == StorageFormat::layoutA ? "LayoutA" : "LayoutB";
}

}  // namespace ostrel::test
