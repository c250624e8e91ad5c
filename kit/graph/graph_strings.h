#pragma once
// The string rules of the graph data: equality under canonical equivalence,
// the ascending order of keys, columns and labels, the trimming and the
// case-insensitive containment of a search text, and the percent decoding of
// captions. Kept beside the graph types so that they depend on nothing but
// ICU; every function is pure and safe on any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/text/unicode.h"  // canonicallyEqual, canonicallyLess

namespace ostrel::kit {

// The canonically composed form (Normalization Form C) of valid UTF-8
// text; other text unchanged. Canonically equivalent texts give equal bytes,
// so hashes are taken of this form.
std::string canonicalComposition(std::string_view text);

// Comparator for ordered containers keyed by framework strings; canonically
// equivalent keys are one key.
struct CanonicalLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return canonicallyLess(a, b); }
};

// The text without the space separators (general category Zs) and
// tabulators at both ends; line breaks stay.
std::string_view trimmedOfSpacesAndTabs(std::string_view text);

// A search text prepared once for many case-insensitive containment tests.
class CaselessNeedle {
 public:
  explicit CaselessNeedle(std::string_view needle);
  ~CaselessNeedle();
  CaselessNeedle(const CaselessNeedle&) = delete;
  CaselessNeedle& operator=(const CaselessNeedle&) = delete;

  // True when `haystack` contains the needle, ignoring letter case (full
  // Unicode case folding of both sides).
  bool foundIn(std::string_view haystack) const;

 private:
  struct Folded;
  std::unique_ptr<Folded> folded_;
};

// The text with every "%" and two hexadecimal digits replaced by that byte,
// the bytes read as UTF-8; "+" stays "+". Nothing when a "%" is not followed
// by two hexadecimal digits or the bytes are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool isWellFormedUtf8(std::string_view bytes);

}  // namespace ostrel::kit
