/*
 * Turns the text of one administration request into an AdminCommand by reacting to JSON parser
 * events, without building a document tree. Constant tables say which arguments a command takes,
 * what type each has and where it is stored. The reader finds the command by its key, picks that
 * command's table, and checks the arguments against it while a stage variable tracks which event
 * may come next. A handler that refuses records an error and returns false, which ends the parse.
 * parseAdminCommand runs the parser and hands back either the filled command or the recorded
 * failure.
 */
#include "engine/host/admin_command.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <span>

#include "engine/base/json_parse_error.h"

namespace ostrel {
namespace {

// The order must match AdminCommandKind, because key() casts an index in this array to a kind and
// adminCommandName() does the reverse. Index 4, for example, is both "add_index" and addIndex. A
// list that is too short would still compile and leave empty names at the end.
constexpr std::array<std::string_view, kAdminCommandCount> kCommandNames = {
    "add_database", "delete_database",    "add_user",     "delete_user", "add_index",
    "delete_index", "list_databases",     "list_users",   "list_labels", "list_vertex_labels",
    "list_indexes", "export_file",        "import_ndjson", "import_file",
};

// The type settles both which JSON tokens an argument accepts and whether it may be left out;
// isRequired() holds the second rule.
enum class FieldType : std::uint8_t { text, optionalText, u32, optionalU64, optionalBoolean };

struct Field {
  std::string_view key;
  FieldType type;
};

// Where each argument lands in an AdminCommand.
enum class Slot : std::uint8_t {
  dbName, mapSize, username, password, capabilities, elementType, label, propertyKey,
  allowBackfill, file, importType, entityType, delimiter, batchSize,
};

// The key's type belongs to the command, not to the slot: "label" is required text for the index
// commands but optional text for import_file, and both land in Slot::label.
struct FieldSpec {
  Field field;
  Slot slot;
};

constexpr FieldSpec kDbName{{"db_name", FieldType::text}, Slot::dbName};
constexpr FieldSpec kFile{{"file", FieldType::text}, Slot::file};

constexpr FieldSpec kAddDatabase[] = {kDbName, {{"map_size", FieldType::optionalU64}, Slot::mapSize}};
constexpr FieldSpec kDbOnly[] = {kDbName};
constexpr FieldSpec kAddUser[] = {kDbName,
                                  {{"username", FieldType::text}, Slot::username},
                                  {{"password", FieldType::text}, Slot::password},
                                  {{"capabilities", FieldType::u32}, Slot::capabilities}};
constexpr FieldSpec kDeleteUser[] = {kDbName, {{"username", FieldType::text}, Slot::username}};
constexpr FieldSpec kAddIndex[] = {kDbName,
                                   {{"element_type", FieldType::text}, Slot::elementType},
                                   {{"label", FieldType::text}, Slot::label},
                                   {{"property_key", FieldType::text}, Slot::propertyKey},
                                   {{"allow_backfill", FieldType::optionalBoolean}, Slot::allowBackfill}};
constexpr FieldSpec kDeleteIndex[] = {kDbName,
                                      {{"element_type", FieldType::text}, Slot::elementType},
                                      {{"label", FieldType::text}, Slot::label},
                                      {{"property_key", FieldType::text}, Slot::propertyKey}};
constexpr FieldSpec kDbAndFile[] = {kDbName, kFile};
// The longest table, with seven entries. The reader's seen_ array has one flag per entry, so a
// table longer than that array would index past its end.
constexpr FieldSpec kImportFile[] = {kDbName,
                                     kFile,
                                     {{"import_type", FieldType::text}, Slot::importType},
                                     {{"entity_type", FieldType::optionalText}, Slot::entityType},
                                     {{"label", FieldType::optionalText}, Slot::label},
                                     {{"delimiter", FieldType::optionalText}, Slot::delimiter},
                                     {{"batch_size", FieldType::optionalU64}, Slot::batchSize}};

// The spans point at constant tables with static lifetime, so the reader may keep one, and
// pointers into it, for the whole parse. An empty span means that an argument of any name is
// refused as UnknownField.
std::span<const FieldSpec> fieldsOf(AdminCommandKind kind) noexcept {
  switch (kind) {
    case AdminCommandKind::addDatabase: return kAddDatabase;
    case AdminCommandKind::addUser: return kAddUser;
    case AdminCommandKind::deleteUser: return kDeleteUser;
    case AdminCommandKind::addIndex: return kAddIndex;
    case AdminCommandKind::deleteIndex: return kDeleteIndex;
    case AdminCommandKind::listDatabases: return {};
    case AdminCommandKind::exportFile:
    case AdminCommandKind::importNdjson: return kDbAndFile;
    case AdminCommandKind::importFile: return kImportFile;
    case AdminCommandKind::deleteDatabase:
    case AdminCommandKind::listUsers:
    case AdminCommandKind::listLabels:
    case AdminCommandKind::listVertexLabels:
    case AdminCommandKind::listIndexes: return kDbOnly;
  }
  // Reached only by a value outside the enumerators.
  return {};
}

bool isRequired(FieldType type) noexcept { return type == FieldType::text || type == FieldType::u32; }

// A number's text, as a JSON number or inside a JSON string: whole numbers
// without fraction or exponent are read as base-10 integers; others as
// floating-point numbers, accepted when whole. `max` is the field's range.
Result<std::uint64_t> parseUnsignedText(std::string_view text, std::uint64_t max) {
  // "1e3" takes this branch and gives 1000, while "1000" is read digit by digit below, which keeps
  // large u64 values exact.
  if (text.find_first_of(".eE") != std::string_view::npos) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return fail(Error::Overflow);
    // Text left over after the number, as in "1.5x", is refused rather than ignored.
    if (ec != std::errc() || end != text.data() + text.size()) return fail(Error::InvalidCharacter);
    if (!std::isfinite(value)) return fail(Error::Overflow);
    // Tested before the range, so "-2.5" is InvalidNumber while "-2.0" is Overflow.
    if (value != std::trunc(value)) return fail(Error::InvalidNumber);
    // 2^64 is the first double past every u64; max + 1.0 rounds to it or to 2^32.
    if (value < 0 || value >= static_cast<double>(max) + 1.0) return fail(Error::Overflow);
    // The range test has to come first, since converting a double that does not fit the integer
    // type is undefined behaviour. "-0.0" passes it and becomes 0.
    return static_cast<std::uint64_t>(value);
  }
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty text and a lone sign.
  if (digits.empty()) return fail(Error::InvalidCharacter);
  std::uint64_t value = 0;
  // Overflow is remembered instead of returned at once, so a stray character later in the text
  // still wins: "99999999999x" is InvalidCharacter, not Overflow.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(Error::InvalidCharacter);
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the arithmetic cannot wrap. With max 4294967295 and value
    // 429496729, digit 5 gives the limit 4294967290 / 10 = 429496729 and passes; digit 6 gives
    // 429496728 and overflows.
    if (value > (max - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  // "-0" is accepted as 0; other negative numbers are out of range.
  if (overflow || (negative && value != 0)) return fail(Error::Overflow);
  return value;
}

// Walks the parser's events and fills the command; the first refusal stops
// the parse.
class AdminCommandReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps a view of the request, so the text must outlive the reader.
  explicit AdminCommandReader(std::string_view request) : request_(request) {}

  // Filled field by field, so after a refusal it may be half set; take it only once finished() is
  // true.
  AdminCommand command;
  // Holds the default SyntaxError until refuse() replaces it. Its command is set as soon as the
  // key is recognised, so later errors can name it.
  AdminParseFailure failure;
  bool commandKnown = false;

  // A null leaves the optional at its default, but the key already counts as seen: giving the same
  // key again is still a DuplicateField.
  bool null() override {
    if (stage_ == Stage::fieldValue) {
      switch (current_->field.type) {
        case FieldType::optionalText:
        case FieldType::optionalU64: return fieldDone();  // absent
        default: break;
      }
    }
    return refuse(Error::UnexpectedToken);
  }

  bool boolean(bool value) override {
    // The stage is tested first because current_ is null until the first argument key has been
    // read; the other handlers keep the same order.
    if (stage_ != Stage::fieldValue || current_->field.type != FieldType::optionalBoolean) {
      return refuse(Error::UnexpectedToken);
    }
    command.allowBackfill = value;
    return fieldDone();
  }

  bool number_integer(number_integer_t value) override {
    // The reader hands only negative whole numbers here.
    if (stage_ == Stage::textArray || (stage_ == Stage::fieldValue && isNumberField())) {
      return refuse(value < 0 ? Error::Overflow : Error::UnexpectedToken);
    }
    return refuse(Error::UnexpectedToken);
  }

  // In a byte array each number is one byte of the text; elsewhere it must be the value of a
  // number field.
  bool number_unsigned(number_unsigned_t value) override {
    if (stage_ == Stage::textArray) {
      if (value > 255) return refuse(Error::Overflow);
      textBytes_.push_back(static_cast<char>(value));
      return true;
    }
    if (stage_ != Stage::fieldValue || !isNumberField()) return refuse(Error::UnexpectedToken);
    // Goes back through text so that JSON numbers and numbers held in strings share one range
    // check.
    return setNumber(std::to_string(value));
  }

  // Works from the source text, not the rounded double. The parser also reports whole numbers too
  // large for 64 bits here, so 18446744073709551616 reaches the digit loop and is refused as
  // Overflow.
  bool number_float(number_float_t, const string_t& text) override {
    if (stage_ == Stage::textArray) return refuse(Error::UnexpectedToken);
    if (stage_ != Stage::fieldValue || !isNumberField()) return refuse(Error::UnexpectedToken);
    return setNumber(text);
  }

  bool string(string_t& value) override {
    if (stage_ != Stage::fieldValue) return refuse(Error::UnexpectedToken);
    if (isNumberField()) return setNumber(value);
    if (current_->field.type == FieldType::optionalBoolean) return refuse(Error::UnexpectedToken);
    // The parser allows its string to be moved from, which saves a copy.
    setText(std::move(value));
    return fieldDone();
  }

  // JSON text does not produce this event, but the interface requires the override.
  bool binary(binary_t&) override { return refuse(Error::UnexpectedToken); }

  // Exactly two objects may open, the request and the command's arguments; an object as an
  // argument's value is refused.
  bool start_object(std::size_t) override {
    switch (stage_) {
      case Stage::outer: stage_ = Stage::commandKey; return true;
      case Stage::commandValue: stage_ = Stage::field; return true;
      default: return refuse(Error::UnexpectedToken);
    }
  }

  bool key(string_t& key) override {
    switch (stage_) {
      case Stage::commandKey: {
        for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
          if (key == kCommandNames[i]) {
            command.kind = static_cast<AdminCommandKind>(i);
            failure.command = command.kind;
            commandKnown = true;
            fields_ = fieldsOf(command.kind);
            stage_ = Stage::commandValue;
            return true;
          }
        }
        return refuse(Error::UnknownField);
      }
      case Stage::field: {
        // The position found here also indexes seen_, so both follow the order of the command's
        // table.
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (key != fields_[i].field.key) continue;
          if (seen_[i]) return refuse(Error::DuplicateField);
          seen_[i] = true;
          current_ = &fields_[i];
          stage_ = Stage::fieldValue;
          return true;
        }
        return refuse(Error::UnknownField);
      }
      // A second member after the command's object arrives in stage afterCommand and ends here,
      // which holds a request to one command.
      default: return refuse(Error::UnexpectedToken);
    }
  }

