#pragma once
// The worker-side router of one framed request. A line request runs as a
// document command on the connection's current database; an OSTR frame is
// served by its message type (hello, query with paging, administration,
// FLUSH PRIVILEGES, the MCP hello, remote shutdown); a WebSocket message
// goes to the WebSocket gate (websocket_gate.h). Every reply is
// appended to the request's output; nothing here touches a socket.
//
// Rights are those of the current user records: a connection that logged in
// reads its record again before a request whenever a user record changed
// anywhere (userRecordsGeneration, also moved by FLUSH PRIVILEGES), so a
// deleted user, a new password or new rights reach its open connections at
// their next request; comparing the generation is all an unchanged one
// costs.
//
// Rights: with the server's authentication switch off, a connection starts
// authenticated with full rights, on databases without users only (and not
// at all once the served database has users). Every request but the hello needs an
// authenticated connection with a non-zero capability word; a query needs
// bit 1 for writing steps and bit 2 for drop. Line requests need an
// authenticated connection too: the line protocol has no hello, so it
// serves only while authentication is off.
//
// Administration: remote shutdown and FLUSH PRIVILEGES act on the whole
// server and need a server administrator (isServerAdministrator). An
// administration command needs the administer bit on the database it acts
// on; a database without users (or not yet made) is managed by the server
// administrators alone. The MCP hello needs the administer bit on the
// database it names, the same way. A login request ends the connection's
// earlier login; only its success gives a new one.
//
// Thread safety: runs on a worker. The per-connection state is touched only
// by the one request in flight for that connection.

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/server/known_passwords.h"
#include "engine/server/request_framing.h"
#include "engine/server/request_script.h"
#include "engine/storage/registry.h"

