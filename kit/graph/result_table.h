#pragma once
// The tabular form of one query answer: named columns and rows of display
// texts, with its CSV and indented JSON forms. A plain value: it keeps no
// reference to the answer it came from. Safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/graph/graph_json.h"

namespace ostrel::kit {

class ResultTable {
 public:
  // One row: its element's 0-based position in the answer (unique within a
  // table, never shown or exported) and one display text per column.
  struct Row {
    std::int64_t id = 0;
    std::vector<std::string> cells;
    // Equal when the ids are equal and the cells canonically equivalent.
    friend bool operator==(const Row& a, const Row& b);
  };

  ResultTable() = default;
  ResultTable(std::vector<std::string> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  // The table of one answer, read with top-level fragments allowed. When
  // every element is a JSON object the columns are their keys ("id", "t.id",
  // "label", "t.label" first, then ascending); otherwise the one column
  // "value" holds each element's text. Nothing when the text is not JSON.
  // Invariants: distinct column names, one cell per column in every row,
  // row ids 0, 1, 2 ... in row order.
  static std::optional<ResultTable> fromJson(std::string_view json);
  // The same of an answer already read (with top-level fragments allowed).
  static ResultTable fromAnswer(const Json& answer);

  // The display text of one JSON value: a string as itself, a one-element
  // array as its element's text, true/false, a number's decimal text (an
  // integral value without a fraction), "null", and any other value as
  // compact JSON with sorted keys and "/" unescaped.
  static std::string cellText(const Json& value);

  // The JSON text re-written indented with sorted keys; a text that is not
  // JSON comes back unchanged.
  static std::string prettyPrinted(std::string_view json);

  // RFC 4180 CSV: header then rows, fields joined by ",", every line ended
  // by CR LF. A field holding a comma, a double quote or a line break (LF,
  // VT, FF, CR, NEL, U+2028, U+2029) is quoted with its quotes doubled.
  std::string csv() const;

  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<Row>& rows() const { return rows_; }

  friend bool operator==(const ResultTable& a, const ResultTable& b);

 private:
  std::vector<std::string> columns_;
  std::vector<Row> rows_;
};

// Appends one display text (ResultTable::cellText) to `out`.
void appendCellText(std::string& out, const Json& value);

}  // namespace ostrel::kit
