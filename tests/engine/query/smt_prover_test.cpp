// The z3 runner and prover: with the installed solver, and with small
// stand-in solvers (scripts named z3 first on the search path) that hang,
// chat or answer tricky text.

#include "engine/query/smt_prover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/query/symbolic_codec.h"
#include "tests/support/symbolic_terms.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::provableClaim;
using test::refutableClaim;

// Puts a script named z3 first on PATH for the life of the object.
class FakeSolver {
 public:
  // The temporary stream closes at the end of its statement, so the script is complete on disk
  // before it is made executable and run.
  explicit FakeSolver(std::string_view body) {
    const std::string path = directory_ / "z3";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    const char* old = std::getenv("PATH");
    // Copied into a string before setenv runs, because the pointer from getenv may not stay valid
    // once the variable changes.
    oldPath_ = old != nullptr ? old : "";
    ::setenv("PATH", (directory_.path() + ":" + oldPath_).c_str(), 1);
  }
  // Runs before the members are destroyed, so PATH stops naming the directory while directory_
  // still exists.
  ~FakeSolver() { ::setenv("PATH", oldPath_.c_str(), 1); }

 private:
  test::TempDir directory_;
  std::string oldPath_;
};

TEST(SmtProver, TheProofScript) {
  std::pmr::string script;
  const SmtDecl decls[] = {{"x", "Int"}};
  ASSERT_TRUE(writeProofScript(provableClaim(), decls, script));
  // The claim is asserted negated: if no x can break x + 1 > x, the solver answers unsat and the
  // claim is proven.
  EXPECT_EQ(script, "(declare-fun x () Int)\n(assert (not (> (+ x 1) x)))\n(check-sat)\n(get-model)\n");
  std::pmr::string refused;
  // Sort text lands inside the declaration. This one would close it early and assert false, making
  // any claim look proven, so it must be refused.
  const SmtDecl badSort[] = {{"x", "Int) (assert false"}};
  EXPECT_EQ(writeProofScript(provableClaim(), badSort, refused).error(), Error::Z3InvalidSort);
  const SmtDecl badName[] = {{"x y", "Int"}};
  EXPECT_EQ(writeProofScript(provableClaim(), badName, refused).error(), Error::Z3InvalidSymbol);
}

// The line is trimmed and must match as a whole. An error line ahead of the answer gives unknown,
// even if unsat follows, so unclear output does not count as proof.
TEST(SmtProver, VerdictFromTheFirstNonEmptyLine) {
  EXPECT_EQ(classifySolverOutput("unsat\n"), SmtVerdict::unsat);
  // An error after unsat is normal: the script always asks for a model, and there is none to give.
  EXPECT_EQ(classifySolverOutput("\n  unsat\r\n(error \"model is not available\")\n"), SmtVerdict::unsat);
  EXPECT_EQ(classifySolverOutput("sat\n(model (define-fun unsat_x () Int 0))\n"), SmtVerdict::sat);
  EXPECT_EQ(classifySolverOutput("unknown\n"), SmtVerdict::unknown);
  EXPECT_EQ(classifySolverOutput(""), SmtVerdict::unknown);
  EXPECT_EQ(classifySolverOutput("(error \"unsat\")\nunsat\n"), SmtVerdict::unknown);
}

// Needs a working z3 on the search path. A refuted claim is a successful run with the verdict sat,
// not an error.
TEST(SmtProver, RealSolverKeepsProvableClaimsOnly) {
  const SmtDecl decls[] = {{"x", "Int"}};
  auto proven = proveWithZ3(SolverConfig{}, provableClaim(), decls);
  ASSERT_TRUE(proven) << errorName(proven.error());
  EXPECT_EQ(*proven, SmtVerdict::unsat);
  auto refuted = proveWithZ3(SolverConfig{}, refutableClaim(), decls);
  ASSERT_TRUE(refuted) << errorName(refuted.error());
  EXPECT_EQ(*refuted, SmtVerdict::sat);
  // A model variable whose name holds "unsat" does not make a false claim
  // proven.
  const SmtDecl tricky[] = {{"unsat_x", "Int"}};
  auto stillRefuted = proveWithZ3(SolverConfig{}, refutableClaim("unsat_x"), tricky);
  ASSERT_TRUE(stillRefuted) << errorName(stillRefuted.error());
  EXPECT_EQ(*stillRefuted, SmtVerdict::sat);
}

TEST(SmtProver, LargeScriptsDoNotStallOnFullPipes) {
  // Far more than a pipe holds each way: the solver echoes its input.
  FakeSolver solver("exec cat");
  // At 1 MiB, a runner that wrote the whole script before reading any output would block, with cat
  // blocked on its own full output.
  const std::string script(1u << 20, 'a');
  auto output = runZ3(SolverConfig{}, script);
  ASSERT_TRUE(output) << errorName(output.error());
  EXPECT_EQ(output->size(), script.size());
}

TEST(SmtProver, ScriptChecks) {
  EXPECT_EQ(runZ3(SolverConfig{}, "").error(), Error::Z3ScriptEmpty);
  // The explicit length of 12 keeps the trailing zero byte, which a plain C string would lose.
  EXPECT_EQ(runZ3(SolverConfig{}, std::string("(check-sat)\0", 12)).error(), Error::Z3ScriptContainsNulByte);
  SolverConfig small;
  // The limit is inclusive: nine bytes are refused, and eight reach the solver and come back
  // unchanged.
  small.scriptLimit = 8;
  EXPECT_EQ(runZ3(small, "123456789").error(), Error::Z3ScriptTooLarge);
  FakeSolver solver("exec cat");
  auto atLimit = runZ3(small, "12345678");
  ASSERT_TRUE(atLimit) << errorName(atLimit.error());
  EXPECT_EQ(*atLimit, "12345678");
}

TEST(SmtProver, HangingSolverTimesOut) {
  // With exec, sleep replaces the shell, so there is one process to stop and no child left holding
  // the pipes. The limit of 200 ms is far below the 30 seconds it would sleep.
  FakeSolver solver("exec sleep 30");
  SolverConfig config;
  config.timeoutNanos = 200'000'000;
  EXPECT_EQ(runZ3(config, "(check-sat)\n").error(), Error::Z3Timeout);
}

TEST(SmtProver, ChattySolverIsCutOff) {
  FakeSolver solver("exec head -c 5242880 /dev/zero");
  // 5 MiB of output ends in an error instead of a shortened result.
  EXPECT_EQ(runZ3(SolverConfig{}, "(check-sat)\n").error(), Error::Z3OutputTooLarge);
}

TEST(SmtProver, OutputAtTheCapIsKept) {
  // Exactly 4 MiB is still accepted, so the cap is inclusive.
  FakeSolver solver("exec head -c 4194304 /dev/zero");
  auto output = runZ3(SolverConfig{}, "(check-sat)\n");
  ASSERT_TRUE(output) << errorName(output.error());
  EXPECT_EQ(output->size(), 4194304u);
}

TEST(SmtProver, MissingSolver) {
  SolverConfig config;
  // The path is absolute, so PATH plays no part and the failed start must be reported as a missing
  // file.
  config.command = {"/nonexistent/ostrel/z3", "-in"};
  EXPECT_EQ(runZ3(config, "(check-sat)\n").error(), Error::FileNotFound);
}

}  // namespace
}  // namespace ostrel
