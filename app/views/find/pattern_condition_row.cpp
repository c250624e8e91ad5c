/*
 * Edits one condition of a vertex or a link in a single row of controls. The row keeps ids and no
 * copy of the condition: write() fetches it, changes it and stores it through the section model,
 * and refresh() loads the controls from the model again. The handlers listen to signals that user
 * input raises and setters do not, so refresh() can fill the controls without writing back. The
 * one state of its own is keyEditing_, which keeps the key field open while it is in use.
 */
#include "app/views/find/pattern_condition_row.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

#include "app/models/pattern_section_model.h"
#include "app/views/find/pattern_marks.h"

namespace ostrel::app {
namespace {

using Kind = kit::Prototype::ValueKind;

QString kindTitle(Kind kind) {
  switch (kind) {
    case Kind::text:
      return QStringLiteral("Text");
    case Kind::number:
      return QStringLiteral("Number");
    case Kind::boolean:
      return QStringLiteral("True or False");
  }
  // Reached only by a value outside the enumeration.
  return QStringLiteral("Text");
}

// setText() moves the cursor to the end, so it is called only when the text differs. Without the
// test, a refresh while someone types in the middle of a word would throw the cursor out of place.
void setTextKeepingCursor(QLineEdit* field, const std::string& text) {
  const QString wanted = QString::fromStdString(text);
  if (field->text() != wanted) field->setText(wanted);
}

}  // namespace

ConditionRow::ConditionRow(FindSectionModel& section, kit::Uuid owner, bool onLink, kit::Uuid condition,
                           QWidget* parent)
    : QWidget(parent), section_(section), owner_(owner), onLink_(onLink), condition_(condition) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);

  isOn_ = new QCheckBox(this);
  isOn_->setAccessibleName(QStringLiteral("Counts in the search"));
  // clicked, unlike toggled, is not raised by the setChecked() in refresh().
  connect(isOn_, &QCheckBox::clicked, this, [this](bool on) { write([on](auto& c) { c.isOn = on; }); });
  layout->addWidget(isOn_);

  keyLabel_ = new QLabel(this);
  keyLabel_->setMinimumWidth(60);
  keyLabel_->setTextFormat(Qt::PlainText);
  layout->addWidget(keyLabel_);
  keyField_ = new QLineEdit(this);
  keyField_->setPlaceholderText(QStringLiteral("property"));
  keyField_->setFixedWidth(100);
  keyField_->installEventFilter(this);
  connect(keyField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    keyEditing_ = true;  // typed: a field until Return or focus-out
    write([key = text.toStdString()](auto& c) { c.key = key; });
  });
  // Raised by Return and by loss of focus. The refresh then swaps the field for the label, unless
  // the key is still empty.
  connect(keyField_, &QLineEdit::editingFinished, this, [this] {
    keyEditing_ = false;
    refresh();
  });
  layout->addWidget(keyField_);

  testPicker_ = new QComboBox(this);
  testPicker_->setAccessibleName(QStringLiteral("Test"));
  testPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  connect(testPicker_, &QComboBox::activated, this, [this](int index) {
    // The item's data holds the test's name, not its title. A name that gives no test writes
    // nothing.
    const auto test = kit::testNamed(testPicker_->itemData(index).toString().toStdString());
    if (test) write([test](auto& c) { c.test = *test; });
  });
  layout->addWidget(testPicker_);

  valueField_ = new QLineEdit(this);
  valueField_->setMinimumWidth(56);
  connect(valueField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { write([value = text.toStdString()](auto& c) { c.value = value; }); });
  layout->addWidget(valueField_, 1);
  to_ = new QLabel(QStringLiteral("to"), this);
  to_->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(to_);
  upToField_ = new QLineEdit(this);
  upToField_->setFixedWidth(64);
  connect(upToField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { write([value = text.toStdString()](auto& c) { c.upTo = value; }); });
  layout->addWidget(upToField_);

  menuButton_ = new QToolButton(this);
  menuButton_->setText(QStringLiteral("\u22ef"));
  menuButton_->setAutoRaise(true);
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
  auto* menu = new QMenu(menuButton_);
  kindMenu_ = menu->addMenu(QStringLiteral("Value Kind"));
  // An action group is exclusive by default, so checking one kind unchecks the others.
  kinds_ = new QActionGroup(kindMenu_);
  for (const auto kind : kit::allValueKinds()) {
    auto* action = kindMenu_->addAction(kindTitle(kind));
    action->setCheckable(true);
    action->setData(QString::fromUtf8(kit::name(kind).data(), static_cast<qsizetype>(kit::name(kind).size())));
    kinds_->addAction(action);
    connect(action, &QAction::triggered, this, [this, kind] {
      // The constructor's parameter named condition hides the method, hence this->. Choosing the
      // present kind again is no edit and writes nothing.
      if (this->condition().kind == kind) return;
      // The kind and, when the new kind lacks it, the test change as one edit.
      write([kind](auto& c) { FindSectionModel::conditionKindChanged(kind, c); });
    });
  }
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("Remove")), &QAction::triggered, this, [this] {
    if (onLink_)
      section_.removeLinkCondition(owner_, condition_);
    else
      section_.removeVertexCondition(owner_, condition_);
  });
  menuButton_->setMenu(menu);
  layout->addWidget(menuButton_);
  for (QWidget* control : std::initializer_list<QWidget*>{isOn_, keyField_, valueField_, upToField_})
    pattern::showEdgeOnCard(control);
  // Comes last because refresh() touches every control made above.
  refresh();
}

