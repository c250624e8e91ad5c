/*
 * Dials a server on a dedicated thread and wraps the resulting handle in an object whose client
 * calls all become jobs on that thread. open() chains two races against a timer, each settled by a
 * OnceResume: first the dial, then the confirmServer() probe, which takes the ordinary
 * adminCommand() path. Because only jobs touch the handle, it needs no lock. close() queues behind
 * earlier jobs, then nulls the handle and stops the thread.
 */
#include "kit/engine/remote_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cassert>
#include <fmt/format.h>

#include "kit/engine/one_shot.h"
#include "kit/text/utf8.h"

namespace ostrel::kit {
namespace {

std::chrono::steady_clock::duration toSteady(std::chrono::duration<double> limit) {
  // A negative limit becomes zero, so the timer is due at once.
  if (limit.count() < 0) limit = std::chrono::duration<double>(0);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

bool usesTls(const RemoteOptions& options) {
  switch (options.security) {
    case RemoteSecurity::tls: return true;
    case RemoteSecurity::unencrypted: return false;
    case RemoteSecurity::automatic: return !RemoteConnection::isLoopbackHost(options.host);
  }
  // Reached only by a value outside the enumerators, which then gets TLS.
  return true;
}

std::string refusal(std::string_view host, std::uint16_t port) {
  return fmt::format("{}:{} is not an OstrelDB server (it did not answer like one)", host, port);
}

// Overwrites a secret before its memory goes back to the allocator.
void wipe(std::optional<std::string>& secret) {
  if (!secret) return;
  // A plain memset could be dropped as a dead store, since reset() discards the string right
  // after.
  explicit_bzero(secret->data(), secret->size());
  secret.reset();
}

}  // namespace

bool RemoteConnection::isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string RemoteConnection::address(const RemoteOptions& options) {
  if (!usesTls(options)) return fmt::format("tcp://{}:{}", options.host, options.port);
  const bool ipv6 = options.host.find(':') != std::string::npos;
  return ipv6 ? fmt::format("wss://[{}]:{}/gremlin", options.host, options.port)
              : fmt::format("wss://{}:{}/gremlin", options.host, options.port);
}

void RemoteConnection::open(RemoteOptions options, Completion<std::shared_ptr<RemoteConnection>> done,
                            const EngineApi& api) {
  auto thread = EngineThread::start("ostrel.remote");
  if (!thread) return done(std::unexpected(Error::connectionFailed("ThreadSpawnFailed")));
  const std::string url = address(options);
  const bool encrypted = usesTls(options);
  const auto limit = options.handshakeTimeout;

  using Dialed = Result<ostreldb_remote*>;
  // Runs once, on the dialling thread or the timer's. The host is copied, not moved, because the
  // refusal text below still reads it; api is held by reference and must outlive the connection.
  auto once = std::make_shared<OnceResume<Dialed>>(
      [thread, &api, limit, encrypted, host = options.host, port = options.port,
       done = std::move(done)](Dialed dialed) mutable {
        if (!dialed) {
          thread->stop();
          return done(std::unexpected(std::move(dialed.error())));
        }
        std::shared_ptr<RemoteConnection> connection(
            new RemoteConnection(std::move(host), port, encrypted, thread, *dialed, api));
        // The probe gets a fresh limit: with the default 10 seconds, open() may take about 20. On
        // failure confirmServer() has already called close(), so dropping the connection here
        // satisfies the destructor's assertion.
        connection->confirmServer(limit, [connection, done = std::move(done)](Result<void> confirmed) mutable {
          if (!confirmed) return done(std::unexpected(std::move(confirmed.error())));
          done(std::move(connection));
        });
      });

  // A new thread always accepts its first job.
  (void)thread->submit([once, &api, url, username = std::move(options.username),
                        password = std::move(options.password),
                        authDatabase = std::move(options.authDatabase)]() mutable {
    ostreldb_remote* handle = api.remoteOpen(url.c_str(), username ? username->c_str() : nullptr,
                                             password ? password->c_str() : nullptr, authDatabase.c_str());
    wipe(password);
    if (handle == nullptr) {
      once->resume(std::unexpected(Error::connectionFailed(repairUtf8(api.remoteError()))));
      return;
    }
    // The time limit won: this handle is never used.
    if (!once->resume(handle)) api.remoteClose(handle);
  });
  // Attached after the submit, so the dial may already have finished; attach() then cancels the
  // timer at once.
  once->attach(OneShotTimer::after(toSteady(limit), [once, text = refusal(options.host, options.port)] {
    once->resume(std::unexpected(Error::connectionFailed(text)));
  }));
}

RemoteConnection::~RemoteConnection() {
  // The handle is released by the job close() queues, not here.
  assert(closeCalled_.load() && "RemoteConnection released without close()");
}

std::string RemoteConnection::refusalText() const { return refusal(host_, port_); }

void RemoteConnection::confirmServer(std::chrono::duration<double> limit, Completion<void> done) {
  auto once = std::make_shared<OnceResume<bool>>(
      [self = shared_from_this(), done = std::move(done)](bool confirmed) mutable {
        // The caller must hold the last reference once told, or a release right after the
        // handshake would run the destructor here, on whichever thread resumed.
        if (confirmed) {
          self.reset();
          return done({});
        }
        // The close job waits behind a probe that may still be running, while the caller hears of
        // the failure now.
        self->close();
        done(std::unexpected(Error::connectionFailed(self->refusalText())));
      });
  adminCommand("list_databases", nlohmann::json::object(), [once](Result<std::optional<std::string>> reply) {
    // An error reply is still this product's reply format.
    once->resume(reply.has_value() || reply.error().kind() == Error::Kind::adminFailed);
  });
  once->attach(OneShotTimer::after(toSteady(limit), [once] { once->resume(false); }));
}

void RemoteConnection::query(std::string script, std::string database, Completion<std::string> done) {
  // Capturing a bare this is enough: onThread() holds a shared reference until the body has
  // returned.
  onThread<std::string>(
      [this, script = std::move(script), database = std::move(database)](ostreldb_remote* handle) {
        char* answer = api_.remoteQuery(handle, database.c_str(), script.c_str());
        if (answer == nullptr) {
          return Result<std::string>(std::unexpected(Error::connectionFailed(repairUtf8(api_.remoteError()))));
        }
        // The client allocated the answer, so it is copied first and then given back through the
        // client's own free.
        std::string copy = repairUtf8(answer);
        api_.free(answer);
        return queryAnswer(std::move(copy));
      },
      std::move(done));
}

void RemoteConnection::adminCommand(std::string command, nlohmann::json arguments,
                                    Completion<std::optional<std::string>> done) {
  // Refused before any job is made, so done runs on the caller's thread.
  if (command == "export_file" || command == "import_ndjson") {
    return done(std::unexpected(Error::adminFailed(
        "Export and import are not available through a remote connection: the file would be on the server's "
        "machine.")));
  }
  // The request is built here, on the caller's thread, so the job does not depend on command or
  // arguments.
  onThread<std::optional<std::string>>(
      [this, request = adminRequest(command, arguments)](ostreldb_remote* handle) {
        char* reply = api_.remoteAdmin(handle, request.c_str());
        if (reply == nullptr) {
          return Result<std::optional<std::string>>(
              std::unexpected(Error::connectionFailed(repairUtf8(api_.remoteError()))));
        }
        std::string copy = repairUtf8(reply);
        api_.free(reply);
        return adminReply(copy);
      },
      std::move(done));
}

void RemoteConnection::close(std::move_only_function<void()> done) {
  closeCalled_.store(true);
  // Shared because either the job or, if the thread refuses it, the last line below must call
  // done.
  auto slot = std::make_shared<std::move_only_function<void()>>(std::move(done));
  const bool accepted = thread_->submit([self = shared_from_this(), slot] {
    // A second close() accepted before the thread stops finds null here and skips the release;
    // operations queued in between fail with closed for the same reason.
    if (self->handle_ != nullptr) {
      self->api_.remoteClose(self->handle_);
      self->handle_ = nullptr;
    }
    self->thread_->stop();
    if (*slot) (*slot)();
  });
  if (!accepted && *slot) (*slot)();
}

}  // namespace ostrel::kit
