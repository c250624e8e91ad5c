#pragma once
// A directory tree nested deeper than PATH_MAX: removing it by full paths
// fails with NameTooLong, for root as for everyone, so tests can make a
// removal fail without relying on permissions.

#include <string>

namespace ostrel::test {

// Creates the deep chain inside the existing directory `directory`.
void makeTreeTooDeepForPaths(const std::string& directory);

// Removes `directory` with such a chain inside (by relative steps).
void removeDeepTree(const std::string& directory);

}  // namespace ostrel::test
