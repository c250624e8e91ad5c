/*
 * Creates the directory with mkdtemp, which fills in the X's of the pattern in place, and removes
 * the tree on destruction.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

#include "engine/base/system.h"

namespace ostrel::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrel-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  if (!keep_) (void)removeTree(path_);
}

}  // namespace ostrel::test
