#pragma once
// RemoteTarget: what EngineModel needs of a connection to a saved server,
// as an interface so tests can stand a fake in its place. The app's
// implementation wraps the kit's RemoteConnection.

#include <functional>
#include <memory>

#include "kit/engine/remote_connection.h"

namespace ostrel::app {

class RemoteTarget : public kit::GraphConnection {
 public:
  virtual void close(std::move_only_function<void()> done) = 0;
};

using RemoteOpener = std::function<void(kit::RemoteOptions options, kit::Completion<std::shared_ptr<RemoteTarget>> done)>;

RemoteOpener kitRemoteOpener();

}  // namespace ostrel::app
