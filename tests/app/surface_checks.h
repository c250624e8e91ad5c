#pragma once
// Checks of what a user sees on a surface: texts cut by their widget, and
// pictures kept for a look when asked.

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ostrel::app::testing {

// The texts under `root` that their widget shows cut: a visible label
// narrower than its text (or, wrapping, lower than its lines or narrower
// than a word), a button or combo box narrower than its smallest size.
// Labels told to ignore their width (cut at a card's edge on purpose) are
// left out.
inline QStringList clippedTexts(const QWidget& root) {
  QStringList clipped;
  for (auto* label : root.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&root) || label->text().isEmpty() ||
        label->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored || label->textFormat() == Qt::RichText)
      continue;
    if (label->wordWrap()) {
      // Wrapped: no word wider than the label, and the height all lines need.
      const int width = label->contentsRect().width() - 2 * label->margin();
      const QRect lines =
          label->fontMetrics().boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, label->text());
      if (lines.width() > width || label->contentsRect().height() < lines.height()) clipped.append(label->text());
      continue;
    }
    const int needed = label->fontMetrics().boundingRect(QRect(), Qt::TextShowMnemonic, label->text()).width();
    if (label->contentsRect().width() - 2 * label->margin() < needed) clipped.append(label->text());
  }
  for (auto* button : root.findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(&root) || button->text().isEmpty()) continue;
    // Narrower than it needs, or partly outside what holds it (a scroll
    // area's viewport, say).
    if (button->width() < button->minimumSizeHint().width() ||
        (button->isVisible() && button->visibleRegion().boundingRect().width() < button->width()))
      clipped.append(button->text());
  }
  for (auto* combo : root.findChildren<QComboBox*>()) {
    if (!combo->isVisibleTo(&root) || combo->currentText().isEmpty()) continue;
    // The field the chosen text is drawn in, beside the arrow.
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = combo->isEditable();
    const QRect field =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    if (field.width() < combo->fontMetrics().horizontalAdvance(combo->currentText()))
      clipped.append(combo->currentText());
  }
  return clipped;
}

// The contrast of two colours as the readability guidelines define it
// (1 to 21); `text` is first laid over `ground` at its own opacity.
inline double contrast(QColor text, const QColor& ground) {
  const double a = text.alphaF();
  text = QColor::fromRgbF(static_cast<float>(text.redF() * a + ground.redF() * (1 - a)),
                          static_cast<float>(text.greenF() * a + ground.greenF() * (1 - a)),
                          static_cast<float>(text.blueF() * a + ground.blueF() * (1 - a)));
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double x = luminance(text) + 0.05, y = luminance(ground) + 0.05;
  return std::max(x, y) / std::min(x, y);
}

// The texts of visible plain labels under `root` whose colour hardly
// stands out (under 3:1) from what they are drawn on: the background of
// the nearest widget that fills one (the window at last).
inline QStringList faintTexts(const QWidget& root) {
  QStringList faint;
  for (auto* label : root.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&root) || label->text().trimmed().isEmpty() || label->textFormat() == Qt::RichText)
      continue;
    const QWidget* ground = label;
    while (!ground->isWindow() && !ground->autoFillBackground()) ground = ground->parentWidget();
    if (contrast(label->palette().color(QPalette::WindowText), ground->palette().color(ground->backgroundRole())) <
        3.0)
      faint.append(label->text());
  }
  return faint;
}

// With OSTREL_SHOTS set to a folder, keeps a picture of `widget` there as
// <name>.png (the screenshots of a surface check); otherwise does nothing.
inline void keepShot(QWidget& widget, const QString& name) {
  const QString folder = qEnvironmentVariable("OSTREL_SHOTS");
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  widget.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

}  // namespace ostrel::app::testing
