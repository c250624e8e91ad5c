/*
 * Gives JSON request texts to parseAdminCommand and checks either the parsed command or the error
 * it fails with. A request is an object with a single member: its key selects the command and its
 * value is an object of arguments. The tests cover refused requests, the accepted spellings of
 * numbers and texts, the command kinds with their arguments, and what a failure reports about the
 * command. Nothing is executed, so no database or other state is needed and each request stands
 * alone.
 */
#include "engine/host/admin_command.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

// Pairs a request with the one error it must produce. The views point at string literals, so they
// stay valid for the whole test.
struct Refused {
  std::string_view request;
  Error error;
};

// Most requests carry a single flaw, so the expected error can be traced to it. Names are matched
// exactly: "LIST_USERS" and "Db_Name" are unknown fields. Cut-off text gives UnexpectedEndOfInput,
// while text that is wrong where it stands, or goes on after the closing brace, gives SyntaxError.
TEST(AdminCommandParser, RefusalsAndTheirNames) {
  // Numbers fail in distinct ways: a fraction is InvalidNumber, a value out of range is Overflow,
  // and text that is no number is InvalidCharacter. 4294967296 is 2^32, one past what capabilities
  // can hold, and 18446744073709551616 is 2^64, one past a 64-bit batch size. In a text written as
  // an array of bytes, 256 overflows a byte. Null is refused for capabilities and allow_backfill,
  // unlike for optional arguments such as batch_size.
  const Refused kCases[] = {
      // The shape of the request.
      {R"({})", Error::UnexpectedToken},
      {R"([])", Error::UnexpectedToken},
      {R"("list_databases")", Error::UnexpectedToken},
      {R"(7)", Error::UnexpectedToken},
      {R"({"list_databases":null})", Error::UnexpectedToken},
      {R"({"list_databases":[]})", Error::UnexpectedToken},
      {R"({"list_databases":{"db_name":"x"}})", Error::UnknownField},
      {R"({"LIST_USERS":{"db_name":"x"}})", Error::UnknownField},
      {R"({"drop_everything":{}})", Error::UnknownField},
      {R"({"list_users":{"db_name":"a"},"list_labels":{"db_name":"b"}})", Error::UnexpectedToken},
      // Arguments.
      {R"({"delete_user":{"db_name":"d"}})", Error::MissingField},
      {R"({"delete_user":{"db_name":"d","username":"a","username":"b"}})", Error::DuplicateField},
      {R"({"list_users":{"db_name":"d","extra":1}})", Error::UnknownField},
      {R"({"list_users":{"Db_Name":"d"}})", Error::UnknownField},
      {R"({"add_index":{"db_name":"d","element_type":"vertex","property_key":"k"}})", Error::MissingField},
      {R"({"add_index":{"db_name":"d","element_type":"vertex","label":"l","property_key":"k","allow_backfill":null}})",
       Error::UnexpectedToken},
      {R"({"add_index":{"db_name":"d","element_type":"vertex","label":"l","property_key":"k","allow_backfill":1}})",
       Error::UnexpectedToken},
      {R"({"list_users":{"db_name":7}})", Error::UnexpectedToken},
      {R"({"list_users":{"db_name":null}})", Error::UnexpectedToken},
      {R"({"list_users":{"db_name":{}}})", Error::UnexpectedToken},
      {R"({"list_users":{"db_name":[104,256]}})", Error::Overflow},
      {R"({"list_users":{"db_name":[104,"i"]}})", Error::UnexpectedToken},
      // Numbers.
      {R"({"add_user":{"db_name":"d","username":"u","password":"p","capabilities":7.5}})", Error::InvalidNumber},
      {R"({"add_user":{"db_name":"d","username":"u","password":"p","capabilities":-1}})", Error::Overflow},
      {R"({"add_user":{"db_name":"d","username":"u","password":"p","capabilities":4294967296}})", Error::Overflow},
      {R"({"add_user":{"db_name":"d","username":"u","password":"p","capabilities":"7x"}})", Error::InvalidCharacter},
      {R"({"add_user":{"db_name":"d","username":"u","password":"p","capabilities":""}})", Error::InvalidCharacter},
      {R"({"add_user":{"db_name":"d","username":"u","password":"p","capabilities":"-3"}})", Error::Overflow},
      {R"({"add_user":{"db_name":"d","username":"u","password":"p","capabilities":null}})", Error::UnexpectedToken},
      {R"({"add_user":{"db_name":"d","username":"u","password":"p","capabilities":true}})", Error::UnexpectedToken},
      {R"({"import_file":{"db_name":"d","file":"f","import_type":"csv","batch_size":500.5}})", Error::InvalidNumber},
      {R"({"import_file":{"db_name":"d","file":"f","import_type":"csv","batch_size":"500.5"}})", Error::InvalidNumber},
      {R"({"import_file":{"db_name":"d","file":"f","import_type":"csv","batch_size":18446744073709551616}})",
       Error::Overflow},
      {R"({"import_file":{"db_name":"d","file":"f","import_type":"csv","batch_size":1e400}})", Error::Overflow},
      // Malformed JSON and cut-off text.
      {R"({"list_users":{"db_name":"a"}} {"list_labels":{"db_name":"b"}})", Error::SyntaxError},
      {R"({"list_users":{"db_name":"a"}}x)", Error::SyntaxError},
      {R"({"list_users":{'db_name':"a"}})", Error::SyntaxError},
      {R"({"list_users":{"db_name":"a",}})", Error::SyntaxError},
      {R"(not json)", Error::SyntaxError},
      {R"({"list_users":{"db_name":"a"})", Error::UnexpectedEndOfInput},
      {R"({"list_users":{"db_name":"a)", Error::UnexpectedEndOfInput},
      {R"({"add_index":{"db_name":"d","element_type":"vertex","label":"l","property_key":"k","allow_backfill":tr)",
       Error::UnexpectedEndOfInput},
      {R"({)", Error::UnexpectedEndOfInput},
      {R"()", Error::UnexpectedEndOfInput},
  };
  for (const auto& c : kCases) {
    auto parsed = parseAdminCommand(c.request);
    // Has to stop the test here, because reading error() needs a failed result.
    ASSERT_FALSE(parsed) << c.request;
    // Compares the names of the errors and not their values, so a mismatch prints readable text.
    EXPECT_EQ(errorName(parsed.error().error), errorName(c.error)) << c.request;
  }
}

