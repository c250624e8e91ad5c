/*
 * Checks how a section report is accepted or refused, and how the outcome of a submission is
 * written as JSON. Reports go through validateSectionReport with the section's text and a light
 * flag, and the result is a variant: index 0 holds the accepted fields, index 1 the refusal text.
 * Refusal texts and the JSON are compared in full, so rewording a message or reordering keys fails
 * here. The last test also covers the helpers for annotations and concept kinds.
 */
#include "engine/assistant/section_reports.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

// Each repeat adds one character of two bytes, so twoByte(150) is 150 characters but 300 bytes,
// which tells byte limits from character limits.
std::string twoByte(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA9";
  return text;
}

struct Case {
  std::string_view name;
  Json report;
  // Its length and digits matter: 299 bytes pass without questions while 300 require at least two,
  // and a year in a sentence requires facts unless the folder is light.
  std::string section;
  bool light;
  std::string_view reason;  // empty: accepted
};

TEST(SectionReportsTest, RulesInOrder) {
  // Valid without facts or questions just as long as the section is under 300 bytes and has no
  // numbers in its prose.
  const Json ok = {{"summary", "A summary"}, {"concepts", {"x"}}};
  // Works on a copy of ok, so a row differs from the valid report in one key and its refusal can
  // be traced to that key.
  auto with = [&](std::string_view key, Json value) {
    Json report = ok;
    report[std::string(key)] = std::move(value);
    return report;
  };
  // Exactly at the length where questions become required, and free of digits so that the facts
  // rule stays quiet.
  const std::string longText(300, 'w');
  // The summary limit counts bytes: 200 two-byte characters are refused at 400 bytes, while 150
  // pass at 300. Blank facts count as none, and a concept kind is refused when it is a non-empty
  // unknown string, not when it is empty or a number. The last row breaks both the summary and the
  // light rule, which pins their order.
  const Case kCases[] = {
      {"accepted", ok, "short", false, ""},
      {"summary blank", with("summary", "   "), "", false, "summary is missing"},
      {"summary number", with("summary", 5), "", false, "summary is missing"},
      {"summary 400 bytes", with("summary", twoByte(200)), "", false, "summary is longer than 200 characters"},
      {"summary 300 bytes", with("summary", twoByte(150)), "", false, ""},
      {"no concepts", Json{{"summary", "s"}}, "", false, "concepts is missing: give 1 to 12"},
      {"empty concepts", with("concepts", Json::array()), "", false, "concepts is empty: give 1 to 12"},
      {"string concepts", with("concepts", "x"), "", false, "concepts is empty: give 1 to 12"},
      {"13 concepts", with("concepts", Json(std::vector<int>(13, 1))), "", false, "more than 12 concepts"},
      {"facts string", with("facts", "f"), "", false, "facts must be an array of strings"},
      {"facts number", with("facts", {1}), "", false, "facts must be an array of strings"},
      {"facts blank", with("facts", {" ", ""}), "1999 was a year", false,
       "the section contains numbers or dates but facts is empty"},
      {"light facts", with("facts", {"f"}), "", true, "this folder is Light: leave facts out"},
      {"light numbers", ok, "In 1999 it rained", true, ""},
      {"9 facts", with("facts", Json(std::vector<std::string>(9, "f"))), "", false, "more than 8 facts"},
      {"long fact", with("facts", {std::string(241, 'f')}), "", false, "a fact is longer than 200 characters"},
      {"questions string", with("questions", "q"), "", false, "questions must be an array of strings"},
      {"7 questions", with("questions", Json(std::vector<std::string>(7, "q"))), "", false, "more than 6 questions"},
      {"long question", with("questions", {std::string(161, 'q')}), "", false,
       "a question is longer than 120 characters"},
      {"299 bytes", ok, std::string(299, 'w'), false, ""},
      {"300 bytes none", ok, longText, false, "questions is empty: give 2 to 6 questions this section answers"},
      {"300 bytes one", with("questions", {"q"}), longText, false,
       "one question is not enough: give 2 to 6 questions this section answers"},
      {"kind Person", with("concepts", {Json{{"kind", "Person"}}}), "", false, ""},
      {"kind people", with("concepts", {Json{{"kind", "people"}}}), "", false,
       "a concept's kind is not one of person, place, work, organization, system, event, era, topic, term, decision"},
      {"kind empty or number", with("concepts", {Json{{"kind", ""}}, Json{{"kind", 3}}, "plain"}), "", false, ""},
      {"year in sentence", ok, "It began in 1999.", false, "the section contains numbers or dates but facts is empty"},
      {"digits only in marks", ok, "# Part 2\n12.03.2024\n3 / 4\n3 of 12 pages\ntext\n---\nAnnotations 42", false, ""},
      {"when 81 bytes", with("when", std::string(81, 'w')), "", false, "when and where are at most 60 characters each"},
      {"first rule wins", Json{{"summary", twoByte(200)}, {"concepts", {"x"}}, {"facts", {"f"}}}, "", true,
       "summary is longer than 200 characters"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = validateSectionReport(c.report, c.section, c.light);
    if (c.reason.empty()) {
      EXPECT_EQ(result.index(), 0u) << (result.index() == 1 ? std::get<1>(result) : "");
    } else {
      // ASSERT leaves the test at once, because std::get<1> would throw on an accepted result;
      // later rows then don't run.
      ASSERT_EQ(result.index(), 1u);
      EXPECT_EQ(std::get<1>(result), c.reason);
    }
  }
}

TEST(SectionReportsTest, AcceptedReportIsTrimmed) {
  // The facts and questions come back as string_view, which owns no text, so the report has to
  // outlive the result. The blank second fact is dropped, leaving one.
  const Json report = {{"summary", "  sum \n"}, {"concepts", {"c"}}, {"facts", {" f1 ", ""}},
                       {"questions", {"q1", " q2"}}, {"when", " 1990s "}, {"where", "Oslo"}};
  // At 400 bytes the section needs two questions, which q1 and q2 just satisfy.
  const auto result = validateSectionReport(report, std::string(400, 'w'), false);
  ASSERT_EQ(result.index(), 0u);
  const auto& accepted = std::get<0>(result);
  EXPECT_EQ(accepted.summary, "sum");
  EXPECT_EQ(accepted.facts, (std::vector<std::string_view>{"f1"}));
  EXPECT_EQ(accepted.questions, (std::vector<std::string_view>{"q1", "q2"}));
  EXPECT_EQ(accepted.when, "1990s");
  EXPECT_EQ(accepted.where, "Oslo");
}

TEST(SectionReportsTest, SubmitResult) {
  // The relation count and relation rejections are left unset, showing that they are still
  // written, as 0 and [].
  SubmitResult result;
  result.status = "in_progress";
  result.sectionsReported = 2;
  result.sectionsTotal = 3;
  result.sectionsPresent = 2;
  result.conceptsLinked = 5;
  result.rejected.push_back({2, "summary is missing"});
  EXPECT_EQ(writeSubmitResult(result),
            R"({"status":"in_progress","sections_reported":2,"sections_total":3,"sections_present":2,)"
            R"("concepts_linked":5,"relations_added":0,"rejected":[{"index":2,"reason":"summary is missing"}],)"
            R"("rejected_relations":[]})");
  EXPECT_EQ(stripAnnotations("a\n---\nAnnotations x"), "a");
  EXPECT_EQ(stripAnnotations("a\nAnnotations: x"), "a");
  // Kinds match in any letter case but are not trimmed, so a leading space fails.
  EXPECT_FALSE(parseConceptKind(" person"));
  EXPECT_FALSE(parseConceptKind("persons"));
  EXPECT_TRUE(parseConceptKind("DECISION"));
}

}  // namespace
}  // namespace ostrel
