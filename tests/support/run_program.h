#pragma once
// Runs an outside program (LMDB's tools, the system Python with its LMDB
// binding) from a test and hands back what it printed.

#include <string>
#include <vector>

namespace ostrel::test {

// Runs argv (no shell) and returns its standard output; fails the current
// test when the program cannot start or exits non-zero.
std::string runProgram(const std::vector<std::string>& argv);

// The interpreter that sees Debian's python3-lmdb (the python3 first on
// PATH may be another installation without it).
inline constexpr const char* kSystemPython = "/usr/bin/python3";

}  // namespace ostrel::test
