/*
 * Turns a JSON answer into a table of display texts and writes that table as CSV. Text is parsed
 * first and then handed to fromAnswer(), which picks one of two shapes: a column per key when the
 * elements are all objects, or a single column of values otherwise. Cell texts come from
 * appendCellText(), so the table owns its strings and does not depend on the parsed answer
 * afterwards. The CSV helpers work on those finished texts, and the comparisons treat canonically
 * equivalent texts as equal.
 */
#include "kit/graph/result_table.h"

#include <algorithm>
#include <array>
#include <set>

#include "kit/graph/graph_strings.h"

namespace ostrel::kit {
namespace {

constexpr std::array<std::string_view, 4> kLeadingColumns = {"id", "t.id", "label", "t.label"};

// The rank is the position in kLeadingColumns, and 4 for any other name, which puts those after
// the leading ones.
int leadingRank(std::string_view column) {
  for (std::size_t i = 0; i < kLeadingColumns.size(); ++i) {
    if (kLeadingColumns[i] == column) return static_cast<int>(i);
  }
  return static_cast<int>(kLeadingColumns.size());
}

// Canonical order decides only between names of equal rank: name, label, id, age sort as id,
// label, age, name.
bool columnBefore(const std::string& a, const std::string& b) {
  const int rankA = leadingRank(a);
  const int rankB = leadingRank(b);
  if (rankA != rankB) return rankA < rankB;
  return canonicallyLess(a, b);
}

bool cellsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The form of std::equal with both ends gives false for different lengths instead of reading
  // past the shorter list.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const std::string& x, const std::string& y) { return canonicallyEqual(x, y); });
}

// True when a CSV field must be quoted: a comma, a double quote, or one of
// the line breaks LF, VT, FF, CR, NEL (C2 85), U+2028 (E2 80 A8) and U+2029
// (E2 80 A9). In UTF-8 these byte sequences mean exactly these code points.
bool needsQuoting(std::string_view field) {
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto byte = static_cast<unsigned char>(field[i]);
    if (byte == ',' || byte == '"' || (byte >= 0x0A && byte <= 0x0D)) return true;
    // The length is tested before the following bytes are read, so a sequence cut off at the end
    // of the field is not taken for a line break.
    if (byte == 0xC2 && i + 1 < field.size() && static_cast<unsigned char>(field[i + 1]) == 0x85) return true;
    if (byte == 0xE2 && i + 2 < field.size() && static_cast<unsigned char>(field[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(field[i + 2]);
      if (last == 0xA8 || last == 0xA9) return true;
    }
  }
  return false;
}

void appendCsvField(std::string& out, std::string_view field) {
  if (!needsQuoting(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  // A field such as a"b becomes "a""b", with the outer quotes written around this loop.
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void appendCsvLine(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendCsvField(out, fields[i]);
  }
  out.append("\r\n");
}

}  // namespace

void appendCellText(std::string& out, const Json& value) {
  // Walks down by pointer without copying. It stops at an array of no or several elements, which
  // then goes to the compact JSON form below.
  const Json* current = &value;
  // [x] shows as x, and [[x]] too.
  while (current->is_array() && current->size() == 1) current = &current->front();
  switch (current->type()) {
    case Json::value_t::string:
      out.append(current->get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out.append(current->get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      appendJsonNumber(out, *current);
      return;
    case Json::value_t::null:
      out.append("null");
      return;
    default:
      appendCompactJson(out, *current);
  }
}

std::string ResultTable::cellText(const Json& value) {
  std::string text;
  appendCellText(text, value);
  return text;
}

std::optional<ResultTable> ResultTable::fromJson(std::string_view json) {
  std::optional<Json> answer = readJsonText(json, JsonFragments::allowed);
  if (!answer) return std::nullopt;
  return fromAnswer(*answer);
}

ResultTable ResultTable::fromAnswer(const Json& answer) {
  // These pointers lead into the answer and are used only during this call.
  std::vector<const Json*> elements;
  if (answer.is_array()) {
    elements.reserve(answer.size());
    for (const Json& element : answer) elements.push_back(&element);
  } else {
    // A lone value counts as one element, so a single object gives a table of one row.
    elements.push_back(&answer);
  }

  ResultTable table;
  table.rows_.reserve(elements.size());
  // std::all_of is true for an empty range. Without the emptiness test an empty array would give a
  // table with no columns instead of the column "value" and no rows.
  const bool objects = !elements.empty() &&
                       std::all_of(elements.begin(), elements.end(), [](const Json* e) { return e->is_object(); });
  if (!objects) {
    // One element that is not an object is enough to end up here; the objects beside it then show
    // as cell text in the single column.
    table.columns_ = {"value"};
    for (std::size_t i = 0; i < elements.size(); ++i) {
      table.rows_.push_back(Row{static_cast<std::int64_t>(i), {cellText(*elements[i])}});
    }
    return table;
  }

  // Collects the union of the keys, so elements need not carry the same ones. From
  // [{"id":1,"a":2},{"b":3}] come the columns id, a, b and the rows 1, 2, empty and empty, empty,
  // 3.
  std::set<std::string> keys;
  for (const Json* element : elements) {
    for (const auto& [key, member] : element->items()) keys.insert(key);
  }
  table.columns_.assign(keys.begin(), keys.end());
  std::sort(table.columns_.begin(), table.columns_.end(), columnBefore);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Row row{static_cast<std::int64_t>(i), {}};
    row.cells.reserve(table.columns_.size());
    for (const std::string& column : table.columns_) {
      const auto entry = elements[i]->find(column);
      // Each row needs a cell for every column, so a missing key gives an empty text. A key that
      // is present with null shows "null" instead.
      row.cells.push_back(entry == elements[i]->end() ? std::string() : cellText(*entry));
    }
    table.rows_.push_back(std::move(row));
  }
  return table;
}

std::string ResultTable::prettyPrinted(std::string_view json) {
  std::optional<Json> value = readJsonText(json, JsonFragments::allowed);
  if (!value) return std::string(json);
  return indentedJsonText(*value);
}

std::string ResultTable::csv() const {
  std::string out;
  // The header goes through the same quoting as the rows, since column names are keys from the
  // answer.
  appendCsvLine(out, columns_);
  for (const Row& row : rows_) appendCsvLine(out, row.cells);
  return out;
}

bool operator==(const ResultTable::Row& a, const ResultTable::Row& b) {
  return a.id == b.id && cellsEqual(a.cells, b.cells);
}

// Column order and row order both count: the same data under reordered columns compares unequal.
bool operator==(const ResultTable& a, const ResultTable& b) {
  return cellsEqual(a.columns_, b.columns_) && a.rows_ == b.rows_;
}

}  // namespace ostrel::kit
