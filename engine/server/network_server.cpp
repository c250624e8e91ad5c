#include "engine/server/network_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <new>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/server/frame_sinks.h"
#include "engine/server/known_passwords.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/request_dispatch.h"
#include "engine/server/request_framing.h"
#include "engine/server/tls_config.h"
#include "engine/storage/database_name.h"
#include "engine/storage/user_capabilities.h"

namespace ostrel {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using TlsStream = asio::ssl::stream<Socket&>;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::string_view kBusyMessage = "server busy (597)";
constexpr auto kSweepPeriod = std::chrono::milliseconds(50);

Error socketError(const ErrorCode& ec) {
  if (ec == asio::error::address_in_use) return Error::AddressInUse;
  if (ec == asio::error::address_family_not_supported) return Error::AddressFamilyNotSupported;
  if (ec.value() == EADDRNOTAVAIL) return Error::AddressNotAvailable;
  if (ec.category() == boost::system::system_category()) return errorFromErrno(ec.value());
  return Error::Unexpected;
}

bool isLoopback(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return false;
}

struct Connection;

// The peer's address key and its text.
std::pair<std::string, std::string> peerAddress(Socket& socket, bool loopbackApart) {
  ErrorCode ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto* raw = reinterpret_cast<const sockaddr*>(remote.data());
  return {clientAddressKey(raw, loopbackApart), clientAddressText(raw)};
}

}  // namespace

