/*
 * Splits text into user-visible characters, classifies scalars, trims and composes, with ICU
 * supplying the Unicode data. Scalars are read through decodeScalar, which does not check its
 * input, so callers must pass well-formed UTF-8. Clusters and trimmed texts are views into the
 * caller's bytes and must not outlive them. When ICU reports a failure, splitting falls back to
 * single scalars and composing to an unchanged copy.
 */
#include "kit/text/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

#include "kit/text/utf8.h"

namespace ostrel::kit {

std::vector<std::string_view> graphemeClusters(std::string_view text) {
  std::vector<std::string_view> clusters;
  if (text.empty()) return clusters;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // The iterator reads through this UText. Guards are destroyed in reverse order, so the iterator
  // is closed first.
  std::unique_ptr<UText, decltype(&utext_close)> textGuard(utext, &utext_close);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breakGuard(breaks, &ubrk_close);
  // ICU calls do nothing once `status` holds a failure, so the single check below covers both
  // opens and this call.
  if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
  if (U_FAILURE(status)) {
    // ICU without its break rules: fall back to one cluster per scalar.
    for (std::size_t offset = 0, length = 0; offset < text.size(); offset += length) {
      (void)decodeScalar(text, offset, length);
      clusters.push_back(text.substr(offset, length));
    }
    return clusters;
  }
  // UText over UTF-8 reports native indexes, the byte offsets.
  int32_t start = ubrk_first(breaks);
  // Each boundary ends one cluster and starts the next. For "e", U+0301 and "x" the boundaries are
  // 0, 3 and 4, giving views of three bytes and one.
  for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; start = end, end = ubrk_next(breaks)) {
    clusters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  return clusters;
}

char32_t firstScalar(std::string_view cluster) noexcept {
  std::size_t length = 0;
  return cluster.empty() ? U'\0' : decodeScalar(cluster, 0, length);
}

bool isSingleScalar(std::string_view cluster, char32_t scalar) noexcept {
  if (cluster.empty()) return false;
  std::size_t length = 0;
  // The length test rejects a cluster that merely begins with `scalar`, such as "e" followed by a
  // combining accent.
  return decodeScalar(cluster, 0, length) == scalar && length == cluster.size();
}

bool isWhiteSpace(char32_t scalar) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE); }

bool isLineBreak(char32_t scalar) noexcept {
  return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

bool isLetterOrDigit(char32_t scalar) noexcept { return u_isalnum(static_cast<UChar32>(scalar)) != 0; }

bool isTrimmable(char32_t scalar) noexcept {
  // These are controls and line or paragraph separators, which the space separator category below
  // does not include.
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029) return true;
  return u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

std::string_view trimWhiteSpace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!isTrimmable(decodeScalar(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, since decoding must start
    // there. Stopping at `begin` lets a wholly trimmable text end up empty.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    if (!isTrimmable(decodeScalar(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string composed(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // A failure left over from the check above would make normalize do nothing, so the status is
  // reset first.
  status = U_ZERO_ERROR;
  const icu::UnicodeString normal = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

// canonicallyEqual and canonicallyLess are defined once, in kit/graph/graph_strings.cpp
// (which keeps ill-formed texts apart byte by byte).

}  // namespace ostrel::kit
