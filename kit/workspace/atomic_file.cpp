#include "kit/workspace/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "kit/workspace/uuid.h"

namespace ostrel::kit {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> writeAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(lastError());
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& target,
                                                         std::string_view contents, mode_t mode) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A random suffix keeps two writers of one target from sharing a temporary.
  std::filesystem::path temporary =
      folder / fmt::format(".{}.{}.tmp", target.filename().string(), Uuid::random().upperString().substr(0, 8));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(lastError());
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  if (auto written = writeAll(fd, contents); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(lastError());
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(lastError());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(lastError());
  // The rename is done; a folder that cannot be synced (some file systems
  // refuse fsync on directories) leaves the new file in place all the same.
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
  return {};
}

}  // namespace ostrel::kit
