/*
 * Turns a tree of symbolic terms into tagged bytes and back, and prints the same tree as an SMT
 * expression. Encoding and decoding mirror each other: a tag byte, then a name, count or operator,
 * then the operands in order, with multi-byte numbers big-endian. An operator travels as an index
 * into parallel tables that also give its SMT spelling, so the order of those tables is part of
 * the format. Decoding consumes the caller's view, so terms can lie back to back. The recursive
 * walks carry a depth and fail once it reaches kMaxSymbolicDepth.
 */
#include "engine/query/symbolic_codec.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "engine/query/number_text.h"

namespace ostrel {
namespace {

// The index is the operator byte and is also cast to UnaryOp, so entries must keep that enum's
// order. Reordering them changes the meaning of bytes already written.
constexpr std::string_view kUnaryNames[] = {"not", "neg", "abs"};
constexpr std::string_view kUnarySmt[] = {"not", "-", "abs"};
// Parallel to kBinarySmt: index 3 is "gte" here and ">=" there. decode checks its bound against
// this table and writeExpr against the other, so a new operator needs an entry in both at the same
// index.
constexpr std::string_view kBinaryNames[] = {"eq",  "neq", "gt",  "gte", "lt",     "lte",   "add",    "sub",
                                             "mul", "div", "mod", "and_op", "or_op", "xor", "implies"};
constexpr std::string_view kBinarySmt[] = {"=", "distinct", ">", ">=", "<",   "<=",  "+", "-",
                                           "*", "/",        "mod", "and", "or", "xor", "=>"};

// These values are written out as the first byte of each term, so changing one breaks existing
// encodings. Zero is not a tag, and decode rejects it.
enum Tag : std::uint8_t { kLiteral = 1, kVariable = 2, kUnary = 3, kBinary = 4, kCall = 5 };

// Writes the highest byte first whatever the host's byte order: a 16-bit 0x0102 is shifted by 8,
// then by 0, giving the bytes 01 02.
template <class T>
void appendBig(std::pmr::string& out, T number) {
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<char>(static_cast<std::uint64_t>(number) >> (8 * (sizeof(T) - 1 - i)));
  }
  out.append(bytes, sizeof bytes);
}

Result<void> appendName(std::pmr::string& out, std::string_view name) {
  // The length prefix has two bytes, so a name of 65536 bytes would wrap to length 0. The check
  // comes before anything is appended.
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) return fail(Error::Overflow);
  appendBig(out, static_cast<std::uint16_t>(name.size()));
  out.append(name);
  return {};
}

// Appends as it goes and takes nothing back on failure, so `out` may then end in a partial term.
Result<void> encode(const SymbolicTerm& term, std::pmr::string& out, std::size_t depth) {
  // The root has depth 0, so a chain of exactly kMaxSymbolicDepth nested terms still passes.
  if (depth >= kMaxSymbolicDepth) return fail(Error::NestingTooDeep);
  switch (term.kind) {
    case SymbolicKind::literal: {
      const Value& literal = term.literal;
      out += static_cast<char>(kLiteral);
      // The numeric value of the kind goes into the bytes, which makes the numbering of ValueKind
      // part of the format.
      out += static_cast<char>(literal.kind());
      switch (literal.kind()) {
        case ValueKind::int_: appendBig(out, static_cast<std::uint32_t>(literal.asInt())); break;
        case ValueKind::long_: appendBig(out, static_cast<std::uint64_t>(literal.asLong())); break;
        case ValueKind::string: {
          std::string_view text = literal.asString();
          if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail(Error::Overflow);
          appendBig(out, static_cast<std::uint32_t>(text.size()));
          out.append(text);
          break;
        }
        case ValueKind::boolean: out += static_cast<char>(literal.asBoolean() ? 1 : 0); break;
        // The bit pattern is stored, not text, so -0.0 and the infinities come back as they were.
        case ValueKind::double_: appendBig(out, std::bit_cast<std::uint64_t>(literal.asDouble())); break;
        // A null is complete with its tag and kind bytes; decode reads no payload for it either.
        case ValueKind::null_val: break;
        default: return fail(Error::UnsupportedSymbolicLiteral);
      }
      return {};
    }
    case SymbolicKind::variable:
      out += static_cast<char>(kVariable);
      return appendName(out, term.name.view());
    case SymbolicKind::unary_op:
    case SymbolicKind::binary_op: {
      const bool unary = term.kind == SymbolicKind::unary_op;
      // No operand count is written for operators, because decode infers it from the tag. A wrong
      // count would shift everything read after it.
      if (term.operands.size() != (unary ? 1u : 2u)) return fail(Error::InvalidSymbolicTag);
      // A "gt" over variable x and int 5 becomes 04 02, then 02 00 01 and the byte of x, then 01,
      // the int kind byte and 00 00 00 05.
      out += static_cast<char>(unary ? kUnary : kBinary);
      out += static_cast<char>(term.op);
      for (const SymbolicTerm& operand : term.operands) {
        if (auto written = encode(operand, out, depth + 1); !written) return written;
      }
      return {};
    }
    case SymbolicKind::call: {
      out += static_cast<char>(kCall);
      if (auto written = appendName(out, term.name.view()); !written) return written;
      if (term.operands.size() > std::numeric_limits<std::uint16_t>::max()) return fail(Error::Overflow);
      appendBig(out, static_cast<std::uint16_t>(term.operands.size()));
      for (const SymbolicTerm& operand : term.operands) {
        if (auto written = encode(operand, out, depth + 1); !written) return written;
      }
      return {};
    }
  }
  return fail(Error::InvalidSymbolicTag);
}

