/*
 * Renders values and step lists as Gremlin text by appending to one string. Each public function
 * hands printed() a small lambda; printed() creates the string in the caller's resource, runs the
 * lambda on a printer bound to it, and returns either the finished text or an error. Inside the
 * printer, value(), joined(), step() and steps() call one another, so the recursion goes as deep
 * as the value is nested. An error from quote() passes up through each of these calls unchanged,
 * and the half-written text is dropped.
 */
#include "engine/query/gremlin_printer.h"

#include <new>
#include <stdexcept>

#include "engine/query/number_text.h"

namespace ostrel {
namespace {

// Holds no state but the reference to the output, so calls on one printer append one after the
// other. After a failed call the output may end in the middle of a value.
class GremlinPrinter {
 public:
  explicit GremlinPrinter(std::pmr::string& out) noexcept : out_(out) {}

  Result<void> value(const Value& value) {
    switch (value.kind()) {
      // Both integer kinds print bare digits, so the width is lost: a long 5 prints as 5, which
      // the parser reads back as an int.
      case ValueKind::int_:
      case ValueKind::long_:
        detail::appendInteger(out_, value.asInteger());
        return {};
      case ValueKind::double_:
        number(value.asDouble());
        return {};
      case ValueKind::string:
        return quote(value.asString());
      case ValueKind::boolean:
        out_.append(value.asBoolean() ? "true" : "false");
        return {};
      case ValueKind::null_val:
        out_.append("null");
        return {};
      case ValueKind::list:
      case ValueKind::set:
        out_.push_back('[');
        if (auto printed = joined(value.items()); !printed) return printed;
        out_.push_back(']');
        return {};
      case ValueKind::map: {
        out_.push_back('{');
        bool first = true;
        for (const auto& entry : value.map()) {
          if (!first) out_.append(", ");
          first = false;
          // Keys take the same path as values, so a string key is quoted while an integer key 1
          // stays bare. The this-> is needed because the parameter hides the method of the same
          // name.
          if (auto printed = this->value(entry.key()); !printed) return printed;
          out_.append(": ");
          if (auto printed = this->value(entry.value()); !printed) return printed;
        }
        out_.push_back('}');
        return {};
      }
      case ValueKind::bytecode: {
        // The parser keeps the "__" of "__.out()" as a first step; it is
        // the prefix, not printed twice.
        std::span<const Instruction> nested = value.bytecode().steps;
        // A first step "__" that has arguments is not the bare prefix and stays in the output.
        if (!nested.empty() && nested.front().name == "__" && nested.front().arguments.empty()) {
          nested = nested.subspan(1);
        }
        out_.append("__.");
        return steps(nested);
      }
      case ValueKind::predicate:
        return step(value.predicate().name, value.predicate().arguments);
      case ValueKind::symbolic:
      case ValueKind::vertex:
      case ValueKind::edge:
      case ValueKind::uuid:
      case ValueKind::path:
      case ValueKind::bulk_set:
      case ValueKind::traverser:
      case ValueKind::vertex_property:
        // This counts as success, so one such item inside a list leaves the rest of the list
        // printed.
        out_.push_back('?');
        return {};
    }
    // The switch has no default: a kind it does not list would end here and print nothing.
    return {};
  }

  Result<void> steps(std::span<const Instruction> steps) {
    bool first = true;
    for (const Instruction& instruction : steps) {
      if (!first) out_.push_back('.');
      first = false;
      if (auto printed = step(instruction.name, instruction.arguments); !printed) return printed;
    }
    return {};
  }

  // The checks come before the first append, so a refusal adds nothing to the output. For example,
  // it's is put in double quotes, and a text holding both quote characters is refused.
  Result<void> quote(std::string_view text) {
    char quote = '\'';
    if (text.find('\'') != std::string_view::npos) {
      if (text.find('"') != std::string_view::npos) return fail(Error::UnquotableString);
      quote = '"';
    }
    out_.push_back(quote);
    out_.append(text);
    out_.push_back(quote);
    return {};
  }

  void number(double number) {
    // Returns early so that no ".0" is added to the word for a NaN or an infinity.
    if (!std::isfinite(number)) {
      out_.append(detail::nonFiniteText(number));
      return;
    }
    const std::size_t start = out_.size();
    detail::appendFixedDouble(out_, number);
    // The search begins where this number begins, because earlier output may hold a point: in
    // [1.5, 2.0] a search from the front would find the one in 1.5 and leave the second item as 2.
    if (out_.find('.', start) == std::string::npos) out_.append(".0");
  }

  // The argument text is copied as it stands, neither quoted nor checked, so the caller must pass
  // arguments already in Gremlin form. The 2 in the reservation is for the parentheses.
  void call(std::string_view name, std::string_view argumentText) {
    out_.reserve(out_.size() + name.size() + argumentText.size() + 2);
    out_.append(name);
    out_.push_back('(');
    out_.append(argumentText);
    out_.push_back(')');
  }

 private:
  Result<void> step(std::string_view name, const ValueList& arguments) {
    out_.append(name);
    out_.push_back('(');
    if (auto printed = joined(arguments); !printed) return printed;
    out_.push_back(')');
    return {};
  }

  Result<void> joined(const ValueList& values) {
    bool first = true;
    for (const Value& item : values) {
      if (!first) out_.append(", ");
      first = false;
      if (auto printed = value(item); !printed) return printed;
    }
    return {};
  }

  std::pmr::string& out_;
};

// Runs `print` into a new text from `resource`.
template <class F>
Result<std::pmr::string> printed(std::pmr::memory_resource* resource, F&& print) {
  try {
    std::pmr::string text(resource);
    GremlinPrinter printer(text);
    if (auto done = print(printer); !done) return fail(done.error());
    return text;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    // A text beyond the string's maximum size is reported like a failed allocation.
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

Result<std::pmr::string> formatGremlinValue(std::pmr::memory_resource* resource, const Value& value) {
  return printed(resource, [&](GremlinPrinter& printer) { return printer.value(value); });
}

Result<std::pmr::string> formatGremlinSteps(std::pmr::memory_resource* resource,
                                            std::span<const Instruction> steps) {
  return printed(resource, [&](GremlinPrinter& printer) { return printer.steps(steps); });
}

Result<std::pmr::string> formatGremlinStep(std::pmr::memory_resource* resource, std::string_view name,
                                           std::string_view argumentText) {
  // The return type is spelled out because call() yields nothing to test, and printed() needs a
  // Result.
  return printed(resource, [&](GremlinPrinter& printer) -> Result<void> {
    printer.call(name, argumentText);
    return {};
  });
}

Result<std::pmr::string> quoteGremlinString(std::pmr::memory_resource* resource, std::string_view text) {
  return printed(resource, [&](GremlinPrinter& printer) { return printer.quote(text); });
}

Result<std::pmr::string> formatInteger(std::pmr::memory_resource* resource, std::int64_t number) {
  return printed(resource, [&](GremlinPrinter& printer) { return printer.value(Value::makeLong(number)); });
}

Result<std::pmr::string> formatDouble(std::pmr::memory_resource* resource, double number) {
  return printed(resource, [&](GremlinPrinter& printer) -> Result<void> {
    printer.number(number);
    return {};
  });
}

}  // namespace ostrel
