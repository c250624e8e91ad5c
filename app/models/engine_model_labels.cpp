// EngineModel: label counts with their cache, label schemas, named reads.
#include <nlohmann/json.hpp>

#include <QElapsedTimer>

#include <algorithm>

#include "app/models/engine_log.h"
#include "app/models/engine_model.h"
#include "kit/graph/graph_data.h"
#include "kit/text/gremlin_literal.h"

namespace ostrel::app {
namespace {

const char* kindText(EngineModel::ElementKind kind) { return kind == EngineModel::ElementKind::vertex ? "V" : "E"; }

// The prefix keeps a vertex label and an edge label of the same name apart in one map: "knows"
// becomes "vertex:knows" or "edge:knows".
std::string schemaKey(kit::LabelSchema::Kind kind, const QString& label) {
  return (kind == kit::LabelSchema::Kind::vertex ? "vertex:" : "edge:") + label.toStdString();
}

// A JSON number as an integer; a fraction is cut off.
std::int64_t integerOf(const nlohmann::json& number) {
  // Integers skip the detour through double, which would round counts above 2^53. The value must
  // be a number, as get throws on other types; callers test is_number first.
  return number.is_number_integer() ? number.get<std::int64_t>() : static_cast<std::int64_t>(number.get<double>());
}

}  // namespace

void EngineModel::answer(QString operation, QString query, QString database,
                         std::function<void(std::optional<std::string>)> done) {
  auto connection = connectionFor(database);
  if (!connection) return done(std::nullopt);
  answerOn(std::move(connection), std::move(operation), std::move(query), std::move(database), std::move(done));
}

// Logs a failure with its operation name before passing on an empty answer, so callers need no log
// line of their own. The operation name is used for nothing else.
void EngineModel::answerOn(std::shared_ptr<kit::GraphConnection> connection, QString operation, QString query,
                           QString database, std::function<void(std::optional<std::string>)> done) {
  connection->query(query.toStdString(), database.toStdString(),
                    onGui<std::string>([operation, database, done = std::move(done)](auto reply) {
                      if (!reply) {
                        qCCritical(engineLog, "%s failed on %s: %s", qUtf8Printable(operation),
                                   qUtf8Printable(database), reply.error().describe().c_str());
                        return done(std::nullopt);
                      }
                      done(std::move(*reply));
                    }));
}

void EngineModel::total(ElementKind kind, QString database, std::function<void(std::optional<std::int64_t>)> done) {
  answer(QStringLiteral("%1 total").arg(kindText(kind)), QStringLiteral("g.%1().count()").arg(kindText(kind)), database,
         [done = std::move(done)](std::optional<std::string> reply) {
           if (!reply) return done(std::nullopt);
           // Parsing without exceptions turns bad text into a discarded value, which is neither an
           // array nor a number and so ends as no total.
           auto json = nlohmann::json::parse(*reply, nullptr, false);
           // The count may come bare or wrapped in a list: 42 and [42] both give 42, while []
           // stays an array and gives no total.
           if (json.is_array() && !json.empty()) json = json.front();
           if (!json.is_number()) return done(std::nullopt);
           done(integerOf(json));
         });
}

bool EngineModel::labelCountOrder(const LabelCount& a, const LabelCount& b) {
  if (a.count != b.count) return a.count > b.count;
  // Compares whole code points. Plain QString order goes by UTF-16 units, where U+1F600 starts
  // with D83D and would sort before U+FF21; here it sorts after. Equal counts thus have one fixed
  // order.
  return a.label.toUcs4() < b.label.toUcs4();
}

void EngineModel::countLabels(ElementKind kind, QString database, std::function<void(LabelCountsOutcome)> done) {
  auto timer = std::make_shared<QElapsedTimer>();
  timer->start();
  // Every way out goes through finish, so refusals and failures are timed and logged as well as
  // full scans. The timer is shared because the answer arrives after this function has returned.
  auto finish = [kind, database, timer, done = std::move(done)](LabelCountsOutcome outcome) {
    qCInfo(engineLog, "label counts (%s) scanned %s in %.3fs", kindText(kind), qUtf8Printable(database),
           static_cast<double>(timer->nsecsElapsed()) / 1e9);
    done(std::move(outcome));
  };
  auto connection = this->connection();
  if (!connection) {
    qCCritical(engineLog, "label counts: no connection (database %s)", qUtf8Printable(database));
    return finish({{}, QString::fromUtf8(kit::FailureMessage::noConnection)});
  }
  // Must stay ahead of the query, since naming an unlisted database in a count can create it.
  if (!databases_.contains(database)) {
    qCCritical(engineLog, "label counts: database %s is not in the list of databases %s", qUtf8Printable(database),
               qUtf8Printable(databases_.join(',')));
    return finish({{}, QString::fromStdString(kit::FailureMessage::unknownDatabase(database.toStdString()))});
  }
  connection->query(
      QStringLiteral("g.%1().groupCount().by(label)").arg(kindText(kind)).toStdString(), database.toStdString(),
      onGui<std::string>([kind, database, finish = std::move(finish)](auto reply) {
        if (!reply) {
          qCCritical(engineLog, "label counts (%s) failed on %s: %s", kindText(kind), qUtf8Printable(database),
                     reply.error().describe().c_str());
          return finish(
              {{}, QString::fromStdString(kit::FailureMessage::describe(reply.error(), database.toStdString()))});
        }
        const auto json = nlohmann::json::parse(*reply, nullptr, false);
        // The answer has to be one object of label to count, such as {"person": 3}. An empty
        // object is a valid answer with no labels, not a failure.
        if (!json.is_object()) {
          qCCritical(engineLog, "label counts: unreadable answer for %s", qUtf8Printable(database));
          return finish({{}, QString::fromStdString(kit::FailureMessage::unreadableAnswer(database.toStdString()))});
        }
        LabelCountsOutcome outcome;
        for (const auto& [label, count] : json.items()) {
          // One odd entry is left out without spoiling the rest.
          if (!count.is_number()) continue;
          outcome.counts.push_back({QString::fromStdString(label), integerOf(count)});
        }
        std::sort(outcome.counts.begin(), outcome.counts.end(), labelCountOrder);
        qCInfo(engineLog, "label counts (%s): %lld labels in %s", kindText(kind),
               static_cast<long long>(outcome.counts.size()), qUtf8Printable(database));
        finish(std::move(outcome));
      }));
}

// Reads both totals first, whichever kind is asked for, and uses them as the fingerprint of the
// cached counts; the full scan by label runs only when the cache can't answer. Nothing but the
// totals is compared here, while invalidateLabelCache drops an entry whatever its totals are.
void EngineModel::labelCounts(ElementKind kind, QString database, std::function<void(LabelCountsOutcome)> done) {
  // An unlisted name is refused before the totals are read too: on this
  // computer's engine a count would make the database.
  if (!databases_.contains(database)) return countLabels(kind, database, std::move(done));
  const QString key = labelCacheKey(database);
  total(ElementKind::vertex, database, [this, kind, database, key, done = std::move(done)](auto vertices) mutable {
    // Without a total there is nothing to check the cache against, so the labels are counted
    // directly and the result is not stored.
    if (!vertices) return countLabels(kind, database, std::move(done));
    total(ElementKind::edge, database, [this, kind, database, key, vertices, done](auto edges) mutable {
      if (!edges) return countLabels(kind, database, std::move(done));
      const Totals totals{*vertices, *edges};
      auto entry = labelCache_.find(key);
      // An entry with matching totals may hold only the other kind. With 10 vertices and 20 edges
      // unchanged and just the vertex counts cached, a request for edges keeps the entry, scans,
      // and stores its result beside them.
      if (entry != labelCache_.end() && entry->second.totals == totals) {
        const auto& cached = kind == ElementKind::vertex ? entry->second.vertex : entry->second.edge;
        if (cached) {
          qCInfo(engineLog, "label counts (%s): cached for %s", kindText(kind), qUtf8Printable(database));
          return done(*cached);
        }
      } else {
        // New totals: the counts and the schemas of the old entry are stale.
        labelCache_.insert_or_assign(key, LabelCache{totals, {}, {}, {}});
      }
      countLabels(kind, database, [this, kind, key, done](LabelCountsOutcome outcome) {
        // Stored only into the entry that exists now; never created here.
        auto entry = labelCache_.find(key);
        // A failure is not stored, so the next request tries again. The entry is looked up afresh
        // because it may have been erased or replaced during the scan.
        if (!outcome.failure && entry != labelCache_.end())
          (kind == ElementKind::vertex ? entry->second.vertex : entry->second.edge) = outcome;
        done(std::move(outcome));
      });
    });
  });
}

std::optional<QString> EngineModel::hasLabelScript(ElementKind kind, const QString& label) {
  const auto literal = kit::chooseQuotedLiteral(label.toStdString());
  // A label for which no quoted literal can be chosen gets no script at all, rather than one with
  // the label pasted in raw.
  if (!literal) return std::nullopt;
  // Both values go into a single arg call, which fills the places in one pass, so a label that
  // itself contains %1 is left as it is.
  return QStringLiteral("g.%1().hasLabel(%2)").arg(kindText(kind), QString::fromStdString(*literal));
}

// A vertex schema takes one query. An edge schema takes a second one, because the sampled edges
// give the ids of their end vertices and the labels of those have to be looked up before the
// schema is built.
void EngineModel::sampleSchema(QString label, kit::LabelSchema::Kind kind, QString database,
                               std::function<void(std::optional<kit::LabelSchema>)> done) {
  auto timer = std::make_shared<QElapsedTimer>();
  timer->start();
  const bool vertex = kind == kit::LabelSchema::Kind::vertex;
  auto finish = [label, vertex, timer, done = std::move(done)](std::optional<kit::LabelSchema> schema) {
    qCInfo(engineLog, "schema %s %s read in %.3fs", vertex ? "vertex" : "edge", qUtf8Printable(label),
           static_cast<double>(timer->nsecsElapsed()) / 1e9);
    done(std::move(schema));
  };
  const auto filter = hasLabelScript(vertex ? ElementKind::vertex : ElementKind::edge, label);
  if (!filter || !connection() || !databases_.contains(database)) return finish(std::nullopt);
  // arg applies to the right-hand literal alone, so a percent sign in the label is never taken for
  // a place to fill.
  const QString query = *filter + QStringLiteral(".limit(%1).elementMap()").arg(kSchemaSampleSize);
  answer(QStringLiteral("schema sample"), query, database,
         [this, label, kind, vertex, database, finish](std::optional<std::string> sample) mutable {
           if (!sample) return finish(std::nullopt);
           const auto ids = vertex ? std::vector<std::int64_t>{} : kit::LabelSchema::endIds(*sample);
           // Keeps its own copy of the sample, since the labels of the ends may arrive in a later
           // callback.
           auto build = [label, kind, sample = *sample, finish](std::unordered_map<std::int64_t, std::string> ends) {
             finish(kit::LabelSchema::sampled(label.toStdString(), kind, sample, ends));
           };
           // Taken for vertices and for edge samples that yield no end ids; going on would send
           // g.V() with no ids and read every vertex.
           if (ids.empty()) return build({});
           QStringList idTexts;
           for (const auto id : ids) idTexts.append(QString::number(id));
           answer(QStringLiteral("schema ends"), QStringLiteral("g.V(%1).elementMap()").arg(idTexts.join(',')),
                  database, [build](std::optional<std::string> ends) {
                    std::unordered_map<std::int64_t, std::string> labels;
                    // If the ends can't be read, the schema is still built from the sample, just
                    // without their labels.
                    if (ends) {
                      if (const auto graph = kit::GraphData::fromJson(*ends)) {
                        for (const auto& node : graph->nodes()) labels.emplace(node.id, node.label);
                      }
                    }
                    build(std::move(labels));
                  });
         });
}

void EngineModel::schema(QString label, kit::LabelSchema::Kind kind, QString database,
                         std::function<void(std::optional<kit::LabelSchema>)> done) {
  const QString key = labelCacheKey(database);
  const std::string schemaName = schemaKey(kind, label);
  // A cached schema is returned without checking the totals. It goes stale only through
  // labelCounts finding new totals or through one of the invalidate calls below.
  if (const auto entry = labelCache_.find(key); entry != labelCache_.end()) {
    if (const auto found = entry->second.schemas.find(schemaName); found != entry->second.schemas.end())
      return done(found->second);
  }
  sampleSchema(label, kind, database, [this, key, schemaName, done = std::move(done)](auto schema) {
    if (schema) {
      // Entries are made by labelCounts alone, so a schema read before the first label count of a
      // database is returned but not kept. A failed read is not kept either.
      if (const auto entry = labelCache_.find(key); entry != labelCache_.end())
        entry->second.schemas.insert_or_assign(schemaName, *schema);
    }
    done(std::move(schema));
  });
}

// Drops the schemas but keeps the label counts and totals. The signal goes out even if nothing was
// cached, so listeners that hold a schema themselves still hear of it.
void EngineModel::invalidateSchemas(const QString& database) {
  if (const auto entry = labelCache_.find(labelCacheKey(database)); entry != labelCache_.end())
    entry->second.schemas.clear();
  emit schemasInvalidated(database);
}

// Drops counts, totals and schemas together, and unlike invalidateSchemas emits nothing.
void EngineModel::invalidateLabelCache(const QString& database) { labelCache_.erase(labelCacheKey(database)); }

// Only looks; it never starts a count. The pointer leads into the cache itself, so don't hold it
// across calls that may erase or replace the entry.
const EngineModel::LabelCache* EngineModel::labelCacheEntry(const QString& database) const {
  const auto entry = labelCache_.find(labelCacheKey(database));
  return entry == labelCache_.end() ? nullptr : &entry->second;
}

}  // namespace ostrel::app
