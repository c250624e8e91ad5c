/*
 * Keeps the unfolded labels and their sampled schemas, and builds the small widgets that show
 * them. A press on the chevron goes to toggle, which changes the unfolded set and, when unfolding,
 * starts a load; the engine's answers are written back through the setters. Each real change emits
 * one signal without details, upon which chevrons and rows read the browser again, so nothing is
 * pushed to a single row. A reload empties the caches and chains the loads, each starting from the
 * previous one's completion callback.
 */
#include "app/views/graph/schema_browser.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/models/engine_model.h"

namespace ostrel::app {

SchemaBrowser::SchemaBrowser(QObject* parent) : QObject(parent) {}

// The kind is part of the key, so a vertex label and an edge label of the same name are kept
// apart. reloadFrom takes this form to pieces again, so the two must change together.
QString SchemaBrowser::labelKey(Kind kind, const QString& label) {
  return QString::fromLatin1(kit::rawValue(kind)) + QLatin1Char(':') + label;
}

QString SchemaBrowser::indexKey(Kind kind, const QString& propertyKey) {
  return QString::fromLatin1(kit::rawValue(kind)) + QLatin1Char('.') + propertyKey;
}

void SchemaBrowser::setExpanded(std::set<QString> expanded) {
  if (expanded_ == expanded) return;
  expanded_ = std::move(expanded);
  emit changed();
}

void SchemaBrowser::setSchemas(std::map<QString, kit::LabelSchema> schemas) {
  if (schemas_ == schemas) return;
  schemas_ = std::move(schemas);
  emit changed();
}

void SchemaBrowser::setLoading(std::set<QString> loading) {
  if (loading_ == loading) return;
  loading_ = std::move(loading);
  emit changed();
}

void SchemaBrowser::setIndexedKeys(std::set<QString> keys) {
  if (indexedKeys_ == keys) return;
  indexedKeys_ = std::move(keys);
  emit changed();
}

void SchemaBrowser::toggle(Kind kind, const QString& label, const QString& database, EngineModel& model) {
  const QString key = labelKey(kind, label);
  auto expanded = expanded_;
  // erase returns 1 if the label was unfolded, and folding then ends here. A load already running
  // is not cancelled; its result is still stored.
  if (expanded.erase(key)) return setExpanded(std::move(expanded));
  expanded.insert(key);
  setExpanded(std::move(expanded));
  load(kind, label, database, model);
}

void SchemaBrowser::load(Kind kind, const QString& label, const QString& database, EngineModel& model,
                         std::function<void()> done) {
  const QString key = labelKey(kind, label);
  // A loaded or loading label calls done at once, without a new query. reloadFrom needs that call
  // to move on to its next key.
  if (schemas_.contains(key) || loading_.contains(key)) {
    if (done) done();
    return;
  }
  auto loading = loading_;
  loading.insert(key);
  // The label is marked before the first request goes out, so a second load of it stops at the
  // check above while the indexed keys are still being fetched.
  setLoading(std::move(loading));
  QPointer<SchemaBrowser> self(this);
  // The browser may be destroyed before an answer arrives, hence the guarded pointer; done is then
  // dropped. The model is held by plain reference and has to outlive the index request.
  auto readSchema = [self, key, kind, label, database, &model, done = std::move(done)]() mutable {
    if (!self) return;
    model.schema(label, kind, database, [self, key, done = std::move(done)](std::optional<kit::LabelSchema> schema) {
      if (!self) return;
      auto schemas = self->schemas_;
      if (schema) schemas[key] = std::move(*schema);
      else schemas.erase(key);
      // The schema is stored before the loading mark goes. In the reverse order the rows would be
      // rebuilt with neither present and briefly show the failure text. After a failed read the
      // key is in neither set, so a later load asks again.
      self->setSchemas(std::move(schemas));
      auto loading = self->loading_;
      loading.erase(key);
      self->setLoading(std::move(loading));
      if (done) done();
    });
  };
  // An empty set counts as not yet known, so a database without indexes is asked again at each
  // load.
  if (!indexedKeys_.empty()) return readSchema();
  model.indexedKeys(database, [self, readSchema = std::move(readSchema)](std::set<QString> keys) mutable {
    if (!self) return;
    self->setIndexedKeys(std::move(keys));
    readSchema();
  });
}

void SchemaBrowser::reload(const QString& database, EngineModel& model, std::function<void()> done) {
  setSchemas({});
  setIndexedKeys({});
  // The keys are a snapshot: labels folded or unfolded during the reload do not change its list.
  // Running one at a time lets later labels reuse the indexed keys that the first one fetched.
  reloadFrom(std::vector<QString>(expanded_.begin(), expanded_.end()), 0, database, model, std::move(done));
}

void SchemaBrowser::reloadFrom(std::vector<QString> keys, std::size_t index, QString database, EngineModel& model,
                               std::function<void()> done) {
  for (; index < keys.size(); ++index) {
    const QString& key = keys[index];
    const auto colon = key.indexOf(QLatin1Char(':'));
    // Splits at the first colon, so "edge:a:b" gives the kind "edge" and the label "a:b". A key
    // with no colon, nothing before it or nothing after it ("vertex:") is skipped.
    if (colon <= 0 || colon == key.size() - 1) continue;
    const auto kind = kit::labelSchemaKindFromRawValue(key.left(colon).toStdString());
    if (!kind) continue;
    QPointer<SchemaBrowser> self(this);
    load(*kind, key.mid(colon + 1), database, model,
         [self, keys = std::move(keys), index, database, &model, done = std::move(done)]() mutable {
           if (self) self->reloadFrom(std::move(keys), index + 1, std::move(database), model, std::move(done));
         });
    return;
  }
  if (done) done();
}

SchemaChevron::SchemaChevron(SchemaBrowser& browser, SchemaBrowser::Kind kind, QString label, QString database,
                             EngineModel& model, QWidget* parent)
    : QToolButton(parent), browser_(browser), kind_(kind), label_(std::move(label)) {
  setAutoRaise(true);
  setFixedWidth(16);
  // The database is fixed when the button is made; showing another one takes a new chevron.
  connect(this, &QToolButton::clicked, this,
          [this, database = std::move(database), &model] { browser_.toggle(kind_, label_, database, model); });
  connect(&browser_, &SchemaBrowser::changed, this, &SchemaChevron::refresh);
  refresh();
}

void SchemaChevron::refresh() {
  const bool open = browser_.expanded().contains(SchemaBrowser::labelKey(kind_, label_));
  setText(open ? QStringLiteral("\u25BE") : QStringLiteral("\u25B8"));
  setAccessibleName(open ? tr("Hide properties of %1").arg(label_) : tr("Show properties of %1").arg(label_));
  setToolTip(accessibleName());
}

SchemaRows::SchemaRows(SchemaBrowser& browser, SchemaBrowser::Kind kind, QString label, int indent, QWidget* parent)
    : QWidget(parent), browser_(browser), kind_(kind), label_(std::move(label)), indent_(indent) {
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(indent_, 0, 0, 0);
  rows_->setSpacing(2);
  connect(&browser_, &SchemaBrowser::changed, this, &SchemaRows::rebuild);
  rebuild();
}

void SchemaRows::rebuild() {
  // takeAt hands over the layout item but leaves its widget a child of this one, so both are
  // deleted here; otherwise old rows would stay behind the new ones.
  while (auto* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item->layout();
    delete item;
  }
  QFont caption = font();
  caption.setPointSizeF(caption.pointSizeF() * 0.9);
  auto secondary = [&](const QString& text) {
    auto* label = new QLabel(text, this);
    label->setFont(caption);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
  };
  const QString key = SchemaBrowser::labelKey(kind_, label_);
  const auto found = browser_.schemas().find(key);
  if (found == browser_.schemas().end()) {
    if (browser_.loading().contains(key)) {
      auto* busy = new QProgressBar(this);
      // An empty range makes the bar an endless busy indicator.
      busy->setRange(0, 0);
      busy->setTextVisible(false);
      busy->setFixedSize(40, 6);
      rows_->addWidget(busy);
    } else {
      rows_->addWidget(secondary(tr("Could not read the properties")));
    }
    return;
  }
  const kit::LabelSchema& schema = found->second;
  if (schema.properties.empty()) rows_->addWidget(secondary(tr("No properties")));
  const QLocale locale;
  const std::int64_t n = schema.sampleCount();
  for (const auto& property : schema.properties) {
    const QString name = QString::fromStdString(property.key);
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(new QLabel(name, row));
    if (browser_.indexedKeys().contains(SchemaBrowser::indexKey(kind_, name))) {
      auto* bolt = secondary(QStringLiteral("\u26A1"));
      bolt->setObjectName(QStringLiteral("indexed"));
      bolt->setToolTip(tr("Indexed"));
      line->addWidget(bolt);
    }
    line->addStretch(1);
    line->addWidget(secondary(QString::fromStdString(property.typeSummary())));
    // An empty sample gives 0 instead of a division by zero. With 37 of 120 the share is 0.308,
    // shown as 31 percent.
    const double share = n > 0 ? static_cast<double>(property.present) / static_cast<double>(n) : 0.0;
    auto* percent = secondary(locale.toString(qRound(share * 100)) + locale.percent());
    percent->setMinimumWidth(34);
    percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(percent);
    // The name is filled in last, so a property key that itself contains "%1" is not taken for a
    // placeholder.
    row->setToolTip(tr("%1 of %2 sampled have %3").arg(property.present).arg(n).arg(name));
    row->setAccessibleName(name);
    rows_->addWidget(row);
  }
  for (const auto& connection : schema.connections)
    rows_->addWidget(secondary(QStringLiteral("\u21B3 %1 \u2192 %2")
                                   .arg(QString::fromStdString(connection.from), QString::fromStdString(connection.to))));
  if (n >= 1) {
    auto* sample = secondary(tr("From a sample of %1").arg(n));
    rows_->addWidget(sample);
  }
}

QStringList SchemaRows::texts() const {
  QStringList texts;
  for (int i = 0; i < rows_->count(); ++i) {
    QWidget* widget = rows_->itemAt(i)->widget();
    if (!widget) continue;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      texts << label->text();
      continue;
    }
    QStringList parts;
    // Adding the labels to the row's layout made them its direct children, in order from left to
    // right. The busy bar has none and yields an empty text.
    for (auto* label : widget->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) parts << label->text();
    texts << parts.join(QLatin1Char(' '));
  }
  return texts;
}

// One entry per row widget, empty where no tip was set, so the indexes match those of texts.
QStringList SchemaRows::toolTips() const {
  QStringList tips;
  for (int i = 0; i < rows_->count(); ++i)
    if (QWidget* widget = rows_->itemAt(i)->widget()) tips << widget->toolTip();
  return tips;
}

}  // namespace ostrel::app
