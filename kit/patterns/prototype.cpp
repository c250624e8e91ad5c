/*
 * Gives value kinds and tests their stored names and menu titles, and edits, lists and compares
 * patterns held as vectors of vertices and links. Links refer to vertices by id; outline() follows
 * them from the first vertex into a depth-first list, and remove() reads that list to find what
 * hangs from a card. changeName() compares two patterns by size first and then place by place, so
 * its checks depend on their order.
 */
#include "kit/patterns/prototype.h"

#include <algorithm>
#include <array>

namespace ostrel::kit {
namespace {

using enum Prototype::Test;
using Kind = Prototype::ValueKind;

constexpr std::array kValueKinds{Kind::text, Kind::number, Kind::boolean};
// testNamed searches this table, so a test left out here would have a name that cannot be read
// back. Constants at this scope live as long as the program, which keeps the spans handed out
// below valid.
constexpr std::array kTests{equals, notEquals, matches, anyOf, greater, atLeast, less, atMost, between, exists, missing};
// Only text offers matches, because the compiler gives wildcards a meaning for text alone.
constexpr std::array kTextTests{equals, notEquals, matches, anyOf, exists, missing};
constexpr std::array kNumberTests{equals, notEquals, anyOf, greater, atLeast, less, atMost, between, exists, missing};
constexpr std::array kBooleanTests{equals, exists, missing};

// Vertex positions by id; a later duplicate id (only a hand-edited file
// makes one) is ignored.
class VertexIndex {
 public:
  explicit VertexIndex(const std::vector<Prototype::Vertex>& vertices) {
    for (std::size_t i = 0; i < vertices.size(); ++i) byId_.emplace(vertices[i].id.bytes, i);
  }
  // The result is a position in the vector the index was built from, and is stale once that vector
  // changes.
  std::optional<std::size_t> find(const Uuid& id) const {
    auto it = byId_.find(id.bytes);
    if (it == byId_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::array<std::uint8_t, 16>, std::size_t> byId_;
};

std::size_t conditionCount(const Prototype& p) {
  std::size_t n = 0;
  for (const auto& v : p.vertices) n += v.conditions.size();
  for (const auto& l : p.links) n += l.conditions.size();
  return n;
}

}  // namespace

std::string_view name(Prototype::ValueKind kind) noexcept {
  switch (kind) {
    case Kind::text: return "text";
    case Kind::number: return "number";
    case Kind::boolean: return "boolean";
  }
  return "text";
}

std::string_view name(Prototype::Test test) noexcept {
  switch (test) {
    case equals: return "equals";
    case notEquals: return "notEquals";
    case matches: return "matches";
    case anyOf: return "anyOf";
    case greater: return "greater";
    case atLeast: return "atLeast";
    case less: return "less";
    case atMost: return "atMost";
    case between: return "between";
    case exists: return "exists";
    case missing: return "missing";
  }
  return "equals";
}

std::optional<Prototype::ValueKind> valueKindNamed(std::string_view text) noexcept {
  for (auto kind : kValueKinds)
    if (name(kind) == text) return kind;
  return std::nullopt;
}

std::optional<Prototype::Test> testNamed(std::string_view text) noexcept {
  for (auto test : kTests)
    if (name(test) == text) return test;
  return std::nullopt;
}

// For display only: testNamed("is") finds nothing, since that test is stored as "equals".
std::string_view title(Prototype::Test test) noexcept {
  switch (test) {
    case equals: return "is";
    case notEquals: return "is not";
    case matches: return "matches";
    case anyOf: return "in";
    case greater: return ">";
    case atLeast: return "\u2265";
    case less: return "<";
    case atMost: return "\u2264";
    case between: return "between";
    case exists: return "is present";
    case missing: return "is missing";
  }
  return "is";
}

bool takesValue(Prototype::Test test) noexcept { return test != exists && test != missing; }

std::span<const Prototype::ValueKind> allValueKinds() noexcept { return kValueKinds; }
std::span<const Prototype::Test> allTests() noexcept { return kTests; }

std::span<const Prototype::Test> testsFor(Prototype::ValueKind kind) noexcept {
  switch (kind) {
    case Kind::text: return kTextTests;
    case Kind::number: return kNumberTests;
    case Kind::boolean: return kBooleanTests;
  }
  return kTextTests;
}

Prototype::ValueKind valueKindForTypeSummary(std::string_view summary) noexcept {
  // The first non-empty piece decides; the names are sorted, so a mix of
  // bool and int is a boolean and one of double and string a number.
  std::size_t start = 0;
  // The bound is inclusive so that an empty summary takes one pass and falls out as text. Each
  // pass moves start past a comma, the last one to the length plus one. "double, int" has its
  // comma at 6 and ends at once with "double", a number.
  while (start <= summary.size()) {
    std::size_t comma = summary.find(',', start);
    if (comma == std::string_view::npos) comma = summary.size();
    std::string_view piece = summary.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece == "int" || piece == "double") return Kind::number;
    if (piece == "bool") return Kind::boolean;
    return Kind::text;
  }
  return Kind::text;
}

// The braces fill the fields in declaration order; value and upTo are both strings, so exchanging
// those two fields would still compile.
Prototype::Condition Prototype::Condition::make(std::string key, ValueKind kind, Test test, std::string value,
                                                std::string upTo, bool isOn) {
  return Condition{Uuid::random(), std::move(key), kind, test, std::move(value), std::move(upTo), isOn};
}

Prototype::Vertex Prototype::Vertex::make(std::string label, std::vector<Condition> conditions) {
  return Vertex{Uuid::random(), std::move(label), std::move(conditions), std::nullopt, std::nullopt};
}

Prototype::Link Prototype::Link::make(Uuid from, Uuid to, std::string label, std::vector<Condition> conditions) {
  return Link{Uuid::random(), from, to, std::move(label), std::move(conditions)};
}

// A property absent from kinds is taken as text. The compiler skips conditions that are switched
// off, so the new pattern searches by label alone until one is turned on.
Prototype Prototype::like(std::string label, const std::map<std::string, std::string>& properties,
                          const std::map<std::string, ValueKind>& kinds) {
  // std::map orders its keys by bytes, which is code point order in UTF-8.
  std::vector<Condition> conditions;
  for (const auto& [key, value] : properties) {
    auto kind = kinds.find(key);
    conditions.push_back(Condition::make(key, kind == kinds.end() ? Kind::text : kind->second, equals, value, {}, false));
  }
  return Prototype{{Vertex::make(std::move(label), std::move(conditions))}, {}};
}

// `from` must be the id of a vertex already here; it is not checked. It arrives by value, so an id
// read out of vertices survives push_back moving the storage.
Uuid Prototype::connect(Uuid from, std::string label, std::string edgeLabel, bool inward) {
  Vertex vertex = Vertex::make(std::move(label));
  const Uuid id = vertex.id;
  vertices.push_back(std::move(vertex));
  links.push_back(inward ? Link::make(id, from, std::move(edgeLabel)) : Link::make(from, id, std::move(edgeLabel)));
  return id;
}

// A vertex is marked when first reached, so cycles end and unreachable vertices are left out;
// links are followed in either direction. With links A to B, C to A and B to D, the order is A, B,
// D, C at depths 0, 1, 2, 1.
std::vector<Prototype::OutlineEntry> Prototype::outline() const {
  std::vector<OutlineEntry> entries;
  if (vertices.empty()) return entries;
  const VertexIndex index(vertices);
  std::vector<bool> visited(vertices.size(), false);
  // Depth first without recursion, so a long chain in a hand-edited file
  // cannot exhaust the stack.
  struct Frame {
    std::size_t vertex;
    int depth;
    const Link* arrivedBy;
    // Where the scan of links resumes once the child's frame is popped.
    std::size_t nextLink;
  };
  std::vector<Frame> stack;
  visited[0] = true;
  entries.push_back({&vertices[0], 0, nullptr});
  stack.push_back({0, 0, nullptr, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.nextLink >= links.size()) {
      stack.pop_back();
      continue;
    }
    const Link& link = links[frame.nextLink++];
    const Uuid& here = vertices[frame.vertex].id;
    if (frame.arrivedBy != nullptr && frame.arrivedBy->id == link.id) continue;
    if (link.from != here && link.to != here) continue;
    const Uuid& far = link.from == here ? link.to : link.from;
    auto found = index.find(far);
    if (!found || visited[*found]) continue;
    visited[*found] = true;
    // Taken before the push, which may move the stack's storage and leave frame dangling.
    const int depth = frame.depth + 1;
    entries.push_back({&vertices[*found], depth, &link});
    stack.push_back({*found, depth, &link, 0});
  }
  return entries;
}

// In a depth-first list everything below an entry follows it directly at a greater depth, so the
// run ends at the first entry no deeper. With A, B, D, C at depths 0, 1, 2, 1, removing B takes D
// along and stops at C.
void Prototype::remove(Uuid id) {
  if (vertices.empty() || vertices.front().id == id) return;
  // Starts with the id itself, so a vertex the outline does not reach is removed too.
  std::vector<Uuid> doomed{id};
  const auto entries = outline();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].vertex->id != id) continue;
    for (std::size_t j = i + 1; j < entries.size() && entries[j].depth > entries[i].depth; ++j)
      doomed.push_back(entries[j].vertex->id);
    break;
  }
  auto isDoomed = [&](const Uuid& candidate) { return std::ranges::find(doomed, candidate) != doomed.end(); };
  // Erasing shifts the vertices that entries point to; doomed holds copies of the ids and stays
  // usable.
  std::erase_if(vertices, [&](const Vertex& v) { return isDoomed(v.id); });
  std::erase_if(links, [&](const Link& l) { return isDoomed(l.from) || isDoomed(l.to); });
}