// Fetched from the model at each call, so an edit starts from the present state and not from what
// the row last showed.
kit::Prototype::Condition ConditionRow::condition() const {
  return onLink_ ? section_.linkCondition(owner_, condition_) : section_.vertexCondition(owner_, condition_);
}

// Changes one fresh copy and stores it whole. An edit of the value thus keeps the test and the key
// as they are in the model, and a change that sets several members reaches the model as one.
void ConditionRow::write(const std::function<void(kit::Prototype::Condition&)>& change) {
  auto c = condition();
  change(c);
  if (onLink_)
    section_.setLinkCondition(owner_, c);
  else
    section_.setVertexCondition(owner_, c);
}

bool ConditionRow::eventFilter(QObject* watched, QEvent* event) {
  // Focus alone opens the editing state, before anything is typed. An empty key shows the field
  // anyway, but after the first letter the key is no longer empty, and a refresh would put the
  // label in place of the field in mid-word.
  if (watched == keyField_ && event->type() == QEvent::FocusIn) keyEditing_ = true;
  return QWidget::eventFilter(watched, event);
}

void ConditionRow::refresh() {
  const auto c = condition();
  isOn_->setChecked(c.isOn);
  isOn_->setToolTip(c.isOn ? QStringLiteral("Counts in the search. Untick to ignore it.")
                           : QStringLiteral("Ignored. Tick to make it count."));

  // With the key "age" and no editing, the label shows; with an empty key, or during editing, the
  // field does.
  const bool field = c.key.empty() || keyEditing_;
  keyField_->setVisible(field);
  keyLabel_->setVisible(!field);
  if (field) setTextKeepingCursor(keyField_, c.key);
  keyLabel_->setText(QString::fromStdString(c.key));
  keyLabel_->setForegroundRole(c.isOn ? QPalette::WindowText : QPalette::PlaceholderText);
  menuButton_->setAccessibleName(QStringLiteral("More for ") + QString::fromStdString(c.key));

  // The tests on offer depend on the kind, so the list is made anew. Clearing and filling it does
  // not raise activated, so nothing is written.
  testPicker_->clear();
  for (const auto test : kit::testsFor(c.kind)) {
    const auto title = kit::title(test);
    const auto name = kit::name(test);
    testPicker_->addItem(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
                         QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  }
  const auto testName = kit::name(c.test);
  // A test missing from the list gives index -1, which leaves the picker without a selection.
  testPicker_->setCurrentIndex(
      testPicker_->findData(QString::fromUtf8(testName.data(), static_cast<qsizetype>(testName.size()))));

  const bool takes = kit::takesValue(c.test);
  // A test that takes no value hides the field, but its text is still loaded below, so a stored
  // value shows again when a test that takes one is chosen.
  valueField_->setVisible(takes);
  valueField_->setPlaceholderText(FindSectionModel::valuePlaceholder(c.kind, c.test));
  // Numbers and booleans are shown in the fixed-width font, text in the default one.
  QFont font = c.kind == Kind::text ? QFont() : QFontDatabase::systemFont(QFontDatabase::FixedFont);
  valueField_->setFont(font);
  setTextKeepingCursor(valueField_, c.value);
  // The second bound appears for a range test alone; its text is kept up to date even while
  // hidden.
  const bool between = takes && c.test == kit::Prototype::Test::between;
  to_->setVisible(between);
  upToField_->setVisible(between);
  setTextKeepingCursor(upToField_, c.upTo);

  // Compares the names stored as action data in the constructor. setChecked() raises toggled but
  // not triggered, so the kind is not written back.
  for (auto* action : kinds_->actions())
    action->setChecked(action->data().toString().toStdString() == kit::name(c.kind));
}

}  // namespace ostrel::app
