#pragma once
// What the app tests share: a recording fake of the local engine, a fake
// opener, a quiet fake server, and waiting on the GUI event loop.

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/local_engine.h"
#include "app/models/remote_target.h"

namespace ostrel::app::testing {

// Spins the event loop until `condition` holds (bounded, so a broken model
// fails instead of hanging).
template <class Condition>
bool waitUntil(Condition condition) {
  return QTest::qWaitFor(condition, 30000);
}

// A loopback port no one listens on now: the kernel's choice for a socket
// bound to port 0, closed again.
inline std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Answers every call at once and records it as one line:
//   query <database> <script> | admin <command> <arguments> |
//   serve <port> <bind> <database> | stopServing | close | document <database> <request> |
//   readonly <database> <script> (answered from `answers` too)
class FakeEngine final : public LocalEngine {
 public:
  void query(std::string script, std::string database, kit::Completion<std::string> done) override {
    calls.push_back("query " + database + " " + script);
    const auto it = answers.find(script);
    if (it != answers.end()) return done(it->second);
    done(std::string("[]"));
  }
  void adminCommand(std::string command, nlohmann::json arguments,
                    kit::Completion<std::optional<std::string>> done) override {
    calls.push_back("admin " + command + " " + arguments.dump());
    const auto it = adminAnswers.find(command);
    if (it != adminAnswers.end()) return done(it->second);
    done(std::optional<std::string>{});
  }
  void serve(std::uint16_t port, std::string bindAddress, std::string database,
             kit::Completion<void> done) override {
    calls.push_back("serve " + std::to_string(port) + " " + bindAddress + " " + database);
    done(serveResult);
  }
  void stopServing(kit::Completion<bool> done) override {
    calls.push_back("stopServing");
    done(true);
  }
  void queryReadOnly(std::string script, std::string database, kit::Completion<std::string> done) override {
    calls.push_back("readonly " + database + " " + script);
    if (beforeReadOnlyAnswer) beforeReadOnlyAnswer();
    const auto it = answers.find(script);
    if (it != answers.end()) return done(it->second);
    done(std::string("[]"));
  }
  void document(std::string request, std::string database, kit::Completion<std::string> done) override {
    calls.push_back("document " + database + " " + request);
    const auto it = documentAnswers.find(request);
    if (it != documentAnswers.end()) return done(it->second);
    done(std::string("null"));
  }
  void close(std::move_only_function<void()> done) override {
    calls.push_back("close");
    if (done) done();
  }
  // startMCP <port> <brain> <sources joined by ","> <folders joined by ","> <workspace> |
  // stopMCP | execute <database> <script>
  void startMCP(kit::McpStartOptions options, kit::Completion<void> done) override {
    auto joined = [](const std::vector<std::string>& list) {
      std::string text;
      for (const auto& item : list) text += (text.empty() ? "" : ",") + item;
      return text;
    };
    calls.push_back("startMCP " + std::to_string(options.port) + " " + options.ragDatabase + " " +
                    joined(options.sources) + " " + joined(options.folders) + " " + options.workspace);
    lastToken = options.token;
    lastTextExtractor = options.textExtractor;
    lastHost = options.host;
    done(mcpResult);
  }
  void stopMCP(kit::Completion<bool> done) override {
    calls.push_back("stopMCP");
    done(true);
  }
  void execute(std::string script, std::string database, kit::Completion<void> done) override {
    calls.push_back("execute " + database + " " + script);
    const auto it = executeFailures.find(script);
    if (it != executeFailures.end()) return done(std::unexpected(it->second));
    done({});
  }

  std::vector<std::string> calls;
  std::map<std::string, kit::Result<std::string>> answers;
  std::map<std::string, kit::Result<std::string>> documentAnswers;
  std::map<std::string, kit::Result<std::optional<std::string>>> adminAnswers{
      {"list_databases", std::optional<std::string>{R"(["default","people"])"}}};
  kit::Result<void> serveResult{};
  kit::Result<void> mcpResult{};
  std::function<void()> beforeReadOnlyAnswer;  // e.g. to let time pass
  std::string lastToken;
  ostreldb_text_extractor lastTextExtractor = nullptr;
  std::string lastHost;
  std::map<std::string, kit::Error> executeFailures;
};

// A server that lists `databases` (a JSON array) and answers every query
// with an empty list.
struct QuietServer final : RemoteTarget {
  explicit QuietServer(std::string databases = R"(["default"])") : databases(std::move(databases)) {}
  void query(std::string, std::string, kit::Completion<std::string> done) override { done(std::string("[]")); }
  void adminCommand(std::string, nlohmann::json, kit::Completion<std::optional<std::string>> done) override {
    done(std::optional<std::string>{databases});
  }
  void close(std::move_only_function<void()> done) override {
    if (done) done();
  }
  std::string databases;
};

// Opens `engine` (or fails with `failure` when set), recording the folders asked for.
struct FakeOpener {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::optional<kit::Error> failure;
  std::vector<std::string> folders;
  std::set<std::string> failingFolders;  // these fail to open

  EngineOpener opener() {
    return [this](std::string folder, kit::Completion<std::shared_ptr<LocalEngine>> done) {
      folders.push_back(folder);
      if (failure) return done(std::unexpected(*failure));
      if (failingFolders.contains(folder)) return done(std::unexpected(kit::Error::openFailed(folder)));
      done(std::shared_ptr<LocalEngine>(engine));
    };
  }
};

}  // namespace ostrel::app::testing
