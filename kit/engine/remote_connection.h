#pragma once
// RemoteConnection: a server of this product on another machine (or in
// another process), used like the engine in this process through
// GraphConnection.
//
// Opening dials the server with the engine's client, then confirms within
// a time limit that the other side answers like an OstrelDB server (a
// "list_databases" probe; an error reply counts as an answer). The limit
// applies to the dial and to the probe, each. Every client call runs as a
// job on the connection's own EngineThread ("ostrel.remote"), in call
// order; completions are called there.
//
// Security: a host that is not a loopback address is dialled over TLS
// (wss://, the certificate verified against the system trust store and
// the host name) unless the caller marks it unencrypted; loopback hosts
// use tcp:// unless the caller asks for TLS. The password is wiped from
// the kit's memory after the dial and never reaches a log or an error text.
// Export and import are refused: their path would name a file on the
// server's machine.
//
// Lifetime: call close() before the last reference goes (a debug build
// asserts on it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/engine/engine_api.h"
#include "kit/engine/engine_thread.h"
#include "kit/engine/graph_connection.h"

namespace ostrel::kit {

enum class RemoteSecurity : std::uint8_t {
  automatic,    // TLS unless the host is a loopback address
  tls,          // always wss://
  unencrypted,  // always tcp://, for a host the user marked so
};

struct RemoteOptions {
  std::string host;  // an IP literal or "localhost", without brackets
  std::uint16_t port = 0;
  std::optional<std::string> username;  // absent: no login
  std::optional<std::string> password;
  std::string authDatabase;
  std::chrono::duration<double> handshakeTimeout{10.0};
  RemoteSecurity security = RemoteSecurity::automatic;
};

class RemoteConnection final : public GraphConnection, public std::enable_shared_from_this<RemoteConnection> {
 public:
  // Dials and confirms the server. Fails with connectionFailed: carrying
  // the client's reason when the dial fails, or "<host>:<port> is not an
  // OstrelDB server (it did not answer like one)" when the dial or the
  // probe does not succeed in time, or the probe fails.
  static void open(RemoteOptions options, Completion<std::shared_ptr<RemoteConnection>> done,
                   const EngineApi& api = EngineApi::real());

  // The address the client dials for these options: "tcp://<host>:<port>"
  // (the host unchanged) or "wss://<host>:<port>/gremlin" (an IPv6 host in
  // brackets).
  static std::string address(const RemoteOptions& options);
  static bool isLoopbackHost(std::string_view host);

  ~RemoteConnection() override;
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }
  bool encrypted() const noexcept { return encrypted_; }

  void query(std::string script, std::string database, Completion<std::string> done) override;
  // "export_file" and "import_ndjson" fail with adminFailed at once.
  void adminCommand(std::string command, nlohmann::json arguments,
                    Completion<std::optional<std::string>> done) override;

  // Waits for the jobs accepted before it, then closes the client
  // connection; later operations fail with closed. `done` may be empty.
  void close(std::move_only_function<void()> done = {});

  template <class T>
  void onThread(std::move_only_function<Result<T>(ostreldb_remote*)> body, Completion<T> done);

 private:
  RemoteConnection(std::string host, std::uint16_t port, bool encrypted, std::shared_ptr<EngineThread> thread,
                   ostreldb_remote* handle, const EngineApi& api)
      : host_(std::move(host)), port_(port), encrypted_(encrypted), thread_(std::move(thread)), api_(api),
        handle_(handle) {}

  std::string refusalText() const;
  void confirmServer(std::chrono::duration<double> limit, Completion<void> done);

  const std::string host_;
  const std::uint16_t port_;
  const bool encrypted_;
  const std::shared_ptr<EngineThread> thread_;
  const EngineApi& api_;
  ostreldb_remote* handle_;  // touched only by jobs on thread_
  std::atomic<bool> closeCalled_{false};
};

template <class T>
void RemoteConnection::onThread(std::move_only_function<Result<T>(ostreldb_remote*)> body, Completion<T> done) {
  auto slot = std::make_shared<Completion<T>>(std::move(done));
  const bool accepted = thread_->submit([self = shared_from_this(), body = std::move(body), slot]() mutable {
    // The reference is let go before the caller hears back, so the caller's release is the last.
    Result<T> answer = self->handle_ == nullptr ? Result<T>(std::unexpected(Error::closed())) : body(self->handle_);
    self.reset();
    (*slot)(std::move(answer));
  });
  if (!accepted) (*slot)(std::unexpected(Error::closed()));
}

}  // namespace ostrel::kit
