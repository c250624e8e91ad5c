#include "kit/workspace/database_rename.h"

#include "kit/workspace/unicode_rules.h"

namespace ostrel::kit {
namespace {

constexpr std::size_t kMaxNameCharacters = 64;

bool inNameAlphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> databaseNameProblem(std::string_view name) {
  if (name.empty()) return "Enter a name.";
  if (workspace_unicode::graphemes(name).size() > kMaxNameCharacters) return "Use 64 characters or fewer.";
  // Every byte of a scalar outside ASCII is outside the alphabet as well.
  for (char c : name) {
    if (!inNameAlphabet(c)) return "Use letters, digits, _ and - only.";
  }
  return std::nullopt;
}

std::string trimmedAnswer(std::string_view answer) { return workspace_unicode::trimWhitespace(answer); }

}  // namespace ostrel::kit
