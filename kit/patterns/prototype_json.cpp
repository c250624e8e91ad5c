// The pattern document, and reading a compiled pattern's answer back.
#include <cmath>

#include <nlohmann/json.hpp>

#include "kit/patterns/prototype.h"

namespace ostrel::kit {
namespace {

using nlohmann::json;

// Reader::conditions reads these seven keys back and requires each of them, so a key renamed or
// dropped here makes fromJson refuse the document. Kind and test are written as names, which must
// be ones that valueKindNamed and testNamed recognise.
json conditionsJson(const std::vector<Prototype::Condition>& conditions) {
  json out = json::array();
  for (const auto& c : conditions)
    out.push_back({{"id", c.id.upperString()},
                   {"isOn", c.isOn},
                   {"key", c.key},
                   {"kind", name(c.kind)},
                   {"test", name(c.test)},
                   {"upTo", c.upTo},
                   {"value", c.value}});
  return out;
}

// A reader that remembers the first thing that was wrong.
struct Reader {
  std::string problem;

  // Returns false so that a caller can record the problem and give up in one statement. A later
  // failure does not replace the first text.
  bool fail(std::string why) {
    if (problem.empty()) problem = std::move(why);
    return false;
  }
  // The type test is passed as a pointer to one of json's own is_... members. The result points
  // into `object`, so it is usable only while the document lives; null means that `problem` has
  // been set.
  const json* member(const json& object, const char* key, bool (json::*is)() const noexcept, const char* what) {
    auto it = object.find(key);
    if (it == object.end()) {
      fail(fmt(key, "is missing"));
      return nullptr;
    }
    if (!((*it).*is)()) {
      fail(fmt(key, std::string("is not ") + what));
      return nullptr;
    }
    return &*it;
  }
  static std::string fmt(const char* key, const std::string& what) { return std::string("\"") + key + "\" " + what; }

  bool text(const json& object, const char* key, std::string& out) {
    const json* value = member(object, key, &json::is_string, "a string");
    if (value == nullptr) return false;
    out = value->get<std::string>();
    return true;
  }
  bool uuid(const json& object, const char* key, Uuid& out) {
    std::string value;
    if (!text(object, key, value)) return false;
    auto parsed = Uuid::parse(value);
    if (!parsed) return fail(fmt(key, "is not a UUID"));
    out = *parsed;
    return true;
  }
  // An absent or null coordinate counts as success and leaves `out` as it was, which matches
  // json() leaving out a coordinate that is not set. Only a value of another type is refused.
  bool position(const json& object, const char* key, std::optional<double>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_number()) return fail(fmt(key, "is not a number"));
    out = it->get<double>();
    return true;
  }
  // When not required, an absent or null list reads as no conditions; when required, both are
  // failures. A value of another type is refused either way. On failure `out` may already hold the
  // earlier conditions, so callers must drop it.
  bool conditions(const json& object, const char* key, bool required, std::vector<Prototype::Condition>& out) {
    auto it = object.find(key);
    if (!required && (it == object.end() || it->is_null())) return true;
    const json* list = member(object, key, &json::is_array, "an array");
    if (list == nullptr) return false;
    for (const json& item : *list) {
      if (!item.is_object()) return fail("a condition is not an object");
      Prototype::Condition c;
      std::string kind, test;
      if (!uuid(item, "id", c.id) || !text(item, "key", c.key) || !text(item, "kind", kind) ||
          !text(item, "test", test) || !text(item, "value", c.value) || !text(item, "upTo", c.upTo))
        return false;
      const json* isOn = member(item, "isOn", &json::is_boolean, "a boolean");
      if (isOn == nullptr) return false;
      c.isOn = isOn->get<bool>();
      // Names are resolved after all members have been read, so a missing "isOn" is reported ahead
      // of an unknown kind.
      auto k = valueKindNamed(kind);
      auto t = testNamed(test);
      if (!k) return fail("\"kind\" is not a value kind");
      if (!t) return fail("\"test\" is not a test");
      c.kind = *k;
      c.test = *t;
      out.push_back(std::move(c));
    }
    return true;
  }
};

}  // namespace

