/*
 * Loads vertices or edges from delimited text. The header line becomes a plan that names the
 * property columns; an import pass then hands lines to a row loader, which splits them, turns each
 * non-empty property field into an integer, a real number or a string by its form, and writes one
 * vertex or edge per row. One row loader serves the whole pass and reuses its buffers, so the
 * views and strings made for a row last only until the next. The plan is held by reference and
 * must outlive the pass.
 */
#include "engine/documents/csv_loader.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory_resource>
#include <new>

#include "engine/base/log.h"
#include "engine/base/names.h"
#include "engine/documents/import_line_reader.h"
#include "engine/documents/import_records.h"

namespace ostrel {
namespace {

constexpr std::string_view kScope = "loader";

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// [sign] digits [. digits] | [sign] . digits, then an optional exponent.
bool isDecimalNumber(std::string_view text) noexcept {
  // Digits before and after the point are counted together, so "5.", ".5" and "-2e3" pass, while
  // ".", "1e" and "inf" do not.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == text.size();
}

// The text without a leading "+" when a digit or point follows it
// (std::from_chars takes no plus sign).
std::string_view withoutPlus(std::string_view text) noexcept {
  // In "+-5" the plus stays, so the number parser rejects the text instead of reading -5.
  if (text.size() >= 2 && text[0] == '+' && (isDigit(text[1]) || text[1] == '.')) text.remove_prefix(1);
  return text;
}

std::optional<std::uint64_t> parseVertexId(std::string_view field) noexcept {
  // The empty test must come first, as front() needs a character.
  if (field.empty() || !isDigit(field.front())) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), id);
  // The whole field has to be the number and fit 64 bits: "12x" and 18446744073709551616 are no
  // ids.
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return id;
}

std::string_view trimCell(std::string_view cell) noexcept {
  constexpr std::string_view kBlanks = " \t\r";
  std::size_t first = cell.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // For " name\r" the first kept index is 1 and the last is 4, which gives 4 characters.
  return cell.substr(first, cell.find_last_not_of(kBlanks) - first + 1);
}

// The per-row state of a load: the split record, the converted properties
// and the arena their strings live in, all reused from row to row.
class CsvRowLoader {
 public:
  CsvRowLoader(GraphStore& store, const CsvPlan& plan)
      : store_(store), plan_(plan), refusesEmptyNames_(refusesEmptyNames(store)) {
    // A row has at most one value per property column, so the vector never has to grow during the
    // load.
    properties_.reserve(plan.properties.size());
  }

  // Hot path: one row.
  Result<LineOutcome> load(Transaction& txn, std::string_view line, NameRefusal& refusal) {
    // Cleared before the arena is released, because the strings of the last row's values live in
    // that memory.
    properties_.clear();
    // Releasing rewinds the arena to its initial 4096 bytes, so rows with little text need no heap
    // memory for their strings.
    arena_.release();
    try {
      record_.split(line, plan_.delimiter);
      if (plan_.kind == CsvEntityKind::edges) return loadEdge(txn, refusal);
      if (!convertProperties(SIZE_MAX, refusal)) return LineOutcome::failed;
    } catch (const std::bad_alloc&) {
      return LineOutcome::failed;  // nothing written yet
    }
    // From here the row has begun to write, so a refusal by the store goes up as an error, not as
    // a failed row that left nothing behind.
    auto vertex = store_.addVertex(txn, plan_.label);
    if (!vertex) return fail(vertex.error());
    for (const auto& [key, value] : properties_) {
      if (auto set = store_.setProperty(txn, *vertex, key, value); !set) return fail(set.error());
    }
    return LineOutcome::loaded;
  }

 private:
  // False, with the refusal noted, for a value under a column whose header
  // is empty where the store refuses an empty key. An empty field there is
  // no value and passes (a header and rows that end in a delimiter).
  bool convertProperties(std::size_t limit, NameRefusal& refusal) {
    for (const CsvPropertyColumn& column : plan_.properties) {
      // Empty fields do not use up the limit, since they are skipped before anything is added.
      if (properties_.size() == limit) break;
      std::string_view field = record_.field(column.column);
      if (field.empty()) continue;
      if (column.name.empty() && refusesEmptyNames_) {
        // Columns are counted from one in the message: index 2 is reported as 3.
        refusal = NameRefusal{0, Error::EmptyPropertyKey, fmt::format("{}, whose header is empty", column.column + 1)};
        return false;
      }
      properties_.emplace_back(column.name, csvFieldValue(field, &arena_));
    }
    return true;
  }

