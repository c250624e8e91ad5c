#pragma once
// The network server: one event-loop thread does every socket operation
// (accept, read, framing, write, close, and a 50 ms sweep), a pool of
// worker threads runs the requests. A connection has at most one request
// in flight; the worker posts the reply back to the loop, which writes it.
//
//   auto server = NetworkServer::start(registry, settings);   // listens
//   std::thread loop([&] { (*server)->run(); });                // serves
//   (*server)->requestStop();                                  // any thread
//   loop.join();  (*server)->clean();
//
// Protocols on one port (and an optional Unix socket), chosen by the first
// four bytes (request_framing.h): OSTR frames, one document command per
// line, and the HTTP upgrade to WebSocket, whose messages go to the
// WebSocket gate (websocket_gate.h).
//
// Safety: SO_REUSEADDR only (never SO_REUSEPORT); authentication starts on
// for any bind address but a loopback one (where a database with users
// still answers only logged-in requests); the Unix socket replaces only an
// existing socket (never another kind of file) and is made 0600; the login
// time limit and the pre-login byte budget hold on every bind; live
// connections and buffered bytes are capped: at a connection cap the oldest
// connection there that has not logged in makes room, else the newcomer is
// answered with the busy line and closed; accept failures (fd
// exhaustion) pause accepting until the next sweep instead of spinning.
// The requests the workers hold are bounded together (maxRequestBytesInFlight)
// and an allocation that fails while a request is served fails that request
// with OutOfMemory: the process stays.
// A WebSocket upgrade that carries an Origin header (a browser) is refused
// with 403 unless allowWebSocketOrigin is set, and on a loopback bind one
// whose Host does not name the loopback interface too.
//
// Thread safety: start, run and the destructor from the owning thread;
// requestStop, authRequired and port from any thread.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/error.h"
#include "engine/server/request_script.h"
#include "engine/server/worker_pool.h"
#include "engine/storage/registry.h"

