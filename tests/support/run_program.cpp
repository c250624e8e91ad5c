/*
 * Starts a child process, drains its standard output and only then waits for its exit status,
 * since a child stuck writing to a full pipe would never exit.
 */
#include "tests/support/run_program.h"

#include <gtest/gtest.h>

#include "engine/base/system.h"

namespace ostrel::test {

std::string runProgram(const std::vector<std::string>& argv) {
  auto child = ChildProcess::spawn(argv, false, true);
  if (!child) {
    ADD_FAILURE() << argv[0] << " could not be started: " << errorName(child.error());
    // ADD_FAILURE does not stop the test, so the caller carries on with an empty string.
    return {};
  }
  std::string out;
  char buffer[4096];
  while (true) {
    auto n = child->standardOutput().read(buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  auto status = child->wait();
  EXPECT_TRUE(status && *status == 0) << argv[0] << " failed";
  return out;
}

}  // namespace ostrel::test
