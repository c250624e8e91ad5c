/*
 * Turns a PDF into Markdown-style text plus a table that maps byte positions in that text to page
 * indexes. extract reads the raw text of the pages through Poppler, then collects outline entries
 * as marks; with marks the text is divided at headings, otherwise by page. Marks hold UTF-16
 * offsets into raw page text, while the page table holds byte offsets into the finished output, so
 * the two must not be mixed. Results go through a small cache shared by threads, which
 * cachedPageMap and the C entry point use; pageMap and text extract afresh on each call.
 */
#include "kit/documents/pdf_text.h"

#include <poppler.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kit/text/text_forms.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ostrel::kit {
namespace {

// Limits headings in both layouts: outlineMarks drops deep levels to stay within it, and
// pageLayout puts several pages under one heading.
constexpr std::size_t kMaxHeadings = 2500;
constexpr std::size_t kCacheEntries = 8;

// --- Glib ownership -----------------------------------------------------------

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// Takes ownership of the string and frees it, so pass only strings the caller must release, not
// ones that belong to a Poppler object. Null gives an empty string.
std::string takeGString(gchar* text) {
  std::string out = text != nullptr ? repairUtf8(text) : std::string();
  g_free(text);
  return out;
}

// --- Text helpers -------------------------------------------------------------

std::string lowerCased(std::string_view text) {
  // Case mapping can change the byte length, so offsets into the result do not fit the original
  // text.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))).toLower().toUTF8String(out);
  return out;
}

// Each line-break scalar becomes one space.
std::string lineBreaksToSpaces(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t scalar = decodeScalar(text, at, length);
    if (isLineBreak(scalar))
      out += ' ';
    else
      out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

std::size_t characterCount(std::string_view text) { return graphemeClusters(text).size(); }

std::string firstCharacters(std::string_view text, std::size_t count) {
  const auto characters = graphemeClusters(text);
  std::string out;
  for (std::size_t i = 0; i < count && i < characters.size(); ++i) out += characters[i];
  return out;
}

// The byte index of a UTF-16 offset (clamped to the text; an offset inside
// a surrogate pair goes to the start of its scalar).
std::size_t byteAtUtf16(std::string_view text, std::int64_t units) {
  std::size_t at = 0;
  std::int64_t seen = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    const char32_t scalar = decodeScalar(text, at, length);
    const int width = scalar > 0xFFFF ? 2 : 1;
    // A scalar that would pass the wanted offset is not entered. In "a", an emoji, "b", the emoji
    // takes units 1 and 2: offset 2 gives byte 1, its start, and offset 3 gives byte 5, just after
    // it.
    if (seen + width > units) break;
    seen += width;
    at += length;
  }
  return at;
}

// Lower-cased, split at white space and line breaks, joined by one space.
std::string normalised(std::string_view text) {
  const std::string lower = lowerCased(text);
  std::string out;
  std::string word;
  // Runs one step past the end, where the scalar stays a space, so that the last word is flushed
  // like the others. Leading, trailing and repeated blanks vanish: "  Results \t and" becomes
  // "results and".
  for (std::size_t at = 0; at <= lower.size();) {
    char32_t scalar = U' ';
    std::size_t length = 1;
    if (at < lower.size()) scalar = decodeScalar(lower, at, length);
    if (isTrimmable(scalar)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(lower, at, length);
    }
    at += length;
  }
  return out;
}

// Splits at line feeds alone and returns views into the text. There is always at least one line,
// and a final line feed adds an empty one, so adding one unit per line reproduces the original
// offsets.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('\n', start);
    lines.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return lines;
    start = at + 1;
  }
}

// Page text that can open no section or fence in the engine's sectioner.
std::string cleanedPiece(std::string_view piece) {
  std::string text;
  text.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    // CR LF, a lone CR and a form feed each become one line feed, so that the line checks below
    // see every line start.
    if (c == '\r') {
      text += '\n';
      if (i + 1 < piece.size() && piece[i + 1] == '\n') ++i;
    } else if (c == '\f') {
      text += '\n';
    } else {
      text += c;
    }
  }
  const std::string_view trimmed = trimWhiteSpace(text);
  std::string out;
  out.reserve(trimmed.size());
  bool first = true;
  for (std::string_view line : splitLines(trimmed)) {
    if (!first) out += '\n';
    first = false;
    const std::size_t blanks = line.find_first_not_of(" \t");
    const std::string_view rest = blanks == std::string_view::npos ? std::string_view() : line.substr(blanks);
    // A zero-width space keeps the line from being read as markup without changing how it looks. A
    // hash counts only in the first column, a fence also after blanks. The mark takes three bytes,
    // one reason why page starts are measured in the output and not in the raw text.
    if (line.starts_with('#') || rest.starts_with("```") || rest.starts_with("~~~")) out += "\u200B";
    out += line;
  }
  return out;
}

