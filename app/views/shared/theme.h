#pragma once
// The app's shared look: the colours every view draws with, and three small
// widgets built on them: Card (a rounded panel around any content),
// StatTile (a large number with a caption, on a card) and StatusDot (a small
// coloured dot that can pulse). None of them holds a model or reaches the
// engine.
//
// The dynamic colours resolve against the palette they are drawn with, so
// switching between the light and the dark appearance re-colours the views
// without any action of theirs.

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QPalette>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QAbstractButton;
class QPushButton;
class QLabel;
class QVariantAnimation;

namespace ostrel::app {

// "1 vertex", "2 vertices": a count with its noun in the singular for one.
QString graphCount(std::size_t count, const char* singular, const char* plural);

// Whether a palette is a dark appearance: its window colour is darker than mid grey.
bool isDarkPalette(const QPalette& palette);
// A 24-bit 0xRRGGBB value as an opaque sRGB colour: the dark value for a
// dark appearance, the light value otherwise.
QColor appearanceColor(bool dark, std::uint32_t darkRgb, std::uint32_t lightRgb);

namespace Theme {
// Resolved for `palette` (the application's palette when none is given).
QColor accent(const QPalette& palette);
QColor brandGreen(const QPalette& palette);
QColor brandIndigo(const QPalette& palette);
// The button colour of a view's one prominent button, under white text:
// dark 0x2A2280, light 0x2E2890. The style draws a button lighter and less
// saturated than its button colour (and a default one blended a tenth
// with the highlight), so these deep values come out as the brand indigo
// on which white text reads at 4.5:1 or more, also where the style's
// gradient is palest.
QColor prominentButton(const QPalette& palette);
QColor warning(const QPalette& palette);  // dark 0xFFB454, light 0xB25E00
QColor danger(const QPalette& palette);   // dark 0xFF6B6B, light 0xC62828
QColor surface(const QPalette& palette);  // the palette's base colour
QColor hairline(const QPalette& palette);  // the palette's mid colour at opacity 0.6
// A colour at the given opacity (0..1).
QColor withOpacity(QColor color, double opacity);
}  // namespace Theme

// Gives `widget` colours derived from the palette it inherits (its
// parent's, or the application's for a window): `derive` sets roles of
// `own` from `inherited`. It runs again whenever that palette changes, so
// the colours follow a switch of appearance (a colour copied once keeps
// the appearance it was copied in: dark text on a dark window).
void followPalette(QWidget* widget, std::function<void(const QPalette& inherited, QPalette& own)> derive);
// Makes a checkable segment (one of a row of buttons of which one is
// chosen, such as Table, JSON and Graph) stand out while chosen, as
// clearly in the dark appearance as in the light one: its button colour is
// blended half way to the highlight colour, its title white on the dark
// blend. The style's own pressed shade is a tenth darker than the button,
// which hardly shows on a dark one. Follows the choice and a switch of
// appearance.
void markChosenSegment(QAbstractButton* segment);
// Makes `button` the default button of its view, drawn in the brand
// indigo with white text while it can be pressed; disabled, it looks as
// every disabled button does. Follows a switch of appearance.
void markProminentButton(QPushButton* button);
// A word-wrapped label in the palette's placeholder colour: the quieter
// text under a title or beside a control.
QLabel* secondaryLabel(const QString& text, QWidget* parent);
// Gives a widget's text the palette's placeholder colour, in any appearance.
void setSecondaryText(QWidget* widget);
// Gives a widget's text the palette's text colour at 0.6 opacity, in any appearance.
void setFadedText(QWidget* widget);
// Gives a widget's text a colour of its own, or with none the colour it
// inherits (which follows the appearance); other roles stay inherited.
void setTextColor(QWidget* widget, std::optional<QColor> color);
// The font scaled by `factor` (when it has a point size), bold or not.
QFont scaledFont(QFont font, double factor, bool bold = false);

// The sidebar cards' background: a rounded rectangle (radius 10) over the
// whole widget, filled with the alternate base colour and outlined with mid.
void paintSidebarCard(QWidget& widget);

// A rounded panel (radius 10) around one content widget, padded 16 on every
// edge: filled with the surface colour, washed with the tint at opacity
// 0.06 and bordered with the tint at opacity 0.5, or with the hairline when
// there is no tint.
class Card : public QFrame {
  Q_OBJECT
 public:
  explicit Card(QWidget* content = nullptr, std::optional<QColor> tint = std::nullopt, QWidget* parent = nullptr);
  void setContent(QWidget* content);
  std::optional<QColor> tint() const { return tint_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QColor> tint_;
};

// A card holding a large number (28 px, semibold, grouped as the locale
// writes it) above a caption; "–" while there is no value.
class StatTile : public Card {
  Q_OBJECT
 public:
  explicit StatTile(QString title, std::optional<std::int64_t> value = std::nullopt, QWidget* parent = nullptr);
  void setValue(std::optional<std::int64_t> value);
  QString valueText() const;
  QString title() const;

  static QString formatValue(std::optional<std::int64_t> value, const QLocale& locale);

 private:
  QLabel* value_;
  QLabel* title_;
  std::optional<std::int64_t> current_;
};

// An 8 × 8 dot. A dot shown while pulsing (and without reduced motion)
// fades between full opacity and 0.35 for ever, 0.9 s each way; a dot that
// starts steady stays steady.
class StatusDot : public QWidget {
  Q_OBJECT
 public:
  StatusDot(QColor color, bool pulsing, bool reduceMotion = false, QWidget* parent = nullptr);
  void setColor(QColor color);
  void setPulsing(bool pulsing);
  bool dimmed() const { return dimmed_; }
  double opacity() const;
  QSize sizeHint() const override { return {8, 8}; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  bool pulsing_;
  bool reduceMotion_;
  bool dimmed_ = false;
  double fade_ = 0;  // 0 .. 1 while the pulse runs
  QVariantAnimation* animation_ = nullptr;
};

}  // namespace ostrel::app