  Result<LineOutcome> loadEdge(Transaction& txn, NameRefusal& refusal) {
    auto source = parseVertexId(record_.field(0));
    if (!source) return fail(Error::MissingSourceId);
    // The size is checked first because a row may have a single field.
    auto target = record_.size() > 1 ? parseVertexId(record_[1]) : std::nullopt;
    if (!target) return fail(Error::MissingTargetId);
    // The limit equals the size of the array below, so the copy loop stays within it.
    if (!convertProperties(kMaxCsvEdgeProperties, refusal)) return LineOutcome::failed;
    std::array<PropertyEntry, kMaxCsvEdgeProperties> entries;
    // The entries point into properties_, which must not change until addEdge returns.
    for (std::size_t i = 0; i < properties_.size(); ++i) entries[i] = {properties_[i].first, &properties_[i].second};
    auto edge = store_.addEdge(txn, *source, *target, plan_.label, {entries.data(), properties_.size()});
    if (!edge) return fail(edge.error());
    return LineOutcome::loaded;
  }

  GraphStore& store_;
  const CsvPlan& plan_;
  const bool refusesEmptyNames_;
  CsvRecord record_;
  // Members are destroyed in reverse order: the values first, then the arena that holds their
  // strings, then this buffer, which the arena draws on. These three must keep their order.
  std::array<std::byte, 4096> initial_;
  std::pmr::monotonic_buffer_resource arena_{initial_.data(), initial_.size()};
  std::vector<std::pair<std::string_view, PropertyValue>> properties_;
};

}  // namespace

char csvDelimiter(std::optional<std::string_view> named) noexcept {
  if (!named) return ',';
  if (*named == "tab") return '\t';
  // Any other name, the empty one included, falls back to the comma.
  if (named->size() == 1) return named->front();
  return ',';
}

