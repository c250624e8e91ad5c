#pragma once
// What an engine error name means to the person who met it. The engine
// reports failures by name ("NameTooLong", "QueryResultTooLarge"); people
// read a sentence that says what happened and what to do, with the name
// after it to search for. Each name a user can meet from a query, an
// import, a database, a document or a connection has an explanation here;
// names that read the same share one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kit {

struct ErrorExplanation {
  // What happened, as a clause that starts in lower case and has no full
  // stop ("a property key is empty"), so that it can follow a colon; it
  // never starts with a name that keeps its capital.
  std::string_view happened;
  // What to do: whole sentences, ending with a full stop.
  std::string_view remedy;
  // The engine's detail states a bound (a count, a size, a time): its
  // figures read with digit grouping (500,000).
  bool statesBound = false;
  // What to do, as a heading over the sentence ("Narrow the query and run
  // it again"); empty where fixing the query is what to do.
  std::string_view heading = {};
};

// The explanation of an engine error name; none for a name without one.
std::optional<ErrorExplanation> explainErrorName(std::string_view name);

// Every name with an explanation.
std::vector<std::string_view> explainedErrorNames();

// The engine's failure detail read apart. The engine writes it as
//   <name>[ at position <n>][: <what>]
// for example "UnexpectedToken at position 24: ')' after the end of the
// traversal".
struct FailureDetail {
  std::string_view name;
  std::optional<std::size_t> position;  // the byte offset in the script
  std::string_view what;                // empty when the engine said nothing more
};

// `detail` read apart when it starts with `name` (the engine keeps only a
// detail that explains its error); none otherwise.
std::optional<FailureDetail> readFailureDetail(std::string_view detail, std::string_view name);

// The error name a text starts with: its first run of ASCII letters and
// digits, when that run is a name with an explanation ("EmptyPropertyKey:
// ..." gives EmptyPropertyKey); empty otherwise.
std::string_view leadingErrorName(std::string_view text);

// Whether a text is an error name and nothing else, with an explanation or
// without: ASCII letters and digits that start with a capital
// ("ThreadSpawnFailed"), where a sentence of the engine's has blanks.
bool isErrorName(std::string_view text);

// The sentence for an error name, in its three parts:
//   <Happened>[: <what>]. <Remedy> (<name>[ at position <n>])
// where <what> and the position come from the engine's `detail` when it
// has one for this name. A name without an explanation reads with
// `otherwise` as what happened (a clause as above) and a remedy that
// points at the name.
struct ErrorSentence {
  std::string happened;  // "<Happened>[: <what>]." (a whole sentence)
  std::string remedy;    // "<Remedy>"
  std::string code;      // "(<name>[ at position <n>])"
  // The parts joined by blanks.
  std::string text() const;
};
ErrorSentence describeErrorName(std::string_view name, std::string_view detail = {},
                                std::string_view otherwise = "the engine couldn't do what was asked");
inline std::string errorSentence(std::string_view name, std::string_view detail = {},
                                 std::string_view otherwise = "the engine couldn't do what was asked") {
  return describeErrorName(name, detail, otherwise).text();
}

// The heading over a failed query's sentence: the explanation's own, else
// "Fix the query and run it again".
std::string_view failureHeading(std::string_view name);

// Runs of four digits or more with a comma between groups of three
// ("500000" reads 500,000); digits that are part of a word or follow a
// decimal point stay as they are.
std::string groupedFigures(std::string_view text);

// The first letter of a clause in upper case.
std::string capitalized(std::string_view clause);

}  // namespace ostrel::kit
