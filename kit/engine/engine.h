#pragma once
// Engine: the kit's handle on the graph engine inside this process.
//
// Every call into the engine's C interface runs as one job on the engine's
// own EngineThread ("ostrel.engine"), in the order the calls were made and
// never two at a time; the caller is never blocked and learns the outcome
// through its completion, called exactly once on the engine thread (or at
// once on the calling thread when the engine is already closed). Texts the
// engine returns are copied (ill-formed UTF-8 repaired) and released with
// ostreldb_free in the same job; error texts the engine keeps per thread or
// per process are read in the job of the failing call.
//
// Lifetime: Engine::open hands out a shared Engine. Call close() before the
// last reference goes: releasing an Engine neither closes the engine handle
// nor stops the thread, and a debug build asserts on it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/engine/engine_api.h"
#include "kit/engine/engine_thread.h"
#include "kit/engine/graph_connection.h"

namespace ostrel::kit {

// The version of the engine built into the kit, for an About panel.
namespace CoreVersion {
inline constexpr std::string_view engine = "3.0.2";
}

// What startMCP hands the assistant server.
struct McpStartOptions {
  std::uint16_t port = 0;
  // At least 16 bytes. Never logged and never put into an error text.
  std::string token;
  std::string ragDatabase;                // the brain database, written by the assistant
  std::vector<std::string> sources;       // databases offered read-only
  std::vector<std::string> folders;       // document folder entries
  std::string workspace;                  // the name the assistant sees
  // The program the server's texts name as the one the user sees notes in
  // (empty: they name none).
  std::string host;
  // The PDF text extraction registered before the start (null: PDF files
  // are not documents for the assistant).
  ostreldb_text_extractor textExtractor = nullptr;
};

class Engine final : public GraphConnection, public std::enable_shared_from_this<Engine> {
 public:
  static constexpr std::string_view defaultDatabase = "default";
  static constexpr std::uint64_t defaultMapSize = std::uint64_t{1} << 34;

  // Creates the data folder (with missing parents) and opens the engine
  // over it. Fails with fileSystem when the folder cannot be made, with
  // openFailed(path) when the engine refuses it.
  static void open(std::string dataDirectory, std::uint64_t mapSize, Completion<std::shared_ptr<Engine>> done,
                   const EngineApi& api = EngineApi::real());

  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& dataDirectory() const noexcept { return dataDirectory_; }
  const EngineApi& api() const noexcept { return api_; }

  // Runs a script with writes allowed; ["ERROR:<name>"] fails with
  // queryFailed(name), no answer with queryFailed(""). A failed query's
  // error carries the engine's detail of where and what (Error::detail).
  void query(std::string script, std::string database, Completion<std::string> done) override;
  // As query, but the engine refuses writes.
  void queryReadOnly(std::string script, std::string database, Completion<std::string> done);
  // Runs a document command; the result is the JSON text of the reply's
  // "message".
  void document(std::string command, std::string database, Completion<std::string> done);
  // Runs a script for its effects; executeFailed when it failed.
  void execute(std::string script, std::string database, Completion<void> done);
  void adminCommand(std::string command, nlohmann::json arguments,
                    Completion<std::optional<std::string>> done) override;

  // Starts the network server. Already serving this engine is a success;
  // another engine serving fails with anotherEngineServing; other codes
  // fail with serveFailed(code, the engine's reason for code 3).
  void serve(std::uint16_t port, std::string bindAddress, std::string database, Completion<void> done);
  void stopServing(Completion<bool> done);
  void isServing(Completion<bool> done);

  // Names the workspace, registers the text extractor, then starts the
  // assistant server. Already running for this engine is a success; other
  // codes fail with mcpFailed(code, the engine's reason for code 3).
  void startMCP(McpStartOptions options, Completion<void> done);
  void stopMCP(Completion<bool> done);
  void isMCPRunning(Completion<bool> done);

  // Waits for every job accepted before it, then shuts the engine down
  // (which stops its servers and closes its databases). Later operations
  // fail with closed; a second close completes at once. `done` may be
  // empty.
  void close(std::move_only_function<void()> done = {});

  // Runs `body` with the engine handle as one job; closed when the engine
  // is closed. For kit code that needs a C call of its own.
  template <class T>
  void onEngineThread(std::move_only_function<Result<T>(ostreldb_engine*)> body, Completion<T> done);

 private:
  Engine(std::string dataDirectory, std::shared_ptr<EngineThread> thread, ostreldb_engine* handle,
         const EngineApi& api)
      : dataDirectory_(std::move(dataDirectory)), thread_(std::move(thread)), api_(api), handle_(handle) {}

  void textCall(decltype(&ostreldb_query) function, std::string text, std::string database,
                Completion<std::string> done);

  const std::string dataDirectory_;
  const std::shared_ptr<EngineThread> thread_;
  const EngineApi& api_;
  ostreldb_engine* handle_;  // touched only by jobs on thread_
  std::atomic<bool> closeCalled_{false};
};

template <class T>
void Engine::onEngineThread(std::move_only_function<Result<T>(ostreldb_engine*)> body, Completion<T> done) {
  // The completion lives in a shared slot so that a refused job can still
  // answer it.
  auto slot = std::make_shared<Completion<T>>(std::move(done));
  const bool accepted = thread_->submit([self = shared_from_this(), body = std::move(body), slot]() mutable {
    if (self->handle_ == nullptr) return (*slot)(std::unexpected(Error::closed()));
    (*slot)(body(self->handle_));
  });
  if (!accepted) (*slot)(std::unexpected(Error::closed()));
}

}  // namespace ostrel::kit
