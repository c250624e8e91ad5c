/*
 * Tries to prove a symbolic term by handing its negation to an external Z3 process and reading the
 * verdict from what it prints. proveWithZ3() builds the script with writeProofScript(), runs it
 * through runZ3() and passes the output to classifySolverOutput(). runZ3() checks the script,
 * starts the solver and lets exchange() feed and drain it under one deadline and one output limit.
 */
#include "engine/query/smt_prover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "engine/base/system.h"
#include "engine/query/symbolic_codec.h"

namespace ostrel {
namespace {

constexpr std::string_view kSolverFallbacks[] = {"/opt/homebrew/bin/z3", "/usr/local/bin/z3", "/usr/bin/z3"};

// The fixed paths are tried only when the command is plain "z3" and was not found; a configured
// path that is missing stays an error. Any other failure ends the search at once.
Result<ChildProcess> startSolver(const std::vector<std::string>& command, const std::string& directory) {
  auto child = ChildProcess::spawn(command, true, true, directory);
  if (child || child.error() != Error::FileNotFound || command.empty() || command[0] != "z3") return child;
  for (std::string_view path : kSolverFallbacks) {
    auto fallback = ChildProcess::spawn({std::string(path), "-in"}, true, true, directory);
    if (fallback || fallback.error() != Error::FileNotFound) return fallback;
  }
  return fail(Error::FileNotFound);
}

Result<void> setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(errorFromErrno(errno));
  return {};
}

// Writes the script and reads the output at the same time, until the
// output ends, passes the limit, or the deadline comes.
enum class Exchange { finished, tooLarge, timedOut };

Result<Exchange> exchange(ChildProcess& child, std::string_view script, std::string& output,
                          std::size_t outputLimit, std::int64_t deadline) {
  const Clock& clock = systemClock();
  std::size_t written = 0;
  // With a blocking write, a solver stuck on a full output pipe and this process stuck on a full
  // input pipe could wait for each other forever.
  if (auto set = setNonBlocking(child.standardInput().fd()); !set) return fail(set.error());
  char chunk[4096];
  for (;;) {
    const bool writing = child.standardInput().isOpen();
    // poll() ignores a negative descriptor, so once the script is sent only the output is watched.
    pollfd fds[2] = {{child.standardOutput().fd(), POLLIN, 0}, {writing ? child.standardInput().fd() : -1, POLLOUT, 0}};
    const std::int64_t left = deadline - clock.monotonicNanos();
    if (left <= 0) return Exchange::timedOut;
    // Adding 1 rounds up, so 0.4 ms left waits 1 ms instead of spinning with 0. The cap of 25 also
    // keeps the cast to int in range.
    const int waitMs = static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 25));
    const int ready = ::poll(fds, 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno));
    }
    if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t count = ::write(fds[1].fd, script.data() + written, script.size() - written);
      if (count < 0 && errno != EAGAIN && errno != EINTR) {
        // The solver stopped reading (EPIPE): what it printed still counts.
        child.closeStandardInput();
      } else if (count > 0) {
        written += static_cast<std::size_t>(count);
        // Closing the pipe gives the solver end of file, which tells it that no more script
        // follows.
        if (written == script.size()) child.closeStandardInput();
      }
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t count = ::read(fds[0].fd, chunk, sizeof chunk);
      if (count < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return fail(errorFromErrno(errno));
      }
      if (count == 0) return Exchange::finished;
      output.append(chunk, static_cast<std::size_t>(count));
      // Checked after the append, so the string can pass the limit by up to one chunk: with a
      // limit of 10000, full reads reach 4096, 8192, then 12288 and stop.
      if (output.size() > outputLimit) return Exchange::tooLarge;
    }
  }
}

}  // namespace

// The first line that is not blank decides, and it must match exactly after trimming. Later lines,
// such as a model or the error that get-model gives after "unsat", change nothing.
SmtVerdict classifySolverOutput(std::string_view output) noexcept {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) {
      if (line == "unsat") return SmtVerdict::unsat;
      if (line == "sat") return SmtVerdict::sat;
      return SmtVerdict::unknown;
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return SmtVerdict::unknown;
}

// On failure `out` keeps the text written so far, so a caller must discard it.
Result<void> writeProofScript(const SymbolicTerm& term, std::span<const SmtDecl> decls, std::pmr::string& out) {
  for (const SmtDecl& decl : decls) {
    if (!isSmtSymbol(decl.name)) return fail(Error::Z3InvalidSymbol);
    if (!isSmtSymbol(decl.sort)) return fail(Error::Z3InvalidSort);
    out += "(declare-fun ";
    out += decl.name;
    out += " () ";
    out += decl.sort;
    out += ")\n";
  }
  // The term is negated: "unsat" means no assignment makes it false, so it is proved, while "sat"
  // means a counterexample exists.
  out += "(assert (not ";
  if (auto written = writeSmtExpr(term, out); !written) return written;
  out += "))\n(check-sat)\n(get-model)\n";
  return {};
}

Result<std::string> runZ3(const SolverConfig& config, std::string_view script) {
  if (script.empty()) return fail(Error::Z3ScriptEmpty);
  if (script.size() > config.scriptLimit) return fail(Error::Z3ScriptTooLarge);
  if (script.find('\0') != std::string_view::npos) return fail(Error::Z3ScriptContainsNulByte);
  if (!config.mayStartProcesses) return fail(Error::OperationUnsupported);
  // Writing to a solver that has exited would otherwise raise SIGPIPE, which by default ends the
  // process; exchange() relies on getting EPIPE instead.
  ignoreSigpipeOnce();
  // Taken before the solver starts, so its launch counts toward the timeout.
  const std::int64_t deadline = systemClock().monotonicNanos() + config.timeoutNanos;
  auto child = startSolver(config.command, config.workingDirectory);
  if (!child) return fail(child.error());
  std::string output;
  Result<Exchange> outcome = Exchange::finished;
  try {
    outcome = exchange(*child, script, output, config.outputLimit, deadline);
  } catch (const std::bad_alloc&) {
    outcome = fail(Error::OutOfMemory);
  }
  if (!outcome || *outcome != Exchange::finished) {
    // The solver may still be running here, so it is killed before wait(), which could otherwise
    // block past the deadline.
    child->kill(SIGKILL);
    (void)child->wait();
    if (!outcome) return fail(outcome.error());
    return fail(*outcome == Exchange::timedOut ? Error::Z3Timeout : Error::Z3OutputTooLarge);
  }
  (void)child->wait();
  return output;
}

Result<SmtVerdict> proveWithZ3(const SolverConfig& config, const SymbolicTerm& term, std::span<const SmtDecl> decls) {
  try {
    std::pmr::string script;
    if (auto written = writeProofScript(term, decls, script); !written) return fail(written.error());
    auto output = runZ3(config, script);
    if (!output) return fail(output.error());
    return classifySolverOutput(*output);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
