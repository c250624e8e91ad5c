// FindModel: the stored pattern, undo steps with their names and merging.
#include "app/models/pattern_find_model.h"

#include <gtest/gtest.h>

#include <QUndoStack>

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using kit::Prototype;

// Checks that FindModel keeps three things in step: the pattern in memory, its JSON in the
// settings store and the steps on the undo stack. Fixture joins a model to an in-memory store, a
// hand-driven clock and a stack, all declared before the model so that they outlive it. Tests
// change the pattern through edit or setPrototype. Time moves only through later, which decides
// whether an edit falls inside the 1.5 second merge window. stored gives the saved text, or an
// empty string when the key is absent.
struct Fixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  QUndoStack stack;
  std::unique_ptr<FindModel> model = std::make_unique<FindModel>(settings, clock);

  Fixture() { model->setUndoStack(&stack); }
  std::string stored() const {
    const auto value = settings.value(FindModel::kStoreKey);
    if (!value) return {};
    const auto& bytes = std::get<kit::SettingsData>(*value).bytes;
    return std::string(bytes.begin(), bytes.end());
  }
  void later(std::chrono::milliseconds step) { clock.current += step; }
  void setValue(const std::string& value) {
    model->edit([&](Prototype& p) { p.vertices[0].conditions[0].value = value; });
  }
};

TEST(FindModel, StartsWithTheDefaultPatternAndWritesNothingUntilTheFirstChange) {
  // The first round has nothing stored, the second has bytes that don't parse. Both must end in
  // the same default: one vertex without label, conditions or place.
  for (const std::string& stored : {std::string(), std::string("not a pattern")}) {
    kit::MemorySettingsStore settings;
    if (!stored.empty()) settings.setValue(FindModel::kStoreKey, kit::SettingsData{{stored.begin(), stored.end()}});
    ManualClock clock;
    FindModel model(settings, clock);
    ASSERT_EQ(model.prototype().vertices.size(), 1u);
    EXPECT_EQ(model.prototype().vertices[0].label, "");
    EXPECT_TRUE(model.prototype().vertices[0].conditions.empty());
    EXPECT_FALSE(model.prototype().vertices[0].x.has_value());
    EXPECT_TRUE(model.prototype().links.empty());
    const auto value = settings.value(FindModel::kStoreKey);
    // Building a model must not write the default pattern: the key is present afterwards only if
    // it was there before.
    EXPECT_EQ(value.has_value(), !stored.empty());
  }
}

TEST(FindModel, KeepsThePatternBetweenLaunches) {
  Fixture f;
  f.model->edit([](Prototype& p) { p.vertices[0].label = "Person"; });
  EXPECT_EQ(f.stored(), *f.model->prototype().json());
  // A second model on the same store plays the next launch; it reads the pattern when it is built.
  FindModel again(f.settings, f.clock);
  EXPECT_EQ(again.prototype(), f.model->prototype());
}

TEST(FindModel, AnEqualAssignmentRecordsNothingNotifiesNobodyAndIsWrittenAgain) {
  Fixture f;
  // With the key removed first, whatever is found at the end must have been written by the
  // assignment below.
  f.settings.removeValue(FindModel::kStoreKey);
  int notified = 0;
  QObject::connect(f.model.get(), &FindModel::prototypeChanged, [&] { ++notified; });
  f.model->setPrototype(f.model->prototype());
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(f.stack.count(), 0);
  EXPECT_FALSE(f.stored().empty());
}

