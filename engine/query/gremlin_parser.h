#pragma once
// The Gremlin parser: compiles the text of one traversal into a Bytecode.
// It does not know step names: any identifier is a step, and meaning is left
// to the planner and the interpreter. Nested traversals, predicates, lists
// and maps become argument Values:
//   gt(5), P.gt(5), asc, out('knows')   one link: a predicate
//   __.out('knows'), out('a').in('b')   a chain: a nested bytecode
//   [1, 2], ['a':1, b:2], [], [:]       lists and maps
// Integers become int when they fit 32 bits, else long; a number with a "."
// is a double; `null` is the null value, `NaN` and `Infinity` the doubles. Every step, chain link and
// predicate records where its name stands in the script (position), so a
// later failure can point at it. With bindings, an identifier bound there becomes (a copy of)
// its value.
//
// The parser reads the script in place, left to right, with one token of
// look-ahead (two to tell a list from a map), and copies only what the
// result keeps: everything it allocates comes from the resource it is given
// (normally the query's arena). Nesting deeper than kMaxNestingDepth fails
// with NestingTooDeep, so no input can exhaust the stack.
//
// Errors: UnexpectedToken, UnexpectedCharacter (an invalid byte where a
// token is required), UnsupportedBindingType, Overflow (an integer beyond 64
// bits), NestingTooDeep, OutOfMemory. On failure nothing of the partial
// result stays allocated, and currentToken() is the token where parsing
// stopped.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"
#include "engine/query/gremlin_lexer.h"
#include "engine/query/value.h"

namespace ostrel {

class GremlinParser {
 public:
  // Levels of nested values (argument lists of nested traversals, lists,
  // maps) a script may open.
  static constexpr std::size_t kMaxNestingDepth = 256;

  // Reads the first token. The script must outlive the parser (not the
  // result); `bindings` may be null.
  GremlinParser(std::string_view script, std::pmr::memory_resource* resource,
                const ValueMap* bindings = nullptr) noexcept;

  // One traversal: the source g, a dot, then steps name(args)
  // joined by dots. Only blanks and one ';' may follow the last step, and
  // a dot must be followed by a step name (else UnexpectedToken).
  Result<Bytecode> parseTraversal();

  // One argument value, starting at the current token; leaves the current
  // token after the value.
  Result<Value> parseArgValue();

  const Token& currentToken() const noexcept { return current_; }
  // The byte offset of the current token in the script: where a failed
  // parse stopped.
  std::uint32_t position() const noexcept;
  // What stands where a failed parse stopped, in words for a failure's
  // detail: the token quoted, the end of the script, a source other than
  // g, or a second statement after a whole traversal.
  std::string describeStop() const;

 private:
  Result<Bytecode> traversal();
  Result<void> arguments(ValueList& into);
  Result<Value> argValue();
  Result<Value> argValueAtThisDepth();
  Result<Value> chain();
  Result<Value> number();
  Result<Value> listOrMap();
  Result<Value> list();
  Result<Value> map();
  void advance() noexcept { current_ = lexer_.nextToken(); }
  Token peek() const noexcept;
  // UnexpectedCharacter at an invalid token, else UnexpectedToken.
  Error mismatch() const noexcept;

  GremlinLexer lexer_;
  std::string_view script_;
  std::pmr::memory_resource* resource_;
  const ValueMap* bindings_;
  Token current_;
  std::size_t depth_ = 0;
  bool sourceAccepted_ = false;  // the first token was the source g
  bool traversalRead_ = false;   // the top-level steps were all read
};

// Parses `script` with a parser of its own.
Result<Bytecode> parseTraversal(std::string_view script, std::pmr::memory_resource* resource,
                                const ValueMap* bindings = nullptr);

// The copy of a bound value that an argument receives: int, long, boolean,
// double, uuid, null_val and string, and lists of them. Every other kind
// fails with UnsupportedBindingType; lists nested deeper than
// GremlinParser::kMaxNestingDepth with NestingTooDeep.
Result<Value> cloneBindingValue(const Value& value, std::pmr::memory_resource* resource);

}  // namespace ostrel
