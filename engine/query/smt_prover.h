#pragma once
// Proving symbolic claims with the external z3 solver.
//
// proveWithZ3 declares the claim's variables, asserts its negation and
// asks for satisfiability: "unsat" means no counterexample exists, so the
// claim holds. runZ3 starts the solver without a shell (argv as given,
// with the usual install places as fallbacks for a bare "z3"), writes the
// script to its standard input while reading its standard output (so a
// large script cannot stall on full pipes), and kills it at the time limit
// or when its output passes the cap.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/query/symbolic_term.h"

namespace ostrel {

struct SolverConfig {
  std::int64_t timeoutNanos = 15'000'000'000;
  std::size_t outputLimit = 4u << 20;
  std::size_t scriptLimit = 1u << 20;
  std::vector<std::string> command{"z3", "-in"};
  // False where the caller's services may not start processes: runZ3 then
  // fails with OperationUnsupported once the script has passed its checks.
  bool mayStartProcesses = true;
  // The solver's current directory; the caller's when empty.
  std::string workingDirectory;
};

// One declare-fun line: a variable and its sort.
struct SmtDecl {
  std::string_view name;
  std::string_view sort;
};

enum class SmtVerdict : std::uint8_t { sat = 0, unsat = 1, unknown = 2 };

// The verdict of a solver's output, read from its first non-empty line
// (the answer to check-sat): "unsat" proven, "sat" a counterexample,
// anything else unknown. A model that follows, whatever its variable
// names, does not count.
SmtVerdict classifySolverOutput(std::string_view output) noexcept;

// The script that proves `term` over `decls`: Z3InvalidSymbol or
// Z3InvalidSort for a name or sort that is not an SMT-LIB simple symbol,
// and writeSmtExpr's errors. Throws std::bad_alloc.
Result<void> writeProofScript(const SymbolicTerm& term, std::span<const SmtDecl> decls, std::pmr::string& out);

// The solver's standard output for `script`. Z3ScriptEmpty,
// Z3ScriptTooLarge, Z3ScriptContainsNulByte; OperationUnsupported when the
// config may not start processes; FileNotFound when no solver can be
// started; Z3Timeout; Z3OutputTooLarge; pipe errors.
Result<std::string> runZ3(const SolverConfig& config, std::string_view script);

// writeProofScript, runZ3 and classifySolverOutput in one.
Result<SmtVerdict> proveWithZ3(const SolverConfig& config, const SymbolicTerm& term, std::span<const SmtDecl> decls);

}  // namespace ostrel
