/*
 * Checks an assistant's JSON section report against the section's text and writes the answer to a
 * submission as JSON. validateSectionReport drives the rest: it reads members through stringMember
 * and stringArrayArgument, tests kinds with parseConceptKind, and asks hasNumbersOrDates, on text
 * cut by stripAnnotations, whether facts may be left out. Nothing is copied on the way: an
 * accepted report holds views into the Json passed in, which must outlive it. writeSubmitResult
 * stands apart and only turns counters and rejection lists into text.
 */
#include "engine/assistant/section_reports.h"

#include <array>

#include "engine/assistant/mcp_replies.h"

namespace ostrel {
namespace {

// These limits are compared with size(), so they count UTF-8 bytes: 150 two-byte characters make
// exactly 300 and still pass as a summary.
constexpr std::size_t kSummaryLimit = 300;
constexpr std::size_t kFactLimit = 240;
constexpr std::size_t kQuestionLimit = 160;
constexpr std::size_t kPlaceLimit = 80;
constexpr std::size_t kQuestionsFromBytes = 300;

std::string_view trimmed(std::string_view text, std::string_view set = " \t\r\n") noexcept {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  // A character outside the set exists here, so find_last_not_of cannot return npos.
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// A string member trimmed; empty when missing or not a string.
std::string_view stringMember(const Json& object, std::string_view name) {
  const Json* value = jsonMember(object, name);
  // get_ref binds to the string stored in the Json; a view of a copied string would dangle.
  return value != nullptr && value->is_string() ? trimmed(value->get_ref<const std::string&>()) : std::string_view();
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::vector<std::string_view>> stringArrayArgument(const Json& object, std::string_view name) {
  std::vector<std::string_view> strings;
  const Json* value = jsonMember(object, name);
  // A missing or null member gives an empty list, while nullopt is kept for a wrong type, so
  // callers can tell the two apart.
  if (value == nullptr || value->is_null()) return strings;
  if (!value->is_array()) return std::nullopt;
  for (const Json& element : *value) {
    if (!element.is_string()) return std::nullopt;
    const auto text = trimmed(element.get_ref<const std::string&>());
    // Blank entries are dropped before callers count: ["a ", " ", "b"] yields two strings.
    if (!text.empty()) strings.push_back(text);
  }
  return strings;
}

std::string_view stripAnnotations(std::string_view text) noexcept {
  auto at = text.find("\n---\nAnnotations");
  // Tried only when the ruled form occurs nowhere. Both patterns start with a newline, so a
  // heading on the very first line is not cut.
  if (at == std::string_view::npos) at = text.find("\nAnnotations:");
  return at == std::string_view::npos ? text : text.substr(0, at);
}

bool hasNumbersOrDates(std::string_view text) noexcept {
  std::size_t start = 0;
  // The last line ends at size(), which moves start to size() + 1 and ends the loop; empty text
  // gets one pass over an empty line.
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::string_view t = trimmed(line, " \t\r");
    if (t.empty() || t.front() == '#') continue;
    // Skips lines made only of digits and separators, such as "2024-05-01" or "12.".
    if (t.find_first_not_of("0123456789 ,-./:") == std::string_view::npos) continue;
    std::size_t digits = 0;
    while (digits < t.size() && isDigit(t[digits])) ++digits;
    // Skips page marks: in "3 of 12" digits is 1 and t[5] is '1'. The size test keeps that index
    // in range, and "3 of them" goes on to the digit scan.
    if (digits > 0 && t.substr(digits).starts_with(" of ") && t.size() > digits + 4 && isDigit(t[digits + 4])) {
      continue;
    }
    for (char c : line) {
      if (isDigit(c)) return true;
    }
  }
  return false;
}

bool parseConceptKind(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 10> kKinds = {
      "person", "place", "work", "organization", "system", "event", "era", "topic", "term", "decision"};
  for (std::string_view kind : kKinds) {
    // Equal lengths keep text[i] in range below. Surrounding blanks are not trimmed here, so the
    // caller passes a trimmed kind.
    if (kind.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kind.size() && same; ++i) {
      const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
      same = c == kind[i];
    }
    if (same) return true;
  }
  return false;
}

std::variant<ValidatedReport, std::string_view> validateSectionReport(const Json& report,
                                                                      std::string_view sectionText, bool light) {
  using Answer = std::variant<ValidatedReport, std::string_view>;
  // A report that is not an object reads as an empty summary and is rejected on the next line, so
  // the later member lookups work on an object.
  const std::string_view summary = report.is_object() ? stringMember(report, "summary") : std::string_view();
  if (summary.empty()) return Answer(std::in_place_index<1>, "summary is missing");
  if (summary.size() > kSummaryLimit) return Answer(std::in_place_index<1>, "summary is longer than 200 characters");
  const Json* concepts = jsonMember(report, "concepts");
  if (concepts == nullptr) return Answer(std::in_place_index<1>, "concepts is missing: give 1 to 12");
  if (!concepts->is_array() || concepts->empty()) {
    return Answer(std::in_place_index<1>, "concepts is empty: give 1 to 12");
  }
  if (concepts->size() > 12) return Answer(std::in_place_index<1>, "more than 12 concepts");
  auto facts = stringArrayArgument(report, "facts");
  if (!facts) return Answer(std::in_place_index<1>, "facts must be an array of strings");
  if (light && !facts->empty()) return Answer(std::in_place_index<1>, "this folder is Light: leave facts out");
  if (facts->size() > 8) return Answer(std::in_place_index<1>, "more than 8 facts");
  for (std::string_view fact : *facts) {
    if (fact.size() > kFactLimit) return Answer(std::in_place_index<1>, "a fact is longer than 200 characters");
  }
  auto questions = stringArrayArgument(report, "questions");
  if (!questions) return Answer(std::in_place_index<1>, "questions must be an array of strings");
  if (questions->size() > 6) return Answer(std::in_place_index<1>, "more than 6 questions");
  for (std::string_view question : *questions) {
    if (question.size() > kQuestionLimit) {
      return Answer(std::in_place_index<1>, "a question is longer than 120 characters");
    }
  }
  // The whole section counts here, annotations included: at 299 bytes no questions are needed,
  // from 300 at least two.
  if (sectionText.size() >= kQuestionsFromBytes && questions->empty()) {
    return Answer(std::in_place_index<1>, "questions is empty: give 2 to 6 questions this section answers");
  }
  if (sectionText.size() >= kQuestionsFromBytes && questions->size() < 2) {
    return Answer(std::in_place_index<1>, "one question is not enough: give 2 to 6 questions this section answers");
  }
  for (const Json& concept_ : *concepts) {
    // Entries that are not objects, and kinds that are missing, blank or not strings, pass this
    // check; only a non-empty unknown kind rejects the report.
    if (!concept_.is_object()) continue;
    const std::string_view kind = stringMember(concept_, "kind");
    if (!kind.empty() && !parseConceptKind(kind)) {
      return Answer(std::in_place_index<1>,
                    "a concept's kind is not one of person, place, work, organization, system, event, era, topic, "
                    "term, decision");
    }
  }
  // Annotations are cut first, so a number found only there does not make facts compulsory.
  if (facts->empty() && !light && hasNumbersOrDates(stripAnnotations(sectionText))) {
    return Answer(std::in_place_index<1>, "the section contains numbers or dates but facts is empty");
  }
  // Both are optional: a missing or non-string value becomes an empty view and passes.
  const std::string_view when = stringMember(report, "when");
  const std::string_view where = stringMember(report, "where");
  if (when.size() > kPlaceLimit || where.size() > kPlaceLimit) {
    return Answer(std::in_place_index<1>, "when and where are at most 60 characters each");
  }
  return Answer(std::in_place_index<0>,
                ValidatedReport{summary, std::move(*facts), std::move(*questions), when, where});
}

std::string writeSubmitResult(const SubmitResult& result) {
  auto entries = [](const std::vector<RejectedEntry>& list) {
    // Starting from an array makes an empty list come out as [] and not null.
    Json array = Json::array();
    for (const RejectedEntry& entry : list) {
      Json object = Json::object();
      object["index"] = entry.index;
      object["reason"] = validUtf8(entry.reason);
      array.push_back(std::move(object));
    }
    return array;
  };
  Json answer = Json::object();
  answer["status"] = result.status;
  answer["sections_reported"] = result.sectionsReported;
  answer["sections_total"] = result.sectionsTotal;
  answer["sections_present"] = result.sectionsPresent;
  answer["concepts_linked"] = result.conceptsLinked;
  answer["relations_added"] = result.relationsAdded;
  answer["rejected"] = entries(result.rejected);
  answer["rejected_relations"] = entries(result.rejectedRelations);
  return jsonText(answer);
}

}  // namespace ostrel
