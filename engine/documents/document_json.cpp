#include "engine/documents/document_json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "engine/query/number_text.h"
#include "engine/query/value_json.h"

namespace ostrel {

Json makeBigInteger(std::string_view digits) {
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()));
}

bool isBigInteger(const Json& value) noexcept { return value.is_binary(); }

std::string_view bigIntegerText(const Json& value) noexcept {
  if (!value.is_binary()) return {};
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<std::int64_t> jsonInteger(const Json& value) noexcept {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(unsignedValue);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> jsonString(const Json& value) noexcept {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

const Json* jsonMember(const Json& object, std::string_view name) noexcept {
  if (!object.is_object()) return nullptr;
  for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

bool looksIntegral(std::string_view numberText) noexcept {
  return numberText.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

void releaseJson(Json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) {
      if (item.is_structured()) releaseJson(item);
    }
    items.clear();
  } else if (value.is_object()) {
    auto& members = static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>());
    for (auto& member : members) {
      if (member.second.is_structured()) releaseJson(member.second);
    }
    members.clear();
  }
}

namespace {

// Builds values from the parser's events (nlohmann's SAX interface). The
// parser itself keeps no recursion; this builder keeps the open containers
// on an explicit stack and refuses to open one past kMaxJsonDepth.
//
// In member mode (a JsonMemberReader is given) the top-level object is never
// built: each of its members goes to the reader when complete.
class TreeBuilder {
 public:
  TreeBuilder(std::size_t textSize, const JsonMemberReader* members) : textSize_(textSize), members_(members) {}

  bool null() { return scalar(Json(nullptr), {}); }
  bool boolean(bool value) { return scalar(Json(value), {}); }
  bool number_integer(std::int64_t value) {
    // The parser hands non-negative literals to number_unsigned, so a zero
    // here was written "-0".
    if (!wantsNumberText()) return scalar(Json(value), {});
    char text[24];
    auto end = value == 0 ? std::char_traits<char>::copy(text, "-0", 2) + 2 : std::to_chars(text, text + 24, value).ptr;
    return scalar(Json(value), std::string_view(text, static_cast<std::size_t>(end - text)));
  }
  bool number_unsigned(std::uint64_t value) {
    char text[24];
    auto end = std::to_chars(text, text + 24, value).ptr;
    std::string_view digits(text, static_cast<std::size_t>(end - text));
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(makeBigInteger(digits), digits);
    }
    return scalar(Json(static_cast<std::int64_t>(value)), digits);
  }
  bool number_float(double value, const std::string& text) {
    // An integer literal too large for 64 bits arrives as a float.
    if (looksIntegral(text)) return scalar(makeBigInteger(text), text);
    return scalar(Json(value), text);
  }
  bool string(std::string& value) { return scalar(Json(std::move(value)), {}); }
  bool binary(Json::binary_t&) { return refuse(Error::SyntaxError); }  // never produced from JSON text

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(std::string& name) {
    if (memberMode() && depth_ == 1) {
      memberName_ = std::move(name);
    } else {
      pendingKey_ = std::move(name);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser counts the end of the text as one more byte read, so a
    // position past the text means it ran out of input.
    error_ = position > textSize_ ? Error::UnexpectedEndOfInput : Error::SyntaxError;
    return false;
  }

  // A read cut short (an allocation that failed) leaves a partial value
  // behind, destroyed while the failure unwinds.
  ~TreeBuilder() {
    releaseJson(memberValue_);
    releaseJson(root_);
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  Error error() const noexcept { return error_; }
  Json& root() noexcept { return root_; }

 private:
  bool memberMode() const noexcept { return members_ != nullptr; }
  bool wantsNumberText() const noexcept { return memberMode() && depth_ == 1; }

  bool refuse(Error error) {
    error_ = error;
    return false;
  }

  bool handToMember(Json&& value, std::string_view numberText) {
    if (auto taken = members_->member(memberName_, std::move(value), numberText); !taken) {
      return refuse(taken.error());
    }
    return true;
  }

  // An open container, and for an object with many members an index from
  // member name to position, so a wide object is read in linear time.
  struct OpenContainer {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> members;
  };
  // Objects with at most this many members are searched member by member.
  static constexpr std::size_t kUnindexedMembers = 16;

  // A repeated name replaces the earlier value in its place.
  Json* placeMember(OpenContainer& open, Json&& value) {
    // The object's members as the plain list they are kept in.
    auto& members = static_cast<Json::object_t::Container&>(open.value->get_ref<Json::object_t&>());
    if (!open.members && members.size() < kUnindexedMembers) {
      Json& slot = (*open.value)[pendingKey_];
      slot = std::move(value);
      return &slot;
    }
    if (!open.members) {
      open.members = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t at = 0; at < members.size(); ++at) open.members->emplace(members[at].first, at);
    }
    auto [found, added] = open.members->try_emplace(pendingKey_, members.size());
    if (!added) {
      members[found->second].second = std::move(value);
      return &members[found->second].second;
    }
    members.emplace_back(std::move(pendingKey_), std::move(value));
    return &members.back().second;
  }

  // Puts a value into the innermost open container (or makes it the root)
  // and answers where it now lives.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      if (memberMode()) {
        memberValue_ = std::move(value);
        return &memberValue_;
      }
      root_ = std::move(value);
      return &root_;
    }
    OpenContainer& open = stack_.back();
    if (open.value->is_object()) return placeMember(open, std::move(value));
    Json& parent = *open.value;
    parent.push_back(std::move(value));
    return &parent.back();
  }

  bool scalar(Json&& value, std::string_view numberText) {
    if (memberMode()) {
      if (depth_ == 0) return refuse(Error::UnexpectedToken);
      if (depth_ == 1) return handToMember(std::move(value), numberText);
    }
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (depth_ + 1 > kMaxJsonDepth) return refuse(Error::NestingTooDeep);
    if (memberMode() && depth_ == 0) {
      if (!container.is_object()) return refuse(Error::UnexpectedToken);
      depth_ = 1;  // the top-level object is never built
      return true;
    }
    Json* placed = place(std::move(container));
    stack_.push_back(OpenContainer{placed, nullptr});
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (memberMode() && depth_ == 0) {
      if (auto ended = members_->end(); !ended) return refuse(ended.error());
      return true;
    }
    stack_.pop_back();
    if (memberMode() && depth_ == 1) return handToMember(std::move(memberValue_), {});
    return true;
  }

  std::size_t textSize_;
  const JsonMemberReader* members_;
  Error error_ = Error::None;
  std::size_t depth_ = 0;
  // The open containers, innermost last. A pointer stays valid while its
  // container is open: its parent takes no new member until it closes.
  std::vector<OpenContainer> stack_;
  std::string pendingKey_;
  std::string memberName_;
  Json memberValue_;
  Json root_;
};

