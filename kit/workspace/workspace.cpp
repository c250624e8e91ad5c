/*
 * Holds a workspace's manifest in memory and moves it to and from its JSON file. Loading reads the
 * text, decodes it, then checks the format number and finally where dataPath leads; a Workspace is
 * returned only when all of that passes. Saving encodes the manifest as it stands and replaces the
 * file atomically, and renaming goes through the same path. The data and backups directories are
 * worked out from the manifest at every call, so a changed dataPath takes effect at once.
 */
#include "kit/workspace/workspace.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kit/workspace/atomic_file.h"
#include "kit/workspace/unicode_rules.h"

namespace ostrel::kit {
namespace fs = std::filesystem;
using nlohmann::json;

// The factories fill only the payload their kind carries and leave the rest empty or zero, so the
// defaulted equality compares errors by what they actually report.
WorkspaceError WorkspaceError::notAWorkspace(const fs::path& folder) {
  return {Kind::notAWorkspace, folder.string(), 0, {}};
}
WorkspaceError WorkspaceError::newerFormat(std::int64_t format) { return {Kind::newerFormat, {}, format, {}}; }
WorkspaceError WorkspaceError::alreadyAWorkspace(const fs::path& folder) {
  return {Kind::alreadyAWorkspace, folder.string(), 0, {}};
}
WorkspaceError WorkspaceError::locationNotAllowed(std::string reason) {
  return {Kind::locationNotAllowed, std::move(reason), 0, {}};
}
WorkspaceError WorkspaceError::cannotWrite(const fs::path& folder) {
  return {Kind::cannotWrite, folder.string(), 0, {}};
}
WorkspaceError WorkspaceError::emptyName() { return {Kind::emptyName, {}, 0, {}}; }
WorkspaceError WorkspaceError::invalidName(std::string name) { return {Kind::invalidName, std::move(name), 0, {}}; }
WorkspaceError WorkspaceError::dataPathOutside(std::string dataPath) {
  return {Kind::dataPathOutside, std::move(dataPath), 0, {}};
}
WorkspaceError WorkspaceError::fileSystem(std::error_code code, const fs::path& path) {
  return {Kind::fileSystem, path.string(), 0, code};
}

std::optional<WorkspaceError> workspaceNameProblem(std::string_view trimmed) {
  if (trimmed.empty()) return WorkspaceError::emptyName();
  // The app makes a folder named after a new workspace: a name must be one
  // plain folder name.
  if (trimmed == "." || trimmed == ".." || trimmed.find('/') != std::string_view::npos ||
      trimmed.find('\0') != std::string_view::npos) {
    return WorkspaceError::invalidName(std::string(trimmed));
  }
  return std::nullopt;
}

// --- The manifest file ---

std::string encodeManifest(const WorkspaceManifest& manifest) {
  json object = json::object();  // sorted keys: nlohmann's object is a std::map
  object["brainDatabase"] = manifest.brainDatabase;
  if (manifest.dataPath) object["dataPath"] = *manifest.dataPath;
  object["dataSources"] = manifest.dataSources;
  object["format"] = manifest.format;
  object["id"] = manifest.id.upperString();
  object["name"] = manifest.name;
  object["ragEnabled"] = manifest.ragEnabled;
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
  // handler would throw. The stored text can then differ from the string in memory.
  return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<WorkspaceManifest> decodeManifest(std::string_view text) {
  // With exceptions turned off, broken JSON comes back as a discarded value instead of a throw.
  json object = json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  // Returns a pointer into the parsed object, so object must stay alive and unchanged until the
  // members are copied at the end.
  auto stringMember = [&](const char* key) -> const json* {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
  };
  WorkspaceManifest manifest;
  const json* brain = stringMember("brainDatabase");
  const json* name = stringMember("name");
  const json* id = stringMember("id");
  if (!brain || !name || !id) return std::nullopt;
  auto parsedId = Uuid::parse(id->get_ref<const std::string&>());
  if (!parsedId) return std::nullopt;

  auto format = object.find("format");
  if (format == object.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so this branch takes the negative ones
  // and the next takes the usual case, such as 1. A value of 9223372036854775808 does not fit
  // int64 and is refused, as is 1.0, which parses as a float.
  if (format->is_number_integer() && !format->is_number_unsigned()) {
    manifest.format = format->get<std::int64_t>();
  } else if (format->is_number_unsigned() &&
             format->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    manifest.format = static_cast<std::int64_t>(format->get<std::uint64_t>());
  } else {
    return std::nullopt;
  }

  auto rag = object.find("ragEnabled");
  if (rag == object.end() || !rag->is_boolean()) return std::nullopt;
  auto sources = object.find("dataSources");
  if (sources == object.end() || !sources->is_array()) return std::nullopt;
  for (const json& source : *sources) {
    if (!source.is_string()) return std::nullopt;
    manifest.dataSources.push_back(source.get<std::string>());
  }
  auto dataPath = object.find("dataPath");
  if (dataPath != object.end() && !dataPath->is_null()) {
    if (!dataPath->is_string()) return std::nullopt;
    manifest.dataPath = dataPath->get<std::string>();
  }
  manifest.id = *parsedId;
  manifest.name = name->get<std::string>();
  manifest.brainDatabase = brain->get<std::string>();
  manifest.ragEnabled = rag->get<bool>();
  return manifest;
}

// --- Workspace ---

namespace {

// True when `inner` is `outer` or lies below it (both normalised paths).
bool isWithin(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, not characters: "/a/bc" does not count as lying within "/a/b",
  // although the string starts the same.
  auto innerIt = inner.begin();
  for (auto outerIt = outer.begin(); outerIt != outer.end(); ++outerIt, ++innerIt) {
    if (outerIt->empty() && std::next(outerIt) == outer.end()) break;  // trailing "/"
    if (innerIt == inner.end() || *innerIt != *outerIt) return false;
  }
  return true;
}

// A manifest's dataPath may only name the folder or a place below it: not
// absolute, not climbing out with "..", and not leading out through a link.
bool dataPathStaysInside(const fs::path& folder, const std::string& dataPath) {
  // System calls end a path at the first NUL, so the path checked here would not be the one opened
  // later.
  if (dataPath.find('\0') != std::string::npos) return false;
  fs::path relative(dataPath);
  if (relative.has_root_path()) return false;
  // Counts how deep the path is below the folder at each step: "a/../b" goes 1, 0, 1 and passes,
  // while "../w/x" drops to -1 and is refused at once, even if the folder itself is called "w".
  int depth = 0;
  for (const fs::path& part : relative) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  std::error_code error;
  // Resolves links in the part that exists and only normalises the rest, so a data folder not made
  // yet can still be checked. Both sides are resolved, because a workspace folder reached through
  // a link would otherwise never match its own data path.
  fs::path resolvedFolder = fs::weakly_canonical(folder, error);
  if (error) return false;
  fs::path resolvedData = fs::weakly_canonical(folder / relative, error);
  if (error) return false;
  return isWithin(resolvedData, resolvedFolder);
}

// Only absolute values of the variables are taken. HOME is consulted only when XDG_DATA_HOME is
// unset or not absolute; if the chosen base cannot be made, the temporary directory is next, not
// the other variable. A directory that already exists keeps its mode, and only one made here is
// set to 0700.
fs::path userDataDirectory() {
  std::error_code error;
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = fs::path(home) / ".local" / "share";
  }
  if (!base.empty()) {
    if (fs::is_directory(base, error)) return base;
    if (fs::create_directories(base, error) && !error) {
      ::chmod(base.c_str(), 0700);
      return base;
    }
  }
  fs::path temporary = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : temporary;
}

// A missing file, one that cannot be opened and a failed read all become notAWorkspace. An empty
// file yields "", which decodeManifest then refuses.
std::expected<std::string, WorkspaceError> readManifestText(const fs::path& folder) {
  fs::path file = folder / Workspace::kManifestFileName;
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::unexpected(WorkspaceError::notAWorkspace(folder));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(WorkspaceError::notAWorkspace(folder));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(WorkspaceError::notAWorkspace(folder));
  return text.str();
}

}  // namespace

Workspace::Workspace(WorkspaceManifest manifestValue, fs::path folder)
    : manifest(std::move(manifestValue)), folder_(std::move(folder)) {}

fs::path Workspace::dataDirectory() const {
  if (!manifest.dataPath) return folder_ / "data";
  if (*manifest.dataPath == ".") return folder_;
  return folder_ / *manifest.dataPath;
}

fs::path Workspace::backupsDirectory() const {
  // With "." the databases lie directly in the folder, so a backups folder there would sit among
  // them. The ID names the outside folder, which keeps workspaces apart and stays the same after a
  // rename.
  if (manifest.dataPath && *manifest.dataPath == ".") {
    return userDataDirectory() / "OstrelDB" / "Backups" / manifest.id.upperString();
  }
  return folder_ / "backups";
}

std::expected<Workspace, WorkspaceError> Workspace::load(const fs::path& folder) {
  auto text = readManifestText(folder);
  if (!text) return std::unexpected(text.error());
  auto manifest = decodeManifest(*text);
  if (!manifest) return std::unexpected(WorkspaceError::notAWorkspace(folder));
  // Tested before dataPath, so a manifest from a newer format is reported as such whatever its
  // dataPath says.
  if (manifest->format > WorkspaceManifest::kCurrentFormat) {
    return std::unexpected(WorkspaceError::newerFormat(manifest->format));
  }
  if (manifest->dataPath && !dataPathStaysInside(folder, *manifest->dataPath)) {
    return std::unexpected(WorkspaceError::dataPathOutside(*manifest->dataPath));
  }
  return Workspace(std::move(*manifest), folder);
}

std::expected<void, WorkspaceError> Workspace::save() const {
  fs::path file = folder_ / kManifestFileName;
  if (auto written = writeFileAtomically(file, encodeManifest(manifest)); !written) {
    return std::unexpected(WorkspaceError::fileSystem(written.error(), file));
  }
  return {};
}

std::expected<void, WorkspaceError> Workspace::rename(std::string_view newName) {
  std::string trimmed = workspace_unicode::trimWhitespace(newName);
  // Checked before the manifest is touched, so a refused name leaves both the record and the file
  // as they were.
  if (auto problem = workspaceNameProblem(trimmed)) return std::unexpected(*problem);
  manifest.name = std::move(trimmed);
  return save();
}

std::string Workspace::inheritedBrainDatabase(const std::optional<std::string>& setting,
                                              const fs::path& dataDirectory) {
  if (setting && !setting->empty()) return *setting;
  std::error_code error;
  // symlink_status does not follow the last link, so an entry named "rag" counts even when it is a
  // link whose target is gone.
  if (fs::exists(fs::symlink_status(dataDirectory / "rag", error))) return "rag";
  return std::string(kDefaultBrainDatabase);
}

}  // namespace ostrel::kit
