/*
 * Applies ICU's Unicode rules to UTF-8 text without keeping any state. Trimming walks scalars
 * inward from both ends, while comparing first composes both sides and then compares bytes.
 * Splitting yields grapheme clusters as views, which the two category tests take one at a time and
 * judge by their first scalar. When ICU reports a failure, composing returns the text as it came
 * and splitting returns it as one piece.
 */
#include "kit/workspace/unicode_rules.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace ostrel::kit::workspace_unicode {
namespace {

// The scalar starting at `offset`, or -1 for an invalid sequence.
UChar32 scalarAt(std::string_view text, std::size_t& offset) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(offset);
  // U8_NEXT moves past at least one byte even for a broken sequence, so a caller that loops on the
  // offset always gets ahead.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  offset = static_cast<std::size_t>(i);
  return c;
}

UChar32 firstScalar(std::string_view text) {
  std::size_t offset = 0;
  return text.empty() ? -1 : scalarAt(text, offset);
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    UChar32 c = scalarAt(text, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    int32_t i = static_cast<int32_t>(end);
    UChar32 c = 0;
    // U8_PREV never steps back before begin, so the two scans cannot cross; text of white space
    // alone ends with begin equal to end and gives "".
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(begin), i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(i);
  }
  return std::string(text.substr(begin, end - begin));
}

std::string composed(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // ICU calls return at once when handed a failed status, so it is cleared before normalising.
  status = U_ZERO_ERROR;
  icu::UnicodeString normalized = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// "e" followed by U+0301 composes to U+00E9, bytes C3 A9, so both spellings rank equal and come
// after "z" (7A).
bool lessInUnicodeOrder(std::string_view left, std::string_view right) {
  return composed(left) < composed(right);
}

std::vector<std::string_view> graphemes(std::string_view text) {
  std::vector<std::string_view> clusters;
  if (text.empty()) return clusters;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status) || !breaks) {
    if (utext) utext_close(utext);
    clusters.push_back(text);
    return clusters;
  }
  breaks->setText(utext, status);
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    // Boundaries over a UTF-8 UText are byte offsets, so they can cut the text directly: "e" plus
    // U+0301 has boundaries 0 and 3 and stays one view. The views are valid only as long as the
    // caller's text.
    clusters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  utext_close(utext);
  return clusters;
}

bool isLetterOrNumber(std::string_view cluster) {
  UChar32 c = firstScalar(cluster);
  if (c < 0) return false;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isNumber(std::string_view cluster) {
  UChar32 c = firstScalar(cluster);
  if (c < 0) return false;
  return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

}  // namespace ostrel::kit::workspace_unicode
