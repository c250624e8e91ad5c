/*
 * Fakes for the engine's C functions that log a call, take a copy of the current script and answer
 * from it. Stub::api() hands them out as a function table for the code under test, while the test
 * steers them through Stub::instance(). One mutex guards the script, the log, the freed texts and
 * the hold, and readers get copies, so the test and the remote thread can work at the same time. A
 * test calls reset() first, then hold() if it needs one, because reset() clears the hold as well.
 */
#include "tests/kit/engine/stub_api.h"

#include <cstdlib>
#include <cstring>

namespace ostrel::kit::test {
namespace {

// Only the addresses of these two count: they serve as handles that can be compared but are never
// read through.
int engineToken = 0;
int remoteToken = 0;
// One text per thread: reading the error on another thread gives that thread's own text, not the
// reason of the failed call.
thread_local std::string remoteErrorText;
std::string serveErrorText;  // process-wide, as the engine keeps it
std::string mcpErrorText;

// Keeps null and "" apart in the log, and a std::string must not be built from a null pointer.
std::string text(const char* value) { return value == nullptr ? "(null)" : value; }

// No answer becomes a null pointer, the sign of failure. Otherwise the caller gets a malloc copy
// with its terminator, four bytes for "[1]", and must give it back through stubFree.
char* allocate(const std::optional<std::string>& answer) {
  if (!answer) return nullptr;
  char* copy = static_cast<char*>(std::malloc(answer->size() + 1));
  std::memcpy(copy, answer->c_str(), answer->size() + 1);
  return copy;
}

Stub& stub() { return Stub::instance(); }

ostreldb_engine* stubInit(const char* path, uint64_t mapSize) {
  stub().record("init", {text(path), std::to_string(mapSize)});
  return stub().script().initFails ? nullptr : Stub::engineHandle();
}
void stubClose(ostreldb_engine* engine) { stub().record("close", {engine == Stub::engineHandle() ? "handle" : "?"}); }
void stubFree(char* value) {
  if (value == nullptr) return;
  // The text is noted before it is overwritten, or the log would hold X's. A null pointer has
  // already returned and leaves no entry.
  stub().noteFreed(value);
  std::memset(value, 'X', std::strlen(value));  // a copy made later would read X's
  std::free(value);
}
char* stubQuery(ostreldb_engine*, const char* database, const char* script) {
  stub().record("query", {text(database), text(script)});
  return allocate(stub().script().queryAnswer);
}
// Shares its scripted answer with stubQuery; only the logged name tells which of the two was
// called.
char* stubQueryReadOnly(ostreldb_engine*, const char* database, const char* script) {
  stub().record("query_readonly", {text(database), text(script)});
  return allocate(stub().script().queryAnswer);
}
bool stubExecute(ostreldb_engine*, const char* database, const char* script) {
  stub().record("execute", {text(database), text(script)});
  return stub().script().executeResult;
}
char* stubDocument(ostreldb_engine*, const char* database, const char* command) {
  stub().record("document", {text(database), text(command)});
  return allocate(stub().script().documentAnswer);
}
char* stubAdmin(ostreldb_engine*, const char* command) {
  stub().record("admin_command", {text(command)});
  return allocate(stub().script().adminAnswer);
}
int stubServe(ostreldb_engine*, const char* database, const char* bind, uint16_t port, const char* socket) {
  stub().record("serve", {text(database), text(bind), std::to_string(port), text(socket)});
  const StubScript script = stub().script();
  // Only code 3 comes with a text. With other codes an earlier text stays, unlike in stubMcpStart,
  // which clears its own.
  if (script.serveCode == 3) serveErrorText = script.serveError;
  return script.serveCode;
}
bool stubStopServing(ostreldb_engine*) {
  stub().record("stop_serving", {});
  return true;
}
// A fixed answer: the stub does not track serving, so this is false even after a successful serve.
bool stubIsServing(ostreldb_engine*) {
  stub().record("is_serving", {});
  return false;
}
const char* stubServeError() {
  stub().record("serve_error", {});
  return serveErrorText.c_str();
}
void stubSetWorkspace(const char* name) { stub().record("mcp_set_workspace", {text(name)}); }
void stubSetHost(const char* name) { stub().record("mcp_set_host", {text(name)}); }
void stubSetExtractor(ostreldb_text_extractor extractor) {
  stub().record("mcp_set_text_extractor", {extractor == nullptr ? "(null)" : "extractor"});
}
void stubSetObserver(ostreldb_activity_observer observer) {
  stub().record("mcp_set_activity_observer", {observer == nullptr ? "(null)" : "observer"});
}
int stubMcpStart(ostreldb_engine*, const char* brain, const char* sources, const char* folders, uint16_t port,
                 const char* token) {
  stub().record("mcp_start", {text(brain), text(sources), text(folders), std::to_string(port), text(token)});
  const StubScript script = stub().script();
  mcpErrorText = script.mcpCode == 3 ? script.mcpError : "";
  return script.mcpCode;
}
bool stubMcpStop(ostreldb_engine*) {
  stub().record("mcp_stop", {});
  return true;
}
bool stubMcpIsRunning(ostreldb_engine*) {
  stub().record("mcp_is_running", {});
  return true;
}
const char* stubMcpError() {
  stub().record("mcp_error", {});
  return mcpErrorText.c_str();
}
ostreldb_remote* stubRemoteOpen(const char* url, const char* user, const char* password, const char* database) {
  stub().record("remote_open", {text(url), text(user), text(password), text(database)});
  // The call is already logged here, so a test can see it while it is held. The script is read
  // only once the hold has ended.
  stub().waitWhileHeld("remote_open");
  const StubScript script = stub().script();
  // Set on the calling thread and emptied on success, so an old reason cannot be taken for a new
  // one.
  remoteErrorText = script.remoteOpenFails ? script.remoteOpenError : "";
  return script.remoteOpenFails ? nullptr : Stub::remoteHandle();
}
char* stubRemoteQuery(ostreldb_remote*, const char* database, const char* script) {
  stub().record("remote_query", {text(database), text(script)});
  const StubScript answers = stub().script();
  remoteErrorText = answers.remoteAnswer ? "" : answers.remoteCallError;
  return allocate(answers.remoteAnswer);
}
char* stubRemoteAdmin(ostreldb_remote*, const char* command) {
  stub().record("remote_admin", {text(command)});
  stub().waitWhileHeld("remote_admin");
  const StubScript answers = stub().script();
  remoteErrorText = answers.remoteAdminAnswer ? "" : answers.remoteCallError;
  return allocate(answers.remoteAdminAnswer);
}
void stubRemoteClose(ostreldb_remote* remote) {
  stub().record("remote_close", {remote == Stub::remoteHandle() ? "handle" : "?"});
}
const char* stubRemoteError() {
  stub().record("remote_error", {});
  return remoteErrorText.c_str();
}
// Not recorded: the bridge reads it after every failed query.
const char* stubLastErrorDetail() {
  // The static keeps the returned pointer valid after the function ends, until the same thread
  // asks again.
  static thread_local std::string detail;
  detail = stub().script().lastErrorDetail;
  return detail.c_str();
}

}  // namespace

Stub& Stub::instance() {
  // Never deleted, so a thread still running at exit can go on using it.
  static Stub* stub = new Stub;
  return *stub;
}

const EngineApi& Stub::api() {
  // Filled by position, so the order must follow EngineApi's members. Some neighbours, such as the
  // two query functions, have the same signature, and swapping them would still compile.
  static const EngineApi api{
      &stubInit,       &stubClose,          &stubFree,         &stubQuery,        &stubQueryReadOnly,
      &stubExecute,    &stubDocument,       &stubAdmin,        &stubServe,        &stubStopServing,
      &stubIsServing,  &stubServeError,     &stubSetWorkspace, &stubSetExtractor, &stubSetObserver,
      &stubMcpStart,   &stubMcpStop,        &stubMcpIsRunning, &stubMcpError,     &stubRemoteOpen,
      &stubRemoteQuery, &stubRemoteAdmin,   &stubRemoteClose,  &stubRemoteError, &stubLastErrorDetail,
      &stubSetHost,
  };
  return api;
}

ostreldb_engine* Stub::engineHandle() { return reinterpret_cast<ostreldb_engine*>(&engineToken); }
ostreldb_remote* Stub::remoteHandle() { return reinterpret_cast<ostreldb_remote*>(&remoteToken); }

void Stub::reset(StubScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
  calls_.clear();
  freed_.clear();
  held_.clear();
}

StubScript Stub::script() {
  std::lock_guard lock(mutex_);
  return script_;
}

void Stub::record(std::string function, std::vector<std::string> arguments) {
  std::lock_guard lock(mutex_);
  calls_.push_back({std::move(function), std::this_thread::get_id(), std::move(arguments)});
  changed_.notify_all();
}

std::vector<StubCall> Stub::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> Stub::functions() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call.function);
  return names;
}