std::string clientAddressText(const sockaddr* raw) {
  char text[INET6_ADDRSTRLEN] = {};
  int family = raw->sa_family;
  const void* bytes = nullptr;
  if (family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(raw)->sin_addr;
  if (family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr;
    bytes = &v6;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      family = AF_INET;  // shown as the IPv4 address it is
      bytes = reinterpret_cast<const char*>(&v6) + 12;
    }
  }
  if (bytes == nullptr || ::inet_ntop(family, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

std::string clientAddressKey(const sockaddr* raw, bool loopbackApart) {
  auto fromV4 = [loopbackApart](const char* bytes) {
    if (!loopbackApart && static_cast<unsigned char>(bytes[0]) == 127) return std::string("\x7f\0\0\x01", 4);
    return std::string(bytes, 4);
  };
  if (raw->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(raw);
    return fromV4(reinterpret_cast<const char*>(&v4->sin_addr));
  }
  if (raw->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(raw);
    const char* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return fromV4(bytes + 12);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return std::string(bytes, 16);
    return std::string(bytes, 8);
  }
  return {};
}

struct NetworkServer::Impl {
  Impl(Registry& registry, ServerSettings settings) : registry(registry), settings(std::move(settings)) {}

  // Declared first so it is destroyed last: sockets and timers belong to it.
  asio::io_context io{1};
  Registry& registry;
  ServerSettings settings;
  // Connections on the TCP port use it when set; declared before them so
  // it outlives their sessions.
  std::unique_ptr<asio::ssl::context> tls;
  std::optional<Acceptor> tcp;
  std::optional<Acceptor> local;
  bool tcpPaused = false;
  bool localPaused = false;
  std::optional<asio::steady_timer> sweep;
  std::shared_ptr<WorkerPool> pool;
  std::shared_ptr<WorkerPool> loginPool;  // logins only (ServerSettings::loginWorkers)
  // Logins from addresses with failed logins on record: one worker and a
  // queue of their own, so they never hold up the logins of other clients.
  std::shared_ptr<WorkerPool> suspectLoginPool;
  // Logins not yet answered per client address (addressKey), from their
  // arrival to their answer, a refusal's delay included; loop thread only.
  std::unordered_map<std::string, std::size_t> loginsPerAddress;
  std::size_t loginShare = 1;  // of them, the most one address may have
  FailedLoginLog failedLogins;
  std::unordered_set<std::shared_ptr<Connection>> connections;  // loop thread only
  // Connections in the order they were accepted, while they have not
  // logged in (stale entries are dropped as they are met); loop thread only.
  std::list<std::weak_ptr<Connection>> preLogin;
  // Live TCP connections per client address (addressKey); loop thread only.
  std::unordered_map<std::string, std::size_t> perAddress;
  std::uint64_t sweeps = 0;
  LoginThrottle loginThrottle{settings.loginFailureDelay, settings.loginFailureMaxDelay,
                              LoginThrottle::kDefaultCapacity, settings.accountFailureLimit,
                              settings.accountFailureDecay};
  // The derivations of each account (loginAccount) under way on the login
  // workers, and the connections whose derivation for it waits its turn;
  // loop thread only. An account with neither has no entry.
  struct AccountLane {
    std::size_t running = 0;
    std::deque<std::weak_ptr<Connection>> waiting;
  };
  std::unordered_map<std::string, AccountLane> accountLanes;
  KnownPasswords knownPasswords;
  std::atomic<std::size_t> liveCount{0};
  std::uint64_t bufferedBytes = 0;  // loop thread only
  // Bytes of the requests handed to the workers and not yet answered, past
  // the always-admitted size; loop thread only.
  std::uint64_t requestBytesInFlight = 0;
  std::atomic<bool> authRequired{false};
  bool running = true;
  std::atomic<bool> clean{true};
  std::uint16_t boundPort = 0;
  bool loopbackBind = true;
  std::uint64_t acceptFailures = 0;
  std::chrono::steady_clock::time_point lastAcceptReport{};
  std::string ownedSocketPath;  // the Unix socket this server created

  void accept(Acceptor& acceptor, bool isTcp);
  // At a cap (all connections, or those of `address`), closes the oldest
  // connection there that has not logged in and runs nothing, so that a
  // flood of connections that never log in cannot hold the last slot.
  void makeRoom(const std::string& address);
  bool closeOldestPreLogin(const std::string* address);
  // Whether a newcomer from `address` must be refused, and why.
  std::optional<std::string> admissionRefusal(const std::string& address) const;
  void armSweep();
  // Closes connections past the login or the idle time limit.
  void sweepConnections();
  // Closes the connection holding the most buffered bytes (over the cap).
  void closeLargestHolder();
  void requestStop() {
    asio::post(io, [this] { stopNow(); });
  }
  // Starts the derivations waiting for `account` while it has room.
  void pumpLane(const std::string& account);
  void stopNow();
};

namespace {

// Where a job runs: a request, or the first pass of a login (knownLogin),
// on the workers that serve connections; a login its first pass did not
// let in, and a rights look-up a request deferred (rightsLookup), on the
// login workers (suspectLogin: from an address that has failed before).
enum class JobKind : std::uint8_t { request, knownLogin, login, suspectLogin, rightsLookup };

// How a job ended: answered (its reply to be written), a login or a rights
// look-up refused (its reply held until the refusal delay), a login
// deferred to the login workers, or a request deferred for a rights
// look-up there.
enum class JobEnd : std::uint8_t { answered, refusedLogin, deferred, deferredRights };

// A derivation waiting for its account's turn (AccountLane).
struct WaitingDerivation {
  std::string request;
  RequestProtocol protocol = RequestProtocol::ostr;
  WebSocketOpcode opcode = WebSocketOpcode::binary;
  JobKind kind = JobKind::login;
  std::string database;  // of a rights look-up
};

// One accepted socket. Lives on the loop thread; a worker holds a reference
// while it runs the connection's request and touches only `session` and
// `cancel` (the session belongs to the one request in flight).
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(NetworkServer::Impl& server, Socket socket)
      : server(server), socket(std::move(socket)), session(server.registry) {}

  NetworkServer::Impl& server;
  Socket socket;
  // The TLS session over `socket` (TCP port of a TLS server); destroyed
  // before the socket it refers to.
  std::unique_ptr<TlsStream> tls;
  std::optional<asio::steady_timer> handshakeTimer;
  bool handshakeDone = false;
  ConnectionSession session;
  std::atomic<std::uint8_t> cancel{0};
  std::array<char, 65536> readBuffer;
  std::string received;
  std::size_t lineSearched = 0;  // bytes of `received` known to hold no line feed
  std::string pending;  // replies waiting for the next write
  std::string writing;  // the write in flight
  std::uint64_t accounted = 0;
  ConnectionKind kind = ConnectionKind::unknown;
  WebSocketReader webSocket;
  bool tcp = false;       // accepted on the TCP listener
  bool upgraded = false;  // the WebSocket upgrade was answered
  // The connection is past its login (as the loop last saw it: a worker
  // owns the session while a job runs): it logged in, or, let in without a
  // login, had a request answered. Until then the login time limit and the
  // pre-login byte budget hold, on every bind.
  bool loggedIn = false;
  std::size_t parkedBytes = 0;  // a WebSocket message held for authentication
  std::size_t inFlightCharge = 0;  // of the request in flight, in requestBytesInFlight
  std::string address;          // addressKey of a TCP peer, else empty
  std::string addressText;      // the TCP peer's address as logs show it, else empty
  std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastActivity = acceptedAt;
  bool firstLineSeen = false;
  bool jobInFlight = false;
  bool holdsLoginShare = false;  // the job in flight is a login counted in loginsPerAddress
  // The account whose lane holds this connection's derivation, running
  // (laneRunning) or waiting (waitingDerivation).
  std::string laneAccount;
  bool laneRunning = false;
  std::optional<WaitingDerivation> waitingDerivation;
  // A rights look-up of the request in flight was refused: its answer is
  // held as a refused login's.
  bool refusalToHold = false;
  // When the login in flight arrived, and the timer that holds its answer
  // when it was refused (answerHeld meanwhile).
  std::chrono::steady_clock::time_point loginArrivedAt{};
  std::optional<asio::steady_timer> refusalTimer;
  bool answerHeld = false;
  bool writeInFlight = false;
  bool closeAfterWrite = false;
  bool closed = false;

  void account() {
    const std::uint64_t now =
        received.size() + pending.size() + writing.size() + webSocket.heldBytes() + parkedBytes;
    server.bufferedBytes = server.bufferedBytes - accounted + now;
    accounted = now;
  }

  std::size_t receiveLimit() const {
    // Before a login only what a hello, SASL or an upgrade needs.
    if (!loggedIn) return server.settings.preLoginReceiveLimit;
    return kind == ConnectionKind::ostr || kind == ConnectionKind::grem ? kOstrReceiveLimit : kLineReceiveLimit;
  }

  // A TLS connection reads nothing before its handshake is done.
  void startTls() {
    handshakeTimer.emplace(socket.get_executor());
    handshakeTimer->expires_after(server.settings.tlsHandshakeTimeout);
    handshakeTimer->async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec || self->closed || self->handshakeDone) return;
      self->close();
    });
    tls->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const ErrorCode& ec) {
      self->handshakeDone = true;
      if (self->handshakeTimer) self->handshakeTimer->cancel();
      if (self->closed) return;
      if (ec) return self->close();
      self->startRead();
    });
  }

  void startRead() {
    auto done = [self = shared_from_this()](const ErrorCode& ec, std::size_t n) { self->onRead(ec, n); };
    if (tls) {
      tls->async_read_some(asio::buffer(readBuffer), std::move(done));
    } else {
      socket.async_read_some(asio::buffer(readBuffer), std::move(done));
    }
  }

  void onRead(const ErrorCode& ec, std::size_t n) {
    if (closed) return;
    if (ec || n == 0) return close();
    lastActivity = std::chrono::steady_clock::now();
    const std::size_t held = loggedIn ? 0 : webSocket.heldBytes() + parkedBytes;
    if (received.size() + held + n > receiveLimit()) {
      if (!loggedIn) {
        logWarning("reactor", "closing a connection that sent over {} bytes before logging in", receiveLimit());
      }
      return close();
    }
    try {
      received.append(readBuffer.data(), n);
      account();
      if (server.bufferedBytes > server.settings.maxBufferedBytes) {
        server.closeLargestHolder();
        if (closed) return;
      }
      if (kind == ConnectionKind::unknown) kind = sniffConnectionKind(received);
      if (kind != ConnectionKind::unknown) frame();
    } catch (const std::bad_alloc&) {
      // This connection goes, the server stays.
      logWarning("reactor", "closing a connection: {}", errorName(Error::OutOfMemory));
      return close();
    }
    if (!closed) startRead();
  }

  // Frames at most one request while none is in flight.
  void frame() {
    while (!jobInFlight && !closed && !closeAfterWrite) {
      if (kind == ConnectionKind::http) {
        if (!(upgraded ? frameWebSocket() : upgrade())) return;
        continue;
      }
      FramedRequest framed;
      RequestProtocol protocol = RequestProtocol::line;
      switch (kind) {
        case ConnectionKind::ostr:
        case ConnectionKind::grem:
          framed = frameOstrRequest(received);
          protocol = RequestProtocol::ostr;
          break;
        case ConnectionKind::line:
          // A long line arrives in many reads: look for its end only in
          // the bytes not searched yet.
          if (received.find('\n', lineSearched) == std::string::npos) {
            lineSearched = received.size();
            return;
          }
          framed = frameLineRequest(received);
          break;
        case ConnectionKind::http:
        case ConnectionKind::unknown:
          return;
      }
      switch (framed.status) {
        case FramedRequest::Status::incomplete:
          return;
        case FramedRequest::Status::close:
          return close();
        case FramedRequest::Status::skip:
          received.erase(0, framed.consumed);
          lineSearched = 0;
          account();
          continue;
        case FramedRequest::Status::request:
          break;
      }
      if (kind == ConnectionKind::line && !std::exchange(firstLineSeen, true) &&
          looksLikeHttpRequestLine(framed.request)) {
        logWarning("reactor", "closing a line connection that sent an HTTP request");
        return close();
      }
      queueJob(takeRequest(framed), protocol);
    }
  }

  // The framed request as a string of its own, cut from `received`. A
  // request that fills the buffer (a large line or frame that arrived
  // alone) takes the buffer itself rather than a copy of it; after a copy,
  // a buffer left mostly empty gives its memory back.
  std::string takeRequest(const FramedRequest& framed) {
    std::string request;
    if (framed.consumed == received.size() && framed.request.data() == received.data()) {
      request = std::move(received);
      request.resize(framed.request.size());
      received = std::string();
    } else {
      request.assign(framed.request);
      received.erase(0, framed.consumed);
      if (received.capacity() > readBuffer.size() && received.size() < received.capacity() / 4) {
        received.shrink_to_fit();
      }
    }
    lineSearched = 0;
    account();
    return request;
  }

  // Why an upgrade must be refused, if it must. A browser always sends
  // Origin and a driver does not, so without that check any web page could
  // drive the server; the loopback Host check keeps a page that rebinds a
  // DNS name to 127.0.0.1 out as well.
  std::optional<std::string_view> upgradeRefusal(const UpgradeHead& head) const {
    if (head.origin && !server.settings.allowWebSocketOrigin) return "the request carries an Origin header";
    if (tcp && server.loopbackBind && (!head.host || !isLoopbackHost(*head.host))) {
      return "the Host header does not name the loopback interface";
    }
    return std::nullopt;
  }

  // The HTTP upgrade head: 101 and on to frames, or 400, 426 or 403 and
  // close. True to go on framing.
  bool upgrade() {
    FramedRequest framed = frameHttpHead(received);
    if (framed.status == FramedRequest::Status::incomplete) return false;
    if (framed.status != FramedRequest::Status::request) {
      close();
      return false;
    }
    const UpgradeHead head = parseUpgradeHead(framed.request);
    auto refuse = [&](std::string_view why, std::string_view reply) {
      logWarning("reactor", "refusing a WebSocket upgrade: {}", why);
      received.clear();
      account();
      closeAfterWrite = true;
      queueOutput(reply);
      return false;
    };
    if (auto malformed = upgradeHeadRefusal(head)) return refuse(malformed->reason, malformed->reply);
    if (auto refusal = upgradeRefusal(head)) return refuse(*refusal, kUpgradeForbidden);
    std::string reply = webSocketUpgradeReply(*head.key);  // a head without a key was refused above
    std::size_t consumed = framed.consumed;
    while (consumed < received.size() && (received[consumed] == '\r' || received[consumed] == '\n')) ++consumed;
    received.erase(0, consumed);
    upgraded = true;
    queueOutput(reply);
    return true;
  }

  // One WebSocket frame: control frames are answered here, a whole message
  // becomes a job. True to go on framing.
  bool frameWebSocket() {
    using Kind = WebSocketEvent::Kind;
    const WebSocketEvent event = webSocket.next(received);
    auto consume = [&] {
      received.erase(0, event.consumed);
      account();
    };
    std::string reply;
    switch (event.kind) {
      case Kind::incomplete:
        return false;
      case Kind::fail:
        if (event.closeCode == 0) {
          close();
          return false;
        }
        received.clear();
        account();
        if (!event.closeReason.empty()) {
          logWarning("reactor", "closing a WebSocket connection ({}): {}", event.closeCode, event.closeReason);
        }
        appendWebSocketCloseFrame(reply, event.closeCode, event.closeReason);
        closeAfterWrite = true;
        queueOutput(reply);
        return false;
      case Kind::fragment:
      case Kind::pong:
        consume();
        return true;
      case Kind::ping:
        appendWebSocketPong(reply, webSocket.payload());
        consume();
        queueOutput(reply);
        return true;
      case Kind::close:
        // Answer the client's close; the connection closes once it left.
        appendWebSocketCloseFrame(reply, webSocket.payload().empty() ? 0 : kCloseNormal);
        consume();
        closeAfterWrite = true;
        queueOutput(reply);
        return false;
      case Kind::message: {
        std::string message = std::move(webSocket.payload());
        consume();
        queueJob(std::move(message), RequestProtocol::webSocket, event.opcode);
        return !jobInFlight;
      }
    }
    return false;
  }

  // Hands the request to a worker, or answers it at once: over the budget
  // of requests in flight, or with the busy line when the pool's ring is
  // full or, for a login, its address has its share of logins unanswered.
  // Everything goes to the workers that serve connections, logins too:
  // there a known user's right password gets in, in microseconds, and a
  // login is refused unchecked when its address must wait; any other
  // password goes on to the login workers (queueDerivation).
  void queueJob(std::string request, RequestProtocol protocol,
                WebSocketOpcode opcode = WebSocketOpcode::binary) {
    const std::size_t charge = request.size() > kAlwaysAdmittedRequestBytes ? request.size() : 0;
    if (charge != 0 && server.requestBytesInFlight + charge > server.settings.maxRequestBytesInFlight) {
      return refuseOverBudget(request, protocol);
    }
    jobInFlight = true;
    inFlightCharge = charge;
    server.requestBytesInFlight += charge;
    JobKind jobKind = JobKind::request;
    // A request's rights look-up on another database is a login there: a
    // refusal of it is answered after the same delay.
    loginArrivedAt = std::chrono::steady_clock::now();
    refusalToHold = false;
    if (isLoginRequest(protocol, request)) {
      if (!enterLoginShare()) {
        releaseCharge();
        jobInFlight = false;
        return rejectBusy();
      }
      jobKind = JobKind::knownLogin;
    }
    if (!submit(*server.pool, std::move(request), protocol, opcode, jobKind)) {
      leaveLoginShare();
      releaseCharge();
      jobInFlight = false;
      rejectBusy();
    }
  }

  // One address has at most loginShare logins unanswered, whichever way
  // each is checked or refused and until a refusal's delay is over, so
  // that a flood from it leaves room for the logins of others and the
  // share it holds tells nothing of how its logins were decided. True when
  // this login may take a place in it.
  bool enterLoginShare() {
    std::size_t& share = server.loginsPerAddress[address];
    if (share >= server.loginShare) {
      logWarning("reactor", "refusing a login: {} logins from its address are unanswered", share);
      return false;
    }
    ++share;
    holdsLoginShare = true;
    return true;
  }

  void leaveLoginShare() {
    if (!std::exchange(holdsLoginShare, false)) return;
    auto counted = server.loginsPerAddress.find(address);
    if (counted != server.loginsPerAddress.end() && --counted->second == 0) server.loginsPerAddress.erase(counted);
  }

  // A login that its first pass did not let in, or a rights look-up a
  // request deferred: to the login workers once its account has room
  // there (at most accountDerivations under way, the others waiting their
  // turn in order, at most loginShare of them); with the account's line
  // or the pool's queue full, the busy line.
  void queueDerivation(WaitingDerivation job, const std::string& account) {
    auto& lane = server.accountLanes[account];
    laneAccount = account;
    if (lane.running >= server.settings.accountDerivations) {
      if (lane.waiting.size() < server.loginShare) {
        waitingDerivation.emplace(std::move(job));
        lane.waiting.push_back(weak_from_this());
        return;
      }
      logWarning("reactor", "refusing a login: {} logins of its user wait for a check", lane.waiting.size());
      server.pumpLane(account);  // drops the lane when it holds nothing
      return abandonDerivation(true);
    }
    ++lane.running;
    laneRunning = true;
    if (startDerivation(job)) return;
    releaseLane();
    abandonDerivation(true);
  }

  // To the login pool: the suspect one when the address has failed before.
  bool startDerivation(WaitingDerivation& job) {
    const bool suspect = server.loginThrottle.hasFailed(address);
    WorkerPool& pool = suspect ? *server.suspectLoginPool : *server.loginPool;
    const JobKind kind = job.kind == JobKind::rightsLookup ? JobKind::rightsLookup
                         : suspect                         ? JobKind::suspectLogin
                                                           : JobKind::login;
    if (submit(pool, std::move(job.request), job.protocol, job.opcode, kind, std::move(job.database))) return true;
    logWarning("reactor", "refusing a login: {} logins are waiting", pool.queued());
    return false;
  }

  // Its turn in the account's lane (pumpLane has counted it running).
  void takeTurn() {
    laneRunning = true;
    WaitingDerivation job = std::move(*waitingDerivation);
    waitingDerivation.reset();
    if (!closed && startDerivation(job)) return;
    releaseLane();
    abandonDerivation(!closed);
  }

  // The derivation under way for this connection ended: its account's
  // lane has room for the next.
  void releaseLane() {
    if (!std::exchange(laneRunning, false)) return;
    auto lane = server.accountLanes.find(laneAccount);
    if (lane == server.accountLanes.end()) return;
    if (lane->second.running > 0) --lane->second.running;
    server.pumpLane(laneAccount);
  }

  // A login or look-up that will not run: its places given back, and the
  // busy line when `busy`.
  void abandonDerivation(bool busy) {
    waitingDerivation.reset();
    leaveLoginShare();
    releaseCharge();
    jobInFlight = false;
    if (busy && !closed) rejectBusy();
  }

  bool submit(WorkerPool& pool, std::string request, RequestProtocol protocol, WebSocketOpcode opcode,
              JobKind jobKind, std::string database = {}) {
    auto self = shared_from_this();
    return pool.submit([self, &pool, request = std::move(request), protocol, opcode, jobKind,
                        database = std::move(database)](bool cancelled) mutable {
      self->runJob(pool, request, protocol, opcode, jobKind, database, cancelled);
    });
  }

  void releaseCharge() {
    server.requestBytesInFlight -= std::exchange(inFlightCharge, 0);
  }

  // The request is dropped unrun and answered in its stream's own form;
  // the connection goes on. An OSTR frame gets the error status as a
  // string reply with its request id (and the end of the reply, for a
  // query, as every query reply ends); a WebSocket stream,
  // which cannot carry a reply without the request id inside the message,
  // is closed with 1013 and the error's name.
  void refuseOverBudget(std::string_view request, RequestProtocol protocol) {
    const std::string_view overBudget = errorName(Error::RequestBudgetExceeded);
    logWarning("reactor", "refusing a request of {} bytes: {} ({} bytes of requests in flight, limit {})",
               request.size(), overBudget, server.requestBytesInFlight,
               server.settings.maxRequestBytesInFlight);
    std::string reply;
    auto header = protocol == RequestProtocol::ostr ? parseOstrHeader(request)
                                                    : Result<OstrHeader>(fail(Error::InvalidArgument));
    if (upgraded) {
      appendWebSocketCloseFrame(reply, kCloseTryAgainLater, overBudget);
      closeAfterWrite = true;
    } else if (header) {
      ConnectionFrameSink sink(reply, false);
      (void)writeErrorStatusFrame(sink, header->requestId, overBudget);
      if (header->type == static_cast<std::uint8_t>(OstrMessageType::query)) {
        (void)writeEndFrame(sink, header->requestId);
      }
    } else {
      appendErrorLine(reply, overBudget);
    }
    queueOutput(reply);
  }

  // On a worker of `pool`. Ends by posting the reply to the loop whatever
  // happens: the connection waits for it. An allocation that fails while
  // the request runs fails the request with OutOfMemory; one that fails
  // while the reply is posted is tried again once others have given memory
  // back.
  void runJob(WorkerPool& pool, std::string& request, RequestProtocol protocol, WebSocketOpcode opcode,
              JobKind jobKind, std::string& database, bool cancelled) noexcept {
    std::string output;
    DispatchAction action = DispatchAction::none;
    JobEnd end = JobEnd::answered;
    std::string account;
    bool lookUpRefused = false;
    Error failure = Error::None;
    if (!cancelled && cancel.load(std::memory_order_acquire) == 0) {
      try {
        if (!session.selection.current()) (void)session.selection.switchDatabase(server.settings.database);
        RequestContext context{server.registry, session, server.authRequired, server.settings.database, &cancel,
                               server.settings.runner, opcode, &server.loginThrottle, address};
        context.failedLogins = &server.failedLogins;
        context.clientText = addressText;
        context.parkedRunsLater = jobKind != JobKind::request;
        context.knownPasswords = &server.knownPasswords;
        context.knownPasswordsOnly = jobKind == JobKind::knownLogin;
        context.deferRightsDerivation = jobKind == JobKind::request;
        context.refusalAnsweredAt = loginArrivedAt + server.settings.loginRefusalDelay;
        if (jobKind == JobKind::rightsLookup) {
          if (auto looked = lookUpRightsElsewhere(context, database); !looked) failure = looked.error();
          lookUpRefused = context.loginFailed;
        } else {
          DispatchOutcome outcome = dispatchRequest(context, protocol, request, output);
          action = outcome.action;
          failure = outcome.error;
          if (context.loginDeferred && failure == Error::None) {
            end = JobEnd::deferred;
            account = std::move(context.deferredAccount);
          } else if (!context.rightsDeferred.empty() && failure == Error::None) {
            // Run again once the look-up is made; what this run wrote was
            // written without the rights it needed.
            end = JobEnd::deferredRights;
            output = std::string();
            action = DispatchAction::none;
            account = std::move(context.deferredAccount);
            database = std::move(context.rightsDeferred);
            lookUpRefused = context.loginFailed;
          } else if (context.loginFailed) {
            end = JobEnd::refusedLogin;
          }
        }
      } catch (const std::bad_alloc&) {
        failure = Error::OutOfMemory;
      } catch (const std::length_error&) {
        failure = Error::OutOfMemory;
      }
      if (failure != Error::None) {
        output = std::string();
        action = DispatchAction::none;
        end = JobEnd::answered;
        try {
          appendErrorLine(output, errorName(failure));
        } catch (const std::bad_alloc&) {
        }
      }
    }
    // The request's bytes go back before the reply is posted, unless it
    // is to run again.
    std::string deferred;
    const bool again = end == JobEnd::deferred || end == JobEnd::deferredRights || jobKind == JobKind::rightsLookup;
    if (again && failure == Error::None) {
      deferred = std::move(request);
    } else {
      request = std::string();
    }
    if (pool.discardResults()) return;
    auto finished = [self = shared_from_this(), output = std::move(output), action, end, jobKind,
                     deferred = std::move(deferred), account = std::move(account), database = std::move(database),
                     lookUpRefused, protocol, opcode]() mutable {
      if (jobKind == JobKind::login || jobKind == JobKind::suspectLogin || jobKind == JobKind::rightsLookup) {
        self->releaseLane();
      }
      if (jobKind == JobKind::rightsLookup) {
        // A look-up that could not be made answers its error line.
        return self->rightsLookedUp(std::move(deferred), protocol, opcode, lookUpRefused, std::move(output));
      }
      if (end == JobEnd::deferred) {
        return self->loginDeferred(
            WaitingDerivation{std::move(deferred), protocol, opcode, JobKind::login, {}}, account);
      }
      if (end == JobEnd::deferredRights) {
        self->refusalToHold = self->refusalToHold || lookUpRefused;
        return self->rightsDeferred(
            WaitingDerivation{std::move(deferred), protocol, opcode, JobKind::rightsLookup, std::move(database)},
            account);
      }
      self->jobFinished(std::move(output), action, end == JobEnd::refusedLogin);
    };
    for (;;) {
      try {
        if (action == DispatchAction::stopServer) server.requestStop();
        asio::post(server.io, std::move(finished));  // the handler moves only once its room is allocated
        return;
      } catch (const std::bad_alloc&) {
        if (pool.discardResults()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  void loginDeferred(WaitingDerivation job, const std::string& account) {
    if (closed) {
      leaveLoginShare();
      jobInFlight = false;
      releaseCharge();
      return;
    }
    try {
      queueDerivation(std::move(job), account);
    } catch (const std::bad_alloc&) {
      logWarning("reactor", "closing a connection: {}", errorName(Error::OutOfMemory));
      leaveLoginShare();
      jobInFlight = false;
      releaseCharge();
      close();
    }
  }

  // A request that needs its login's rights on another database checked
  // with a derivation: the look-up goes to the login workers as a login
  // does, holding a place in its address's share of them.
  void rightsDeferred(WaitingDerivation job, const std::string& account) {
    if (closed) {
      jobInFlight = false;
      releaseCharge();
      return;
    }
    if (!enterLoginShare()) return abandonDerivation(true);
    try {
      queueDerivation(std::move(job), account);
    } catch (const std::bad_alloc&) {
      logWarning("reactor", "closing a connection: {}", errorName(Error::OutOfMemory));
      abandonDerivation(false);
      close();
    }
  }

  // The look-up made (its answer kept in the session): the request runs
  // again on the workers that serve connections, and a refusal holds its
  // answer.
  void rightsLookedUp(std::string request, RequestProtocol protocol, WebSocketOpcode opcode, bool refused,
                      std::string errorReply) {
    leaveLoginShare();
    refusalToHold = refusalToHold || refused;
    if (closed) {
      jobInFlight = false;
      releaseCharge();
      return;
    }
    // A look-up that could not be made (or was cancelled) answers as it ended.
    if (!errorReply.empty() || request.empty()) {
      return jobFinished(std::move(errorReply), DispatchAction::none, false);
    }
    if (!submit(*server.pool, std::move(request), protocol, opcode, JobKind::request)) {
      releaseCharge();
      jobInFlight = false;
      rejectBusy();
    }
  }

  // A refused login is answered loginRefusalDelay after it arrived, however
  // it was refused (a password known to differ, one derived, a name without
  // a user, an address that must wait), so the time of the answer tells
  // none of them apart. The wait is a timer: it holds no worker and no
  // place in a queue, and the connection frames nothing meanwhile; the
  // login keeps its place in its address's share until it is answered.
  void jobFinished(std::string reply, DispatchAction action, bool refusedLogin) {
    refusedLogin = refusedLogin || std::exchange(refusalToHold, false);
    if (!closed && refusedLogin) {
      const auto due = loginArrivedAt + server.settings.loginRefusalDelay;
      if (std::chrono::steady_clock::now() < due) {
        try {
          if (!refusalTimer) refusalTimer.emplace(server.io);
          refusalTimer->expires_at(due);
          answerHeld = true;
          auto held = [self = shared_from_this(), reply = std::move(reply), action](const ErrorCode&) mutable {
            self->answerHeld = false;
            self->answer(std::move(reply), action);
          };
          refusalTimer->async_wait(std::move(held));
          return;
        } catch (const std::bad_alloc&) {
          // Answered at once rather than not at all.
        }
      }
    }
    answer(std::move(reply), action);
  }

  void answer(std::string reply, DispatchAction action) {
    leaveLoginShare();
    jobInFlight = false;
    releaseCharge();
    if (closed) return;
    lastActivity = std::chrono::steady_clock::now();
    // The worker is done with the session: the loop may read it.
    loggedIn = session.authState == AuthState::authenticated;
    parkedBytes = session.parkedMessage ? session.parkedMessage->size() : 0;
    if (action == DispatchAction::closeAfterWrite) closeAfterWrite = true;
    try {
      queueOutput(reply);
      if (loggedIn && session.parkedMessage && !closed && !closeAfterWrite) {
        // The message held until the login, left by the login: a request
        // like any other now.
        std::string parked = std::move(*session.parkedMessage);
        session.parkedMessage.reset();
        parkedBytes = 0;
        account();
        return queueJob(std::move(parked), RequestProtocol::webSocket);
      }
      frame();
    } catch (const std::bad_alloc&) {
      logWarning("reactor", "closing a connection: {}", errorName(Error::OutOfMemory));
      close();
    }
  }

  void rejectBusy() {
    std::string line;
    // Inside a WebSocket stream the busy line would be garbage to the
    // client: it gets a close frame that asks it to come back later.
    if (upgraded) {
      appendWebSocketCloseFrame(line, kCloseTryAgainLater);
    } else {
      appendErrorLine(line, kBusyMessage);
    }
    closeAfterWrite = true;
    // Not held to the buffered-bytes cap: a refusal because the budget is
    // full must still reach the client, and it is a few bytes written once.
    pending.append(line);
    account();
    pump();
  }

  void queueOutput(std::string_view bytes) {
    pending.append(bytes);
    account();
    // Replies a client does not read count against the same cap as what
    // it sends: past it the connection goes rather than the memory.
    if (server.bufferedBytes > server.settings.maxBufferedBytes) {
      logWarning("reactor", "closing a connection: the server holds {} buffered bytes (limit {})",
                 server.bufferedBytes, server.settings.maxBufferedBytes);
      return close();
    }
    pump();
  }

  void pump() {
    if (writeInFlight || closed) return;
    if (pending.empty()) {
      if (closeAfterWrite && !jobInFlight) close();
      return;
    }
    writing.swap(pending);
    writeInFlight = true;
    auto done = [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
      self->writeInFlight = false;
      self->lastActivity = std::chrono::steady_clock::now();
      self->writing.clear();
      self->account();
      if (self->closed) return;
      if (ec) return self->close();
      self->pump();
    };
    if (tls) {
      asio::async_write(*tls, asio::buffer(writing), std::move(done));
    } else {
      asio::async_write(socket, asio::buffer(writing), std::move(done));
    }
  }

  void close() {
    if (closed) return;
    closed = true;
    cancel.store(1, std::memory_order_release);
    if (handshakeTimer) handshakeTimer->cancel();
    if (refusalTimer) refusalTimer->cancel();
    ErrorCode ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
    received.clear();
    pending.clear();
    webSocket = WebSocketReader{};
    parkedBytes = 0;
    // A login waiting its turn in its account's lane gives back its places
    // now: the lane holds it only weakly, and skips it once it is gone.
    if (waitingDerivation) abandonDerivation(false);
    account();
    if (server.connections.erase(shared_from_this()) != 0) {
      server.liveCount.fetch_sub(1);
      if (!address.empty()) {
        auto counted = server.perAddress.find(address);
        if (counted != server.perAddress.end() && --counted->second == 0) server.perAddress.erase(counted);
      }
    }
  }
};

}  // namespace

void NetworkServer::Impl::accept(Acceptor& acceptor, bool isTcp) {
  acceptor.async_accept([this, &acceptor, isTcp](const ErrorCode& ec, Socket socket) {
    if (!running) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors and the like: wait for the next sweep rather
      // than retry at once and spin.
      ++acceptFailures;
      auto now = std::chrono::steady_clock::now();
      if (now - lastAcceptReport >= std::chrono::seconds(1)) {
        logWarning("reactor", "accept failed: {} ({} since last report, {} live connections)",
                   errorName(socketError(ec)), acceptFailures, connections.size());
        lastAcceptReport = now;
        acceptFailures = 0;
      }
      (isTcp ? tcpPaused : localPaused) = true;
      return;
    }
    try {
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      if (isTcp) {
        std::tie(connection->address, connection->addressText) =
            peerAddress(connection->socket, settings.loopbackAddressesApart);
      }
      makeRoom(connection->address);
      if (auto refusal = admissionRefusal(connection->address)) {
        logWarning("reactor", "refusing a connection: {}", *refusal);
        connection->rejectBusy();
      } else {
        if (authRequired.load()) {
          connection->session.capabilities = 0;
          connection->session.authState = AuthState::fresh;
        } else {
          // Taken back by the first request once the served database has
          // users (settleOpenAccess).
          connection->session.capabilities = kCapabilityFullRights;
          connection->session.authState = AuthState::authenticated;
        }
        if (!connection->address.empty()) ++perAddress[connection->address];
        connection->tcp = isTcp;
        if (isTcp) {
          ErrorCode ignored;
          connection->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        }
        if (isTcp && tls) connection->tls = std::make_unique<TlsStream>(connection->socket, *tls);
        connections.insert(connection);
        preLogin.push_back(connection);
        liveCount.fetch_add(1);
        if (connection->tls) {
          connection->startTls();
        } else {
          connection->startRead();
        }
      }
    } catch (const std::bad_alloc&) {
      logWarning("reactor", "accept setup failed: {}", errorName(Error::OutOfMemory));
    } catch (const boost::system::system_error&) {
      logWarning("reactor", "accept setup failed: {}", errorName(Error::TlsInternal));  // no TLS session
    }
    accept(acceptor, isTcp);
  });
}

void NetworkServer::Impl::pumpLane(const std::string& account) {
  for (;;) {
    auto found = accountLanes.find(account);
    if (found == accountLanes.end()) return;
    AccountLane& lane = found->second;
    if (lane.running == 0 && lane.waiting.empty()) {
      accountLanes.erase(found);
      return;
    }
    if (lane.running >= settings.accountDerivations || lane.waiting.empty()) return;
    auto next = lane.waiting.front().lock();
    lane.waiting.pop_front();
    if (!next || !next->waitingDerivation) continue;
    if (next->closed) {
      next->abandonDerivation(false);
      continue;
    }
    ++lane.running;
    next->takeTurn();  // may count itself out again, through releaseLane
  }
}

void NetworkServer::Impl::makeRoom(const std::string& address) {
  if (!address.empty() && settings.maxConnectionsPerAddress != 0) {
    auto counted = perAddress.find(address);
    if (counted != perAddress.end() && counted->second >= settings.maxConnectionsPerAddress) {
      (void)closeOldestPreLogin(&address);
    }
  }
  if (connections.size() >= settings.maxConnections) (void)closeOldestPreLogin(nullptr);
}

bool NetworkServer::Impl::closeOldestPreLogin(const std::string* address) {
  for (auto entry = preLogin.begin(); entry != preLogin.end();) {
    auto connection = entry->lock();
    if (!connection || connection->closed || connection->loggedIn) {
      entry = preLogin.erase(entry);
      continue;
    }
    // A connection whose refused login waits out its delay runs nothing.
    const bool running = connection->jobInFlight && !connection->answerHeld;
    if (running || (address != nullptr && connection->address != *address)) {
      ++entry;
      continue;
    }
    preLogin.erase(entry);
    logInfo("reactor", "closing the oldest connection that has not logged in, to make room for a new one");
    connection->close();
    return true;
  }
  return false;
}

std::optional<std::string> NetworkServer::Impl::admissionRefusal(const std::string& address) const {
  if (connections.size() >= settings.maxConnections) {
    return fmt::format("{} live connections (limit {})", connections.size(), settings.maxConnections);
  }
  if (bufferedBytes >= settings.maxBufferedBytes) {
    return fmt::format("the server holds {} buffered bytes (limit {})", bufferedBytes, settings.maxBufferedBytes);
  }
  if (!address.empty() && settings.maxConnectionsPerAddress != 0) {
    auto counted = perAddress.find(address);
    if (counted != perAddress.end() && counted->second >= settings.maxConnectionsPerAddress) {
      return fmt::format("{} live connections from its address (limit {})", counted->second,
                         settings.maxConnectionsPerAddress);
    }
  }
  return std::nullopt;
}

void NetworkServer::Impl::sweepConnections() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Connection>> expired;
  for (const auto& connection : connections) {
    if ((connection->jobInFlight && !connection->answerHeld) || connection->closed) continue;
    if (!connection->loggedIn && now - connection->acceptedAt >= settings.loginTimeout) {
      expired.push_back(connection);
    } else if (now - connection->lastActivity >= settings.idleTimeout) {
      expired.push_back(connection);
    }
  }
  if (!expired.empty()) logInfo("reactor", "closing {} connections past the login or idle time limit", expired.size());
  for (const auto& connection : expired) connection->close();
  std::erase_if(preLogin, [](const std::weak_ptr<Connection>& entry) {
    auto connection = entry.lock();
    return !connection || connection->closed || connection->loggedIn;
  });
}

