/*
 * Appends transaction records to a log file, cuts them off again when a write or commit fails, and
 * reads them back at open. A record is either written in one call to appendRecord or streamed
 * first through appendRecordPart, and in both cases its head is written last. The mutex guards the
 * end offset and the state of the half-built record, and helpers named Locked expect it to be
 * held. Reading goes from open, which scans for complete records, to parseWalRecord and then
 * decodeWalEntries, whose results are views into the scanned image.
 */
#include "engine/storage/wal.h"

#include <fcntl.h>

#include <utility>

#include "engine/base/endian.h"
#include "engine/base/log.h"

namespace ostrel {
namespace {

// The fifth byte is the format version that open compares. The length of 5 is repeated in
// headerLength and must change with it.
constexpr char kHeaderV2[5] = {'O', 'S', 'T', 'W', 2};

// Walks the complete records of `image` from `from`; stops at a zero length
// or at a record that does not fit.
void scanRecords(WalScan& scan, std::uint64_t from) {
  // The bodies collected below point into scan.image, so the image must stay unchanged for as long
  // as they are used.
  std::string_view image = scan.image;
  std::uint64_t pos = from;
  while (image.size() - pos >= 4) {
    auto length = loadLittle<std::uint32_t>(image.data() + pos);
    // Comparing with the bytes left avoids overflow and keeps pos within the image. In a 100-byte
    // image scanned from 5, a length of 30 leads to position 39; a length of 80 there exceeds the
    // 57 bytes left, so the scan ends with validEnd at 39. Refusing 0 also makes body[0] readable.
    if (length == 0 || length > image.size() - pos - 4) break;
    std::string_view body = image.substr(pos + 4, length);
    auto type = static_cast<std::uint8_t>(body[0]);
    if (type == 1 || type == 2) scan.hasOlderRecords = true;
    scan.records.push_back({pos, body});
    pos += 4 + length;
  }
  scan.validEnd = pos;
}

}  // namespace

Wal::Wal(std::string path, File file, std::uint8_t formatVersion)
    : path_(std::move(path)), file_(std::move(file)), formatVersion_(formatVersion) {}

Wal::~Wal() = default;

Result<std::unique_ptr<Wal>> Wal::open(const std::string& directory, std::uint8_t formatVersion,
                                       WalScan& scan) {
  std::string path = directory + "/" + std::string(kWalFileName);
  auto file = File::open(path, O_RDWR | O_CREAT, 0666);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());

  std::unique_ptr<Wal> wal(new Wal(std::move(path), std::move(*file), formatVersion));
  // This is the whole file size, including any incomplete tail. The caller has to cut the file to
  // scan.validEnd before appending, or new records would land behind bytes at which the next scan
  // stops.
  wal->end_ = wal->mark_ = *size;
  const std::uint64_t headerLength = wal->headerLength();

  if (*size == 0) {
    if (formatVersion == 2) {
      // No other thread can reach the log yet; the lock meets the helper's precondition.
      std::lock_guard lock(wal->mutex_);
      if (auto written = wal->writeHeaderLocked(); !written) return fail(written.error());
      wal->emptied_ = 0;  // creating the header is not an emptying
    }
  } else {
    char head[5];
    auto read = wal->file_.readAt(head, 0);
    if (!read) return fail(read.error());
    bool magic = *read >= 4 && std::string_view(head, 4) == kWalMagic;
    if (magic) {
      // A bare magic without a version byte counts as a mismatch. A format 1 store comes through
      // here too, so it refuses a log with a format 2 header.
      if (*read == 4 || static_cast<std::uint8_t>(head[4]) != formatVersion) {
        return fail(Error::IncompatibleWalFormat);
      }
    } else if (formatVersion == 2) {
      return fail(Error::IncompatibleWalFormat);
    }
  }

  // Asked again because a header just written has taken the file from 0 to 5 bytes.
  size = wal->file_.size();
  if (!size) return fail(size.error());
  scan = WalScan{};
  scan.headerLength = headerLength;
  scan.fileSize = *size;
  scan.validEnd = std::min(*size, headerLength);
  if (*size > headerLength) {
    scan.image.resize(*size);
    if (auto read = wal->file_.readExactlyAt(scan.image, 0); !read) return fail(read.error());
    scanRecords(scan, headerLength);
  }
  return wal;
}

