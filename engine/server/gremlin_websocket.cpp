/*
 * Serves the messages of one WebSocket connection, each either a Gremlin request in GraphBinary or
 * an OSTR frame, told apart by the leading magic bytes. serveWebSocketMessage moves the session
 * from fresh through challenged to authenticated and may park a request until the login is done;
 * handleWebSocketMessage runs one message and turns a returned error into an error answer. A query
 * passes a fixed order of steps: find its database, check the rights there, switch to it, confirm
 * the switch, run, send in batches. Login state, capabilities, selected database and parked
 * message live in the ConnectionSession and carry over from one message to the next.
 */
#include "engine/server/gremlin_websocket.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory_resource>
#include <new>
#include <string>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/admin_executor.h"
#include "engine/query/execute_query.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/query_config.h"
#include "engine/query/query_memory.h"
#include "engine/server/frame_sinks.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/request_script.h"
#include "engine/storage/database_name.h"
#include "engine/storage/user_capabilities.h"

namespace ostrel {

namespace {

constexpr std::string_view kScope = "ws_gremlin";
// The message of every 403 answer on the query path, so a client cannot tell from the text which
// of the rights checks refused it.
constexpr std::string_view kAccessDenied = "Security Exception: Access Denied";
// What drivers name their default traversal source; it selects no database.
constexpr std::string_view kDefaultTraversalSource = "g";
// Bounds both short texts in front of the arguments, the op and the processor; a longer declared
// length is MalformedRequest.
constexpr std::size_t kMaxOpBytes = 255;
// Largest decoded credential text, both zero bytes included: a user and a password may take 254
// bytes together.
constexpr std::size_t kSaslBufferBytes = 256;

// Accepts and drops all output. serveWebSocketMessage gives it to a login request so that whatever
// the handling would answer, an error included, stays off the wire and the login gets one answer,
// chosen afterwards.
class ScratchSink final : public FrameSink {
 public:
  Result<void> writeAll(std::string_view) override { return {}; }
  Result<void> flush() override { return {}; }
};

// A failure of an answer on its way out is the request's failure, except
// where the answer is itself the error answer.
Result<void> answerStatus(FrameSink& output, const RequestId& id, std::int32_t status,
                          std::optional<std::string_view> message) {
  return writeGremlinResponse(output, id, status, message, {});
}

// For errors outside the evaluation of a query: the status comes from gremlinErrorStatus and the
// message is the error's name. PayloadTooLarge goes out as 499, for instance, and an error without
// a case of its own as 500.
Result<void> answerError(FrameSink& output, const RequestId& id, Error error) {
  return answerStatus(output, id, gremlinErrorStatus(error), errorName(error));
}

// A script or traversal that did not evaluate: its status and its reason.
Result<void> answerEvaluationError(FrameSink& output, const RequestId& id, Error error, std::string_view reason) {
  return answerStatus(output, id, gremlinEvaluationStatus(error), reason.empty() ? errorName(error) : reason);
}

// Asks the client to log in: status 407 with the attribute "sasl" set to "PLAIN". StatusAttribute
// holds only a reference to its value, so `plain` must be a named local that outlives the write.
Result<void> answerChallenge(FrameSink& output, const RequestId& id) {
  const Value plain = Value::makeString("PLAIN", std::pmr::get_default_resource());
  const StatusAttribute attributes[] = {{"sasl", plain}};
  return writeGremlinResponse(output, id, 407, std::nullopt, attributes);
}

// Two lowercase digits per byte, high half first and without dashes: the byte 0xA7 becomes "a7".
// Used for the log only.
std::string hexOf(const RequestId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : id) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// 0x00 user 0x00 password.
bool splitPlainCredentials(std::string_view body, std::string_view& user, std::string_view& password) {
  // Both results are views into `body` and are set only on success. For the four bytes 0x00 'u'
  // 0x00 'p' the second zero is at index 2, so the user is the one byte from index 1 and the
  // password starts at index 3. Only the first two zeros separate: a later one belongs to the
  // password, and an empty user or password still splits.
  if (body.empty() || body[0] != '\0') return false;
  const std::size_t second = body.find('\0', 1);
  if (second == std::string_view::npos) return false;
  user = body.substr(1, second - 1);
  password = body.substr(second + 1);
  return true;
}

// The decoded length a base64 text of this length gives, or none.
std::optional<std::size_t> base64DecodedLength(std::string_view text) noexcept {
  // Only the length and the last two characters are looked at; decodeBase64 judges the rest.
  // "AHUAcA==" has 8 characters and 2 of padding, so 8 / 4 * 3 - 2 = 4 bytes.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  return text.size() / 4 * 3 - padding;
}

// --- The authentication step -----------------------------------------------

struct Arguments {
  explicit Arguments(std::pmr::memory_resource* resource) : map(resource) {}
  ValueMap map;
};

// Checks a SASL PLAIN login against the default database and returns whether it was accepted. The
// earlier login is ended first, so a failed attempt cannot leave the old rights in force. Nothing
// is answered here: the caller picks the answer from the returned flag and from
// context.loginDeferred.
bool authenticate(const RequestContext& context, const ValueMap& arguments) {
  ConnectionSession& session = context.session;
  endLogin(context);
  // With open access the credentials are not even read: the session gets full rights at once,
  // whatever the arguments hold.
  if (openAccess(context)) {
    session.capabilities = kCapabilityFullRights;
    session.authState = AuthState::authenticated;
    return true;
  }
  constexpr std::string_view kFailure = "SASL PLAIN auth failure";
  auto refuse = [&](std::string_view why = {}) {
    if (!why.empty()) noteFailedLogin(context, kFailure, "", why);
    return false;
  };
  const Value* sasl = valueMapGet(arguments, "sasl");
  if (sasl == nullptr || !sasl->is(ValueKind::string) || sasl->asString().empty()) {
    return refuse("no SASL PLAIN credentials");
  }
  std::string_view credentials = sasl->asString();
  // Must live as long as `user` and `password`, which are views into it once the credentials have
  // been decoded.
  std::array<std::uint8_t, kSaslBufferBytes> decoded{};
  // Credentials come either raw, starting with the zero byte, or as base64, whose alphabet has no
  // zero byte; the first byte therefore decides. Text whose decoded length does not fit the buffer
  // stays undecoded and is then refused by splitPlainCredentials, because it does not start with
  // zero.
  if (credentials[0] != '\0') {
    const auto length = base64DecodedLength(credentials);
    if (length && *length >= 1 && *length <= kSaslBufferBytes) {
      auto written = decodeBase64(credentials, decoded);
      if (!written) return refuse("malformed credentials");
      credentials = std::string_view(reinterpret_cast<const char*>(decoded.data()), *written);
    }
  }
  std::string_view user;
  std::string_view password;
  if (!splitPlainCredentials(credentials, user, password)) return refuse("malformed credentials");
  auto backend = context.registry.serviceForRequest(context.registry.databasePath(context.defaultDatabase));
  if (!backend) return refuse(errorName(backend.error()));
  auto checked = checkLogin(context, **backend, user, password, context.defaultDatabase, kFailure);
  if (!checked) return refuse(errorName(checked.error()));
  // Refused: logged by checkLogin; deferred: the gate answers nothing now.
  if (checked->outcome != LoginCheck::Outcome::accepted) return false;
  logInfo(kScope, "SASL PLAIN auth success: user={} capabilities=0x{:x}", user, session.capabilities);
  return true;
}

// --- The query path ---------------------------------------------------------

// Called only once the request's rights are checked. Only a database that
// already exists can be selected this way: a request must not create one.
// A source naming no database is refused (499) rather than run on the
// current one; false when the request was answered so.
Result<bool> applyAliases(const RequestContext& context, FrameSink& output, const RequestId& id,
                          const ValueMap& arguments) {
  // Three outcomes: true lets the request go on, with or without a switch; false means a 499 has
  // been sent and the caller must stop without answering again; an error is still unanswered and
  // is passed up. A missing or empty alias and the plain "g" leave the selection as it is.
  const Value* aliases = valueMapGet(arguments, "aliases");
  if (aliases == nullptr || !aliases->is(ValueKind::map)) return true;
  const Value* name = valueMapGet(aliases->map(), "g");
  if (name == nullptr || !name->is(ValueKind::string) || name->asString().empty()) return true;
  if (name->asString() == kDefaultTraversalSource) return true;
  logInfo(kScope, "Aliases override: g -> {}", name->asString());
  auto switched = context.session.selection.switchDatabase(name->asString(), false);
  if (switched) return true;
  logWarning(kScope, "Aliases switchDatabase failed: {}", errorLogText(switched.error()));
  const Error error = switched.error();
  // These two errors mean the client gave a name that cannot be used, so it is told which one.
  // Other failures of the switch go up as errors and get their status from gremlinErrorStatus.
  if (error == Error::DatabaseNotFound || error == Error::InvalidDatabaseName) {
    const std::string message = fmt::format("The traversal source '{}' names no database", name->asString());
    if (auto answered = answerStatus(output, id, 499, message); !answered) return fail(answered.error());
    return false;
  }
  return fail(error);
}

// The request's "batchSize" when it is a positive number, else the default.
std::size_t batchSizeOf(const ValueMap& arguments) {
  // Zero, negative numbers and values that are not integers fall back to the default of 64. A
  // result of 100 items then goes out as 64 items with status 206 and 36 with status 200.
  const Value* size = valueMapGet(arguments, "batchSize");
  if (size == nullptr || !(size->is(ValueKind::int_) || size->is(ValueKind::long_))) return kDefaultGremlinBatchSize;
  const std::int64_t number = size->asInteger();
  return number > 0 ? static_cast<std::size_t>(number) : kDefaultGremlinBatchSize;
}

// The database a request runs on, whose rights it runs with: the one its
// aliases name when that exists (applyAliases then switches to it), else
// the connection's current one.
std::string_view requestDatabase(const RequestContext& context, const ValueMap& arguments) {
  // Only looks the name up and switches nothing, so the rights can be checked before applyAliases
  // changes the selection. The result is a view, either of the alias in `arguments` or of a name
  // held by the session or the context; a caller that needs it after a switch has to copy it.
  const std::string_view current =
      context.session.selection.name().empty() ? context.defaultDatabase : context.session.selection.name();
  const Value* aliases = valueMapGet(arguments, "aliases");
  if (aliases == nullptr || !aliases->is(ValueKind::map)) return current;
  const Value* name = valueMapGet(aliases->map(), "g");
  if (name == nullptr || !name->is(ValueKind::string) || name->asString().empty()) return current;
  const std::string_view named = name->asString();
  if (named == kDefaultTraversalSource) return current;
  // An alias naming no known database yields the current one, so the rights check runs against
  // that; applyAliases afterwards tries the alias itself and answers 499 when it names no
  // database.
  if (context.registry.findService(named) || holdsDatabase(context.registry, named)) return named;
  return current;
}

// Whether the connection's current database is the one whose rights were
// checked (a switch that failed leaves another one selected).
bool runsOn(const RequestContext& context, std::string_view database) {
  // An empty selection stands for the default database, the same reading requestDatabase uses; the
  // two must agree, or a request on the default database would be refused.
  const std::string& current = context.session.selection.name();
  return (current.empty() ? context.defaultDatabase : std::string_view(current)) == database;
}

// Sends the executor's answer in batches, bytecode answers as traversers
// of bulk 1, edges with their stored properties.
Result<void> sendResult(FrameSink& output, const RequestId& id, Service& service, Value result, bool singleValue,
                        bool asTraversers, std::size_t batchSize, std::pmr::memory_resource* resource) {
  GraphStore& store = service.graph();
  // Edges are written with their stored properties, which are read from the store while sending,
  // so the read transaction has to stay open until the last batch is out.
  auto transaction = store.beginReadTxn();
  if (!transaction) return fail(transaction.error());
  // Ends the read transaction on every way out, a failed send included. Declared after
  // `transaction`, it is destroyed before it.
  struct Abort {
    GraphStore& store;
    Transaction& transaction;
    ~Abort() { store.abortTxn(transaction); }
  } abort{store, *transaction};

  ValueList items(resource);
  // A list is spread into one item per element unless the query yields a single value that happens
  // to be a list: [1, 2, 3] gives three items, or one item holding the list when `singleValue` is
  // set.
  if (!singleValue && result.is(ValueKind::list)) {
    items = std::move(result.items());
  } else {
    items.push_back(std::move(result));
  }
  GraphBinaryStoreContext context{store, *transaction, resource};
  return sendGremlinResults(output, id, items, batchSize, asTraversers, &context);
}

// The limits every Gremlin request runs under, scripts and bytecode alike; the timeout is 30
// seconds. The service, the allocator and the cancel flag are borrowed and must outlive the run.
QueryConfig queryConfig(const RequestContext& context, Service& service, std::pmr::memory_resource* resource) {
  QueryConfig config;
  config.service = &service;
  config.allocator = resource;
  config.shutdownFlag = context.cancel;
  config.timeoutMs = 30000;
  config.maxPendingStates = 500000;
  config.pageSize = 5000;
  config.plannerMode = PlannerMode::automatic;
  // Gremlin requests come from outside: a database that reserves writes
  // to the assistant refuses theirs.
  config.writePolicyExempt = false;
  config.readOnly = false;
  return config;
}

// A failed run's answer: over the query's memory bound it is
// QueryResultTooLarge, whatever the run made of the refused allocation.
Result<void> answerRunFailure(FrameSink& output, const RequestId& id, Error error, const std::string& failMessage,
                              const QueryMemory& memory) {
  // The memory bound is asked about first because an allocation it refused can surface from the
  // run as some other error, which would tell the client the wrong reason.
  if (memory.exceeded()) return answerEvaluationError(output, id, Error::QueryResultTooLarge, memory.boundSentence());
  return answerEvaluationError(output, id, error, failMessage);
}

Result<void> runBytecode(const RequestContext& context, FrameSink& output, const RequestId& id, std::string_view op,
                         const Bytecode& bytecode, const ValueMap& arguments, QueryMemory& memory) {
  std::pmr::memory_resource* resource = memory.resource();
  const ConnectionSession& session = context.session;
  // A copy, because requestDatabase may return a view of the selection's own name and applyAliases
  // below can change that selection. runsOn must compare against the name whose rights were
  // checked.
  const std::string database(requestDatabase(context, arguments));
  const std::uint32_t rights = rightsOn(context, database);
  // Bytecode has no script text to search, so authorizeGremlinOp gets none and checks only the
  // login and the right to run Gremlin. What the traversal may do is decided by
  // checkStepCapabilities from its steps.
  if (!authorizeGremlinOp(rights, session.authState, op, std::nullopt) ||
      !checkStepCapabilities(bytecode.steps, rights)) {
    return answerStatus(output, id, 403, kAccessDenied);
  }
  auto aliased = applyAliases(context, output, id, arguments);
  if (!aliased) return fail(aliased.error());
  if (!*aliased) return {};
  // The rights were looked up for `database`, so the run goes ahead only when that is the database
  // now selected; otherwise they would be applied to a different one.
  if (!runsOn(context, database)) return answerStatus(output, id, 403, kAccessDenied);
  auto service = session.selection.current();
  if (!service) return fail(Error::NoDatabaseSelected);
  QueryConfig config = queryConfig(context, **service, resource);
  std::string failMessage;
  config.failMessage = &failMessage;
  auto result = executeQuery(config, bytecode, resource);
  if (!result) {
    logWarning(kScope, "Gremlin Interpretation Exception (bytecode op): {}",
               errorLogText(memory.failure(result.error())));
    return answerRunFailure(output, id, result.error(), failMessage, memory);
  }
  return sendResult(output, id, **service, std::move(*result), config.singleValue, true, batchSizeOf(arguments),
                    resource);
}

Result<void> runScript(const RequestContext& context, FrameSink& output, const RequestId& id, std::string_view op,
                       std::string_view script, const ValueMap& arguments, QueryMemory& memory) {
  std::pmr::memory_resource* resource = memory.resource();
  const ConnectionSession& session = context.session;
  logInfo(kScope, "Executing script: {}", script);
  auto refuse = [&] {
    logWarning(kScope, "Unauthorized query attempt: op={} script={}", op, script);
    return answerStatus(output, id, 403, kAccessDenied);
  };
  // Copied for the same reason as in runBytecode: the name must survive a switch of the selection.
  const std::string database(requestDatabase(context, arguments));
  const std::uint32_t rights = rightsOn(context, database);
  // A first check on the text, before any parsing; checkStepCapabilities repeats the question on
  // the parsed steps once they exist. Both use the rights on the database the request will run on,
  // not those of the login.
  if (!authorizeGremlinOp(rights, session.authState, op, script)) return refuse();
  // The same bound on a script as on the OSTR port.
  if (script.size() > kOstrMaxScriptBytes) return answerError(output, id, Error::PayloadTooLarge);
  // Only finds out early that no database is selected, before the work of parsing. The service is
  // fetched again after applyAliases, which may have switched to another one.
  auto service = session.selection.current();
  if (!service) return fail(Error::NoDatabaseSelected);
  logInfo(kScope, "Parsing script...");
  const Value* bindings = valueMapGet(arguments, "bindings");
  // Bindings that are missing or not a map count as none. The parser gets a pointer into
  // `arguments`, which outlive it.
  const ValueMap* bound = bindings != nullptr && bindings->is(ValueKind::map) ? &bindings->map() : nullptr;
  GremlinParser parser(script, resource, bound);
  auto bytecode = parser.parseTraversal();
  if (!bytecode) {
    logWarning(kScope, "Gremlin Parsing Exception: {}", errorLogText(bytecode.error()));
    // Where the parser stopped: the offset of its current token.
    const char* at = parser.currentToken().text.data();
    // The offset is taken only when the token's text lies inside the script; a null pointer or
    // text held elsewhere is reported as the end of the script. The end itself is allowed, so
    // input that stops too early in a 10-byte script is reported at position 10.
    const std::size_t position =
        at != nullptr && at >= script.data() && at <= script.data() + script.size() ? at - script.data() : script.size();
    const std::string reason = fmt::format("{} at position {}", errorName(bytecode.error()), position);
    return answerEvaluationError(output, id, bytecode.error(), reason);
  }
  if (!checkStepCapabilities(bytecode->steps, rights)) return refuse();
  auto aliased = applyAliases(context, output, id, arguments);
  if (!aliased) return fail(aliased.error());
  if (!*aliased) return {};
  if (!runsOn(context, database)) return refuse();
  service = session.selection.current();
  if (!service) return fail(Error::NoDatabaseSelected);
  logInfo(kScope, "Running interpreter...");
  QueryConfig config = queryConfig(context, **service, resource);
  std::string failMessage;
  config.failMessage = &failMessage;
  auto result = executeQuery(config, *bytecode, resource);
  if (!result) {
    logWarning(kScope, "Gremlin Interpretation Exception: {}", errorLogText(memory.failure(result.error())));
    return answerRunFailure(output, id, result.error(), failMessage, memory);
  }
  return sendResult(output, id, **service, std::move(*result), config.singleValue, false, batchSizeOf(arguments),
                    resource);
}

// The kind of the "gremlin" argument picks the path, not the op: an "eval" request that carries
// bytecode runs as bytecode. The op still counts for the rights check and the messages.
Result<void> runQuery(const RequestContext& context, FrameSink& output, const RequestId& id, std::string_view op,
                      const ValueMap& arguments, QueryMemory& memory) {
  const Value* gremlin = valueMapGet(arguments, "gremlin");
  if (gremlin != nullptr && gremlin->is(ValueKind::bytecode)) {
    return runBytecode(context, output, id, op, gremlin->bytecode(), arguments, memory);
  }
  if (gremlin != nullptr && gremlin->is(ValueKind::string)) {
    return runScript(context, output, id, op, gremlin->asString(), arguments, memory);
  }
  // Nothing to run: the client is told why (once its rights allow it to
  // run anything at all).
  const ConnectionSession& session = context.session;
  // With nothing to run, no database is looked up and the session's own capabilities decide. A
  // client without the right to run gets the plain 403 instead of the explanation.
  if (!authorizeGremlinOp(session.capabilities, session.authState, op, std::nullopt)) {
    return answerStatus(output, id, 403, kAccessDenied);
  }
  const std::string message =
      gremlin == nullptr
          ? fmt::format("A [{}] request requires a [gremlin] argument: a script string or a bytecode traversal", op)
          : fmt::format("The [gremlin] argument of a [{}] request must be a script string or a bytecode traversal, "
                        "not a {}",
                        op, valueKindName(gremlin->kind()));
  logWarning(kScope, "Unrunnable request: {}", message);
  return answerStatus(output, id, 499, message);
}

// --- OSTR frames inside WebSocket messages -----------------------------------

Result<std::string_view> takeBytes(GraphBinaryReader& reader, std::size_t count) {
  // Returns a view into the message without copying; the bytes are valid as long as the message
  // is. The position moves only on success, and a declared length beyond the message ends as
  // EndOfStream before anything is allocated for it.
  if (reader.remaining() < count) return fail(Error::EndOfStream);
  std::string_view bytes = reader.bytes.substr(reader.position, count);
  reader.position += count;
  return bytes;
}

// The least every OSTR query and admin command needs. The rights on the particular database are
// checked after it, by ostrQueryRefusal or mayRunAdminCommand.
bool mayRunOstr(const RequestContext& context) {
  const ConnectionSession& session = context.session;
  return session.authState == AuthState::authenticated && session.capabilities != 0;
}

// Logs in from raw PLAIN credentials against the database the frame names. Malformed credentials,
// a missing database and a refused login get the same Unauthorized frame; the difference is only
// logged. An accepted login is answered by an empty value frame and then the end frame.
Result<void> serveOstrHello(const RequestContext& context, std::string_view database, std::string_view body,
                            FrameSink& sink, const RequestId& id) {
  const std::string failure = fmt::format("OSTR WS auth failure on DB '{}'", database);
  endLogin(context);
  std::string_view user;
  std::string_view password;
  if (!splitPlainCredentials(body, user, password)) {
    noteFailedLogin(context, failure, "", "malformed credentials");
    return writeErrorFrame(sink, id, Error::Unauthorized);
  }
  // The name comes from the client: it must name a directory under the root.
  if (auto named = checkDatabaseName(database); !named) return named;
  // A hello is not yet trusted: it may test a password against a database
  // that exists, never make the server create one.
  if (!holdsDatabase(context.registry, database)) {
    noteFailedLogin(context, failure, user, "no such database");
    return writeErrorFrame(sink, id, Error::Unauthorized);
  }
  auto backend = context.registry.serviceForRequest(context.registry.databasePath(database));
  if (!backend) return fail(backend.error());
  auto checked = checkLogin(context, **backend, user, password, database, failure);
  if (!checked) return fail(checked.error());
  if (checked->outcome == LoginCheck::Outcome::deferred) return {};  // run again where it may derive
  if (checked->outcome == LoginCheck::Outcome::refused) {
    return writeErrorFrame(sink, id, Error::Unauthorized);  // logged by checkLogin
  }
  logInfo(kScope, "OSTR WS auth success: user={} on DB '{}'", user, database);
  if (auto written = writeEmptyValueFrame(sink, id); !written) return written;
  return writeEndFrame(sink, id);
}

// Runs a script against the database named in the frame, not the one the session has selected, so
// the rights come from ostrQueryRefusal for that name. The results go out through ResultSink while
// the runner works, and one closing frame follows: an error, a bookmark or the end.
Result<void> serveOstrQuery(const RequestContext& context, std::string_view database, std::string_view script,
                            FrameSink& sink, const RequestId& id) {
  logInfo(kScope, "OSTR WebSocket Gremlin query: db={}, len={}", database, script.size());
  // The same bound on a query's text as on the plain OSTR port.
  if (script.size() > kOstrMaxScriptBytes) return writeErrorFrame(sink, id, Error::PayloadTooLarge);
  std::uint32_t rights = 0;
  const Error refusal = ostrQueryRefusal(context, database, rights);
  if (refusal == Error::DatabaseNotFound) return writeErrorFrame(sink, id, refusal);
  // `ran` carries the first failure through the checks and the run. Unauthorized is logged and
  // answered just below; any other refusal skips the run and reaches the common error frame after
  // it.
  Result<void> ran = refusal == Error::None ? checkScriptCapabilities(script, rights) : Result<void>(fail(refusal));
  if (!ran && ran.error() == Error::Unauthorized) {
    logWarning(kScope, "Unauthorized OSTR WS request attempt");
    return writeErrorFrame(sink, id, Error::Unauthorized);
  }
  ScriptBookmark bookmark;
  if (ran) {
    ResultSink results(sink, 0, 0, id);
    ran = context.runner(ScriptRequest{context.registry, database, script, results, &bookmark, true, context.cancel});
  }
  if (!ran) return writeErrorFrame(sink, id, ran.error());
  // A bookmark frame closes the answer in place of the end frame. Its length is cut to
  // kOstrMaxBookmarkBytes.
  if (bookmark.present) {
    const std::size_t length = std::min<std::size_t>(bookmark.length, kOstrMaxBookmarkBytes);
    return writeBookmarkFrame(sink, id, std::string_view(reinterpret_cast<const char*>(bookmark.bytes.data()), length));
  }
  return writeEndFrame(sink, id);
}

Result<void> serveOstrFrame(const RequestContext& context, GraphBinaryReader& reader, FrameSink& output) {
  // Header fields read here: the type at byte 5, the 16 id bytes at 6 to 21, a big-endian u16
  // length of part one at 22 and a big-endian u32 length of part two at 24. Part one is the
  // database name, empty for the default; part two is the credentials, the script or the admin
  // command.
  auto header = takeBytes(reader, kOstrHeaderBytes);
  if (!header) return fail(header.error());
  const auto type = static_cast<std::uint8_t>((*header)[5]);
  RequestId id;
  std::memcpy(id.data(), header->data() + 6, id.size());
  const std::uint16_t partOneLength = loadBig<std::uint16_t>(header->data() + 22);
  const std::uint32_t partTwoLength = loadBig<std::uint32_t>(header->data() + 24);
  const bool hello = type == static_cast<std::uint8_t>(OstrMessageType::saslPlainHello);
  // A hello ends the earlier login before anything of it is read, so one
  // that cannot be read leaves no login behind either.
  if (hello) endLogin(context);
  auto partOne = takeBytes(reader, partOneLength);
  if (!partOne) return fail(partOne.error());
  const std::string_view database = partOne->empty() ? context.defaultDatabase : *partOne;
  WebSocketFrameSink sink(output);

  if (hello) {
    auto body = takeBytes(reader, partTwoLength);
    if (!body) return fail(body.error());
    return serveOstrHello(context, database, *body, sink, id);
  }
  const bool query = type == static_cast<std::uint8_t>(OstrMessageType::query);
  const bool admin = type == static_cast<std::uint8_t>(OstrMessageType::adminCommand);
  // Decided before part two is read, so a type that is not served gets its proper error even when
  // its body is cut short.
  if (!query && !admin) {
    // Remote shutdown, FLUSH PRIVILEGES, the MCP hello and the types only
    // a server sends are not served inside WebSocket messages; the client
    // is told so rather than left waiting.
    const bool defined = isDefinedOstrMessageType(type) && !isServerToClientOstrMessageType(type);
    logInfo(kScope, "OSTR WS message type 0x{:x} is not served over WebSocket", type);
    return writeErrorFrame(sink, id, defined ? Error::OperationUnsupported : Error::UnknownMessageType);
  }
  auto body = takeBytes(reader, partTwoLength);
  if (!body) return fail(body.error());
  if (!mayRunOstr(context) || (admin && !mayRunAdminCommand(context, database, *body))) {
    logWarning(kScope, "Unauthorized OSTR WS request attempt");
    return writeErrorFrame(sink, id, Error::Unauthorized);
  }
  if (query) return serveOstrQuery(context, database, *body, sink, id);
  logInfo(kScope, "OSTR WebSocket Admin command: len={} on DB '{}'", body->size(), database);
  if (auto ran = runAdminRequest(context, *body, AdminReplyChannel{sink, id}); !ran) {
    return ran;
  }
  return writeEndFrame(sink, id);
}

// --- Reading the request ------------------------------------------------------

Result<std::string_view> takeShortText(GraphBinaryReader& reader) {
  // Reads a bare String: the bytes 00 00 00 04 and then "eval" give "eval". The length is checked
  // against kMaxOpBytes first, which also rejects values with the top bit set.
  auto length = takeBytes(reader, 4);
  if (!length) return fail(length.error());
  const std::uint32_t size = loadBig<std::uint32_t>(length->data());
  if (size > kMaxOpBytes) return fail(Error::MalformedRequest);
  return takeBytes(reader, size);
}

}  // namespace

// The 16 bytes after the first 0x81, or an all-zero id when the message is too short to hold them,
// so that an error answer can be built for any message. It must find the same marker as
// handleWsRequest, or answers would carry another id than the request.
RequestId gremlinRequestId(std::string_view message) noexcept {
  RequestId id{};
  const std::size_t marker = message.find(static_cast<char>(kGraphBinaryVersion));
  if (marker == std::string_view::npos || message.size() - marker - 1 < id.size()) return id;
  std::memcpy(id.data(), message.data() + marker + 1, id.size());
  return id;
}

// Peeks at the op without running the request. After the marker come 16 id bytes and a 4-byte
// length, so the op starts at offset 20. A cut-off message counts as no login.
bool isAuthenticationRequest(std::string_view message) noexcept {
  constexpr std::string_view kOp = "authentication";
  const std::size_t marker = message.find(static_cast<char>(kGraphBinaryVersion));
  if (marker == std::string_view::npos) return false;
  std::string_view rest = message.substr(marker + 1);
  if (rest.size() < 16 + 4) return false;
  const std::uint32_t length = loadBig<std::uint32_t>(rest.data() + 16);
  if ((length & 0x80000000u) != 0 || rest.size() - 20 < length) return false;
  return rest.substr(20, length) == kOp;
}

// Decides from the op, the login state and the capabilities, in that order: a login is allowed in
// any state, everything else needs an authenticated session with some capability. For "eval" and
// "bytecode" a given script is also searched: "g.addV('x')" contains ".addV" and needs
// kCapabilityAddElements on top of kCapabilityRunGremlin.
bool authorizeGremlinOp(std::uint32_t capabilities, AuthState state, std::string_view op,
                        std::optional<std::string_view> script) noexcept {
  if (op == "authentication") return true;
  if (state != AuthState::authenticated) return false;
  if (capabilities == 0) return false;
  if (op != "eval" && op != "bytecode") return true;
  if ((capabilities & kCapabilityRunGremlin) == 0) return false;
  if (!script) return true;
  const bool adds = script->find(".addV") != std::string_view::npos || script->find(".addE") != std::string_view::npos;
  if (adds && (capabilities & kCapabilityAddElements) == 0) return false;
  if (script->find(".drop(") != std::string_view::npos && (capabilities & kCapabilityDrop) == 0) return false;
  return true;
}

std::int32_t gremlinErrorStatus(Error error) noexcept {
  switch (error) {
    // The request could not be read.
    case Error::EndOfStream:
    case Error::InvalidType:
    case Error::MalformedRequest:
    case Error::MalformedHeader:
    case Error::NoGremlinHeader:
    case Error::UnsupportedType:
    case Error::PayloadTooLarge:
      return 499;
    case Error::TraversalTimeout:
      return 598;
    // A result holding what GraphBinary cannot carry.
    case Error::UnsupportedInstruction:
      return 599;
    default:
      return 500;
  }
}

// Splits failures by whose fault they are: 598 for a timeout, 500 when the server or its store
// failed, 597 for the rest, which is put down to the query. An error added later counts as the
// query's unless it is listed or has one of the prefixes below.
std::int32_t gremlinEvaluationStatus(Error error) noexcept {
  switch (error) {
    case Error::TraversalTimeout:
      return 598;
    case Error::OutOfMemory:
    case Error::Unexpected:
    case Error::ShuttingDown:
    case Error::TraversalCancelled:
    case Error::NoDatabaseSelected:
    case Error::InputOutput:
    case Error::ReadFailed:
    case Error::WriteFailed:
    case Error::NoSpaceLeft:
    case Error::DiskQuota:
    case Error::SystemResources:
    case Error::EnvClosed:
    case Error::WalWritesSuspended:
      return 500;
    default:
      break;
  }
  // The store failing under the query is the server's fault, not the
  // query's.
  const std::string_view name = errorName(error);
  // The longer prefixes are needed because MalformedRequest also starts with "Malformed" and must
  // stay at 597.
  if (name.starts_with("Lmdb") || name.starts_with("Corrupt") || name.starts_with("MalformedRecord") ||
      name.starts_with("MalformedEdge") || name.starts_with("MalformedWal")) {
    return 500;
  }
  return 597;
}

// Decodes group by group, four characters into a 24-bit word and the word into up to three bytes.
// Empty text gives 0 bytes. On failure `out` may already hold the bytes of earlier groups.
Result<std::size_t> decodeBase64(std::string_view text, std::span<std::uint8_t> out) noexcept {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return fail(Error::InvalidPadding);
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t word = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only at the end of the last group, and at most two.
        if (!last || j < 2) return fail(Error::InvalidPadding);
        ++padding;
        // Padding still shifts, so the real bits end up at the top of the word: "cA==" gives 28, 0
        // and two empty places, the word is 0x700000, and its one byte is word >> 16 = 0x70.
        word <<= 6;
        continue;
      }
      if (padding > 0) return fail(Error::InvalidPadding);
      const int value = sextet(c);
      if (value < 0) return fail(Error::InvalidCharacter);
      word = (word << 6) | static_cast<std::uint32_t>(value);
    }
    // One byte fewer for each padding character. The room is checked for the whole group before
    // any of its bytes is written.
    const std::size_t bytes = 3 - static_cast<std::size_t>(padding);
    if (written + bytes > out.size()) return fail(Error::BufferTooSmall);
    for (std::size_t k = 0; k < bytes; ++k) out[written++] = static_cast<std::uint8_t>(word >> (16 - 8 * k));
  }
  return written;
}