bool isTitleFrame(char32_t scalar) {
  return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR || scalar == U'|' ||
         scalar == U'-' || scalar == U'\u2013' || scalar == U'\u2014';
}

// Strips frame characters from both ends and leaves those inside: "- A - B |" becomes "A - B".
// Text made of nothing else gives an empty view.
std::string_view trimTitleFrame(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!isTitleFrame(decodeScalar(text, begin, length))) break;
    begin += length;
  }
  // UTF-8 is decoded forwards, so instead of stepping back from the end, this moves end past each
  // scalar that is not part of the frame.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    std::size_t length = 0;
    const bool frame = isTitleFrame(decodeScalar(text, at, length));
    at += length;
    if (!frame) end = at;
  }
  return text.substr(begin, end - begin);
}

std::string documentTitle(PopplerDocument* document, const std::string& path) {
  const std::string raw = takeGString(poppler_document_get_title(document));
  const std::string title(trimTitleFrame(lineBreaksToSpaces(raw)));
  const std::string lower = lowerCased(title);
  static constexpr std::string_view kGeneric[] = {"safari", "untitled", "microsoft word", "print", "document"};
  static constexpr std::string_view kEndings[] = {".doc", ".docx", ".pages", ".ppt", ".pptx", ".rtf"};
  // Titles that are very short, match a stock name or look like a source file name say little, so
  // the file's own name without its extension is used. "Microsoft Word - plan" is caught by its
  // prefix, "plan.docx" by its ending.
  const bool generic = characterCount(title) < 3 || std::ranges::find(kGeneric, lower) != std::end(kGeneric) ||
                       lower.starts_with("microsoft word - ") ||
                       std::ranges::any_of(kEndings, [&](std::string_view e) { return lower.ends_with(e); });
  if (!generic) return title;
  return repairUtf8(std::filesystem::path(path).stem().string());
}

// "12 12 Results" keeps the number once; long titles are cut to 59
// characters and an ellipsis.
std::string headingTitle(std::string_view title) {
  std::string text(trimSpacesAndTabs(lineBreaksToSpaces(title)));
  std::size_t digits = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    // Digits outside ASCII count as well and may take several bytes, so digits is a byte length.
    if (!u_isdigit(static_cast<UChar32>(decodeScalar(text, at, length)))) break;
    at += length;
    digits = at;
  }
  if (digits > 0) {
    const std::string_view number = std::string_view(text).substr(0, digits);
    const std::string repeated = std::string(number) + " " + std::string(number) + " ";
    // Removes the first number and its space: for "12 12 Results" digits is 2 and three bytes go,
    // leaving "12 Results". The trailing space in the pattern keeps "12 123 Results" unchanged.
    if (std::string_view(text).starts_with(repeated)) text.erase(0, digits + 1);
  }
  // A title of 60 characters stays whole; one of 61 is cut to 59 and the ellipsis.
  if (characterCount(text) <= 60) return text;
  return std::string(trimSpacesAndTabs(firstCharacters(text, 59))) + "\u2026";
}

// --- Outline marks ------------------------------------------------------------

struct Mark {
  std::string title;
  // Depth in the outline, 1 at the top; outlineLayout writes it one heading level lower, below the
  // document title.
  std::int64_t level = 1;
  // Zero-based index into the page texts, not the printed page number.
  std::int64_t page = 0;
  std::int64_t offset = 0;  // UTF-16 units into the page's raw text
};

