#include "engine/assistant/lone_surrogates.h"

namespace ostrel {
namespace {

constexpr std::size_t kEscapeBytes = 6;  // \uXXXX

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the \uXXXX escape at `at`, or none.
std::optional<unsigned> escapedUnit(std::string_view text, std::size_t at) noexcept {
  // The length check comes first, so an offset at the text's end gives none; the search for a
  // second half after a high surrogate relies on this.
  if (at + kEscapeBytes > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + kEscapeBytes; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool isHighSurrogate(unsigned unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The offset just past the string literal whose opening quote is at `at`
// (the text's end when it never closes).
std::size_t stringEnd(std::string_view text, std::size_t at) noexcept {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

std::vector<std::size_t> findLoneSurrogateEscapes(std::string_view text) {
  std::vector<std::size_t> escapes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '"') continue;
    const std::size_t end = stringEnd(text, at);
    for (std::size_t i = at + 1; i < end; ++i) {
      if (text[i] != '\\') continue;
      const auto unit = escapedUnit(text, i);
      if (!unit) {
        ++i;  // another escape: its second byte is no backslash of its own
        continue;
      }
      if (isHighSurrogate(*unit)) {
        const auto next = escapedUnit(text, i + kEscapeBytes);
        if (next && isLowSurrogate(*next)) {
          i += 2 * kEscapeBytes - 1;  // a whole pair
          continue;
        }
        escapes.push_back(i);
      } else if (isLowSurrogate(*unit)) {
        escapes.push_back(i);
      }
      i += kEscapeBytes - 1;
    }
    // The closing quote; the loop's ++at steps past it, or it would be read as the start of
    // another literal.
    at = end - 1;
  }
  return escapes;
}

std::string replaceLoneSurrogateEscapes(std::string_view text, const std::vector<std::size_t>& escapes) {
  std::string replaced(text);
  for (std::size_t at : escapes) replaced.replace(at, kEscapeBytes, "\\ufffd");
  return replaced;
}

// Keeps a stack of the open containers until it reaches the literal around the offset. In
// {"a":[1,"x"]} offset 9 is the x: the object holds the name a and the array has counted one
// comma, so the path is a[1].
std::optional<JsonPlace> jsonPlaceOf(std::string_view text, std::size_t offset) {
  // The open containers: for an object the name of the member being read
  // and whether a name comes next, for an array the index of the item.
  struct Open {
    bool object = false;
    bool nameNext = false;
    std::string_view name;
    std::size_t index = 0;
  };
  std::vector<Open> open;
  auto pathTo = [&](std::size_t depth) {
    std::string path;
    for (std::size_t i = 0; i < depth; ++i) {
      if (open[i].object) {
        if (!path.empty()) path += '.';
        path += open[i].name;
      } else {
        path += '[' + std::to_string(open[i].index) + ']';
      }
    }
    return path;
  };
  for (std::size_t at = 0; at < text.size();) {
    switch (text[at]) {
      case '{':
        open.push_back(Open{true, true, {}, 0});
        break;
      case '[':
        open.push_back(Open{});
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        if (!open.empty()) {
          if (open.back().object) {
            open.back().nameNext = true;
          } else {
            ++open.back().index;
          }
        }
        break;
      case ':':
        if (!open.empty()) open.back().nameNext = false;
        break;
      case '"': {
        const std::size_t end = stringEnd(text, at);
        const bool isName = !open.empty() && open.back().object && open.back().nameNext;
        if (offset > at && offset < end) {
          // The innermost object still holds the name of its previous member here, so its own
          // level is left out of the path.
          if (isName) return JsonPlace{pathTo(open.size() - 1), true};
          return JsonPlace{pathTo(open.size()), false};
        }
        if (isName) open.back().name = text.substr(at + 1, end - at - 2);
        at = end;
        continue;
      }
      default:
        break;
    }
    ++at;
  }
  return std::nullopt;
}

}  // namespace ostrel
