/*
 * Runs Gremlin scripts and administration commands on another server over one blocking byte
 * stream. A connection is opened by choosing the transport from the url, stacking TLS and
 * WebSocket on the socket where asked, and logging in when a user is given. A request goes out
 * through send, which moves the request id on, and its reply is collected by calling readFrame
 * until an end or error frame arrives. The id and the stored stream failure are shared by these
 * calls, so a request must be sent before its frames are read.
 */
#include "engine/server/remote_client.h"

#include <algorithm>
#include <array>
#include <memory_resource>
#include <new>

#include <fmt/format.h>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/step_analysis.h"
#include "engine/query/value_json.h"
#include "engine/query/wire_value.h"
#include "engine/server/remote_tls.h"
#include "engine/server/remote_websocket.h"

namespace ostrel {
namespace {

constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kWsScheme = "ws://";
constexpr std::string_view kWssScheme = "wss://";

// Builds the stack from the inside out: socket, then TLS for wss, then the WebSocket layer. Each
// layer takes ownership of the one below, so a failure at any stage releases what was opened
// before it.
Result<std::unique_ptr<RemoteTransport>> openTransport(std::string_view url, const RemoteOptions& options) {
  const bool secure = url.starts_with(kWssScheme);
  if (secure || url.starts_with(kWsScheme)) {
    std::string_view rest = url.substr(secure ? kWssScheme.size() : kWsScheme.size());
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    auto target = parseUrlAuthority(authority);
    if (!target) return fail(target.error());
    auto socket = connectHostPort(*target, options.receiveTimeout);
    if (!socket) return fail(socket.error());
    std::unique_ptr<RemoteTransport> inner;
    if (secure) {
      // TLS gets the host as the url wrote it, not the address connected to: for "localhost" the
      // certificate must name localhost although the socket goes to 127.0.0.1.
      auto session = startTlsClient(std::move(*socket), target->host);
      if (!session) return fail(session.error());
      inner = std::move(*session);
    } else {
      inner = std::move(*socket);
    }
    return upgradeToWebSocket(std::move(inner), hostHeaderValue(*target), path);
  }
  if (url.starts_with(kTcpScheme)) {
    auto target = parseHostPort(url.substr(kTcpScheme.size()));
    if (!target) return fail(target.error());
    auto socket = connectHostPort(*target, options.receiveTimeout);
    if (!socket) return fail(socket.error());
    return std::unique_ptr<RemoteTransport>(std::move(*socket));
  }
  // No scheme matched, so the whole url is taken as a socket path; a mistyped scheme therefore
  // ends in a path or connect error rather than an address error.
  auto socket = connectUnixSocket(url, options.receiveTimeout);
  if (!socket) return fail(socket.error());
  return std::unique_ptr<RemoteTransport>(std::move(*socket));
}

// The error text an error frame carries: its string value, else
// "RemoteError".
std::string errorFrameText(std::string_view body) {
  std::pmr::monotonic_buffer_resource arena;
  auto decoded = decodeWireValue(body, &arena);
  // A body that does not decode, or decodes to something other than a string, still yields a
  // usable error name, so the caller has no second failure to handle.
  if (!decoded || !decoded->is(ValueKind::string)) return std::string(errorName(Error::RemoteError));
  return std::string(decoded->asString());
}

}  // namespace

bool credentialsTravelInClear(std::string_view url) {
  std::string_view authority;
  if (url.starts_with(kTcpScheme)) {
    authority = url.substr(kTcpScheme.size());
  } else if (url.starts_with(kWsScheme)) {
    authority = url.substr(kWsScheme.size());
    // The path has to go before parsing, since the port must run to the end of the authority. A
    // url without a path is left whole, because find then gives npos.
    authority = authority.substr(0, authority.find('/'));
    auto target = parseUrlAuthority(authority);
    // An address that does not parse answers false; open asks after the transport is connected,
    // when the same text has already parsed.
    return target && !isLoopbackAddress(target->address);
  } else {
    return false;  // TLS, or a Unix socket on this machine
  }
  auto target = parseHostPort(authority);
  return target && !isLoopbackAddress(target->address);
}

bool answersSingleValue(std::string_view script) {
  std::pmr::monotonic_buffer_resource arena;
  auto parsed = parseTraversal(script, &arena);
  if (!parsed) return false;
  const InstructionList& steps = parsed->steps;
  // Walks back from the last step, because the trailing modifiers "by" and "as" do not change the
  // shape of the answer. In g.V().groupCount().by("name") the "by" is skipped and groupCount
  // decides; in g.V().count().as("x") count does.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    std::string_view name = step->name.view();
    if (name == "by" || name == "as") continue;
    if (name == "count") {
      // As the executor reads it: the bare token local and Scope.local
      // both become the string "local".
      for (const Value& argument : step->arguments) {
        auto normalized = normalizeStepArguments(&arena, argument);
        // A local count gives one number for each incoming element, so its answer is a list even
        // when just one value comes.
        if (normalized && normalized->is(ValueKind::string) && normalized->asString() == "local") return false;
      }
      return true;
    }
    return name == "sum" || name == "mean" || name == "max" || name == "min" || name == "fold" ||
           name == "groupCount" || name == "tree";
  }
  return false;
}