// Finds where a heading stands in its page's raw text, in UTF-16 units. Among matching lines the
// one closest to near wins, and the earlier one on a tie. Without a match, or with a blank title,
// the section starts at the top of the page.
std::int64_t lineOffset(std::string_view pageText, std::string_view title, std::int64_t near) {
  const std::string wanted = normalised(title);
  if (wanted.empty()) return 0;
  const std::size_t wantedCharacters = characterCount(wanted);
  std::optional<std::int64_t> best;
  std::int64_t start = 0;
  for (std::string_view line : splitLines(pageText)) {
    const std::string have = normalised(line);
    // Besides equality, a line may run on after the title, or hold just the first part of a title
    // that wraps. Both need 12 characters on the shorter side, so that a short line such as "The"
    // does not match a long title.
    const bool match = have == wanted || (wantedCharacters >= 12 && have.starts_with(wanted)) ||
                       (characterCount(have) >= 12 && wanted.starts_with(have));
    if (match && (!best || std::llabs(start - near) < std::llabs(*best - near))) best = start;
    // The added unit is the line feed removed by the split: if the first line is "Intro", the
    // second starts at 6.
    start += static_cast<std::int64_t>(utf16Length(line)) + 1;
  }
  return best.value_or(0);
}

// Estimates the destination's text offset as the length of the text above it. It need not be
// exact, since lineOffset uses it just to choose between matching lines. A destination without a
// top position, or at the very top, gives 0.
std::int64_t nearOffset(PopplerPage* page, const PopplerDest* destination) {
  if (!destination->change_top) return 0;
  double width = 0, height = 0;
  poppler_page_get_size(page, &width, &height);
  const double y = destination->top;  // page space, y growing upwards
  if (!(y < height - 1)) return 0;
  // Flips from page space, measured from the bottom, to a rectangle measured from the top. With
  // height 792 and top 700 it covers 0 to 91, one unit short of the destination so that the
  // heading itself stays out.
  PopplerRectangle above{0, 0, width, height - y - 1};  // top-left origin
  const std::string text = takeGString(poppler_page_get_text_for_area(page, &above));
  return static_cast<std::int64_t>(utf16Length(text));
}

// Walks the outline depth first, adding each parent before its children. Entries without a title
// or a usable destination add no mark, but their children are still visited.
void collectMarks(PopplerDocument* document, PopplerIndexIter* iter, std::int64_t level,
                  const std::vector<std::string>& pages, std::vector<Mark>& marks) {
  do {
    PopplerAction* action = poppler_index_iter_get_action(iter);
    std::string title;
    PopplerDest* destination = nullptr;
    bool ownDestination = false;
    if (action != nullptr) {
      title = std::string(trimWhiteSpace(repairUtf8(action->any.title)));
      if (action->type == POPPLER_ACTION_GOTO_DEST && action->goto_dest.dest != nullptr) {
        destination = action->goto_dest.dest;
        // A named destination must be looked up, and the result is a new object to free here. A
        // direct one belongs to the action and must not be freed separately, which is what
        // ownDestination records.
        if (destination->type == POPPLER_DEST_NAMED && destination->named_dest != nullptr) {
          destination = poppler_document_find_dest(document, destination->named_dest);
          ownDestination = destination != nullptr;
        }
      }
    }
    // An entry named like a file is taken as a wrapper: it gets no mark, and its children take
    // over its level. Chapters under "book.pdf" at level 1 are thus level 1 too.
    const bool container = lowerCased(title).ends_with(".pdf");
    if (!container && !title.empty() && destination != nullptr) {
      // Poppler counts destination pages from 1. Entries pointing outside the document are
      // skipped.
      const std::int64_t index = destination->page_num - 1;
      if (index >= 0 && index < static_cast<std::int64_t>(pages.size())) {
        GObjectPtr<PopplerPage> page(poppler_document_get_page(document, static_cast<int>(index)));
        const std::int64_t near = page ? nearOffset(page.get(), destination) : 0;
        marks.push_back({title, level, index, lineOffset(pages[static_cast<std::size_t>(index)], title, near)});
      }
    }
    if (ownDestination) poppler_dest_free(destination);
    // Freed last, because a direct destination points into the action.
    if (action != nullptr) poppler_action_free(action);
    if (PopplerIndexIter* child = poppler_index_iter_get_child(iter)) {
      collectMarks(document, child, container ? level : level + 1, pages, marks);
      poppler_index_iter_free(child);
    }
  } while (poppler_index_iter_next(iter));
}

