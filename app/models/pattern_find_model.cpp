/*
 * Funnels pattern changes through setPrototype, which swaps the pattern in and has changed record
 * an undo step, save and then notify. edit and findVerticesLike end there, and so does restore,
 * which raises restoring_ so that an undo or redo is saved and announced but not recorded again.
 * registerUndo decides by shape and time whether a step may merge, and the QUndoStack does the
 * folding through PatternStep::mergeWith.
 */
#include "app/models/pattern_find_model.h"

#include <QUndoCommand>
#include <QUndoStack>

#include "app/models/engine_model.h"

namespace ostrel::app {
namespace {

// One undoable step: the pattern before the run of edits and the pattern
// after it. Pushing it does not apply it (the edit is already made); undo
// and redo keep whatever is current as the other side, so an undo records
// its redo and a redo its undo under one name.
class PatternStep final : public QUndoCommand {
 public:
  PatternStep(FindModel& model, kit::Prototype before, kit::Prototype after, const QString& name, bool merges)
      : model_(&model), before_(std::move(before)), after_(std::move(after)), merges_(merges) {
    setText(name);
  }
  static constexpr int kId = 0x46494e44;  // "FIND"
  int id() const override { return kId; }
  // Called on the step on top with the newly pushed one, whose merges_ decides. before_ and the
  // name stay those of the run's first edit, so one undo takes back the whole run.
  bool mergeWith(const QUndoCommand* other) override {
    const auto* step = static_cast<const PatternStep*>(other);
    if (!step->merges_ || step->model_ != model_) return false;
    after_ = step->after_;
    return true;
  }
  void undo() override {
    if (!model_) return;
    after_ = model_->prototype();
    model_->restore(before_);
  }
  void redo() override {
    // QUndoStack::push calls redo at once, when the model already holds the edited pattern; only
    // later calls apply anything.
    if (!pushed_) {
      pushed_ = true;
      return;
    }
    if (!model_) return;
    before_ = model_->prototype();
    model_->restore(after_);
  }

 private:
  QPointer<FindModel> model_;
  kit::Prototype before_;
  kit::Prototype after_;
  bool merges_;
  bool pushed_ = false;
};

}  // namespace

FindModel::FindModel(kit::SettingsStore& settings, const Clock& clock, QObject* parent)
    : QObject(parent), settings_(settings), clock_(clock), prototype_(defaultPattern()) {
  // The pattern may be stored as bytes or as a string; text only points into stored, which must
  // outlive the parsing. Text that does not parse leaves the default pattern in place.
  const auto stored = settings_.value(kStoreKey);
  std::string_view text;
  if (stored) {
    if (const auto* data = std::get_if<kit::SettingsData>(&*stored))
      text = std::string_view(reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size());
    else if (const auto* string = std::get_if<std::string>(&*stored))
      text = *string;
  }
  if (!text.empty()) {
    if (auto read = kit::Prototype::fromJson(text)) prototype_ = std::move(*read);
  }
}

FindModel::~FindModel() = default;

kit::Prototype FindModel::defaultPattern() { return kit::Prototype{{kit::Prototype::Vertex::make()}, {}}; }

void FindModel::setPrototype(kit::Prototype prototype) {
  kit::Prototype before = std::move(prototype_);
  prototype_ = std::move(prototype);
  changed(before);
}

void FindModel::edit(const std::function<void(kit::Prototype&)>& change) {
  kit::Prototype next = prototype_;
  change(next);
  setPrototype(std::move(next));
}

void FindModel::changed(const kit::Prototype& before) {
  if (!restoring_) registerUndo(before);
  save();
  if (!(before == prototype_)) emit prototypeChanged();
}

void FindModel::save() {
  const auto text = prototype_.json();
  if (!text) return;  // the pattern stored before stays
  settings_.setValue(kStoreKey, kit::SettingsData{std::vector<std::uint8_t>(text->begin(), text->end())});
}

void FindModel::registerUndo(const kit::Prototype& before) {
  if (!undoStack_) return;
  if (before == prototype_) return;
  auto shape = prototype_.shape();
  const auto now = clock_.now();
  // The time counts from the previous edit, not from the start of the run: same-shape edits at 0,
  // 1 and 2 s make one step, and one at 3.6 s starts another, as 1.6 s have passed.
  const bool merges =
      lastStep_ && lastStep_->shape == shape && before.shape() == shape && now - lastStep_->at < kMergeWindow;
  lastStep_ = Step{std::move(shape), now};
  const QString name = QString::fromStdString(kit::Prototype::changeName(before, prototype_));
  // A merging step folds into the one on top; a step that may not merge
  // stays a step of its own.
  undoStack_->push(new PatternStep(*this, before, prototype_, name, merges));
}

void FindModel::restore(kit::Prototype saved) {
  // The flag keeps setPrototype from pushing onto the stack while the stack is applying a step.
  // Clearing lastStep_ afterwards keeps the next edit from merging into an older step.
  restoring_ = true;
  setPrototype(std::move(saved));
  restoring_ = false;
  lastStep_.reset();
}

void FindModel::setUndoStack(QUndoStack* stack) {
  if (undoStack_ == stack) return;
  // A run begun on the old stack must not merge into whatever tops the new one.
  undoStack_ = stack;
  lastStep_.reset();
}

// The request stays up until the flag is set back to false; asking again before that emits
// nothing.
void FindModel::setWantsFocus(bool on) {
  if (wantsFocus_ == on) return;
  wantsFocus_ = on;
  emit wantsFocusChanged();
}

void FindModel::setWantsConsole(bool on) {
  if (wantsConsole_ == on) return;
  wantsConsole_ = on;
  emit wantsConsoleChanged();
}

void FindModel::findVerticesLike(QString label, std::map<std::string, std::string> properties, QString database,
                                 EngineModel& engine, std::function<void()> done) {
  engine.schema(label, kit::LabelSchema::Kind::vertex, database,
                [guard = QPointer<FindModel>(this), label, properties = std::move(properties),
                 done = std::move(done)](std::optional<kit::LabelSchema> schema) {
                  // The answer may come after the model is gone; done is then not run either.
                  if (!guard) return;
                  std::map<std::string, kit::Prototype::ValueKind> kinds;
                  if (schema) {
                    for (const auto& property : schema->properties)
                      kinds.emplace(property.key, kit::valueKindForTypeSummary(property.typeSummary()));
                  }
                  // Installed before the focus request, so whoever answers wantsFocusChanged
                  // already finds the new pattern.
                  guard->setPrototype(kit::Prototype::like(label.toStdString(), properties, kinds));
                  guard->setWantsFocus(true);
                  if (done) done();
                });
}

}  // namespace ostrel::app
