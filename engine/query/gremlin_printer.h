#pragma once
// Gremlin text from values and step lists: for explain output, and for the
// tools that build scripts around text they were given.
//
//   int, long         decimal ("-3")
//   double            shortest round-trip digits, with ".0" when integral,
//                     so that the text reads back as a double
//   string            quoteGremlinString of the bytes
//   list, set         [a, b]
//   map               {'key': value, ...}, keys quoted like strings
//   bytecode          __.step(args).step(args); empty: "__." (a first
//                     step "__()", as the parser keeps it, is the prefix)
//   predicate         name(args)
//   boolean, null     true, false, null
//   every other kind  ?
//
// The lexer knows no escapes, so a quoted text can never hold its own
// quote character: quoteGremlinString uses single quotes when the text has
// none, double quotes when it has no double quote, and otherwise fails with
// UnquotableString rather than produce a literal the text could break out
// of.
//
// Every function returns new text from the resource it is given; failures
// are UnquotableString and OutOfMemory.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"
#include "engine/query/value.h"

namespace ostrel {

Result<std::pmr::string> formatGremlinValue(std::pmr::memory_resource* resource, const Value& value);

// The steps joined by ".", each name(args): "out('knows').count()".
Result<std::pmr::string> formatGremlinSteps(std::pmr::memory_resource* resource,
                                            std::span<const Instruction> steps);

// name + "(" + argumentText + ")".
Result<std::pmr::string> formatGremlinStep(std::pmr::memory_resource* resource, std::string_view name,
                                           std::string_view argumentText);

Result<std::pmr::string> quoteGremlinString(std::pmr::memory_resource* resource, std::string_view text);

Result<std::pmr::string> formatInteger(std::pmr::memory_resource* resource, std::int64_t number);
Result<std::pmr::string> formatDouble(std::pmr::memory_resource* resource, double number);

}  // namespace ostrel