std::vector<Mark> outlineMarks(PopplerDocument* document, const std::vector<std::string>& pages) {
  std::vector<Mark> marks;
  PopplerIndexIter* root = poppler_index_iter_new(document);
  if (root == nullptr) return marks;
  collectMarks(document, root, 1, pages, marks);
  poppler_index_iter_free(root);
  // Drops whole levels, deepest first, so that what remains is an even outline. With 400, 1800 and
  // 900 marks on levels 1 to 3, the total of 3100 is too many; without level 3 it is 2200.
  while (marks.size() > kMaxHeadings) {
    const std::int64_t deepest = std::ranges::max(marks, {}, &Mark::level).level;
    if (deepest < 2) break;
    std::erase_if(marks, [&](const Mark& m) { return m.level == deepest; });
  }
  // Level 1 alone is still too long. An empty result makes extract lay the text out by page.
  if (marks.size() > kMaxHeadings) marks.clear();
  return marks;
}

// --- Layouts ------------------------------------------------------------------

class Builder {
 public:
  void append(std::string_view text) { map_.text += text; }
  // Records the current end of the output, so it must be called right before that page's text is
  // appended. Since text only grows, the starts are in ascending byte order, which
  // PDFPageMap::page relies on.
  void pageStart(std::int64_t page) { map_.pageStarts.push_back({static_cast<std::int64_t>(map_.text.size()), page}); }
  // Cleans each piece; page starts before each; two line feeds between
  // and after.
  void appendPieces(const std::vector<std::pair<std::string, std::int64_t>>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) append("\n\n");
      pageStart(pieces[i].second);
      append(cleanedPiece(pieces[i].first));
    }
    // Written even when there are no pieces, so a following heading always starts after a blank
    // line.
    append("\n\n");
  }
  // Moves the result out; the builder is finished after this call.
  PDFPageMap take() { return std::move(map_); }

 private:
  PDFPageMap map_;
};

void pageLayout(Builder& out, const std::vector<std::string>& pages) {
  const std::size_t count = pages.size();
  // Rounds up, so the number of groups stays within the limit: 2500 pages give groups of 1, and
  // 6000 pages give groups of 3 under 2000 headings.
  const std::size_t group = std::max<std::size_t>(1, (count + kMaxHeadings - 1) / kMaxHeadings);
  for (std::size_t a = 0; a < count; a += group) {
    const std::size_t e = std::min(count, a + group);
    // The first group has no heading of its own, as it follows the document title directly.
    // Indexes turn into page numbers here: a = 3 and e = 6 give "Pages 4" to 6, since e is
    // exclusive.
    if (a > 0) out.append(e - a == 1 ? fmt::format("## Page {}\n\n", a + 1) : fmt::format("## Pages {}\u2013{}\n\n", a + 1, e));
    for (std::size_t k = a; k < e; ++k) {
      out.pageStart(static_cast<std::int64_t>(k));
      out.append(cleanedPiece(pages[k]));
      out.append("\n\n");
    }
  }
}

// Prefers the label stored in the document, which may be a roman numeral, and falls back to the
// position counted from 1.
std::string pageLabel(PopplerDocument* document, std::int64_t index) {
  if (index >= 0 && index < poppler_document_get_n_pages(document)) {
    GObjectPtr<PopplerPage> page(poppler_document_get_page(document, static_cast<int>(index)));
    if (page) {
      std::string label = takeGString(poppler_page_get_label(page.get()));
      if (!label.empty()) return label;
    }
  }
  return fmt::format("{}", index + 1);
}