std::vector<std::string> Stub::freedTexts() {
  std::lock_guard lock(mutex_);
  return freed_;
}

void Stub::noteFreed(std::string text) {
  std::lock_guard lock(mutex_);
  // Goes into the general log as well, which is how "free" takes its place in the order that
  // functions() reports.
  calls_.push_back({"free", std::this_thread::get_id(), {text}});
  freed_.push_back(std::move(text));
}

void Stub::hold(std::string function) {
  std::lock_guard lock(mutex_);
  // One name at a time: a second hold replaces the first.
  held_ = std::move(function);
}

void Stub::release() {
  std::lock_guard lock(mutex_);
  held_.clear();
  changed_.notify_all();
}

void Stub::waitWhileHeld(const std::string& function) {
  std::unique_lock lock(mutex_);
  // The condition is checked again at each wake-up, because new calls signal the same variable. A
  // function that is not held passes at once.
  changed_.wait(lock, [&] { return held_ != function; });
}

void Stub::waitForCalls(const std::string& function, std::size_t count) {
  std::unique_lock lock(mutex_);
  // Counts calls since the last reset, so ones already logged count too. There is no time limit:
  // wait only for a call that is sure to come.
  changed_.wait(lock, [&] {
    std::size_t seen = 0;
    for (const auto& call : calls_) seen += call.function == function ? 1 : 0;
    return seen >= count;
  });
}

}  // namespace ostrel::kit::test
