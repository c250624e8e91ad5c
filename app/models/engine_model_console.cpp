// The console's graph completion of an answer read off the GUI thread.
#include "app/models/engine_model.h"

namespace ostrel::app {

void EngineModel::graphFromParsed(kit::GraphData graph, QString database, std::optional<QUuid> target,
                                  std::function<void(std::optional<kit::GraphData>)> done) {
  if (target != remoteTarget_) return done(std::move(graph));
  auto connection = connectionFor(database);
  if (!connection) return done(std::nullopt);
  completeParsedGraph(std::move(graph), queryOn(std::move(connection), std::move(database)), std::move(done));
}

}  // namespace ostrel::app
