/*
 * Opens the graph engine on a thread of its own and turns each operation into a job there. An
 * operation moves its arguments into a body, and onEngineThread queues it and passes it the
 * handle; the body calls the C function through the api_ table and turns the reply or code into
 * the result the completion receives. The bodies capture a bare this, which stays valid because
 * the queued job holds a shared reference. close ends the sequence by clearing the handle, after
 * which bodies are no longer run.
 */
#include "kit/engine/engine.h"

#include <cassert>
#include <filesystem>
#include <system_error>

#include "kit/text/utf8.h"

namespace ostrel::kit {
namespace {

// Codes that serve and mcpStart return. Both callers treat the first two as success and read a
// reason text only on kFailed. kOtherHandle has an error of its own in serve, while startMCP
// reports it with an empty reason.
constexpr int kStarted = 0;
constexpr int kAlreadyRunning = 1;
constexpr int kFailed = 3;
constexpr int kOtherHandle = 5;

// Copies an engine text, then releases it; the copy comes first.
std::optional<std::string> takeText(const EngineApi& api, char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy = repairUtf8(text);
  api.free(text);
  return copy;
}

std::string joinLines(const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += items[i];
  }
  return joined;
}

// Keeps a secret out of a text meant for people.
std::string withoutSecret(std::string text, std::string_view secret) {
  // An empty secret is found at each position, so the loop below would insert the marker without
  // end.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "<token>");
  }
  return text;
}

Result<void> createFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (!error && !std::filesystem::is_directory(path, error)) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) {
    return std::unexpected(Error::fileSystem("The folder " + path + " could not be created: " + error.message()));
  }
  return {};
}

}  // namespace

// The completion runs on the new thread, or on the calling thread when no thread could be started.
// The job keeps a reference to api, not a copy, so the table has to outlive it.
void Engine::open(std::string dataDirectory, std::uint64_t mapSize, Completion<std::shared_ptr<Engine>> done,
                  const EngineApi& api) {
  auto thread = EngineThread::start("ostrel.engine");
  if (!thread) return done(std::unexpected(Error::openFailed(dataDirectory)));
  // A new thread always accepts its first job.
  (void)thread->submit([thread, &api, mapSize, path = std::move(dataDirectory), done = std::move(done)]() mutable {
    if (auto created = createFolder(path); !created) {
      // No Engine exists yet to stop the thread, so without this it would wait for jobs for good.
      // stop only sets a flag and wakes the thread, so a job may call it on its own thread.
      thread->stop();
      return done(std::unexpected(std::move(created.error())));
    }
    ostreldb_engine* handle = api.init(path.c_str(), mapSize);
    if (handle == nullptr) {
      thread->stop();
      return done(std::unexpected(Error::openFailed(std::move(path))));
    }
    // Handing the new Engine to a shared_ptr also sets up the shared_from_this that later
    // operations and close rely on.
    done(std::shared_ptr<Engine>(new Engine(std::move(path), thread, handle, api)));
  });
}

Engine::~Engine() {
  // Releasing an open engine would leak its handle and its thread.
  assert(closeCalled_.load() && "Engine released without close()");
}

// Serves both query and queryReadOnly, which differ only in the function pointer they pass. Mind
// the order: the text comes before the database here, but after it in the call to the engine.
void Engine::textCall(decltype(&ostreldb_query) function, std::string text, std::string database,
                      Completion<std::string> done) {
  onEngineThread<std::string>(
      [this, function, text = std::move(text), database = std::move(database)](ostreldb_engine* handle) {
        auto answer = takeText(api_, function(handle, database.c_str(), text.c_str()));
        if (!answer) return Result<std::string>(std::unexpected(Error::queryFailed("")));
        auto checked = queryAnswer(std::move(*answer));
        // The sentence of where and what is read on the thread that ran the
        // query, right after it; only one that explains this error is kept.
        if (!checked && api_.lastErrorDetail != nullptr) {
          const char* detail = api_.lastErrorDetail();
          std::string name = checked.error().text();
          if (detail != nullptr && !name.empty() && std::string_view(detail).starts_with(name) &&
              std::string_view(detail) != name) {
            return Result<std::string>(std::unexpected(Error::queryFailed(std::move(name), detail)));
          }
        }
        return checked;
      },
      std::move(done));
}

void Engine::query(std::string script, std::string database, Completion<std::string> done) {
  textCall(api_.query, std::move(script), std::move(database), std::move(done));
}

void Engine::queryReadOnly(std::string script, std::string database, Completion<std::string> done) {
  textCall(api_.queryReadOnly, std::move(script), std::move(database), std::move(done));
}

void Engine::document(std::string command, std::string database, Completion<std::string> done) {
  onEngineThread<std::string>(
      [this, command = std::move(command), database = std::move(database)](ostreldb_engine* handle) {
        auto reply = takeText(api_, api_.document(handle, database.c_str(), command.c_str()));
        if (!reply) return Result<std::string>(std::unexpected(Error::documentFailed("")));
        return documentReply(*reply);
      },
      std::move(done));
}

