#pragma once
// Loads one delimited text file as vertices or as edges. The first line is
// the header; every further line is one row, and every row one vertex or
// one edge with the command's label. The columns after the fixed ones
// become properties named by the header:
//   vertex file: column 0 is the row's id in the file (not stored);
//   edge file:   columns 0 and 1 are the engine ids of the source and the
//                target vertex, unsigned decimal.
// Header cells and fields are split and unquoted by the same rules
// (splitCsvRecord); header cells are then trimmed of blanks, tabs and
// carriage returns. A field becomes an integer when it is a decimal integer
// that fits 64 bits, a float when it is a decimal number, and a string
// otherwise; an empty field stores nothing.
//
// A row the store refuses, or an edge row without a numeric source or
// target (MissingSourceId, MissingTargetId), ends the load: the open batch
// is aborted and earlier batches stay. Over-long lines and rows whose
// fields cannot be allocated are counted as errors and skipped; so is a
// row with a value in a column whose header cell is empty, where the store
// refuses an empty key (EmptyPropertyKey, the field `<column from 1>,
// whose header is empty`), while an empty field there passes.
//
// Log scope "loader".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/documents/import_pass.h"
#include "engine/documents/import_progress.h"
#include "engine/storage/property_value.h"

namespace ostrel {

inline constexpr std::uint64_t kCsvHeaderBufferBytes = 65536;
inline constexpr std::size_t kMaxCsvEdgeProperties = 16;

enum class CsvEntityKind : std::uint8_t { vertices, edges };

struct CsvPropertyColumn {
  std::size_t column = 0;
  std::string name;
};

// How the rows of one file are loaded, from its header.
struct CsvPlan {
  std::string label;
  CsvEntityKind kind = CsvEntityKind::vertices;
  char delimiter = ',';
  std::vector<CsvPropertyColumn> properties;  // in header order
};

// The delimiter a command names: "tab" is a tab, a text of one byte is
// that byte, anything else (absent, empty, longer) a comma.
char csvDelimiter(std::optional<std::string_view> named) noexcept;

// The fields of one line. Fields are separated by the delimiter; a field
// that begins with a double quote runs to the next quote not followed by
// another one, a doubled quote inside standing for one and delimiters inside
// being content (an unclosed quote takes the rest of the line); after the
// closing quote a delimiter is skipped and any other byte begins the next
// field. Other fields are taken unchanged. A line that ends with the
// delimiter has an empty last field. A record never spans lines.
class CsvRecord {
 public:
  // Hot path: reuses its buffers; throws std::bad_alloc only while they grow.
  void split(std::string_view line, char delimiter);
  std::size_t size() const noexcept { return fields_.size(); }
  // Valid until the next split.
  std::string_view operator[](std::size_t index) const noexcept { return fields_[index]; }
  std::string_view field(std::size_t index) const noexcept {
    return index < fields_.size() ? fields_[index] : std::string_view{};
  }

 private:
  std::string storage_;  // the unquoted bytes the fields point into
  std::vector<std::string_view> fields_;
};

// The fields of one line as owned texts (for callers off the hot path).
std::vector<std::string> splitCsvRecord(std::string_view line, char delimiter);

// A non-empty field as a stored value: integer, float (kind float, 64-bit
// value) or string (bytes from `allocator`). Throws std::bad_alloc.
PropertyValue csvFieldValue(std::string_view field, PropertyValue::allocator_type allocator = {});

// Reads the header (through a 64 KiB buffer) and plans the columns: the
// open or read error, StreamTooLong, EmptyFile, TooFewColumns (an edge
// file needs two cells, a vertex file one), NameTooLong or InvalidUtf8Name
// for the label or a property name, OutOfMemory.
Result<CsvPlan> readCsvHeader(const std::string& path, std::string_view label, CsvEntityKind kind, char delimiter);

// Loads the file by its plan and times it.
Result<ImportSummary> importCsv(const LoaderOptions& options, const std::string& path, const CsvPlan& plan);

// The rows of the file, in batches: records, errors and batches of the file.
// A file with no line at all loads nothing and commits nothing.
Result<PassCounters> loadCsvFile(const LoaderOptions& options, const std::string& path, const CsvPlan& plan);

}  // namespace ostrel
