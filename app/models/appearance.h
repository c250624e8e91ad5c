#pragma once
// The app's appearance choice, kept in the setting "appearance":
// "system" (Match System), "light" or "dark". Any other stored text reads as
// "system". Applying sets the Fusion style with a light or dark palette, or
// restores the palette the style suggests.

#include <QPalette>
#include <QString>

#include <array>
#include <string_view>

#include "kit/workspace/settings_store.h"

namespace ostrel::app {

enum class AppearanceChoice { system, light, dark };

struct AppearanceOption {
  AppearanceChoice choice;
  std::string_view raw;
  const char* label;
};

inline constexpr std::array<AppearanceOption, 3> kAppearanceOptions = {{
    {AppearanceChoice::system, "system", "Match System"},
    {AppearanceChoice::light, "light", "Light"},
    {AppearanceChoice::dark, "dark", "Dark"},
}};

AppearanceChoice readAppearance(const kit::SettingsStore& settings);
void writeAppearance(kit::SettingsStore& settings, AppearanceChoice choice);
// Needs a QApplication.
void applyAppearance(AppearanceChoice choice);
// The application palette of a choice: Fusion's light or a dark palette,
// or for Match System the default palette (the desktop theme's).
QPalette appearancePalette(AppearanceChoice choice);

}  // namespace ostrel::app
