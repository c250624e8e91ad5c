#pragma once
// The description of one vertex or edge label drawn from a sample of its
// elements: which property keys they carry, how often and with which kinds
// of values, and for an edge label which vertex labels its edges connect.
// Plain values; every function is pure and safe on any thread.
//
// The sample is an element-map answer (properties as top-level entries); a
// nested "properties" map is not looked into.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/graph/graph_json.h"
#include "kit/graph/graph_strings.h"

namespace ostrel::kit {

struct LabelSchema {
  enum class Kind { vertex, edge };

  // Where a description comes from: a sample of `count` elements, or a
  // declaration (count 0).
  struct Source {
    enum class Case { sampled, declared };
    Case kind = Case::declared;
    std::int64_t count = 0;  // meaningful for sampled only

    static Source sampled(std::int64_t count) { return {Case::sampled, count}; }
    static Source declared() { return {Case::declared, 0}; }
    friend bool operator==(const Source& a, const Source& b) {
      return a.kind == b.kind && (a.kind == Case::declared || a.count == b.count);
    }
  };

  struct Property {
    std::string key;
    std::int64_t present = 0;  // sampled elements carrying the key with a non-null value
    // Type name ("string", "int", "double", "bool", "list", "map", "other")
    // to count; the counts add up to `present`.
    std::map<std::string, std::int64_t> types;

    const std::string& id() const { return key; }
    // The type names by count, most first, equal counts by name; ", " between.
    std::string typeSummary() const;
    friend bool operator==(const Property& a, const Property& b) {
      return canonicallyEqual(a.key, b.key) && a.present == b.present && a.types == b.types;
    }
  };

  struct Connection {
    std::string from;  // label of the out-vertex
    std::string to;    // label of the in-vertex
    friend bool operator==(const Connection& a, const Connection& b) {
      return canonicallyEqual(a.from, b.from) && canonicallyEqual(a.to, b.to);
    }
  };

  std::string label;
  Kind kind = Kind::vertex;
  Source source;
  std::vector<Property> properties;    // ascending by key, one per key
  std::vector<Connection> connections;  // distinct, most frequent first; empty for a vertex label

  // The keys never counted as properties.
  static const std::vector<std::string_view>& reservedKeys();

  // The schema of a sample answer. For an edge label, `endLabels` maps the
  // end vertices' ids (see endIds) to their labels; ends without an entry
  // add no connection. Nothing when the text is not JSON.
  static std::optional<LabelSchema> sampled(std::string_view label, Kind kind, std::string_view json,
                                            const std::unordered_map<std::int64_t, std::string>& endLabels);

  // The distinct ids of the sampled edges' end vertices, ascending; empty
  // when the text is not JSON.
  static std::vector<std::int64_t> endIds(std::string_view json);

  // The number of sampled elements; 0 for a declared schema.
  std::int64_t sampleCount() const { return source.kind == Source::Case::sampled ? source.count : 0; }

  // The share of the sample that carries the property; 0 for a declared
  // schema or an empty sample.
  double coverage(const Property& property) const;

  friend bool operator==(const LabelSchema& a, const LabelSchema& b) {
    return canonicallyEqual(a.label, b.label) && a.kind == b.kind && a.source == b.source &&
           a.properties == b.properties && a.connections == b.connections;
  }
};

// "vertex" or "edge".
std::string_view rawValue(LabelSchema::Kind kind);
std::optional<LabelSchema::Kind> labelSchemaKindFromRawValue(std::string_view text);

}  // namespace ostrel::kit

template <>
struct std::hash<ostrel::kit::LabelSchema::Connection> {
  std::size_t operator()(const ostrel::kit::LabelSchema::Connection& connection) const noexcept {
    // Hashed in composed form, as equality compares canonically.
    const std::size_t from = std::hash<std::string>()(ostrel::kit::canonicalComposition(connection.from));
    const std::size_t to = std::hash<std::string>()(ostrel::kit::canonicalComposition(connection.to));
    return from ^ (to + 0x9e3779b97f4a7c15ULL + (from << 6) + (from >> 2));
  }
};
