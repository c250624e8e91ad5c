// EngineModel: label samples as graphs, indexed keys, and the colour slot
// book that keeps a label's colour across launches.
#include <nlohmann/json.hpp>

#include "app/models/engine_log.h"
#include "app/models/engine_model.h"

namespace ostrel::app {
namespace {

constexpr std::string_view kLabelSlotBookKey = "labelSlotBook";

}  // namespace

void EngineModel::indexedKeys(QString database, std::function<void(std::set<QString>)> done) {
  // A database that is not in the current list gets an empty set without any request. A failed
  // read below gives the same empty set.
  if (!databases_.contains(database)) return done({});
  indexes(database, [done = std::move(done)](kit::Result<std::vector<kit::IndexEntry>> entries) {
    std::set<QString> keys;
    if (entries)
      for (const auto& entry : *entries) keys.insert(QString::fromStdString(entry.id()));
    done(std::move(keys));
  });
}

void EngineModel::sample(ElementKind kind, QString label, std::int64_t limit, QString database,
                         std::function<void(std::optional<kit::GraphData>)> done) {
  const auto base = hasLabelScript(kind, label);
  // No script for the label, no connection or an unlisted database all end in no graph, before
  // anything is sent.
  if (!base || !connection() || !databases_.contains(database)) return done(std::nullopt);
  const bool vertices = kind == ElementKind::vertex;
  // Edges come back as plain edge values; completion reads their ends.
  const QString script = *base + QStringLiteral(".limit(%1)").arg(limit) +
                         (vertices ? QStringLiteral(".elementMap()") : QString());
  // With a limit of 30, a vertex script ends in .limit(30).elementMap() and an edge script in
  // .limit(30).
  answer(vertices ? QStringLiteral("vertex sample") : QStringLiteral("edge sample"), script, database,
         [this, database, done = std::move(done)](std::optional<std::string> reply) mutable {
           if (!reply) return done(std::nullopt);
           // done is handed on here, so from this point it is graph() that reports the outcome.
           graph(std::move(*reply), database, std::move(done));
         });
}

void EngineModel::vertexSample(QString label, std::int64_t limit, QString database,
                               std::function<void(std::optional<kit::GraphData>)> done) {
  sample(ElementKind::vertex, std::move(label), limit, std::move(database), std::move(done));
}

void EngineModel::edgeSample(QString label, std::int64_t limit, QString database,
                             std::function<void(std::optional<kit::GraphData>)> done) {
  sample(ElementKind::edge, std::move(label), limit, std::move(database), std::move(done));
}

void EngineModel::loadLabelSlotBook() {
  const auto stored = settings_.value(kLabelSlotBookKey);
  if (!stored) return;
  const auto* data = std::get_if<kit::SettingsData>(&*stored);
  if (!data) return;
  // Exceptions are off, so damaged text gives a discarded value, fails the object test below and
  // leaves the book as it was.
  const auto json = nlohmann::json::parse(data->bytes.begin(), data->bytes.end(), nullptr, false);
  if (!json.is_object()) return;
  for (const auto& [book, slotMap] : json.items()) {
    if (!slotMap.is_object()) continue;
    kit::ColorSlots map;
    // A slot that is not an integer is skipped alone; the other labels of the same book still
    // load.
    for (const auto& [label, slot] : slotMap.items())
      if (slot.is_number_integer()) map[label] = slot.get<std::int64_t>();
    labelSlotBook_[book] = std::move(map);
  }
}

kit::ColorSlots EngineModel::assignLabelSlots(const std::vector<std::string>& labels, const QString& database) {
  // The key joins the server and the database, as in "local/movies", so databases of one name on
  // two servers keep separate colours.
  const std::string book =
      (remoteTarget_ ? remoteTarget_->toString(QUuid::WithoutBraces).toUpper() : QStringLiteral("local")).toStdString() +
      "/" + database.toStdString();
  const auto found = labelSlotBook_.find(book);
  const kit::ColorSlots existing = found == labelSlotBook_.end() ? kit::ColorSlots{} : found->second;
  auto slotMap = kit::GraphData::colorIndicesFor(labels, existing, kPaletteSize);
  // Nothing new was assigned, so the settings are not written again.
  if (slotMap == existing) return slotMap;
  // Memory is updated before the text is made, so the new slots hold for this run even when dump()
  // throws below.
  labelSlotBook_[book] = slotMap;
  nlohmann::json json = nlohmann::json::object();
  // All books share one settings key, so the whole book is written out each time and not just the
  // changed part.
  for (const auto& [key, map] : labelSlotBook_) {
    auto& entry = json[key] = nlohmann::json::object();
    for (const auto& [label, slot] : map) entry[label] = slot;
  }
  std::string text;
  try {
    text = json.dump();
  } catch (const nlohmann::json::exception&) {
    // A label that is not UTF-8: the slotMap hold for this run only.
    qCWarning(engineLog, "label slotMap of %s could not be stored", qUtf8Printable(database));
    return slotMap;
  }
  settings_.setValue(kLabelSlotBookKey, kit::SettingsData{{text.begin(), text.end()}});
  return slotMap;
}

}  // namespace ostrel::app
