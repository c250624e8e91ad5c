#include "app/models/appearance.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <memory>

namespace ostrel::app {

AppearanceChoice readAppearance(const kit::SettingsStore& settings) {
  const auto value = settings.value("appearance");
  if (const auto* text = value ? std::get_if<std::string>(&*value) : nullptr) {
    for (const auto& option : kAppearanceOptions)
      if (option.raw == *text) return option.choice;
  }
  return AppearanceChoice::system;
}

void writeAppearance(kit::SettingsStore& settings, AppearanceChoice choice) {
  for (const auto& option : kAppearanceOptions)
    if (option.choice == choice) settings.setValue("appearance", std::string(option.raw));
}

void applyAppearance(AppearanceChoice choice) {
  // The palette first, then the style: setting the style polishes every
  // widget again, and style sheets that name palette colours take them at
  // that moment (the other way round they keep the appearance before).
  QApplication::setPalette(appearancePalette(choice));
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

QPalette appearancePalette(AppearanceChoice choice) {
  // Match System: no palette of our own; every colour comes from the
  // desktop's theme (the style's own palette only where the theme gives none).
  if (choice == AppearanceChoice::system) return QPalette();
  std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette palette = fusion->standardPalette();
  if (choice == AppearanceChoice::dark) {
    const QColor window(45, 45, 48), base(30, 30, 30), text(220, 220, 220), highlight(42, 130, 218);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, window);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    // The shades of frames and lines, which the light palette's would draw
    // white and light grey: a sunken line is a Dark line over a Light one,
    // a shade either side of the window; Mid, the app's line colour, stands
    // out from the window as much as the light palette's does from its own.
    palette.setColor(QPalette::Light, window.lighter(150));
    palette.setColor(QPalette::Midlight, window.lighter(125));
    palette.setColor(QPalette::Mid, window.lighter(180));
    palette.setColor(QPalette::Dark, window.darker(150));
    palette.setColor(QPalette::Shadow, window.darker(200));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
  }
  return palette;
}

}  // namespace ostrel::app
