/*
 * Parses and computes arithmetic text in a single pass, with no syntax tree: each grammar level
 * calls the next tighter one and returns a double. Levels run from additive through
 * multiplicative, power and unary to primary, which goes back to additive for parentheses. All of
 * them share one cursor, a depth counter and an undefined flag. Bad syntax comes back as an error,
 * while a missing variable or a zero divisor gives an empty optional. mathVariables scans the same
 * kind of text for names without evaluating it, and shares the function table so both agree on
 * what is a variable.
 */
#include "engine/query/math_expression.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 200;

// Good for one evaluation: the cursor and the undefined flag are never reset. The text, current
// value and labels are borrowed, so they must outlive the parser.
class MathParser {
 public:
  MathParser(std::string_view text, const Value& current, const ValueMap& labeledValues) noexcept
      : text_(text), current_(current), labeled_(labeledValues) {}

  Result<std::optional<double>> evaluate() {
    auto value = additive();
    if (!value) return fail(value.error());
    skipBlanks();
    // Leftover text is an error, and this is tested before undefined_, so "1/0 )" reports a syntax
    // error rather than an empty result.
    if (position_ != text_.size()) return fail(Error::MathSyntaxError);
    if (undefined_) return std::optional<double>();
    return std::optional<double>(*value);
  }

 private:
  void skipBlanks() noexcept {
    while (position_ < text_.size() && (text_[position_] == ' ' || (text_[position_] >= 9 && text_[position_] <= 13))) {
      ++position_;
    }
  }
  // Blanks are consumed even when the character does not match, which is harmless because every
  // caller treats them as insignificant.
  bool take(char c) noexcept {
    skipBlanks();
    if (position_ < text_.size() && text_[position_] == c) {
      ++position_;
      return true;
    }
    return false;
  }

  // Releases its level on every exit, including the early error returns, so the count follows live
  // recursion rather than expression length.
  struct Depth {
    explicit Depth(int& depth) noexcept : depth_(depth) { ++depth_; }
    ~Depth() { --depth_; }
    int& depth_;
  };

  // Loops instead of recursing, so operators group from the left: 7-2+1 is 6. Each parenthesis
  // pair costs two levels, one here and one in unary, so 99 nested pairs reach the limit of 200
  // and one more is refused.
  Result<double> additive() {
    Depth guard(depth_);
    if (depth_ > kMaxDepth) return fail(Error::MathSyntaxError);
    auto left = multiplicative();
    if (!left) return left;
    double value = *left;
    while (true) {
      bool plus = take('+');
      if (!plus && !take('-')) return value;
      auto right = multiplicative();
      if (!right) return right;
      value = plus ? value + *right : value - *right;
    }
  }

  Result<double> multiplicative() {
    auto left = power();
    if (!left) return left;
    double value = *left;
    while (true) {
      char op = 0;
      for (char candidate : {'*', '/', '%'}) {
        if (take(candidate)) {
          op = candidate;
          break;
        }
      }
      if (op == 0) return value;
      auto right = power();
      if (!right) return right;
      if (op == '*') {
        value *= *right;
      } else if (*right == 0) {
        // Parsing carries on so that later syntax errors are still found. The 0 never reaches the
        // caller, because evaluate returns empty once the flag is set.
        undefined_ = true;
        value = 0;
      } else if (op == '/') {
        value /= *right;
      } else {
        double remainder = std::fmod(value, *right);
        // fmod keeps the sign of the dividend, so a negative one is shifted by the divisor: -7 % 3
        // gives -1, then fmod(2, 3) = 2. The second fmod brings -6 % 3 back from 3 to 0.
        if (value < 0) remainder = std::fmod(remainder + *right, *right);
        value = remainder;
      }
    }
  }

  // Recursing for the exponent groups from the right: 2^3^2 is 2^9 = 512. The base comes from
  // unary, so a sign binds tighter than the power and -2^2 is 4.
  Result<double> power() {
    auto base = unary();
    if (!base) return base;
    if (!take('^')) return base;
    Depth guard(depth_);
    if (depth_ > kMaxDepth) return fail(Error::MathSyntaxError);
    auto exponent = power();
    if (!exponent) return exponent;
    return std::pow(*base, *exponent);
  }

  Result<double> unary() {
    Depth guard(depth_);
    if (depth_ > kMaxDepth) return fail(Error::MathSyntaxError);
    if (take('+')) return unary();
    if (take('-')) {
      auto operand = unary();
      if (!operand) return operand;
      return -*operand;
    }
    return primary();
  }

