#include "engine/server/request_dispatch.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <new>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/documents/document_executor.h"
#include "engine/documents/document_reply.h"
#include "engine/host/admin_command.h"
#include "engine/host/admin_executor.h"
#include "engine/server/frame_sinks.h"
#include "engine/server/gremlin_websocket.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/websocket_gate.h"
#include "engine/storage/database_name.h"
#include "engine/storage/status_reply.h"
#include "engine/storage/user_capabilities.h"
#include "engine/storage/users.h"

namespace ostrel {

void appendErrorLine(std::string& out, std::string_view message) {
  out += formatErrorMessage(message);
  out += '\n';
}

bool holdsDatabase(Registry& registry, std::string_view name) { return registry.holdsDatabase(name); }

bool LoginThrottle::mayTry(std::string_view address, bool begin) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(address));
  if (found == entries_.end()) return now >= overflowNotBefore_;
  Entry& entry = found->second;
  if (now < entry.notBefore || entry.checking) return false;
  if (begin) entry.checking = true;
  return true;
}

bool LoginThrottle::mayTry(std::string_view address) { return mayTry(address, false); }

bool LoginThrottle::beginTry(std::string_view address) { return mayTry(address, true); }

bool LoginThrottle::hasFailed(std::string_view address) {
  std::lock_guard lock(mutex_);
  return entries_.contains(std::string(address));
}

void LoginThrottle::ended(std::string_view address) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(address));
  if (found != entries_.end()) found->second.checking = false;
}

void LoginThrottle::note(std::uint32_t& failures, Clock::time_point& notBefore, Clock::time_point now) const {
  failures = std::min<std::uint32_t>(failures + 1, 32);
  auto delay = firstDelay_;
  for (std::uint32_t i = 1; i < failures && delay < maxDelay_; ++i) delay *= 2;
  notBefore = now + std::min(delay, maxDelay_);
}

void LoginThrottle::failed(std::string_view address, Clock::time_point answered) {
  const auto now = std::max(Clock::now(), answered);
  std::lock_guard lock(mutex_);
  std::string key(address);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) {
      // Only an address whose delay has ended gives up its place.
      if (byTime_.empty() || byTime_.begin()->first > now) {
        note(overflowFailures_, overflowNotBefore_, now);
        return;
      }
      entries_.erase(byTime_.begin()->second);
      byTime_.erase(byTime_.begin());
    }
    found = entries_.emplace(key, Entry{}).first;
  } else {
    byTime_.erase(found->second.byTime);
  }
  Entry& entry = found->second;
  entry.checking = false;
  note(entry.failures, entry.notBefore, now);
  entry.byTime = byTime_.emplace(entry.notBefore, std::move(key));
}

void LoginThrottle::succeeded(std::string_view address) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(address));
  if (found == entries_.end()) return;
  byTime_.erase(found->second.byTime);
  entries_.erase(found);
}

std::size_t LoginThrottle::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void FailedLoginLog::sayLeftOut(Clock::time_point now) {
  if (leftOut_ != 0) {
    logEveryWarning("dispatch", fmt::format("{} further failed logins were not logged (at most {} lines a second)",
                                            leftOut_, kLinesPerSecond));
    leftOut_ = 0;
  }
  windowStart_ = now;
  linesInWindow_ = 0;
}

void FailedLoginLog::note(std::string_view failure, std::string_view user, std::string_view address,
                          std::string_view detail, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - windowStart_ >= std::chrono::seconds(1)) sayLeftOut(now);
  if (linesInWindow_ >= kLinesPerSecond) {
    ++leftOut_;
    return;
  }
  ++linesInWindow_;
  logEveryWarning("dispatch", fmt::format("{} (user '{}' from {}{}{})", failure, user, address,
                                          detail.empty() ? "" : ", ", detail));
}

void FailedLoginLog::flush(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (leftOut_ != 0 && now - windowStart_ >= std::chrono::seconds(1)) sayLeftOut(now);
}

