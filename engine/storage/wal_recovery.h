#pragma once
// Bringing a database up to date from its write-ahead log when it opens,
// before the log is attached again (so nothing recovery writes is logged).
//
// Type-3 records whose transaction id is above the store's applied id are
// checked whole and applied, each in one LMDB transaction that also stores
// its id as the new applied id: a second open after a crash during recovery
// skips what was applied. A log holding records of the older format is
// replayed first and then emptied.

#include <string>

#include "engine/base/error.h"
#include "engine/storage/service.h"
#include "engine/storage/wal.h"

namespace ostrel {

// Opens "wal.log" in `directory`, recovers the store from it, cuts an
// incomplete tail, and attaches the log to the service.
Result<void> openAndRecoverWal(Service& service, const std::string& directory);

// Replays the uncommitted WRITE records of an older-format log in `scan`.
// Each record is replayed whole in one write transaction or not at all, and
// marked in the store as replayed in that same transaction, so a replay that
// is interrupted and run again gives the same database.
Result<void> replayOlderWal(Service& service, Wal& wal, const WalScan& scan);

}  // namespace ostrel
