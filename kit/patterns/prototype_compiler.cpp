// The pattern compiler: one Gremlin traversal per pattern, every text in it
// a string literal whose quotation mark the text does not contain.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>

#include "kit/patterns/prototype.h"
#include "kit/text/gremlin_literal.h"
#include "kit/text/text_forms.h"

namespace ostrel::kit {
namespace {

using Error = Prototype::CompileError;
using ErrorKind = Prototype::CompileError::Kind;
// Either query text or the first error met, which the callers hand on unchanged up to compile.
template <class T>
using Compiling = std::expected<T, Error>;

std::string_view trimmed(std::string_view text) { return trimSpacesAndTabs(text); }

// The shortest text that reads back as the same double, in plain notation
// (the engine's Gremlin reader takes no exponent); whole numbers keep one
// fractional zero.
std::string doubleLiteral(double value) {
  std::array<char, 400> buffer{};  // enough for any finite double in fixed form
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  std::string text(buffer.data(), end);
  // Keeps a whole number recognisable as a double: 1000 prints as "1000" and becomes "1000.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Numbers and booleans are written anew from the parsed value and text goes through quote, so no
// value enters the query as typed. The key serves only the error.
Compiling<std::string> valueLiteral(std::string_view raw, Prototype::ValueKind kind, std::string_view key) {
  const std::string_view value = trimmed(raw);
  switch (kind) {
    case Prototype::ValueKind::text:
      return Prototype::quote(value);
    case Prototype::ValueKind::number:
      // The integer form is tried first, so 42 stays 42 and does not become 42.0.
      if (auto integer = parseDecimalInteger(value)) return fmt::format("{}", *integer);
      if (auto number = parseCDouble(value)) return doubleLiteral(*number);
      return std::unexpected(Error{ErrorKind::notANumber, std::string(key), std::string(value)});
    case Prototype::ValueKind::boolean: {
      std::string lower(value);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower == "true" || lower == "yes") return std::string("true");
      if (lower == "false" || lower == "no") return std::string("false");
      return std::unexpected(Error{ErrorKind::notABoolean, std::string(key), std::string(value)});
    }
  }
  return std::unexpected(Error{ErrorKind::notABoolean, std::string(key), std::string(value)});
}

// Empty pieces are kept, since matchSteps recognises a leading or trailing star by them: "*son"
// gives an empty piece and then "son". The pieces are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// "*" wildcards: startingWith the first piece, endingWith the last,
// containing those between.
Compiling<std::string> matchSteps(std::string_view pattern, const std::string& key) {
  pattern = trimmed(pattern);
  if (pattern.find('*') == std::string_view::npos) {
    auto quoted = Prototype::quote(pattern);
    if (!quoted) return std::unexpected(quoted.error());
    return ".has(" + key + ", " + *quoted + ")";
  }
  // Chained has steps must all hold: "Jo*n*son" on 'name' becomes .has('name',
  // startingWith('Jo')).has('name', containing('n')).has('name', endingWith('son')).
  const auto pieces = split(pattern, '*');
  std::string steps;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    auto quoted = Prototype::quote(pieces[i]);
    if (!quoted) return std::unexpected(quoted.error());
    const char* predicate = i == 0 ? "startingWith" : i + 1 == pieces.size() ? "endingWith" : "containing";
    steps += fmt::format(".has({}, {}({}))", key, predicate, *quoted);
  }
  // A pattern of stars alone asks only that the property is present.
  if (steps.empty()) return ".has(" + key + ")";
  return steps;
}

// Blank items are dropped, so "a, ,b" lists a and b, and a list with nothing else is an emptyList
// error. The bare key goes into errors, quotedKey into the steps.
Compiling<std::string> anyOfSteps(const Prototype::Condition& c, std::string_view key, const std::string& quotedKey) {
  std::vector<std::string_view> items;
  for (auto piece : split(c.value, ','))
    if (auto item = trimmed(piece); !item.empty()) items.push_back(item);
  if (items.empty()) return std::unexpected(Error{ErrorKind::emptyList, std::string(key), {}});
  // within compares whole values, so a star in one text item sends all of them through matchSteps,
  // the plain ones too.
  const bool wildcards = c.kind == Prototype::ValueKind::text &&
                         std::ranges::any_of(items, [](auto item) { return item.find('*') != std::string_view::npos; });
  if (wildcards) {
    std::vector<std::string> parts;
    for (auto item : items) {
      auto steps = matchSteps(item, quotedKey);
      if (!steps) return steps;
      parts.push_back(std::move(*steps));
    }
    if (parts.size() == 1) return parts.front();
    std::string text = ".or(";
    // The leading dot is cut because or() takes anonymous traversals: "Jo*, Ann" on 'name' gives
    // .or(has('name', startingWith('Jo')), has('name', 'Ann')).
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i].substr(1);
    return text + ")";
  }
  std::vector<std::string> literals;
  for (auto item : items) {
    auto literal = valueLiteral(item, c.kind, key);
    if (!literal) return literal;
    literals.push_back(std::move(*literal));
  }
  if (literals.size() == 1) return ".has(" + quotedKey + ", " + literals.front() + ")";
  return fmt::format(".has({}, within({}))", quotedKey, fmt::join(literals, ", "));
}

