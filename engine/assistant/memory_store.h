#pragma once
// The graph memory's vertices: every remembered entity is one "Root" vertex
// found by its "name"; its body is stored as standard Base64 text cut into
// chunks of 4096 characters, the first on the Root ("body", with
// "chunk_count") and each further one on a "_rope_leaf" vertex reached by a
// chain of "CONTINUES" edges; "access_count" and "last_accessed" count how
// often and when it was saved or read with its context.
//
// A memory vertex is one labelled "Root", or one that carries
// "access_count" (a Root relabelled by memory_relabel keeps it): name
// lookups never match a user's vertex that merely has the same "name".
//
// Every operation writes Gremlin text and runs it through the brain hooks;
// each run is its own transaction, none is held across runs. A body is
// written in the same run as the Root it belongs to (the old leaves go,
// the new ones come): no run leaves leaves that nothing links, and leaves
// left so by an older program go when the server starts.
//
// Thread safety: runs on the caller's thread; no state of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"
#include "engine/base/system.h"

namespace ostrel {

using MemoryVertexId = std::int64_t;

inline constexpr std::size_t kMemoryChunkChars = 4096;

// The traversal filter that keeps memory vertices only.
inline constexpr std::string_view kMemoryVertexFilter = "or(hasLabel('Root'),has('access_count'))";

// Relation labels the memory and document vocabulary uses itself: the
// assistant may neither create nor remove such edges by name.
bool isReservedRelation(std::string_view relation) noexcept;
// Those names, as the refusals and the tool texts list them.
inline constexpr std::string_view kReservedRelationList =
    "mentions, about, annotates, has_section, rag_related, CONTINUES";

// Registers the index on vertex names of a brain database (with a backfill
// of what is stored), once per running server (its catalogue holds the
// answer), else once per engine and database in the process: every name
// lookup of the memory then reads the index instead of scanning the
// database. Does nothing through read-only hooks; a failure is logged and
// not asked again. False when the database does not exist (yet): the next
// write asks again.
bool ensureMemoryNameIndex(const BrainHooks& hooks, std::string_view database);

// The step that, on a traversal standing on a Root, drops every leaf of its
// body chain (the chain is gathered whole before any of it goes).
std::string memoryChainDropStep();

// The steps that, appended to a traversal standing on one Root, replace
// its body (not empty): the old leaves are dropped (unless `newRoot`: one
// just made has none), the first chunk and the count set, and the new
// leaves created and chained from the Root.
std::string memoryBodySteps(std::string_view body, bool newRoot = false);

// The traversal (without "g.") that upserts one memory as memory_save does:
// the Root found by name or created, its type, the access counted at
// `seconds`, and the body when one is given and not empty.
std::string memoryUpsertTraversal(std::string_view name, std::string_view type, std::optional<std::string_view> body,
                                  std::int64_t seconds);

// Drops body leaves that no Root's chain reaches (a save or a forget cut
// short by an older program, a kill between its runs): every "_rope_leaf"
// that no edge enters, and the rest of its chain. Answers how many chains
// went; nothing when the database does not exist yet.
Result<std::size_t> dropOrphanLeaves(const BrainHooks& hooks, std::string_view database);

// The query hook's answer as text.
Result<std::string> runMemoryQuery(const BrainHooks& hooks, std::string_view database, std::string_view script);
Result<void> runMemoryExecute(const BrainHooks& hooks, std::string_view database, std::string_view script);

// Standard Base64 (RFC 4648) with "=" padding; decode answers none for a
// text that is not such.
std::string encodeBase64(std::string_view bytes);
std::optional<std::string> decodeBase64Text(std::string_view text);

// The id of the first memory vertex carrying `name`.
Result<std::optional<MemoryVertexId>> findMemoryId(const BrainHooks& hooks, std::string_view database,
                                                   std::string_view name);

// The whole body of a Root, none when it has none or it does not decode.
Result<std::optional<std::string>> readMemoryBody(const BrainHooks& hooks, std::string_view database,
                                                  MemoryVertexId id);

// Replaces the body (not empty) in one run: the old leaves go, the first
// chunk, the count and the new chain come together, so a failure leaves
// the old body whole.
Result<void> writeMemoryBody(const BrainHooks& hooks, std::string_view database, MemoryVertexId id,
                             std::string_view body);

// Adds one to "access_count" and sets "last_accessed" to now (whole
// seconds) on every memory vertex carrying `name`.
Result<void> bumpAccessStats(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                             std::string_view name);

}  // namespace ostrel
