/*
 * Connects the LocalEngine interface to the kit's Engine. The function from kitEngineOpener()
 * opens an engine and, on success, wraps it in a KitLocalEngine, whose methods hand their
 * arguments and completion straight on. Results and errors therefore reach the caller as the kit
 * gives them, with no change of thread here. The base class versions of three calls answer for
 * implementations that do not override them.
 */
#include "app/models/local_engine.h"

namespace ostrel::app {
namespace {

class KitLocalEngine final : public LocalEngine {
 public:
  explicit KitLocalEngine(std::shared_ptr<kit::Engine> engine) : engine_(std::move(engine)) {}

  void query(std::string script, std::string database, kit::Completion<std::string> done) override {
    engine_->query(std::move(script), std::move(database), std::move(done));
  }
  void adminCommand(std::string command, nlohmann::json arguments,
                    kit::Completion<std::optional<std::string>> done) override {
    engine_->adminCommand(std::move(command), std::move(arguments), std::move(done));
  }
  void serve(std::uint16_t port, std::string bindAddress, std::string database,
             kit::Completion<void> done) override {
    engine_->serve(port, std::move(bindAddress), std::move(database), std::move(done));
  }
  void stopServing(kit::Completion<bool> done) override { engine_->stopServing(std::move(done)); }
  void queryReadOnly(std::string script, std::string database, kit::Completion<std::string> done) override {
    engine_->queryReadOnly(std::move(script), std::move(database), std::move(done));
  }
  void document(std::string request, std::string database, kit::Completion<std::string> done) override {
    engine_->document(std::move(request), std::move(database), std::move(done));
  }
  void close(std::move_only_function<void()> done) override { engine_->close(std::move(done)); }
  void startMCP(kit::McpStartOptions options, kit::Completion<void> done) override {
    engine_->startMCP(std::move(options), std::move(done));
  }
  void stopMCP(kit::Completion<bool> done) override { engine_->stopMCP(std::move(done)); }
  void execute(std::string script, std::string database, kit::Completion<void> done) override {
    engine_->execute(std::move(script), std::move(database), std::move(done));
  }

 private:
  // Shared ownership: the engine object stays alive at least as long as this wrapper, also after
  // close().
  std::shared_ptr<kit::Engine> engine_;
};

}  // namespace

// The refusal comes before the call returns, on the caller's own thread, so the completion must be
// able to run at that point.
void LocalEngine::startMCP(kit::McpStartOptions, kit::Completion<void> done) {
  done(std::unexpected(kit::Error::closed()));
}
void LocalEngine::stopMCP(kit::Completion<bool> done) { done(std::unexpected(kit::Error::closed())); }
void LocalEngine::execute(std::string, std::string, kit::Completion<void> done) {
  done(std::unexpected(kit::Error::closed()));
}

EngineOpener kitEngineOpener() {
  // Captures nothing, so the opener can be copied and called repeatedly; each call asks the kit
  // for an engine anew.
  return [](std::string dataDirectory, kit::Completion<std::shared_ptr<LocalEngine>> done) {
    kit::Engine::open(std::move(dataDirectory), kit::Engine::defaultMapSize,
                      [done = std::move(done)](kit::Result<std::shared_ptr<kit::Engine>> engine) mutable {
                        // A failed open passes its error on and makes no wrapper.
                        if (!engine) return done(std::unexpected(engine.error()));
                        done(std::shared_ptr<LocalEngine>(std::make_shared<KitLocalEngine>(std::move(*engine))));
                      });
  };
}

}  // namespace ostrel::app
