// A workspace identity: a random (version 4) UUID, written upper-case in its
// canonical hyphenated form in every stored JSON of the workspaces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::kit {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A new random UUID from getrandom(2); aborts when the kernel has no
  // randomness to give (there is no sound fallback for an identity).
  static Uuid random();
  // Parses the canonical 36-character form, either case; nothing otherwise.
  static std::optional<Uuid> parse(std::string_view text);
  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case.
  std::string upperString() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace ostrel::kit
