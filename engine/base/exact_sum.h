#pragma once
// ExactSum: a running sum of doubles kept exact, rounded once when read.
// The value is the exact sum of everything added, rounded to nearest (ties
// to even), so it does not depend on the order the numbers came in: a
// sum() over traversers answers the same digits whichever order a walk
// reaches them in, with bulking on or off, split over threads or not.
//
// How: the sum is held as a few doubles whose bits do not overlap
// ("partials", smallest magnitude first); adding a number folds it through
// them with error-free additions, so nothing is ever rounded away. A
// typical sum holds two or three partials; no sum of finite doubles needs
// more than about forty. Reading sums the partials from the largest down
// and corrects the one case where two roundings would differ from one.
//
// Infinities and NaNs are summed apart, as plain additions would: one
// infinity answers it, two of opposite signs (or a NaN) answer NaN. A
// finite sum that leaves the range of doubles on the way answers that
// infinity (the one case where the order can matter).
//
// Hot path: once per number a sum() or mean() reads. No allocation.
// Thread safety: none; one owner. Parts summed on other threads are
// joined with add(const ExactSum&), exactly.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel {

class ExactSum {
 public:
  void add(double number) noexcept;
  // `number` added `times` times, as exactly as that many single adds
  // (short of products below the normal range).
  void add(double number, std::uint64_t times) noexcept;
  // Everything `other` holds.
  void add(const ExactSum& other) noexcept;
  // The sum, rounded once; 0 when nothing was added.
  double value() const noexcept;
  void clear() noexcept {
    count_ = 0;
    special_ = 0;
    overflow_ = 0;
  }

 private:
  // Forty-odd partials span every finite double; the rest is headroom.
  static constexpr std::size_t kMostPartials = 48;
  std::array<double, kMostPartials> partials_;
  std::size_t count_ = 0;
  // The sum of the infinities and NaNs added (0: none).
  double special_ = 0;
  // The infinity a finite sum overflowed to (0: none).
  double overflow_ = 0;
};

}  // namespace ostrel
