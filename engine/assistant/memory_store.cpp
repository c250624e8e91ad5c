/*
 * Stores memories as graph vertices and reads them back through Gremlin scripts run by the brain's
 * hooks. A body is turned into base64 and cut into chunks: the first lies on the Root, the others
 * on a chain of leaves joined by "CONTINUES" edges, and chunk_count on the Root tells a reader how
 * many to expect. The upsert and the body writer share the same step builders, which produce
 * script text and run nothing themselves. Reading takes the chain in one query and falls back to a
 * leaf by leaf walk. Apart from the record of name indexes already asked for, no state is kept
 * between calls.
 */
#include "engine/assistant/memory_store.h"

#include <fmt/format.h>

#include <array>
#include <memory_resource>
#include <mutex>
#include <set>
#include <utility>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/memory_catalogue.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/base/log.h"
#include "engine/host/engine_handle.h"

namespace ostrel {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits a base64 character stands for, or -1 for any other character. '=' gives -1 too, so
// the decoder has to deal with padding before it calls this.
int base64Value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The next leaf of the chain: only a "CONTINUES" edge to a leaf counts, so
// a walk never reaches another entity.
Result<std::optional<MemoryVertexId>> nextLeaf(const BrainHooks& hooks, std::string_view database,
                                               MemoryVertexId current) {
  auto answer =
      runMemoryQuery(hooks, database, fmt::format("g.V({}).out('CONTINUES').hasLabel('_rope_leaf').id()", current));
  if (!answer) return fail(answer.error());
  return firstResultInteger(*answer);
}

}  // namespace

// False means only that the index could not be registered yet and the caller should ask again at a
// later write. True covers the rest: registered, nothing to do (no engine, or a read-only
// context), or a failed registration, which is logged and then counted as asked.
bool ensureMemoryNameIndex(const BrainHooks& hooks, std::string_view database) {
  static std::mutex lock;
  static std::set<std::pair<const EngineHandle*, std::string>, std::less<>> indexed;
  const HookContext* context = hooks.context;
  if (context == nullptr || context->engine == nullptr || context->readOnly) return true;
  // A server asks once for its own brain; other callers once per engine
  // and database in the process.
  if (hooks.catalogue != nullptr) {
    if (hooks.catalogue->nameIndexAsked.load(std::memory_order_acquire)) return true;
    auto registered = hooks.hooks->registerVertexIndex(*context, database, "name");
    if (registered && !*registered) return false;  // not written yet: the next write asks again
    if (!registered) {
      logWarning("mcp", "the index on memory names of '{}' could not be registered: {}", database,
                 errorLogText(registered.error()));
    }
    // Set after a failure as well, so a registration that fails is logged once and not at every
    // write. The early return above for a brain not written yet leaves the flag unset, which is
    // what makes the next write ask again.
    hooks.catalogue->nameIndexAsked.store(true, std::memory_order_release);
    return true;
  }
  // Held across the registration, so that two callers with the same engine and database cannot
  // both find the key absent and register twice.
  std::lock_guard guard(lock);
  auto key = std::make_pair(static_cast<const EngineHandle*>(context->engine), std::string(database));
  if (indexed.contains(key)) return true;
  auto registered = hooks.hooks->registerVertexIndex(*context, database, "name");
  if (registered && !*registered) return false;  // not written yet: the next write asks again
  if (!registered) {
    logWarning("mcp", "the index on memory names of '{}' could not be registered: {}", database,
               errorLogText(registered.error()));
  }
  indexed.insert(std::move(key));
  return true;
}

// The comparison is exact and case-sensitive: "CONTINUES" is reserved, "continues" is not.
bool isReservedRelation(std::string_view relation) noexcept {
  for (std::string_view name : {"CONTINUES", "about", "annotates", "has_section", "mentions", "rag_related"}) {
    if (relation == name) return true;
  }
  return false;
}

// A successful result means only that the hook answered: the text may itself be an error answer,
// which dropOrphanLeaves tests for with isErrorAnswer.
Result<std::string> runMemoryQuery(const BrainHooks& hooks, std::string_view database, std::string_view script) {
  auto answer = hooks.hooks->query(*hooks.context, std::pmr::get_default_resource(), database, script);
  if (!answer) return fail(answer.error());
  return std::string(answer->data(), answer->size());
}

Result<void> runMemoryExecute(const BrainHooks& hooks, std::string_view database, std::string_view script) {
  return hooks.hooks->execute(*hooks.context, database, script);
}

std::string encodeBase64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]),
               c = static_cast<unsigned char>(bytes[at + 2]);
    text += kAlphabet[a >> 2];
    text += kAlphabet[((a & 3) << 4) | (b >> 4)];
    text += kAlphabet[((b & 15) << 2) | (c >> 6)];
    text += kAlphabet[c & 63];
  }
  // One or two bytes are left over. For "Ca" (0x43 0x61) the indexes are 16, 54 and 4, then one
  // '=', giving "Q2E="; a single byte gives two characters and "==".
  if (const std::size_t left = bytes.size() - at; left > 0) {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = left == 2 ? static_cast<unsigned char>(bytes[at + 1]) : 0;
    text += kAlphabet[a >> 2];
    text += kAlphabet[((a & 3) << 4) | (b >> 4)];
    text += left == 2 ? kAlphabet[(b & 15) << 2] : '=';
    text += '=';
  }
  return text;
}

