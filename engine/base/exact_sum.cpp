#include "engine/base/exact_sum.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

namespace ostrel {

ExactSum::ExactSum(ExactSum&& other) noexcept { *this = std::move(other); }

ExactSum& ExactSum::operator=(ExactSum&& other) noexcept {
  if (this == &other) return *this;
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

void ExactSum::add(double number) noexcept {
  if (!std::isfinite(number)) {
    special_ += number;
    return;
  }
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
  for (std::size_t at = 0; at < other.count_; ++at) add(parts[at]);
}

double ExactSum::value() const noexcept {
  if (special_ != 0.0) return special_;  // NaN compares unequal too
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
