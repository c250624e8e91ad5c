#pragma once
// LocalEngine: what EngineModel needs of the engine inside this process, as
// an interface so tests can stand a recording fake in its place. The app's
// implementation wraps the kit's Engine; the model opens one through an
// EngineOpener.
//
// Completions may come on any thread; the model hops to the GUI thread.

#include <functional>
#include <memory>
#include <string>

#include "kit/engine/engine.h"

namespace ostrel::app {

class LocalEngine : public kit::GraphConnection {
 public:
  virtual void serve(std::uint16_t port, std::string bindAddress, std::string database,
                     kit::Completion<void> done) = 0;
  virtual void stopServing(kit::Completion<bool> done) = 0;
  // A statement that may not change data.
  virtual void queryReadOnly(std::string script, std::string database, kit::Completion<std::string> done) = 0;
  // A document command; the answer is the reply's JSON text.
  virtual void document(std::string request, std::string database, kit::Completion<std::string> done) = 0;
  // Waits for every job accepted before it; `done` runs once the engine is closed.
  virtual void close(std::move_only_function<void()> done) = 0;

  // The assistant server and scripts run for their effects. An engine
  // without them refuses each call as closed.
  virtual void startMCP(kit::McpStartOptions options, kit::Completion<void> done);
  virtual void stopMCP(kit::Completion<bool> done);
  virtual void execute(std::string script, std::string database, kit::Completion<void> done);
};

using EngineOpener =
    std::function<void(std::string dataDirectory, kit::Completion<std::shared_ptr<LocalEngine>> done)>;

// Opens the kit's Engine with the default map size.
EngineOpener kitEngineOpener();

}  // namespace ostrel::app
