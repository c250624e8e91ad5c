#pragma once
// The databases of a data directory as its entries show them: every
// subdirectory whose name does not begin with "." is a database, whatever
// it holds. A symbolic link is not followed and not listed; neither is a
// regular file.
//
// Thread safety: reads only the directory; takes no registry lock.

#include <string>
#include <vector>

#include "engine/base/error.h"

namespace ostrel {

// The names in the order the directory yields them (not sorted). The error
// of opening or reading the data directory, or OutOfMemory.
Result<std::vector<std::string>> listDatabaseNames(const std::string& rootPath);

}  // namespace ostrel