Result<void> Wal::appendRecordPart(std::string_view entries) {
  if (entries.empty()) return {};
  std::lock_guard lock(mutex_);
  if (suspended_) return fail(Error::WalWritesSuspended);
  // The 13 bytes are the type, id and count, which the length field also covers. A refusal here
  // leaves the earlier parts in place until discardRecordParts or appendRecord deals with them.
  if (partBytes_ + entries.size() > UINT32_MAX - 13) return fail(Error::MessageTooBig);
  const bool first = !partStart_;
  const std::uint64_t start = first ? end_ : *partStart_;
  Result<void> written;
  if (first) {
    const char zeroHead[kWalRecordHeadBytes] = {};
    written = file_.writeAllAt(std::string_view(zeroHead, sizeof zeroHead), start);
  }
  // With the record starting at 5, its head fills 5 to 21 and the first part goes to 22. If that
  // part is 100 bytes long, the next goes to 122.
  const std::uint64_t at = start + kWalRecordHeadBytes + partBytes_;
  if (written) written = file_.writeAllAt(entries, at);
  if (!written) {
    // One failed part gives up the whole record, so the earlier parts are cut off with it.
    partStart_.reset();
    partBytes_ = 0;
    (void)cutLocked(start);
    return fail(written.error());
  }
  partStart_ = start;
  partBytes_ += entries.size();
  // The end now includes the unfinished record, and endOffset reports it so.
  end_ = at + entries.size();
  return {};
}

void Wal::discardRecordParts() noexcept {
  std::lock_guard lock(mutex_);
  // Nothing to do when no part was written, or when a failed append has already dropped them.
  if (!partStart_) return;
  const std::uint64_t start = *std::exchange(partStart_, std::nullopt);
  partBytes_ = 0;
  (void)cutLocked(start);
}

Result<std::uint64_t> Wal::appendRecord(std::uint64_t transactionId, std::uint32_t entryCount,
                                        std::string_view entries) {
  std::lock_guard lock(mutex_);
  // Continues the streamed record if there is one, otherwise starts at the end of the log. The
  // part state is cleared at once, so no outcome leaves it behind for the next transaction.
  const std::uint64_t start = partStart_.value_or(end_);
  const std::uint64_t streamed = std::exchange(partBytes_, 0);
  partStart_.reset();
  auto cutBack = [&](Error error) -> Result<std::uint64_t> {
    // Without streamed parts nothing has been written yet, so the file needs no cut.
    if (streamed > 0) (void)cutLocked(start);
    return fail(error);
  };
  if (suspended_) return cutBack(Error::WalWritesSuspended);
  // The length field counts the type, id and count bytes too.
  if (entries.size() > UINT32_MAX - 13 - streamed) return cutBack(Error::MessageTooBig);
  std::string head;
  head.reserve(kWalRecordHeadBytes);
  // With 100 bytes streamed and 50 more here the length is 163, and the record takes 167 bytes
  // counting the length field itself.
  appendLittle<std::uint32_t>(head, static_cast<std::uint32_t>(streamed + entries.size() + 13));
  head.push_back(static_cast<char>(WalRecordType::transaction));
  appendLittle<std::uint64_t>(head, transactionId);
  appendLittle<std::uint32_t>(head, entryCount);

  // The head goes last: until it stands, the record reads as the end of
  // the log.
  const std::uint64_t end = start + head.size() + streamed + entries.size();
  auto written = file_.writeAllAt(entries, start + head.size() + streamed);
  if (written) written = file_.writeAllAt(head, start);
  if (!written) {
    // Leave no partial record behind: a shorter record appended later would
    // not overwrite all of it, and the scan at the next open would read junk.
    (void)cutLocked(start);
    return fail(written.error());
  }
  end_ = end;
  // The offset to hand to removeRecord should the commit fail.
  return start;
}

Result<void> Wal::removeRecord(std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  // The cut drops everything from the offset on, so any half-built record is forgotten as well.
  partStart_.reset();
  partBytes_ = 0;
  return cutLocked(offset);
}

Result<void> Wal::cutLocked(std::uint64_t offset) {
  auto cut = file_.truncate(offset);
  if (!cut) cut = file_.truncate(offset);  // one retry: the failure may be passing
  if (!cut) {
    // Nothing in this class clears the flag, so only a newly opened log accepts records again.
    suspended_ = true;
    logError("wal",
             "WAL: record at offset {} of a failed commit could not be removed ({}); writes are "
             "refused until the database is opened again",
             offset, errorLogText(cut.error()));
    return cut;
  }
  end_ = offset;
  return {};
}

void Wal::truncateAfterCommit() {
  std::lock_guard lock(mutex_);
  // A log of exactly the threshold is left alone. Call this only once the commit has succeeded,
  // since emptying drops every record.
  if (end_ <= threshold_) return;
  if (auto emptied = writeHeaderLocked(); !emptied) {
    logWarning("wal", "WAL: truncation failed ({}); will retry after the next commit",
               errorName(emptied.error()));
  }
}

Result<void> Wal::writeHeader() {
  std::lock_guard lock(mutex_);
  // The mutex is not recursive, so callers that already hold it use the Locked form directly.
  return writeHeaderLocked();
}

