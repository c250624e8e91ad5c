// DatabaseOperations over the engine's public C functions on a real engine
// in a temporary folder: what the kit's engine bridge does, without its
// thread, for the workspace tests.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/host/include/ostreldb.h"
#include "kit/workspace/database_rename.h"

namespace ostrel::kit::testing {

// A failure as the engine reported it: which check failed and its text.
struct TestEngineError {
  // decodeFailed stands for a reply that is not JSON or a database list that is not an array. It
  // and indexBackfillRequired carry an empty text here.
  enum class Kind { queryFailed, adminFailed, indexBackfillRequired, decodeFailed };
  Kind kind = Kind::queryFailed;
  std::string text;
  // Compares kind and text, which lets a test match a whole failure in one expectation.
  friend bool operator==(const TestEngineError&, const TestEngineError&) = default;
};

// Owns one engine handle from construction to destruction. Copying is deleted because two owners
// would close the same handle. Administration methods go through admin(), which turns replies into
// a value or a TestEngineError; query() reads its answer by itself, since errors arrive there in
// another form.
class CEngineOperations : public DatabaseOperations<TestEngineError> {
 public:
  explicit CEngineOperations(const std::filesystem::path& dataDirectory)
      : engine_(ostreldb_init(dataDirectory.c_str(), 64ull << 20)) {}
  ~CEngineOperations() override { ostreldb_close(engine_); }
  CEngineOperations(const CEngineOperations&) = delete;
  CEngineOperations& operator=(const CEngineOperations&) = delete;

  // The constructor cannot return a failure, so callers check this before using the engine.
  bool isOpen() const { return engine_ != nullptr; }

  std::expected<std::string, TestEngineError> query(std::string_view script, std::string_view database) override {
    // The views need not end in a null byte, so they are copied into strings that live until the
    // call returns. The engine takes the database first, the reverse of this method's parameters.
    char* answer = ostreldb_query(engine_, std::string(database).c_str(), std::string(script).c_str());
    if (!answer) return std::unexpected(TestEngineError{TestEngineError::Kind::queryFailed, ""});
    // Copied before the engine's buffer is given back with ostreldb_free.
    std::string text(answer);
    ostreldb_free(answer);
    // A failed query comes back as a one-element array holding an error text. The prefix has 8
    // characters and the suffix 2, so a size of at least 10 keeps them from overlapping. For
    // ["ERROR: bad"], 14 characters, substr(8, 4) yields " bad" with its blank.
    if (text.size() >= 10 && text.starts_with("[\"ERROR:") && text.ends_with("\"]")) {
      return std::unexpected(TestEngineError{TestEngineError::Kind::queryFailed, text.substr(8, text.size() - 10)});
    }
    return text;
  }

  std::expected<std::vector<std::string>, TestEngineError> databases() override {
    auto result = admin("list_databases", nlohmann::json::object());
    if (!result) return std::unexpected(result.error());
    std::vector<std::string> names;
    // A reply without a result member counts as an empty list, while a result that is not an
    // array, null included, is a decode failure.
    if (*result) {
      if (!(*result)->is_array()) return std::unexpected(TestEngineError{TestEngineError::Kind::decodeFailed, ""});
      for (const auto& name : **result) names.push_back(name.get<std::string>());
    }
    // Sorted by bytes, so tests can compare lists whatever order the engine uses; "People" comes
    // before "people".
    std::sort(names.begin(), names.end());
    return names;
  }

  std::expected<std::vector<Index>, TestEngineError> indexes(std::string_view database) override {
    auto result = admin("list_indexes", {{"db_name", database}});
    if (!result) return std::unexpected(result.error());
    std::vector<Index> rows;
    if (*result) {
      for (const auto& row : **result) {
        Index index{row.at("element_type").get<std::string>(), row.at("property_key").get<std::string>()};
        bool seen = false;
        for (const Index& kept : rows) {
          // Rows count as the same index when element type and property key match. A label is not
          // read, so two rows that differ only in it become one entry, and the first one's
          // position is kept.
          seen |= kept.elementType == index.elementType && kept.propertyKey == index.propertyKey;
        }
        if (!seen) rows.push_back(index);
      }
    }
    return rows;
  }

