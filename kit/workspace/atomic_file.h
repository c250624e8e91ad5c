// Replacing a whole file so that a reader sees the old or the new contents,
// never part of either, and a crash right after the call keeps the new ones:
// a temporary file beside the target, written and fsynced, renamed over the
// target, then the folder fsynced so the rename itself is durable.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace ostrel::kit {

// Writes `contents` to `target` atomically, the new file with `mode` (before
// the umask). The temporary file is removed on failure; the target stays as
// it was.
std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& target,
                                                         std::string_view contents, mode_t mode = 0644);

}  // namespace ostrel::kit