TEST(AdminCommandParser, CapabilitiesAcceptWholeNumbersInAnyForm) {
  struct Case {
    std::string_view written;
    std::uint32_t value;
  };
  // What counts is the value and not the spelling: 7.0 and 7e0 are whole and accepted, where 7.5
  // is refused. 4294967295 is the largest value that fits in 32 bits.
  const Case kCases[] = {{"7", 7}, {"\"7\"", 7}, {"7.0", 7}, {"\"7.0\"", 7}, {"7e0", 7},
                         {"0", 0}, {"4294967295", 4294967295u}, {"2147483647", 0x7FFFFFFF}};
  for (const auto& c : kCases) {
    std::string request = R"({"add_user":{"db_name":"d","username":"u","password":"p","capabilities":)";
    // The spelling is pasted in as it stands, so the entries with escaped quotes reach the parser
    // as JSON strings and the others as JSON numbers.
    request += c.written;
    request += "}}";
    auto parsed = parseAdminCommand(request);
    ASSERT_TRUE(parsed) << c.written << " " << errorName(parsed.error().error);
    EXPECT_EQ(parsed->capabilities, c.value) << c.written;
  }
}

TEST(AdminCommandParser, EveryCommandWithItsArguments) {
  auto parsed = parseAdminCommand(R"({"list_databases":{}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, AdminCommandKind::listDatabases);
  // list_databases takes no arguments, so the result must show that no database was named.
  EXPECT_FALSE(parsed->hasDatabaseName());

  // White space around every token and "map_size" ahead of "db_name" must make no difference, and
  // the size may be given as a string.
  parsed = parseAdminCommand(R"( { "add_database" : { "map_size" : "1048576", "db_name" : "sales" } } )");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, AdminCommandKind::addDatabase);
  EXPECT_EQ(parsed->dbName, "sales");
  EXPECT_EQ(parsed->mapSize, 1048576u);
  parsed = parseAdminCommand(R"({"add_database":{"db_name":"sales","map_size":null}})");
  ASSERT_TRUE(parsed);
  // An explicit null for an optional argument leaves it unset, and is not read as a size of 0.
  EXPECT_EQ(parsed->mapSize, std::nullopt);

  parsed = parseAdminCommand(
      R"({"add_user":{"db_name":"d","username":"ann","password":"s\"cr\u00e9t","capabilities":15}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->username, "ann");
  EXPECT_EQ(parsed->password, "s\"cr\xC3\xA9t");
  EXPECT_EQ(parsed->capabilities, 15u);

  parsed = parseAdminCommand(R"({"add_index":{"db_name":"d","element_type":"vertex","label":"person","property_key":"name"}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, AdminCommandKind::addIndex);
  EXPECT_EQ(parsed->label, "person");
  // Leaving allow_backfill out means false. Writing it as null is an error, as the table of
  // refusals shows.
  EXPECT_FALSE(parsed->allowBackfill);
  parsed = parseAdminCommand(
      R"({"add_index":{"db_name":"d","element_type":"edge","label":"","property_key":"w","allow_backfill":true}})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->allowBackfill);
  // An empty label is a given value and must stay distinct from an absent one, which is nullopt.
  EXPECT_EQ(parsed->label, "");

  parsed = parseAdminCommand(
      R"({"import_file":{"db_name":"d","file":"f.csv","import_type":"csv","batch_size":null,"label":null,"entity_type":null,"delimiter":null}})");
  ASSERT_TRUE(parsed);
  // Each optional argument was written as null and must come back unset, so later code can tell
  // "not given" from a real value.
  EXPECT_EQ(parsed->batchSize, std::nullopt);
  EXPECT_EQ(parsed->label, std::nullopt);
  EXPECT_EQ(parsed->entityType, std::nullopt);
  EXPECT_EQ(parsed->delimiter, std::nullopt);
  // Batch sizes follow the same rule as capabilities: an integer, a string of digits and a whole
  // decimal all give 500.
  for (std::string_view batch : {"500", "\"500\"", "500.0"}) {
    std::string request = R"({"import_file":{"db_name":"d","file":"f","import_type":"csv","batch_size":)";
    request += batch;
    request += "}}";
    parsed = parseAdminCommand(request);
    ASSERT_TRUE(parsed) << batch;
    EXPECT_EQ(parsed->batchSize, 500u) << batch;
  }

  // A text may be written as an array of its bytes, any bytes at all.
  parsed = parseAdminCommand(R"({"export_file":{"db_name":[115,195],"file":""}})");
  ASSERT_TRUE(parsed);
  // 115 is "s" and 195 is the byte C3, which is not complete UTF-8 by itself. The array form
  // therefore passes bytes through without checking them as text, and an empty file name is kept
  // as it is.
  EXPECT_EQ(parsed->dbName, "s\xC3");
  EXPECT_EQ(parsed->file, "");

  // Covers commands not parsed above with just enough arguments to be accepted. They all name the
  // database "d", so one loop can check both the kind and the name.
  const std::pair<std::string_view, AdminCommandKind> kSimple[] = {
      {R"({"delete_database":{"db_name":"d"}})", AdminCommandKind::deleteDatabase},
      {R"({"delete_user":{"db_name":"d","username":"u"}})", AdminCommandKind::deleteUser},
      {R"({"delete_index":{"db_name":"d","element_type":"vertex","label":"l","property_key":"k"}})",
       AdminCommandKind::deleteIndex},
      {R"({"list_users":{"db_name":"d"}})", AdminCommandKind::listUsers},
      {R"({"list_labels":{"db_name":"d"}})", AdminCommandKind::listLabels},
      {R"({"list_vertex_labels":{"db_name":"d"}})", AdminCommandKind::listVertexLabels},
      {R"({"list_indexes":{"db_name":"d"}})", AdminCommandKind::listIndexes},
      {R"({"import_ndjson":{"file":"x.ndjson","db_name":"d"}})", AdminCommandKind::importNdjson},
  };
  for (const auto& [request, kind] : kSimple) {
    parsed = parseAdminCommand(request);
    ASSERT_TRUE(parsed) << request;
    EXPECT_EQ(parsed->kind, kind);
    EXPECT_EQ(parsed->dbName, "d");
  }
}

TEST(AdminCommandParser, AFailureNamesTheCommandOnlyOnceItIsKnown) {
  // This request has two flaws, a missing username and a negative number. Only the command is
  // checked, so the test does not depend on which flaw is reported first.
  auto parsed = parseAdminCommand(R"({"add_user":{"db_name":"d","password":"hunter2","capabilities":-1}})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().command, AdminCommandKind::addUser);
  parsed = parseAdminCommand(R"({"nope":{}})");
  ASSERT_FALSE(parsed);
  // With an unknown key there is no command to name, so the field stays empty and no default kind
  // is reported.
  EXPECT_EQ(parsed.error().command, std::nullopt);
  // The name is the same text that selects the command in a request.
  EXPECT_EQ(adminCommandName(AdminCommandKind::listVertexLabels), "list_vertex_labels");
  EXPECT_EQ(adminCommandName(AdminCommandKind::importFile), "import_file");
}

}  // namespace
}  // namespace ostrel
