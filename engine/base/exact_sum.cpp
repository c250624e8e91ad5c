#include "engine/base/exact_sum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <utility>

namespace ostrel {

ExactSum::ExactSum(ExactSum&& other) noexcept { *this = std::move(other); }

ExactSum& ExactSum::operator=(ExactSum&& other) noexcept {
  if (this == &other) return *this;
  fixed_ = std::exchange(other.fixed_, 0);
  heap_ = std::move(other.heap_);
  if (!heap_) std::copy_n(other.inline_.data(), other.count_, inline_.data());
  capacity_ = std::exchange(other.capacity_, kInlinePartials);
  count_ = std::exchange(other.count_, 0);
  special_ = std::exchange(other.special_, 0.0);
  overflow_ = std::exchange(other.overflow_, 0.0);
  return *this;
}

bool ExactSum::grow() noexcept {
  const std::size_t capacity = capacity_ * 2;
  std::unique_ptr<double[]> larger(new (std::nothrow) double[capacity]);
  if (!larger) return false;
  std::copy_n(partials(), count_, larger.get());
  heap_ = std::move(larger);
  capacity_ = capacity;
  return true;
}

void ExactSum::overflowTo(double infinity) noexcept {
  if (overflow_ == 0.0) overflow_ = infinity;
  count_ = 0;
}

namespace {

// The fixed-point part's unit is 2^-kFixedUnit.
constexpr int kFixedUnit = 96;

}  // namespace

void ExactSum::add(double number) noexcept {
  // Hot path: a number whose bits fit the fixed-point part goes there.
  const auto bits = std::bit_cast<std::uint64_t>(number);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  if (exponent != 0 && exponent != 0x7FF) {
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    // number = ±mantissa * 2^(exponent - 1075): bit 0 of the mantissa
    // stands at `shift` in the fixed-point part.
    const int shift = exponent - 1075 + kFixedUnit;
    __int128 amount = -1;
    if (shift >= 0) {
      if (shift <= 126 - 53) amount = static_cast<__int128>(mantissa) << shift;
    } else if (shift > -53 && (mantissa & ((std::uint64_t{1} << -shift) - 1)) == 0) {
      amount = mantissa >> -shift;
    }
    if (amount >= 0) {
      addFixed((bits >> 63) != 0 ? -amount : amount);
      return;
    }
  } else if (number == 0.0) {
    return;
  }
  if (!std::isfinite(number)) {
    special_ += number;
    return;
  }
  addPartial(number);
}

void ExactSum::addFixed(__int128 amount) noexcept {
  __int128 sum;
  if (!__builtin_add_overflow(fixed_, amount, &sum)) {
    fixed_ = sum;
    return;
  }
  flushFixed();
  fixed_ = amount;
}

void ExactSum::flushFixed() noexcept {
  if (fixed_ == 0) return;
  // Three pieces of at most 53 bits each, every one exact as a double.
  const bool negative = fixed_ < 0;
  auto magnitude = static_cast<unsigned __int128>(fixed_);
  if (negative) magnitude = -magnitude;
  constexpr unsigned __int128 kPiece = (static_cast<unsigned __int128>(1) << 53) - 1;
  for (int at = 0; at < 3; ++at) {
    const auto piece = static_cast<std::uint64_t>((magnitude >> (53 * at)) & kPiece);
    if (piece == 0) continue;
    const double part = std::ldexp(static_cast<double>(piece), 53 * at - kFixedUnit);
    addPartial(negative ? -part : part);
  }
  fixed_ = 0;
}

void ExactSum::addPartial(double number) noexcept {
  // Each step splits x + y into the rounded sum `high` and the exact error
  // `low` (|x| >= |y|): the errors are the new, smaller partials, and the
  // rounded sum goes on up. The partials stay in ascending magnitude.
  double* parts = partials();
  double x = number;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < count_; ++at) {
    double y = parts[at];
    if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
    const double high = x + y;
    const double low = y - (high - x);
    if (low != 0.0) parts[kept++] = low;
    x = high;
  }
  if (!std::isfinite(x)) {
    overflowTo(x);
    return;
  }
  if (kept == capacity_ && !grow()) {
    // No memory for another partial: the two smallest are folded, which
    // rounds.
    parts[1] += parts[0];
    std::copy(parts + 1, parts + kept, parts);
    --kept;
  }
  partials()[kept] = x;
  count_ = kept + 1;
}

void ExactSum::add(double number, std::uint64_t times) noexcept {
  if (times == 0) return;
  if (times == 1 || !std::isfinite(number)) {
    add(number);
    return;
  }
  // number * part is its rounded product plus the exact rest (fma); a
  // count past 2^53 goes in as two 32-bit halves, each exact as a double.
  auto addProduct = [this](double value, double part, double scale) {
    const double product = value * part * scale;
    if (!std::isfinite(product)) {
      overflowTo(product);
      return;
    }
    const double rest = std::fma(value, part, -(value * part));
    add(product);
    if (rest != 0.0) add(rest * scale);
  };
  if (times < (std::uint64_t{1} << 53)) {
    addProduct(number, static_cast<double>(times), 1.0);
    return;
  }
  addProduct(number, static_cast<double>(times & 0xFFFFFFFFu), 1.0);
  addProduct(number, static_cast<double>(times >> 32), 4294967296.0);
}

void ExactSum::add(const ExactSum& other) noexcept {
  special_ += other.special_;
  if (other.overflow_ != 0.0) overflowTo(other.overflow_);
  const double* parts = other.partials();
  for (std::size_t at = 0; at < other.count_; ++at) addPartial(parts[at]);
  if (other.fixed_ != 0) addFixed(other.fixed_);
}

double ExactSum::value() noexcept {
  if (special_ != 0.0) return special_;  // NaN compares unequal too
  flushFixed();
  if (overflow_ != 0.0) return overflow_;
  if (count_ == 0) return 0.0;
  // From the largest partial down, while the additions stay exact.
  const double* parts = partials();
  std::size_t left = count_;
  double high = parts[--left];
  double low = 0.0;
  while (left > 0) {
    const double x = high;
    const double y = parts[--left];
    high = x + y;
    low = y - (high - x);
    if (low != 0.0) break;
  }
  // The rounding of high + low was to even at a tie; a further partial of
  // the same sign as low says the exact sum lies past the tie, so the
  // other neighbour is nearer.
  if (left > 0 && ((low < 0.0 && parts[left - 1] < 0.0) || (low > 0.0 && parts[left - 1] > 0.0))) {
    const double y = low * 2.0;
    const double x = high + y;
    if (y == x - high) high = x;
  }
  return high == 0.0 ? 0.0 : high;  // -0 too
}

}  // namespace ostrel