// Needs at least one mark, since it reads the front one. The text before the first mark goes out
// without a heading; then each mark owns the text from its position up to the next mark's.
void outlineLayout(Builder& out, PopplerDocument* document, const std::vector<std::string>& pages, std::vector<Mark> marks) {
  // Outline entries need not follow reading order, but the cuts below do. Stability keeps a parent
  // ahead of its child when both sit at the same spot.
  std::ranges::stable_sort(marks, [](const Mark& a, const Mark& b) {
    return a.page != b.page ? a.page < b.page : a.offset < b.offset;
  });
  const auto count = static_cast<std::int64_t>(pages.size());
  auto cut = [&](std::int64_t page, std::int64_t from, std::int64_t to) {
    const std::string& text = pages[static_cast<std::size_t>(page)];
    const std::size_t begin = byteAtUtf16(text, from), end = byteAtUtf16(text, to);
    return begin < end ? std::string(trimWhiteSpace(std::string_view(text).substr(begin, end - begin))) : std::string();
  };
  const auto units = [&](std::int64_t page) { return static_cast<std::int64_t>(utf16Length(pages[static_cast<std::size_t>(page)])); };

  std::vector<std::pair<std::string, std::int64_t>> preamble;
  const Mark& first = marks.front();
  // The page of the first mark takes part only if there is text above the mark.
  for (std::int64_t k = 0; k < first.page || (k == first.page && first.offset > 0); ++k) {
    std::string piece = cut(k, 0, k == first.page ? std::min(first.offset, units(k)) : units(k));
    if (!piece.empty()) preamble.emplace_back(std::move(piece), k);
  }
  out.appendPieces(preamble);

  for (std::size_t m = 0; m < marks.size(); ++m) {
    const Mark& mark = marks[m];
    // The section ends before offset o on page n. For the last mark that is offset 0 on the page
    // after the last, the end of the document.
    const std::int64_t n = m + 1 < marks.size() ? marks[m + 1].page : count;
    const std::int64_t o = m + 1 < marks.size() ? marks[m + 1].offset : 0;
    const std::int64_t p = mark.page;
    // Finds the last page to name in the heading. The next mark's page counts only if there is
    // text above that mark. From index 4 to a mark on index 6, pages without labels read "pp. 5"
    // to 6 when the next heading opens its page, and to 7 when text precedes it.
    std::int64_t last = 0;
    if (n <= p)
      last = p;
    else if (n >= count)
      last = n - 1;
    else
      last = cut(n, 0, std::min(o, units(n))).empty() ? n - 1 : n;
    const std::string locator = last == p ? "p. " + pageLabel(document, p)
                                          : "pp. " + pageLabel(document, p) + "\u2013" + pageLabel(document, last);
    // Level 1 gets two hashes because the document title has the single one; Markdown stops at
    // six, so deeper levels share that.
    out.append(std::string(static_cast<std::size_t>(std::min<std::int64_t>(mark.level + 1, 6)), '#') + " " +
               headingTitle(mark.title) + " (" + locator + ")\n\n");
    std::vector<std::pair<std::string, std::int64_t>> pieces;
    for (std::int64_t k = p; k < n || (k == n && o > 0); ++k) {
      if (k >= count) break;
      const std::int64_t from = k == p ? std::min(mark.offset, units(k)) : 0;
      const std::int64_t to = k == n ? std::min(o, units(k)) : units(k);
      // Two marks at the same place leave nothing between them; the first then has a heading
      // without text.
      if (from >= to) continue;
      std::string piece = cut(k, from, to);
      if (!piece.empty()) pieces.emplace_back(std::move(piece), k);
    }
    out.appendPieces(pieces);
  }
}

// None means the file could not be opened as a PDF. A document that opens but has no text, such as
// plain scans, gives an empty map instead, without even a title.
std::optional<PDFPageMap> extract(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  // Poppler opens a URI, and GLib builds one from absolute paths only, hence the step above.
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  GError* openError = nullptr;
  GObjectPtr<PopplerDocument> document(poppler_document_new_from_file(uri, nullptr, &openError));
  g_free(uri);
  if (openError != nullptr) g_error_free(openError);  // locked documents fail here too
  if (!document) return std::nullopt;

  std::vector<std::string> pages;
  const int count = poppler_document_get_n_pages(document.get());
  bool anyText = false;
  for (int i = 0; i < count; ++i) {
    GObjectPtr<PopplerPage> page(poppler_document_get_page(document.get(), i));
    // A page that fails to load still adds an empty string, so that positions in pages remain page
    // indexes.
    pages.push_back(page ? takeGString(poppler_page_get_text(page.get())) : std::string());
    anyText = anyText || !trimWhiteSpace(pages.back()).empty();
  }
  if (!anyText) return PDFPageMap{};

  auto marks = outlineMarks(document.get(), pages);
  Builder out;
  out.append("# " + documentTitle(document.get(), path) + "\n\n");
  if (marks.empty())
    pageLayout(out, pages);
  else
    outlineLayout(out, document.get(), pages, std::move(marks));
  return out.take();
}

// --- The cache ----------------------------------------------------------------

// Entries share their maps, so a hit copies nothing under the lock. A
// null map is a file that is not a readable PDF.
using SharedMap = std::shared_ptr<const PDFPageMap>;