std::string remoteErrorJson(std::string_view errorText) {
  std::string json = "[\"ERROR:";
  for (char c : errorText) {
    switch (c) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          json += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          json += c;
        }
    }
  }
  json += "\"]";
  return json;
}

Result<std::unique_ptr<RemoteConnection>> RemoteConnection::open(std::string_view url,
                                                                 const RemoteCredentials& credentials,
                                                                 const RemoteOptions& options) {
  ignoreSigpipeOnce();  // TLS writes go through write(2)
  auto opened = openTransport(url, options);
  if (!opened) return fail(opened.error());
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<RemoteConnection> connection(new RemoteConnection(std::move(*opened)));
  if (!credentials.user.empty()) {
    if (credentialsTravelInClear(url)) {
      // The warning cuts the url at the first slash after the scheme, so the path stays out of the
      // log. It does not stop the login, which follows directly.
      logWarning("remote_ffi", "the credentials cross the network unencrypted: {} is not a loopback address; "
                 "use a wss:// url", url.substr(0, url.find('/', url.find("//") + 2)));
    }
    if (auto authenticated = connection->authenticate(credentials); !authenticated) {
      return fail(authenticated.error());
    }
  }
  return connection;
}

// Once the error is stored, send and readFrame return it before they touch the transport, so the
// first failure is the one that later calls report. Failures that come after a whole frame was
// read, such as a value that does not decode, do not go through here and leave the connection
// usable.
template <class T>
Result<T> RemoteConnection::broken(Error error) {
  broken_ = error;
  return fail(error);
}

Result<void> RemoteConnection::send(OstrMessageType type, std::string_view partOne, std::string_view partTwo) {
  if (broken_) return fail(*broken_);
  ++requests_;
  // The counter fills the second half of the 16-byte id in big-endian order and the first half
  // stays zero, so the first request ends in byte 1 and the next in byte 2. The id has to change
  // before the frame is built, since readFrame compares replies with this same member.
  storeBig(requestId_.data() + 8, requests_);
  std::string frame;
  // A frame that cannot be built has put nothing on the stream, so the connection is not marked
  // broken.
  if (auto built = appendOstrFrame(frame, type, requestId_, partOne, partTwo); !built) return built;
  if (auto written = transport_->writeAll(frame); !written) return broken<void>(written.error());
  return {};
}

