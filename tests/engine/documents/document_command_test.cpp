/*
 * Parses the JSON text of document commands and checks the resulting fields or the error. A text
 * goes through parseDocumentCommand, which yields either a DocumentCommand, whose members stay
 * empty unless the text sets them, or the first error met. The cases cover malformed and mistyped
 * input, the ways to write an op, members that are absent or null, and very deep nesting.
 */
#include "engine/documents/document_command.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(DocumentCommand, ParseErrors) {
  struct Case {
    std::string_view text;
    Error error;
  };
  // A numeric op has to be plain digits: 6.0, 6e0 and -0 are refused although their values are
  // whole. A member that was null still counts as seen, so giving it again is a duplicate. In the
  // last case the repeated op is reported before the broken text behind it is reached.
  const Case kCases[] = {
      {"", Error::UnexpectedEndOfInput},
      {R"({"op":"ls")", Error::UnexpectedEndOfInput},
      {"[]", Error::UnexpectedToken},
      {R"("x")", Error::UnexpectedToken},
      {"7", Error::UnexpectedToken},
      {"x", Error::SyntaxError},
      {R"({"op":"ls"} x)", Error::SyntaxError},
      {"{}", Error::MissingField},
      {R"({"label":"a"})", Error::MissingField},
      {R"({"op":"LS"})", Error::InvalidEnumTag},
      {R"({"op":11})", Error::InvalidEnumTag},
      {R"({"op":"6.0"})", Error::InvalidEnumTag},
      {R"({"op":6.0})", Error::InvalidEnumTag},
      {R"({"op":6e0})", Error::InvalidEnumTag},
      {R"({"op":-0})", Error::InvalidEnumTag},
      {R"({"op":"-0"})", Error::InvalidEnumTag},
      {R"({"op":-1})", Error::InvalidEnumTag},
      {R"({"op":""})", Error::InvalidEnumTag},
      {R"({"op":99999999999999999999999})", Error::InvalidEnumTag},
      {R"({"op":null})", Error::UnexpectedToken},
      {R"({"op":true})", Error::UnexpectedToken},
      {R"({"op":["ls"]})", Error::UnexpectedToken},
      {R"({"op":"ls","op":"ls"})", Error::DuplicateField},
      {R"({"op":"ls","label":null,"label":"x"})", Error::DuplicateField},
      {R"({"op":"store","label":5})", Error::UnexpectedToken},
      {R"({"op":"use","database":{}})", Error::UnexpectedToken},
      {R"({"op":"register_index","allow_backfill":"true"})", Error::UnexpectedToken},
      // The first error in text order wins.
      {R"({"label":5,"op":"LS"})", Error::UnexpectedToken},
      {R"({"op":"LS","label":5})", Error::InvalidEnumTag},
      {R"({"op":"ls","op":"ls", oops)", Error::DuplicateField},
  };
  for (const auto& c : kCases) {
    auto parsed = parseDocumentCommand(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text << " gave " << errorName(parsed.error());
  }
}

TEST(DocumentCommand, OpsByNameAndByNumber) {
  // Each op can be written as its name, its number or its number in a string, so the enum values 0
  // to 10 are part of the command format. Renumbering them would change what existing commands
  // mean.
  for (int number = 0; number <= 10; ++number) {
    auto op = static_cast<DocumentOp>(number);
    for (std::string text : {"{\"op\":\"" + std::string(documentOpName(op)) + "\"}",
                             "{\"op\":" + std::to_string(number) + "}",
                             "{\"op\":\"" + std::to_string(number) + "\"}"}) {
      auto parsed = parseDocumentCommand(text);
      ASSERT_TRUE(parsed) << text;
      EXPECT_EQ(parsed->op, op) << text;
    }
  }
}

TEST(DocumentCommand, MembersAndAbsence) {
  auto parsed = parseDocumentCommand(
      R"( {"entities":[1],"op":"store","database":"db","id":{"_label":"L","_id":2},"label":"Person",)"
      R"("entity":{"b":1,"a":2},"query":"GET x","key":"email","value":4.5,"element_type":"edge",)"
      R"("property_key":"name","allow_backfill":true,"color":{"deep":[1,2]}} )");
  ASSERT_TRUE(parsed);
  const DocumentCommand& command = *parsed;
  EXPECT_EQ(command.op, DocumentOp::store);
  EXPECT_EQ(command.database, "db");
  // The JSON members keep their keys in the order written, "b" before "a" in the entity below. The
  // unknown member "color" is passed over, nested content included.
  EXPECT_EQ(jsonText(*command.id), R"({"_label":"L","_id":2})");
  EXPECT_EQ(command.label, "Person");
  EXPECT_EQ(jsonText(*command.entity), R"({"b":1,"a":2})");
  EXPECT_EQ(command.query, "GET x");
  EXPECT_EQ(command.key, "email");
  EXPECT_EQ(jsonText(*command.value), "4.5");
  EXPECT_EQ(command.elementType, "edge");
  EXPECT_EQ(command.propertyKey, "name");
  EXPECT_EQ(command.allowBackfill, true);
  EXPECT_EQ(jsonText(*command.entities), "[1]");

  auto bare = parseDocumentCommand(
      R"({"op":"ls","entity":null,"label":null,"allow_backfill":null,"color":"red","x":[{"y":null}]})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->op, DocumentOp::ls);
  // An explicit null reads the same as a member that was left out.
  EXPECT_FALSE(bare->entity);
  EXPECT_FALSE(bare->label);
  EXPECT_FALSE(bare->allowBackfill);
  EXPECT_FALSE(bare->database || bare->id || bare->query || bare->key || bare->value || bare->elementType ||
               bare->propertyKey || bare->entities);

  auto escaped = parseDocumentCommand(R"({"\u006fp":"use","database":"a\"b\u00e9"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->op, DocumentOp::use);
  EXPECT_EQ(escaped->database, "a\"b\xC3\xA9");
}

TEST(DocumentCommand, DeeplyNestedMembersAreRefusedByName) {
  std::string text = R"({"op":"store","entity":)";
  for (int i = 0; i < 10000; ++i) text += R"({"a":)";
  // The text never closes its objects, so getting this error and not UnexpectedEndOfInput shows
  // that the depth limit stops the parser before it reaches the end.
  EXPECT_EQ(parseDocumentCommand(text).error(), Error::NestingTooDeep);
}

}  // namespace
}  // namespace ostrel
