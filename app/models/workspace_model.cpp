#include "app/models/workspace_model.h"

namespace ostrel::app {

WorkspaceModel::~WorkspaceModel() = default;

}  // namespace ostrel::app
