#pragma once
// The client side of memory federation: a memory server given a central
// peer publishes entities to it (federation_save) and searches it
// (federation_search). One JSON-RPC "tools/call" per connection, sent as an
// HTTP/1.1 POST over TCP (optionally TLS) or a Unix-domain socket.
//
// The peer is reached as the assistant server's own transport expects: the
// real Host header and, when configured, a bearer token. TLS verifies the
// peer's certificate and its address or name. Every connect, write and read
// has a time-out, and a reply body over 16 MiB is refused, so a peer can
// neither hold the request thread nor exhaust memory.
//
// Thread safety: a CentralConfig is used by one thread at a time (its
// request counter is not atomic).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

inline constexpr std::size_t kCentralHeadBytes = 64 * 1024;
inline constexpr std::uint64_t kCentralBodyBytes = 16ull * 1024 * 1024;

struct CentralTls {
  // PEM file of the trust anchors; empty: the system's default store.
  std::string caFile;
  // The name the certificate must carry; empty: the address's IP literal.
  std::string serverName;
};

struct CentralConfig {
  // "tcp://<IP>:<port>" (an IPv6 host without brackets), or a Unix-domain
  // socket path.
  std::string address;
  std::optional<CentralTls> tls;  // TCP only
  // Sent as "Authorization: Bearer <token>" when not empty; never logged.
  std::string token;
  // For the connect, and for each write and read.
  std::int64_t timeoutMillis = 15'000;
  std::uint64_t nextRequestId = 1;
};

// The request head for a body of `length` bytes to `host`.
std::string centralRequestHead(std::string_view host, std::string_view token, std::size_t length);

// Sends one tools/call and answers the tool's answer text ("content"[0].text).
Result<std::string> callCentralTool(CentralConfig& config, std::string_view tool, const Json& arguments);

// Stores an entity on the peer; FederationSaveFailed when it refuses.
Result<void> federationSave(CentralConfig& config, std::string_view name, std::string_view type,
                            std::optional<std::string_view> body);

// The peer's "results" for a name search, as compact JSON.
Result<std::string> federationSearch(CentralConfig& config, std::string_view query);

}  // namespace ostrel
