// Fuzz target: the assistant server's HTTP transport and JSON-RPC handler
// on arbitrary bytes, delivered the way a connection delivers them (in
// pieces whose sizes the input chooses). The first byte picks the desktop
// layer or the bare memory server and the piece size. Every outcome must be
// silence or one well-formed reply: a status line, "Connection: close", and
// for 200 a Content-Length that matches a body that is one JSON value. The
// engine hooks answer without an engine, and no process is started.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/assistant/http_transport.h"
#include "engine/documents/document_json.h"
#include "engine/query/smt_prover.h"

namespace ostrel {

// The engine behind the hooks is not part of this target.
Result<std::pmr::string> hookQuery(const HookContext& context, std::pmr::memory_resource* resource, std::string_view,
                                   std::string_view) {
  return std::pmr::string(context.readOnly ? "[\"ERROR:ReadOnlySession\"]" : "[]", resource);
}
Result<void> hookExecute(const HookContext&, std::string_view, std::string_view) { return {}; }
Result<bool> hookRegisterVertexIndex(const HookContext&, std::string_view, std::string_view) { return true; }
Result<std::optional<std::uint64_t>> hookLastWriteId(const HookContext&, std::string_view) {
  return std::optional<std::uint64_t>();
}
void setLastErrorDetail(std::string_view) {}
const char* lastErrorDetail() noexcept { return ""; }
void setCurrentToolName(std::string_view) noexcept {}
void clearCurrentToolName() noexcept {}
std::string_view currentToolName() noexcept { return {}; }
Result<std::string> runZ3(const SolverConfig&, std::string_view) { return fail(Error::OperationUnsupported); }

}  // namespace ostrel

namespace {

using namespace ostrel;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

class PiecewiseConnection final : public HttpConnection {
 public:
  PiecewiseConnection(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  Result<std::size_t> read(std::span<char> buffer, std::int64_t) override {
    const std::size_t n = std::min({buffer.size(), bytes_.size(), piece_});
    std::copy_n(bytes_.data(), n, buffer.data());
    bytes_.remove_prefix(n);
    return n;
  }
  Result<void> writeAll(std::string_view bytes) override {
    written += bytes;
    return {};
  }
  std::string written;

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

constexpr std::string_view kToken = "fuzz-token-0123456789";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  HookContext brainContext{nullptr, false, true};
  HookContext sourceContext{nullptr, true, true};
  RagContext rag;
  rag.brain = BrainHooks{&brainContext, &kEngineHooks};
  rag.brainDatabase = "brain";
  rag.workspaceName = "Fuzz";
  DesktopContext desktop;
  desktop.sources = {"people"};
  desktop.sourceHooks = BrainHooks{&sourceContext, &kEngineHooks};
  desktop.rag = &rag;
  desktop.desktopMode = true;

  McpTransportConfig config;
  config.request.brain = BrainHooks{&brainContext, &kEngineHooks};
  config.request.brainDatabase = "brain";
  config.request.desktop = (control & 1) != 0 ? &desktop : nullptr;
  config.request.mayStartProcesses = false;
  config.token = kToken;
  config.port = 8765;
  config.accessChecks = (control & 2) != 0;

  PiecewiseConnection connection(input, 1 + (control >> 2) * 16);
  serveHttpConnection(config, connection);

  const std::string_view reply = connection.written;
  if (reply.empty()) return 0;
  check(reply.starts_with("HTTP/1.1 "));
  const std::size_t headEnd = reply.find("\r\n\r\n");
  check(headEnd != std::string_view::npos);
  const std::string_view head = reply.substr(0, headEnd + 4);
  const std::string_view body = reply.substr(headEnd + 4);
  check(head.find("\r\nConnection: close\r\n") != std::string_view::npos);
  // A 200 carries its JSON-RPC answer, a 413 the JSON-RPC error that says
  // why; every other refusal carries nothing.
  if (reply.starts_with("HTTP/1.1 200 OK\r\n") || reply.starts_with("HTTP/1.1 413 ")) {
    check(head.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())) != std::string_view::npos);
    check(readJson(body).has_value());
  } else {
    check(body.empty());
  }
  return 0;
}
