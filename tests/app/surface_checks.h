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

// With OSTREL_SHOTS set to a folder, keeps a picture of `widget` there as
// <name>.png (the screenshots of a surface check); otherwise does nothing.
inline void keepShot(QWidget& widget, const QString& name) {
  const QString folder = qEnvironmentVariable("OSTREL_SHOTS");
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  widget.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

}  // namespace ostrel::app::testing
