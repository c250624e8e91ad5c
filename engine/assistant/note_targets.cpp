/*
 * Turns a note's "about" argument into a graph vertex in two stages. parseAboutTarget checks only
 * the JSON shape and runs no script; resolveNoteTarget then takes the AboutTarget and looks it up
 * with Gremlin, one lookup path per kind. A script error is passed up at once, while a target that
 * does not exist comes back as a result with found still false, so callers must test both. The
 * small readers accept a bare value or an array, because script answers are read through them in
 * either form. No state is kept between calls.
 */
#include "engine/assistant/note_targets.h"

#include <cmath>
#include <fmt/format.h>

#include "engine/assistant/memory_names.h"

namespace ostrel {
namespace {

// Returns a view into the argument, empty when the text is all blanks. Past the first check a
// non-blank character exists, so the second search cannot fail.
std::string_view trimBlank(std::string_view text) noexcept {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A missing key and a value of another type both give null. The pointer refers into the object, so
// it is valid only while that JSON lives unchanged.
const std::string* stringMember(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A continuation or invalid lead byte counts as one, never zero, so the loop in firstCharacters
// moves forward on malformed text too.
std::size_t sequenceLength(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// Steps from lead byte to lead byte: for "aéb" and a maximum of 2, `at` goes 0, 1, 3 and the
// result is the three bytes of "aé". The result is a view, so the text must outlive it.
std::string_view firstCharacters(std::string_view text, std::size_t maxCharacters) noexcept {
  std::size_t at = 0;
  for (std::size_t count = 0; count < maxCharacters && at < text.size(); ++count) {
    at += sequenceLength(static_cast<unsigned char>(text[at]));
  }
  // A truncated last sequence can push `at` past the end, hence the clamp.
  return text.substr(0, std::min(at, text.size()));
}

AboutParse parseAboutTarget(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_object()) return {std::nullopt, true};
  std::optional<AboutTarget> found;
  // Counts the recognised keys that are there, so two valid targets in one object are refused at
  // the end rather than the last one winning. Other keys are ignored.
  int present = 0;
  if (const Json* conceptValue = jsonMember(*value, "concept")) {
    ++present;
    // Trimming serves only this test; the target keeps the text with its blanks.
    if (!conceptValue->is_string() || trimBlank(conceptValue->get_ref<const std::string&>()).empty()) return {std::nullopt, true};
    found = AboutTarget{AboutKind::conceptName, conceptValue->get<std::string>(), 0};
  }
  if (const Json* memory = jsonMember(*value, "memory")) {
    ++present;
    if (!memory->is_string() || memory->get_ref<const std::string&>().empty()) return {std::nullopt, true};
    found = AboutTarget{AboutKind::memory, memory->get<std::string>(), 0};
  }
  if (const Json* section = jsonMember(*value, "section")) {
    ++present;
    if (!section->is_object()) return {std::nullopt, true};
    const Json* path = jsonMember(*section, "path");
    const Json* index = jsonMember(*section, "index");
    if (path == nullptr || index == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty()) {
      return {std::nullopt, true};
    }
    if (!index->is_number_integer()) return {std::nullopt, true};
    // An unsigned value must be compared as unsigned: read as int64 first, one above INT64_MAX
    // would wrap and could pass for a valid index. The signed branch only has to rule out
    // negatives.
    if (index->is_number_unsigned() ? index->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                                    : index->get<std::int64_t>() < 0) {
      return {std::nullopt, true};
    }
    found = AboutTarget{AboutKind::section, path->get<std::string>(), index->get<std::int64_t>()};
  }
  if (present != 1) return {std::nullopt, true};
  return {std::move(found), false};
}

std::optional<std::int64_t> noteInteger(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The finite and range tests come before the cast, because converting a NaN or an out-of-range
    // double to an integer is undefined. 3.0 gives 3; 3.5 gives none.
    if (!std::isfinite(number) || std::fabs(number) >= 9007199254740992.0 || number != std::trunc(number)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty string and a lone sign.
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that INT64_MIN fits.
  std::int64_t sum = 0;
  bool digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An underscore is skipped only with a digit on both sides: "1_000" reads as 1000, while "_1",
    // "1_" and "1__0" fall through to the digit test and are refused.
    if (c == '_' && digit && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') continue;
    if (c < '0' || c > '9') return std::nullopt;
    digit = true;
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which gives the exact bound: with sum at -922337203685477580 a digit 8 still fits and
    // yields INT64_MIN, while a 9 is refused.
    if (sum < (INT64_MIN + (c - '0')) / 10) return std::nullopt;
    sum = sum * 10 - (c - '0');
  }
  if (negative) return sum;
  // "9223372036854775808" without a minus ends here; its negation would not fit in 64 bits.
  if (sum == INT64_MIN) return std::nullopt;
  return -sum;
}

std::optional<std::int64_t> optionalIntField(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const Json* value = jsonMember(object, key);
  return value == nullptr ? std::nullopt : noteInteger(*value);
}

// An empty array gives none, which is how resolveNoteTarget recognises a lookup without a match.
// Of several matches only the first is read.
std::optional<std::int64_t> firstInteger(const Json& value) {
  if (value.is_array()) return value.empty() ? std::nullopt : noteInteger(value.front());
  return noteInteger(value);
}

const Json* firstObject(const Json& value) {
  if (value.is_object()) return &value;
  if (value.is_array() && !value.empty() && value.front().is_object()) return &value.front();
  return nullptr;
}

const std::string* firstString(const Json& value) {
  if (value.is_string()) return &value.get_ref<const std::string&>();
  if (value.is_array() && !value.empty() && value.front().is_string()) return &value.front().get_ref<const std::string&>();
  return nullptr;
}

std::string targetNotFound(std::string_view kindWord) {
  return fmt::format("That {} was not found; nothing was written", kindWord);
}
std::string conceptNameQuery(std::int64_t id) { return fmt::format("g.V({}).values('cname')", id); }
std::string allConceptsQuery() { return "g.V().hasLabel('Concept').elementMap()"; }
std::string pipeWrapped(std::string_view text) { return fmt::format("|{}|", text); }

// The bar is replaced after percentEscape has run, so the entry holds no bar whatever
// percentEscape does with one. A bar in the key thus cannot be mistaken for a separator.
std::string pipeSetEntry(std::string_view key) {
  std::string entry;
  for (char c : percentEscape(key)) {
    if (c == '|') {
      entry += "%7C";
    } else {
      entry += c;
    }
  }
  return entry;
}

Result<ResolvedNoteTarget> resolveNoteTarget(NoteToolContext& context, const AboutTarget& target) {
  ResolvedNoteTarget resolved;
  switch (target.kind) {
    case AboutKind::conceptName: {
      const std::string key = conceptKey(truncateUtf8(target.text, 100));
      // A name that leaves no key is answered as not found without running a script.
      if (key.empty()) return resolved;
      auto byKey = runGremlinChecked(
          context, fmt::format("g.V().hasLabel('Concept').has('ckey', {}).id()", quotedLiteral(key)));
      if (!byKey) return fail(byKey.error());
      std::optional<std::int64_t> id = firstInteger(*byKey);
      // No concept has this as its own key, so it may be another concept's alias. This fetches
      // every concept and scans them here, which costs far more than the keyed lookup.
      if (!id) {
        auto all = runGremlinChecked(context, allConceptsQuery());
        if (!all) return fail(all.error());
        // Alias sets hold keys in escaped form, a "|" inside a key as %7C.
        const std::string wrapped = pipeWrapped(pipeSetEntry(key));
        bool matched = false;
        if (all->is_array()) {
          for (const Json& element : *all) {
            if (!element.is_object()) continue;
            const std::string* aliases = stringMember(element, "aliases");
            if (aliases == nullptr || aliases->find(wrapped) == std::string::npos) continue;
            id = optionalIntField(element, "t.id");
            matched = true;
            // The first concept with the alias wins, even if its id cannot be read; the target
            // then counts as not found.
            break;
          }
        }
        if (!matched || !id) return resolved;
      }
      auto name = runGremlinChecked(context, conceptNameQuery(*id));
      if (!name) return fail(name.error());
      const std::string* stored = firstString(*name);
      resolved.id = *id;
      resolved.kind = "concept";
      // The answer carries the stored name, not the alias or spelling that was asked for. The key
      // stands in when the vertex yields no name string.
      resolved.name = percentDecode(stored != nullptr ? std::string_view(*stored) : std::string_view(key));
      resolved.found = true;
      return resolved;
    }
    case AboutKind::section: {
      // Two steps: the path finds the document, whose pid together with the index finds the
      // section. The document's JSON must stay alive to the end of this case, as `pid` and `hash`
      // point into it.
      auto document = runGremlinChecked(
          context, fmt::format("g.V().hasLabel('Document').has('dpath', {}).elementMap()", quotedLiteral(target.text)));
      if (!document) return fail(document.error());
      const Json* documentObject = firstObject(*document);
      const std::string* pid = documentObject != nullptr ? stringMember(*documentObject, "pid") : nullptr;
      if (pid == nullptr) return resolved;
      auto section = runGremlinChecked(
          context, fmt::format("g.V().hasLabel('Section').has('pid', {}).has('sidx', {}).elementMap()",
                               quotedLiteral(*pid), target.index));
      if (!section) return fail(section.error());
      const Json* sectionObject = firstObject(*section);
      const auto id = sectionObject != nullptr ? optionalIntField(*sectionObject, "t.id") : std::nullopt;
      if (!id) return resolved;
      const std::string* title = stringMember(*sectionObject, "stitle");
      const std::string* summary = stringMember(*sectionObject, "summary");
      const std::string* hash = stringMember(*documentObject, "hash");
      resolved.id = *id;
      resolved.kind = "section";
      resolved.path = target.text;
      resolved.index = target.index;
      resolved.title = title != nullptr ? percentDecode(*title) : std::string();
      const std::string decodedSummary = summary != nullptr ? percentDecode(*summary) : std::string();
      resolved.pid = *pid;
      resolved.start = optionalIntField(*sectionObject, "start").value_or(0);
      resolved.end = optionalIntField(*sectionObject, "end").value_or(0);
      resolved.hash = hash != nullptr ? *hash : std::string();
      // The quote falls back to the summary when the section has no title. Both are already
      // decoded, so the limit of 200 counts real characters and cannot split an escape.
      resolved.quote = firstCharacters(resolved.title.empty() ? decodedSummary : resolved.title, 200);
      resolved.hasAnchor = true;
      resolved.found = true;
      return resolved;
    }
    case AboutKind::memory: {
      // The memory under its name in any Unicode form it may be stored in.
      for (const std::string& form : memoryNameForms(target.text)) {
        auto id = runGremlinChecked(
            context, fmt::format("g.V().hasLabel('Root').has('name', {}).id()", nameLiteral(form)));
        if (!id) return fail(id.error());
        const auto number = firstInteger(*id);
        if (!number) continue;
        resolved.id = *number;
        resolved.kind = "memory";
        resolved.name = form;
        resolved.found = true;
        return resolved;
      }
      return resolved;
    }
  }
  return resolved;
}

// An unset optional leaves its key out instead of writing null, so a reader can tell a missing
// field from an empty string or an index of 0.
Json writeNoteTarget(const NoteTargetSummary& summary) {
  if (!summary.present) return Json();
  Json object = Json::object();
  object["kind"] = summary.kind;
  if (summary.name) object["name"] = *summary.name;
  if (summary.path) object["path"] = *summary.path;
  if (summary.index) object["index"] = *summary.index;
  if (summary.title) object["title"] = *summary.title;
  if (summary.label) object["label"] = *summary.label;
  if (summary.id) object["id"] = *summary.id;
  return object;
}

}  // namespace ostrel
