/*
 * Packs the key at which a page stopped into a bookmark of at most 64 bytes, and later moves a
 * cursor back to that key. Saving and seeking split a long key at the same point, so the two must
 * change together.
 */
#include "engine/storage/scan_bookmark.h"

#include <algorithm>
#include <cstring>

namespace ostrel {
namespace {

constexpr std::size_t kHeadBytes = PagingState::kBookmarkBytes - 8;

}  // namespace

void saveScanBookmark(PagingState& paging, std::string_view key) noexcept {
  if (key.size() <= PagingState::kBookmarkBytes) {
    std::memcpy(paging.bookmark.data(), key.data(), key.size());
    paging.bookmarkLength = static_cast<std::uint8_t>(key.size());
  } else {
    std::memcpy(paging.bookmark.data(), key.data(), kHeadBytes);
    std::memcpy(paging.bookmark.data() + kHeadBytes, key.data() + key.size() - 8, 8);
    paging.bookmarkLength = static_cast<std::uint8_t>(PagingState::kBookmarkBytes);
  }
  paging.hasMore = 1;
}

BookmarkSeek seekScanBookmark(LmdbCursor& cursor, std::string_view bookmark, MDB_val& key, MDB_val& value) noexcept {
  BookmarkSeek seek;
  if (bookmark.size() < PagingState::kBookmarkBytes) {
    seek.rc = cursor.seek(bookmark, key, value);
    seek.exact = seek.rc == 0 && lmdbBytes(key) == bookmark;
    return seek;
  }
  // A 64-byte bookmark: the key whose first 56 and last 8 bytes it holds.
  std::string_view head = bookmark.substr(0, kHeadBytes);
  std::string_view tail = bookmark.substr(kHeadBytes);
  for (seek.rc = cursor.seek(head, key, value); seek.rc == 0; seek.rc = cursor.step(key, value)) {
    std::string_view found = lmdbBytes(key);
    if (!found.starts_with(head)) return seek;
    // The size test keeps head and tail from overlapping: a 60-byte key could otherwise match both
    // with 4 bytes counted twice. A saved key of exactly 64 bytes also comes through here, as its
    // 56 and 8 bytes join without a gap.
    if (found.size() >= PagingState::kBookmarkBytes && found.ends_with(tail)) {
      seek.exact = true;
      return seek;
    }
  }
  return seek;
}

}  // namespace ostrel