void NetworkServer::Impl::closeLargestHolder() {
  std::shared_ptr<Connection> largest;
  for (const auto& connection : connections) {
    if (!largest || connection->accounted > largest->accounted) largest = connection;
  }
  if (!largest) return;
  logWarning("reactor", "closing the connection holding {} bytes: the server holds {} buffered bytes (limit {})",
             largest->accounted, bufferedBytes, settings.maxBufferedBytes);
  largest->close();
}

void NetworkServer::Impl::armSweep() {
  sweep->expires_after(kSweepPeriod);
  sweep->async_wait([this](const ErrorCode& ec) {
    if (ec || !running) return;
    // Time limits are checked every fourth sweep (200 ms).
    if (++sweeps % 4 == 0) {
      failedLogins.flush();
      try {
        sweepConnections();
      } catch (const std::bad_alloc&) {
      }
    }
    if (tcpPaused && tcp) {
      tcpPaused = false;
      accept(*tcp, true);
    }
    if (localPaused && local) {
      localPaused = false;
      accept(*local, false);
    }
    armSweep();
  });
}

void NetworkServer::Impl::stopNow() {
  if (!running) return;
  running = false;
  pool->stop();
  loginPool->stop();
  suspectLoginPool->stop();
  for (const auto& connection : connections) connection->cancel.store(1, std::memory_order_release);
  io.stop();
}