// The arguments and the run of one request, everything in `memory`.
static Result<void> runWsRequest(const RequestContext& context, GraphBinaryReader& reader, FrameSink& output,
                                 const RequestId& requestId, std::string_view op, bool& authenticated,
                                 QueryMemory& memory) {
  // Keys, values, query result and answer items all allocate from this one resource, so the memory
  // bound covers the request as a whole.
  std::pmr::memory_resource* arena = memory.resource();
  Arguments arguments(arena);
  auto countBytes = takeBytes(reader, 4);
  if (!countBytes) return fail(countBytes.error());
  const std::uint32_t count = loadBig<std::uint32_t>(countBytes->data());
  if ((count & 0x80000000u) != 0) return fail(Error::MalformedRequest);
  // Nothing is reserved from `count`: a short message that claims a huge number of arguments fails
  // with EndOfStream as soon as its bytes run out. The reader's depth and value counters run on
  // across all arguments, so its limits hold for the message, not for each value.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto key = readGraphBinaryValue(reader, arena);
    if (!key) return fail(memory.failure(key.error()));
    auto value = readGraphBinaryValue(reader, arena);
    if (!value) return fail(memory.failure(value.error()));
    if (!key->is(ValueKind::string)) return fail(Error::InvalidType);
    arguments.map.put(key->asString(), std::move(*value));
  }

  ConnectionSession& session = context.session;
  // Comes before the check for a fresh session, since a login must be possible without an earlier
  // challenge. It is not answered here; the result goes back through `authenticated`.
  if (op == "authentication") {
    authenticated = authenticate(context, arguments.map);
    return {};
  }
  // serveWebSocketMessage challenges and parks such a request before it gets this far. On a direct
  // call the request is challenged here but not parked, so the client has to send it again.
  if (session.authState == AuthState::fresh) {
    session.capabilities = 0;
    session.authState = AuthState::challenged;
    return answerChallenge(output, requestId);
  }
  if (op == "close") return {};
  if (op == "eval" || op == "bytecode") return runQuery(context, output, requestId, op, arguments.map, memory);
  return answerStatus(output, requestId, 498, "Malformed Request: Unknown OpCode");
}