Compiling<std::string> conditionSteps(const Prototype::Condition& c) {
  using enum Prototype::Test;
  const std::string_view key = trimmed(c.key);
  if (key.empty()) return std::unexpected(Error{ErrorKind::emptyKey, {}, {}});
  auto quotedKey = Prototype::quote(key);
  if (!quotedKey) return std::unexpected(quotedKey.error());
  const std::string& k = *quotedKey;
  auto compare = [&](const char* predicate) -> Compiling<std::string> {
    auto v = valueLiteral(c.value, c.kind, key);
    if (!v) return v;
    return fmt::format(".has({}, {}({}))", k, predicate, *v);
  };
  switch (c.test) {
    case matches:
      // For a number or boolean, matches falls through to plain equality.
      if (c.kind == Prototype::ValueKind::text) return matchSteps(c.value, k);
      [[fallthrough]];
    case equals: {
      auto v = valueLiteral(c.value, c.kind, key);
      if (!v) return v;
      return ".has(" + k + ", " + *v + ")";
    }
    case notEquals: return compare("neq");
    case anyOf: return anyOfSteps(c, key, k);
    case greater: return compare("gt");
    case atLeast: return compare("gte");
    case less: return compare("lt");
    case atMost: return compare("lte");
    // Both ends are included: 10 and 20 on 'age' give .has('age', gte(10)).has('age', lte(20)).
    case between: {
      auto low = valueLiteral(c.value, c.kind, key);
      if (!low) return low;
      auto high = valueLiteral(c.upTo, c.kind, key);
      if (!high) return high;
      return fmt::format(".has({0}, gte({1})).has({0}, lte({2}))", k, *low, *high);
    }
    // Neither this test nor missing reads the value, so text left over in it cannot cause an
    // error.
    case exists: return ".has(" + k + ")";
    case missing: return ".hasNot(" + k + ")";
  }
  return std::string();
}

Compiling<std::string> conditionsSteps(const std::vector<Prototype::Condition>& conditions) {
  std::string steps;
  for (const auto& c : conditions) {
    // Skipped before any check, so a switched-off condition may hold an empty key or a value that
    // does not parse.
    if (!c.isOn) continue;
    auto more = conditionSteps(c);
    if (!more) return more;
    steps += *more;
  }
  return steps;
}

Compiling<std::string> vertexSteps(const Prototype::Vertex& v) {
  std::string steps;
  if (!v.label.empty()) {
    auto label = Prototype::quote(v.label);
    if (!label) return label;
    steps = ".hasLabel(" + *label + ")";
  }
  auto conditions = conditionsSteps(v.conditions);
  if (!conditions) return conditions;
  return steps + *conditions;
}

}  // namespace

// Each case uses only the fields that its kind of error fills in.
std::string Prototype::CompileError::description() const {
  switch (kind) {
    case Kind::notANumber: return key + ": \u201C" + text + "\u201D isn't a number.";
    case Kind::notABoolean: return key + ": use true or false, not \u201C" + text + "\u201D.";
    case Kind::bothQuotes: return "\u201C" + text + "\u201D has both ' and \" in it, which a query can't hold.";
    case Kind::emptyList: return key + ": list what to look for, separated by commas.";
    case Kind::noVertices: return "Add a vertex to search for.";
    case Kind::notConnected: return "Every vertex has to be connected to the first one.";
    case Kind::loop: return "A pattern can't loop back on itself yet. Remove one of the edges.";
    case Kind::emptyKey: return "A condition has no property name.";
  }
  return {};
}

// Labels, keys, text values and match pieces all pass through here, so this one place decides
// which text a query can hold.
std::expected<std::string, Prototype::CompileError> Prototype::quote(std::string_view text) {
  if (auto literal = chooseQuotedLiteral(text)) return *std::move(literal);
  return std::unexpected(Error{ErrorKind::bothQuotes, {}, std::string(text)});
}

