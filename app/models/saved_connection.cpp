/*
 * Reads and writes two settings, each a JSON text stored as bytes: the list of connections, and
 * the map that notes whose password is in the secret store. Both loaders check every entry and
 * return an empty result as soon as one fails, so callers get the whole stored value or nothing.
 * The savers replace the whole setting, so they must be given every entry that is to remain.
 */
#include "app/models/saved_connection.h"

#include <nlohmann/json.hpp>

namespace ostrel::app {

std::vector<SavedConnection> SavedConnection::loadAll(const kit::SettingsStore& settings) {
  const auto value = settings.value("savedConnections");
  const auto* data = value ? std::get_if<kit::SettingsData>(&*value) : nullptr;
  if (!data) return {};
  // With exceptions turned off, bad JSON gives a discarded value, which the array check below
  // turns into an empty list.
  const auto json = nlohmann::json::parse(data->bytes.begin(), data->bytes.end(), nullptr, false);
  if (!json.is_array()) return {};
  std::vector<SavedConnection> connections;
  for (const auto& item : json) {
    if (!item.is_object()) return {};
    for (const char* key : {"id", "name", "host", "username", "authDatabase"})
      if (!item.contains(key) || !item[key].is_string()) return {};
    // The range is checked before the cast to quint16, which would silently turn 70000 into 4464.
    // Negative and fractional numbers aren't unsigned and fail too.
    if (!item.contains("port") || !item["port"].is_number_unsigned() || item["port"].get<std::uint64_t>() > 65535)
      return {};
    const auto idText = QString::fromStdString(item["id"].get<std::string>());
    const QUuid id = QUuid::fromString(idText);
    // 36 characters are 32 hex digits and 4 hyphens, so the braced form of 38, which QUuid would
    // also parse, is refused.
    if (id.isNull() || idText.size() != 36) return {};
    const auto unencrypted = item.find("unencrypted");
    if (unencrypted != item.end() && !unencrypted->is_boolean()) return {};
    connections.push_back({id, QString::fromStdString(item["name"].get<std::string>()),
                           QString::fromStdString(item["host"].get<std::string>()),
                           static_cast<quint16>(item["port"].get<std::uint64_t>()),
                           QString::fromStdString(item["username"].get<std::string>()),
                           QString::fromStdString(item["authDatabase"].get<std::string>()),
                           unencrypted != item.end() && unencrypted->get<bool>()});
  }
  return connections;
}

void SavedConnection::saveAll(const std::vector<SavedConnection>& connections, kit::SettingsStore& settings) {
  auto json = nlohmann::json::array();
  for (const auto& c : connections) {
    json.push_back({{"id", c.account().toStdString()},
                    {"name", c.name.toStdString()},
                    {"host", c.host.toStdString()},
                    {"port", c.port},
                    {"username", c.username.toStdString()},
                    {"authDatabase", c.authDatabase.toStdString()}});
    // Written only when true; loadAll reads a missing key as false.
    if (c.unencrypted) json.back()["unencrypted"] = true;
  }
  // The replace handler substitutes invalid UTF-8 instead of letting dump throw.
  const auto text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  settings.setValue("savedConnections", kit::SettingsData{std::vector<std::uint8_t>(text.begin(), text.end())});
}

std::map<QUuid, bool> SavedConnection::loadPasswordsInStore(const kit::SettingsStore& settings) {
  const auto value = settings.value("savedConnectionPasswordInStore");
  const auto* data = value ? std::get_if<kit::SettingsData>(&*value) : nullptr;
  if (!data) return {};
  const auto json = nlohmann::json::parse(data->bytes.begin(), data->bytes.end(), nullptr, false);
  if (!json.is_object()) return {};
  std::map<QUuid, bool> inStore;
  for (const auto& [account, kept] : json.items()) {
    const QUuid id = QUuid::fromString(QString::fromStdString(account));
    if (id.isNull() || !kept.is_boolean()) return {};
    inStore[id] = kept.get<bool>();
  }
  return inStore;
}

void SavedConnection::savePasswordsInStore(const std::map<QUuid, bool>& inStore, kit::SettingsStore& settings) {
  auto json = nlohmann::json::object();
  // The key has the same form as account(), upper case without braces.
  for (const auto& [id, kept] : inStore) json[id.toString(QUuid::WithoutBraces).toUpper().toStdString()] = kept;
  const auto text = json.dump();
  settings.setValue("savedConnectionPasswordInStore",
                    kit::SettingsData{std::vector<std::uint8_t>(text.begin(), text.end())});
}

}  // namespace ostrel::app