Result<RemoteFrame> RemoteConnection::readFrame() {
  if (broken_) return fail(*broken_);
  while (true) {
    std::array<char, kOstrHeaderBytes> header;
    if (auto read = transport_->readAll(header); !read) return broken<RemoteFrame>(read.error());
    if (std::string_view(header.data(), 4) != kOstrMagic) return broken<RemoteFrame>(Error::BadMagic);
    RemoteFrame frame;
    frame.type = static_cast<std::uint8_t>(header[5]);
    // The reply's id lies in header bytes 6 to 21. The comparison is kept for later, because the
    // body of a stale frame must still be read to bring the stream to the next header.
    const bool current = std::equal(requestId_.begin(), requestId_.end(), header.begin() + 6,
                                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    const std::uint16_t partOneLength = loadBig<std::uint16_t>(header.data() + 22);
    const std::uint32_t partTwoLength = loadBig<std::uint32_t>(header.data() + 24);
    // Checked before the buffer grows, so a length field alone cannot make the client allocate up
    // to 4 GiB.
    if (partTwoLength > kOstrMaxPartTwoBytes) return broken<RemoteFrame>(Error::MessageTooLarge);
    try {
      // Replies leave part 1 empty; one that does not is skipped whole.
      frame.body.resize(std::max<std::size_t>(partOneLength, partTwoLength));
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    if (partOneLength != 0) {
      if (auto read = transport_->readAll({frame.body.data(), partOneLength}); !read) {
        return broken<RemoteFrame>(read.error());
      }
    }
    frame.body.resize(partTwoLength);
    if (auto read = transport_->readAll(frame.body); !read) return broken<RemoteFrame>(read.error());
    // A frame with another id is dropped here, with its bytes already consumed, and the loop reads
    // the next header.
    if (current) return frame;
  }
}

Result<void> RemoteConnection::authenticate(const RemoteCredentials& credentials) {
  std::string body;
  // The SASL PLAIN message: an empty authorization identity, a NUL, the user, a NUL, the password.
  // For user "ada" and password "secret" that makes 11 bytes.
  body.push_back('\0');
  body.append(credentials.user);
  body.push_back('\0');
  body.append(credentials.password);
  if (auto sent = send(OstrMessageType::saslPlainHello, credentials.authDatabase, body); !sent) return sent;
  while (true) {
    auto frame = readFrame();
    if (!frame) return fail(frame.error());
    if (frame->type == static_cast<std::uint8_t>(OstrMessageType::end)) return {};
    // Any error frame counts as a refusal and its text is dropped. Frames of other types are
    // passed over until an end or error frame comes.
    if (frame->type == static_cast<std::uint8_t>(OstrMessageType::error)) return fail(Error::AuthenticationFailed);
  }
}

// Values are joined with commas as they arrive, and the brackets are added at the end, when the
// count is known. Values 1 and 2 give "[1,2]", and no values give "[]". An error or page pause
// halfway discards the values gathered so far.
Result<std::string> RemoteConnection::query(std::string_view database, std::string_view script) {
  if (auto sent = send(OstrMessageType::query, database, script); !sent) return fail(sent.error());
  const bool single = answersSingleValue(script);
  std::string values;
  std::size_t count = 0;
  try {
    while (true) {
      auto frame = readFrame();
      if (!frame) return fail(frame.error());
      switch (static_cast<OstrMessageType>(frame->type)) {
        case OstrMessageType::end:
          // Both conditions are needed: an aggregate that sent no value still answers "[]", and
          // one that sent several answers a list.
          if (single && count == 1) return values;
          return "[" + values + "]";
        case OstrMessageType::pagePause:
          // The bookmark cannot be handed back, so the rest of the result
          // is out of reach: say so rather than answer a short result.
          logWarning("remote_ffi", "the server paused the result after {} values (bookmark of {} bytes): answering {}",
                     count, frame->body.size(), errorName(Error::ResultTruncated));
          return remoteErrorJson(errorName(Error::ResultTruncated));
        case OstrMessageType::error:
          // The error ends the reply: some servers follow it with an end
          // frame, some do not; a late one carries this request's id and
          // the next request skips it.
          return remoteErrorJson(errorFrameText(frame->body));
        default:
          break;
      }
      // A frame with an empty body has no value to decode and must not add a comma.
      if (frame->body.empty()) continue;
      // A new arena for each frame keeps memory bounded by one value, as the value is turned into
      // JSON text before the arena ends.
      std::pmr::monotonic_buffer_resource arena;
      std::string_view body = frame->body;
      auto value = decodeWireValue(body, &arena);
      if (!value) return fail(value.error());
      if (count != 0) values += ',';
      if (auto written = writeValueJson(*value, values); !written) return fail(written.error());
      ++count;
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> RemoteConnection::admin(std::string_view command) {
  if (auto sent = send(OstrMessageType::adminCommand, {}, command); !sent) return fail(sent.error());
  // Stays empty until a string arrives, which tells "no string came" apart from an empty string as
  // the reply. A later string replaces an earlier one.
  std::optional<std::string> reply;
  while (true) {
    auto frame = readFrame();
    if (!frame) return fail(frame.error());
    if (frame->type == static_cast<std::uint8_t>(OstrMessageType::end)) {
      if (!reply) return fail(Error::NoReply);
      return std::move(*reply);
    }
    if (frame->type == static_cast<std::uint8_t>(OstrMessageType::error)) return fail(Error::RemoteError);
    if (frame->body.empty()) continue;
    std::pmr::monotonic_buffer_resource arena;
    std::string_view body = frame->body;
    auto value = decodeWireValue(body, &arena);
    if (!value) return fail(value.error());
    // The text is copied because the frame and the arena it was decoded with both end with this
    // turn of the loop.
    if (value->is(ValueKind::string)) reply = std::string(value->asString());
  }
}

}  // namespace ostrel