  std::expected<void, TestEngineError> createDatabase(std::string_view name) override {
    return ignoreResult(admin("add_database", {{"db_name", name}}));
  }
  std::expected<void, TestEngineError> deleteDatabase(std::string_view name) override {
    return ignoreResult(admin("delete_database", {{"db_name", name}}));
  }
  std::expected<void, TestEngineError> addIndex(std::string_view database, std::string_view elementType,
                                                std::string_view label, std::string_view propertyKey,
                                                bool allowBackfill) override {
    nlohmann::json arguments = {
        {"db_name", database}, {"element_type", elementType}, {"label", label}, {"property_key", propertyKey}};
    // The member is sent only when backfill is allowed; otherwise the request leaves it out.
    if (allowBackfill) arguments["allow_backfill"] = true;
    auto result = admin("add_index", arguments);
    // The engine reports this case only through the start of its message, so the prefix is turned
    // into a kind of its own that callers can test. Other failures pass through unchanged.
    if (!result && result.error().kind == TestEngineError::Kind::adminFailed &&
        result.error().text.starts_with("IndexBackfillRequired")) {
      return std::unexpected(TestEngineError{TestEngineError::Kind::indexBackfillRequired, ""});
    }
    return ignoreResult(result);
  }
  std::expected<void, TestEngineError> exportDatabase(std::string_view name,
                                                      const std::filesystem::path& file) override {
    return ignoreResult(admin("export_file", {{"db_name", name}, {"file", file.string()}}));
  }
  std::expected<void, TestEngineError> importDatabase(std::string_view name,
                                                      const std::filesystem::path& file) override {
    return ignoreResult(admin("import_ndjson", {{"db_name", name}, {"file", file.string()}}));
  }

  // The administration reply check: an "error" status fails, a "result"
  // member is returned.
  std::expected<std::optional<nlohmann::json>, TestEngineError> admin(std::string_view command,
                                                                      const nlohmann::json& arguments) {
    // The request is an object with one member, the command's name, holding the arguments:
    // {"list_databases":{}}.
    nlohmann::json request = {{std::string(command), arguments}};
    char* reply = ostreldb_admin_command(engine_, request.dump().c_str());
    if (!reply) {
      return std::unexpected(
          TestEngineError{TestEngineError::Kind::adminFailed, "The engine could not run the command."});
    }
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so the
    // reply is still freed on the next line.
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    ostreldb_free(reply);
    if (parsed.is_discarded()) return std::unexpected(TestEngineError{TestEngineError::Kind::decodeFailed, ""});
    // Valid JSON that is not an object is treated as an empty object: no error status and no
    // result, thus a success without a value.
    if (!parsed.is_object()) parsed = nlohmann::json::object();
    if (auto status = parsed.find("status"); status != parsed.end() && *status == "error") {
      auto message = parsed.find("message");
      bool hasMessage = message != parsed.end() && message->is_string();
      // Stands in when the message is absent or not a string, so that an admin failure still has a
      // text.
      std::string text = hasMessage ? message->get<std::string>() : "The engine rejected the command.";
      return std::unexpected(TestEngineError{TestEngineError::Kind::adminFailed, std::move(text)});
    }
    // A result that is present but null is returned as a JSON null, which differs from the empty
    // optional for an absent member.
    if (auto result = parsed.find("result"); result != parsed.end()) return std::optional<nlohmann::json>(*result);
    return std::optional<nlohmann::json>();
  }

 private:
  // For commands whose success carries nothing the caller needs: a failure is passed on, a result
  // is dropped.
  static std::expected<void, TestEngineError> ignoreResult(
      const std::expected<std::optional<nlohmann::json>, TestEngineError>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
  }

  ostreldb_engine* engine_;
};

}  // namespace ostrel::kit::testing
