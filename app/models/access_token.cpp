#include "app/models/access_token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <QByteArray>

#include <nlohmann/json.hpp>

#include "kit/workspace/workspace.h"
#include "kit/workspace/workspace_registry.h"

namespace ostrel::app {

std::expected<QString, QString> makeAccessToken() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(QStringLiteral("The system's secure random source failed, so no token was made."));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  QString token;
  token.reserve(64);
  for (const auto byte : bytes) {
    token.append(QLatin1Char(kDigits[byte >> 4]));
    token.append(QLatin1Char(kDigits[byte & 0x0F]));
  }
  bytes.fill(0);
  return token;
}

LegacyBrainSettings legacyBrainSettings(const std::filesystem::path& dataDirectory,
                                        const kit::SettingsStore& settings) {
  std::optional<std::string> setting;
  if (const auto value = settings.value("ragDatabase")) {
    if (const auto* text = std::get_if<std::string>(&*value)) setting = *text;
    else if (const auto* number = std::get_if<std::int64_t>(&*value)) setting = std::to_string(*number);
  }
  LegacyBrainSettings result{kit::Workspace::inheritedBrainDatabase(setting, dataDirectory), {}};
  if (const auto value = settings.value("ragDataSources")) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&*value)) result.dataSources = *list;
  }
  return result;
}

void migrateLegacyEndpointSwitch(const kit::Uuid& workspace, kit::SettingsStore& settings) {
  const auto value = settings.value("mcpEnabled");
  const auto* enabled = value ? std::get_if<bool>(&*value) : nullptr;
  if (!enabled) return;
  settings.setValue(kit::WorkspaceRegistry::settingsKey("mcpEnabled", workspace), *enabled);
}

bool isStoredArray(const kit::SettingsValue& value) {
  if (std::holds_alternative<std::vector<std::string>>(value)) return true;
  const auto* data = std::get_if<kit::SettingsData>(&value);
  return data && nlohmann::json::parse(data->bytes.begin(), data->bytes.end(), nullptr, false).is_array();
}

std::optional<kit::SettingsData> foldersFromBookmarks(const kit::SettingsValue& value) {
  const auto* data = std::get_if<kit::SettingsData>(&value);
  if (!data) return std::nullopt;
  const auto list = nlohmann::json::parse(data->bytes.begin(), data->bytes.end(), nullptr, false);
  if (!list.is_array()) return std::nullopt;
  auto folders = nlohmann::json::array();
  for (const auto& item : list) {
    // A data value: {"data": "<base64>"}, the form the settings give bytes.
    if (!item.is_object() || item.size() != 1 || !item.contains("data") || !item["data"].is_string()) return std::nullopt;
    const auto& encoded = item["data"].get_ref<const std::string&>();
    if (!QByteArray::fromBase64Encoding(QByteArray::fromStdString(encoded), QByteArray::AbortOnBase64DecodingErrors))
      return std::nullopt;
    folders.push_back({{"bookmark", encoded}, {"detail", "Full"}});
  }
  const auto text = folders.dump();
  return kit::SettingsData{{text.begin(), text.end()}};
}

void migrateLegacyFolders(const kit::Uuid& workspace, kit::SettingsStore& settings) {
  const auto key = kit::WorkspaceRegistry::settingsKey("folders", workspace);
  if (const auto folders = settings.value("ragFolders"); folders && isStoredArray(*folders)) {
    settings.setValue(key, *folders);
    return;
  }
  const auto bookmarks = settings.value("ragFolderBookmarks");
  if (!bookmarks) return;
  if (auto folders = foldersFromBookmarks(*bookmarks)) settings.setValue(key, std::move(*folders));
}

void migrateLegacySettings(const kit::Uuid& workspace, kit::SettingsStore& settings) {
  migrateLegacyEndpointSwitch(workspace, settings);
  migrateLegacyFolders(workspace, settings);
}

}  // namespace ostrel::app
