#include "engine/assistant/memory_store.h"

#include <fmt/format.h>

#include <array>
#include <memory_resource>
#include <mutex>
#include <set>
#include <utility>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/base/log.h"
#include "engine/host/engine_handle.h"

namespace ostrel {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Result<std::int64_t> chunkCount(const BrainHooks& hooks, std::string_view database, MemoryVertexId id) {
  auto answer = runMemoryQuery(hooks, database, fmt::format("g.V({}).values('chunk_count')", id));
  if (!answer) return fail(answer.error());
  auto count = firstResultInteger(*answer);
  if (!count) return fail(count.error());
  return count->value_or(1);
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

void ensureMemoryNameIndex(const BrainHooks& hooks, std::string_view database) {
  static std::mutex lock;
  static std::set<std::pair<const EngineHandle*, std::string>, std::less<>> indexed;
  const HookContext* context = hooks.context;
  if (context == nullptr || context->engine == nullptr || context->readOnly) return;
  std::lock_guard guard(lock);
  auto key = std::make_pair(static_cast<const EngineHandle*>(context->engine), std::string(database));
  if (indexed.contains(key)) return;
  auto registered = hooks.hooks->registerVertexIndex(*context, database, "name");
  if (registered && !*registered) return;  // not written yet: the next write asks again
  if (!registered) {
    logWarning("mcp", "the index on memory names of '{}' could not be registered: {}", database,
               errorLogText(registered.error()));
  }
  indexed.insert(std::move(key));
}

bool isReservedRelation(std::string_view relation) noexcept {
  for (std::string_view name : {"CONTINUES", "about", "annotates", "has_section", "mentions", "rag_related"}) {
    if (relation == name) return true;
  }
  return false;
}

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

Result<std::optional<std::string>> readMemoryBody(const BrainHooks& hooks, std::string_view database,
                                                  MemoryVertexId id) {
  auto answer = runMemoryQuery(hooks, database, fmt::format("g.V({}).values('body')", id));
  if (!answer) return fail(answer.error());
  auto first = firstResultString(*answer);
  if (!first) return fail(first.error());
  if (!*first) return std::optional<std::string>();
  std::string text = std::move(**first);
  auto count = chunkCount(hooks, database, id);
  if (!count) return fail(count.error());
  MemoryVertexId current = id;
  for (std::int64_t i = 1; i < *count; ++i) {
    auto leaf = nextLeaf(hooks, database, current);
    if (!leaf) return fail(leaf.error());
    if (!*leaf) break;
    current = **leaf;
    auto chunk = runMemoryQuery(hooks, database, fmt::format("g.V({}).values('body')", current));
    if (!chunk) return fail(chunk.error());
    auto piece = firstResultString(*chunk);
    if (!piece) return fail(piece.error());
    if (!*piece) break;
    text += **piece;
  }
  return decodeBase64Text(text);
}

Result<std::vector<MemoryVertexId>> ropeLeafIds(const BrainHooks& hooks, std::string_view database, MemoryVertexId id,
                                                std::int64_t count) {
  std::vector<MemoryVertexId> leaves;
  MemoryVertexId current = id;
  for (std::int64_t i = 1; i < count; ++i) {
    auto leaf = nextLeaf(hooks, database, current);
    if (!leaf) return fail(leaf.error());
    if (!*leaf) break;
    leaves.push_back(**leaf);
    current = **leaf;
  }
  return leaves;
}

Result<void> dropRopeLeaves(const BrainHooks& hooks, std::string_view database, MemoryVertexId id,
                            std::int64_t count) {
  if (count <= 1) return {};
  auto leaves = ropeLeafIds(hooks, database, id, count);
  if (!leaves) return fail(leaves.error());
  for (MemoryVertexId leaf : *leaves) {
    if (auto dropped = runMemoryExecute(hooks, database, fmt::format("g.V({}).drop()", leaf)); !dropped) {
      return dropped;
    }
  }
  return {};
}

Result<void> writeMemoryBody(const BrainHooks& hooks, std::string_view database, MemoryVertexId id,
                             std::string_view body) {
  auto oldCount = chunkCount(hooks, database, id);
  if (!oldCount) return fail(oldCount.error());
  // The old chain is found before anything changes.
  auto oldLeaves = ropeLeafIds(hooks, database, id, *oldCount);
  if (!oldLeaves) return fail(oldLeaves.error());

  const std::string text = encodeBase64(body);
  const std::size_t chunks = (text.size() + kMemoryChunkChars - 1) / kMemoryChunkChars;
  auto chunk = [&](std::size_t i) {
    return std::string_view(text).substr(i * kMemoryChunkChars, kMemoryChunkChars);
  };

  // The new leaves, chained among themselves; nothing links them yet.
  std::optional<MemoryVertexId> firstLeaf;
  std::optional<MemoryVertexId> previous;
  for (std::size_t i = 1; i < chunks; ++i) {
    auto created = runMemoryQuery(hooks, database,
                                  fmt::format("g.addV('_rope_leaf').property('body', '{}').id()", chunk(i)));
    if (!created) return fail(created.error());
    auto leaf = firstResultInteger(*created);
    if (!leaf) return fail(leaf.error());
    if (!*leaf) return fail(Error::FailedToCreateRopeLeaf);
    if (previous) {
      if (auto linked =
              runMemoryExecute(hooks, database, fmt::format("g.V({}).addE('CONTINUES').to({})", *previous, **leaf));
          !linked) {
        return linked;
      }
    } else {
      firstLeaf = **leaf;
    }
    previous = **leaf;
  }

  // One run switches the Root: the old first-leaf edge goes, the first
  // chunk, the count and the edge to the new chain come.
  std::string script = fmt::format(
      "g.V({}).sideEffect(outE('CONTINUES').drop()).property('body', '{}').property('chunk_count', {})", id, chunk(0),
      chunks);
  if (firstLeaf) script += fmt::format(".addE('CONTINUES').to({})", *firstLeaf);
  if (auto switched = runMemoryExecute(hooks, database, script); !switched) return switched;

  for (MemoryVertexId leaf : *oldLeaves) {
    if (auto dropped = runMemoryExecute(hooks, database, fmt::format("g.V({}).drop()", leaf)); !dropped) {
      return dropped;
    }
  }
  return {};
}

Result<void> bumpAccessStats(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                             std::string_view name) {
  const std::int64_t seconds = clock.wallMillis() / 1000;
  return runMemoryExecute(hooks, database,
                          fmt::format("g.V().has('name', {}).{}.increment('access_count', 1).property('last_accessed', {})",
                                      nameLiteral(name), kMemoryVertexFilter, seconds));
}

}  // namespace ostrel
