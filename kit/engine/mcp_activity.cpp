/*
 * Reports scripts that the engine runs for a tool to one process-wide observer, and works out how
 * a past script can be shown again without writing. The engine's callback drops a report when no
 * observer is set or its tool is suppressed, and otherwise builds an activity with a new id and
 * the current time. A replay either cuts the script back to the elements it reads or falls back to
 * the ids written in it. The observer and the suppression counts have a mutex each, and neither is
 * held while the observer runs.
 */
#include "kit/engine/mcp_activity.h"

#include <sys/random.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ostrel::kit {
namespace {

// Both live for the whole process (never destroyed: the engine may call
// back from its own thread while the process exits).
struct ObserverSlot {
  std::mutex mutex;
  std::shared_ptr<const MCPActivity::Observer> observer;
};

struct SuppressionTable {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> counts;  // only names with a count above zero
};

ObserverSlot& observerSlot() {
  static ObserverSlot* slot = new ObserverSlot;
  return *slot;
}

SuppressionTable& suppressionTable() {
  static SuppressionTable* table = new SuppressionTable;
  return *table;
}

constexpr std::array<std::string_view, 18> kProjectionSteps = {
    "id",   "values", "valueMap", "elementMap", "count",   "properties", "label", "dedup",  "fold",
    "unfold", "limit", "by",      "groupCount", "group",   "project",    "select", "path",  "toList"};

// The opening parenthesis is part of the text, so ".property(" does not match a call of
// ".properties(".
constexpr std::array<std::string_view, 6> kWritingSteps = {"addV(",        "addE(",   ".property(",
                                                           ".drop(", ".increment(", ".sideEffect("};

bool isCluster(std::string_view cluster, char c) { return cluster.size() == 1 && cluster[0] == c; }

std::string randomUuid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom can return fewer bytes than asked for, or -1 when a signal interrupts it, so the
  // loop asks again for what is still open.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

}  // namespace

MCPActivity MCPActivity::make(std::string tool, std::string database, std::string script, bool writes,
                              std::chrono::system_clock::time_point date) {
  return MCPActivity{randomUuid(), std::move(tool), std::move(database), std::move(script), writes, date};
}

void MCPActivity::observe(Observer observer, const EngineApi& api) {
  // Read before the observer is moved from, since its state is unspecified after that.
  const bool installed = static_cast<bool>(observer);
  // Keeps the old observer alive until the lock is gone. Its destructor can run code that calls
  // observe again, which would deadlock on this mutex.
  std::shared_ptr<const Observer> previous;
  {
    auto& slot = observerSlot();
    std::lock_guard lock(slot.mutex);
    previous = std::move(slot.observer);
    if (installed) slot.observer = std::make_shared<const Observer>(std::move(observer));
  }
  // Released and registered outside the lock.
  previous.reset();
  api.mcpSetActivityObserver(installed ? &MCPActivity::callback : nullptr);
}

void MCPActivity::callback(const char* tool, const char* database, const char* script, bool writes) {
  if (database == nullptr || script == nullptr) return;
  std::shared_ptr<const Observer> observer;
  {
    auto& slot = observerSlot();
    std::lock_guard lock(slot.mutex);
    // The copied pointer keeps the observer alive during the call, even when another thread
    // replaces it meanwhile; a replaced observer can therefore still get a report that was under
    // way.
    observer = slot.observer;
  }
  if (!observer) return;
  std::string toolName = repairUtf8(tool);
  {
    auto& table = suppressionTable();
    std::lock_guard lock(table.mutex);
    if (!table.counts.empty() && table.counts.contains(toolName)) return;
  }
  const MCPActivity activity =
      make(std::move(toolName), repairUtf8(database), repairUtf8(script), writes, std::chrono::system_clock::now());
  (*observer)(activity);
}

MCPActivity::Suppression::Suppression(std::string tool) : tool_(std::move(tool)) {
  auto& table = suppressionTable();
  std::lock_guard lock(table.mutex);
  // Counted, so suppressions of one tool can overlap: with two alive the count is 2, and the tool
  // stays silent until both are gone.
  ++table.counts[tool_];
}

MCPActivity::Suppression::~Suppression() {
  auto& table = suppressionTable();
  std::lock_guard lock(table.mutex);
  auto found = table.counts.find(tool_);
  // The entry must go at zero, because the callback only asks whether the name is in the table.
  if (found != table.counts.end() && --found->second <= 0) table.counts.erase(found);
}

// A plain text search, so a step name inside quoted text also counts as writing. That errs towards
// the replay that runs no script.
bool MCPActivity::scriptWrites(std::string_view script) {
  for (std::string_view step : kWritingSteps) {
    if (script.find(step) != std::string_view::npos) return true;
  }
  return false;
}

