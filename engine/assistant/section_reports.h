#pragma once
// The checks of a section report from rag_submit_concepts, before anything
// is written: each rule in a fixed order, the first broken one giving the
// reason the assistant sees, and the tool's JSON answer.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/documents/document_json.h"

namespace ostrel {

// An accepted report; texts are trimmed views into the report's JSON.
struct ValidatedReport {
  std::string_view summary;
  std::vector<std::string_view> facts;
  std::vector<std::string_view> questions;
  std::string_view when;
  std::string_view where;
};

struct RejectedEntry {
  std::int64_t index = -1;
  std::string reason;
};

struct SubmitResult {
  std::string status;  // "complete" or "in_progress"
  std::uint64_t sectionsReported = 0;
  std::uint64_t sectionsTotal = 0;
  std::int64_t sectionsPresent = 0;
  std::uint64_t conceptsLinked = 0;
  std::uint64_t relationsAdded = 0;
  std::vector<RejectedEntry> rejected;
  std::vector<RejectedEntry> rejectedRelations;
};

// The report, or the reason it is rejected. `sectionText` is the section's
// bytes; `light` says the document's folder is Light.
std::variant<ValidatedReport, std::string_view> validateSectionReport(const Json& report,
                                                                      std::string_view sectionText, bool light);

// The trimmed non-empty strings of an array member (missing or null: none);
// nothing when the member is not an array of strings.
std::optional<std::vector<std::string_view>> stringArrayArgument(const Json& object, std::string_view name);

// The text before its annotations block.
std::string_view stripAnnotations(std::string_view text) noexcept;
// A line holds a digit that is not only a heading, a date, a number or a
// page mark.
bool hasNumbersOrDates(std::string_view text) noexcept;
// One of the ten concept kinds, ASCII case ignored.
bool parseConceptKind(std::string_view text) noexcept;

std::string writeSubmitResult(const SubmitResult& result);

}  // namespace ostrel
