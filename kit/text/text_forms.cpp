/*
 * Trims, parses, orders, encodes and measures short texts, each function standing on its own. The
 * number parsers accept a text whole or return none, never a partial value. Trimming and ordering
 * rely on ICU's character data, and ordering keeps a collator per thread between calls.
 */
#include "kit/text/text_forms.h"

#include <locale.h>
#include <unicode/coll.h>
#include <unicode/uchar.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "kit/text/utf8.h"

namespace ostrel::kit {
namespace {

bool isSpaceOrTab(char32_t scalar) { return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR; }

}  // namespace

std::string_view trimSpacesAndTabs(std::string_view text) noexcept {
  // decodeScalar requires well-formed input, so ill-formed text must leave by this byte-wise
  // branch.
  if (!isValidUtf8(text)) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  }
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!isSpaceOrTab(decodeScalar(text, begin, length))) break;
    begin += length;
  }
  // Scans forward and moves `end` past each scalar that is not blank, so inner blanks stay and
  // trailing ones drop off. A text of blanks only gives an empty view.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    std::size_t length = 0;
    const bool space = isSpaceOrTab(decodeScalar(text, at, length));
    at += length;
    if (!space) end = at;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so that the lowest value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. At -922337203685477580 a
    // further 8 still fits and gives the lowest value, while 9 is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart: "9223372036854775808" is refused, but with a
    // minus sign it is accepted.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<double> parseCDouble(std::string_view text) {
  // Made once and kept for the process, so that the decimal mark does not depend on the current
  // locale.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod skips leading white space by itself, so the check on `end` would not notice it.
  if (text.empty() || text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')) return std::nullopt;
  const std::string owned(text);
  char* end = nullptr;
  const double value = ::strtod_l(owned.c_str(), &end, cLocale);
  // Comparing with the full size also refuses a text with a NUL inside, where strtod stops early.
  // "1e999" overflows to infinity and is refused too.
  if (end != owned.c_str() + owned.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

int compareLikeFileNames(std::string_view a, std::string_view b) {
  // ICU collators are not safe for concurrent use: one per thread.
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    // Secondary strength ignores case but still tells accents apart; numeric collation puts
    // "file2" before "file10". Names that differ only in case compare as 0, so 0 does not mean
    // identical bytes.
    made->setStrength(icu::Collator::SECONDARY);
    return made;
  }();
  // A failed creation is remembered for the thread, which then orders by plain bytes.
  if (!collator) return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  UErrorCode status = U_ZERO_ERROR;
  const auto result = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                            icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
  return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

std::string percentEncodeUnreserved(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::size_t utf16Length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) == 0x80) continue;  // continuation
    // Lead bytes from 0xF0 start scalars above U+FFFF, which take a surrogate pair: the four bytes
    // of U+1F600 count as 2.
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace ostrel::kit
