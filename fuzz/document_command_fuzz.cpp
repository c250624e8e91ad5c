// Fuzz target: the document command parser and the JSON reader and writer
// beneath it, on arbitrary bytes. They must never crash, leak, overflow the
// stack or answer with an error the parser does not name; whatever they
// accept must write out as JSON that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/documents/document_command.h"
#include "engine/documents/document_json.h"

namespace {

using namespace ostrel;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Written, read and written again: the same text.
void roundTrip(const Json& value) {
  std::string text;
  check(writeJson(value, text).has_value());
  auto again = readJson(text);
  check(again.has_value());
  check(jsonText(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = readJson(text);
  if (value) {
    roundTrip(*value);
  } else {
    Error error = value.error();
    check(error == Error::SyntaxError || error == Error::UnexpectedEndOfInput || error == Error::NestingTooDeep);
  }

  auto command = parseDocumentCommand(text);
  if (!command) {
    Error error = command.error();
    check(error == Error::SyntaxError || error == Error::UnexpectedEndOfInput || error == Error::UnexpectedToken ||
          error == Error::DuplicateField || error == Error::MissingField || error == Error::InvalidEnumTag ||
          error == Error::NestingTooDeep);
    return 0;
  }
  // A command is a JSON object, so the text read as JSON too.
  check(value.has_value() && value->is_object());
  check(!documentOpName(command->op).empty());
  for (const auto* member : {&command->id, &command->entity, &command->value, &command->entities}) {
    if (*member) roundTrip(**member);
  }
  return 0;
}
