/*
 * Builds JSON replies by joining fixed text with the caller's values, without a JSON library.
 * Messages and codes pass through the escaper, while results and document values go in as they are
 * and must already be valid JSON. The document forms append to the caller's buffer and end with a
 * line feed.
 */
#include "engine/storage/status_reply.h"

#include <fmt/format.h>

#include <charconv>

namespace ostrel {

void appendJsonStringContents(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

namespace {

// `head` must end just inside the opened quotation mark of the message; the closing mark and brace
// are added here.
std::string withMessage(std::string_view head, std::string_view message) {
  std::string out{head};
  appendJsonStringContents(out, message);
  out += "\"}";
  return out;
}

}  // namespace

std::string formatOkResult(std::string_view resultJson) {
  std::string out = R"({"status":"ok","result":)";
  out += resultJson;
  out += '}';
  return out;
}

std::string formatOkMessage(std::string_view message) {
  return withMessage(R"({"status":"ok","message":")", message);
}

std::string formatErrorMessage(std::string_view message) {
  return withMessage(R"({"status":"error","message":")", message);
}

std::string formatErrorCodeMessage(std::string_view code, std::string_view message) {
  std::string out = R"({"status":"error","code":")";
  appendJsonStringContents(out, code);
  out += R"(","message":")";
  appendJsonStringContents(out, message);
  out += "\"}";
  return out;
}

void formatDocumentStatus(std::string& out, std::string_view valueJson) {
  out += R"({"status":"ok","message":)";
  out += valueJson;
  out += "}\n";
}

void formatDocumentStatus(std::string& out, std::span<const std::uint64_t> numbers) {
  out += R"({"status":"ok","message":[)";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) out.push_back(',');
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, numbers[i]).ptr;
    out.append(digits, end);
  }
  out += "]}\n";
}

void formatDocumentStatus(std::string& out) { out += "{\"status\":\"ok\",\"message\":null}\n"; }

void formatDocumentError(std::string& out, std::string_view code, std::string_view message) {
  // Line breaks inside the message are escaped, so the one added below is the reply's only one.
  out += formatErrorCodeMessage(code, message);
  out.push_back('\n');
}

}  // namespace ostrel
