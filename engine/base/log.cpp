#include "engine/base/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace ostrel {
namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& logSink() {
  static LogSink sink;
  return sink;
}

// Appends `text` with every control byte (and DEL) written as an escape.
void appendEscaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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

void logLine(LogLevel level, std::string_view scope, std::string_view message) {
  std::lock_guard lock(logMutex());
  if (auto& sink = logSink()) {
    sink(level, formatLogLine(level, scope, message));
    return;
  }
  static const bool colour = ::isatty(STDERR_FILENO) == 1;
  std::string line;
  if (colour) {
    line += levelColour(level);
    line += logLevelName(level);
    if (!scope.empty()) {
      line += " (\x1b[2m";
      appendEscaped(line, scope);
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

void setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace ostrel