  Result<double> primary() {
    skipBlanks();
    if (position_ >= text_.size()) return fail(Error::MathSyntaxError);
    char c = text_[position_];
    if ((c >= '0' && c <= '9') || c == '.') return number();
    if (c == '(') {
      ++position_;
      auto inner = additive();
      if (!inner) return inner;
      if (!take(')')) return fail(Error::MathSyntaxError);
      return inner;
    }
    // The cast matters because passing a negative char to isalpha or isalnum is undefined
    // behaviour.
    if (c == '_' || std::isalpha(static_cast<unsigned char>(c))) {
      std::size_t start = position_;
      while (position_ < text_.size() &&
             (text_[position_] == '_' || std::isalnum(static_cast<unsigned char>(text_[position_])))) {
        ++position_;
      }
      std::string_view name = text_.substr(start, position_ - start);
      // Functions are looked up first, so a label called "log" cannot be read as a variable here.
      if (auto function = functionNamed(name)) {
        skipBlanks();
        // Parentheses are optional. Without them the argument is one unary operand, so "abs -3" is
        // 3 and "sqrt 4 ^ 2" squares the root.
        auto argument = position_ < text_.size() && text_[position_] == '(' ? primary() : unary();
        if (!argument) return argument;
        return function(*argument);
      }
      return variable(name);
    }
    return fail(Error::MathSyntaxError);
  }

  // Takes the whole run of digits and points before judging it, so "1.2.3" fails as one token.
  // Exponents are not read: "2e3" stops after 2 and evaluate rejects the rest.
  Result<double> number() {
    std::size_t start = position_;
    int points = 0;
    while (position_ < text_.size() && ((text_[position_] >= '0' && text_[position_] <= '9') || text_[position_] == '.')) {
      points += text_[position_] == '.';
      ++position_;
    }
    std::string_view digits = text_.substr(start, position_ - start);
    if (points > 1 || digits == ".") return fail(Error::MathSyntaxError);
    double value = 0;
    auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
      // "5." is a number; from_chars wants digits after the point.
      if (digits.ends_with('.')) {
        auto whole = std::from_chars(digits.data(), digits.data() + digits.size() - 1, value);
        if (whole.ec == std::errc()) return value;
      }
      return fail(Error::MathSyntaxError);
    }
    return value;
  }

  // A name that is unbound, or whose value yields no double, marks the whole expression undefined,
  // even in "0 * x". Only a lone "_" means the current value; "_x" is an ordinary label.
  double variable(std::string_view name) noexcept {
    const Value* bound = name == "_" ? &current_ : labeled_.find(name);
    std::optional<double> value = bound != nullptr ? valueAsDouble(*bound) : std::nullopt;
    if (!value) {
      undefined_ = true;
      return 0;
    }
    return *value;
  }

  using Function = double (*)(double);
 public:
  // Returns null for an unknown name; matching is exact and case-sensitive. Public because
  // mathVariables needs it too.
  static Function functionNamed(std::string_view name) noexcept {
    struct Named {
      std::string_view name;
      Function function;
    };
    static constexpr Named kFunctions[] = {
        {"abs", [](double x) { return std::fabs(x); }},   {"acos", [](double x) { return std::acos(x); }},
        {"asin", [](double x) { return std::asin(x); }},  {"atan", [](double x) { return std::atan(x); }},
        {"cbrt", [](double x) { return std::cbrt(x); }},  {"ceil", [](double x) { return std::ceil(x); }},
        {"cos", [](double x) { return std::cos(x); }},    {"cosh", [](double x) { return std::cosh(x); }},
        {"exp", [](double x) { return std::exp(x); }},    {"floor", [](double x) { return std::floor(x); }},
        {"log", [](double x) { return std::log(x); }},    {"log10", [](double x) { return std::log10(x); }},
        {"log2", [](double x) { return std::log2(x); }},  {"sin", [](double x) { return std::sin(x); }},
        {"sinh", [](double x) { return std::sinh(x); }},  {"sqrt", [](double x) { return std::sqrt(x); }},
        {"tan", [](double x) { return std::tan(x); }},    {"tanh", [](double x) { return std::tanh(x); }},
        {"signum", [](double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }},
    };
    for (const Named& entry : kFunctions) {
      if (entry.name == name) return entry.function;
    }
    return nullptr;
  }

  std::string_view text_;
  std::size_t position_ = 0;
  const Value& current_;
  const ValueMap& labeled_;
  // Once set it stays set, whatever is computed afterwards.
  bool undefined_ = false;
  int depth_ = 0;
};

}  // namespace

Result<std::optional<double>> evalMathExpression(std::string_view text, const Value& current,
                                                 const ValueMap& labeledValues) {
  return MathParser(text, current, labeledValues).evaluate();
}

// Lists each variable once, in order of first appearance, including "_": "a + log(b) * a" gives a,
// b. Syntax is not checked. The names are views into text, so text must outlive them.
void mathVariables(std::string_view text, std::pmr::vector<std::string_view>& names) {
  names.clear();
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (!(c == '_' || std::isalpha(static_cast<unsigned char>(c)))) {
      ++at;
      continue;
    }
    std::size_t start = at;
    while (at < text.size() && (text[at] == '_' || std::isalnum(static_cast<unsigned char>(text[at])))) ++at;
    std::string_view name = text.substr(start, at - start);
    if (MathParser::functionNamed(name) != nullptr) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
}

}  // namespace ostrel