void noteFailedLogin(const RequestContext& context, std::string_view failure, std::string_view user,
                     std::string_view detail) {
  context.loginFailed = true;
  const std::string_view address = context.clientText.empty() ? std::string_view("a local socket") : context.clientText;
  if (context.failedLogins != nullptr) {
    context.failedLogins->note(failure, user, address, detail);
  } else {
    logWarning("dispatch", "{} (user '{}' from {}{}{})", failure, user, address, detail.empty() ? "" : ", ", detail);
  }
}

Result<LoginCheck> checkLogin(const RequestContext& context, StorageBackend& store, std::string_view user,
                              std::string_view password, std::string_view database, std::string_view failure) {
  using Outcome = LoginCheck::Outcome;
  LoginThrottle* throttle = context.loginThrottle;
  if (context.loginRefused || (throttle != nullptr && !throttle->beginTry(context.clientAddress))) {
    noteFailedLogin(context, failure, user, "refused unchecked: too many failed logins from its address");
    return LoginCheck{};
  }
  auto refused = [&] {
    // Logged before the address is made to wait, so it comes before the
    // refusals that follow.
    noteFailedLogin(context, failure, user);
    if (throttle != nullptr) throttle->failed(context.clientAddress, context.refusalAnsweredAt);
    return LoginCheck{};
  };
  auto accepted = [&](std::uint32_t capabilities, std::string record, std::uint64_t generation) {
    if (throttle != nullptr) throttle->succeeded(context.clientAddress);
    recordLogin(context.session, user, password, database, capabilities, std::move(record), generation);
    return LoginCheck{Outcome::accepted, capabilities};
  };
  // Read before the record: a change during the check is met at the next request.
  const std::uint64_t generation = userRecordsGeneration();
  if (context.knownPasswords != nullptr) {
    KnownPasswordCheck known = context.knownPasswords->check(store, database, user, password);
    if (known.verdict == PasswordVerdict::matches) {
      return accepted(known.capabilities, std::move(known.record), generation);
    }
    // A password known to differ is refused where a derivation would run,
    // not on the first pass: it meets the login workers' queue as every
    // password that is not let in at once does, so whether the queue takes
    // it or turns it away busy tells nothing of the user.
    if (known.verdict == PasswordVerdict::differs && !context.knownPasswordsOnly) return refused();
  }
  if (context.knownPasswordsOnly) {
    if (throttle != nullptr) throttle->ended(context.clientAddress);
    context.loginDeferred = true;
    return LoginCheck{Outcome::deferred};
  }
  std::string record;
  auto capabilities = store.authenticateUser(user, password, &record);
  if (!capabilities) {
    if (throttle != nullptr) throttle->ended(context.clientAddress);
    return fail(capabilities.error());
  }
  if (!*capabilities) return refused();
  if (context.knownPasswords != nullptr) context.knownPasswords->remember(database, user, password, record);
  return accepted(**capabilities, std::move(record), generation);
}

bool isLoginRequest(RequestProtocol protocol, std::string_view request) noexcept {
  constexpr std::size_t kTypeOffset = 5;  // after the magic and the version
  auto ostrHello = [&] {
    return request.size() > kTypeOffset && request.starts_with(kOstrMagic) &&
           static_cast<std::uint8_t>(request[kTypeOffset]) == static_cast<std::uint8_t>(OstrMessageType::saslPlainHello);
  };
  switch (protocol) {
    case RequestProtocol::ostr:
      return ostrHello();
    case RequestProtocol::webSocket:
      return ostrHello() || isAuthenticationRequest(request);
    case RequestProtocol::line:
      return false;
  }
  return false;
}

SessionLogin::~SessionLogin() { ::explicit_bzero(password.data(), password.size()); }

void recordLogin(ConnectionSession& session, std::string_view user, std::string_view password,
                 std::string_view database, std::uint32_t capabilities, std::string record,
                 std::uint64_t usersGeneration) {
  session.capabilities = capabilities;
  session.authState = AuthState::authenticated;
  session.login = std::make_unique<SessionLogin>(user, password, database);
  session.login->record = std::move(record);
  session.usersGeneration = usersGeneration != 0 ? usersGeneration : userRecordsGeneration();
  session.rightsElsewhere.clear();
}

