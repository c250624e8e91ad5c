#include "engine/base/exact_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <boost/multiprecision/cpp_bin_float.hpp>

namespace ostrel {
namespace {

double sumOf(const std::vector<double>& numbers) {
  ExactSum sum;
  for (double number : numbers) sum.add(number);
  return sum.value();
}

// Sums whose plain left-to-right additions round something away.
TEST(ExactSum, AnswersTheExactSumRoundedOnce) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> numbers;
    double expected;
  };
  const Case kCases[] = {
      {{}, 0.0},
      {{0.1, 0.2}, 0.30000000000000004},  // one addition: already rounded once
      {{1e16, 1.0, -1e16}, 1.0},
      {{0x1p53, 1.0, 1.0}, 0x1p53 + 2.0},
      {{1.0, 1e100, 1.0, -1e100}, 2.0},
      {{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, 1.0},
      // Half-way between two doubles, then a little more: rounds up.
      {{1.0, 0x1p-53, 0x1p-105}, 1.0 + 0x1p-52},
      {{1.0, 0x1p-53}, 1.0},  // a tie goes to the even neighbour
      {{1.5, -1.5, -0.0}, 0.0},
      {{std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::denorm_min()},
       2 * std::numeric_limits<double>::denorm_min()},
      {{kInf, 1.0}, kInf},
      {{-kInf, 1e308, 1e308}, -kInf},
      {{1e308, 1e308}, kInf},  // the finite sum overflows
      {{1e308, 1e308, -1e308, -1e308, -1e308}, kInf},  // its first overflow answers
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(sumOf(c.numbers), c.expected) << c.numbers.size() << " numbers, first "
                                            << (c.numbers.empty() ? 0.0 : c.numbers[0]);
  }
  // A zero sum is +0, as adding onto 0 one by one gives.
  EXPECT_FALSE(std::signbit(sumOf({-0.0})));
  EXPECT_FALSE(std::signbit(sumOf({-0.0, -0.0, 1.0, -1.0})));
  // The fixed-point part overflows and moves to the partials, many times.
  std::vector<double> large(100000, 0x1p30);
  large.push_back(0x1p-90);
  large.push_back(-0x1p-100);
  EXPECT_EQ(sumOf(large), 100000 * 0x1p30);
  for (double& number : large) number = -number;
  EXPECT_EQ(sumOf(large), -100000 * 0x1p30);
  // Just below 2^30, each goes into the fixed-point part, which overflows
  // every few: the sum is the product rounded once.
  constexpr double kBelow = 0x1.fffffffffffffp29;
  const std::vector<double> justBelow(100000, kBelow);
  ExactSum times;
  times.add(kBelow, 100000);
  EXPECT_EQ(sumOf(justBelow), times.value());
  EXPECT_EQ(sumOf(justBelow), 100000 * kBelow);  // one rounding either way
  EXPECT_TRUE(std::isnan(sumOf({kInf, -kInf})));
  EXPECT_TRUE(std::isnan(sumOf({1.0, std::numeric_limits<double>::quiet_NaN(), 2.0})));
}

// Numbers of every magnitude, both signs, in many orders and split in
// parts joined afterwards: one answer, within half a unit of the last
// place of the sum worked out in 2,400 bits.
TEST(ExactSum, OneAnswerInEveryOrderWithinHalfAUnit) {
  using Wide = boost::multiprecision::number<
      boost::multiprecision::cpp_bin_float<2400, boost::multiprecision::digit_base_2, void, std::int32_t>>;
  std::mt19937_64 random(17);
  for (int round = 0; round < 40; ++round) {
    std::vector<double> numbers;
    // Odd rounds: magnitudes across both ends of the fixed-point part
    // (2^-96 to 2^31), so numbers go either way and it overflows.
    std::uniform_int_distribution<int> exponent(round % 2 == 0 ? -60 : -110, round % 2 == 0 ? 60 : 40);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    for (int i = 0; i < 200; ++i) numbers.push_back(std::ldexp(mantissa(random), exponent(random)));
    // Near-cancellation: the sum is small beside its terms.
    numbers.push_back(-sumOf(numbers) * (1 - 1e-9));
    if (round == 0) {
      // Sums that cancel leave many sparse partials, more than fit inline:
      // 2^-200 and 1, pairs 2^(e+52) + 2^e and -2^(e+52) leaving each 2^e,
      // the powers of four taken off again, then 2^120 + 2^67 on top.
      numbers = {0x1p-200, 1.0};
      for (int e = 2; e <= 120; e += 2) {
        numbers.push_back(std::ldexp(1.0, e + 52) + std::ldexp(1.0, e));
        numbers.push_back(-std::ldexp(1.0, e + 52));
      }
      for (int k = 0; k <= 60; ++k) numbers.push_back(-std::ldexp(1.0, 2 * k));
      numbers.push_back(0x1p120);
      numbers.push_back(0x1p67);
      ASSERT_EQ(sumOf(numbers), 0x1.0000000000001p120);
    }
    const double first = sumOf(numbers);

    Wide exact = 0;
    for (double number : numbers) exact += Wide(number);
    const Wide error = boost::multiprecision::abs(exact - Wide(first));
    const double unit = std::nextafter(std::fabs(first), std::numeric_limits<double>::infinity()) - std::fabs(first);
    EXPECT_LE(error, Wide(unit) / 2) << round;

    for (int order = 0; order < 5; ++order) {
      std::shuffle(numbers.begin(), numbers.end(), random);
      ASSERT_EQ(sumOf(numbers), first) << round << " " << order;
      ExactSum head, tail;
      const std::size_t cut = random() % numbers.size();
      for (std::size_t i = 0; i < numbers.size(); ++i) (i < cut ? head : tail).add(numbers[i]);
      tail.add(head);
      ASSERT_EQ(tail.value(), first) << round << " " << order;
    }
  }
}

// A number added n times at once is the number added n times one by one.
TEST(ExactSum, ANumberTimesACountIsThatManyAdditions) {
  struct Case {
    double number;
    std::uint64_t times;
  };
  constexpr Case kCases[] = {
      {0.1, 10}, {0.1, 3}, {-0.7, 1000}, {1.0 / 3.0, 999}, {1e300, 7}, {2.5, 0}, {0.3, 1}, {1e308, 2}, {-1e308, 3},
  };
  for (const Case& c : kCases) {
    ExactSum once, oneByOne;
    once.add(1.0);
    oneByOne.add(1.0);
    once.add(c.number, c.times);
    for (std::uint64_t i = 0; i < c.times; ++i) oneByOne.add(c.number);
    EXPECT_EQ(once.value(), oneByOne.value()) << c.number << " x " << c.times;
  }
  // Counts past 2^53 are exact too: 3 * (2^60 + 1) = 3 * 2^60 + 3.
  ExactSum large;
  large.add(3.0, (std::uint64_t{1} << 60) + 1);
  large.add(-3.0 * 0x1p60);
  EXPECT_EQ(large.value(), 3.0);
}

}  // namespace
}  // namespace ostrel
