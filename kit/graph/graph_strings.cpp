/*
 * Applies ICU's Unicode rules to UTF-8 text for composing, trimming, caseless search and percent
 * decoding. Composition and percent decoding rely on the well-formedness check. A search text is
 * folded and normalized when its needle is built, and every text tested against it takes the same
 * path, so a plain substring search can compare the two.
 */
#include "kit/graph/graph_strings.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace ostrel::kit {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Looked up once, on first use. ICU owns the instance, so it must not be deleted, and it is null
// when the lookup failed, which callers have to test.
const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? instance : nullptr;
  }();
  return normalizer;
}

}  // namespace

bool isWellFormedUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  // ICU's macros use 32-bit offsets. A text whose size does not survive the cast is reported as
  // not well-formed.
  if (static_cast<std::size_t>(length) != bytes.size()) return false;
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string canonicalComposition(std::string_view text) {
  // ASCII text is already in composed form, so it skips the ICU work.
  if (isAscii(text) || !isWellFormedUtf8(text)) return std::string(text);
  return composed(text);
}

std::string_view trimmedOfSpacesAndTabs(std::string_view text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // U8_NEXT and U8_PREV give a negative value for ill-formed bytes, which therefore end the
  // trimming.
  auto isBlank = [](UChar32 c) { return c == 0x09 || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); };
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(data, next, length, c);
    if (!isBlank(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // Reads backwards but not past `begin`. For an all-blank text begin already equals end, so
    // this loop does not run and the result is empty.
    U8_PREV(data, begin, previous, c);
    if (!isBlank(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

struct CaselessNeedle::Folded {
  icu::UnicodeString text;
};

namespace {
icu::UnicodeString foldedForSearch(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Folding comes before normalizing because it can leave text uncomposed. A capital E with a
  // separate acute accent and a single "é" end up equal, and "STRASSE" is found in "straße".
  unicode.foldCase(U_FOLD_CASE_DEFAULT);
  if (const icu::Normalizer2* normalizer = nfc()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normal = normalizer->normalize(unicode, status);
    if (U_SUCCESS(status)) return normal;
  }
  return unicode;
}
}  // namespace

CaselessNeedle::CaselessNeedle(std::string_view needle)
    : folded_(std::make_unique<Folded>(Folded{foldedForSearch(needle)})) {}

// Defined here because unique_ptr needs the complete Folded type to destroy it.
CaselessNeedle::~CaselessNeedle() = default;

bool CaselessNeedle::foundIn(std::string_view haystack) const {
  if (folded_->text.isEmpty()) return true;
  return foldedForSearch(haystack).indexOf(folded_->text) >= 0;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" gives nothing, "%41" gives "A".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked on the finished bytes, since one character may span several escapes, as in "%C3%A9".
  if (!isWellFormedUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace ostrel::kit
