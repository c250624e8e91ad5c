#pragma once
// Engine log lines: one line per message on standard error,
//   "<level> (<scope>): <message>"   or, in the default scope,
//   "<level>: <message>".
// Level and scope are coloured only when standard error is a terminal.
// Control bytes in scope and message are escaped, so outside text placed in
// a message (a database name, a fail() text) can never start a second line.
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

// Tests capture lines here; a null sink restores standard error. The sink
// receives formatLogLine's text.
using LogSink = std::function<void(LogLevel, std::string_view line)>;
void setLogSink(LogSink sink);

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