// Holds a reference to the caller's view, so each read moves that view forward, and the view must
// outlive the reader. A read that asks for too many bytes fails without consuming any.
class Reader {
 public:
  explicit Reader(std::string_view& bytes) : bytes_(bytes) {}

  Result<std::uint64_t> big(std::size_t width) {
    if (bytes_.size() < width) return fail(Error::EndOfStream);
    std::uint64_t number = 0;
    // The cast to an unsigned byte stops values from 0x80 up from being sign-extended over the
    // bytes already read. Widths above 8 would push the first bytes out.
    for (std::size_t i = 0; i < width; ++i) number = (number << 8) | static_cast<std::uint8_t>(bytes_[i]);
    bytes_.remove_prefix(width);
    return number;
  }
  Result<std::string_view> take(std::size_t length) {
    if (bytes_.size() < length) return fail(Error::EndOfStream);
    // This is a view into the input, not a copy.
    std::string_view taken = bytes_.substr(0, length);
    bytes_.remove_prefix(length);
    return taken;
  }

 private:
  std::string_view& bytes_;
};

Result<SymbolicTerm> decode(std::pmr::memory_resource* resource, Reader& reader, std::size_t depth) {
  if (depth >= kMaxSymbolicDepth) return fail(Error::NestingTooDeep);
  auto tag = reader.big(1);
  if (!tag) return fail(tag.error());
  SymbolicTerm term(resource);
  switch (*tag) {
    case kLiteral: {
      auto kind = reader.big(1);
      if (!kind) return fail(kind.error());
      term.kind = SymbolicKind::literal;
      switch (static_cast<ValueKind>(*kind)) {
        case ValueKind::int_: {
          auto number = reader.big(4);
          if (!number) return fail(number.error());
          // Going through 32 unsigned bits restores the sign: ff ff ff ff becomes -1, not
          // 4294967295.
          term.literal = Value::makeInt(static_cast<std::int32_t>(static_cast<std::uint32_t>(*number)));
          break;
        }
        case ValueKind::long_: {
          auto number = reader.big(8);
          if (!number) return fail(number.error());
          term.literal = Value::makeLong(static_cast<std::int64_t>(*number));
          break;
        }
        case ValueKind::string: {
          auto length = reader.big(4);
          if (!length) return fail(length.error());
          auto text = reader.take(*length);
          if (!text) return fail(text.error());
          term.literal = Value::makeString(*text, resource);
          break;
        }
        case ValueKind::boolean: {
          auto truth = reader.big(1);
          if (!truth) return fail(truth.error());
          // Any non-zero byte reads as true, though encode writes only 1, so a decoded 7 is
          // encoded again as 1.
          term.literal = Value::makeBoolean(*truth != 0);
          break;
        }
        case ValueKind::double_: {
          auto bits = reader.big(8);
          if (!bits) return fail(bits.error());
          term.literal = Value::makeDouble(std::bit_cast<double>(*bits));
          break;
        }
        case ValueKind::null_val: break;
        default:
          // Tells a real kind that cannot be a literal from a byte that is no kind at all.
          return fail(*kind < kValueKindCount ? Error::UnsupportedSymbolicLiteral : Error::InvalidSymbolicTag);
      }
      return term;
    }
    // Variables and calls share the layout of their name; only a call goes on to a count and
    // arguments.
    case kVariable:
    case kCall: {
      auto length = reader.big(2);
      if (!length) return fail(length.error());
      auto name = reader.take(*length);
      if (!name) return fail(name.error());
      term.name = ByteString(*name, resource);
      if (*tag == kVariable) {
        term.kind = SymbolicKind::variable;
        return term;
      }
      term.kind = SymbolicKind::call;
      auto count = reader.big(2);
      if (!count) return fail(count.error());
      term.operands.reserve(*count);
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto argument = decode(resource, reader, depth + 1);
        if (!argument) return fail(argument.error());
        term.operands.push_back(std::move(*argument));
      }
      return term;
    }
    case kUnary:
    case kBinary: {
      const bool unary = *tag == kUnary;
      auto op = reader.big(1);
      if (!op) return fail(op.error());
      // The bound depends on the tag: operator 5 is "lte" for a binary term but invalid for a
      // unary one.
      if (*op >= (unary ? std::size(kUnaryNames) : std::size(kBinaryNames))) return fail(Error::InvalidSymbolicTag);
      term.kind = unary ? SymbolicKind::unary_op : SymbolicKind::binary_op;
      term.op = static_cast<std::uint8_t>(*op);
      for (int i = 0; i < (unary ? 1 : 2); ++i) {
        auto operand = decode(resource, reader, depth + 1);
        if (!operand) return fail(operand.error());
        term.operands.push_back(std::move(*operand));
      }
      return term;
    }
    default:
      return fail(Error::InvalidSymbolicTag);
  }
}