Result<void> runParser(std::string_view text, TreeBuilder& builder) {
  try {
    if (Json::sax_parse(text, &builder)) return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
  return fail(builder.error() == Error::None ? Error::SyntaxError : builder.error());
}

void writeFloat(double number, std::string& out) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, number).ptr;
  std::string_view written(text, static_cast<std::size_t>(end - text));
  out += written;
  if (looksIntegral(written)) out += ".0";
}

// Recursion is bounded by kMaxJsonDepth for read values, and by the
// document depth limit for values the document layer builds.
void writeValue(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      detail::appendInteger(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      detail::appendUnsigned(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      writeFloat(value.get<double>(), out);
      return;
    case Json::value_t::string:
      appendJsonStringValue(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += bigIntegerText(value);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        writeValue(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        appendJsonMemberName(out, name);
        out += ':';
        writeValue(member, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<Json> readJson(std::string_view text) {
  TreeBuilder builder(text.size(), nullptr);
  if (auto parsed = runParser(text, builder); !parsed) return fail(parsed.error());
  return std::move(builder.root());
}

Result<void> readJsonObjectMembers(std::string_view text, const JsonMemberReader& reader) {
  TreeBuilder builder(text.size(), &reader);
  return runParser(text, builder);
}

Result<void> writeJson(const Json& value, std::string& out) {
  try {
    writeValue(value, out);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

std::string jsonText(const Json& value) {
  std::string out;
  writeValue(value, out);
  return out;
}

}  // namespace ostrel