// Walks the links from the first vertex and writes each as one hop, naming vertices and edges in
// the order reached. Two cards without labels or conditions, joined by a link labelled knows, give
// with limit 10: g.V().as('v0').outE('knows').as('e0').inV().as('v1').limit(10).select('v0', 'e0',
// 'v1').
std::expected<Prototype::Compiled, Prototype::CompileError> Prototype::compile(std::int64_t limit) const {
  if (vertices.empty()) return std::unexpected(Error{ErrorKind::noVertices, {}, {}});
  limit = std::max<std::int64_t>(limit, 1);

  // Vertex positions by id (a later duplicate id is never reached).
  std::map<std::array<std::uint8_t, 16>, std::size_t> index;
  for (std::size_t i = 0; i < vertices.size(); ++i) index.emplace(vertices[i].id.bytes, i);

  auto start = vertexSteps(vertices.front());
  if (!start) return std::unexpected(start.error());
  std::string text = "g.V()" + *start;
  Compiled compiled;
  // A lone vertex gets no step label, so names stays empty and the answer consists of element
  // maps.
  if (links.empty()) {
    if (vertices.size() > 1) return std::unexpected(Error{ErrorKind::notConnected, {}, {}});
    compiled.gremlin = fmt::format("{}.limit({}).elementMap()", text, limit);
    return compiled;
  }
  text += ".as('v0')";
  // An empty name marks a vertex not reached yet. A vertex is named before it goes on the stack,
  // so select can refer to it.
  std::vector<std::string> vertexName(vertices.size());
  vertexName[0] = "v0";
  // named starts at 1 for v0 and doubles as the number of vertices reached.
  std::size_t named = 1, usedLinks = 0, linkCounter = 0;
  std::vector<bool> used(links.size(), false);
  std::vector<std::size_t> stack{0};
  std::vector<std::string> selected{"v0"};
  // The vertex the traversal stands on after the steps written so far.
  std::size_t position = 0;

  while (!stack.empty()) {
    const std::size_t current = stack.back();
    stack.pop_back();
    const Uuid& here = vertices[current].id;
    for (std::size_t li = 0; li < links.size(); ++li) {
      const Link& link = links[li];
      // Without the used mark, the far vertex would meet the link it was reached by and report a
      // loop.
      if (used[li] || (link.from != here && link.to != here)) continue;
      used[li] = true;
      ++usedLinks;
      const bool outward = link.from == here;
      const auto far = index.find((outward ? link.to : link.from).bytes);
      // A far vertex that already has a name closes a cycle; that includes a second link between
      // the same two cards and a link from a card to itself. An id not in the pattern gives the
      // same error.
      if (far == index.end() || !vertexName[far->second].empty())
        return std::unexpected(Error{ErrorKind::loop, {}, {}});
      // Goes back when the last hop ended elsewhere: for A to B and A to C the traversal stands on
      // B after the first, so .select('v0') precedes the second hop.
      if (position != current) text += ".select('" + vertexName[current] + "')";
      const std::string linkName = fmt::format("e{}", linkCounter++);
      std::string label;
      if (!link.label.empty()) {
        auto quoted = quote(link.label);
        if (!quoted) return std::unexpected(quoted.error());
        label = *quoted;
      }
      auto conditions = conditionsSteps(link.conditions);
      if (!conditions) return std::unexpected(conditions.error());
      // The link's conditions come before inV or outV, while the traversal is still on the edge.
      text += outward ? ".outE(" + label + ")" + *conditions + ".as('" + linkName + "').inV()"
                      : ".inE(" + label + ")" + *conditions + ".as('" + linkName + "').outV()";
      auto farSteps = vertexSteps(vertices[far->second]);
      if (!farSteps) return std::unexpected(farSteps.error());
      vertexName[far->second] = fmt::format("v{}", named++);
      text += *farSteps + ".as('" + vertexName[far->second] + "')";
      selected.push_back(linkName);
      selected.push_back(vertexName[far->second]);
      position = far->second;
      stack.push_back(far->second);
    }
  }
  // Three cards with one link end with named at 2 and fail here; usedLinks catches links the walk
  // never touched.
  if (named < vertices.size() || usedLinks < links.size()) return std::unexpected(Error{ErrorKind::notConnected, {}, {}});

  text += fmt::format(".limit({}).select(", limit);
  for (std::size_t i = 0; i < selected.size(); ++i) text += (i ? ", '" : "'") + selected[i] + "'";
  text += ")";
  compiled.gremlin = std::move(text);
  // Only vertices go into names; the edge names e0, e1 appear in the select alone.
  for (std::size_t i = 0; i < vertices.size(); ++i)
    if (!vertexName[i].empty()) compiled.names.emplace(vertexName[i], vertices[i].id);
  return compiled;
}

std::expected<std::string, Prototype::CompileError> Prototype::gremlin(std::int64_t limit) const {
  auto compiled = compile(limit);
  if (!compiled) return std::unexpected(compiled.error());
  return std::move(compiled->gremlin);
}

}  // namespace ostrel::kit
