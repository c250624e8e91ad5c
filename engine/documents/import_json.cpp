/*
 * Parses a JSON text into an ImportJson tree that keeps member order and refuses repeated names.
 * ImportJson::parse runs nlohmann's SAX parser with ImportJsonBuilder as its handler. Opening a
 * container pushes it on a stack, each finished value is attached to the innermost open container,
 * and closing one pops it and attaches it to the next. A value finished with no container open
 * becomes `root`. An event that returns false stops the parser, with the reason left in `error`.
 */
#include "engine/documents/import_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>

namespace ostrel {

// Builds the tree from nlohmann's SAX events: the parser itself keeps no
// tree, so member order and duplicate names stay visible here.
class ImportJsonBuilder {
 public:
  Error error = Error::None;
  std::optional<ImportJson> root;

  bool null() { return attach(ImportJson{}); }
  bool boolean(bool value) {
    ImportJson node;
    node.kind_ = ImportJson::Kind::boolean;
    node.boolean_ = value;
    return attach(std::move(node));
  }
  bool number_integer(std::int64_t value) {
    ImportJson node = integer(static_cast<double>(value));
    node.fitsInt64_ = true;
    node.int64_ = value;
    appendDecimal(node.text_, value);
    return attach(std::move(node));
  }
  bool number_unsigned(std::uint64_t value) {
    ImportJson node = integer(static_cast<double>(value));
    // nlohmann sends non-negative integers here. Above 9223372036854775807 the node keeps its
    // digits and a double, but no 64-bit value.
    node.fitsInt64_ = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    node.int64_ = node.fitsInt64_ ? static_cast<std::int64_t>(value) : 0;
    appendDecimal(node.text_, value);
    return attach(std::move(node));
  }
  // Fractions, exponents, and integers beyond the 64-bit ranges.
  bool number_float(double value, const std::string& token) {
    ImportJson node;
    node.kind_ = ImportJson::Kind::number;
    node.double_ = value;
    // 18446744073709551616 arrives as a float only because of its size; without a point or
    // exponent it still counts as integer text and keeps its digits. 1.5 and 1e3 do not.
    node.integerText_ = token.find_first_of(".eE") == std::string::npos;
    if (node.integerText_) node.text_ = token;
    return attach(std::move(node));
  }
  bool string(std::string& value) {
    ImportJson node;
    node.kind_ = ImportJson::Kind::string;
    node.text_ = std::move(value);
    return attach(std::move(node));
  }
  bool binary(nlohmann::json::binary_t&) { return refuse(Error::SyntaxError); }

  bool start_object(std::size_t) { return open(ImportJson::Kind::object); }
  bool key(std::string& name) {
    keys_.back() = std::move(name);
    return true;
  }
  bool end_object() {
    // Checked before close() moves the object off the stack; nested objects had their own check
    // when they ended.
    if (hasDuplicateMember(stack_.back().members_)) return refuse(Error::DuplicateField);
    return close();
  }
  bool start_array(std::size_t) { return open(ImportJson::Kind::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return refuse(Error::SyntaxError);
  }

 private:
  static ImportJson integer(double value) {
    ImportJson node;
    node.kind_ = ImportJson::Kind::number;
    node.integerText_ = true;
    node.double_ = value;
    return node;
  }
  template <class Integer>
  static void appendDecimal(std::string& out, Integer value) {
    // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run
    // out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.assign(digits, end);
  }

  bool refuse(Error reason) {
    // The first reason wins.
    if (error == Error::None) error = reason;
    return false;
  }

  bool open(ImportJson::Kind kind) {
    // Counts open containers, not scalars. The limit also bounds the recursion of code that walks
    // the tree.
    if (stack_.size() >= ImportJson::kMaxDepth) return refuse(Error::NestingTooDeep);
    stack_.emplace_back().kind_ = kind;
    keys_.emplace_back();
    return true;
  }

  bool close() {
    // Both stacks shrink before attach(), so that back() is the enclosing container and its
    // pending name.
    ImportJson done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return attach(std::move(done));
  }

  bool attach(ImportJson node) {
    if (stack_.empty()) {
      root = std::move(node);
      return true;
    }
    ImportJson& parent = stack_.back();
    if (parent.kind_ == ImportJson::Kind::array) {
      parent.items_.push_back(std::move(node));
    } else {
      parent.members_.emplace_back(std::move(keys_.back()), std::move(node));
    }
    return true;
  }

  static bool hasDuplicateMember(const std::vector<std::pair<std::string, ImportJson>>& members) {
    constexpr std::size_t kPairwiseLimit = 8;
    if (members.size() <= kPairwiseLimit) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        for (std::size_t j = i + 1; j < members.size(); ++j) {
          if (members[i].first == members[j].first) return true;
        }
      }
      return false;
    }
    // Sorting views leaves the members in file order. Small objects take the pairwise path above,
    // at most 28 comparisons and no allocation.
    std::vector<std::string_view> names;
    names.reserve(members.size());
    for (const auto& member : members) names.push_back(member.first);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
  }

  // Open containers, outermost first. keys_ grows and shrinks with it, and an array's slot there
  // stays unused.
  std::vector<ImportJson> stack_;
  std::vector<std::string> keys_;  // the pending member name of each open object
};

Result<ImportJson> ImportJson::parse(std::string_view text) {
  ImportJsonBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const nlohmann::json::exception&) {
    return fail(Error::SyntaxError);
  }
  // A root alone proves nothing: for "1 2" the 1 is already attached when the parser refuses the
  // rest.
  if (!parsed || !builder.root) return fail(builder.error == Error::None ? Error::SyntaxError : builder.error);
  return std::move(*builder.root);
}

// Null for anything but an object, whose members alone are filled. The pointer refers into this
// value and must not outlive it.
const ImportJson* ImportJson::find(std::string_view name) const noexcept {
  for (const auto& [key, value] : members_) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace ostrel