ServerSettings ServerSettings::fromEnvironment() {
  ServerSettings settings;
  settings.maxConnections =
      envNumber("OSTRELDB_SERVER_MAX_CONNECTIONS", settings.maxConnections, 1'000'000, "server");
  settings.maxBufferedBytes =
      envNumber("OSTRELDB_SERVER_MAX_BUFFERED_BYTES", settings.maxBufferedBytes, UINT64_MAX, "server");
  settings.maxRequestBytesInFlight = envNumber("OSTRELDB_SERVER_MAX_REQUEST_BYTES_IN_FLIGHT",
                                               settings.maxRequestBytesInFlight, UINT64_MAX, "server");
  settings.maxConnectionsPerAddress = envNumber("OSTRELDB_SERVER_MAX_CONNECTIONS_PER_ADDRESS",
                                                settings.maxConnectionsPerAddress, 1'000'000, "server");
  auto milliseconds = [](const char* name, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(
        envNumber(name, static_cast<std::uint64_t>(fallback.count()), 86'400'000, "server"));
  };
  settings.loginTimeout = milliseconds("OSTRELDB_SERVER_LOGIN_TIMEOUT_MS", settings.loginTimeout);
  settings.idleTimeout = milliseconds("OSTRELDB_SERVER_IDLE_TIMEOUT_MS", settings.idleTimeout);
  settings.preLoginReceiveLimit =
      envNumber("OSTRELDB_SERVER_PRE_LOGIN_BYTES", settings.preLoginReceiveLimit, kLineReceiveLimit, "server");
  settings.loginFailureDelay = milliseconds("OSTRELDB_SERVER_LOGIN_DELAY_MS", settings.loginFailureDelay);
  settings.loginFailureMaxDelay = milliseconds("OSTRELDB_SERVER_LOGIN_MAX_DELAY_MS", settings.loginFailureMaxDelay);
  settings.loginRefusalDelay = milliseconds("OSTRELDB_SERVER_LOGIN_REFUSAL_DELAY_MS", settings.loginRefusalDelay);
  settings.loginWorkers = envNumber("OSTRELDB_SERVER_LOGIN_WORKERS", settings.loginWorkers, 64, "server");
  settings.loginQueue = envNumber("OSTRELDB_SERVER_LOGIN_QUEUE", settings.loginQueue, 1'000'000, "server");
  settings.accountFailureLimit = static_cast<std::uint32_t>(
      envNumber("OSTRELDB_SERVER_ACCOUNT_FAILURE_LIMIT", settings.accountFailureLimit, 1'000'000, "server"));
  settings.accountFailureDecay =
      milliseconds("OSTRELDB_SERVER_ACCOUNT_FAILURE_DECAY_MS", settings.accountFailureDecay);
  settings.accountDerivations =
      envNumber("OSTRELDB_SERVER_ACCOUNT_DERIVATIONS", settings.accountDerivations, 64, "server");
  settings.allowWebSocketOrigin = envFlag("OSTRELDB_ALLOW_WS_ORIGIN");
  return settings;
}