namespace ostrel {

// The client's address as log lines show it: "127.0.0.5" (also when
// mapped into IPv6), "::1"; empty for another family.
std::string clientAddressText(const sockaddr* address);

// The client of a TCP connection as the key its limits are counted under
// (connections per address, failed logins): an IPv4 address (also when
// mapped into IPv6), the whole loopback network 127.0.0.0/8 as one unless
// `loopbackApart`, and an IPv6 address by its /64 (one site is given a /64
// and may use any address in it). Empty for another family.
std::string clientAddressKey(const sockaddr* address, bool loopbackApart = false);

struct ServerSettings {
  std::string database;     // the served database; a connection selects it first
  std::string bindAddress;  // an IPv4 or IPv6 literal
  std::uint16_t port = 0;   // 0: an ephemeral port (see port())
  std::optional<std::string> unixSocketPath;
  RequestScriptRunner runner = &runRequestScript;
  WorkerPool::Settings pool;
  // OSTRELDB_SERVER_MAX_CONNECTIONS, OSTRELDB_SERVER_MAX_BUFFERED_BYTES.
  // A newcomer is refused with the busy line while the buffered bytes are
  // over the cap; a read that passes it closes the connection holding the
  // most.
  std::size_t maxConnections = 4096;
  std::uint64_t maxBufferedBytes = 1ull << 30;
  // OSTRELDB_SERVER_MAX_REQUEST_BYTES_IN_FLIGHT: the bytes of the requests
  // the workers hold, all connections together (a worker builds several
  // times a request's size while it serves it). A request that would pass
  // it is answered RequestBudgetExceeded and not run (inside a WebSocket
  // stream: close 1013 with that name); a request of at most
  // kAlwaysAdmittedRequestBytes always runs, so a flood of large requests
  // never turns away the small ones of other clients.
  std::uint64_t maxRequestBytesInFlight = 128ull << 20;
  // OSTRELDB_SERVER_MAX_CONNECTIONS_PER_ADDRESS: live connections from one
  // client address (TCP only; 0: no cap; 127.0.0.0/8 is one address, an
  // IPv6 client counts by its /64). At it the address's oldest connection
  // that has not logged in is closed to make room; without one the
  // newcomer gets the busy line.
  std::size_t maxConnectionsPerAddress = 512;
  // OSTRELDB_SERVER_LOGIN_TIMEOUT_MS: a connection that has not logged in
  // by then is closed, so silent clients cannot hold every slot.
  std::chrono::milliseconds loginTimeout{10'000};
  // OSTRELDB_SERVER_IDLE_TIMEOUT_MS: a connection that sends nothing and
  // has nothing running or unwritten for this long is closed.
  std::chrono::milliseconds idleTimeout{3'600'000};
  // OSTRELDB_SERVER_PRE_LOGIN_BYTES: what a connection that has not logged
  // in may hold (received bytes, a WebSocket message being reassembled or
  // held for authentication): enough for a hello, SASL and an HTTP upgrade.
  std::size_t preLoginReceiveLimit = 64u << 10;
  // After a failed login from an address, its next login is refused
  // unchecked for this long, doubling with every further failure up to
  // loginFailureMaxDelay (OSTRELDB_SERVER_LOGIN_DELAY_MS and
  // OSTRELDB_SERVER_LOGIN_MAX_DELAY_MS); a success clears it.
  std::chrono::milliseconds loginFailureDelay{250};
  std::chrono::milliseconds loginFailureMaxDelay{30'000};
  // Every refused login is answered this long after it arrived
  // (OSTRELDB_SERVER_LOGIN_REFUSAL_DELAY_MS), or when its check ends if
  // that is later: a wrong password for a user who has logged in (checked
  // in microseconds), for one who has not (a derivation), a name without a
  // user (the same derivation) and a refusal of an address that must wait
  // (none) all take the same time. Kept above the time one password
  // derivation takes, about 0.3 s at 600,000 rounds on a current core. The
  // wait is a timer on the loop: it holds no thread and no queue place.
  std::chrono::milliseconds loginRefusalDelay{1'000};
  // Every login is first checked on the workers that serve connections
  // against the passwords that logged in since the server started
  // (known_passwords.h): a known user's right password gets in there and
  // waits behind no other login. Every other password goes on to login
  // workers of their own, where one known to differ is refused without a
  // derivation and the rest are derived (deliberately slow): loginWorkers
  // threads (OSTRELDB_SERVER_LOGIN_WORKERS; 0: a quarter of the cores, at
  // least 1, at most 4) and a queue of loginQueue logins waiting
  // (OSTRELDB_SERVER_LOGIN_QUEUE); a login that finds it full gets the
  // busy line, and so does one from an address that already has an eighth
  // of that many logins unanswered. Logins from addresses with failed
  // logins on record have one worker and a queue of the same length of
  // their own, so a flood of wrong passwords holds up nobody else's login;
  // such an address gets one check at a time, and while it must wait after
  // a failure its logins are refused on the spot, without a check.
  std::size_t loginWorkers = 0;
  std::size_t loginQueue = 64;
  // Every failed check of an account (a user of a database, from any
  // address: a login, or a rights look-up on another database) counts
  // against it; the count falls by one every accountFailureDecay. At
  // accountFailureLimit, logins of the account from addresses it never
  // logged in from since the start are refused unchecked; from an address
  // it logged in from they are checked as before
  // (OSTRELDB_SERVER_ACCOUNT_FAILURE_LIMIT,
  // OSTRELDB_SERVER_ACCOUNT_FAILURE_DECAY_MS; LoginThrottle).
  std::uint32_t accountFailureLimit = 100;
  std::chrono::milliseconds accountFailureDecay{36'000};
  // The derivations one account may have under way on the login workers
  // (OSTRELDB_SERVER_ACCOUNT_DERIVATIONS): its further ones wait their turn
  // in order, at most an eighth of loginQueue of them (more get the busy
  // line), so a flood on one account leaves the workers to the others.
  std::size_t accountDerivations = 1;
  // Counts every loopback address as a client of its own (clientAddressKey)
  // rather than 127.0.0.0/8 as one: for tests and probes that stand many
  // clients on 127.0.0.x. Not read from the environment.
  bool loopbackAddressesApart = false;
  // OSTRELDB_ALLOW_WS_ORIGIN=1: accept WebSocket upgrades that carry an
  // Origin header, which only browsers send (off: any web page could
  // otherwise drive the server).
  bool allowWebSocketOrigin = false;
  // With both set, every connection on the TCP port speaks TLS 1.3 with
  // this PEM certificate chain and key (tls_config.h); the Unix socket
  // stays plain. ostreldb_serve sets neither.
  std::optional<std::string> certificatePath;
  std::optional<std::string> privateKeyPath;
  // A TLS handshake not done by then closes the connection, so a client
  // that connects and stays silent cannot hold a connection slot.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};

  // The defaults with the caps, the time limits and the Origin switch read
  // from the environment.
  static ServerSettings fromEnvironment();
};

// Requests this small run whatever the budget of requests in flight holds:
// at most one per connection, so together they are bounded by the
// connection cap.
inline constexpr std::size_t kAlwaysAdmittedRequestBytes = 64u << 10;

// Longest Unix-socket path accepted (the portable sockaddr capacity).
inline constexpr std::size_t kMaxUnixSocketPathBytes = 104;

class NetworkServer {
 public:
  // Validates the settings, listens and starts the workers. Fails with
  // InvalidDatabaseName, InvalidIPAddressFormat, AddressInUse and the other
  // socket errors, NameTooLong (Unix-socket path), PathAlreadyExists (a
  // non-socket file at that path), the TLS loading errors of tls_config.h
  // (logged with both paths), SystemResources.
  static Result<std::unique_ptr<NetworkServer>> start(Registry& registry, ServerSettings settings);
  ~NetworkServer();
  NetworkServer(const NetworkServer&) = delete;
  NetworkServer& operator=(const NetworkServer&) = delete;

  // Runs the loop on the calling thread until a stop, then tears down:
  // stops the pool, cancels the running requests, waits up to the grace
  // period for the workers. Returns success after an orderly stop.
  Result<void> run();

  // Asks the loop to stop; a stop asked before run starts takes effect as
  // soon as it does.
  void requestStop();

  // True when no worker was left running at the teardown.
  bool clean() const noexcept;
  std::uint16_t port() const noexcept;
  std::atomic<bool>& authRequired() noexcept;
  std::size_t liveConnections() const noexcept;
  // Jobs waiting in the worker pool's ring.
  std::size_t queuedJobs() const noexcept;
  // Logins waiting for a login worker.
  std::size_t queuedLogins() const noexcept;

  struct Impl;

 private:
  explicit NetworkServer(std::unique_ptr<Impl> impl);
  // Released, not freed, after a teardown that left workers running:
  // they may still touch it.
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
