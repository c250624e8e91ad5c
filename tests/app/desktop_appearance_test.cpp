// The desktop in either appearance, and after a switch while it runs:
// what stands out and what reads, probed in the pixels the widgets draw.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QFrame>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <cmath>

#include "app/models/pattern_find_model.h"
#include "app/models/pattern_section_model.h"
#include "app/views/console/console_view.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/views/find/pattern_canvas_view.h"
#include "app/views/find/pattern_condition_row.h"
#include "app/views/find/pattern_find_view.h"
#include "app/views/find/pattern_results_view.h"
#include "app/views/find/pattern_vertex_card.h"
#include "app/views/shared/theme.h"
#include "tests/app/desktop_fixture.h"
#include "tests/app/surface_checks.h"

namespace ostrel::app {
namespace {

using testing::contrast;
using testing::keepShot;
using testing::waitUntil;

// The colour a widget draws `inset` pixels in from its left edge, half way
// down: its fill beside the text.
QColor fillOf(QWidget& widget, int inset = 4) {
  const QImage shot = widget.grab().toImage();
  return shot.pixelColor(std::min(inset, shot.width() - 1), shot.height() / 2);
}

// The colour among a widget's pixels that stands out most from `ground`:
// its text, on a widget that shows one.
QColor textOf(QWidget& widget, const QColor& ground) {
  const QImage shot = widget.grab().toImage();
  QColor most = ground;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (contrast(shot.pixelColor(x, y), ground) > contrast(most, ground)) most = shot.pixelColor(x, y);
  return most;
}

int greyLevels(const QColor& a, const QColor& b) { return std::abs(qGray(a.rgb()) - qGray(b.rgb())); }

// How well a button's text reads where it reads worst: the contrast of its
// text against its fill on each row the text spans (the style draws the
// fill as a gradient from top to bottom), the lowest of them.
double worstTextContrast(QWidget& widget) {
  const QImage shot = widget.grab().toImage();
  const QColor text = textOf(widget, fillOf(widget));
  double worst = 21;
  for (int y = 0; y < shot.height(); ++y) {
    bool holdsText = false;
    for (int x = 0; x < shot.width() && !holdsText; ++x) holdsText = shot.pixelColor(x, y) == text;
    if (holdsText) worst = std::min(worst, contrast(text, shot.pixelColor(4, y)));
  }
  return worst;
}

class DesktopAppearance : public testing::DesktopFixture {
 protected:
  void SetUp() override { launch(); }
};

// The chosen one of a row of segments stands out from the others as
// clearly in the dark appearance as in the light one, and every title
// reads on its segment.
void expectTheChosenStandsOut(QButtonGroup& segments) {
  QAbstractButton* chosen = segments.checkedButton();
  ASSERT_NE(chosen, nullptr);
  const QColor chosenFill = fillOf(*chosen);
  for (QAbstractButton* other : segments.buttons()) {
    if (other == chosen) continue;
    const QColor otherFill = fillOf(*other);
    EXPECT_GE(greyLevels(chosenFill, otherFill), 18)
        << chosen->text().toStdString() << " is " << chosenFill.name().toStdString() << ", "
        << other->text().toStdString() << " is " << otherFill.name().toStdString();
    EXPECT_GE(contrast(textOf(*other, otherFill), otherFill), 4.5) << other->text().toStdString();
  }
  EXPECT_GE(contrast(textOf(*chosen, chosenFill), chosenFill), 4.5) << chosen->text().toStdString();
}

// The console's result views (Table, JSON, Graph, ...), and the Find
// section's editor styles and result views, with one chosen after another.
TEST_F(DesktopAppearance, TheChosenSegmentStandsOutInEitherAppearance) {
  ConsoleView* console = window().console();
  auto* find = qobject_cast<FindView*>(window().sectionWidget(MainWindow::Section::find));
  ASSERT_NE(find, nullptr);
  auto* findViews = find->results()->findChild<QButtonGroup*>();
  ASSERT_NE(findViews, nullptr);
  QButtonGroup* rows[] = {console->resultViewButton(ResultView::table)->group(), find->editorStylePicker(),
                          findViews};
  for (const QString& appearance : {QStringLiteral("Light"), QStringLiteral("Dark"), QStringLiteral("Light")}) {
    SCOPED_TRACE(appearance.toStdString());
    chooseAppearance(appearance);
    window().setSection(MainWindow::Section::console);
    expectTheChosenStandsOut(*rows[0]);
    keepShot(window(), QStringLiteral("result-views-%1").arg(appearance.toLower()));
    // Another one chosen: the mark moves with the choice.
    console->resultViewButton(ResultView::json)->click();
    expectTheChosenStandsOut(*rows[0]);
    console->resultViewButton(ResultView::table)->click();
    window().setSection(MainWindow::Section::find);
    for (QButtonGroup* row : {rows[1], rows[2]}) expectTheChosenStandsOut(*row);
  }
}

// The prominent buttons (Run, and Load Sample Graph on an empty database)
// are the brand's indigo in either appearance and their text reads on it
// at 4.5:1 or more on every row, the style's gradient included. A Run that
// cannot be pressed looks as any disabled button does, not indigo.
TEST_F(DesktopAppearance, TheProminentButtonsReadAndADisabledRunLooksDisabled) {
  ConsoleView* console = window().console();
  window().setSection(MainWindow::Section::console);
  ASSERT_TRUE(waitUntil([&] { return console->content() == ConsoleView::Content::emptyPrompt; }));
  QPushButton* run = console->runButton();
  QPushButton* sample = console->emptyPrompt()->sampleButton();
  ASSERT_TRUE(sample->isVisible());
  ASSERT_FALSE(console->clearButton()->isEnabled()) << "nothing to clear: a disabled button beside Run";
  for (const QString& appearance :
       {QStringLiteral("Light"), QStringLiteral("Dark"), QStringLiteral("Light"), QStringLiteral("Dark")}) {
    SCOPED_TRACE(appearance.toStdString());
    chooseAppearance(appearance);
    fill(QStringLiteral("g.V().count()"));
    ASSERT_TRUE(waitUntil([&] { return run->isEnabled(); }));
    const QColor indigo = Theme::brandIndigo(QApplication::palette());
    for (QPushButton* button : {run, sample}) {
      const QColor drawn = fillOf(*button);
      EXPECT_NEAR(drawn.hslHue(), indigo.hslHue(), 15)
          << button->text().toStdString() << " is " << drawn.name().toStdString();
      EXPECT_GE(drawn.hslSaturationF(), 0.3) << button->text().toStdString() << " is " << drawn.name().toStdString();
      EXPECT_GE(worstTextContrast(*button), 4.5)
          << button->text().toStdString() << " on " << drawn.name().toStdString();
    }
    keepShot(*run->parentWidget(), QStringLiteral("run-button-%1").arg(appearance.toLower()));

    // Nothing to run: Run is grey as Clear is, with the text of a disabled button.
    fill(QString());
    ASSERT_TRUE(waitUntil([&] { return !run->isEnabled(); }));
    const QColor disabled = fillOf(*run), other = fillOf(*console->clearButton());
    EXPECT_LT(greyLevels(disabled, other), 6) << "Run is " << disabled.name().toStdString() << ", Clear is "
                                              << other.name().toStdString();
    EXPECT_LT(disabled.hslSaturationF(), 0.1) << disabled.name().toStdString();
    const QColor disabledText = textOf(*run, disabled);
    EXPECT_LT(contrast(disabledText, disabled), 4.5)
        << "a disabled Run's text is as faint as a disabled button's: " << disabledText.name().toStdString();
    keepShot(*run->parentWidget(), QStringLiteral("run-button-disabled-%1").arg(appearance.toLower()));
  }
}

// The start page's example queries take the appearance chosen while the
// app runs: after Dark and back to Light they are light with dark text.
TEST_F(DesktopAppearance, TheExampleQueriesFollowASwitchOfAppearance) {
  ConsoleView* console = window().console();
  window().setSection(MainWindow::Section::console);
  run(QStringLiteral("g.addV('city')"));  // the start page is for a database that holds something
  desktop->console().clear();
  ASSERT_TRUE(waitUntil([&] { return console->content() == ConsoleView::Content::start; }));
  for (const QString& appearance : {QStringLiteral("Dark"), QStringLiteral("Light"), QStringLiteral("Dark")}) {
    SCOPED_TRACE(appearance.toStdString());
    chooseAppearance(appearance);
    const QColor base = QApplication::palette().color(QPalette::Base);
    for (QPushButton* chip : console->exampleChips()) {
      const QColor fill = fillOf(*chip, 6);
      EXPECT_LT(greyLevels(fill, base), 16) << chip->text().toStdString() << " is " << fill.name().toStdString()
                                            << " in a window whose base is " << base.name().toStdString();
      EXPECT_GE(contrast(textOf(*chip, fill), fill), 4.5) << chip->text().toStdString();
    }
    keepShot(window(), QStringLiteral("examples-%1").arg(appearance.toLower()));
  }
}

// The lines between the parts of a section (sunken ones, and ones drawn
// in the palette's mid colour) show in either appearance and stay quieter
// than the text: in the dark one no line is drawn white.
TEST_F(DesktopAppearance, TheDividersShowAndStayQuietInEitherAppearance) {
  for (const QString& appearance : {QStringLiteral("Dark"), QStringLiteral("Light"), QStringLiteral("Dark")}) {
    SCOPED_TRACE(appearance.toStdString());
    chooseAppearance(appearance);
    int probed = 0;
    for (const MainWindow::Section section : {MainWindow::Section::console, MainWindow::Section::find}) {
      window().setSection(section);
      for (QFrame* line : window().sectionWidget(section)->findChildren<QFrame*>()) {
        if ((line->frameShape() != QFrame::HLine && line->frameShape() != QFrame::VLine) || !line->isVisible())
          continue;
        const QColor ground = line->parentWidget()->palette().color(QPalette::Window);
        const QColor drawn = textOf(*line, ground);
        EXPECT_GE(contrast(drawn, ground), 1.25) << "a line of " << drawn.name().toStdString() << " on "
                                                 << ground.name().toStdString();
        EXPECT_LE(contrast(drawn, ground), 3.0) << "a line of " << drawn.name().toStdString() << " on "
                                                << ground.name().toStdString();
        ++probed;
      }
    }
    EXPECT_GE(probed, 3) << "the console's and the Find section's lines";
    window().setSection(MainWindow::Section::find);
    keepShot(window(), QStringLiteral("dividers-%1").arg(appearance.toLower()));
  }
}

// The pattern canvas lies on the window's colour of the appearance in use,
// and the text fields on its cards show their edges on the card.
TEST_F(DesktopAppearance, TheFindCanvasAndItsCardsFollowTheAppearance) {
  run(QStringLiteral("g.addV('city').property('name','a')"));
  bool installed = false;
  desktop->find().findVerticesLike(QStringLiteral("city"), {{"name", "a"}}, QStringLiteral("default"), *engine,
                                   [&] { installed = true; });
  ASSERT_TRUE(waitUntil([&] { return installed && window().section() == MainWindow::Section::find; }));
  auto* find = qobject_cast<FindView*>(window().sectionWidget(MainWindow::Section::find));
  ASSERT_NE(find, nullptr);
  find->editorStylePicker()->button(static_cast<int>(FindSectionModel::EditorStyle::canvas))->click();
  PatternCanvasView* canvas = find->canvas();
  QGraphicsView* view = canvas->findChild<QGraphicsView*>();
  ASSERT_NE(view, nullptr);
  // The cards live in the canvas's scene, each in a proxy of its own.
  auto field = [&]() -> QLineEdit* {
    for (QGraphicsItem* item : view->scene()->items())
      if (auto* proxy = dynamic_cast<QGraphicsProxyWidget*>(item); proxy && proxy->widget())
        for (auto* row : proxy->widget()->findChildren<ConditionRow*>())
          if (row->valueField()->isVisibleTo(proxy->widget())) return row->valueField();
    return nullptr;
  };
  ASSERT_TRUE(waitUntil([&] { return canvas->isVisible() && field() != nullptr; }));
  for (const QString& appearance : {QStringLiteral("Dark"), QStringLiteral("Light"), QStringLiteral("Dark")}) {
    SCOPED_TRACE(appearance.toStdString());
    chooseAppearance(appearance);
    const QColor window = QApplication::palette().color(QPalette::Window);
    // A corner of the canvas, away from the cards and the zoom buttons.
    const QImage shot = view->viewport()->grab().toImage();
    const QColor ground = shot.pixelColor(shot.width() - 40, shot.height() - 8);
    EXPECT_LT(greyLevels(ground, window), 16)
        << "the canvas is " << ground.name().toStdString() << " in a window of " << window.name().toStdString();
    // The field's edge against the card just outside it.
    QLineEdit* edit = field();
    ASSERT_NE(edit, nullptr);
    auto* card = qobject_cast<QWidget*>(edit->window());
    const QImage cardShot = card->grab().toImage();
    const QPoint left = edit->mapTo(card, QPoint(0, edit->height() / 2));
    const QColor edge = cardShot.pixelColor(left);
    const QColor cardFill = cardShot.pixelColor(left - QPoint(3, 0));
    const QColor inside = cardShot.pixelColor(edit->mapTo(card, QPoint(4, 3)));  // above the text
    EXPECT_GE(contrast(edge, cardFill), 1.8) << "edge " << edge.name().toStdString() << " on a card of "
                                             << cardFill.name().toStdString();
    EXPECT_GE(contrast(edge, inside), 1.8) << "edge " << edge.name().toStdString() << " around a field of "
                                           << inside.name().toStdString();
    keepShot(*canvas, QStringLiteral("find-canvas-%1").arg(appearance.toLower()));
  }
}

}  // namespace
}  // namespace ostrel::app
