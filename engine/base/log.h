#pragma once
// Engine log lines: one line per message,
//   "<level> (<scope>): <message>"   or, in the default scope,
//   "<level>: <message>".
// Control bytes in scope and message are escaped, so outside text placed in
// a message (a database name, a fail() text) can never start a second line.
//
// Where lines go is the host's choice (setHostLog, ostreldb_set_log): by
// default warnings and errors only, on standard error (level and scope
// coloured when it is a terminal). A warning or an error is written once
// per distinct line: the same cause met by every query is said once, not
// once per query (the remembered lines are bounded and forgotten when the
// host sets the log again).
//
// Thread safety: every function may be called from any thread; lines from
// different threads never interleave.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

enum class LogLevel { info, warning, error };

std::string_view logLevelName(LogLevel level) noexcept;

// The line as written, without colour and without the final line feed.
std::string formatLogLine(LogLevel level, std::string_view scope, std::string_view message);

// Writes one line. An empty scope is the default scope.
void logLine(LogLevel level, std::string_view scope, std::string_view message);

// Writes one warning even when the same line was written before: for
// events that matter each time they happen (a failed login), whose callers
// bound their rate themselves.
void logEveryWarning(std::string_view scope, std::string_view message);

// Tests capture lines here: the sink receives formatLogLine's text of every
// line, whatever the host's level, and the host's output gets none while a
// sink is set. A null sink restores the host's output.
using LogSink = std::function<void(LogLevel, std::string_view line)>;
void setLogSink(LogSink sink);

// The host's output: lines below `level` are dropped; the rest go to
// `callback` (the line without its line feed) when set, else to the
// descriptor `fd` (each line ended by a line feed) when it is not negative,
// else to standard error.
using HostLogCallback = void (*)(int level, const char* line, void* context);
void setHostLog(LogLevel level, HostLogCallback callback, void* context, int fd);

template <class... Args>
void logInfo(std::string_view scope, fmt::format_string<Args...> format, Args&&... args) {
  logLine(LogLevel::info, scope, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void logWarning(std::string_view scope, fmt::format_string<Args...> format, Args&&... args) {
  logLine(LogLevel::warning, scope, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void logError(std::string_view scope, fmt::format_string<Args...> format, Args&&... args) {
  logLine(LogLevel::error, scope, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ostrel
