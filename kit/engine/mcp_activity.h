#pragma once
// What an AI assistant did through the assistant server: one MCPActivity
// per Gremlin script one of its tools ran, reported by the engine before
// the script runs.
//
// MCPActivity::observe installs the app's one observer (process-wide; the
// engine's callback takes no context) and registers the engine callback.
// The engine calls it on the assistant server's thread and waits: the
// observer must be safe on any thread, return quickly and hop to the app's
// own thread itself.
//
// Reports of a tool the app is calling on its own behalf are dropped while
// an `unreported` body (or a Suppression) for that tool name is alive.
//
// A step is shown again either as a read-only traversal returning the
// elements to draw (Replay::elements) or as the element ids the script
// names (Replay::touches). Replays run only through the read-only query
// entry (replayElements); the write test here is a display hint, never a
// guard.
//
// Thread safety: everything here may be called from any thread. The
// observer slot and the suppression table have a lock each; neither is held
// while the observer or a body runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/engine/engine.h"
#include "kit/engine/engine_api.h"
#include "kit/engine/error.h"

namespace ostrel::kit {

struct MCPActivity {
  struct Replay {
    enum class Kind : std::uint8_t { elements, touches };
    Kind kind = Kind::touches;
    std::string script;              // elements: a read-only script
    std::vector<std::int64_t> ids;   // touches: in order of first appearance

    bool operator==(const Replay&) const = default;
  };

  using Observer = std::function<void(const MCPActivity&)>;

  // The most elements a replay asks for.
  static constexpr int limit = 60;

  std::string id;    // a random UUID, upper-case canonical form
  std::string tool;  // empty when the engine names none
  std::string database;
  std::string script;
  bool writes = false;  // the engine's write path ran it
  std::chrono::system_clock::time_point date;

  // A record with a fresh id.
  static MCPActivity make(std::string tool, std::string database, std::string script, bool writes,
                          std::chrono::system_clock::time_point date);

  bool operator==(const MCPActivity&) const = default;

  Replay replay() const;

  // Installs the observer (replacing the previous one) and registers the
  // engine callback, or removes both when `observer` is empty. `api` must
  // outlive the registration.
  static void observe(Observer observer, const EngineApi& api = EngineApi::real());

  // The engine callback (exposed for tests): builds a record and hands it
  // to the observer unless the report is dropped.
  static void callback(const char* tool, const char* database, const char* script, bool writes);

  // Drops reports of `tool` while alive. Nests: reports stay dropped until
  // the last Suppression of that name ends.
  class Suppression {
   public:
    explicit Suppression(std::string tool);
    ~Suppression();
    Suppression(const Suppression&) = delete;
    Suppression& operator=(const Suppression&) = delete;

   private:
    std::string tool_;
  };

  // Runs an asynchronous body with reports of `tool` dropped until it
  // completes, then passes its result on (an error unchanged).
  template <class T>
  static void unreported(std::string tool, std::move_only_function<void(Completion<T>)> body, Completion<T> done) {
    auto suppression = std::make_shared<Suppression>(std::move(tool));
    body([suppression = std::move(suppression), done = std::move(done)](Result<T> result) mutable {
      suppression.reset();
      done(std::move(result));
    });
  }

  // Internal steps of replay(), exposed for tests.
  static bool scriptWrites(std::string_view script);
  static std::string elementScript(std::string_view script);
  // (step name, byte offset of its ".") of the last step call.
  static std::optional<std::pair<std::string, std::size_t>> lastStepCall(std::string_view text);
  static std::vector<std::int64_t> touchedIDs(std::string_view script);
};

// Runs an elements replay of `activity` through the read-only query entry.
// A touches replay has no script: it fails with queryFailed("").
void replayElements(Engine& engine, const MCPActivity& activity, Completion<std::string> done);

}  // namespace ostrel::kit