NetworkServer::NetworkServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetworkServer::~NetworkServer() {
  if (!impl_) return;
  if (!impl_->clean.load()) {
    (void)impl_.release();  // detached workers may still use it
    return;
  }
  if (impl_->pool) impl_->pool->shutdown();
  if (impl_->loginPool) impl_->loginPool->shutdown();
  if (impl_->suspectLoginPool) impl_->suspectLoginPool->shutdown();
}

namespace {

Result<void> listenOnUnixSocket(NetworkServer::Impl& server, const std::string& path) {
  if (path.size() > kMaxUnixSocketPathBytes) return fail(Error::NameTooLong);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    // Replace only a socket left behind; never remove another kind of file.
    if (!S_ISSOCK(existing.st_mode)) return fail(Error::PathAlreadyExists);
    if (::unlink(path.c_str()) != 0) return fail(errorFromErrno(errno));
  }
  asio::generic::stream_protocol::endpoint endpoint{asio::local::stream_protocol::endpoint(path)};
  ErrorCode ec;
  Acceptor& acceptor = server.local.emplace(server.io);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // No window in which another user could connect: the socket is born
    // owner-only.
    mode_t previous = ::umask(0177);
    acceptor.bind(endpoint, ec);
    ::umask(previous);
  }
  if (!ec) server.ownedSocketPath = path;
  if (!ec && ::chmod(path.c_str(), 0600) != 0) return fail(errorFromErrno(errno));
  if (!ec) acceptor.listen(1024, ec);
  if (ec) return fail(socketError(ec));
  return {};
}

}  // namespace