  bool end_object() override {
    switch (stage_) {
      case Stage::field:
        // Checked at the closing brace because arguments may come in any order. An empty request
        // object closes in stage commandKey and falls to the default refusal.
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (!seen_[i] && isRequired(fields_[i].field.type)) return refuse(Error::MissingField);
        }
        stage_ = Stage::afterCommand;
        return true;
      case Stage::afterCommand: stage_ = Stage::done; return true;
      default: return refuse(Error::UnexpectedToken);
    }
  }

  // Bytes gather until end_array(): [97,98] becomes "ab", and an empty array becomes an empty
  // text.
  bool start_array(std::size_t) override {
    if (stage_ != Stage::fieldValue || !isTextField()) return refuse(Error::UnexpectedToken);
    // An earlier array's text was moved out of this buffer, which leaves its content unspecified,
    // so it must be cleared before reuse.
    textBytes_.clear();
    stage_ = Stage::textArray;
    return true;
  }

  bool end_array() override {
    if (stage_ != Stage::textArray) return refuse(Error::UnexpectedToken);
    setText(std::move(textBytes_));
    return fieldDone();
  }

  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::json::exception& error) override {
    return refuse(jsonParseError(request_, position, lastToken, error));
  }

  bool finished() const noexcept { return stage_ == Stage::done; }

 private:
  enum class Stage : std::uint8_t { outer, commandKey, commandValue, field, fieldValue, textArray, afterCommand, done };

  // Returning false makes the parser stop, so the error set here is the one reported.
  bool refuse(Error error) {
    failure.error = error;
    return false;
  }
  bool fieldDone() {
    stage_ = Stage::field;
    return true;
  }
  bool isNumberField() const noexcept {
    return current_->field.type == FieldType::u32 || current_->field.type == FieldType::optionalU64;
  }
  bool isTextField() const noexcept {
    return current_->field.type == FieldType::text || current_->field.type == FieldType::optionalText;
  }

  // The limit follows the field's type, so the later cast to 32 bits loses nothing.
  bool setNumber(std::string_view text) {
    const bool narrow = current_->field.type == FieldType::u32;
    auto number = parseUnsignedText(text, narrow ? std::numeric_limits<std::uint32_t>::max()
                                                 : std::numeric_limits<std::uint64_t>::max());
    if (!number) return refuse(number.error());
    switch (current_->slot) {
      case Slot::capabilities: command.capabilities = static_cast<std::uint32_t>(*number); break;
      case Slot::mapSize: command.mapSize = *number; break;
      case Slot::batchSize: command.batchSize = *number; break;
      default: break;
    }
    return fieldDone();
  }

  // Assigning to an optional text makes it present even when the text is empty; "" is not the same
  // as null.
  void setText(std::string&& text) {
    switch (current_->slot) {
      case Slot::dbName: command.dbName = std::move(text); break;
      case Slot::username: command.username = std::move(text); break;
      case Slot::password: command.password = std::move(text); break;
      case Slot::elementType: command.elementType = std::move(text); break;
      case Slot::label: command.label = std::move(text); break;
      case Slot::propertyKey: command.propertyKey = std::move(text); break;
      case Slot::file: command.file = std::move(text); break;
      case Slot::importType: command.importType = std::move(text); break;
      case Slot::entityType: command.entityType = std::move(text); break;
      case Slot::delimiter: command.delimiter = std::move(text); break;
      default: break;
    }
  }

  std::string_view request_;
  Stage stage_ = Stage::outer;
  std::span<const FieldSpec> fields_;
  // Parallel to fields_; must be at least as long as the longest argument table.
  std::array<bool, 8> seen_{};
  const FieldSpec* current_ = nullptr;
  std::string textBytes_;
};

}  // namespace

std::string_view adminCommandName(AdminCommandKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < kCommandNames.size() ? kCommandNames[index] : std::string_view();
}

std::expected<AdminCommand, AdminParseFailure> parseAdminCommand(std::string_view request) {
  AdminCommandReader reader(request);
  try {
    const bool parsed = nlohmann::json::sax_parse(request.begin(), request.end(), &reader);
    // The failure carries the error of the handler that refused, or SyntaxError if none did.
    if (!parsed || !reader.finished()) return std::unexpected(reader.failure);
  } catch (const std::bad_alloc&) {
    // The error is replaced but the command is kept, so the caller can still log which one it was.
    return std::unexpected(AdminParseFailure{Error::OutOfMemory, reader.failure.command});
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(AdminParseFailure{Error::SyntaxError, reader.failure.command});
  }
  // A member of a local is not moved implicitly on return; without the move the texts would be
  // copied.
  return std::move(reader.command);
}

}  // namespace ostrel