void Engine::execute(std::string script, std::string database, Completion<void> done) {
  onEngineThread<void>(
      [this, script = std::move(script), database = std::move(database)](ostreldb_engine* handle) {
        if (!api_.execute(handle, database.c_str(), script.c_str())) {
          return Result<void>(std::unexpected(Error::executeFailed()));
        }
        return Result<void>();
      },
      std::move(done));
}

void Engine::adminCommand(std::string command, nlohmann::json arguments,
                          Completion<std::optional<std::string>> done) {
  // The request text is built on the calling thread while the job is being made, so the job
  // carries just the finished text.
  onEngineThread<std::optional<std::string>>(
      [this, request = adminRequest(command, arguments)](ostreldb_engine* handle) {
        auto reply = takeText(api_, api_.adminCommand(handle, request.c_str()));
        if (!reply) {
          return Result<std::optional<std::string>>(
              std::unexpected(Error::adminFailed("The engine could not run the command.")));
        }
        return adminReply(*reply);
      },
      std::move(done));
}

void Engine::serve(std::uint16_t port, std::string bindAddress, std::string database, Completion<void> done) {
  onEngineThread<void>(
      [this, port, bindAddress = std::move(bindAddress), database = std::move(database)](ostreldb_engine* handle) {
        const int code = api_.serve(handle, database.c_str(), bindAddress.c_str(), port, nullptr);
        // The reason lives in a process-wide buffer: read it before any
        // other job can change it.
        if (code == kStarted || code == kAlreadyRunning) return Result<void>();
        if (code == kFailed) return Result<void>(std::unexpected(Error::serveFailed(code, repairUtf8(api_.serveError()))));
        if (code == kOtherHandle) return Result<void>(std::unexpected(Error::anotherEngineServing()));
        return Result<void>(std::unexpected(Error::serveFailed(code, "")));
      },
      std::move(done));
}

void Engine::stopServing(Completion<bool> done) {
  // False from the engine is a successful answer here, not an error.
  onEngineThread<bool>([this](ostreldb_engine* handle) { return Result<bool>(api_.stopServing(handle)); },
                       std::move(done));
}

void Engine::isServing(Completion<bool> done) {
  onEngineThread<bool>([this](ostreldb_engine* handle) { return Result<bool>(api_.isServing(handle)); },
                       std::move(done));
}

void Engine::startMCP(McpStartOptions options, Completion<void> done) {
  // Joined before options is moved into the job. The entries are separated by newlines with none
  // at the end, and an empty list gives an empty text.
  std::string sources = joinLines(options.sources);
  std::string folders = joinLines(options.folders);
  onEngineThread<void>(
      [this, options = std::move(options), sources = std::move(sources),
       folders = std::move(folders)](ostreldb_engine* handle) {
        // The workspace name, the extractor and the host's name take effect
        // even when the start then fails.
        api_.mcpSetWorkspace(options.workspace.c_str());
        api_.mcpSetTextExtractor(options.textExtractor);
        api_.mcpSetHost(options.host.c_str());
        const int code = api_.mcpStart(handle, options.ragDatabase.c_str(), sources.c_str(), folders.c_str(),
                                       options.port, options.token.c_str());
        if (code == kStarted || code == kAlreadyRunning) return Result<void>();
        // The token is cut out before the reason enters the error.
        std::string reason = code == kFailed ? withoutSecret(repairUtf8(api_.mcpError()), options.token) : "";
        return Result<void>(std::unexpected(Error::mcpFailed(code, std::move(reason))));
      },
      std::move(done));
}

void Engine::stopMCP(Completion<bool> done) {
  onEngineThread<bool>([this](ostreldb_engine* handle) { return Result<bool>(api_.mcpStop(handle)); },
                       std::move(done));
}

void Engine::isMCPRunning(Completion<bool> done) {
  onEngineThread<bool>([this](ostreldb_engine* handle) { return Result<bool>(api_.mcpIsRunning(handle)); },
                       std::move(done));
}

void Engine::close(std::move_only_function<void()> done) {
  closeCalled_.store(true);
  // A refused submit destroys the job along with its captures; the shared slot keeps the callback
  // for the direct call at the end.
  auto slot = std::make_shared<std::move_only_function<void()>>(std::move(done));
  const auto finish = [](std::move_only_function<void()>& callback) {
    if (callback) callback();
  };
  const bool accepted = thread_->submit([self = shared_from_this(), slot, finish] {
    // Two closes can both be queued before the first one runs. The second then finds a null
    // handle, skips the shutdown and still calls its callback.
    if (self->handle_ != nullptr) {
      self->api_.close(self->handle_);
      // Jobs already queued behind this one still run, and the null handle is what makes them
      // answer closed.
      self->handle_ = nullptr;
    }
    // From here on jobs are refused; the thread ends once drained.
    self->thread_->stop();
    finish(*slot);
  });
  // Refused means an earlier close has already stopped the thread, so the callback runs at once on
  // the calling thread.
  if (!accepted) finish(*slot);
}

}  // namespace ostrel::kit
