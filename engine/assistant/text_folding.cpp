#include "engine/assistant/text_folding.h"

#include <locale.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "engine/base/unicode_forms.h"

namespace ostrel {
namespace {

locale_t utf8Locale() {
  static const locale_t locale = [] {
    locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made != static_cast<locale_t>(nullptr) ? made : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

// One decoded character: its code point and byte length; none for a byte
// that starts no valid sequence (it then stands for itself).
struct Decoded {
  char32_t point;
  std::size_t length;
};

std::optional<Decoded> decodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return Decoded{first, 1};
  std::size_t length = 0;
  char32_t point = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2;
    point = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3;
    point = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4;
    point = first & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
  return Decoded{point, length};
}

void appendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

bool isWordCharacter(char32_t point) {
  if (point < 0x80) {
    return (point >= 'a' && point <= 'z') || (point >= 'A' && point <= 'Z') || (point >= '0' && point <= '9');
  }
  return ::iswalnum_l(static_cast<wint_t>(point), utf8Locale()) != 0;
}

}  // namespace

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (; at < text.size(); ++at) {  // the common case, ASCII, without ICU
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) break;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
  }
  if (at == text.size()) return out;
  // The rest decomposed, folded and composed again, from the last ASCII
  // character before it (a combining mark composes with that character;
  // no character composes with an ASCII one before it, and no mark moves
  // across one, so the ASCII start keeps its lower-cased form).
  if (at > 0) {
    out.pop_back();
    --at;
  }
  const std::string decomposed = nfdText(text.substr(at));
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* made = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  if (map != nullptr && decomposed.size() < static_cast<std::size_t>(INT32_MAX / 3)) {
    // Folding grows a text at most threefold.
    std::string folded(decomposed.size() * 3 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8FoldCase(map, folded.data(), static_cast<int32_t>(folded.size()), decomposed.data(),
                              static_cast<int32_t>(decomposed.size()), &status);
    if (U_SUCCESS(status)) {
      folded.resize(static_cast<std::size_t>(length));
      out += nfcText(folded);
      return out;
    }
  }
  // Without ICU's case map: each character's lower-case form.
  const locale_t locale = utf8Locale();
  std::string lowered;
  for (at = 0; at < decomposed.size();) {
    auto decoded = decodeAt(decomposed, at);
    if (!decoded) {
      lowered += decomposed[at++];
      continue;
    }
    appendUtf8(lowered, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(decoded->point), locale)));
    at += decoded->length;
  }
  out += nfcText(lowered);
  return out;
}

namespace {

// Characters that end a word wherever they stand.
bool separatesWords(char32_t point) {
  switch (point) {
    case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
    case '(': case ')': case '[': case ']': case '{': case '}': case '<': case '>':
    case '"': case ',': case ';': case '!': case '?': case '/': case '\\': case '|':
    case '=': case '*': case '~': case '`': case '^':
    case 0xA0: case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x00AB: case 0x00BB:
    case 0x2013: case 0x2014: case 0x2026: case 0x3000:
      return true;
    default:
      return point < 0x20;
  }
}

bool isSymbol(char32_t point) { return (U_GET_GC_MASK(static_cast<UChar32>(point)) & U_GC_S_MASK) != 0; }

// How a character stands in a word's parts: in a run of letters and
// digits, in a run of symbols, in whatever run it follows (combining marks,
// format characters such as the zero-width joiner), or between runs.
enum class PartKind { letters, symbols, joins, between };

PartKind partKind(char32_t point) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(point));
  if ((mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0) return PartKind::letters;
  if ((mask & U_GC_S_MASK) != 0) return PartKind::symbols;
  if ((mask & (U_GC_M_MASK | U_GC_CF_MASK)) != 0) return PartKind::joins;
  return PartKind::between;
}

// Punctuation taken off the ends of a word ("festival." is "festival").
bool trimmedAtEnds(char32_t point) {
  return point == '.' || point == ':' || point == '\'' || point == '-' || point == '_' || point == '&' ||
         point == '%' || point == '$';
}

}  // namespace

