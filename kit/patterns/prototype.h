#pragma once
// Prototype: the search pattern drawn in the pattern finder. A small graph
// of pattern vertices (cards) with optional labels and property conditions,
// joined by directed links that stand for edges. The first vertex is the
// start: the compiled traversal begins there and it is never removed.
//
// Plain values throughout; nothing here touches the engine or the disk.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/workspace/uuid.h"

namespace ostrel::kit {

struct Prototype {
  enum class ValueKind : std::uint8_t { text, number, boolean };
  enum class Test : std::uint8_t {
    equals, notEquals, matches, anyOf, greater, atLeast, less, atMost, between, exists, missing
  };

  struct Condition {
    Uuid id;
    std::string key;
    ValueKind kind = ValueKind::text;
    Test test = Test::equals;
    std::string value;
    std::string upTo;
    bool isOn = true;

    // A new condition with a fresh id.
    static Condition make(std::string key, ValueKind kind, Test test, std::string value, std::string upTo = {},
                          bool isOn = true);
    friend bool operator==(const Condition&, const Condition&) = default;
  };

  struct Vertex {
    Uuid id;
    std::string label;  // empty: any label
    std::vector<Condition> conditions;
    std::optional<double> x;  // canvas position; absent until placed
    std::optional<double> y;

    // A new vertex with a fresh id and no position.
    static Vertex make(std::string label = {}, std::vector<Condition> conditions = {});
    friend bool operator==(const Vertex&, const Vertex&) = default;
  };

  struct Link {
    Uuid id;
    Uuid from;
    Uuid to;
    std::string label;  // empty: any label
    std::vector<Condition> conditions;

    static Link make(Uuid from, Uuid to, std::string label = {}, std::vector<Condition> conditions = {});
    friend bool operator==(const Link&, const Link&) = default;
  };

  struct OutlineEntry {
    const Vertex* vertex;
    int depth;
    const Link* link;  // null for the start vertex
  };

  struct Compiled {
    std::string gremlin;
    std::map<std::string, Uuid> names;  // "v0", "v1", ... to pattern vertex ids
    friend bool operator==(const Compiled&, const Compiled&) = default;
  };

  struct CompileError {
    enum class Kind : std::uint8_t { notANumber, notABoolean, bothQuotes, emptyList, noVertices, notConnected, loop, emptyKey };
    Kind kind;
    std::string key;   // notANumber, notABoolean, emptyList
    std::string text;  // the value (notANumber, notABoolean) or the text (bothQuotes)

    std::string description() const;
    friend bool operator==(const CompileError&, const CompileError&) = default;
  };

  std::vector<Vertex> vertices;
  std::vector<Link> links;

  friend bool operator==(const Prototype&, const Prototype&) = default;

  // --- editing ---------------------------------------------------------

  // One vertex of `label` whose conditions are the properties in name
  // order, each switched off and testing equality.
  static Prototype like(std::string label, const std::map<std::string, std::string>& properties,
                        const std::map<std::string, ValueKind>& kinds);
  // Appends a vertex and a link between it and `from` (from the new vertex
  // when `inward`); returns the new vertex's id.
  Uuid connect(Uuid from, std::string label, std::string edgeLabel, bool inward);
  // Removes a vertex with everything hanging from it in the outline; the
  // start vertex stays.
  void remove(Uuid id);

  // The pattern as an indented tree, depth first from the start vertex.
  // Entries point into this pattern: valid until it changes.
  std::vector<OutlineEntry> outline() const;
  // The ids of vertices, links and conditions in order: equal shapes mean
  // the same elements whatever their contents.
  std::vector<Uuid> shape() const;
  // The undo title of the edit from `before` to `after`.
  static std::string changeName(const Prototype& before, const Prototype& after);

  // --- compiling -------------------------------------------------------

  // One Gremlin traversal (limit below 1 counts as 1).
  std::expected<Compiled, CompileError> compile(std::int64_t limit) const;
  std::expected<std::string, CompileError> gremlin(std::int64_t limit) const;
  // 'text', or "text" when it holds an apostrophe; both kinds: bothQuotes.
  static std::expected<std::string, CompileError> quote(std::string_view text);

  // --- results and files -----------------------------------------------

  // The pattern document: pretty JSON with sorted keys, UUIDs upper-case.
  // Fails (with a reason) only on a position that is not finite.
  std::expected<std::string, std::string> json() const;
  // Reads a pattern document; the reason names what is wrong.
  static std::expected<Prototype, std::string> fromJson(std::string_view json);
  // Which graph vertex (by engine id) matched which pattern vertex, from
  // the rows of a compiled pattern's answer. Never fails.
  static std::map<std::int64_t, Uuid> matchedVertices(std::string_view json, const std::map<std::string, Uuid>& names);
};

// The stored names ("text", "equals", ...), the menu titles and tables.
std::string_view name(Prototype::ValueKind kind) noexcept;
std::string_view name(Prototype::Test test) noexcept;
std::optional<Prototype::ValueKind> valueKindNamed(std::string_view text) noexcept;
std::optional<Prototype::Test> testNamed(std::string_view text) noexcept;
std::string_view title(Prototype::Test test) noexcept;
bool takesValue(Prototype::Test test) noexcept;
std::span<const Prototype::ValueKind> allValueKinds() noexcept;
std::span<const Prototype::Test> allTests() noexcept;
std::span<const Prototype::Test> testsFor(Prototype::ValueKind kind) noexcept;
// The value kind for a label schema's type summary ("double, int" is a
// number, "bool, string" a boolean, anything else text).
Prototype::ValueKind valueKindForTypeSummary(std::string_view typeSummary) noexcept;

}  // namespace ostrel::kit
