#include "engine/assistant/memory_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/memory_catalogue.h"
#include "engine/assistant/memory_store.h"
#include "engine/base/unicode_forms.h"

namespace ostrel {
namespace {

struct Resolved {
  std::string stored;
  bool existing = false;
};

Result<Resolved> resolve(const BrainHooks& hooks, std::string_view database, std::string_view name) {
  if (isAsciiText(name)) return Resolved{std::string(name), false};  // every form of it is itself
  if (hooks.catalogue != nullptr) {
    if (auto known = hooks.catalogue->storedNameOf(hooks, database, name)) {
      if (*known) return Resolved{std::move(**known), true};
      return Resolved{nfcText(name), false};
    }
  }
  for (std::string& form : memoryNameForms(name)) {
    auto id = findMemoryId(hooks, database, form);
    if (!id) return fail(id.error());
    if (*id) return Resolved{std::move(form), true};
  }
  return Resolved{nfcText(name), false};
}

}  // namespace

std::vector<std::string> memoryNameForms(std::string_view name) {
  std::vector<std::string> forms{std::string(name)};
  if (isAsciiText(name)) return forms;
  for (std::string form : {nfcText(name), nfdText(name)}) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  return forms;
}

Result<std::string> storedMemoryName(const BrainHooks& hooks, std::string_view database, std::string_view name) {
  auto resolved = resolve(hooks, database, name);
  if (!resolved) return fail(resolved.error());
  return std::move(resolved->stored);
}

namespace {

bool nonAsciiString(const Json* value) {
  return value != nullptr && value->is_string() && !isAsciiText(value->get_ref<const std::string&>());
}

// An entity given as JSON text may spell a name's characters as ASCII
// escapes: a backslash and "u" with four hexadecimal digits.
bool mayHoldNonAsciiName(const std::string& jsonTextOfEntity) {
  return !isAsciiText(jsonTextOfEntity) || jsonTextOfEntity.find("\\u") != std::string::npos;
}

// Whether any memory name, type or relation of a tool's arguments may be
// in another form than stored: one that is not ASCII (an entity given as
// JSON text: any text that is not, or that holds such an escape).
bool holdsNonAsciiName(std::string_view tool, const Json& arguments) {
  static const Json kNone = Json::array();
  if (tool == "memory_save_batch") {
    const Json* entities = jsonMember(arguments, "entities");
    for (const Json& entity : entities != nullptr && entities->is_array() ? *entities : kNone) {
      if (entity.is_string() ? mayHoldNonAsciiName(entity.get_ref<const std::string&>())
                             : entity.is_object() && (nonAsciiString(jsonMember(entity, "name")) ||
                                                      nonAsciiString(jsonMember(entity, "type")))) {
        return true;
      }
    }
    const Json* relations = jsonMember(arguments, "relations");
    for (const Json& relation : relations != nullptr && relations->is_array() ? *relations : kNone) {
      if (relation.is_object() &&
          (nonAsciiString(jsonMember(relation, "source")) || nonAsciiString(jsonMember(relation, "target")) ||
           nonAsciiString(jsonMember(relation, "relation")))) {
        return true;
      }
    }
    return false;
  }
  return nonAsciiString(jsonMember(arguments, "name")) || nonAsciiString(jsonMember(arguments, "source")) ||
         nonAsciiString(jsonMember(arguments, "target")) || nonAsciiString(jsonMember(arguments, "type")) ||
         nonAsciiString(jsonMember(arguments, "relation"));
}

// A type or relation given in another form than NFC, in NFC: what it is
// stored and compared under.
void composeMember(Json& object, std::string_view key) {
  if (!object.is_object()) return;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return;
  const std::string& given = found->get_ref<const std::string&>();
  if (isAsciiText(given) || isNfcText(given)) return;
  *found = nfcText(given);
}

}  // namespace

Result<StoredNames> withStoredMemoryNames(const BrainHooks& hooks, std::string_view database, std::string_view tool,
                                          const Json& arguments) {
  StoredNames result;
  // Most calls name memories in ASCII, which has one form: the arguments
  // serve as they are, uncopied.
  if (!arguments.is_object() || !holdsNonAsciiName(tool, arguments)) return result;
  result.arguments = arguments;
  // Each name given is looked up once per call.
  std::map<std::string, Resolved, std::less<>> seen;
  auto replace = [&](Json& object, std::string_view key) -> Result<void> {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    const std::string& given = found->get_ref<const std::string&>();
    if (isAsciiText(given)) return {};
    auto at = seen.find(given);
    if (at == seen.end()) {
      auto resolved = resolve(hooks, database, given);
      if (!resolved) return fail(resolved.error());
      at = seen.emplace(given, std::move(*resolved)).first;
      if (at->second.stored != given) result.renamed.push_back({given, at->second.stored, at->second.existing});
    }
    if (at->second.stored != given) *found = at->second.stored;
    return {};
  };
  Json& args = *result.arguments;
  // Types and relations are stored in NFC and compared in NFC (the tools
  // find those an older program stored in another form by every form).
  if (tool == "memory_save" || tool == "federation_save" || tool == "memory_supersede" || tool == "memory_list") {
    composeMember(args, "type");
  }
  if (tool == "memory_relate" || tool == "memory_unrelate" || tool == "memory_edges") composeMember(args, "relation");
  if (tool == "memory_save" || tool == "federation_save" || tool == "memory_supersede" || tool == "memory_forget" ||
      tool == "memory_relabel" || tool == "memory_edges" || tool == "memory_context") {
    if (auto done = replace(args, "name"); !done) return fail(done.error());
  } else if (tool == "memory_relate" || tool == "memory_unrelate") {
    for (std::string_view key : {"source", "target"}) {
      if (auto done = replace(args, key); !done) return fail(done.error());
    }
  } else if (tool == "memory_save_batch") {
    if (auto entities = args.find("entities"); entities != args.end() && entities->is_array()) {
      for (Json& entity : *entities) {
        if (!entity.is_string()) {
          composeMember(entity, "type");
          if (auto done = replace(entity, "name"); !done) return fail(done.error());
          continue;
        }
        // An entity given as JSON text stays text, with the stored name
        // and its type in NFC.
        auto parsed = readJson(entity.get_ref<const std::string&>());
        if (!parsed || !parsed->is_object()) continue;
        const Json before = *parsed;
        composeMember(*parsed, "type");
        const Json* name = jsonMember(*parsed, "name");
        if (name != nullptr && name->is_string()) {
          if (auto done = replace(*parsed, "name"); !done) return fail(done.error());
        }
        if (*parsed != before) entity = jsonText(*parsed);
      }
    }
    if (auto relations = args.find("relations"); relations != args.end() && relations->is_array()) {
      for (Json& relation : *relations) {
        composeMember(relation, "relation");
        for (std::string_view key : {"source", "target"}) {
          if (auto done = replace(relation, key); !done) return fail(done.error());
        }
      }
    }
  }
  return result;
}

std::string renamedMemoriesClause(const std::vector<RenamedMemory>& renamed) {
  if (renamed.empty()) return {};
  constexpr std::size_t kNamedMost = 10;
  std::string names;
  for (std::size_t i = 0; i < std::min(renamed.size(), kNamedMost); ++i) {
    names += fmt::format("{}'{}' ({})", i > 0 ? ", " : "", validUtf8(renamed[i].stored),
                         renamed[i].existing ? "the existing memory" : "a new memory, stored in NFC");
  }
  if (renamed.size() > kNamedMost) names += fmt::format(" and {} more", renamed.size() - kNamedMost);
  return renamed.size() == 1
             ? fmt::format("; a name given in another Unicode form was taken as {}", names)
             : fmt::format("; {} names given in another Unicode form were taken as {}", renamed.size(), names);
}

}  // namespace ostrel
