/*
 * Reads one integer argument of a tool call and answers either the number or a refusal sentence,
 * so a caller must look at which alternative the variant holds.
 */
#include "engine/assistant/tool_arguments.h"

#include <fmt/format.h>

namespace ostrel {

std::variant<std::int64_t, std::string> wholeNumberArgument(const Json& arguments, std::string_view name,
                                                            std::int64_t fallback, std::int64_t least,
                                                            std::int64_t most) {
  const Json* value = jsonMember(arguments, name);
  if (value == nullptr || value->is_null()) return fallback;
  const auto number = jsonInteger(*value);
  if (number && *number >= least && *number <= most) return *number;
  // The largest int64 stands for "no upper bound", so the text names only `least`.
  if (most == std::numeric_limits<std::int64_t>::max()) {
    return fmt::format("'{}' must be an integer of at least {}", name, least);
  }
  return fmt::format("'{}' must be an integer from {} to {}", name, least, most);
}

}  // namespace ostrel