void endLogin(const RequestContext& context) {
  ConnectionSession& session = context.session;
  session.login.reset();
  session.rightsElsewhere.clear();
  if (openAccess(context)) {
    session.capabilities = kCapabilityFullRights;
    session.authState = AuthState::authenticated;
    return;
  }
  session.capabilities = 0;
  if (session.authState == AuthState::authenticated) session.authState = AuthState::fresh;
}

void refreshLogin(const RequestContext& context) {
  ConnectionSession& session = context.session;
  if (!session.login) return;
  const std::uint64_t generation = userRecordsGeneration();
  if (generation == session.usersGeneration) return;
  session.usersGeneration = generation;
  session.rightsElsewhere.clear();  // looked up again when next needed
  SessionLogin& login = *session.login;
  auto end = [&](std::string_view why) {
    logWarning("dispatch", "the login of user '{}' on database '{}' ended: {}", login.user, login.database, why);
    session.capabilities = 0;
    session.authState = AuthState::fresh;
    session.login.reset();
  };
  if (!holdsDatabase(context.registry, login.database)) return end("the database is gone");
  auto store = context.registry.serviceForRequest(context.registry.databasePath(login.database));
  if (!store) return end(errorName(store.error()));
  auto current = (*store)->readUserRecord(login.user);
  if (!current) return end(errorName(current.error()));
  if (!*current) return end("the user was deleted");
  if (**current == login.record) return;
  std::string record;
  auto capabilities = (*store)->authenticateUser(login.user, login.password, &record);
  if (!capabilities) return end(errorName(capabilities.error()));
  if (!*capabilities) return end("its password was changed");
  if (**capabilities != session.capabilities) {
    logInfo("dispatch", "user '{}' now has rights 0x{:x} on database '{}'", login.user, **capabilities,
            login.database);
  }
  session.capabilities = **capabilities;
  login.record = std::move(record);
}

bool databaseHasUsers(Registry& registry, std::string_view database) {
  if (!holdsDatabase(registry, database)) return false;
  auto store = registry.serviceForRequest(registry.databasePath(database));
  return !store || (*store)->hasUsers();  // one that cannot be read is taken to have users
}

bool openAccess(const RequestContext& context) {
  return !context.authRequired.load() && !databaseHasUsers(context.registry, context.defaultDatabase);
}

void settleOpenAccess(const RequestContext& context) {
  ConnectionSession& session = context.session;
  if (session.login || session.authState != AuthState::authenticated) return;
  if (openAccess(context)) return;
  session.capabilities = 0;
  session.authState = AuthState::fresh;
}

std::uint32_t rightsOn(const RequestContext& context, std::string_view database) {
  ConnectionSession& session = context.session;
  if (!session.login) {
    // Let in without a login: nothing on a database that has users.
    return databaseHasUsers(context.registry, database) ? 0 : session.capabilities;
  }
  if (database == session.login->database) return session.capabilities;
  for (const auto& [name, rights] : session.rightsElsewhere) {
    if (name == database) return rights;
  }
  if (!holdsDatabase(context.registry, database)) return 0;
  if (!databaseHasUsers(context.registry, database)) {
    // Nobody's own: the server administrators manage it, with their rights
    // on the served database. A served database without users makes no
    // login a server administrator.
    if (database == context.defaultDatabase) return 0;
    const std::uint32_t served = rightsOn(context, context.defaultDatabase);
    return mayAdminister(served) ? served : 0;
  }
  std::uint32_t rights = 0;
  auto store = context.registry.serviceForRequest(context.registry.databasePath(database));
  if (store) {
    auto word = (*store)->authenticateUser(session.login->user, session.login->password);
    if (word && *word) rights = **word;
  }
  // A connection naming ever new databases gets no more memory than this.
  constexpr std::size_t kRememberedDatabases = 16;
  if (session.rightsElsewhere.size() >= kRememberedDatabases) {
    session.rightsElsewhere.erase(session.rightsElsewhere.begin());
  }
  session.rightsElsewhere.emplace_back(std::string(database), rights);
  return rights;
}

bool isServerAdministrator(const RequestContext& context) {
  const ConnectionSession& session = context.session;
  if (session.authState != AuthState::authenticated) return false;
  if (!session.login) return mayAdminister(session.capabilities) && openAccess(context);
  return mayAdminister(rightsOn(context, context.defaultDatabase));
}