// Gives the name of the call that ends the text and the byte offset of the dot before it:
// "g.V(1).values('name')" gives "values" and 6. It walks backwards from the last parenthesis to
// its partner, passing over quoted text so that parentheses inside it don't count.
std::optional<std::pair<std::string, std::size_t>> MCPActivity::lastStepCall(std::string_view text) {
  const std::vector<std::string_view> clusters = graphemeClusters(text);
  if (clusters.empty() || !isCluster(clusters.back(), ')')) return std::nullopt;
  std::ptrdiff_t match = -1;
  int depth = 0;
  char quote = 0;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(clusters.size()) - 1; i >= 0; --i) {
    const std::string_view c = clusters[static_cast<std::size_t>(i)];
    if (quote != 0) {
      // Walking backwards, the backslash that escapes a mark comes after it, so the cluster before
      // has to be looked at first.
      if (isCluster(c, quote) && !(i > 0 && isCluster(clusters[static_cast<std::size_t>(i - 1)], '\\'))) quote = 0;
      continue;
    }
    if (isCluster(c, '\'') || isCluster(c, '"')) {
      quote = c[0];
    } else if (isCluster(c, ')')) {
      ++depth;
    } else if (isCluster(c, '(')) {
      if (--depth == 0) {
        match = i;
        break;
      }
    }
  }
  // Covers both no partner (-1) and a partner at the very start (0), which leaves no room for a
  // name.
  if (match <= 0) return std::nullopt;
  // Byte offset of a cluster: views point into `text`.
  const auto offsetOf = [&](std::ptrdiff_t i) {
    return static_cast<std::size_t>(clusters[static_cast<std::size_t>(i)].data() - text.data());
  };
  for (std::ptrdiff_t i = match - 1; i >= 0; --i) {
    const std::string_view c = clusters[static_cast<std::size_t>(i)];
    if (isCluster(c, '_') || isLetterOrDigit(firstScalar(c))) continue;
    // The name must follow a dot directly. A bare call such as "foo(1)" reaches the start of the
    // text without one and gives none too.
    if (!isCluster(c, '.')) return std::nullopt;
    const std::size_t dot = offsetOf(i);
    const std::size_t nameStart = dot + 1;
    return std::make_pair(std::string(text.substr(nameStart, offsetOf(match) - nameStart)), dot);
  }
  return std::nullopt;
}

std::string MCPActivity::elementScript(std::string_view script) {
  const std::string repaired = repairUtf8(script);
  std::string t(trimWhiteSpace(repaired));
  while (true) {
    auto step = lastStepCall(t);
    if (!step || step->second == 0) return t;
    bool projection = false;
    for (std::string_view name : kProjectionSteps) projection = projection || name == step->first;
    if (!projection) return t;
    // Cuts at the dot and looks again, so each round shortens the text:
    // "g.V().has('a',1).values('b').dedup()" loses dedup, then values, and stops at has.
    t.resize(step->second);
  }
}

std::vector<std::int64_t> MCPActivity::touchedIDs(std::string_view script) {
  std::vector<std::int64_t> ids;
  UErrorCode status = U_ZERO_ERROR;
  // Matches only argument lists of digits, commas and white space: "V(1, 2)" gives 1 and 2, while
  // "V(1,'a')" gives nothing.
  static const icu::UnicodeString pattern(u"(?:V|\\.to|\\.from)\\(\\s*([0-9][0-9,\\s]*)\\)");
  const std::string repaired = repairUtf8(script);
  // The matcher refers to this text and does not copy it, so it has to be a variable that outlives
  // the matcher.
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
  icu::RegexMatcher matcher(pattern, input, 0, status);
  if (U_FAILURE(status)) return ids;
  while (matcher.find(status) && U_SUCCESS(status)) {
    std::string group;
    matcher.group(1, status).toUTF8String(group);
    std::size_t start = 0;
    // The last piece has no comma after it; its end is taken as the size, and the start then moves
    // past that and ends the loop.
    while (start <= group.size()) {
      std::size_t comma = group.find(',', start);
      if (comma == std::string::npos) comma = group.size();
      const std::string_view piece = trimWhiteSpace(std::string_view(group).substr(start, comma - start));
      std::int64_t value = 0;
      if (!piece.empty()) {
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // The whole piece must be one number: "1 2" stops at the blank and is skipped, as is a
        // number too large for 64 bits.
        if (error == std::errc() && end == piece.data() + piece.size()) {
          bool seen = false;
          for (std::int64_t id : ids) seen = seen || id == value;
          if (!seen) ids.push_back(value);
        }
      }
      start = comma + 1;
    }
  }
  return ids;
}

MCPActivity::Replay MCPActivity::replay() const {
  if (!writes && !scriptWrites(script)) {
    std::string stripped = elementScript(script);
    // Only a script that still starts at the graph's vertices or edges is run again, with a limit
    // added; others, and those that write, are replayed by the ids they name.
    if (stripped.starts_with("g.V(") || stripped.starts_with("g.E(")) {
      return Replay{Replay::Kind::elements, fmt::format("{}.limit({})", stripped, limit), {}};
    }
  }
  return Replay{Replay::Kind::touches, {}, touchedIDs(script)};
}

void replayElements(Engine& engine, const MCPActivity& activity, Completion<std::string> done) {
  MCPActivity::Replay replay = activity.replay();
  // Completes at once with a failure, without asking the engine, when there is no script to run.
  if (replay.kind != MCPActivity::Replay::Kind::elements) return done(std::unexpected(Error::queryFailed("")));
  // Never the writing entry: a replay must not change the graph, whatever
  // the script turns out to do.
  engine.queryReadOnly(std::move(replay.script), activity.database, std::move(done));
}

}  // namespace ostrel::kit
