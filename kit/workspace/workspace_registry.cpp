/*
 * Turns the workspace list into JSON bytes held under one settings key, and back. A change to the
 * entries reaches the store only through save(), which writes the whole list again. Decoding is
 * all-or-nothing: one malformed entry rejects the entire text. load() answers such a rejection
 * with an empty registry, while save() runs the same decoder over the old value to decide whether
 * to copy it aside. Bookmark bytes travel as Base64, since JSON has no binary type.
 */
#include "kit/workspace/workspace_registry.h"

#include <nlohmann/json.hpp>

namespace ostrel::kit {
using nlohmann::json;
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Bytes 77, 97, 110 make n = 0x4D616E, whose 6-bit groups 19, 22, 5, 46 become "TWFu".
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], kBase64[(n >> 6) & 63], kBase64[n & 63]};
  }
  // One or two bytes may remain at i; zero bits fill up the last character and '=' completes the
  // group, so a lone byte 97 gives "YQ==".
  if (i + 1 == bytes.size()) {
    std::uint32_t n = bytes[i] << 16;
    out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], kBase64[(n >> 6) & 63], '='};
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded standard Base64 only; anything else is not a bookmark.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  // Empty text passes and yields an empty vector, so an empty bookmark stays distinct from an
  // absent one.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts as padding only in the last two places of the final group; elsewhere
      // base64Value gives -1 and the text is rejected.
      if (c == '=' && last && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      values[k] = base64Value(c);
      if (values[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    bytes.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(n));
  }
  return bytes;
}

std::optional<Uuid> uuidMember(const json& object, const char* key) {
  auto it = object.find(key);
  // Missing, non-string and unparsable members all end as nullopt, so a caller for whom absence is
  // fine has to test for it first, as decode() does with currentID.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return Uuid::parse(it->get_ref<const std::string&>());
}

std::optional<std::string> storedBytes(const SettingsStore& store) {
  auto value = store.value(WorkspaceRegistry::kStoreKey);
  if (!value) return std::nullopt;
  const auto* data = std::get_if<SettingsData>(&*value);
  if (!data) return std::nullopt;
  return std::string(data->bytes.begin(), data->bytes.end());
}

}  // namespace

std::string WorkspaceRegistry::encode() const {
  json object = json::object();
  json list = json::array();
  for (const Entry& entry : entries) {
    json item = {{"id", entry.id.upperString()}, {"path", entry.path}};
    if (entry.bookmark) item["bookmark"] = base64Encode(*entry.bookmark);
    list.push_back(std::move(item));
  }
  object["entries"] = std::move(list);
  if (currentID) object["currentID"] = currentID->upperString();
  // The default handler throws on invalid UTF-8; this one writes U+FFFD instead, so a path with
  // such bytes does not come back byte for byte, while its Base64 bookmark does.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<WorkspaceRegistry> WorkspaceRegistry::decode(std::string_view text) {
  // With exceptions turned off, a syntax error gives a discarded value.
  json object = json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  WorkspaceRegistry registry;
  auto list = object.find("entries");
  if (list == object.end() || !list->is_array()) return std::nullopt;
  for (const json& item : *list) {
    if (!item.is_object()) return std::nullopt;
    auto id = uuidMember(item, "id");
    auto path = item.find("path");
    if (!id || path == item.end() || !path->is_string()) return std::nullopt;
    Entry entry{*id, path->get<std::string>(), std::nullopt};
    if (auto bookmark = item.find("bookmark"); bookmark != item.end() && !bookmark->is_null()) {
      if (!bookmark->is_string()) return std::nullopt;
      entry.bookmark = base64Decode(bookmark->get_ref<const std::string&>());
      if (!entry.bookmark) return std::nullopt;
    }
    registry.entries.push_back(std::move(entry));
  }
  if (auto current = object.find("currentID"); current != object.end() && !current->is_null()) {
    registry.currentID = uuidMember(object, "currentID");
    if (!registry.currentID) return std::nullopt;
  }
  return registry;
}

WorkspaceRegistry WorkspaceRegistry::load(const SettingsStore& store) {
  auto bytes = storedBytes(store);
  if (!bytes) return {};
  return decode(*bytes).value_or(WorkspaceRegistry{});
}

void WorkspaceRegistry::save(SettingsStore& store) const {
  if (auto stored = store.value(kStoreKey)) {
    auto bytes = storedBytes(store);
    // This has to come before the write below, which replaces the old value. The raw value is
    // copied, so one that is not SettingsData keeps its kind.
    if (!bytes || !decode(*bytes)) store.setValue(kDamagedStoreKey, *stored);
  }
  std::string text = encode();
  store.setValue(kStoreKey, SettingsData{std::vector<std::uint8_t>(text.begin(), text.end())});
}

std::optional<WorkspaceRegistry::Entry> WorkspaceRegistry::entry(const Uuid& id) const {
  for (const Entry& candidate : entries) {
    if (candidate.id == id) return candidate;
  }
  return std::nullopt;
}

void WorkspaceRegistry::upsert(Entry newEntry) {
  for (Entry& existing : entries) {
    if (existing.id == newEntry.id) {
      // The whole entry is replaced: a new one without a bookmark drops the old bookmark.
      existing = std::move(newEntry);
      return;
    }
  }
  entries.push_back(std::move(newEntry));
}

void WorkspaceRegistry::remove(const Uuid& id) {
  std::erase_if(entries, [&](const Entry& entry) { return entry.id == id; });
  // An empty optional never equals an id, so having no current workspace is fine here.
  if (currentID == id) currentID.reset();
}

std::string WorkspaceRegistry::settingsKey(std::string_view setting, const Uuid& workspace) {
  std::string key = "workspace.";
  key += workspace.upperString();
  key += '.';
  key += setting;
  return key;
}

}  // namespace ostrel::kit
