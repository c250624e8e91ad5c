/*
 * Builds one escaped line from a level, a scope and a message and gives it to a single output: the
 * sink when set, else the host's callback, its descriptor, or standard error. Both logging entry
 * points go through writeLine, which holds logMutex from the choice of output until the line is
 * written, so the setters cannot change the output midway. A sink or callback therefore runs under
 * a non-recursive lock and must not log or call a setter itself.
 */
#include "engine/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_set>

namespace ostrel {
namespace {

// The log's state is never destroyed: threads a host left running when it
// returned from main may log until the exit handlers stop them, which may
// be after static destructors ran.
std::mutex& logMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

LogSink& logSink() {
  static LogSink* const sink = new LogSink();
  return *sink;
}

// The host's output; guarded by logMutex.
struct HostLog {
  LogLevel level = LogLevel::warning;
  HostLogCallback callback = nullptr;
  void* context = nullptr;
  int fd = -1;
  // Warnings and errors already written, by their line.
  std::unordered_set<std::string> said;
};

HostLog& hostLog() {
  static HostLog* const log = new HostLog();
  return *log;
}

// Lines remembered to be said once; past it the memory starts afresh.
constexpr std::size_t kRememberedLines = 4096;

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal came before any byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line; the log has nowhere to report its own errors.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends `text` with every control byte (and DEL) written as an escape.
void appendEscaped(std::string& out, std::string_view text) {
  // Unsigned, so that UTF-8 bytes from 0x80 up pass the range test; as negative chars they would
  // be escaped.
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // An escape byte becomes the four characters \x1b, so outside text cannot send colour codes
      // to a terminal.
      default: out += fmt::format("\\x{:02x}", c); break;
    }
  }
}

std::string_view levelColour(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "\x1b[32m";
    case LogLevel::warning: return "\x1b[33m";
    case LogLevel::error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

std::string_view logLevelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  return "info";
}

std::string formatLogLine(LogLevel level, std::string_view scope, std::string_view message) {
  std::string line{logLevelName(level)};
  if (!scope.empty()) {
    line += " (";
    appendEscaped(line, scope);
    line += ')';
  }
  line += ": ";
  appendEscaped(line, message);
  return line;
}

namespace {

void writeLine(LogLevel level, std::string_view scope, std::string_view message, bool once) {
  std::lock_guard lock(logMutex());
  // Comes before the level and repeat checks, so a sink sees lines the host would not get.
  if (auto& sink = logSink()) {
    sink(level, formatLogLine(level, scope, message));
    return;
  }
  HostLog& host = hostLog();
  // Relies on the enumerators being declared in rising severity.
  if (level < host.level) return;
  if (once && level != LogLevel::info) {
    std::string key = formatLogLine(level, scope, message);
    if (host.said.contains(key)) return;
    // Forgets all 4096 lines at once, after which each may be written one more time.
    if (host.said.size() >= kRememberedLines) host.said.clear();
    host.said.insert(std::move(key));
  }
  if (host.callback != nullptr) {
    const std::string line = formatLogLine(level, scope, message);
    // The text lives only for this call; a callback that keeps it must copy it.
    host.callback(static_cast<int>(level), line.c_str(), host.context);
    return;
  }
  if (host.fd >= 0) {
    std::string line = formatLogLine(level, scope, message);
    line += '\n';
    writeAll(host.fd, line);
    return;
  }
  // Asked once, at the first line that gets here.
  static const bool colour = ::isatty(STDERR_FILENO) == 1;
  std::string line;
  if (colour) {
    line += levelColour(level);
    line += logLevelName(level);
    if (!scope.empty()) {
      line += " (\x1b[2m";
      appendEscaped(line, scope);
      // The reset ends the level's colour along with the dimming, so the colour is set again for
      // the closing bracket.
      line += "\x1b[0m";
      line += levelColour(level);
      line += ')';
    }
    line += "\x1b[0m: ";
    appendEscaped(line, message);
  } else {
    line = formatLogLine(level, scope, message);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void logLine(LogLevel level, std::string_view scope, std::string_view message) {
  writeLine(level, scope, message, true);
}

void logEveryWarning(std::string_view scope, std::string_view message) {
  writeLine(LogLevel::warning, scope, message, false);
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

void setHostLog(LogLevel level, HostLogCallback callback, void* context, int fd) {
  std::lock_guard lock(logMutex());
  HostLog& host = hostLog();
  host.level = level;
  host.callback = callback;
  host.context = context;
  host.fd = fd;
  // A new output has not seen the earlier warnings, so they may be said again.
  host.said.clear();
}

}  // namespace ostrel
