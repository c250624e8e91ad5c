/*
 * Turns the text of one JSON command into a DocumentCommand and maps op names and numbers to
 * DocumentOp. parseDocumentCommand hands readJsonObjectMembers two callbacks: one stores a member
 * as it is read, the other makes the closing check for "op". A member name becomes a Member
 * through a table, and that value picks both the slot in the duplicate check and the field to
 * fill.
 */
#include "engine/documents/document_command.h"

#include <array>
#include <charconv>

namespace ostrel {
namespace {

// Indexed by the numeric value of DocumentOp, so the order must match the enum: entry 6 is "ls"
// because DocumentOp::ls is 6.
constexpr std::array<std::string_view, 11> kOpNames = {
    "use",  "store", "store_many",     "retrieve",            "delete",        "query",
    "ls",   "register_index", "is_index_registered", "server_info", "database_info",
};

// The twelve members, in the order the command record declares them.
enum class Member : std::uint8_t {
  op, database, id, label, entity, query, key, value, elementType, propertyKey, allowBackfill, entities, count
};

// Indexed by Member, so a new member needs its name at the same position here. The size follows
// Member::count: a forgotten name leaves an empty entry at the end, not a compile error.
constexpr std::array<std::string_view, static_cast<std::size_t>(Member::count)> kMemberNames = {
    "op",  "database", "id",           "label",        "entity",         "query",
    "key", "value",    "element_type", "property_key", "allow_backfill", "entities",
};

std::optional<Member> memberNamed(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
    if (kMemberNames[i] == name) return static_cast<Member>(i);
  }
  return std::nullopt;
}

// A string member: null is absent, a string its text, anything else refused.
Result<void> readString(Json&& value, std::optional<std::string>& into) {
  if (value.is_null()) return {};
  if (!value.is_string()) return fail(Error::UnexpectedToken);
  into = std::move(value.get_ref<std::string&>());
  return {};
}

// A member holding any JSON value: null is absent.
void readAny(Json&& value, std::optional<Json>& into) {
  if (!value.is_null()) into = std::move(value);
}

}  // namespace

std::string_view documentOpName(DocumentOp op) noexcept {
  auto index = static_cast<std::size_t>(op);
  return index < kOpNames.size() ? kOpNames[index] : std::string_view();
}

Result<DocumentOp> parseDocumentOp(const Json& value, std::string_view numberText) {
  std::string_view text;
  if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else if (value.is_number() || isBigInteger(value)) {
    // A number is compared by its text as written, so 6 and "6" take the same path, while 6.0 and
    // 6e0 fail the digit test below.
    text = numberText;
  } else {
    return fail(Error::UnexpectedToken);
  }
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    if (kOpNames[i] == text) return static_cast<DocumentOp>(i);
  }
  // A decimal integer: an optional minus sign and digits only.
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  // Without the "-0" test from_chars would read it as 0, which is use. "-3" passes here and is
  // refused by the range test below.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos || text == "-0") {
    return fail(Error::InvalidEnumTag);
  }
  std::int64_t number = -1;
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), number);
  // An integer that does not fit 64 bits sets code, so it is refused just like 11, the first
  // number past the table.
  if (code != std::errc() || end != text.data() + text.size() || number < 0 ||
      number >= static_cast<std::int64_t>(kOpNames.size())) {
    return fail(Error::InvalidEnumTag);
  }
  return static_cast<DocumentOp>(number);
}

DocumentCommand::~DocumentCommand() {
  // Lists every Json member; one left out would be torn down by its own destructor instead of
  // releaseJson.
  for (std::optional<Json>* value : {&id, &entity, &value, &entities}) {
    if (*value) releaseJson(**value);
  }
}

Result<DocumentCommand> parseDocumentCommand(std::string_view text) {
  DocumentCommand command;
  std::array<bool, kMemberNames.size()> given{};

  JsonMemberReader reader;
  reader.member = [&](std::string& name, Json&& value, std::string_view numberText) -> Result<void> {
    auto member = memberNamed(name);
    if (!member) return {};  // other members are skipped, whatever they hold
    auto index = static_cast<std::size_t>(*member);
    if (given[index]) return fail(Error::DuplicateField);
    // Set before the value is looked at, so {"key":null,"key":"a"} is a duplicate although the
    // null stored nothing.
    given[index] = true;
    switch (*member) {
      case Member::op: {
        auto op = parseDocumentOp(value, numberText);
        if (!op) return fail(op.error());
        command.op = *op;
        return {};
      }
      case Member::database: return readString(std::move(value), command.database);
      case Member::label: return readString(std::move(value), command.label);
      case Member::query: return readString(std::move(value), command.query);
      case Member::key: return readString(std::move(value), command.key);
      case Member::elementType: return readString(std::move(value), command.elementType);
      case Member::propertyKey: return readString(std::move(value), command.propertyKey);
      case Member::id: readAny(std::move(value), command.id); return {};
      case Member::entity: readAny(std::move(value), command.entity); return {};
      case Member::value: readAny(std::move(value), command.value); return {};
      case Member::entities: readAny(std::move(value), command.entities); return {};
      case Member::allowBackfill:
        if (value.is_null()) return {};
        if (!value.is_boolean()) return fail(Error::UnexpectedToken);
        command.allowBackfill = value.get<bool>();
        return {};
      case Member::count: break;
    }
    return {};
  };
  reader.end = [&]() -> Result<void> {
    // command.op starts as use, so without this test a command lacking "op" would run as a
    // database switch.
    if (!given[static_cast<std::size_t>(Member::op)]) return fail(Error::MissingField);
    return {};
  };

  if (auto read = readJsonObjectMembers(text, reader); !read) return fail(read.error());
  return command;
}

}  // namespace ostrel
