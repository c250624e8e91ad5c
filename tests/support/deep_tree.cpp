/*
 * Builds and removes a chain of nested directories whose full path is too long for the system.
 * Both directions hold a descriptor of the current level and name just the next one, so no call
 * passes a long path.
 */
#include "tests/support/deep_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace ostrel::test {
namespace {

const std::string kLevelName(250, 'd');
constexpr int kLevels = 18;  // 18 * 251 bytes: past PATH_MAX (4096)

}  // namespace

void makeTreeTooDeepForPaths(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + directory);
  for (int level = 0; level < kLevels; ++level) {
    if (::mkdirat(fd, kLevelName.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
    int next = ::openat(fd, kLevelName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (next < 0) throw std::runtime_error("openat failed");
    fd = next;
  }
  ::close(fd);
}

namespace {

// Removes the chain below `fd` level by level, deepest first.
void removeChain(int fd, int depth) {
  int child = ::openat(fd, kLevelName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (child < 0) return;
  // A directory must be empty before it can be removed, so the recursion comes first. In a full
  // chain it ends at depth 18, where openat finds no child.
  if (depth < kLevels) removeChain(child, depth + 1);
  ::close(child);
  ::unlinkat(fd, kLevelName.c_str(), AT_REMOVEDIR);
}

}  // namespace

void removeDeepTree(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  removeChain(fd, 0);
  ::close(fd);
}

}  // namespace ostrel::test
