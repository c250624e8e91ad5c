#pragma once
// ExactSum: a running sum of doubles kept exact, rounded once when read.
// The value is the exact sum of everything added, rounded to nearest (ties
// to even), so it does not depend on the order the numbers came in: a
// sum() over traversers answers the same digits whichever order a walk
// reaches them in, with bulking on or off, split over threads or not. A
// sum that is zero answers +0, as adding onto 0 one by one does.
//
// How: numbers whose bits all lie between 2^-96 and 2^30 (most sums')
// add into a 128-bit fixed-point integer with unit 2^-96, exactly and
// cheaply. Any other number, and the integer when it would overflow, goes
// to doubles whose bits do not overlap ("partials", smallest magnitude
// first); adding a number there folds it through them with error-free
// additions, so nothing is ever rounded away. A typical sum
// holds two or three partials, kept inline; sums that cancel can leave
// many sparse ones, which move to the heap past kInlinePartials (and, in
// the unlikely event that memory runs out there, are folded together,
// which rounds). Reading sums the partials from the largest down and
// corrects the one case where two roundings would differ from one.
//
// Infinities and NaNs are summed apart, as plain additions would: one
// infinity answers it, two of opposite signs (or a NaN) answer NaN. A
// finite sum that leaves the range of doubles on the way answers the
// infinity of its first overflow: there, and only there, the order can
// matter.
//
// Hot path: once per number a sum() or mean() reads. No allocation for
// typical sums.
// Thread safety: none; one owner. Parts summed on other threads are
// joined with add(const ExactSum&), exactly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ostrel {

class ExactSum {
 public:
  ExactSum() noexcept = default;
  ExactSum(ExactSum&& other) noexcept;
  ExactSum& operator=(ExactSum&& other) noexcept;
  ExactSum(const ExactSum&) = delete;
  ExactSum& operator=(const ExactSum&) = delete;

  void add(double number) noexcept;
  // `number` added `times` times, as exactly as that many single adds
  // (short of products below the normal range).
  void add(double number, std::uint64_t times) noexcept;
  // Everything `other` holds.
  void add(const ExactSum& other) noexcept;
  // The sum, rounded once; 0 when nothing was added. Moves the
  // fixed-point part into the partials first (the sum stays the same).
  double value() noexcept;
  void clear() noexcept {
    fixed_ = 0;
    count_ = 0;
    special_ = 0;
    overflow_ = 0;
  }

 private:
  static constexpr std::size_t kInlinePartials = 32;
  double* partials() noexcept { return heap_ ? heap_.get() : inline_.data(); }
  const double* partials() const noexcept { return heap_ ? heap_.get() : inline_.data(); }
  // Room for one more partial: false when none could be made.
  bool grow() noexcept;
  void overflowTo(double infinity) noexcept;
  // A finite number into the partials.
  void addPartial(double number) noexcept;
  // `amount` (in units of 2^-96) into the fixed-point part; what would
  // overflow it moves the part to the partials first.
  void addFixed(__int128 amount) noexcept;
  void flushFixed() noexcept;

  __int128 fixed_ = 0;  // in units of 2^-96

  std::array<double, kInlinePartials> inline_;
  std::unique_ptr<double[]> heap_;  // null: the partials are inline
  std::size_t capacity_ = kInlinePartials;
  std::size_t count_ = 0;
  // The sum of the infinities and NaNs added (0: none).
  double special_ = 0;
  // The infinity the finite sum first overflowed to (0: none).
  double overflow_ = 0;
};

}  // namespace ostrel