// Gives none unless the length is a multiple of four and every character is in the alphabet. '='
// is accepted only as the third or fourth character of the last group. Empty text decodes to an
// empty string, which is not the same as none.
std::optional<std::string> decodeBase64Text(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at + i];
      if (c == '=' && last && i >= 2) {
        ++padding;
        v[i] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // a character after padding
      v[i] = base64Value(c);
      if (v[i] < 0) return std::nullopt;
    }
    bytes += static_cast<char>((v[0] << 2) | (v[1] >> 4));
    if (padding < 2) bytes += static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
    if (padding < 1) bytes += static_cast<char>(((v[2] & 3) << 6) | v[3]);
  }
  return bytes;
}

Result<std::optional<MemoryVertexId>> findMemoryId(const BrainHooks& hooks, std::string_view database,
                                                   std::string_view name) {
  auto answer =
      runMemoryQuery(hooks, database, fmt::format("g.V().has('name', {}).{}.id()", nameLiteral(name), kMemoryVertexFilter));
  if (!answer) return fail(answer.error());
  return firstResultInteger(*answer);
}

// None means there is no readable body: no such vertex, no text in 'body', or text that is not
// base64. An error means a query or the parsing of its answer failed.
Result<std::optional<std::string>> readMemoryBody(const BrainHooks& hooks, std::string_view database,
                                                  MemoryVertexId id) {
  auto answer = runMemoryQuery(hooks, database, fmt::format("g.V({}).valueMap('body', 'chunk_count')", id));
  if (!answer) return fail(answer.error());
  auto root = readJson(*answer);
  if (!root) return fail(root.error());
  if (!root->is_array() || root->empty() || !(*root)[0].is_object()) return std::optional<std::string>();
  // valueMap wraps each property's values in an array; this takes the first, or null when the key
  // is absent or its array is empty.
  auto first = [](const Json& map, std::string_view key) -> const Json* {
    const Json* value = jsonMember(map, key);
    if (value != nullptr && value->is_array()) value = value->empty() ? nullptr : &(*value)[0];
    return value;
  };
  const Json* head = first((*root)[0], "body");
  if (head == nullptr || !head->is_string()) return std::optional<std::string>();
  const Json* countValue = first((*root)[0], "chunk_count");
  const std::int64_t count = countValue != nullptr ? jsonInteger(*countValue).value_or(1) : 1;
  if (count <= 1) return decodeBase64Text(head->get_ref<const std::string&>());

  // The whole chain in one read: the one path from the Root through
  // count - 1 leaves, as the chunks it holds.
  auto chain = runMemoryQuery(
      hooks, database,
      fmt::format("g.V({}).repeat(out('CONTINUES').hasLabel('_rope_leaf')).times({}).path().by('body')", id, count - 1));
  if (!chain) return fail(chain.error());
  auto paths = readJson(*chain);
  if (!paths) return fail(paths.error());
  // With a count of 3 the walk takes two steps, and the path holds three pieces: the Root's and
  // two leaves'. No path (a short chain) or several (a fork) falls through to the walk below.
  if (paths->is_array() && paths->size() == 1 && (*paths)[0].is_array() &&
      (*paths)[0].size() == static_cast<std::size_t>(count)) {
    std::string text;
    for (const Json& piece : (*paths)[0]) {
      if (!piece.is_string()) return std::optional<std::string>();
      text += piece.get_ref<const std::string&>();
    }
    // The pieces are joined before decoding because the cut was made in the base64 text, so a
    // chunk need not end on a group of four characters.
    return decodeBase64Text(text);
  }
  // A chain cut short: what it holds, leaf by leaf.
  std::string text = head->get_ref<const std::string&>();
  MemoryVertexId current = id;
  for (std::int64_t i = 1; i < count; ++i) {
    auto leaf = nextLeaf(hooks, database, current);
    if (!leaf) return fail(leaf.error());
    if (!*leaf) break;
    current = **leaf;
    auto piece = runMemoryQuery(hooks, database, fmt::format("g.V({}).values('body')", current));
    if (!piece) return fail(piece.error());
    auto value = firstResultString(*piece);
    if (!value) return fail(value.error());
    if (!*value) break;
    text += **value;
  }
  return decodeBase64Text(text);
}

namespace {

// How far a walk along a chain goes at most: more leaves than the largest
// body a request can carry has, so only a chain that loops stops there.
constexpr int kChainWalkMost = 1 << 16;

// emit() after repeat() yields every leaf passed, at each depth, but not the vertex the walk
// starts from.
std::string chainWalk() {
  return fmt::format("repeat(out('CONTINUES').hasLabel('_rope_leaf')).emit().times({})", kChainWalkMost);
}

}  // namespace