bool mayAdministerOn(const RequestContext& context, std::string_view database) {
  if (databaseHasUsers(context.registry, database)) return mayAdminister(rightsOn(context, database));
  return isServerAdministrator(context);
}

bool mayRunAdminCommand(const RequestContext& context, std::string_view database, std::string_view command) {
  auto parsed = parseAdminCommand(command);
  // A command is checked on the database it acts on, whatever database the
  // request came through; a listing of the databases (and a request that
  // does not parse, which the executor answers as such) on that one.
  if (parsed && parsed->hasDatabaseName()) return mayAdministerOn(context, parsed->dbName);
  return mayAdministerOn(context, database);
}

Result<void> runAdminRequest(const RequestContext& context, std::string_view command, const AdminReplyChannel& reply) {
  auto parsed = parseAdminCommand(command);  // one that does not parse is answered so by the executor
  AdminFileScope files = AdminFileScope::exchangeFolder;
  std::function<bool(std::string_view)> listed;
  if (parsed && (parsed->takesFile() || parsed->kind == AdminCommandKind::listDatabases) &&
      !isServerAdministrator(context)) {
    files = AdminFileScope::databaseRoom;
    listed = [&context](std::string_view database) { return rightsOn(context, database) != 0; };
  }
  return executeAdminCommand(context.registry, command, reply, files, listed);
}

Error ostrQueryRefusal(const RequestContext& context, std::string_view database, std::uint32_t& rights) {
  rights = rightsOn(context, database);
  if (context.registry.findService(database) || holdsDatabase(context.registry, database)) {
    return mayRunGremlin(rights) ? Error::None : Error::Unauthorized;
  }
  // A query on a database that does not exist creates it.
  const bool mayCreate = checkDatabaseName(database) && mayRunGremlin(rights) && isServerAdministrator(context);
  return mayCreate ? Error::None : Error::DatabaseNotFound;
}

