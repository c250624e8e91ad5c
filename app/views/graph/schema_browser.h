#pragma once
// Unfolding a vertex or edge label to see what its elements look like:
// each property key with the share of the sample that carries it, the value
// types seen and whether the key is indexed; for an edge label, the vertex
// labels it connects. SchemaBrowser remembers which labels are unfolded and
// what was loaded for them; SchemaChevron is the disclosure button beside a
// label and SchemaRows the rows under an unfolded one. The hosts (the
// explore view, the graph view's legend) draw the list of labels
// themselves and keep one browser each.
//
// A label is queried at most once until a reload: folding keeps what was
// loaded, and a second load of a label is refused while one runs. GUI
// thread only.

#include <QObject>
#include <QToolButton>
#include <QWidget>

#include <map>
#include <set>

#include "kit/graph/label_schema.h"

class QVBoxLayout;

namespace ostrel::app {

class EngineModel;

class SchemaBrowser : public QObject {
  Q_OBJECT
 public:
  using Kind = kit::LabelSchema::Kind;
  explicit SchemaBrowser(QObject* parent = nullptr);

  // "vertex:<label>" or "edge:<label>".
  static QString labelKey(Kind kind, const QString& label);
  // "vertex.<key>" or "edge.<key>", as the engine model lists indexes.
  static QString indexKey(Kind kind, const QString& propertyKey);

  const std::set<QString>& expanded() const { return expanded_; }
  const std::map<QString, kit::LabelSchema>& schemas() const { return schemas_; }
  const std::set<QString>& loading() const { return loading_; }
  const std::set<QString>& indexedKeys() const { return indexedKeys_; }
  // Each notifies (changed) only when the value differs; a host resets the
  // browser by setting all four empty.
  void setExpanded(std::set<QString> expanded);
  void setSchemas(std::map<QString, kit::LabelSchema> schemas);
  void setLoading(std::set<QString> loading);
  void setIndexedKeys(std::set<QString> keys);

  // Folds an unfolded label (what was loaded stays); unfolds a folded one
  // and starts loading it.
  void toggle(Kind kind, const QString& label, const QString& database, EngineModel& model);
  // Loads one label's schema (and the indexed keys while none are known);
  // nothing when it is loaded or loading. `done` runs when it has finished.
  void load(Kind kind, const QString& label, const QString& database, EngineModel& model,
            std::function<void()> done = {});
  // Forgets what was loaded and loads every unfolded label again, one after
  // another; keys of another form are skipped.
  void reload(const QString& database, EngineModel& model, std::function<void()> done = {});

 signals:
  void changed();

 private:
  void reloadFrom(std::vector<QString> keys, std::size_t index, QString database, EngineModel& model,
                  std::function<void()> done);

  std::set<QString> expanded_;
  std::map<QString, kit::LabelSchema> schemas_;
  std::set<QString> loading_;
  std::set<QString> indexedKeys_;
};

// "▸" folded, "▾" unfolded; pressing it toggles the label.
class SchemaChevron : public QToolButton {
  Q_OBJECT
 public:
  SchemaChevron(SchemaBrowser& browser, SchemaBrowser::Kind kind, QString label, QString database, EngineModel& model,
                QWidget* parent = nullptr);

 private:
  void refresh();
  SchemaBrowser& browser_;
  SchemaBrowser::Kind kind_;
  QString label_;
};

// The rows under an unfolded label, indented by `indent` pixels: one per
// property (key, index mark, types, share), one per connection, then the
// sample size; a busy line while loading; "Could not read the properties"
// after a load that found nothing.
class SchemaRows : public QWidget {
  Q_OBJECT
 public:
  SchemaRows(SchemaBrowser& browser, SchemaBrowser::Kind kind, QString label, int indent, QWidget* parent = nullptr);
  // The rows' texts, top to bottom (for tests and accessibility).
  QStringList texts() const;
  QStringList toolTips() const;

 private:
  void rebuild();
  SchemaBrowser& browser_;
  SchemaBrowser::Kind kind_;
  QString label_;
  int indent_;
  QVBoxLayout* rows_;
};

}  // namespace ostrel::app