// Typing, switching a condition or moving a card leaves the result equal; adding, removing or
// reordering elements changes it.
std::vector<Uuid> Prototype::shape() const {
  std::vector<Uuid> ids;
  for (const auto& v : vertices) {
    ids.push_back(v.id);
    for (const auto& c : v.conditions) ids.push_back(c.id);
  }
  for (const auto& l : links) {
    ids.push_back(l.id);
    for (const auto& c : l.conditions) ids.push_back(c.id);
  }
  return ids;
}

std::string Prototype::changeName(const Prototype& before, const Prototype& after) {
  if (after.vertices.size() > before.vertices.size()) return "Add Card";
  // The plural needs a fall from three or more cards to a single one without links: 3 to 1 is
  // "Remove Cards", 2 to 1 or 4 to 2 "Remove Card".
  if (after.vertices.size() < before.vertices.size())
    return after.vertices.size() == 1 && after.links.empty() && before.vertices.size() >= 3 ? "Remove Cards"
                                                                                            : "Remove Card";
  const std::size_t conditionsBefore = conditionCount(before), conditionsAfter = conditionCount(after);
  if (conditionsAfter > conditionsBefore) return "Add Condition";
  if (conditionsAfter < conditionsBefore) return "Remove Condition";

  // Past the size checks both patterns have n vertices, so one index serves both.
  const std::size_t n = after.vertices.size();
  bool moved = false, contentsEqual = true;
  for (std::size_t i = 0; i < n; ++i) {
    const Vertex &a = before.vertices[i], &b = after.vertices[i];
    if (a.x != b.x || a.y != b.y) moved = true;
    if (a.label != b.label || a.conditions != b.conditions) contentsEqual = false;
  }
  if (moved && contentsEqual && before.links == after.links) {
    // A move that leaves no card with a position is a tidy.
    const bool placed = std::ranges::any_of(after.vertices, [](const Vertex& v) { return v.x.has_value(); });
    return placed ? "Move Card" : "Tidy";
  }
  const std::size_t shorter = std::min(before.links.size(), after.links.size());
  for (std::size_t i = 0; i < shorter; ++i)
    if (before.links[i].label != after.links[i].label || before.links[i].from != after.links[i].from)
      return "Change Edge";
  for (std::size_t i = 0; i < n; ++i)
    if (before.vertices[i].label != after.vertices[i].label) return "Change Label";
  // Reached when no earlier check applies, for instance after a condition is switched on or off.
  return "Edit Condition";
}

}  // namespace ostrel::kit
