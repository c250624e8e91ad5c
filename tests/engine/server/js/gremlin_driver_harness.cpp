// Runs the official Gremlin JavaScript driver against a real server: opens
// an engine over a fresh data directory, builds the small "modern" graph
// in the served database, adds two users, turns authentication on, serves
// on an ephemeral loopback port and runs
//
//   node <driver_test.mjs> <port> <driver folder>
//
// Its exit status is the driver script's (1 when the server cannot start).
//
//   gremlin_driver_harness <driver_test.mjs> <folder holding node_modules>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"
#include "tests/support/modern_graph.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace ostrel {
namespace {

int runNode(const std::string& script, std::uint16_t port, const std::string& driverFolder) {
  std::vector<std::string> arguments = {"node", script, std::to_string(port), driverFolder};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, "node", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start node\n");
    return 1;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int run(const std::string& script, const std::string& driverFolder) {
  // Only failures reach the output; the driver script prints its own lines.
  setLogSink([](LogLevel level, std::string_view line) {
    if (level == LogLevel::error) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  test::TempDir dir;
  auto engine = EngineHandle::open(dir / "data", 64ull << 20);
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", std::string(errorName(engine.error())).c_str());
    return 1;
  }
  Registry& registry = (*engine)->registry();
  auto service = registry.openService("main");
  if (!service) return 1;
  if (auto built = test::buildModernGraph((*service)->graph()); !built) return 1;
  // writer: run, add, drop; reader: run only.
  if (!(*service)->backend().addUser("writer", "writer-pw", 0x7)) return 1;
  if (!(*service)->backend().addUser("reader", "reader-pw", 0x1)) return 1;

  ServerSettings settings;
  settings.database = "main";
  settings.bindAddress = "127.0.0.1";
  auto server = NetworkServer::start(registry, std::move(settings));
  if (!server) {
    std::fprintf(stderr, "server: %s\n", std::string(errorName(server.error())).c_str());
    return 1;
  }
  (*server)->authRequired().store(true);
  Result<void> ran;
  auto loop = Thread::start([&] { ran = (*server)->run(); });
  if (!loop) return 1;
  const int status = runNode(script, (*server)->port(), driverFolder);
  (*server)->requestStop();
  loop->join();
  if (!ran) std::fprintf(stderr, "server run: %s\n", std::string(errorName(ran.error())).c_str());
  return ran ? status : 1;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gremlin_driver_harness <driver_test.mjs> <driver folder>\n");
    return 2;
  }
  return ostrel::run(argv[1], argv[2]);
}