namespace ostrel {

struct AdminReplyChannel;  // admin_executor.h

enum class RequestProtocol : std::uint8_t { line = 0, webSocket = 1, ostr = 2 };

enum class AuthState : std::uint8_t { fresh = 0, challenged = 1, authenticated = 2 };

// The credentials a connection logged in with, and the database that
// accepted them. The password stays in memory (wiped when the connection
// goes) so that the same user can be looked up on another database.
struct SessionLogin {
  SessionLogin(std::string_view user, std::string_view password, std::string_view database)
      : user(user), password(password), database(database) {}
  ~SessionLogin();
  SessionLogin(const SessionLogin&) = delete;
  SessionLogin& operator=(const SessionLogin&) = delete;
  std::string user;
  std::string password;
  std::string database;
  // The stored record the password was last checked against (users.h).
  std::string record;
};

// The rights a login's credentials were found to hold on another database
// (0: refused), the user's stored record there they were checked against
// (empty: no such user) and the userRecordsGeneration() when that record
// was last read.
struct RightsElsewhere {
  std::string database;
  std::string record;
  std::uint32_t rights = 0;
  std::uint64_t generation = 0;
};

// What a connection carries from one request to the next.
struct ConnectionSession {
  explicit ConnectionSession(Registry& registry) : selection(registry) {}
  DatabaseSelection selection;  // the line protocol's current database
  // The rights on the login's database, or, without a login, the rights
  // the connection was given when it was accepted.
  std::uint32_t capabilities = 0;
  AuthState authState = AuthState::fresh;
  std::unique_ptr<SessionLogin> login;
  // userRecordsGeneration() when the login's rights were last checked.
  std::uint64_t usersGeneration = 0;
  // The login's rights on other databases, each checked once for the
  // connection's life: a refused one costs no second check while the
  // user's record there stays the one it was checked against.
  std::vector<RightsElsewhere> rightsElsewhere;
  bool originExternal = true;  // cleared by the MCP hello
  // A WebSocket message answered with the authentication challenge, run
  // once the connection authenticates (at most one is held).
  std::optional<std::string> parkedMessage;
};

// The name a login's failures are counted under: the database and the
// user (a database name never holds a NUL).
std::string loginAccount(std::string_view database, std::string_view user);

// How a password check may go on (LoginThrottle).
enum class LoginGate : std::uint8_t {
  open,          // check it
  addressWaits,  // this address failed for this account: its wait holds, or a check is under way
  accountBound,  // the account is at its bound and this address never logged in to it
};

// Failed logins, kept per client address and account (the server counts
// an IPv6 client by its /64; an account is a user of a database,
// loginAccount), and per account whatever the address:
//
// - After a failure for an account from an address, the next check of
//   that account from that address waits a delay that doubles with each
//   further failure up to a cap; meanwhile, and while one of its checks is
//   under way, its logins are refused unchecked. Other accounts from that
//   address are not held back, and a success clears only that account's
//   failures from that address.
// - Every failure of an account counts against it, from any address; the
//   count falls by one every accountDecay. At accountLimit failures, checks
//   of the account from addresses it never logged in from are refused
//   unchecked; an address it logged in from since the start (the last
//   kPlacesPerAccount of them) is checked as before.
//
// Keeps at most `capacity` address-and-account pairs and as many accounts:
// a newcomer in a full table takes the place of one whose delay ended (or
// whose count fell to nothing), if one has; while none has, newcomers share
// one entry of their own, so no flood of fresh names can wipe a delay or a
// count that still holds.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultCapacity = 65536;
  static constexpr std::size_t kPlacesPerAccount = 16;
  static constexpr std::uint32_t kDefaultAccountLimit = 100;
  static constexpr std::chrono::milliseconds kDefaultAccountDecay{36'000};
  LoginThrottle(std::chrono::milliseconds firstDelay, std::chrono::milliseconds maxDelay,
                std::size_t capacity = kDefaultCapacity, std::uint32_t accountLimit = kDefaultAccountLimit,
                std::chrono::milliseconds accountDecay = kDefaultAccountDecay) noexcept
      : firstDelay_(firstDelay),
        maxDelay_(maxDelay),
        capacity_(std::max<std::size_t>(capacity, 1)),
        accountLimit_(std::max<std::uint32_t>(accountLimit, 1)),
        accountDecay_(accountDecay) {}
  // Whether a login of `account` from `address` may be checked now.
  LoginGate gate(std::string_view address, std::string_view account);
  // The same, and when open the check is under way: an address with
  // failures for the account then gets no other check of it until failed,
  // succeeded or ended says how it went.
  LoginGate beginCheck(std::string_view address, std::string_view account);
  bool mayTry(std::string_view address, std::string_view account = {}) {
    return gate(address, account) == LoginGate::open;
  }
  bool beginTry(std::string_view address, std::string_view account = {}) {
    return beginCheck(address, account) == LoginGate::open;
  }
  // The delay runs from `answered`, when the refusal reaches the client
  // (the server holds refusals back: RequestContext::refusalAnsweredAt),
  // or from now when that is later.
  void failed(std::string_view address, std::string_view account = {}, Clock::time_point answered = {});
  // Clears the pair and makes `address` a place the account logged in from.
  void succeeded(std::string_view address, std::string_view account = {});
  void ended(std::string_view address, std::string_view account = {});  // a check that could not be made
  // True when the address has failed logins on record, for any account.
  bool hasFailed(std::string_view address);
  // Address-and-account pairs kept (for tests).
  std::size_t size();
  // The account's failures as they count now (for tests and probes).
  std::uint32_t accountFailures(std::string_view account);

 private:
  struct Entry {
    std::uint32_t failures = 0;
    bool checking = false;
    Clock::time_point notBefore;
    std::multimap<Clock::time_point, std::string>::iterator byTime;
  };
  struct Account {
    std::uint32_t failures = 0;
    Clock::time_point since;  // when the count last fell, or grew from nothing
    std::multimap<Clock::time_point, std::string>::iterator byClear;
  };
  struct Places {
    std::vector<std::string> addresses;  // most recent last
    std::list<std::string>::iterator age;
  };
  void note(std::uint32_t& failures, Clock::time_point& notBefore, Clock::time_point now) const;
  LoginGate gate(std::string_view address, std::string_view account, bool begin);
  // Under the mutex: the account's count after its decay up to `now`.
  std::uint32_t decayed(Account& account, Clock::time_point now) const;
  Clock::time_point clearAt(const Account& account) const;
  void countAccountFailure(const std::string& account, Clock::time_point now);
  bool trusted(const std::string& account, std::string_view address) const;
  void forgetPair(std::unordered_map<std::string, Entry>::iterator found);
  std::chrono::milliseconds firstDelay_;
  std::chrono::milliseconds maxDelay_;
  std::size_t capacity_;
  std::uint32_t accountLimit_;
  std::chrono::milliseconds accountDecay_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;        // by pairKey
  std::multimap<Clock::time_point, std::string> byTime_;  // each kept pair by the end of its delay
  std::unordered_map<std::string, std::size_t> pairsPerAddress_;
  // The shared entry of pairs that found the table full.
  std::uint32_t overflowFailures_ = 0;
  Clock::time_point overflowNotBefore_{};
  std::unordered_map<std::string, Account> accounts_;
  std::multimap<Clock::time_point, std::string> byClear_;  // each kept account by when its count falls to nothing
  Account overflowAccount_;                                // of accounts that found the table full
  std::unordered_map<std::string, Places> places_;
  std::list<std::string> placesByAge_;  // accounts with places, least recently logged in to first
};

// The warning lines of failed logins: each with the user name and the
// client's address, at most kLinesPerSecond a second; the failures past
// that are counted, and the count is said in a line of its own once the
// second is over (by the next failure or by flush, which the server calls
// now and then).
class FailedLoginLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kLinesPerSecond = 20;
  // Logs "<failure> (user '<user>' from <address>)", `detail` after a
  // comma inside the brackets when given.
  void note(std::string_view failure, std::string_view user, std::string_view address, std::string_view detail = {},
            Clock::time_point now = Clock::now());
  void flush(Clock::time_point now = Clock::now());

