#include "app/models/activity_model.h"

namespace ostrel::app {

ActivityModel::~ActivityModel() = default;

}  // namespace ostrel::app
