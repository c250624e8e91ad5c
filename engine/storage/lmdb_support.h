#pragma once
// Small helpers over the LMDB C interface shared by the storage code:
// byte views of MDB_val and a cursor that closes itself.

#include <lmdb.h>

#include <string_view>
#include <utility>

namespace ostrel {

inline MDB_val lmdbValue(std::string_view bytes) noexcept {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}

inline std::string_view lmdbBytes(const MDB_val& value) noexcept {
  return {static_cast<const char*>(value.mv_data), value.mv_size};
}

// An open cursor; closed by the destructor, which must run before the
// cursor's transaction ends.
class LmdbCursor {
 public:
  LmdbCursor() noexcept = default;
  explicit LmdbCursor(MDB_cursor* cursor) noexcept : cursor_(cursor) {}
  LmdbCursor(LmdbCursor&& other) noexcept : cursor_(std::exchange(other.cursor_, nullptr)) {}
  LmdbCursor& operator=(LmdbCursor&& other) noexcept {
    if (this != &other) {
      close();
      cursor_ = std::exchange(other.cursor_, nullptr);
    }
    return *this;
  }
  LmdbCursor(const LmdbCursor&) = delete;
  LmdbCursor& operator=(const LmdbCursor&) = delete;
  ~LmdbCursor() { close(); }

  // 0, or LMDB's return code.
  int open(MDB_txn* txn, MDB_dbi dbi) noexcept {
    close();
    return mdb_cursor_open(txn, dbi, &cursor_);
  }
  void close() noexcept {
    if (cursor_ != nullptr) mdb_cursor_close(std::exchange(cursor_, nullptr));
  }
  MDB_cursor* get() const noexcept { return cursor_; }

  int seek(std::string_view key, MDB_val& foundKey, MDB_val& foundValue) noexcept {
    foundKey = lmdbValue(key);
    return mdb_cursor_get(cursor_, &foundKey, &foundValue, MDB_SET_RANGE);
  }
  int step(MDB_val& key, MDB_val& value, MDB_cursor_op op = MDB_NEXT) noexcept {
    return mdb_cursor_get(cursor_, &key, &value, op);
  }

 private:
  MDB_cursor* cursor_ = nullptr;
};

}  // namespace ostrel