 private:
  void sayLeftOut(Clock::time_point now);  // under the mutex
  std::mutex mutex_;
  Clock::time_point windowStart_{};
  std::uint32_t linesInWindow_ = 0;
  std::uint64_t leftOut_ = 0;
};

struct RequestContext {
  Registry& registry;
  ConnectionSession& session;
  // The server's authentication switch, shared by its connections.
  std::atomic<bool>& authRequired;
  std::string_view defaultDatabase;
  const std::atomic<std::uint8_t>* cancel = nullptr;
  RequestScriptRunner runner = &runRequestScript;
  // Of a WebSocket request: whether the message was text or binary.
  WebSocketOpcode webSocketOpcode = WebSocketOpcode::binary;
  // The server's failed-login record and the client's address in it
  // (none: logins are not throttled).
  LoginThrottle* loginThrottle = nullptr;
  std::string_view clientAddress{};
  // Where failed logins are logged (none: with the deduplicated warnings),
  // and the client's address as the lines show it.
  FailedLoginLog* failedLogins = nullptr;
  std::string_view clientText{};
  // Set for logins the server runs: a WebSocket message held for
  // authentication is left in the session for the caller to run as a
  // request of its own, not run with the login.
  bool parkedRunsLater = false;
  // The passwords that logged in since the server started (none: every
  // login derives).
  KnownPasswords* knownPasswords = nullptr;
  // The first pass of a login, on the workers that serve connections: only
  // the password that logged in before is let in here; any other, known to
  // differ or not known, is neither refused nor derived. The request then
  // writes nothing and changes nothing but the end of the connection's
  // earlier login, sets loginDeferred, and the server runs it again on its
  // login workers.
  bool knownPasswordsOnly = false;
  // Set for requests the server runs on the workers that serve
  // connections: a look-up of the login's rights on another database that
  // needs a password derivation is not made there. The request then
  // writes nothing that counts (its output is dropped), rightsDeferred
  // names the database, and the server makes the look-up on its login
  // workers (lookUpRightsElsewhere) before it runs the request again.
  bool deferRightsDerivation = false;
  // When a refusal of this login is answered (the server holds refusals
  // back); the address's wait after a failure runs from then.
  std::chrono::steady_clock::time_point refusalAnsweredAt{};
  // What the server reads once the request ran.
  mutable bool loginDeferred = false;
  mutable bool loginFailed = false;  // a login or a rights look-up was refused (noteFailedLogin)
  mutable std::string rightsDeferred{};  // the database of a deferred rights look-up
  // The account (loginAccount) of a deferred login or rights look-up: the
  // server bounds the derivations each account has under way.
  mutable std::string deferredAccount{};
};

// How a login's password check ended.
struct LoginCheck {
  enum class Outcome : std::uint8_t { accepted, refused, deferred };
  Outcome outcome = Outcome::refused;
  std::uint32_t capabilities = 0;  // of an accepted login
};

// Checks a login's password, under the throttle, and records the login on
// `database` when it matches. Refused while the throttle holds the account
// back for this address (its wait, or the account's bound; the password is
// then not looked at) or when the password does not match, both logged as
// `failure` (noteFailedLogin). A password known from
// an earlier login is checked without a derivation (KnownPasswords);
// another one is derived. On a first pass (knownPasswordsOnly) only the
// known password is let in; every other is deferred. A derived match is
// remembered.
Result<LoginCheck> checkLogin(const RequestContext& context, StorageBackend& store, std::string_view user,
                              std::string_view password, std::string_view database, std::string_view failure);

// On a login worker: looks up the rights of the connection's login on
// `database` (a rights look-up deferred by a request), deriving when it
// must, and keeps them in the session. Every check of the credentials
// against another database is a login on that database: under the same
// throttle, logged with the address when refused (noteFailedLogin), a
// refusal counted against the account. Fails with the error of a check
// that could not be made (nothing is then kept).
Result<void> lookUpRightsElsewhere(const RequestContext& context, std::string_view database);

// Logs a failed login of `user` on the context's FailedLoginLog (a plain
// warning without one) and marks the request's login as refused.
// `failure` names the path ("OSTR auth failure").
void noteFailedLogin(const RequestContext& context, std::string_view failure, std::string_view user,
                     std::string_view detail = {});