namespace {

bool authenticated(const ConnectionSession& session) {
  return session.authState == AuthState::authenticated && session.capabilities != 0;
}

DispatchOutcome fromWrite(Result<void> written) {
  return {written ? Error::None : written.error(), DispatchAction::none};
}

DispatchOutcome dispatchLine(const RequestContext& context, std::string_view line, std::string& output) {
  auto unauthorized = [&] {
    logWarning("dispatch", "Unauthorized request attempt on line stream");
    std::string reply;
    formatDocumentError(reply, errorName(Error::Unauthorized), errorName(Error::Unauthorized));
    output += reply;
    return DispatchOutcome{};
  };
  if (!authenticated(context.session)) return unauthorized();
  DatabaseSelection& selection = context.session.selection;
  auto command = parseDocumentCommand(line);
  if (!command) {
    // Answered from this read: a second one of a line of up to 64 MiB
    // would cost its time and memory again.
    std::string reply;
    formatDocumentError(command.error(), reply);
    output += reply;
    return {};
  }
  // The database the command acts on: the one "use" names, else the
  // current one. "use" over the network opens a database, it never makes
  // one (that is add_database, with the administer bit).
  std::string_view target = selection.name().empty() ? context.defaultDatabase : std::string_view(selection.name());
  if (command->op == DocumentOp::use && command->database) {
    target = *command->database;
    if (checkDatabaseName(target) && !context.registry.findService(target)) {
      // Opened here, so that a database that cannot be opened (too many
      // open) is answered as such rather than as one without rights.
      Error refusal = Error::DatabaseNotFound;
      if (holdsDatabase(context.registry, target)) {
        auto store = context.registry.serviceForRequest(context.registry.databasePath(target));
        refusal = store ? Error::None : store.error();
      }
      if (refusal != Error::None) {
        std::string reply;
        formatDocumentError(refusal, reply);
        output += reply;
        return {};
      }
    }
  }
  if (!mayRunGremlin(rightsOn(context, target))) return unauthorized();
  std::string reply;
  if (auto done = executeDocumentCommand(*command, selection, reply); !done) {
    reply.clear();
    formatDocumentError(done.error(), reply);
  }
  output += reply;
  return {};
}

// 0x00 user 0x00 password.
bool splitPlainCredentials(std::string_view body, std::string_view& user, std::string_view& password) {
  if (body.empty() || body[0] != '\0') return false;
  std::size_t second = body.find('\0', 1);
  if (second == std::string_view::npos) return false;
  user = body.substr(1, second - 1);
  password = body.substr(second + 1);
  return true;
}

DispatchOutcome serveHello(const RequestContext& context, const OstrFrame& frame, std::string_view database,
                           FrameSink& sink) {
  const RequestId& id = frame.header.requestId;
  constexpr std::string_view kFailure = "OSTR auth failure";
  auto refuse = [&] { return fromWrite(writeErrorFrame(sink, id, Error::Unauthorized)); };
  endLogin(context);
  std::string_view user;
  std::string_view password;
  if (!splitPlainCredentials(frame.partTwo, user, password)) {
    noteFailedLogin(context, kFailure, "", "malformed credentials");
    return refuse();
  }
  if (auto named = checkDatabaseName(database); !named) return {named.error(), DispatchAction::none};
  // A hello is not yet trusted: it may test a password against a database
  // that exists, never make the server create one.
  if (!holdsDatabase(context.registry, database)) {
    noteFailedLogin(context, kFailure, user, "no such database");
    return refuse();
  }
  logInfo("dispatch", "Authenticating user '{}' against database '{}'", user, database);
  auto backend = context.registry.serviceForRequest(context.registry.databasePath(database));
  if (!backend) return {backend.error(), DispatchAction::none};
  auto checked = checkLogin(context, **backend, user, password, database, kFailure);
  if (!checked) return {checked.error(), DispatchAction::none};
  if (checked->outcome == LoginCheck::Outcome::deferred) return {};
  if (checked->outcome == LoginCheck::Outcome::refused) return refuse();
  logInfo("dispatch", "OSTR SASL PLAIN auth success: user={}", user);
  if (auto written = writeEmptyValueFrame(sink, id); !written) return fromWrite(written);
  return fromWrite(writeEndFrame(sink, id));
}

DispatchOutcome serveQuery(const RequestContext& context, const OstrFrame& frame, std::string_view database,
                           FrameSink& sink) {
  const RequestId& id = frame.header.requestId;
  std::string_view script = frame.partTwo;
  if (script.size() > kOstrMaxScriptBytes) {
    logInfo("dispatch", "Payload too large: {}, dropping connection", script.size());
    auto written = writeErrorFrame(sink, id, Error::PayloadTooLarge);
    if (!written) return fromWrite(written);
    return {Error::None, DispatchAction::closeAfterWrite};
  }
  logInfo("dispatch", "OSTR request [db={}]: {}", database, script);
  ScriptBookmark bookmark;
  std::uint32_t rights = 0;
  const Error refusal = ostrQueryRefusal(context, database, rights);
  Result<void> ran = refusal == Error::None ? checkScriptCapabilities(script, rights) : Result<void>(fail(refusal));
  if (ran) {
    ResultSink results(sink, 0, 0, id);
    ran = context.runner(ScriptRequest{context.registry, database, script, results,
                                       context.session.originExternal ? &bookmark : nullptr,
                                       context.session.originExternal, context.cancel});
  }
  if (!ran) {
    logInfo("dispatch", "Gremlin execution error: {}", errorLogText(ran.error()));
    (void)writeErrorFrame(sink, id, ran.error());
  }
  if (bookmark.present) {
    const std::size_t length = std::min<std::size_t>(bookmark.length, kOstrMaxBookmarkBytes);
    logInfo("dispatch", "OSTR page pause \u2014 bookmark ({} bytes) available", length);
    (void)writeBookmarkFrame(sink, id,
                             std::string_view(reinterpret_cast<const char*>(bookmark.bytes.data()), length));
  } else {
    (void)writeEndFrame(sink, id);
  }
  return {};
}

DispatchOutcome dispatchOstr(const RequestContext& context, std::string_view bytes, std::string& output) {
  auto peeked = peekOstrFrame(bytes);
  Error malformed = Error::None;
  if (!peeked) {
    malformed = peeked.error() == Error::UnexpectedEndOfInput ? Error::MessageTooLarge : peeked.error();
  } else if (!*peeked || (*peeked)->header.frameLength() != bytes.size()) {
    malformed = Error::MessageTooLarge;
  }
  if (malformed != Error::None) {
    logWarning("dispatch", "OSTR parse failed: {}", errorName(malformed));
    return {malformed, DispatchAction::none};
  }
  const OstrFrame& frame = **peeked;
  const RequestId& id = frame.header.requestId;
  ConnectionFrameSink sink(output, false);
  std::string_view database = frame.partOne.empty() ? context.defaultDatabase : frame.partOne;
  const std::uint8_t type = frame.header.type;

  if (!isDefinedOstrMessageType(type) || isServerToClientOstrMessageType(type)) {
    logInfo("dispatch", "Unexpected inbound OSTR message type: 0x{:x}", type);
    (void)writeErrorFrame(sink, id, Error::UnknownMessageType);
    return {Error::None, DispatchAction::closeAfterWrite};
  }
  const auto message = static_cast<OstrMessageType>(type);
  if (message == OstrMessageType::saslPlainHello) return serveHello(context, frame, database, sink);

  bool allowed = authenticated(context.session);
  if (allowed) {
    switch (message) {
      case OstrMessageType::adminCommand:
        allowed = mayRunAdminCommand(context, database, frame.partTwo);
        break;
      case OstrMessageType::remoteShutdown:
      case OstrMessageType::flushPrivileges:
        // Both act on the whole server, whatever database the frame names.
        allowed = isServerAdministrator(context);
        break;
      case OstrMessageType::mcpHello:
        allowed = mayAdministerOn(context, database);
        break;
      default:
        break;
    }
  }
  if (!allowed) {
    logWarning("dispatch", "Unauthorized request attempt on OSTR stream");
    return fromWrite(writeErrorFrame(sink, id, Error::Unauthorized));
  }
  switch (message) {
    case OstrMessageType::query:
      return serveQuery(context, frame, database, sink);
    case OstrMessageType::remoteShutdown:
      logInfo("dispatch", "Remote shutdown requested via OSTR");
      return {Error::None, DispatchAction::stopServer};
    case OstrMessageType::adminCommand: {
      logInfo("dispatch", "Admin command requested via OSTR");
      if (auto ran = runAdminRequest(context, frame.partTwo, AdminReplyChannel{sink, id}); !ran) {
        return {ran.error(), DispatchAction::none};
      }
      return fromWrite(writeEndFrame(sink, id));
    }
    case OstrMessageType::flushPrivileges:
      context.authRequired.exchange(true);
      // Every login reads its user record again at its next request.
      noteUserRecordsChanged();
      logInfo("dispatch", "FLUSH PRIVILEGES: auth enabled for all new connections");
      return fromWrite(writeEndFrame(sink, id));
    case OstrMessageType::mcpHello:
      context.session.originExternal = false;
      logInfo("dispatch", "MCP hello received \u2014 connection granted MCP write origin");
      if (auto written = writeEmptyValueFrame(sink, id); !written) return fromWrite(written);
      return fromWrite(writeEndFrame(sink, id));
    default:
      return {};  // not reached: the other types were answered above
  }
}

}  // namespace

DispatchOutcome dispatchRequest(const RequestContext& context, RequestProtocol protocol, std::string_view request,
                                std::string& output) {
  try {
    settleOpenAccess(context);
    refreshLogin(context);
    switch (protocol) {
      case RequestProtocol::line:
        return dispatchLine(context, request, output);
      case RequestProtocol::ostr:
        return dispatchOstr(context, request, output);
      case RequestProtocol::webSocket:
        // Every WebSocket message goes through the gate, which answers by
        // itself.
        return handleWebSocketGate(context, WebSocketMessage{context.webSocketOpcode, request}, output);
    }
  } catch (const std::bad_alloc&) {
    return {Error::OutOfMemory, DispatchAction::none};
  }
  return {};
}

}  // namespace ostrel
