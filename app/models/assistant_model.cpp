#include "app/models/assistant_model.h"

namespace ostrel::app {

AssistantModel::~AssistantModel() = default;

}  // namespace ostrel::app
