#pragma once
// The assistant endpoint's access token and the assistant settings of
// before workspaces.
//
// A token is 64 lowercase hexadecimal digits: 32 bytes from the kernel's
// secure random source (getrandom), two digits per byte in the order drawn.
// There is no fallback source: when the kernel cannot give the bytes, no
// token is made. The token is kept in the secret store (service
// "ostrel.desktop.secret", account "mcp-token"), never in settings or logs.

#include <QString>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/workspace/settings_store.h"
#include "kit/workspace/uuid.h"

namespace ostrel::app {

inline constexpr const char* kAccessTokenAccount = "mcp-token";

// The error is a sentence for the user.
std::expected<QString, QString> makeAccessToken();

struct LegacyBrainSettings {
  std::string brainDatabase;
  std::vector<std::string> dataSources;
};

// From the global "ragDatabase" and "ragDataSources": the brain database
// (a non-empty setting, else "rag" when that folder exists in
// `dataDirectory`, else "brain") and the data sources (empty unless a list
// of texts is stored). Reads only.
LegacyBrainSettings legacyBrainSettings(const std::filesystem::path& dataDirectory,
                                        const kit::SettingsStore& settings);

// Copies a global Bool "mcpEnabled" into the workspace's own setting; a
// missing or mistyped value writes nothing. The global key stays.
void migrateLegacyEndpointSwitch(const kit::Uuid& workspace, kit::SettingsStore& settings);

// Whether a stored value is an array: a list of texts, or data holding a
// JSON array (the form a list of dictionaries takes in the settings store).
bool isStoredArray(const kit::SettingsValue& value);

// The folder list of the older global "ragFolderBookmarks" (a JSON array of
// data values, each {"data": "<base64>"}): one {"bookmark", "detail":
// "Full"} per bookmark, in order; none when the value is not such an array
// or any element is not a data value.
std::optional<kit::SettingsData> foldersFromBookmarks(const kit::SettingsValue& value);

// Copies the global "ragFolders", when it holds an array, unexamined and
// unchanged into the workspace's own "folders", replacing what was there;
// otherwise the list made from "ragFolderBookmarks". Anything else writes
// nothing. The global keys stay.
void migrateLegacyFolders(const kit::Uuid& workspace, kit::SettingsStore& settings);

// Both of the above, once, for the first workspace made on a launch with an
// empty registry.
void migrateLegacySettings(const kit::Uuid& workspace, kit::SettingsStore& settings);

}  // namespace ostrel::app
