// A server of this product in a process of its own, for the desktop tests
// whose server must go away and come back: it serves the database
// "default" of a data folder (made when missing) on 127.0.0.1:<port>,
// prints "ready" once it listens, and runs until it is killed, told to end
// (SIGTERM, SIGINT) or the process that started it ends. A test holds a
// query by stopping the process (SIGSTOP): the query waits unread until the
// process goes on (SIGCONT) or is killed. Given a user and a password, it
// first makes that user of "default" with every right (or gives an existing
// one that password): from then on every client must log in.
//
// Usage: serve_folder <data folder> <port> [<user> <password>]

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/host/include/ostreldb.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: serve_folder <data folder> <port> [<user> <password>]\n");
    return 2;
  }
  // It ends with the test that started it, whatever way the test ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Blocked before the engine starts its threads, so only sigwait takes them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  ostreldb_engine* engine = ostreldb_init(argv[1], 1ULL << 30);
  if (engine == nullptr) {
    std::fprintf(stderr, "the engine did not open over %s: %s\n", argv[1], ostreldb_last_error());
    return 1;
  }
  const long port = std::strtol(argv[2], nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "not a port: %s\n", argv[2]);
    ostreldb_close(engine);
    return 2;
  }
  // The served database exists from the start, so the server lists it.
  if (char* answer = ostreldb_query(engine, "default", "g.V().count()")) {
    ostreldb_free(answer);
  } else {
    std::fprintf(stderr, "the database default could not be made: %s\n", ostreldb_last_error());
    ostreldb_close(engine);
    return 1;
  }
  if (argc == 5) {
    const nlohmann::json command = {
        {"add_user", {{"db_name", "default"}, {"username", argv[3]}, {"password", argv[4]}, {"capabilities", 15}}}};
    char* reply = ostreldb_admin_command(engine, command.dump().c_str());
    const bool made = reply != nullptr && nlohmann::json::parse(reply, nullptr, false).value("status", "") == "ok";
    if (!made) std::fprintf(stderr, "the user was not made: %s\n", reply != nullptr ? reply : ostreldb_last_error());
    ostreldb_free(reply);
    if (!made) {
      ostreldb_close(engine);
      return 1;
    }
  }
  const int served = ostreldb_serve(engine, "default", "127.0.0.1", static_cast<uint16_t>(port), nullptr);
  if (served != 0) {
    std::fprintf(stderr, "the server did not start (%d): %s\n", served, ostreldb_serve_error());
    ostreldb_close(engine);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&ending, &signal);
  ostreldb_close(engine);
  return 0;
}
