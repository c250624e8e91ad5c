/*
 * Reads a Gremlin script into Bytecode by recursive descent, one method per construct, each
 * starting from current_ and leaving it on the first token it did not use. traversal() reads the
 * steps, arguments() their values, and argValue() sends each value to chain(), number(),
 * listOrMap() or a binding; lists, maps and nested calls come back through argValue(), where depth
 * is counted. Parse errors travel as Result values, while a failed allocation is thrown and turned
 * into OutOfMemory at the public entry points. position() and describeStop() explain a stop from
 * the current token and two progress flags.
 */
#include "engine/query/gremlin_parser.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "engine/query/failure_detail.h"

namespace ostrel {
namespace {

// Recursion guard for one nesting level.
class DepthGuard {
 public:
  // Counts the level on entry and gives it back on every way out, including early error returns
  // and exceptions, so depth_ matches the live nesting.
  explicit DepthGuard(std::size_t& depth) noexcept : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  // Tested after the increment: level kMaxNestingDepth is still allowed, the next one is not.
  bool tooDeep() const noexcept { return depth_ > GremlinParser::kMaxNestingDepth; }

 private:
  std::size_t& depth_;
};

// Throws std::bad_alloc; the callers turn it into OutOfMemory.
Result<Value> copyBinding(const Value& value, std::pmr::memory_resource* resource, std::size_t depth) {
  switch (value.kind()) {
    case ValueKind::int_: return Value::makeInt(value.asInt());
    case ValueKind::long_: return Value::makeLong(value.asLong());
    case ValueKind::boolean: return Value::makeBoolean(value.asBoolean());
    case ValueKind::double_: return Value::makeDouble(value.asDouble());
    case ValueKind::null_val: return Value();
    case ValueKind::uuid: return Value::makeUuid(value.uuid(), resource);
    case ValueKind::string: return Value::makeString(value.asString(), resource);
    case ValueKind::list: {
      // `depth` starts at the script's own nesting when a name is bound inside a script, so a deep
      // list bound inside deep brackets counts as the sum of both.
      if (depth >= GremlinParser::kMaxNestingDepth) return fail(Error::NestingTooDeep);
      ValueList items(resource);
      items.reserve(value.items().size());
      for (const Value& item : value.items()) {
        auto copy = copyBinding(item, resource, depth + 1);
        if (!copy) return copy;
        items.push_back(std::move(*copy));
      }
      return Value::makeList(std::move(items));
    }
    default:
      // Any kind without a case above is refused, and one such item inside a list fails the whole
      // copy.
      return fail(Error::UnsupportedBindingType);
  }
}

template <class F>
auto orOutOfMemory(F&& parse) -> decltype(parse()) {
  // The public entry points wrap their work in this, so the methods below can allocate freely. The
  // failure converts to whatever Result type `parse` returns.
  try {
    return parse();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

GremlinParser::GremlinParser(std::string_view script, std::pmr::memory_resource* resource,
                             const ValueMap* bindings) noexcept
    : lexer_(script), script_(script), resource_(resource), bindings_(bindings) {
  // Loads the first token, since every parse method expects current_ to be filled already.
  advance();
}

Result<Bytecode> GremlinParser::parseTraversal() {
  return orOutOfMemory([this] { return traversal(); });
}

Result<Value> GremlinParser::parseArgValue() {
  return orOutOfMemory([this] { return argValue(); });
}

Token GremlinParser::peek() const noexcept {
  // The lexer is only a view and an offset, so a copy can read ahead without moving the real one.
  // It starts after current_, so the result is the token following the current one.
  GremlinLexer ahead = lexer_;
  return ahead.nextToken();
}

Error GremlinParser::mismatch() const noexcept {
  // Separates a byte the lexer could not use from a valid token in the wrong place.
  return current_.kind == TokenKind::invalid ? Error::UnexpectedCharacter : Error::UnexpectedToken;
}

std::uint32_t GremlinParser::position() const noexcept { return offsetInScript(script_, current_.text); }

std::string GremlinParser::describeStop() const {
  std::string_view text = current_.text;
  // The order of these tests matters. Before g is accepted a name is blamed on the source; after
  // the last step any leftover token is blamed on a second statement or trailing text. An empty
  // script passes both and reports its end.
  if (!sourceAccepted_ && current_.kind == TokenKind::identifier) {
    return fmt::format("a traversal starts with g, not '{}'", text);
  }
  if (traversalRead_ && current_.kind == TokenKind::identifier) {
    return fmt::format(
        "'{}' after the end of the traversal: a query runs one statement (the console runs statements "
        "separated by ';' or a blank line one at a time)",
        text);
  }
  if (traversalRead_ && current_.kind != TokenKind::eof) {
    return fmt::format("'{}' after the end of the traversal", text);
  }
  switch (current_.kind) {
    case TokenKind::eof:
      return "the script ends here";
    case TokenKind::string_literal:
      return fmt::format("the text '{}'", text);
    case TokenKind::invalid:
      // The lexer hands out one byte at a time, so printing this one raw would put a broken piece
      // of UTF-8 in the message. An "é" encoded as c3 a9 is reported as the byte 0xc3.
      if (!text.empty() && static_cast<unsigned char>(text[0]) >= 0x80) {
        return fmt::format("the byte 0x{:02x}", static_cast<unsigned char>(text[0]));
      }
      break;
    default:
      break;
  }
  return fmt::format("'{}'", text);
}

Result<Bytecode> GremlinParser::traversal() {
  // Only g starts a traversal: another name (x.V().drop()) must not run as
  // if it were g. The source is not kept.
  if (current_.kind != TokenKind::identifier || current_.text != "g") return fail(Error::UnexpectedToken);
  // Set before the dot is checked, so a failure from here on is not described as a wrong source
  // name.
  sourceAccepted_ = true;
  advance();
  if (current_.kind != TokenKind::dot) return fail(mismatch());
  advance();
  Bytecode bytecode(resource_);
  // "g." alone is the empty traversal.
  while (current_.kind != TokenKind::eof || !bytecode.steps.empty()) {
    // A dot promises a step: "g.V()..count()" must not run as g.V().
    if (current_.kind != TokenKind::identifier) return fail(Error::UnexpectedToken);
    std::string_view name = current_.text;
    // Taken before advance(), which moves current_ off the step's name.
    const std::uint32_t at = position();
    advance();
    if (current_.kind != TokenKind::open_paren) return fail(mismatch());
    advance();
    ValueList arguments(resource_);
    if (auto read = this->arguments(arguments); !read) return fail(read.error());
    bytecode.steps.emplace_back(name, std::move(arguments)).position = at;
    // Without a dot the traversal is over, and what follows is judged below. With one, the loop
    // condition keeps running even at eof because steps is no longer empty, so "g.V()." fails on
    // the missing name.
    if (current_.kind != TokenKind::dot) break;
    advance();
  }
  // Set before the check for trailing text, so that describeStop() can say the statement had
  // already ended.
  traversalRead_ = true;
  // Only blanks and one ';' may follow: running the first statement of
  // "a; b" alone would answer as if the whole script had run.
  if (current_.kind == TokenKind::invalid && current_.text == ";") advance();
  // Only one ";" was skipped, so "g.V();;" fails here just as a second statement does.
  if (current_.kind != TokenKind::eof) return fail(Error::UnexpectedToken);
  return bytecode;
}

// Reads values up to the closing parenthesis and steps past it. Commas
// between values are optional and a trailing comma is accepted.
Result<void> GremlinParser::arguments(ValueList& into) {
  // "(1 2)" and "(1, 2)" both give two values. A comma is skipped only after a value, so "(1,,2)"
  // and "(,)" fail inside argValue(). On failure `into` may hold the values read so far.
  while (current_.kind != TokenKind::close_paren) {
    if (current_.kind == TokenKind::eof) return fail(Error::UnexpectedToken);
    auto value = argValue();
    if (!value) return fail(value.error());
    into.push_back(std::move(*value));
    if (current_.kind == TokenKind::comma) advance();
  }
  advance();
  return {};
}

Result<Value> GremlinParser::argValue() {
  // Every nested value passes through here, which bounds the recursion and so the stack a hostile
  // or careless script can use.
  DepthGuard guard(depth_);
  if (guard.tooDeep()) return fail(Error::NestingTooDeep);
  return argValueAtThisDepth();
}

Result<Value> GremlinParser::argValueAtThisDepth() {
  switch (current_.kind) {
    case TokenKind::identifier: {
      std::string_view text = current_.text;
      // The literal words are tested before the bindings, so a binding named true, null or NaN is
      // not consulted. `text` stays valid after advance() because it is a slice of the script.
      if (text == "true" || text == "false") {
        advance();
        return Value::makeBoolean(text == "true");
      }
      if (text == "null") {
        advance();
        return Value();
      }
      if (text == "NaN" || text == "Infinity") {
        advance();
        return Value::makeDouble(text == "NaN" ? std::numeric_limits<double>::quiet_NaN()
                                               : std::numeric_limits<double>::infinity());
      }
      if (bindings_ != nullptr) {
        // A bound name wins over a chain, whatever follows it. The value is copied into resource_,
        // and a name without a binding falls through to chain().
        if (const Value* bound = bindings_->find(text)) {
          advance();
          return copyBinding(*bound, resource_, depth_);
        }
      }
      return chain();
    }
    case TokenKind::string_literal: {
      Value text = Value::makeString(current_.text, resource_);
      advance();
      return text;
    }
    case TokenKind::number:
      return number();
    case TokenKind::open_bracket:
      return listOrMap();
    case TokenKind::invalid:
      return fail(Error::UnexpectedCharacter);
    default:
      return fail(Error::UnexpectedToken);
  }
}

// A chain of links name or name(args) joined by dots. A leading P. or
// TextP. is dropped. One link is a predicate; any other number of links a
// nested traversal.
Result<Value> GremlinParser::chain() {
  InstructionList links(resource_);
  bool first = true;
  // For a lone link this becomes the predicate's position. When a P. or TextP. prefix is dropped
  // it moves on to the link after it: in "P.gt(5)" it goes from 0 to 2.
  std::uint32_t at = position();
  while (true) {
    std::string_view name = current_.text;
    const std::uint32_t linkAt = position();
    advance();
    ValueList arguments(resource_);
    if (current_.kind == TokenKind::open_paren) {
      advance();
      if (auto read = this->arguments(arguments); !read) return fail(read.error());
    }
    // `first` stays true after a dropped prefix, so a repeated one goes too. The dot is required:
    // P as the last or only link is kept as a link.
    if (first && arguments.empty() && current_.kind == TokenKind::dot && (name == "P" || name == "TextP")) {
      advance();
      at = position();
      if (current_.kind == TokenKind::identifier) continue;
      break;
    }
    first = false;
    // A name without parentheses is a link with no arguments, so "a.b" gives two links and becomes
    // a nested traversal.
    links.emplace_back(name, std::move(arguments)).position = linkAt;
    if (current_.kind != TokenKind::dot) break;
    advance();  // a dot not followed by an identifier is consumed and ends the chain
    if (current_.kind != TokenKind::identifier) break;
  }
  // The name is not looked at: gt(5) and a lone out() both come back as predicates, so code that
  // wants a traversal has to handle a single link in that form as well.
  if (links.size() == 1) {
    PredicateValue predicate(resource_);
    predicate.name = std::move(links.front().name);
    predicate.arguments = std::move(links.front().arguments);
    predicate.position = at;
    return Value::makePredicate(std::move(predicate));
  }
  Bytecode nested(resource_);
  nested.steps = std::move(links);
  return Value::makeBytecode(std::move(nested));
}

namespace {

// A decimal number past the range of a double: infinity (signed) when its
// magnitude is large, 0 when it lies below the smallest double. The
// magnitude is the place of the first digit that is not 0 beside the
// point, moved by the exponent.
double outOfRangeDouble(std::string_view text) noexcept {
  // The sign is set aside and put back at the end, so a tiny negative number becomes -0.0.
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t exponentAt = text.find_first_of("eE");
  std::string_view digits = text.substr(0, exponentAt);
  long long exponent = 0;
  if (exponentAt != std::string_view::npos) {
    std::string_view written = text.substr(exponentAt + 1);
    const bool below = written.starts_with('-');
    // from_chars accepts no plus sign. The minus is stripped as well, so that an oversized
    // exponent can be replaced first and negated after.
    if (written.starts_with('+') || below) written.remove_prefix(1);
    auto [stop, code] = std::from_chars(written.data(), written.data() + written.size(), exponent);
    (void)stop;
    // from_chars leaves `exponent` at 0 when the digits do not fit, which would hide its size.
    if (code == std::errc::result_out_of_range) exponent = std::numeric_limits<long long>::max() / 2;
    if (below) exponent = -exponent;
  }
  // For "1e400" the point counts as 1 and the first digit is at 0, so lead is 1, the sum is 401
  // and the result is infinity. For "0.001e-400" the point is at 1 and the digit at 4, so lead is
  // -2, the sum is -402 and the result is 0.
  const std::size_t point = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits.find_first_not_of("0.");
  if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
  // The power of ten of the first such digit, plus one.
  const long long lead = first < point ? static_cast<long long>(point - first) : 1 - static_cast<long long>(first - point);
  // A positive sum means a magnitude of at least 1. That is enough to tell the cases apart, as
  // only values very far from 1 fall outside a double's range.
  const double magnitude = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace

Result<Value> GremlinParser::number() {
  std::string_view text = current_.text;
  advance();
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // A dot or an exponent makes a double even when the value is whole: "1e3" is the double 1000,
  // "1000" an int.
  if (text.find_first_of(".eE") != std::string_view::npos) {
    double number = 0;
    auto [stop, code] = std::from_chars(begin, end, number, std::chars_format::general);
    (void)stop;
    // from_chars does not store a value here, so without this branch 1e400 would read as 0.
    if (code == std::errc::result_out_of_range) {
      number = outOfRangeDouble(text);
    }
    return Value::makeDouble(number);
  }
  std::int64_t number = 0;
  auto [stop, code] = std::from_chars(begin, end, number);
  (void)stop;
  // An integer past 64 bits is an error and is not widened to a double, which would lose digits.
  if (code == std::errc::result_out_of_range) return fail(Error::Overflow);
  // The smaller type is chosen by value: 2147483647 becomes an int, 2147483648 a long.
  if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max()) {
    return Value::makeInt(static_cast<std::int32_t>(number));
  }
  return Value::makeLong(number);
}

Result<Value> GremlinParser::listOrMap() {
  advance();  // past "["
  if (current_.kind == TokenKind::close_bracket) {
    advance();
    return Value::makeList(ValueList(resource_));
  }
  // "[:]" is the empty map, kept apart from the empty list "[]".
  if (current_.kind == TokenKind::colon) {
    advance();
    if (current_.kind != TokenKind::close_bracket) return fail(mismatch());
    advance();
    return Value::makeMap(ValueMap(resource_));
  }
  // A name or string may also open a list item, so the token after it decides: [a: 1] is a map,
  // ['a', 1] a list. With any other first token, as in [1: 2], the list is tried and fails at the
  // colon.
  bool keyed = current_.kind == TokenKind::identifier || current_.kind == TokenKind::string_literal;
  if (keyed && peek().kind == TokenKind::colon) return map();
  return list();
}

// Items separated by commas up to "]"; a trailing comma fails, as the next
// item would start at the "]".
Result<Value> GremlinParser::list() {
  // Entered with "[" consumed and a token other than "]" ahead, so at least one item is expected.
  ValueList items(resource_);
  while (true) {
    auto item = argValue();
    if (!item) return item;
    items.push_back(std::move(*item));
    if (current_.kind == TokenKind::comma) {
      advance();
    } else if (current_.kind == TokenKind::close_bracket) {
      advance();
      return Value::makeList(std::move(items));
    } else {
      return fail(mismatch());
    }
  }
}

// key: value pairs up to "]"; keys are identifiers or strings. A key met
// again keeps its first position and takes the later value.
Result<Value> GremlinParser::map() {
  ValueMap entries(resource_);
  while (true) {
    // Current here is an identifier or a string, checked by listOrMap() for the first key and
    // after the comma for later ones. Names used as keys are taken as text and are not looked up
    // in the bindings.
    std::string_view key = current_.text;
    advance();
    if (current_.kind != TokenKind::colon) return fail(mismatch());
    advance();
    auto value = argValue();
    if (!value) return value;
    entries.put(key, std::move(*value));
    if (current_.kind == TokenKind::comma) {
      advance();
      // Refuses a trailing comma as well as a key of another kind, such as a number.
      if (current_.kind != TokenKind::identifier && current_.kind != TokenKind::string_literal) {
        return fail(Error::UnexpectedToken);
      }
    } else if (current_.kind == TokenKind::close_bracket) {
      advance();
      return Value::makeMap(std::move(entries));
    } else {
      return fail(mismatch());
    }
  }
}

Result<Bytecode> parseTraversal(std::string_view script, std::pmr::memory_resource* resource,
                                const ValueMap* bindings) {
  // The parser lives only for this call; `bindings` may be null, in which case no name is looked
  // up.
  GremlinParser parser(script, resource, bindings);
  return parser.parseTraversal();
}

Result<Value> cloneBindingValue(const Value& value, std::pmr::memory_resource* resource) {
  // Starts at depth 0, as no script nesting surrounds the value.
  return orOutOfMemory([&] { return copyBinding(value, resource, 0); });
}

}  // namespace ostrel
