// EngineModel: the stored documents of this computer's engine — their
// collections, pages of summaries and single documents. These go straight
// to the local engine, never to a remote target, and log nothing.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/models/engine_model.h"
#include "kit/text/gremlin_literal.h"

namespace ostrel::app {
namespace {

// The vertex id's per-label counter: its low 48 bits (the top 16 name the label).
constexpr std::int64_t kCounterMask = (std::int64_t{1} << 48) - 1;

// Writes the JSON on one line. With the replace handler, bytes that are not valid UTF-8 become the
// replacement character, where dump would otherwise throw.
std::string compact(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Strips brackets, quotes, spaces and newlines from both ends only, so ["Person"] gives Person and
// [] gives an empty view. The result points into the answer's text, which must outlive it.
std::string_view trimmedLabel(std::string_view answer) {
  constexpr std::string_view strip = "[]\" \n";
  const auto first = answer.find_first_not_of(strip);
  if (first == std::string_view::npos) return {};
  return answer.substr(first, answer.find_last_not_of(strip) - first + 1);
}

// A retrieve of the document numbered `counter` in the collection `label`.
std::string byCounter(std::string_view label, std::int64_t counter) {
  const nlohmann::json request{{"op", "retrieve"}, {"id", {{"_label", std::string(label)}, {"_id", counter}}}};
  return compact(request);
}

}  // namespace

void EngineModel::documentCollections(QString database,
                                      std::function<void(std::vector<kit::DocumentCollection>)> done) {
  // Only a database already in the list is asked, because naming an unknown one to this computer's
  // engine would create it. The caller gets the same empty list for a refusal here as for a failed
  // query.
  if (!engine_ || remoteTarget_ || !databases_.contains(database)) return done({});
  engine_->query("g.V().groupCount().by(label)", database.toStdString(),
                 onGui<std::string>([done = std::move(done)](kit::Result<std::string> reply) {
                   if (!reply) return done({});
                   done(kit::DocumentCollection::collections(*reply));
                 }));
}

// Gremlin's range leaves out its upper bound, so the page holds the rows from offset up to but not
// including offset + kDocumentPageSize, and the next page can start exactly there. Gives nullopt
// when no quoted literal can be made of the collection name.
std::optional<QString> EngineModel::documentPageScript(const QString& collection, std::int64_t offset) {
  const auto literal = kit::chooseQuotedLiteral(collection.toStdString());
  if (!literal) return std::nullopt;
  return QStringLiteral("g.V().hasLabel(%1).range(%2,%3).elementMap()")
      .arg(QString::fromStdString(*literal))
      .arg(offset)
      .arg(offset + kDocumentPageSize);
}

void EngineModel::documentPage(QString collection, std::int64_t offset, QString database,
                               std::function<void(std::vector<kit::DocumentSummary>)> done) {
  const auto script = documentPageScript(collection, offset);
  if (!script || !engine_ || remoteTarget_ || !databases_.contains(database)) return done({});
  engine_->query(script->toStdString(), database.toStdString(),
                 onGui<std::string>([done = std::move(done)](kit::Result<std::string> reply) {
                   if (!reply) return done({});
                   done(kit::DocumentSummary::summaries(*reply));
                 }));
}

// Looks a document up in up to three chained calls: by the whole id, then for the vertex's label,
// then by that label and the counter in the id's low 48 bits. For example, 844424930131973 is 3 *
// 2^48 + 5, so the last call asks for number 5.
void EngineModel::document(std::int64_t id, QString database, std::function<void(kit::Result<std::string>)> done) {
  if (!engine_ || remoteTarget_) return done(std::unexpected(kit::Error::closed()));
  // The later steps use this copy, so the whole chain asks one engine even if engine_ changes in
  // between.
  auto engine = engine_;
  const auto notFound = [id] { return std::unexpected(kit::Error::documentFailed(fmt::format("No document has the id {}", id))); };
  engine->document(
      fmt::format(R"({{"op":"retrieve","id":{}}})", id), database.toStdString(),
      onGui<std::string>([this, engine, id, database, notFound, done = std::move(done)](auto first) mutable {
        // An error falls through to the second lookup just as a missing document does; the first
        // error itself is not reported.
        if (first && !kit::DocumentText::isMissing(*first)) return done(std::move(*first));
        // Not found by its id: ask by its collection and per-label counter.
        engine->query(
            fmt::format("g.V({}).label()", id), database.toStdString(),
            onGui<std::string>([this, engine, id, database, notFound, done = std::move(done)](auto label) mutable {
              if (!label) return done(std::unexpected(label.error()));
              const auto name = trimmedLabel(*label);
              if (name.empty()) return done(notFound());
              engine->document(byCounter(name, id & kCounterMask), database.toStdString(),
                               onGui<std::string>([notFound, done = std::move(done)](auto second) mutable {
                                 if (!second || kit::DocumentText::isMissing(*second)) return done(notFound());
                                 done(std::move(*second));
                               }));
            }));
      }));
}

// Tries the number in one collection at a time, in list order, and the first hit wins. Each reply
// that is an error or a miss calls this again with a shorter list, which ends the recursion. With
// number 7 and collections A and B it asks A, then B, then for the whole id 7.
void EngineModel::documentByNumber(std::int64_t number, QStringList collections, QString database,
                                   std::function<void(kit::Result<std::string>)> done) {
  if (!engine_ || remoteTarget_) return done(std::unexpected(kit::Error::closed()));
  // A number outside 1 to 2^48 - 1 cannot be a per-label counter, so it is taken as a whole id at
  // once.
  if (number < 1 || number > kCounterMask || collections.isEmpty())
    return document(number, std::move(database), std::move(done));
  const QString collection = collections.takeFirst();
  engine_->document(byCounter(collection.toStdString(), number), database.toStdString(),
                    onGui<std::string>([this, number, collections = std::move(collections), database,
                                        done = std::move(done)](kit::Result<std::string> reply) mutable {
                      if (reply && !kit::DocumentText::isMissing(*reply)) return done(std::move(*reply));
                      documentByNumber(number, std::move(collections), std::move(database), std::move(done));
                    }));
}

void EngineModel::documentRow(QString collection, std::int64_t number, QString database,
                              std::function<void(std::optional<DocumentRow>)> done) {
  const auto literal = kit::chooseQuotedLiteral(collection.toStdString());
  if (!literal || !engine_ || remoteTarget_ || !databases_.contains(database) || number < 0) return done(std::nullopt);
  // The collection's ids in the order its pages list them. A store that
  // numbers its documents gives the vertices of a collection one label part
  // above the counter: any of them tells it. A collection larger than a
  // query may hold gives none.
  engine_->query(fmt::format("g.V().hasLabel({}).id()", *literal), database.toStdString(),
                 onGui<std::string>([number, done = std::move(done)](kit::Result<std::string> answer) {
                   // Parsing without exceptions turns malformed text into a discarded value, which
                   // the array check below refuses along with a failed query.
                   const auto json = answer ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json();
                   if (!json.is_array() || json.empty() || !json.front().is_number_integer()) return done(std::nullopt);
                   const auto first = json.front().get<std::int64_t>();
                   // Joins the label part of any id in the collection to the wanted counter: with
                   // a first id of 3 * 2^48 + 1 and number 5 this gives 3 * 2^48 + 5. A number
                   // above the mask is already a whole id and is used as it is.
                   const std::int64_t id = number <= kCounterMask ? (first & ~kCounterMask) | number : number;
                   // The composed id counts only if the collection really lists it. The row is its
                   // zero-based position, and entries that are not integers still take up a place.
                   for (std::size_t index = 0; index < json.size(); ++index)
                     if (json[index].is_number_integer() && json[index].get<std::int64_t>() == id)
                       return done(DocumentRow{id, static_cast<std::int64_t>(index)});
                   done(std::nullopt);
                 }));
}

// Finds a document by a key's value. The value goes out as a JSON string even when it looks like a
// number. An engine error is passed on unchanged, while a missing document becomes an error naming
// the key and value.
void EngineModel::document(QString key, QString value, QString database,
                           std::function<void(kit::Result<std::string>)> done) {
  if (!engine_ || remoteTarget_) return done(std::unexpected(kit::Error::closed()));
  const nlohmann::json request{{"op", "retrieve"}, {"key", key.toStdString()}, {"value", value.toStdString()}};
  engine_->document(compact(request), database.toStdString(),
                    onGui<std::string>([key, value, done = std::move(done)](kit::Result<std::string> reply) {
                      if (!reply) return done(std::unexpected(reply.error()));
                      if (kit::DocumentText::isMissing(*reply))
                        return done(std::unexpected(kit::Error::documentFailed(
                            fmt::format("No document has {} = {}", key.toStdString(), value.toStdString()))));
                      done(std::move(*reply));
                    }));
}

}  // namespace ostrel::app
