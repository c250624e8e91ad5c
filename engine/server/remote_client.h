#pragma once
// The OSTR client: one blocking connection to another OstrelDB server,
// which answers Gremlin scripts in the same JSON text the local engine
// gives, so the app browses a remote server as it browses its own engine.
//
//   auto remote = RemoteConnection::open("tcp://10.0.0.5:8080", {"ada", "secret", "sales"});
//   auto answer = (*remote)->query("sales", "g.V().count()");   // "42"
//
// Urls: "tcp://host:port", "ws://host:port/path", "wss://host:port/path"
// (TLS, verified as remote_tls.h says), anything else is the path of a Unix
// socket. Hosts are IP literals or "localhost"; names are not resolved.
//
// Every request carries a request id of its own (a counter), and the
// server repeats it in each reply frame: a reply that ended early (an
// error frame ends it, whether or not an end frame follows) leaves no
// frame that a later request could take for its own. Every read waits at
// most the receive timeout; frames are capped at the server's own limits;
// decoding is bounded in depth.
//
// Thread safety: a connection is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/remote_transport.h"

namespace ostrel {

struct RemoteCredentials {
  std::string_view user;  // empty: no hello is sent
  std::string_view password;
  std::string_view authDatabase;  // empty: the server's default database
};

struct RemoteOptions {
  std::chrono::milliseconds receiveTimeout = kRemoteReceiveTimeout;
};

// One reply frame as the client reads it.
struct RemoteFrame {
  std::uint8_t type = 0;
  std::string body;  // part 2
};

class RemoteConnection {
 public:
  // Connects, upgrades and authenticates as the url and the credentials
  // say. Fails with the transport's errors (InvalidAddress, InvalidPort,
  // ConnectionRefused, PathTooLong, ConnectFailed, SocketCreateFailed, the
  // TLS and WebSocket handshake errors), AuthenticationFailed when the
  // server refuses the hello, and the read errors of readFrame. Logs a
  // warning when credentials go to a non-loopback host unencrypted.
  static Result<std::unique_ptr<RemoteConnection>> open(std::string_view url, const RemoteCredentials& credentials,
                                                         const RemoteOptions& options = {});

  // Runs `script` on `database` (empty: the server's default) and answers
  // the JSON text: the values as an array, or one bare value when the
  // script ends in an aggregate and one value came. A failure the server
  // reports answers ["ERROR:<name>"]; a result the server cut at its page
  // size answers ["ERROR:ResultTruncated"] (the client cannot resume a
  // page). Fails with transport and decoding errors.
  Result<std::string> query(std::string_view database, std::string_view script);

  // Runs one administration command and answers the last string the server
  // replied. RemoteError when the server answered with an error frame,
  // NoReply when no string came.
  Result<std::string> admin(std::string_view command);

  // The next frame of the current request; frames that repeat an earlier
  // request's id are dropped. BadMagic for bytes that are not a frame,
  // MessageTooLarge for a part 2 over 64 MiB, the transport's errors.
  Result<RemoteFrame> readFrame();

 private:
  explicit RemoteConnection(std::unique_ptr<RemoteTransport> transport) noexcept
      : transport_(std::move(transport)) {}
  // Sends one request frame under a new request id.
  Result<void> send(OstrMessageType type, std::string_view partOne, std::string_view partTwo);
  Result<void> authenticate(const RemoteCredentials& credentials);
  // A transport failure leaves the stream at an unknown place: every later
  // call fails with the same error.
  template <class T>
  Result<T> broken(Error error);

  std::unique_ptr<RemoteTransport> transport_;
  RequestId requestId_{};
  std::uint64_t requests_ = 0;
  std::optional<Error> broken_;
};

// True when the answer to `script` is one bare value rather than a list:
// its last step other than "by" and "as" is count (without a "local"
// argument), sum, mean, max, min, fold, groupCount or tree. A script that
// does not parse answers a list.
bool answersSingleValue(std::string_view script);

// True when a login over `url` would send the password in clear to another
// machine: a tcp:// or ws:// url whose host is not a loopback address.
bool credentialsTravelInClear(std::string_view url);

// The JSON array of one string, "ERROR:" and `errorText` (quotation mark,
// backslash and control bytes escaped; every other byte kept).
std::string remoteErrorJson(std::string_view errorText);

}  // namespace ostrel