// The path finds the entry; size and modification time decide whether it still describes the file.
struct CacheEntry {
  std::string path;
  std::int64_t size;
  std::int64_t modifiedNs;
  SharedMap map;
};

// The mutex guards both the list and the counter.
struct Cache {
  std::mutex mutex;
  std::list<CacheEntry> entries;  // most recently used first
  std::uint64_t extractions = 0;
};

Cache& cache() {
  // Built on first use; C++ guarantees that concurrent first calls construct it once.
  static Cache instance;
  return instance;
}

// False when the file's size or time cannot be read.
bool cachedShared(const std::string& path, SharedMap& map) {
  // Size and time are read before the extraction. If the file changes meanwhile, the entry carries
  // the old values, and the next call that sees the new ones extracts again. True with a null map
  // means that the file was there but is not a readable PDF, so callers check both.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const std::int64_t size = info.st_size;
  const std::int64_t modified = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
  Cache& shared = cache();
  {
    std::lock_guard lock(shared.mutex);
    for (auto it = shared.entries.begin(); it != shared.entries.end(); ++it) {
      if (it->path != path) continue;
      if (it->size == size && it->modifiedNs == modified) {
        // Splicing relinks the node at the front without copying, which keeps the list in order of
        // use.
        shared.entries.splice(shared.entries.begin(), shared.entries, it);
        map = it->map;
        return true;
      }
      // A path has at most one entry, so a stale one ends the search; it is replaced after the
      // extraction.
      break;
    }
  }
  // Extracted without the lock: two requests for one file may both
  // extract; the entry stored last stays.
  auto extracted = extract(path);
  // Failures are stored as well, so a file that is no PDF is not parsed again until it changes.
  map = extracted ? std::make_shared<const PDFPageMap>(std::move(*extracted)) : nullptr;
  std::lock_guard lock(shared.mutex);
  ++shared.extractions;
  // Removes the stale entry or one stored by a parallel request, keeping one entry per path. At
  // most one entry is then over the limit, and the least recently used one goes.
  std::erase_if(shared.entries, [&](const CacheEntry& e) { return e.path == path; });
  shared.entries.push_front({path, size, modified, map});
  if (shared.entries.size() > kCacheEntries) shared.entries.pop_back();
  return true;
}

}  // namespace

std::optional<std::int64_t> PDFPageMap::page(std::int64_t byte) const {
  if (pageStarts.empty()) return std::nullopt;
  // Searches backwards for the last page starting at or before the byte. With starts at 10 and 50,
  // byte 49 lies on the first page and 50 on the second; byte 3, inside the title, falls through
  // to the first page.
  for (auto it = pageStarts.rbegin(); it != pageStarts.rend(); ++it)
    if (it->byte <= byte) return it->page;
  return pageStarts.front().page;
}

namespace PDFText {

std::optional<PDFPageMap> pageMap(const std::string& path) { return extract(path); }

std::optional<std::string> text(const std::string& path) {
  auto map = extract(path);
  if (!map) return std::nullopt;
  return std::move(map->text);
}

std::optional<PDFPageMap> cachedPageMap(const std::string& path) {
  SharedMap map;
  if (!cachedShared(path, map) || !map) return std::nullopt;
  // Copies the map for the caller, after the lock has been released.
  return *map;
}

// Counts extractions made through the cache, failed ones included; pageMap and text do not add to
// it.
std::uint64_t cacheExtractions() {
  std::lock_guard lock(cache().mutex);
  return cache().extractions;
}

}  // namespace PDFText
}  // namespace ostrel::kit

// C entry point. On success the caller owns a malloc buffer and must release it with free; it has
// no terminating zero, so length is needed to read it. On failure the result is null and length is
// left untouched.
extern "C" char* pdfTextExtractor(const char* path, std::uint64_t* length) {
  if (path == nullptr || length == nullptr) return nullptr;
  try {
    std::shared_ptr<const ostrel::kit::PDFPageMap> map;
    if (!ostrel::kit::cachedShared(path, map) || !map) return nullptr;
    const std::string& text = map->text;
    // One byte is requested for empty text because malloc(0) may return null, which would look
    // like a failure.
    char* buffer = static_cast<char*>(std::malloc(text.empty() ? 1 : text.size()));
    if (buffer == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    *length = text.size();
    return buffer;
  } catch (...) {
    return nullptr;  // out of memory: nothing crosses into the engine
  }
}
