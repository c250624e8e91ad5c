/*
 * Converts UTF-8 text to NFC or NFD through ICU and tests for NFC. Both conversions share one path
 * that first sends back, as a plain copy, text with nothing to convert: ASCII, malformed or
 * oversized text, and text already in the wanted form. A missing normalizer or an ICU error also
 * yields the copy, so callers get no error to handle, and the NFC test answers true in such cases.
 */
#include "engine/base/unicode_forms.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <climits>

#include "engine/base/utf8.h"

namespace ostrel {
namespace {

// Texts ICU can take whole (its lengths are 32-bit) and that have forms.
bool normalizable(std::string_view text) noexcept {
  return text.size() < static_cast<std::size_t>(INT32_MAX) && isValidUtf8(text);
}

std::string normalized(const icu::Normalizer2* normalizer, std::string_view text) {
  if (normalizer == nullptr || isAsciiText(text) || !normalizable(text)) return std::string(text);
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  if (normalizer->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  std::string out;
  // A decomposed text can be longer: U+00E9 takes two bytes, "e" with U+0301 three.
  out.reserve(text.size() + text.size() / 2);
  icu::StringByteSink<std::string> sink(&out);
  // ICU calls do nothing when handed a failed status, so an error from the check above must be
  // cleared.
  status = U_ZERO_ERROR;
  normalizer->normalizeUTF8(0, piece, sink, nullptr, status);
  return U_SUCCESS(status) ? out : std::string(text);
}

// ICU owns the instance, so it is not deleted. A failed lookup is kept as null for the life of the
// process.
const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* made = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

const icu::Normalizer2* nfd() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* made = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

}  // namespace

std::string nfcText(std::string_view text) { return normalized(nfc(), text); }

std::string nfdText(std::string_view text) { return normalized(nfd(), text); }

bool isAsciiText(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isNfcText(std::string_view text) noexcept {
  if (isAsciiText(text) || !normalizable(text) || nfc() == nullptr) return true;
  UErrorCode status = U_ZERO_ERROR;
  const bool normalizedAlready =
      nfc()->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  return U_FAILURE(status) || normalizedAlready;
}

}  // namespace ostrel
