// EngineModel: completing the partial graphs that answers describe, the
// neighbourhood of a vertex, and re-reading vertices. Read-only throughout;
// every statement of one call waits for the one before it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "app/models/engine_model.h"

namespace ostrel::app {
namespace {

using Graph = std::shared_ptr<kit::GraphData>;

// Joins ids with commas, so 4 and 7 give "4,7". An empty list gives an empty string, and g.V()
// with nothing between the brackets names every vertex, so callers keep empty lists away from
// here.
QString idList(std::span<const std::int64_t> ids) { return QString::fromStdString(fmt::format("{}", fmt::join(ids, ","))); }

// The statements naming `ids` (at most `limit` of them) in chunks of `chunk`.
std::vector<QString> chunked(const std::vector<std::int64_t>& ids, std::size_t limit, std::size_t chunk,
                             const char* head, const char* tail) {
  std::vector<QString> statements;
  // With 5 ids, a limit of 4 and a chunk of 3, the statements carry 3 ids and then 1; the fifth id
  // is dropped silently. No ids make no statements. The chunk must be above zero, or the loop
  // never advances.
  const std::size_t taken = std::min(ids.size(), limit);
  for (std::size_t at = 0; at < taken; at += chunk) {
    const auto part = std::span(ids).subspan(at, std::min(chunk, taken - at));
    statements.push_back(QLatin1String(head) + idList(part) + QLatin1String(tail));
  }
  return statements;
}

enum class Merge { vertices, edges };

// Sends the statements one after another, merging each answer that comes.
void sendEach(Graph graph, EngineModel::GraphQuery query, std::vector<QString> statements, Merge merge,
              std::function<void()> done, std::size_t index = 0) {
  // Also the way out for an empty list: done then runs at once, inside the caller's own call.
  if (index == statements.size()) return done();
  // Copied out first, because the list itself is moved into the callback within the call that
  // sends this statement.
  const QString statement = statements[index];
  query(statement, [graph, query, statements = std::move(statements), merge, done = std::move(done),
                    index](std::optional<std::string> answer) mutable {
    // A failed statement is passed over and the run goes on, so the graph keeps whatever the other
    // statements bring.
    if (answer) {
      if (merge == Merge::vertices)
        graph->mergeVerticesJson(*answer);
      else
        graph->mergeEdgesJson(*answer);
    }
    sendEach(std::move(graph), std::move(query), std::move(statements), merge, std::move(done), index + 1);
  });
}

}  // namespace

EngineModel::GraphQuery EngineModel::queryOn(std::shared_ptr<kit::GraphConnection> connection, QString database) {
  // The returned function shares ownership of the connection but holds the model as a plain
  // pointer, so it must not be called after the model is gone.
  return [this, connection = std::move(connection), database](QString statement,
                                                              std::function<void(std::optional<std::string>)> done) {
    connection->query(statement.toStdString(), database.toStdString(),
                      onGui<std::string>([done = std::move(done)](kit::Result<std::string> reply) {
                        // The error ends here: callers learn that there was no answer, not why,
                        // and nothing is logged.
                        done(reply ? std::optional(std::move(*reply)) : std::nullopt);
                      }));
  };
}

EngineModel::GraphQuery EngineModel::queryReadOnlyOn(std::shared_ptr<LocalEngine> engine, QString database) {
  return [this, engine = std::move(engine), database](QString statement,
                                                      std::function<void(std::optional<std::string>)> done) {
    engine->queryReadOnly(statement.toStdString(), database.toStdString(),
                          onGui<std::string>([done = std::move(done)](kit::Result<std::string> reply) {
                            done(reply ? std::optional(std::move(*reply)) : std::nullopt);
                          }));
  };
}

void EngineModel::completeBareEdges(std::shared_ptr<kit::GraphData> graph, GraphQuery query,
                                    std::function<void()> done) {
  // Built in a statement of its own because graph is moved in the next one, and the order in which
  // arguments are evaluated is not fixed.
  auto statements = chunked(graph->bareEdgeIds(), kBareEdgeLimit, kIdsPerStatement, "g.E(", ").elementMap()");
  sendEach(std::move(graph), std::move(query), std::move(statements), Merge::edges, std::move(done));
}

void EngineModel::completeGraph(std::string json, GraphQuery query,
                                std::function<void(std::optional<kit::GraphData>)> done) {
  auto parsed = kit::GraphData::fromJson(json);
  if (!parsed) return done(std::nullopt);
  completeParsedGraph(std::move(*parsed), std::move(query), std::move(done));
}

// The steps are built last to first, each holding the one that follows: incomplete vertices are
// read, then edges if the graph has none, then bare edges, then done gets the graph. The steps
// share one graph, and each looks at it only when its turn comes, so bare edges brought in by the
// middle step are completed too.
void EngineModel::completeParsedGraph(kit::GraphData parsed, GraphQuery query,
                                      std::function<void(std::optional<kit::GraphData>)> done) {
  auto graph = std::make_shared<kit::GraphData>(std::move(parsed));
  // Moves the graph out of the shared pointer, so this has to run last and only once.
  auto finish = [graph, done = std::move(done)] { done(std::move(*graph)); };
  auto bareEdges = [graph, query, finish = std::move(finish)] { completeBareEdges(graph, query, finish); };
  auto edgeless = [graph, query, bareEdges = std::move(bareEdges)] {
    // A graph with edges keeps just those. One without nodes has nothing to ask about, and its
    // empty id list would ask for the edges of every vertex.
    if (!graph->edges().empty() || graph->nodes().empty()) return bareEdges();
    std::vector<std::int64_t> ids;
    for (const auto& node : graph->nodes()) {
      if (ids.size() == kEdgelessVertexLimit) break;
      ids.push_back(node.id);
    }
    sendEach(graph, query, {QStringLiteral("g.V(") + idList(ids) + QStringLiteral(").bothE()")}, Merge::edges,
             bareEdges);
  };
  auto statements =
      chunked(graph->incompleteVertexIds(), kIncompleteVertexLimit, kIdsPerStatement, "g.V(", ").elementMap()");
  sendEach(graph, query, std::move(statements), Merge::vertices, std::move(edgeless));
}

void EngineModel::completeGraphReadOnly(std::string json, std::shared_ptr<LocalEngine> engine, QString database,
                                        std::function<void(std::optional<kit::GraphData>)> done) {
  completeGraph(std::move(json), queryReadOnlyOn(std::move(engine), std::move(database)), std::move(done));
}

void EngineModel::graph(std::string answer, QString database, std::function<void(std::optional<kit::GraphData>)> done) {
  auto connection = connectionFor(database);
  if (!connection) return done(std::nullopt);
  completeGraph(std::move(answer), queryOn(std::move(connection), std::move(database)), std::move(done));
}

void EngineModel::expand(std::int64_t vertex, QString database, bool readOnly,
                         std::function<void(std::optional<kit::GraphData>)> done) {
  GraphQuery query;
  if (readOnly) {
    if (!engine_) return done(std::nullopt);
    query = queryReadOnlyOn(engine_, database);
  } else {
    auto connection = connectionFor(database);
    if (!connection) return done(std::nullopt);
    query = queryOn(std::move(connection), database);
  }
  query(QStringLiteral("g.V(%1).bothE()").arg(vertex), [vertex, query, done = std::move(done)](auto answer) mutable {
    if (!answer) return done(std::nullopt);
    // A failed query gives no graph, but an answer that can't be read counts as an empty one, so
    // the vertex itself is still read below.
    auto graph = std::make_shared<kit::GraphData>(kit::GraphData::fromJson(*answer).value_or(kit::GraphData{}));
    auto ids = graph->incompleteVertexIds();
    // Added by hand because a vertex without edges appears in no edge of the answer. It may be
    // listed already, hence the sort and unique: 9, 7 and the added 7 become 7, 9.
    ids.push_back(vertex);
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto finish = [graph, done = std::move(done)] { done(std::move(*graph)); };
    sendEach(graph, query, {QStringLiteral("g.V(") + idList(ids) + QStringLiteral(").elementMap()")},
             Merge::vertices, [graph, query, finish = std::move(finish)] { completeBareEdges(graph, query, finish); });
  });
}

void EngineModel::refreshVertices(std::vector<std::int64_t> ids, QString database,
                                  std::function<void(std::optional<RefreshedVertices>)> done) {
  // Without this check the statement would be g.V().elementMap(), which reads the whole database.
  if (ids.empty()) return done(std::nullopt);
  answer(QStringLiteral("refresh vertices"), QStringLiteral("g.V(") + idList(ids) + QStringLiteral(").elementMap()"),
         database, [ids, done = std::move(done)](std::optional<std::string> reply) {
           if (!reply) return done(std::nullopt);
           // Every id asked for starts as missing and is struck off when its vertex comes back:
           // asking for 1, 2, 3 and getting 1 and 3 leaves 2. If the answer can't be read, graph
           // is empty and missing still holds all the ids, so look at graph first.
           RefreshedVertices refreshed{kit::GraphData::fromJson(*reply), {ids.begin(), ids.end()}};
           if (refreshed.graph)
             for (const auto& node : refreshed.graph->nodes()) refreshed.missing.erase(node.id);
           done(std::move(refreshed));
         });
}

}  // namespace ostrel::app