// Writes prefix form, so a "gt" over variable x and int 5 becomes (> x 5). As in encode, text
// already appended stays in `out` on failure.
Result<void> writeExpr(const SymbolicTerm& term, std::pmr::string& out, std::size_t depth) {
  if (depth >= kMaxSymbolicDepth) return fail(Error::NestingTooDeep);
  switch (term.kind) {
    case SymbolicKind::literal: {
      const Value& literal = term.literal;
      switch (literal.kind()) {
        case ValueKind::int_:
        case ValueKind::long_: detail::appendInteger(out, literal.asInteger()); return {};
        case ValueKind::boolean: out += literal.asBoolean() ? "true" : "false"; return {};
        case ValueKind::double_: {
          const double number = literal.asDouble();
          if (std::isfinite(number)) {
            detail::appendFixedDouble(out, number);
          } else {
            out += detail::nonFiniteText(number);
          }
          return {};
        }
        case ValueKind::string:
          out += '"';
          for (char byte : literal.asString()) {
            // SMT-LIB escapes a quote inside a string by doubling it, so a"b is written as "a""b".
            if (byte == '"') out += '"';
            out += byte;
          }
          out += '"';
          return {};
        // A null can be encoded but has no expression text, so it fails here.
        default: return fail(Error::UnsupportedLiteral);
      }
    }
    case SymbolicKind::variable:
      // A space or parenthesis in a name would change the structure of the expression, so the name
      // is checked before it is written.
      if (!isSmtSymbol(term.name.view())) return fail(Error::Z3InvalidSymbol);
      out += term.name.view();
      return {};
    case SymbolicKind::unary_op:
    case SymbolicKind::binary_op: {
      const bool unary = term.kind == SymbolicKind::unary_op;
      // Both tests come before the table lookup, since a term built in memory has not passed
      // decode's checks.
      if (term.operands.size() != (unary ? 1u : 2u) || term.op >= (unary ? std::size(kUnarySmt) : std::size(kBinarySmt))) {
        return fail(Error::InvalidSymbolicTag);
      }
      out += '(';
      out += unary ? kUnarySmt[term.op] : kBinarySmt[term.op];
      for (const SymbolicTerm& operand : term.operands) {
        out += ' ';
        if (auto written = writeExpr(operand, out, depth + 1); !written) return written;
      }
      out += ')';
      return {};
    }
    case SymbolicKind::call:
      if (!isSmtSymbol(term.name.view())) return fail(Error::Z3InvalidSymbol);
      out += '(';
      out += term.name.view();
      for (const SymbolicTerm& operand : term.operands) {
        out += ' ';
        if (auto written = writeExpr(operand, out, depth + 1); !written) return written;
      }
      out += ')';
      return {};
  }
  return fail(Error::InvalidSymbolicTag);
}