void CsvRecord::split(std::string_view line, char delimiter) {
  fields_.clear();
  storage_.assign(line);  // sized before any view into it is taken
  char* data = storage_.data();
  const std::size_t size = storage_.size();
  std::size_t i = 0;
  for (;;) {
    if (i < size && data[i] == '"') {
      // Unquoted in place: the content only ever shrinks behind the reader.
      std::size_t begin = i++;
      std::size_t write = begin;
      while (i < size) {
        if (data[i] == '"') {
          if (i + 1 < size && data[i + 1] == '"') {
            data[write++] = '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        data[write++] = data[i++];
      }
      fields_.emplace_back(data + begin, write - begin);
      // A quoted field that ends the line ends the record. If a delimiter follows it, the loop
      // goes round again and adds an empty last field.
      if (i >= size) return;
      if (data[i] == delimiter) ++i;
      continue;
    }
    // A quote that is not the first byte of a field is ordinary text here. At the end of the line
    // the search covers zero bytes and finds nothing, so "a," yields "a" and an empty field, and
    // an empty line yields one empty field.
    const void* found = std::memchr(data + i, delimiter, size - i);
    if (found == nullptr) {
      fields_.emplace_back(data + i, size - i);
      return;
    }
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    fields_.emplace_back(data + i, end - i);
    i = end + 1;
  }
}

// Copies the fields, as the record's views end with the record.
std::vector<std::string> splitCsvRecord(std::string_view line, char delimiter) {
  CsvRecord record;
  record.split(line, delimiter);
  std::vector<std::string> fields;
  fields.reserve(record.size());
  for (std::size_t i = 0; i < record.size(); ++i) fields.emplace_back(record[i]);
  return fields;
}

// Tries integer, then decimal, then keeps the text. "42", "+42" and "042" all become the integer
// 42; 9223372036854775808 overflows the integer and becomes a real number; "1e999" fits neither
// and stays a string.
PropertyValue csvFieldValue(std::string_view field, PropertyValue::allocator_type allocator) {
  std::string_view number = withoutPlus(field);
  const char* end = number.data() + number.size();
  std::int64_t whole = 0;
  auto integer = std::from_chars(number.data(), end, whole);
  if (integer.ec == std::errc{} && integer.ptr == end) {
    return PropertyValue::integer(whole);
  }
  // Checked before parsing because std::from_chars would also accept words such as "inf" and "nan"
  // as numbers.
  if (isDecimalNumber(field)) {
    double real = 0;
    auto parsed = std::from_chars(number.data(), end, real);
    if (parsed.ec == std::errc{} && parsed.ptr == end) return PropertyValue::floatValue(real);
  }
  // Takes the field itself, so a leading plus sign is kept in the string.
  return PropertyValue::string(field, allocator);
}

Result<CsvPlan> readCsvHeader(const std::string& path, std::string_view label, CsvEntityKind kind, char delimiter) {
  auto reader = ImportLineReader::open(path, kCsvHeaderBufferBytes);
  if (!reader) return fail(reader.error());
  auto first = reader->next();
  if (!first) return fail(first.error());
  if (first->kind == ImportLineReader::Kind::end) return fail(Error::EmptyFile);
  if (first->kind == ImportLineReader::Kind::overLong) return fail(Error::StreamTooLong);
  std::string_view line = first->line;
  // Removed before the split: behind a closing quote the carriage return would otherwise become a
  // column of its own.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  try {
    CsvRecord cells;
    cells.split(line, delimiter);
    // Edge files keep their two end ids in the first columns; in vertex files the first column is
    // left out of the plan. Properties start after these.
    const std::size_t fixed = kind == CsvEntityKind::edges ? 2 : 1;
    if (cells.size() < fixed) return fail(Error::TooFewColumns);
    if (auto checked = checkName(label); !checked) return fail(checked.error());
    CsvPlan plan;
    plan.label = label;
    plan.kind = kind;
    plan.delimiter = delimiter;
    for (std::size_t column = fixed; column < cells.size(); ++column) {
      std::string_view name = trimCell(cells[column]);
      if (auto checked = checkName(name); !checked) return fail(checked.error());
      // The name is copied because the cell is a view into a record that ends with this function.
      // The index kept is that of the full row, fixed columns included.
      plan.properties.push_back(CsvPropertyColumn{column, std::string(name)});
    }
    return plan;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<PassCounters> loadCsvFile(const LoaderOptions& options, const std::string& path, const CsvPlan& plan) {
  logInfo(kScope, "Loading file: {}", path);
  // Must precede the row loader, which takes the store by reference.
  if (options.store == nullptr) return fail(Error::InvalidArgument);
  CsvRowLoader rows(*options.store, plan);
  return runImportPass(options, path, PassSettings{kScope, PassLogStyle::csv, true, plan.kind == CsvEntityKind::edges},
                       [&](Transaction& txn, std::string_view line, NameRefusal& refusal) {
                         return rows.load(txn, line, refusal);
                       });
}

Result<ImportSummary> importCsv(const LoaderOptions& options, const std::string& path, const CsvPlan& plan) {
  // Needs options.clock to be set. Taken before the pass so that the elapsed time covers all of
  // it.
  const std::int64_t start = options.clock->monotonicNanos();
  logInfo(kScope, "loading {}: {} ({})", plan.kind == CsvEntityKind::edges ? "edges" : "vertices", path, plan.label);
  auto counters = loadCsvFile(options, path, plan);
  // A pass that ends in an error yields no summary, so its counters are not reported here.
  if (!counters) return fail(counters.error());
  ImportSummary summary;
  summary.totalRecords = counters->records;
  summary.errors = counters->errors;
  summary.batches = counters->batches;
  summary.firstNameRefusal = std::move(counters->firstNameRefusal);
  summary.elapsedNanos = static_cast<std::uint64_t>(options.clock->monotonicNanos() - start);
  return summary;
}

}  // namespace ostrel
