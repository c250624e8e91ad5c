// Opens a data folder with the kit, runs a Gremlin script on one database
// and prints the engine's answer.
//
//   kit_run_script <data folder> <database> <script>
//   kit_run_script ./data people "g.addV('person').property('name', 'Ada'); g.V().values('name')"
//
// The script may hold several statements (separated by semicolons or blank
// lines); each runs in turn and its answer is printed on a line of its own.
// The exit status is 0 when every statement ran, 1 when one failed (its
// failure sentence goes to standard error and the rest do not run).
#include <cstdio>
#include <string>

#include "kit/engine/engine.h"
#include "kit/engine/gremlin_script.h"
#include "kit/engine/wait.h"

namespace kit = ostrel::kit;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data folder> <database> <script>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string database = argv[2];

  // The kit never blocks its caller; a command-line tool without an event
  // loop waits for each completion instead.
  auto opened = kit::waitFor<std::shared_ptr<kit::Engine>>(
      [&](auto done) { kit::Engine::open(folder, kit::Engine::defaultMapSize, std::move(done)); });
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().describe().c_str());
    return 1;
  }
  std::shared_ptr<kit::Engine> engine = *opened;

  int status = 0;
  for (const std::string& statement : kit::GremlinScript::statements(argv[3])) {
    auto answer = kit::waitFor<std::string>(
        [&](auto done) { engine->query(statement, database, std::move(done)); });
    if (!answer) {
      std::fprintf(stderr, "%s\n", kit::FailureMessage::describe(answer.error(), database).c_str());
      status = 1;
      break;
    }
    std::printf("%s\n", answer->c_str());
  }
  kit::waitForDone([&](auto done) { engine->close(std::move(done)); });
  return status;
}
