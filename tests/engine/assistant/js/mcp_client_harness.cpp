// Runs the official Model Context Protocol TypeScript SDK against a real
// assistant server: opens an engine over a fresh data directory, writes one
// person into the database "people" and one Markdown document into a chosen
// folder, starts the assistant server with "people" as its only data source
// and that folder as its only document folder on a free loopback port and
// runs
//
//   node <mcp_client_test.mjs> <port> <token> <sdk folder> <document folder>
//
//   node <mcp_client_test.mjs> <port> <token> <sdk folder> <document folder> <this program>
//
// Its exit status is the script's (1 when the server cannot start).
//
//   mcp_client_harness <mcp_client_test.mjs> <folder holding node_modules> [<brain seed>]
//
// A brain seed is a file of Gremlin statements, one a line, written into
// the brain before the server starts (memories as another program left
// them).
//
// With --host-exits it is a host that starts the assistant server and
// returns from main without stopping it or closing its engine; it must end.
//
//   mcp_client_harness --host-exits <data folder>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/log.h"
#include "engine/host/include/ostreldb.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

constexpr const char* kToken = "sdk-test-token-0123456789";

// Two short sections about a garden, without digits: a report needs no facts
// and no questions.
constexpr const char* kGuide =
    "# The Garden\n\nThe hidden garden lies behind an old stone wall. Roses and ivy cover the wall, and a small "
    "gate opens onto a quiet lawn.\n\n## The Gate\n\nThe gate is made of iron and painted green. It creaks when "
    "it opens and is locked every evening by the gardener.\n";

int runNode(const std::string& script, std::uint16_t port, const std::string& folder, const std::string& documents,
            const std::string& self) {
  std::vector<std::string> arguments = {"node", script, std::to_string(port), kToken, folder, documents, self};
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

// The engine a host that exits never closes: kept where it stays reachable.
ostreldb_engine* gUnclosedEngine = nullptr;

int startAndExit(const char* data) {
  if (::mkdir(data, 0700) != 0 && errno != EEXIST) return 1;
  gUnclosedEngine = ostreldb_init(data, 64ull << 20);
  if (gUnclosedEngine == nullptr) return 1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (ostreldb_mcp_start(gUnclosedEngine, "brain", "", "", ostrel::test::freeLoopbackPort(), kToken) == 0) return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--host-exits") return startAndExit(argv[2]);
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: mcp_client_harness <mcp_client_test.mjs> <sdk folder> [<brain seed>]\n");
    return 2;
  }
  ostrel::setLogSink([](ostrel::LogLevel level, std::string_view line) {
    if (level == ostrel::LogLevel::error) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  ostrel::test::TempDir dir;
  ostreldb_engine* engine = ostreldb_init((dir / "data").c_str(), 64ull << 20);
  if (engine == nullptr) return 1;
  if (!ostreldb_execute(engine, "people", "g.addV('person').property('name','ann')")) return 1;
  if (argc == 4) {
    std::ifstream seed(argv[3]);
    if (!seed) return 1;
    for (std::string line; std::getline(seed, line);) {
      if (line.empty() || line.starts_with("//")) continue;
      if (!ostreldb_execute(engine, "brain", line.c_str())) {
        std::fprintf(stderr, "seed: %s: %s\n", line.c_str(), ostreldb_last_error());
        return 1;
      }
    }
  }
  const std::string documents = dir / "documents";
  if (::mkdir(documents.c_str(), 0700) != 0) return 1;
  char resolved[PATH_MAX];
  if (::realpath(documents.c_str(), resolved) == nullptr) return 1;
  std::ofstream(std::string(resolved) + "/guide.md") << kGuide;
  ostreldb_mcp_set_workspace("SDK Test");
  int status = 1;
  for (int attempt = 0; attempt < 5 && status == 1; ++attempt) {
    const std::uint16_t port = ostrel::test::freeLoopbackPort();
    const int started = ostreldb_mcp_start(engine, "brain", "people", resolved, port, kToken);
    if (started != 0) {
      std::fprintf(stderr, "start: %d %s\n", started, ostreldb_mcp_error());
      continue;
    }
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';
    status = runNode(argv[1], port, argv[2], resolved, self);
    ostreldb_mcp_stop(engine);
    break;
  }
  ostreldb_close(engine);
  return status;
}
