/*
 * Builds the readable sentence for a failure and finds the script offset it quotes. Parts that are
 * absent, a position or a what, are left out of the sentence.
 */
#include "engine/query/failure_detail.h"

#include <fmt/format.h>

#include <new>

namespace ostrel {

std::string failureDetail(Error error, std::uint32_t position, std::string_view what) {
  std::string text(errorName(error));
  if (position != kNoScriptPosition) text += fmt::format(" at position {}", position);
  if (!what.empty()) {
    text += ": ";
    text += what;
  }
  return text;
}

void reportFailureDetail(std::string* out, Error error, std::uint32_t position, std::string_view what) noexcept {
  if (out == nullptr) return;
  try {
    *out = failureDetail(error, position, what);
  } catch (const std::bad_alloc&) {
    // clear() allocates nothing, so the function keeps its noexcept promise.
    out->clear();
  }
}

std::uint32_t offsetInScript(std::string_view script, std::string_view token) noexcept {
  const char* at = token.data();
  std::size_t offset = script.size();
  // The upper bound is inclusive: the lexer's eof token is an empty slice at the script's end, and
  // its offset is the script's length.
  if (at != nullptr && at >= script.data() && at <= script.data() + script.size()) {
    offset = static_cast<std::size_t>(at - script.data());
  }
  // Scripts are bounded far below 4 GiB; a longer one has no position.
  if (offset >= kNoScriptPosition) return kNoScriptPosition;
  return static_cast<std::uint32_t>(offset);
}

}  // namespace ostrel