Result<void> Wal::writeHeaderLocked() {
  if (auto cut = file_.truncate(0); !cut) return cut;
  if (formatVersion_ == 2) {
    if (auto written = file_.writeAllAt(std::string_view(kHeaderV2, 5), 0); !written) return written;
  }
  if (auto synced = file_.sync(); !synced) return synced;
  // Set only after the sync succeeded: a failed emptying leaves the end above the threshold, and
  // so the next truncateAfterCommit tries again.
  end_ = mark_ = headerLength();
  ++emptied_;
  return {};
}

// Unlike cutLocked, this syncs the cut, moves the mark and neither retries nor suspends writes. It
// does not count as an emptying.
Result<void> Wal::cutTo(std::uint64_t end) {
  std::lock_guard lock(mutex_);
  if (auto cut = file_.truncate(end); !cut) return cut;
  if (auto synced = file_.sync(); !synced) return synced;
  end_ = mark_ = end;
  return {};
}

std::uint64_t Wal::endOffset() const {
  std::lock_guard lock(mutex_);
  return end_;
}

// Appends do not move the mark: it keeps the file length set by the last open, emptying or cutTo.
std::uint64_t Wal::mark() const {
  std::lock_guard lock(mutex_);
  return mark_;
}

std::uint64_t Wal::emptiedCount() const {
  std::lock_guard lock(mutex_);
  return emptied_;
}

bool Wal::writesSuspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

// A delete ends after its key; for a put the caller must add the value with appendLengthPrefixed.
// Key "ab" makes an 8-byte delete, or a 15-byte put with the value "xyz".
void appendWalEntry(std::string& buffer, WalOp op, std::uint8_t table, std::string_view key) {
  buffer.push_back(static_cast<char>(op));
  buffer.push_back(static_cast<char>(table));
  appendLengthPrefixed(buffer, key);
}

void appendLengthPrefixed(std::string& buffer, std::string_view bytes) {
  appendLittle<std::uint32_t>(buffer, static_cast<std::uint32_t>(bytes.size()));
  buffer.append(bytes);
}

Result<WalRecord> parseWalRecord(std::string_view body) {
  // The type byte is not looked at, so the caller must pick type 3 records itself.
  if (body.size() < 13) return fail(Error::MalformedWalRecord);
  WalRecord record;
  record.transactionId = loadLittle<std::uint64_t>(body.data() + 1);
  record.entryCount = loadLittle<std::uint32_t>(body.data() + 9);
  record.entries = body.substr(13);
  return record;
}

Result<std::vector<WalEntry>> decodeWalEntries(const WalRecord& record, std::uint8_t firstTable,
                                               std::uint8_t lastTable) {
  std::string_view bytes = record.entries;
  std::vector<WalEntry> entries;
  // Every entry takes at least 6 bytes, so a count beyond that is malformed
  // before anything is reserved for it.
  if (record.entryCount > bytes.size() / 6) return fail(Error::MalformedWalRecord);
  entries.reserve(record.entryCount);
  std::size_t pos = 0;
  // Each test compares with the bytes left, so a huge stored length cannot wrap the position. On
  // false the position may already have moved, which is harmless because the callers give up.
  auto readBytes = [&](std::string_view& out) -> bool {
    if (bytes.size() - pos < 4) return false;
    auto length = loadLittle<std::uint32_t>(bytes.data() + pos);
    pos += 4;
    if (bytes.size() - pos < length) return false;
    out = bytes.substr(pos, length);
    pos += length;
    return true;
  };
  for (std::uint32_t i = 0; i < record.entryCount; ++i) {
    if (bytes.size() - pos < 2) return fail(Error::MalformedWalRecord);
    WalEntry entry;
    auto op = static_cast<std::uint8_t>(bytes[pos]);
    entry.table = static_cast<std::uint8_t>(bytes[pos + 1]);
    pos += 2;
    // Checked before the cast, so the enum holds only its named values.
    if (op != 1 && op != 2) return fail(Error::MalformedWalRecord);
    if (entry.table < firstTable || entry.table > lastTable) return fail(Error::MalformedWalRecord);
    entry.op = static_cast<WalOp>(op);
    if (!readBytes(entry.key)) return fail(Error::MalformedWalRecord);
    // A delete carries no value: the next byte already belongs to the following entry.
    if (entry.op == WalOp::put && !readBytes(entry.value)) return fail(Error::MalformedWalRecord);
    entries.push_back(entry);
  }
  // Bytes left over mean the count and the contents disagree, so the whole record is refused.
  if (pos != bytes.size()) return fail(Error::MalformedWalRecord);
  return entries;
}

}  // namespace ostrel