Result<void> handleWsRequest(const RequestContext& context, GraphBinaryReader& reader, FrameSink& output,
                             const RequestId& requestId, bool& authenticated) {
  // Only looks at the magic and leaves the position alone, because serveOstrFrame reads the header
  // from its first byte.
  if (reader.remaining() >= 4 && reader.bytes.substr(reader.position, 4) == kOstrMagic) {
    return serveOstrFrame(context, reader, output);
  }
  // Bytes in front of the version byte are skipped, whatever they hold.
  const std::size_t marker = reader.bytes.find(static_cast<char>(kGraphBinaryVersion), reader.position);
  if (marker == std::string_view::npos) {
    logInfo(kScope, "Protocol Sync Failure: No 0x81 marker found in frame.");
    return fail(Error::NoGremlinHeader);
  }
  reader.position = marker;
  if (reader.remaining() < 17) {
    logInfo(kScope, "Protocol Truncation: Found 0x81 but remaining buffer ({} bytes) is too small for UUID.",
            reader.remaining());
    return fail(Error::MalformedHeader);
  }
  // Past the version byte and the 16 id bytes, which the caller has already read as `requestId`.
  reader.position += 17;
  logInfo(kScope, "Aligned Request ID: {}", hexOf(requestId));
  auto op = takeShortText(reader);
  if (!op) return fail(op.error());
  auto processor = takeShortText(reader);
  if (!processor) return fail(processor.error());
  logInfo(kScope, "Op: {}, Proc: {}", *op, *processor);

  // Everything the request builds lives until its answer is sent, within
  // the query memory bound every entry has.
  QueryMemory memory;
  try {
    return runWsRequest(context, reader, output, requestId, *op, authenticated, memory);
  } catch (const std::bad_alloc&) {
    return fail(memory.failure(Error::OutOfMemory));
  }
}

