// The Gremlin editor's look: the caret is drawn in the accent colour and
// every line stands 1.3 times the font's line height apart, also after the
// host replaces the text and after typing a line break.
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTest>

#include <gtest/gtest.h>

#include "app/views/gremlin_editor.h"
#include "app/views/theme.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

QRectF blockRect(const QTextEdit& edit, int block) {
  const QTextDocument* text = edit.document();
  return text->documentLayout()->blockBoundingRect(text->findBlockByNumber(block));
}

// From the top of one line to the top of the next.
qreal lineStep(const QTextEdit& edit, int line) { return blockRect(edit, line + 1).top() - blockRect(edit, line).top(); }

TEST(GremlinEditor, LinesStandOnePointThreeApart) {
  GremlinEditor editor;
  editor.resize(400, 200);
  editor.show();
  QTextEdit plain;  // the same font at the natural line height
  plain.setFont(editor.font());
  plain.setPlainText("g.V()\n.count()");
  plain.resize(400, 200);
  plain.show();
  const qreal natural = lineStep(plain, 0);
  ASSERT_GT(natural, 0);

  editor.setText("g.V()\n.has('name', 'ada')\n.count()");
  for (int line = 0; line < 2; ++line) EXPECT_NEAR(lineStep(editor, line) / natural, 1.3, 0.05) << "line " << line;
  editor.moveCursor(QTextCursor::End);
  QTest::keyClick(&editor, Qt::Key_Return);
  QTest::keyClicks(&editor, "x");
  EXPECT_NEAR(lineStep(editor, 2) / natural, 1.3, 0.05) << "a typed line keeps the spacing";
  QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(editor.toPlainText(), "g.V()\n.has('name', 'ada')\n.count()\n") << "the spacing is not an undo step";
}

TEST(GremlinEditor, TheCaretIsDrawnInTheAccentColour) {
  GremlinEditor editor;
  editor.resize(400, 200);
  editor.setText("g.V()");
  editor.show();
  editor.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
  editor.setFocus();
  ASSERT_TRUE(testing::waitUntil([&] { return editor.hasFocus(); }));
  editor.moveCursor(QTextCursor::End);
  const QRect caret = editor.caretRect();
  ASSERT_EQ(caret.width(), GremlinEditor::kCaretWidth);
  const QImage image = editor.viewport()->grab().toImage();
  const QColor probe = image.pixelColor(caret.center());
  const QColor accent = Theme::accent(editor.palette());
  EXPECT_NEAR(probe.red(), accent.red(), 8);
  EXPECT_NEAR(probe.green(), accent.green(), 8);
  EXPECT_NEAR(probe.blue(), accent.blue(), 8);
  const QColor text = editor.palette().color(QPalette::Text);
  EXPECT_NE(accent.rgb(), text.rgb()) << "the caret does not take the text colour";

  editor.clearFocus();
  ASSERT_TRUE(testing::waitUntil([&] { return !editor.hasFocus(); }));
  const QColor unfocused = editor.viewport()->grab().toImage().pixelColor(caret.center());
  EXPECT_NE(unfocused.rgb(), accent.rgb()) << "no caret without focus";
}

}  // namespace
}  // namespace ostrel::app
