#pragma once
// Paging of key-range scans: a page ends after a fixed number of items,
// and the bookmark in the caller's PagingState says where the next page
// starts.
//
// The bookmark holds at most 64 bytes. A key of up to 64 bytes is saved
// whole. A longer key is saved as its first 56 bytes followed by its last 8
// bytes (in every scan that pages, the last 8 bytes of a key are the id of
// the item it stands for, unique among the keys of that scan), so that a
// resumed scan finds exactly the saved key again however many keys share
// its first 56 bytes.

#include <lmdb.h>

#include <cstdint>
#include <string_view>

#include "engine/storage/lmdb_support.h"
#include "engine/storage/paging_state.h"

namespace ostrel {

inline constexpr std::uint32_t kScanPageItems = 5000;

// Writes the bookmark for `key` and sets has_more.
void saveScanBookmark(PagingState& paging, std::string_view key) noexcept;

// Positions the cursor at the saved key (exact = true) or, when that key is
// gone, at the first key after where it stood (exact = false). rc is LMDB's
// code of the last move (MDB_NOTFOUND: nothing at or after the bookmark).
struct BookmarkSeek {
  int rc = MDB_NOTFOUND;
  bool exact = false;
};
BookmarkSeek seekScanBookmark(LmdbCursor& cursor, std::string_view bookmark, MDB_val& key, MDB_val& value) noexcept;

// Counts the items of one page. Counting happens only while the caller's
// PagingState holds a bookmark (a resumed scan); a scan without one runs
// to the end of its range.
class PageCounter {
 public:
  explicit PageCounter(PagingState* paging) noexcept : paging_(paging) {}

  // True when the scan resumes from a bookmark.
  bool resuming() const noexcept { return paging_ != nullptr && paging_->bookmarkLength != 0; }
  std::string_view bookmark() const noexcept { return paging_->bookmarkBytes(); }

  // Counts one item whose key is `key`; true when it fills the page, in
  // which case its bookmark has been saved.
  bool countEndsPage(std::string_view key) noexcept {
    if (!resuming()) return false;
    if (++count_ < kScanPageItems) return false;
    saveScanBookmark(*paging_, key);
    return true;
  }

 private:
  PagingState* paging_;
  std::uint32_t count_ = 0;
};

}  // namespace ostrel
