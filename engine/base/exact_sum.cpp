#include "engine/base/exact_sum.h"

#include <cmath>
#include <utility>

namespace ostrel {

void ExactSum::add(double number) noexcept {
  if (!std::isfinite(number)) {
    special_ += number;
    return;
  }
  // Each step splits x + y into the rounded sum `high` and the exact error
  // `low` (|x| >= |y|): the errors are the new, smaller partials, and the
  // rounded sum goes on up. The partials stay in ascending magnitude.
  double x = number;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < count_; ++at) {
    double y = partials_[at];
    if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
    const double high = x + y;
    const double low = y - (high - x);
    if (low != 0.0) partials_[kept++] = low;
    x = high;
  }
  if (!std::isfinite(x)) {
    // The finite sum left the range of doubles: it answers that infinity
    // (unless infinities were added).
    overflow_ = x;
    count_ = 0;
    return;
  }
  if (kept == kMostPartials) {
    // Not reached by finite doubles (their partials never overlap); kept
    // safe by folding the two smallest, which rounds.
    partials_[1] += partials_[0];
    for (std::size_t at = 1; at < kept; ++at) partials_[at - 1] = partials_[at];
    --kept;
  }
  partials_[kept] = x;
  count_ = kept + 1;
}

void ExactSum::add(double number, std::uint64_t times) noexcept {
  if (times == 0) return;
  if (times == 1 || !std::isfinite(number)) {
    add(number);
    return;
  }
  // number * part split into its rounded product and the exact rest (fma);
  // a count past 2^53 goes in as two 32-bit halves, each exact as a double.
  auto addProduct = [this](double value, double part, double scale) {
    const double product = value * part;
    const double rest = std::fma(value, part, -product);
    add(product * scale);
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
  if (other.overflow_ != 0.0) overflow_ = other.overflow_;
  for (std::size_t at = 0; at < other.count_; ++at) add(other.partials_[at]);
}

double ExactSum::value() const noexcept {
  if (special_ != 0.0) return special_;  // NaN compares unequal too
  if (overflow_ != 0.0) return overflow_;
  if (count_ == 0) return 0.0;
  // From the largest partial down, while the additions stay exact.
  std::size_t left = count_;
  double high = partials_[--left];
  double low = 0.0;
  while (left > 0) {
    const double x = high;
    const double y = partials_[--left];
    high = x + y;
    low = y - (high - x);
    if (low != 0.0) break;
  }
  // The rounding of high + low was to even at a tie; a further partial of
  // the same sign as low says the exact sum lies past the tie, so the
  // other neighbour is nearer.
  if (left > 0 && ((low < 0.0 && partials_[left - 1] < 0.0) || (low > 0.0 && partials_[left - 1] > 0.0))) {
    const double y = low * 2.0;
    const double x = high + y;
    if (y == x - high) high = x;
  }
  return high;
}

}  // namespace ostrel