// The result says whether this message logged the connection in, not whether it succeeded: a query
// that ran well returns false. Errors are answered here, and a failure to send that answer is
// dropped, as there is nobody left to tell.
bool handleWebSocketMessage(const RequestContext& context, std::string_view message, FrameSink& output) {
  const RequestId id = gremlinRequestId(message);
  bool authenticated = false;
  Result<void> handled;
  try {
    GraphBinaryReader reader(message);
    handled = handleWsRequest(context, reader, output, id, authenticated);
  } catch (const std::bad_alloc&) {
    handled = fail(Error::OutOfMemory);
  }
  if (!handled) (void)answerError(output, id, handled.error());
  return authenticated;
}

void serveWebSocketMessage(const RequestContext& context, std::string_view message, FrameSink& output) {
  ConnectionSession& session = context.session;
  const bool authentication = isAuthenticationRequest(message);
  try {
    // An OSTR frame carries its own hello and its own rights checks: the
    // Gremlin challenge would be bytes an OSTR client cannot read.
    if (message.starts_with(kOstrMagic)) {
      (void)handleWebSocketMessage(context, message, output);
      return;
    }
    // Once challenged, the session is no longer fresh: a further request sent without a login goes
    // straight to handleWebSocketMessage, where a query is refused with 403. The parked message is
    // a copy, since `message` is only a view.
    if (session.authState == AuthState::fresh && !authentication) {
      if (!session.parkedMessage) session.parkedMessage.emplace(message);
      session.capabilities = 0;
      session.authState = AuthState::challenged;
      (void)answerChallenge(output, gremlinRequestId(message));
      return;
    }
    if (!authentication) {
      (void)handleWebSocketMessage(context, message, output);
      return;
    }
    // The answer to a login goes out under the id of the parked request when there is one, since
    // that is the request the client is waiting on. It is read now because the parked message may
    // be gone by the time of the answer.
    const RequestId id = gremlinRequestId(session.parkedMessage ? *session.parkedMessage : message);
    ScratchSink scratch;
    if (!handleWebSocketMessage(context, message, scratch)) {
      // Deferred to the login workers: nothing is answered or dropped now.
      if (context.loginDeferred) return;
      // A refused login leaves none behind, even when the request could
      // not be read far enough to reach the credentials.
      endLogin(context);
      context.loginFailed = true;
      // Dropped with the refused login, so that a later login, perhaps of another user, does not
      // run it.
      session.parkedMessage.reset();
      (void)answerStatus(output, id, 401, "Unauthorized");
      return;
    }
    if (session.parkedMessage) {
      // Run by the caller as a request of its own (a login worker runs
      // logins only).
      if (context.parkedRunsLater) return;
      // Taken out before it runs. Moving from the string leaves the optional filled, so the reset
      // is needed too, or the next login would find a parked message again. Its result is the only
      // answer to the login; the SASL success goes out only when nothing was parked.
      const std::string pending = std::move(*session.parkedMessage);
      session.parkedMessage.reset();
      (void)handleWebSocketMessage(context, pending, output);
      return;
    }
    (void)writeSaslSuccess(output, id, "user", session.capabilities);
  } catch (const std::bad_alloc&) {
    (void)answerError(output, gremlinRequestId(message), Error::OutOfMemory);
  }
}

}  // namespace ostrel
