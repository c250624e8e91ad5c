#pragma once
// The capability word stored with each database user, and held by each
// network connection once it has authenticated. Storage keeps the word as
// given; the network server reads it.
//
//   bit  mask  lets a connection
//     0   0x1  run Gremlin requests
//     1   0x2  run scripts that add vertices or edges
//     2   0x4  run scripts that drop
//     3   0x8  administer: administration commands on the database and
//              the MCP hello; on the database the server serves it makes
//              a server administrator, who may also stop the server, send
//              FLUSH PRIVILEGES and manage databases without users
//
// The other bits mean nothing yet and are kept. Users created before the
// administer bit existed keep their words: a word without bit 3 cannot
// administer. Connections of a server without authentication, and the C
// administration entry, run with full rights (0x7FFFFFFF), which include
// every bit above.

#include <cstdint>

namespace ostrel {

inline constexpr std::uint32_t kCapabilityRunGremlin = 0x1;
inline constexpr std::uint32_t kCapabilityAddElements = 0x2;
inline constexpr std::uint32_t kCapabilityDrop = 0x4;
inline constexpr std::uint32_t kCapabilityAdminister = 0x8;
inline constexpr std::uint32_t kCapabilityFullRights = 0x7FFFFFFF;

constexpr bool mayRunGremlin(std::uint32_t capabilities) noexcept {
  return (capabilities & kCapabilityRunGremlin) != 0;
}

constexpr bool mayAdminister(std::uint32_t capabilities) noexcept {
  return (capabilities & kCapabilityAdminister) != 0;
}

static_assert(mayAdminister(kCapabilityFullRights));

}  // namespace ostrel