TEST(FindModel, QuickEditsOfOneShapeMergeIntoOneStep) {
  Fixture f;
  f.model->edit([](Prototype& p) {
    p.vertices[0].conditions.push_back(
        Prototype::Condition::make("name", Prototype::ValueKind::text, Prototype::Test::equals, ""));
  });
  ASSERT_EQ(f.stack.count(), 1);
  EXPECT_EQ(f.stack.undoText(), "Add Condition");
  // Typing its value within 1.5 s joins the step that added it.
  f.later(1000ms);
  // The joined edit keeps the name of the step it joins, so the text stays "Add Condition" and not
  // "Edit Condition".
  f.setValue("a");
  EXPECT_EQ(f.stack.count(), 1);
  EXPECT_EQ(f.stack.undoText(), "Add Condition");

  // Two seconds is past the window, so the first edit of the loop opens a new step.
  f.later(2000ms);
  // The window runs from the previous edit, not from the start of the step: v1 to v5 span four
  // seconds, yet they merge because each follows the last by one second.
  for (int i = 1; i <= 5; ++i) {
    f.setValue("v" + std::to_string(i));
    f.later(1000ms);
  }
  EXPECT_EQ(f.stack.count(), 2);
  EXPECT_EQ(f.stack.undoText(), "Edit Condition");
  f.later(1000ms);  // two seconds after the fifth edit
  f.setValue("v6");
  EXPECT_EQ(f.stack.count(), 3);

  // The first undo takes back v6 alone. The second takes back v1 to v5 together and lands on "a",
  // because a merged step keeps the state from before its first edit.
  f.stack.undo();
  EXPECT_EQ(f.model->prototype().vertices[0].conditions[0].value, "v5");
  f.stack.undo();
  EXPECT_EQ(f.model->prototype().vertices[0].conditions[0].value, "a");
  f.stack.redo();
  EXPECT_EQ(f.model->prototype().vertices[0].conditions[0].value, "v5");
  EXPECT_EQ(f.stack.undoText(), "Edit Condition");
  // Undo and redo write to the store too, so the saved text matches what is shown.
  EXPECT_EQ(f.stored(), *f.model->prototype().json());
}

TEST(FindModel, AShapeChangeNeverMergesAndAnUndoEndsTheRun) {
  Fixture f;
  // The id is copied because connect adds to the vertices, and a reference into them might not
  // survive that.
  const auto first = f.model->prototype().vertices[0].id;
  f.model->edit([&](Prototype& p) { p.connect(first, "", "", false); });
  f.later(500ms);
  // Half a second after the card was added, labelling it joins the "Add Card" step.
  f.model->edit([](Prototype& p) { p.vertices[1].label = "City"; });
  EXPECT_EQ(f.stack.count(), 1);
  EXPECT_EQ(f.stack.undoText(), "Add Card");
  f.later(500ms);
  // This also comes only half a second after the last edit, but it adds a card, so it starts a
  // step of its own.
  f.model->edit([&](Prototype& p) { p.connect(first, "", "", false); });
  EXPECT_EQ(f.stack.count(), 2);
  f.later(2000ms);
  f.model->edit([](Prototype& p) { p.vertices[2].label = "Town"; });
  EXPECT_EQ(f.stack.count(), 3);
  EXPECT_EQ(f.stack.undoText(), "Change Label");

  f.stack.undo();
  EXPECT_EQ(f.stack.redoText(), "Change Label");
  // An undo clears the last step. Without that, the edit 100 ms later could merge into a step that
  // is no longer applied.
  EXPECT_FALSE(f.model->lastStep().has_value());
  f.later(100ms);
  f.model->edit([](Prototype& p) { p.vertices[2].label = "Village"; });
  EXPECT_EQ(f.stack.count(), 3);  // the redo step gave way to a new step
  EXPECT_EQ(f.stack.index(), 3);
  // The label goes back to "" and not to "Town", so the new step started from the undone state.
  f.stack.undo();
  EXPECT_EQ(f.model->prototype().vertices[2].label, "");
}

TEST(FindModel, WithoutAnUndoStackChangesAreSavedOnly) {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FindModel model(settings, clock);
  model.edit([](Prototype& p) { p.vertices[0].label = "Person"; });
  EXPECT_TRUE(settings.value(FindModel::kStoreKey).has_value());
  // No stack was set, so there is no step for a later edit to merge into.
  EXPECT_FALSE(model.lastStep().has_value());
}

TEST(FindModel, WantsFlagsNotifyOnlyOnChange) {
  Fixture f;
  int focus = 0;
  QObject::connect(f.model.get(), &FindModel::wantsFocusChanged, [&] { ++focus; });
  f.model->setWantsFocus(true);
  f.model->setWantsFocus(true);
  f.model->setWantsFocus(false);
  // The flag goes off to on, on to on, on to off: three calls but two changes.
  EXPECT_EQ(focus, 2);
}

}  // namespace
}  // namespace ostrel::app