std::expected<std::string, std::string> Prototype::json() const {
  nlohmann::json verticesJson = nlohmann::json::array();
  for (const auto& v : vertices) {
    // The JSON library writes NaN and infinities as null, which Reader::position would read back
    // as no position at all. Refusing them here keeps a coordinate from vanishing in a round trip.
    if ((v.x && !std::isfinite(*v.x)) || (v.y && !std::isfinite(*v.y)))
      return std::unexpected("a card's position is not a finite number");
    nlohmann::json object{{"conditions", conditionsJson(v.conditions)}, {"id", v.id.upperString()}, {"label", v.label}};
    if (v.x) object["x"] = *v.x;
    if (v.y) object["y"] = *v.y;
    verticesJson.push_back(std::move(object));
  }
  nlohmann::json linksJson = nlohmann::json::array();
  for (const auto& l : links)
    linksJson.push_back({{"conditions", conditionsJson(l.conditions)},
                         {"from", l.from.upperString()},
                         {"id", l.id.upperString()},
                         {"label", l.label},
                         {"to", l.to.upperString()}});
  // nlohmann::json keeps object keys in ascending order.
  const nlohmann::json document{{"links", std::move(linksJson)}, {"vertices", std::move(verticesJson)}};
  // Indents by two spaces and leaves non-ASCII text unescaped. The replace handler turns
  // ill-formed UTF-8 into U+FFFD, where the default handler would throw.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Prototype, std::string> Prototype::fromJson(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, which must be tested
  // before any other use.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::unexpected("the document is not JSON");
  if (!document.is_object()) return std::unexpected("the document is not a JSON object");
  Reader r;
  Prototype p;
  // Both lists are looked up before either is tested; when both are missing, the message names
  // "vertices" because the reader keeps the first problem.
  const auto* vertexList = r.member(document, "vertices", &nlohmann::json::is_array, "an array");
  const auto* linkList = r.member(document, "links", &nlohmann::json::is_array, "an array");
  if (vertexList == nullptr || linkList == nullptr) return std::unexpected(r.problem);
  for (const auto& item : *vertexList) {
    if (!item.is_object()) return std::unexpected("a vertex is not an object");
    Vertex v;
    if (!r.uuid(item, "id", v.id) || !r.text(item, "label", v.label) ||
        !r.conditions(item, "conditions", true, v.conditions) || !r.position(item, "x", v.x) ||
        !r.position(item, "y", v.y))
      return std::unexpected(r.problem);
    p.vertices.push_back(std::move(v));
  }
  for (const auto& item : *linkList) {
    if (!item.is_object()) return std::unexpected("a link is not an object");
    Link l;
    // Conditions are optional on a link but required on a vertex, although json() writes them for
    // both.
    if (!r.uuid(item, "id", l.id) || !r.uuid(item, "from", l.from) || !r.uuid(item, "to", l.to) ||
        !r.text(item, "label", l.label) || !r.conditions(item, "conditions", false, l.conditions))
      return std::unexpected(r.problem);
    p.links.push_back(std::move(l));
  }
  return p;
}

// Each column name in a row is looked up in `names`, and the numeric id of the vertex found there
// is mapped to that name's Uuid. Text that is not a JSON array gives an empty map, the same as no
// match.
std::map<std::int64_t, Uuid> Prototype::matchedVertices(std::string_view text, const std::map<std::string, Uuid>& names) {
  std::map<std::int64_t, Uuid> matched;
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.is_array()) return matched;
  // All rows are checked before the first is read, so one row that is not an object empties the
  // whole answer instead of leaving a partial map.
  for (const auto& row : answer)
    if (!row.is_object()) return matched;
  for (const auto& row : answer) {
    for (const auto& [key, value] : row.items()) {
      auto name = names.find(key);
      if (name == names.end() || !value.is_object()) continue;
      // In Gremlin answers these keys mark an edge, whose id must not be taken for a vertex id.
      if (value.contains("outV") || value.contains("inV")) continue;
      auto id = value.find("id");
      if (id == value.end()) id = value.find("t.id");
      if (id == value.end() || !id->is_number()) continue;
      std::int64_t vertexId = 0;
      if (id->is_number_integer()) {
        // The library stores non-negative parsed integers as unsigned. One above the signed range
        // wraps: 18446744073709551615 becomes -1.
        vertexId = id->is_number_unsigned() ? static_cast<std::int64_t>(id->get<std::uint64_t>()) : id->get<std::int64_t>();
      } else {
        const double d = id->get<double>();
        // Converting a double outside the 64-bit range is undefined behaviour, so the bounds stay
        // just inside 2^63, about 9.223e18. A fraction is cut off: 12.7 becomes 12.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) continue;
        vertexId = static_cast<std::int64_t>(d);
      }
      // The first name met for a vertex wins. Rows go in answer order and the keys within a row in
      // ascending order, so the outcome is repeatable.
      matched.try_emplace(vertexId, name->second);
    }
  }
  return matched;
}

}  // namespace ostrel::kit