// fold() gathers the whole chain before anything is dropped; dropping a leaf while walking would
// remove the edge that leads to the next one. Inside sideEffect the traversal stays on the Root,
// so further steps can follow.
std::string memoryChainDropStep() { return fmt::format("sideEffect({}.fold().unfold().drop())", chainWalk()); }

// The steps must be appended to a traversal standing on the Root, and they leave it on the last
// leaf when there is more than one chunk, so any step meant for the Root has to come before them.
// An empty body is written as an empty 'body' with a chunk_count of 0, which readMemoryBody takes
// as a single chunk.
std::string memoryBodySteps(std::string_view body, bool newRoot) {
  const std::string text = encodeBase64(body);
  const std::size_t chunks = (text.size() + kMemoryChunkChars - 1) / kMemoryChunkChars;
  auto chunk = [&](std::size_t i) {
    return std::string_view(text).substr(i * kMemoryChunkChars, kMemoryChunkChars);
  };
  std::string steps;
  steps.reserve(text.size() + chunks * 80 + 256);
  if (!newRoot) steps += memoryChainDropStep() + '.';
  steps += fmt::format("property('body', '{}').property('chunk_count', {})", chunk(0), chunks);
  for (std::size_t i = 1; i < chunks; ++i) {
    // Base64 text has no quote or backslash, so it goes between quotes unescaped. inV() moves onto
    // the new leaf, so the next edge starts there and the chain keeps the order of the chunks.
    steps += fmt::format(".addE('CONTINUES').to(addV('_rope_leaf').property('body', '{}')).inV()", chunk(i));
  }
  return steps;
}

// fold() yields a list even when no vertex matches, so coalesce runs either way: it unfolds what
// was found or adds a Root. The text starts at V(), and the caller puts the source before it. No
// body, or an empty one, leaves the stored body as it is; writeMemoryBody, by contrast, writes an
// empty one.
std::string memoryUpsertTraversal(std::string_view name, std::string_view type, std::optional<std::string_view> body,
                                  std::int64_t seconds) {
  const std::string n = nameLiteral(name);
  std::string traversal =
      fmt::format("V().has('name', {0}).{1}.fold().coalesce(unfold(), addV('Root').property('name', {0}))"
                  ".property('type', {2}).increment('access_count', 1).property('last_accessed', {3})",
                  n, kMemoryVertexFilter, nameLiteral(type), seconds);
  if (body && !body->empty()) {
    traversal += '.';
    traversal += memoryBodySteps(*body);
  }
  return traversal;
}

Result<void> writeMemoryBody(const BrainHooks& hooks, std::string_view database, MemoryVertexId id,
                             std::string_view body) {
  return runMemoryExecute(hooks, database, fmt::format("g.V({}).{}", id, memoryBodySteps(body)));
}

// Finds leaves with no incoming "CONTINUES" edge and drops each with the chain behind it. The
// result counts those heads, not all leaves dropped: for a chain of three leaves whose Root is
// gone it is 1.
Result<std::size_t> dropOrphanLeaves(const BrainHooks& hooks, std::string_view database) {
  // Read-only, so a brain not written yet is not made by asking.
  if (hooks.context == nullptr) return fail(Error::InvalidArgument);
  // Only this copy is read-only; the drop below runs with the caller's own context.
  HookContext reading = *hooks.context;
  reading.readOnly = true;
  auto answer = runMemoryQuery(BrainHooks{&reading, hooks.hooks}, database,
                               "g.V().hasLabel('_rope_leaf').not(inE('CONTINUES')).id()");
  if (!answer) return fail(answer.error());
  if (isErrorAnswer(*answer)) {
    // A brain not written yet holds no leaves.
    if (answer->find("DatabaseNotFound") != std::string::npos) return std::size_t{0};
    return fail(Error::GraphError);
  }
  auto heads = readJson(*answer);
  if (!heads) return fail(heads.error());
  if (!heads->is_array() || heads->empty()) return std::size_t{0};
  std::string ids;
  for (const Json& head : *heads) {
    auto id = jsonInteger(head);
    if (!id) continue;
    if (!ids.empty()) ids += ", ";
    ids += fmt::format("{}", *id);
  }
  if (ids.empty()) return std::size_t{0};
  // identity() keeps the heads in the set, as the walk yields only the leaves after them.
  if (auto dropped = runMemoryExecute(
          hooks, database, fmt::format("g.V({}).union(identity(), {}).fold().unfold().dedup().drop()", ids, chainWalk()));
      !dropped) {
    return fail(dropped.error());
  }
  return heads->size();
}

// Unlike the upsert this adds no vertex: a name without a memory matches nothing and nothing
// changes.
Result<void> bumpAccessStats(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                             std::string_view name) {
  const std::int64_t seconds = clock.wallMillis() / 1000;
  return runMemoryExecute(hooks, database,
                          fmt::format("g.V().has('name', {}).{}.increment('access_count', 1).property('last_accessed', {})",
                                      nameLiteral(name), kMemoryVertexFilter, seconds));
}

}  // namespace ostrel