// Every login request ends the connection's earlier login first, so that
// a refused one leaves no rights behind: the connection then has what a
// connection accepted now would have (the open grant of a server without
// authentication, else nothing; one challenged for credentials stays so).
void endLogin(const RequestContext& context);

// Whether the request asks for a login (an OSTR hello, plain or inside a
// WebSocket message, or a Gremlin "authentication" request): the server
// checks those against the known passwords first and derives on its login
// workers only when it must, apart from the requests of connections
// that have logged in.
bool isLoginRequest(RequestProtocol protocol, std::string_view request) noexcept;

// Before each request of a connection that logged in: when a user record
// changed since its rights were last checked, reads its record again. The
// same record keeps the rights; a changed one is checked with the login's
// password (one derivation) and gives its rights; a missing record, a
// password that no longer matches or a database that is gone ends the
// login (the connection must log in again).
void refreshLogin(const RequestContext& context);

enum class DispatchAction : std::uint8_t { none, closeAfterWrite, stopServer };

// With an error the caller discards the output and sends the generic error
// line instead (formatErrorLine), on OSTR connections too.
struct DispatchOutcome {
  Error error = Error::None;
  DispatchAction action = DispatchAction::none;
};

DispatchOutcome dispatchRequest(const RequestContext& context, RequestProtocol protocol, std::string_view request,
                                std::string& output);

// True when the named directory under the data folder holds a database. A
// request that is not yet trusted (a hello) may only look at such a one:
// opening anything else would create a database in it.
bool holdsDatabase(Registry& registry, std::string_view name);

// Whether the database holds at least one user (one that cannot be read is
// taken to have users; a missing one has none).
bool databaseHasUsers(Registry& registry, std::string_view database);

// Whether a connection gets in without a login: the server's
// authentication switch is off and the served database has no user.
bool openAccess(const RequestContext& context);

// A connection let in without a login loses that grant once the served
// database has users: it then logs in like any other. Called before each
// request.
void settleOpenAccess(const RequestContext& context);

// Records a successful login: its rights on `database`, its credentials,
// the record they were checked against and the generation of the user
// records read before the check (0: the current one).
void recordLogin(ConnectionSession& session, std::string_view user, std::string_view password,
                 std::string_view database, std::uint32_t capabilities, std::string record = {},
                 std::uint64_t usersGeneration = 0);

// The connection's rights on `database`. Without a login: the rights it was
// given, or 0 on a database that has users. With one: its rights on the
// login's database there; on another database with users those of the same
// user and password there, or 0 where that user does not exist, where the
// throttle refuses the check or where it is deferred
// (deferRightsDerivation); on a database without users its rights on the
// served database when those make it a server administrator, else 0; 0
// where `database` holds no database. A check on another database is a
// login there (lookUpRightsElsewhere), made once for the connection's life
// while the user's record there stays the same.
std::uint32_t rightsOn(const RequestContext& context, std::string_view database);

// Whether the connection administers the whole server (remote shutdown,
// FLUSH PRIVILEGES, databases without users): one let in without a login
// while the server lets connections in so (openAccess), or a login whose
// user holds the administer bit on the served database.
bool isServerAdministrator(const RequestContext& context);

// Whether the connection may administer `database`: the administer bit on
// it when it has users; a server administrator when it has none or does
// not exist yet.
bool mayAdministerOn(const RequestContext& context, std::string_view database);

// Whether an administration request that arrived naming `database` may
// run: mayAdministerOn the database the command acts on ("db_name"); a
// command that names none (list_databases) or does not parse, on
// `database`.
bool mayRunAdminCommand(const RequestContext& context, std::string_view database, std::string_view command);

// Runs an administration request that mayRunAdminCommand let through, with
// what the caller may reach: a server administrator the whole exchange
// folder and every database in a listing; anyone else the room of the
// database the command acts on (AdminFileScope::databaseRoom) and, in a
// listing, only the databases where he is known to hold rights: his
// login's, and those where his rights were already looked up (rightsOn).
// Neither choice checks a password.
Result<void> runAdminRequest(const RequestContext& context, std::string_view command, const AdminReplyChannel& reply);

// Why an OSTR query on `database` is refused, or None with the rights it
// runs with: Unauthorized without bit 0 there, DatabaseNotFound for a
// database that does not exist and that the connection may not create
// (creating one is a server administrator's).
Error ostrQueryRefusal(const RequestContext& context, std::string_view database, std::uint32_t& rights);

// {"status":"error","message":"<message>"} and a line feed: the generic
// error line and, with "server busy (597)", the busy line.
void appendErrorLine(std::string& out, std::string_view message);

}  // namespace ostrel