// Gathers variable names only; a call's own name is left out, but its arguments are searched.
// Repeated names collapse in the set, and names found before a depth failure stay in it.
Result<void> collect(const SymbolicTerm& term, std::pmr::unordered_set<std::pmr::string>& names, std::size_t depth) {
  if (depth >= kMaxSymbolicDepth) return fail(Error::NestingTooDeep);
  if (term.kind == SymbolicKind::variable) names.emplace(term.name.view());
  for (const SymbolicTerm& operand : term.operands) {
    if (auto collected = collect(operand, names, depth + 1); !collected) return collected;
  }
  return {};
}

}  // namespace

Result<void> encodeSymbolicTerm(const SymbolicTerm& term, std::pmr::string& out) { return encode(term, out, 0); }

// On success `bytes` starts just after the term; on failure it may have moved part of the way.
// Running out of memory during the recursion comes back as an error, not an exception.
Result<SymbolicTerm> decodeSymbolicTerm(std::pmr::memory_resource* resource, std::string_view& bytes) {
  Reader reader(bytes);
  try {
    return decode(resource, reader, 0);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Takes the view by value, so the caller's own view does not move.
Result<SymbolicTerm> decodeWholeSymbolicTerm(std::pmr::memory_resource* resource, std::string_view bytes) {
  auto term = decodeSymbolicTerm(resource, bytes);
  // Bytes left over count as malformed input. Testing `term` first keeps the original error when
  // decoding itself failed.
  if (term && !bytes.empty()) return fail(Error::InvalidSymbolicTag);
  return term;
}

// The match is exact and case-sensitive, and the index found becomes the enum value.
std::optional<UnaryOp> unaryOpByName(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kUnaryNames); ++i) {
    if (kUnaryNames[i] == name) return static_cast<UnaryOp>(i);
  }
  return std::nullopt;
}

std::optional<BinaryOp> binaryOpByName(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kBinaryNames); ++i) {
    if (kBinaryNames[i] == name) return static_cast<BinaryOp>(i);
  }
  return std::nullopt;
}

// An operator outside the table gives an empty name instead of reading past its end.
std::string_view unaryOpName(std::uint8_t op) noexcept { return op < std::size(kUnaryNames) ? kUnaryNames[op] : ""; }

std::string_view binaryOpName(std::uint8_t op) noexcept { return op < std::size(kBinaryNames) ? kBinaryNames[op] : ""; }

bool isSmtSymbol(std::string_view text) noexcept {
  // A leading digit is refused because SMT-LIB would read it as a numeral. The limit of 256 counts
  // bytes.
  if (text.empty() || text.size() > 256 || (text[0] >= '0' && text[0] <= '9')) return false;
  constexpr std::string_view kPunctuation = "~!@$%^&*_-+=<>.?/";
  for (char byte : text) {
    const bool letter = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    const bool digit = byte >= '0' && byte <= '9';
    // Bytes of non-ASCII characters match none of the three groups, so such names are refused.
    if (!letter && !digit && kPunctuation.find(byte) == std::string_view::npos) return false;
  }
  return true;
}

Result<void> writeSmtExpr(const SymbolicTerm& term, std::pmr::string& out) { return writeExpr(term, out, 0); }

// Adds to `names` without clearing it, so one set can gather the variables of several terms.
Result<void> collectSymbolicVars(const SymbolicTerm& term, std::pmr::unordered_set<std::pmr::string>& names) {
  return collect(term, names, 0);
}

}  // namespace ostrel