Result<std::unique_ptr<NetworkServer>> NetworkServer::start(Registry& registry, ServerSettings settings) {
  if (auto named = checkDatabaseName(settings.database); !named) return fail(named.error());
  ErrorCode ec;
  asio::ip::address address = asio::ip::make_address(settings.bindAddress, ec);
  if (ec) return fail(Error::InvalidIPAddressFormat);

  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(registry, std::move(settings));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  Impl& server = *impl;
  const ServerSettings& config = server.settings;
  NetworkServer result(std::move(impl));  // tears down whatever was set up on failure

  asio::generic::stream_protocol::endpoint endpoint{asio::ip::tcp::endpoint(address, config.port)};
  Acceptor& tcp = server.tcp.emplace(server.io);
  tcp.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only: SO_REUSEPORT would let another process share the port.
  if (!ec) tcp.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) tcp.bind(endpoint, ec);
  if (!ec) tcp.listen(4096, ec);
  if (ec) return fail(socketError(ec));
  auto bound = tcp.local_endpoint(ec);
  if (ec) return fail(socketError(ec));
  {
    // sin_port and sin6_port sit at the same offset.
    const auto* raw = reinterpret_cast<const sockaddr_in*>(bound.data());
    server.boundPort = ntohs(raw->sin_port);
  }
  if (config.unixSocketPath) {
    if (auto listening = listenOnUnixSocket(server, *config.unixSocketPath); !listening) {
      return fail(listening.error());
    }
  }
  if (config.certificatePath.has_value() != config.privateKeyPath.has_value()) {
    // Half a TLS configuration must not start a server in plaintext that
    // its operator believes encrypted.
    logError("server", "TLS: failed to load cert '{}' / key '{}': {}", config.certificatePath.value_or("(none)"),
             config.privateKeyPath.value_or("(none)"), errorName(Error::InvalidArgument));
    return fail(Error::InvalidArgument);
  }
  if (config.certificatePath && config.privateKeyPath) {
    auto loaded = loadServerTlsContext(*config.certificatePath, *config.privateKeyPath);
    if (!loaded) {
      logError("server", "TLS: failed to load cert '{}' / key '{}': {}", *config.certificatePath,
               *config.privateKeyPath, errorName(loaded.error()));
      return fail(loaded.error());
    }
    server.tls = std::move(*loaded);
  }

  // A server others can reach must not serve anonymous clients.
  const bool loopback = isLoopback(address);
  server.loopbackBind = loopback;
  server.authRequired.store(!loopback);
  if (loopback) {
    // Without authentication a loopback server trusts every local account,
    // and the operator must know it.
    auto backend = registry.serviceForRequest(registry.databasePath(config.database));
    if (backend && (*backend)->hasUsers()) {
      logInfo("server",
              "listening on loopback {}: every request requires a login, since database '{}' has users",
              config.bindAddress, config.database);
    } else {
      logWarning("server",
                 "listening on loopback {} without authentication: database '{}' has no user, so every local "
                 "account on this machine has full access to the databases without users (add a user to require "
                 "a login)",
                 config.bindAddress, config.database);
    }
  } else {
    auto backend = registry.serviceForRequest(registry.databasePath(config.database));
    if (backend && !(*backend)->hasUsers()) {
      logWarning("server",
                 "listening on {} requires every client to authenticate, but database '{}' has no user: no "
                 "client can log in until one is added",
                 config.bindAddress, config.database);
    }
  }

  auto pool = WorkerPool::create(config.pool);
  if (!pool) return fail(pool.error());
  server.pool = std::move(*pool);
  WorkerPool::Settings logins = config.pool;
  logins.workers = config.loginWorkers != 0
                       ? config.loginWorkers
                       : std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
  logins.capacity = std::max<std::size_t>(config.loginQueue, 1);
  server.loginShare = std::max<std::size_t>(logins.capacity / 8, 1);
  server.settings.accountDerivations = std::max<std::size_t>(server.settings.accountDerivations, 1);
  auto loginPool = WorkerPool::create(logins);
  if (!loginPool) return fail(loginPool.error());
  server.loginPool = std::move(*loginPool);
  logins.workers = 1;
  auto suspectLoginPool = WorkerPool::create(logins);
  if (!suspectLoginPool) return fail(suspectLoginPool.error());
  server.suspectLoginPool = std::move(*suspectLoginPool);
  server.sweep.emplace(server.io);
  server.armSweep();
  server.accept(tcp, true);
  if (server.local) server.accept(*server.local, false);
  logInfo("server", "listening on {}:{} ({}), unix socket {}", config.bindAddress, server.boundPort,
          server.tls ? "TLS 1.3" : "plaintext",
          config.unixSocketPath ? *config.unixSocketPath : std::string("(none)"));
  try {
    return std::unique_ptr<NetworkServer>(new NetworkServer(std::move(result.impl_)));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<void> NetworkServer::run() {
  Impl& server = *impl_;
  Error failure = Error::None;
  while (true) {
    try {
      server.io.run();
      break;
    } catch (const std::bad_alloc&) {
      // A handler that ran out of memory: the loop goes on serving (its
      // connection closes by itself at the time limits).
      logWarning("reactor", "a loop handler failed: {}", errorName(Error::OutOfMemory));
      if (!server.running) break;
    } catch (...) {
      failure = Error::Unexpected;
      break;
    }
  }
  server.stopNow();
  logInfo("server", "reactor loop stopped");
  const bool workersJoined = server.pool->shutdown();
  const bool loginWorkersJoined = server.loginPool->shutdown();
  server.clean.store(server.suspectLoginPool->shutdown() && loginWorkersJoined && workersJoined);
  if (server.clean.load()) {
    while (!server.connections.empty()) (*server.connections.begin())->close();
    ErrorCode ignored;
    if (server.tcp) server.tcp->close(ignored);
    if (server.local) server.local->close(ignored);
    if (server.sweep) server.sweep->cancel();
    struct stat existing {};
    if (!server.ownedSocketPath.empty() && ::lstat(server.ownedSocketPath.c_str(), &existing) == 0 &&
        S_ISSOCK(existing.st_mode)) {
      ::unlink(server.ownedSocketPath.c_str());
    }
  }
  if (failure != Error::None) return fail(failure);
  return {};
}

void NetworkServer::requestStop() { impl_->requestStop(); }
bool NetworkServer::clean() const noexcept { return impl_->clean.load(); }
std::uint16_t NetworkServer::port() const noexcept { return impl_->boundPort; }
std::atomic<bool>& NetworkServer::authRequired() noexcept { return impl_->authRequired; }
std::size_t NetworkServer::liveConnections() const noexcept { return impl_->liveCount.load(); }
std::size_t NetworkServer::queuedJobs() const noexcept { return impl_->pool ? impl_->pool->queued() : 0; }
std::size_t NetworkServer::queuedLogins() const noexcept {
  if (!impl_->loginPool || !impl_->suspectLoginPool) return 0;
  return impl_->loginPool->queued() + impl_->suspectLoginPool->queued();
}

}  // namespace ostrel
