/*
 * Carries one tool call to a central peer and brings its answer text back. callCentralTool opens a
 * Peer, sends the request head and body, reads the reply head into a fixed buffer and then exactly
 * as many body bytes as the reply declares, and unwraps the JSON-RPC envelope. The connection
 * lives as long as the Peer on that function's stack, so a return at any step releases the socket
 * and the TLS state. Reads and writes pick TLS or the plain socket by whether the Peer holds an
 * SSL object. The save and search calls at the end build the arguments and parse the answer text a
 * second time, since it is JSON itself.
 */
#include "engine/assistant/federation_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "engine/base/log.h"

namespace ostrel {
namespace {

// Owns the descriptor and both OpenSSL objects, which is why it can't be copied. Each field is set
// as soon as its resource exists, so the destructor can clean up after a connect that stopped
// halfway.
struct Peer {
  int fd = -1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  std::string host;  // the Host header's value

  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // The shutdown still writes through fd, so the descriptor is closed last. SSL_set_fd leaves the
  // descriptor with its caller, so SSL_free does not close it and this is its one close.
  ~Peer() {
    if (ssl != nullptr) {
      (void)SSL_shutdown(ssl);  // close_notify
      SSL_free(ssl);
    }
    if (context != nullptr) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }
};

// Splits milliseconds into whole seconds and microseconds: 1500 becomes 1 s and 500000 µs. A value
// of 0 means no time-out at all to these socket options.
void setTimeouts(int fd, std::int64_t millis) {
  timeval limit{static_cast<time_t>(millis / 1000), static_cast<suseconds_t>((millis % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Connects with a time-out; the descriptor stays blocking afterwards, with
// read and write time-outs.
Result<void> connectWithin(int fd, const sockaddr* address, socklen_t size, std::int64_t millis) {
  // The old flags are kept so that blocking mode can be put back after the connect; the receive
  // and send time-outs have no effect on a non-blocking descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // A connect that succeeds at once skips the wait. EINPROGRESS is the normal answer of a
  // non-blocking socket whose handshake is still under way.
  if (::connect(fd, address, size) != 0) {
    if (errno != EINPROGRESS) return fail(Error::ConnectFailed);
    pollfd wait{fd, POLLOUT, 0};
    // poll answers 0 when the time runs out and -1 when it fails; both end as ConnectFailed.
    if (::poll(&wait, 1, static_cast<int>(millis)) != 1) return fail(Error::ConnectFailed);
    // Writable only means that the attempt has ended, and a refused connection wakes poll as well.
    // SO_ERROR holds the outcome, with 0 for a connection that stands.
    int problem = 0;
    socklen_t length = sizeof problem;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &length) != 0 || problem != 0) {
      return fail(Error::ConnectFailed);
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  setTimeouts(fd, millis);
  return {};
}

// Splits at the last colon, so an IPv6 host keeps its own: "::1:7000" gives host "::1" and port
// 7000. On success peer.fd is connected and peer.host holds the Host header's value.
Result<void> connectTcp(Peer& peer, std::string_view rest, std::int64_t millis) {
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    logError("mcp", "tcp:// address must be host:port, got: {}", rest);
    return fail(Error::InvalidAddress);
  }
  const std::string_view portText = rest.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, code] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text has to be a number that fits 16 bits: "80x" fails on the end pointer, 65536 on
  // the range, and an empty port on the first test.
  if (portText.empty() || code != std::errc() || end != portText.data() + portText.size()) {
    logError("mcp", "invalid port in tcp:// address: {}", rest);
    return fail(Error::InvalidPort);
  }
  const std::string host(rest.substr(0, colon));
  logInfo("mcp", "Connecting to remote OstrelDB via TCP: {}:{}", host, port);
  sockaddr_storage storage{};
  socklen_t size = 0;
  // Both pointers look at the same zeroed storage. The family field lies at the same place in
  // each, so storage.ss_family below is right whichever branch filled it.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
    peer.host = fmt::format("{}:{}", host, port);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
    // A Host header needs brackets around an IPv6 literal to tell its colons from the port's, as
    // in "[::1]:7000".
    peer.host = fmt::format("[{}]:{}", host, port);
  } else {
    logError("mcp", "cannot parse IP address '{}' — hostname resolution not yet supported; use an IP", host);
    return fail(Error::InvalidAddress);
  }
  peer.fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer.fd < 0) return fail(Error::SocketCreateFailed);
  return connectWithin(peer.fd, reinterpret_cast<sockaddr*>(&storage), size, millis);
}

// Expects peer.fd to be connected already. The trust anchors and the expected name or address are
// all set before SSL_connect, because the certificate is checked during that handshake.
Result<void> startTls(Peer& peer, const CentralTls& tls, std::string_view ipHost) {
  peer.context = SSL_CTX_new(TLS_client_method());
  if (peer.context == nullptr) return fail(Error::OutOfMemory);
  SSL_CTX_set_min_proto_version(peer.context, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER and no callback, a certificate chain that does not verify makes
  // SSL_connect fail.
  SSL_CTX_set_verify(peer.context, SSL_VERIFY_PEER, nullptr);
  const int loaded = tls.caFile.empty() ? SSL_CTX_set_default_verify_paths(peer.context)
                                        : SSL_CTX_load_verify_locations(peer.context, tls.caFile.c_str(), nullptr);
  if (loaded != 1) return fail(Error::TlsHandshakeFailed);
  peer.ssl = SSL_new(peer.context);
  if (peer.ssl == nullptr) return fail(Error::OutOfMemory);
  X509_VERIFY_PARAM* check = SSL_get0_param(peer.ssl);
  // A configured name is both sent to the peer as the requested server name and required of the
  // certificate. Without one the certificate must carry the IP address, and no server name is
  // sent, as that extension does not take IP literals.
  if (!tls.serverName.empty()) {
    SSL_set_tlsext_host_name(peer.ssl, tls.serverName.c_str());
    if (X509_VERIFY_PARAM_set1_host(check, tls.serverName.c_str(), 0) != 1) return fail(Error::TlsHandshakeFailed);
  } else if (X509_VERIFY_PARAM_set1_ip_asc(check, std::string(ipHost).c_str()) != 1) {
    return fail(Error::TlsHandshakeFailed);
  }
  SSL_set_fd(peer.ssl, peer.fd);
  if (SSL_connect(peer.ssl) != 1) {
    // OpenSSL keeps errors in a queue per thread; an entry left behind could make a later
    // SSL_get_error on this thread report the wrong reason.
    ERR_clear_error();
    SSL_free(peer.ssl);  // no close_notify on a failed handshake
    // Keeps the destructor from shutting down and freeing the same object again.
    peer.ssl = nullptr;
    return fail(Error::TlsHandshakeFailed);
  }
  return {};
}

Result<void> connectCentral(Peer& peer, const CentralConfig& config) {
  const std::string_view address = config.address;
  if (address.size() >= 6 && address.starts_with("tcp://")) {
    const std::string_view rest = address.substr(6);
    if (auto connected = connectTcp(peer, rest, config.timeoutMillis); !connected) return connected;
    // Cuts at the same last colon as connectTcp, so the address checked in the certificate is the
    // one that was dialled.
    if (config.tls) return startTls(peer, *config.tls, rest.substr(0, rest.rfind(':')));
    return {};
  }
  logInfo("mcp", "Connecting to remote OstrelDB via UDS: {}", address);
  peer.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer.fd < 0) return fail(Error::SocketCreateFailed);
  sockaddr_un socketAddress{};
  // On Linux sun_path has 108 bytes, so 103 is the limit that decides there. The zeroed structure
  // supplies the terminator after the copied path.
  if (address.size() > sizeof socketAddress.sun_path - 1 || address.size() > 103) return fail(Error::PathTooLong);
  socketAddress.sun_family = AF_UNIX;
  std::memcpy(socketAddress.sun_path, address.data(), address.size());
  peer.host = "localhost";
  if (!connectWithin(peer.fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress,
                     config.timeoutMillis)) {
    logError("mcp", "UDS connect failed: {}", address);
    return fail(Error::ConnectFailed);
  }
  return {};
}

// A send may take only part of the bytes, so each turn drops what was written and goes on with the
// rest. An interrupted send is repeated.
Result<void> writeAll(Peer& peer, std::string_view bytes) {
  while (!bytes.empty()) {
    if (peer.ssl != nullptr) {
      std::size_t written = 0;
      if (SSL_write_ex(peer.ssl, bytes.data(), bytes.size(), &written) != 1) {
        ERR_clear_error();
        return fail(Error::WriteFailed);
      }
      bytes.remove_prefix(written);
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it the process
    // would get SIGPIPE.
    const ssize_t written = ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail(Error::WriteFailed);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Bytes read, 0 at the end of the stream; a time-out fails like a read.
Result<std::size_t> readSome(Peer& peer, char* buffer, std::size_t size) {
  if (peer.ssl != nullptr) {
    std::size_t got = 0;
    if (SSL_read_ex(peer.ssl, buffer, size, &got) == 1) return got;
    // Has to run before the queue is cleared, since SSL_get_error looks into it. Only the peer's
    // close_notify counts as the end of the stream; a connection dropped without one is a failed
    // read.
    const int reason = SSL_get_error(peer.ssl, 0);
    ERR_clear_error();
    if (reason == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    return fail(Error::ReadFailed);
  }
  for (;;) {
    const ssize_t got = ::recv(peer.fd, buffer, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::ReadFailed);
    return static_cast<std::size_t>(got);
  }
}

}  // namespace

// The length must be the body's size in bytes. "Connection: close" matches the one call per
// connection, and an empty token leaves out the whole Authorization line.
std::string centralRequestHead(std::string_view host, std::string_view token, std::size_t length) {
  std::string head = fmt::format("POST / HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n", host);
  if (!token.empty()) head += fmt::format("Authorization: Bearer {}\r\n", token);
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", length);
  return head;
}

Result<std::string> callCentralTool(CentralConfig& config, std::string_view tool, const Json& arguments) {
  // The counter moves before the connect, so a failed call uses up its id too and the next call
  // gets a new one.
  const std::uint64_t id = config.nextRequestId++;
  Peer peer;
  if (auto connected = connectCentral(peer, config); !connected) return fail(connected.error());

  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = "tools/call";
  request["params"] = Json::object();
  request["params"]["name"] = std::string(tool);
  request["params"]["arguments"] = arguments;
  const std::string body = jsonText(request);
  if (auto sent = writeAll(peer, centralRequestHead(peer.host, config.token, body.size())); !sent) return fail(sent.error());
  if (auto sent = writeAll(peer, body); !sent) return fail(sent.error());

  // The head must end within this buffer. The last read may also bring the first bytes of the
  // body, which are carried over below.
  std::string received(kCentralHeadBytes, '\0');
  std::size_t filled = 0;
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    // Tested before reading: with no room left, a read of zero bytes would look like the end of
    // the stream and hide the real reason.
    if (filled == received.size()) return fail(Error::HttpHeadersTooLarge);
    auto got = readSome(peer, received.data() + filled, received.size() - filled);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(Error::EndOfStream);
    filled += *got;
    // Searches everything received so far, so a blank line split between two reads is still found.
    headEnd = std::string_view(received.data(), filled).find("\r\n\r\n");
  }
  // The 4 takes in the blank line, which makes head.size() the offset where the body starts.
  const std::string_view head(received.data(), headEnd + 4);
  std::size_t at = head.find("Content-Length: ");
  if (at == std::string_view::npos) at = head.find("content-length: ");
  if (at == std::string_view::npos) return fail(Error::MissingContentLength);
  at += std::strlen("Content-Length: ");
  const std::size_t lineEnd = head.find('\r', at);
  if (lineEnd == std::string_view::npos) return fail(Error::MalformedResponse);
  const std::string_view digits = head.substr(at, lineEnd - at);
  std::uint64_t length = 0;
  auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (code == std::errc::result_out_of_range) return fail(Error::Overflow);
  if (digits.empty() || code != std::errc() || end != digits.data() + digits.size()) {
    return fail(Error::InvalidCharacter);
  }
  // Checked before the allocation below, so the peer's number can't ask for more than the limit.
  if (length > kCentralBodyBytes) return fail(Error::PayloadTooLarge);

  std::string replyBody(static_cast<std::size_t>(length), '\0');
  // With 300 bytes received, a head of 200 and a length of 150, 100 bytes are copied and 50 remain
  // to be read. The minimum drops bytes beyond the declared length.
  std::size_t have = std::min<std::size_t>(filled - head.size(), replyBody.size());
  std::memcpy(replyBody.data(), received.data() + head.size(), have);
  // Frees the head buffer before the body is read; head and digits point into it and must not be
  // used from here on.
  received = std::string();
  while (have < replyBody.size()) {
    auto got = readSome(peer, replyBody.data() + have, replyBody.size() - have);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(Error::EndOfStream);
    have += *got;
  }

  auto root = readJson(replyBody);
  if (!root) return fail(root.error());
  if (!root->is_object()) return fail(Error::MalformedMcpResponse);
  // A call can fail at two levels, as a JSON-RPC error or as a result with isError true, and both
  // become RemoteQueryFailed. A result of the wrong shape is MalformedMcpResponse.
  if (jsonMember(*root, "error") != nullptr) return fail(Error::RemoteQueryFailed);
  const Json* result = jsonMember(*root, "result");
  if (result == nullptr || !result->is_object()) return fail(Error::MalformedMcpResponse);
  if (const Json* isError = jsonMember(*result, "isError"); isError != nullptr && *isError == true) {
    return fail(Error::RemoteQueryFailed);
  }
  const Json* content = jsonMember(*result, "content");
  if (content == nullptr || !content->is_array() || content->empty() || !(*content)[0].is_object()) {
    return fail(Error::MalformedMcpResponse);
  }
  const Json* text = jsonMember((*content)[0], "text");
  if (text == nullptr || !text->is_string()) return fail(Error::MalformedMcpResponse);
  return text->get<std::string>();
}

// A missing body is sent as an explicit null, so the argument is present either way. The answer
// must be valid JSON, but apart from an "error" member its content is ignored.
Result<void> federationSave(CentralConfig& config, std::string_view name, std::string_view type,
                            std::optional<std::string_view> body) {
  Json arguments = Json::object();
  arguments["name"] = std::string(name);
  arguments["type"] = std::string(type);
  arguments["body"] = body ? Json(std::string(*body)) : Json(nullptr);
  auto answer = callCentralTool(config, "federation_save", arguments);
  if (!answer) return fail(answer.error());
  auto parsed = readJson(*answer);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_object() && jsonMember(*parsed, "error") != nullptr) return fail(Error::FederationSaveFailed);
  return {};
}

Result<std::string> federationSearch(CentralConfig& config, std::string_view query) {
  Json arguments = Json::object();
  arguments["query"] = std::string(query);
  auto answer = callCentralTool(config, "federation_search", arguments);
  if (!answer) return fail(answer.error());
  auto parsed = readJson(*answer);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(Error::MalformedFederationResponse);
  if (jsonMember(*parsed, "error") != nullptr) return fail(Error::FederationSearchFailed);
  // "results" may be any JSON value and is written back as it came, so a caller that needs an
  // array has to check for one.
  const Json* results = jsonMember(*parsed, "results");
  if (results == nullptr) return fail(Error::MalformedFederationResponse);
  return jsonText(*results);
}

}  // namespace ostrel
