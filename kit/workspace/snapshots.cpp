/*
 * Names, creates, lists and prunes a database's snapshot files, each called by the cleaned
 * database name, a dash, a local-time stamp and the extension. The fixed-width stamp carries the
 * order: sorting names in reverse puts the latest stamp first, and both reserving and pruning rely
 * on that listing. Reserving claims a name by creating an empty file and returns its path; sealing
 * sets a file's mode to owner-only. Nothing is remembered between calls, so the folder itself is
 * the record.
 */
#include "kit/workspace/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <fmt/format.h>

#include "kit/workspace/unicode_rules.h"

namespace ostrel::kit {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kExtension = ".ndjson";
// Eight date digits, a dash and six time digits, as in 20240102-030405.
constexpr std::size_t kStampLength = 15;
// Enough seconds to step over any burst of snapshots in one second.
constexpr int kMaxStampAdvance = 3600;

// The exact middle length keeps databases with a common prefix apart: for "db-", the file
// "db-old-20240102-030405.ndjson" leaves 19 characters, not 15, and is refused.
bool isSnapshotName(std::string_view name, std::string_view prefix) {
  // Without this, prefix and extension could overlap in a short name and the length computed below
  // would wrap around.
  if (name.size() < prefix.size() + kExtension.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kExtension)) return false;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kExtension.size());
  auto characters = workspace_unicode::graphemes(middle);
  if (characters.size() != kStampLength) return false;
  return std::all_of(characters.begin(), characters.end(),
                     [](std::string_view c) { return c == "-" || workspace_unicode::isNumber(c); });
}

// Call this straight after the failing call, before anything else can overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// The moment a snapshot file's stamp names (local time), when its stamp is
// in ASCII digits.
std::optional<std::chrono::system_clock::time_point> stampMoment(const fs::path& file) {
  std::string name = file.filename().string();
  if (name.size() < kStampLength + kExtension.size()) return std::nullopt;
  std::string stamp = name.substr(name.size() - kExtension.size() - kStampLength, kStampLength);
  std::tm local{};
  char dash = 0;
  if (std::sscanf(stamp.c_str(), "%4d%2d%2d%c%2d%2d%2d", &local.tm_year, &local.tm_mon, &local.tm_mday, &dash,
                  &local.tm_hour, &local.tm_min, &local.tm_sec) != 7 || dash != '-') {
    return std::nullopt;
  }
  // A tm counts years from 1900 and months from 0, so 20240102 becomes year 124, month 0.
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  // A negative value makes mktime work out whether daylight saving time applies.
  local.tm_isdst = -1;
  std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace

std::string Snapshots::sanitisedName(std::string_view database) {
  std::string out;
  out.reserve(database.size());
  // Works by grapheme, so a refused character of several bytes becomes one underscore, not
  // several.
  for (std::string_view c : workspace_unicode::graphemes(database)) {
    if (c == "_" || c == "-" || c == "." || workspace_unicode::isLetterOrNumber(c)) {
      out += c;
    } else {
      out += '_';
    }
  }
  return out;
}

std::string Snapshots::stamp(std::chrono::system_clock::time_point moment) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

fs::path Snapshots::destination(std::string_view database, const fs::path& folder,
                                std::chrono::system_clock::time_point moment) {
  return folder / (sanitisedName(database) + "-" + stamp(moment) + std::string(kExtension));
}

std::expected<fs::path, std::error_code> Snapshots::reserve(std::string_view database, const fs::path& folder,
                                                            std::chrono::system_clock::time_point moment) {
  std::error_code error;
  // Parents made here get 0700 as well; an existing folder keeps its mode
  // unless it is the backups folder itself.
  std::vector<fs::path> missing;
  // Collects the missing folders from the innermost outwards; a root is its own parent, which ends
  // the walk.
  for (fs::path place = folder; !place.empty() && !fs::exists(place, error); place = place.parent_path()) {
    missing.push_back(place);
    if (place == place.parent_path()) break;
  }
  // Reversed, because a parent must exist before its child. EEXIST is accepted in case another
  // process made the folder meanwhile.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(lastError());
  }
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(lastError());
  // A new snapshot is stamped after every snapshot already kept, so that it
  // sorts first even when the clock went back or pruning freed an older name.
  std::chrono::system_clock::time_point start = std::chrono::floor<std::chrono::seconds>(moment);
  if (auto kept = existing(database, folder); !kept.empty()) {
    // With a newest stamp of 10:00:05 and a moment of 10:00:03, the search starts at 10:00:06.
    if (auto newest = stampMoment(kept.front()); newest && *newest >= start) start = *newest + std::chrono::seconds(1);
  }
  for (int advance = 0; advance < kMaxStampAdvance; ++advance) {
    fs::path file = destination(database, folder, start + std::chrono::seconds(advance));
    // O_EXCL makes the check and the creation one step, so two callers can't both claim the same
    // name.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return file;
    }
    // Only a taken name moves on to the next second; other errors end the search.
    if (errno != EEXIST) return std::unexpected(lastError());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<void, std::error_code> Snapshots::seal(const fs::path& file) {
  if (::chmod(file.c_str(), 0600) != 0) return std::unexpected(lastError());
  return {};
}

std::vector<fs::path> Snapshots::existing(std::string_view database, const fs::path& folder) {
  std::string prefix = sanitisedName(database) + "-";
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // A folder that can't be opened counts as having no snapshots.
  if (error) return found;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (isSnapshotName(it->path().filename().string(), prefix)) found.push_back(it->path());
  }
  // The operands are swapped to sort in descending order, latest stamp first.
  std::sort(found.begin(), found.end(), [](const fs::path& left, const fs::path& right) {
    return workspace_unicode::lessInUnicodeOrder(right.filename().string(), left.filename().string());
  });
  return found;
}

std::expected<std::vector<fs::path>, std::error_code> Snapshots::prune(std::string_view database,
                                                                       const fs::path& folder, int keep) {
  std::vector<fs::path> snapshots = existing(database, folder);
  // A negative count is treated as 0, which deletes every snapshot of the database.
  std::size_t kept = static_cast<std::size_t>(std::max(keep, 0));
  std::vector<fs::path> deleted;
  for (std::size_t i = kept; i < snapshots.size(); ++i) {
    // A failure stops here: files already unlinked stay deleted, and the caller gets the error
    // without their list.
    if (::unlink(snapshots[i].c_str()) != 0) return std::unexpected(lastError());
    deleted.push_back(snapshots[i]);
  }
  return deleted;
}

}  // namespace ostrel::kit
