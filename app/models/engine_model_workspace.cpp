/*
 * Empties the database list and data folder, then puts the engine status back to opening.
 */
#include "app/models/engine_model.h"

namespace ostrel::app {

void EngineModel::resetWorkspaceState() {
  setDatabases({});
  if (!dataDirectory_.isEmpty()) {
    dataDirectory_.clear();
    emit dataDirectoryChanged();
  }
  setEngineStatus(EngineState::opening, {});
}

}  // namespace ostrel::app
