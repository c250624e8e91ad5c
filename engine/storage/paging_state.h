#pragma once
// A caller's place in a paged scan: the key of the last item of the page
// before, and whether the scan stopped at a page boundary. Owned by the
// caller and outlives the scans it is handed to; the caller zeroes it
// before the first page. Stores that do not page ignore it.

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel {

struct PagingState {
  static constexpr std::size_t kBookmarkBytes = 64;

  std::array<std::uint8_t, kBookmarkBytes> bookmark{};
  std::uint8_t bookmarkLength = 0;  // 0..64
  std::uint8_t hasMore = 0;         // 1 when a scan stopped at a page boundary

  std::string_view bookmarkBytes() const noexcept {
    return {reinterpret_cast<const char*>(bookmark.data()), bookmarkLength};
  }
};

}  // namespace ostrel
