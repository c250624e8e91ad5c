// Dropping a document's part of the shared graph, and rag_forget_document.
// Concepts and relations belong to every document: a relation loses only
// the dropped document's assertion tokens, and a concept goes only when no
// section mentions it, no relation touches it and no memory node is about
// it.

#include <fmt/format.h>

#include "engine/assistant/document_text.h"
#include "engine/assistant/document_tools.h"
#include "engine/assistant/knowledge_writes.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/note_targets.h"

namespace ostrel {
namespace {

constexpr std::string_view kLightPrefix = "light\t";
constexpr std::string_view kMemoryPrefix = "memory:";

// Runs a counting script and keeps a failed script apart from a count of zero, which matters
// because zero is what allows a concept to be dropped.
Result<std::int64_t> count(RagCall& call, std::string script) {
  auto answer = runGremlinChecked(call.gremlin, script);
  if (!answer) return fail(answer.error());
  return countFromAnswer(*answer);
}

// Drops the concept when nothing refers to it any more.
Result<void> sweepConcept(RagCall& call, std::int64_t id) {
  // Mentions point at the concept, so incoming edges are enough; relations are counted in both
  // directions because the concept may stand at either end.
  auto mentions = count(call, fmt::format("g.V({}).inE('mentions').count()", id));
  if (!mentions) return fail(mentions.error());
  auto related = count(call, fmt::format("g.V({}).bothE('rag_related').count()", id));
  if (!related) return fail(related.error());
  auto older = count(call, fmt::format("g.V({}).bothE('related_to').count()", id));
  if (!older) return fail(older.error());
  // A memory node's "about" link keeps its concept.
  auto about = count(call, fmt::format("g.V({}).inE('about').count()", id));
  if (!about) return fail(about.error());
  // A concept still in use is a success, not an error. Sweeping an id that is already gone does no
  // harm: the counts are zero and the drop matches nothing.
  if (*mentions != 0 || *related + *older != 0 || *about != 0) return {};
  auto dropped = runGremlinChecked(call.gremlin, fmt::format("g.V({}).drop()", id));
  if (!dropped) return fail(dropped.error());
  return {};
}

// The pid is derived from `path`, so the caller must pass the same form of the path the document
// was stored under.
Result<ToolAnswer> forgetDocument(RagCall& call, std::string_view path) {
  const std::string pid = documentPid(path);
  auto stored = findDocumentByPid(call.gremlin, pid);
  if (!stored) return fail(stored.error());
  if (!*stored) return toolErrorText("That document is not in the memory");
  auto dropped = dropDocumentGraph(call, pid);
  if (!dropped) return fail(dropped.error());
  // The document node goes last. If an earlier step fails, the node is still found by its pid and
  // the call can be repeated.
  auto removed = runGremlinChecked(call.gremlin, fmt::format("g.V({}).drop()", (*stored)->id));
  if (!removed) return fail(removed.error());
  Json reply = Json::object();
  reply["status"] = "forgotten";
  reply["path"] = std::string(path);
  return ToolAnswer{jsonText(reply), false};
}

}  // namespace

// Removes the sections, assertions and unused concepts of one document but leaves the document
// node itself to the caller. Concepts are swept last, because their counts must see the graph
// without the dropped sections and relations.
Result<void> dropDocumentGraph(RagCall& call, std::string_view pid) {
  // Collected before anything is dropped: the edges from the sections to their concepts vanish
  // with the sections, and the concepts to sweep could no longer be found.
  auto candidates = runGremlinChecked(
      call.gremlin, fmt::format("g.V().hasLabel('Section').has('pid', '{}').out('mentions').id().dedup()", pid));
  if (!candidates) return fail(candidates.error());
  auto related = runGremlinChecked(call.gremlin, "g.E().hasLabel('rag_related').elementMap()");
  if (!related) return fail(related.error());
  auto older = runGremlinChecked(call.gremlin, "g.E().hasLabel('related_to').elementMap()");
  if (!older) return fail(older.error());

  // The pointers lead into `related` and `older`, so both answers must stay alive and unchanged
  // through the loop.
  std::vector<const Json*> edges;
  if (related->is_array()) {
    for (const Json& edge : *related) edges.push_back(&edge);
    if (older->is_array()) {
      for (const Json& edge : *older) edges.push_back(&edge);
    }
  }
  // The colon ends the pid, so that "p1" does not also claim the tokens of "p12".
  const std::string owned = fmt::format("{}:", pid);
  std::vector<std::int64_t> touched;
  for (const Json* edge : edges) {
    const auto id = objectInteger(*edge, "t.id");
    const auto assertions = objectString(*edge, "rassert");
    if (!id || !assertions) continue;
    std::vector<std::string_view> kept;
    bool removedAny = false;
    std::size_t at = 0;
    // Sorts the tokens by owner: for pid "p1", "|p1:a|p2:b|" sets removedAny and keeps "p2:b".
    // Empty pieces around the bars are skipped.
    while (at <= assertions->size()) {
      const auto bar = std::min(assertions->find('|', at), assertions->size());
      const std::string_view token = assertions->substr(at, bar - at);
      at = bar + 1;
      if (token.empty()) continue;
      if (token.starts_with(owned)) {
        removedAny = true;
      } else {
        kept.push_back(token);
      }
    }
    // A relation without a token of this document is neither written nor swept.
    if (!removedAny) continue;
    // The ends are read while the edge still exists, since it may be dropped just below. Either
    // concept could lose its last relation, so both are noted for the sweep.
    auto ends = runEdgeEndpointsQuery(call.gremlin, *id);
    if (!ends) return fail(ends.error());
    if (ends->is_array()) {
      for (const Json& end : *ends) {
        if (const auto value = jsonInteger(end)) touched.push_back(*value);
      }
    }
    // No other document asserts the relation any more, so the edge itself goes.
    if (kept.empty()) {
      auto dropped = runGremlinChecked(call.gremlin, fmt::format("g.E({}).drop()", *id));
      if (!dropped) return fail(dropped.error());
      continue;
    }
    // The list is rebuilt with a bar before and after each token, the form the loop above splits.
    std::string list = "|";
    for (std::string_view token : kept) {
      list += pipeSetEntry(token);
      list += '|';
    }
    auto written = setRelatedAssertions(call.gremlin, *id, quoteGremlinString(list));
    if (!written) return fail(written.error());
  }

  auto sections = runGremlinChecked(call.gremlin, fmt::format("g.V().hasLabel('Section').has('pid', '{}').drop()", pid));
  if (!sections) return fail(sections.error());

  if (candidates->is_array()) {
    for (const Json& candidate : *candidates) {
      const auto id = jsonInteger(candidate);
      if (!id) continue;
      auto swept = sweepConcept(call, *id);
      if (!swept) return fail(swept.error());
    }
  }
  // An id may occur here several times, or among the candidates too; a repeated sweep finds
  // nothing more to do.
  for (std::int64_t id : touched) {
    auto swept = sweepConcept(call, id);
    if (!swept) return fail(swept.error());
  }
  return {};
}

Result<ToolAnswer> ragForgetDocument(RagCall& call) {
  const auto given = objectString(call.arguments, "path");
  if (!given) return toolErrorText("Missing 'path' argument");
  const std::string_view path = *given;
  // Such a path names no file, so it is used as given and skips both the resolving and the folder
  // checks.
  if (path.size() >= kMemoryPrefix.size() && path.starts_with(kMemoryPrefix)) return forgetDocument(call, path);

  // Resolving fails for a file that no longer exists; the text as given is then used, so a deleted
  // file's document can still be forgotten.
  const std::string resolved = realPath(path).value_or(std::string(path));
  if (isInChosenFolder(call.rag.folders, resolved)) return forgetDocument(call, resolved);
  for (std::string_view entry : call.rag.folders) {
    if (entry.size() >= kLightPrefix.size() && entry.starts_with(kLightPrefix)) entry.remove_prefix(kLightPrefix.size());
    // The character after the folder must be a slash: "/a/b" covers "/a/b/c.txt" but not
    // "/a/bc.txt".
    if (entry.size() < resolved.size() && resolved.starts_with(entry) && resolved[entry.size()] == '/') {
      return forgetDocument(call, resolved);
    }
  }
  // Outside the chosen folders the memory itself decides: a document that is stored can be
  // forgotten, and only an unknown path is refused.
  auto stored = findDocumentByPid(call.gremlin, documentPid(resolved));
  if (!stored) return fail(stored.error());
  if (*stored) return forgetDocument(call, resolved);
  return toolErrorText("That path is not in a chosen folder");
}

}  // namespace ostrel