std::vector<std::string> foldedWords(std::string_view folded) {
  std::vector<std::string> words;
  // The run [start, end) and whether it holds a letter or digit.
  auto finish = [&](std::size_t start, std::size_t end) {
    // Trims by whole characters: the run's first and last characters.
    while (start < end) {
      auto first = decodeAt(folded, start);
      if (!first || !trimmedAtEnds(first->point)) break;
      start += first->length;
    }
    while (end > start) {
      std::size_t last = end - 1;
      while (last > start && (static_cast<unsigned char>(folded[last]) & 0xC0) == 0x80) --last;
      auto decoded = decodeAt(folded, last);
      if (!decoded || last + decoded->length != end || !trimmedAtEnds(decoded->point)) break;
      end = last;
    }
    bool lettered = false;
    for (std::size_t at = start; at < end && !lettered;) {
      auto decoded = decodeAt(folded, at);
      lettered = decoded && (isWordCharacter(decoded->point) || isSymbol(decoded->point));
      at += decoded ? decoded->length : 1;
    }
    if (lettered) words.emplace_back(folded.substr(start, end - start));
  };
  std::size_t start = 0;
  for (std::size_t at = 0; at < folded.size();) {
    auto decoded = decodeAt(folded, at);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && separatesWords(decoded->point)) {
      finish(start, at);
      start = at + length;
    }
    at += length;
  }
  finish(start, folded.size());
  return words;
}

std::vector<std::string_view> wordParts(std::string_view word) {
  // Most words are ASCII letters and digits only: one run, no parts.
  const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
  });
  if (plain) return {};
  struct Run {
    std::size_t start, end;
    PartKind kind;
  };
  std::vector<Run> runs;
  bool open = false;
  for (std::size_t at = 0; at < word.size();) {
    auto decoded = decodeAt(word, at);
    const std::size_t length = decoded ? decoded->length : 1;
    // A byte that starts no character stands for itself, as a letter.
    PartKind kind = decoded ? partKind(decoded->point) : PartKind::letters;
    if (kind == PartKind::between) {
      open = false;
    } else if (open && (kind == PartKind::joins || kind == runs.back().kind)) {
      runs.back().end = at + length;
    } else {
      runs.push_back({at, at + length, kind == PartKind::joins ? PartKind::letters : kind});
      open = true;
    }
    at += length;
  }
  std::vector<std::string_view> parts;
  if (runs.empty() || (runs.size() == 1 && runs[0].start == 0 && runs[0].end == word.size())) return parts;
  for (const Run& run : runs) parts.push_back(word.substr(run.start, run.end - run.start));
  // The tails: a long word (a blob, a minified line) keeps only its parts,
  // so what a word adds stays linear in its length.
  constexpr std::size_t kTailedWordMost = 64;
  if (word.size() <= kTailedWordMost) {
    for (std::size_t i = 1; i < runs.size(); ++i) {
      if (i + 1 == runs.size() && runs[i].end == word.size()) break;  // the last part itself
      parts.push_back(word.substr(runs[i].start));
    }
  }
  return parts;
}

std::vector<std::string> withWordParts(std::vector<std::string> words) {
  std::vector<std::string> parts;
  for (const std::string& word : words) {
    for (std::string_view part : wordParts(word)) parts.emplace_back(part);
  }
  words.insert(words.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  return words;
}

std::string textPreview(std::string_view text, std::size_t maxBytes) {
  std::string out;
  bool blank = false;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decodeAt(text, at);
    const std::size_t length = decoded ? decoded->length : 1;
    const bool space = decoded && (decoded->point == ' ' || decoded->point == '\n' || decoded->point == '\t' ||
                                   decoded->point == '\r');
    if (space) {
      blank = !out.empty();
    } else {
      const std::size_t needed = length + (blank ? 1 : 0);
      if (out.size() + needed > maxBytes) {
        out += "\u2026";  // the preview says it is one
        break;
      }
      if (blank) out += ' ';
      blank = false;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace ostrel
