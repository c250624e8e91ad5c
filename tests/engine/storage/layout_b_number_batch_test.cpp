// A layout-B column handing out its rows of numbers in batches
// (PropertyColumn::nextNumbers) and the rest one by one (next()) walks the
// same rows, in the same order, as next() alone: whatever the batch size,
// where a row of another kind falls against a batch's end, forwards and
// backwards, over a part of the ids, of one label, and in a write
// transaction that has just written the column.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/storage/layout_b_fixture.h"

namespace ostrel::test {
namespace {

// One row as a walk saw it: the element, and the value's kind and bits (a
// number as the double the batch gives; anything else by its tag alone).
struct Seen {
  std::uint64_t element = 0;
  bool number = false;
  std::uint64_t bits = 0;
  int tag = 0;
  bool operator==(const Seen&) const = default;
};

std::optional<double> asNumber(const PropertyValue& value) {
  if (value.isWholeNumber()) return static_cast<double>(value.asInteger());
  if (value.isReal()) return value.asReal();
  return std::nullopt;
}

Seen seenOf(std::uint64_t element, const PropertyValue& value) {
  Seen seen{element};
  if (auto number = asNumber(value)) {
    seen.number = true;
    seen.bits = std::bit_cast<std::uint64_t>(*number);
  } else {
    seen.tag = static_cast<int>(value.tag());
  }
  return seen;
}

std::vector<Seen> walkOneByOne(PropertyColumn& column) {
  std::vector<Seen> seen;
  std::pmr::monotonic_buffer_resource memory;
  std::uint64_t element = 0;
  PropertyValue value;
  while (true) {
    auto more = column.next(element, value, &memory);
    EXPECT_TRUE(more);
    if (!more || !*more) return seen;
    seen.push_back(seenOf(element, value));
  }
}

// As the element scan walks: batches while they come, then one row.
std::vector<Seen> walkInBatches(PropertyColumn& column, std::size_t batch) {
  std::vector<Seen> seen;
  std::pmr::monotonic_buffer_resource memory;
  std::vector<std::uint64_t> elements(batch);
  std::vector<double> numbers(batch);
  std::uint64_t element = 0;
  PropertyValue value;
  while (true) {
    auto taken = column.nextNumbers(elements, numbers);
    EXPECT_TRUE(taken);
    if (!taken) return seen;
    EXPECT_LE(*taken, batch);
    for (std::size_t i = 0; i < *taken; ++i) {
      seen.push_back(Seen{elements[i], true, std::bit_cast<std::uint64_t>(numbers[i]), 0});
    }
    if (*taken > 0) continue;
    auto more = column.next(element, value, &memory);
    EXPECT_TRUE(more);
    if (!more || !*more) return seen;
    seen.push_back(seenOf(element, value));
  }
}

class LayoutBNumberBatchTest : public LayoutBTest {
 protected:
  // Vertices of labels "a" and "b" in turns; the "a" ones with "n" (a
  // number, or another kind at the positions `others` of the "a" rows),
  // some with another key written before or after it.
  void writeColumn(Transaction& txn, std::size_t rows, const std::vector<std::size_t>& others) {
    std::mt19937_64 random(rows);
    std::size_t other = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const VertexId v = must(store().addVertex(txn, "a"));
      if (i % 7 == 0) must(store().setProperty(txn, v, "m", PropertyValue::integer(1)));
      PropertyValue value;
      if (other < others.size() && others[other] == i) {
        const PropertyValue kinds[] = {PropertyValue::string("text"), PropertyValue::boolean(true),
                                       PropertyValue::null(), PropertyValue::vertexId(9),
                                       PropertyValue::string(std::string(300, 'x'))};
        value = kinds[other % std::size(kinds)];
        ++other;
      } else {
        switch (random() % 6) {
          case 0: value = PropertyValue::integer(static_cast<std::int64_t>(random())); break;
          case 1: value = PropertyValue::integer((std::int64_t{1} << 53) + 1); break;
          case 2: value = PropertyValue::doubleValue(-0.0); break;
          case 3: value = PropertyValue::doubleValue(std::numeric_limits<double>::quiet_NaN()); break;
          default: value = PropertyValue::doubleValue(static_cast<double>(random() % 1000) / 7.0); break;
        }
      }
      must(store().setProperty(txn, v, "n", value));
      if (i % 5 == 0) must(store().setProperty(txn, v, "z", PropertyValue::integer(2)));
      if (i % 3 == 0) must(store().addVertex(txn, "b"));
    }
  }

  void expectSameWalks(Transaction& txn, const char* what) {
    for (const bool descending : {false, true}) {
      for (const std::optional<std::string_view> label : {std::optional<std::string_view>(), std::optional<std::string_view>("a")}) {
        auto whole = must(store().propertyColumn(txn, ElementKind::vertex, "n", label, descending));
        const std::vector<Seen> expected = walkOneByOne(*whole);
        ASSERT_FALSE(expected.empty());
        for (const std::size_t batch : {1u, 2u, 3u, 255u, 256u, 257u, 1000u}) {
          auto column = must(store().propertyColumn(txn, ElementKind::vertex, "n", label, descending));
          EXPECT_EQ(walkInBatches(*column, batch), expected)
              << what << " batch " << batch << (descending ? " backwards" : "") << (label ? " label" : "");
        }
        // In parts cut at every tenth row's element.
        std::vector<Seen> parts;
        std::uint64_t from = 0;
        std::vector<std::uint64_t> cuts;
        for (std::size_t i = 10; i < expected.size(); i += 10) cuts.push_back(expected[i].element);
        if (descending) std::reverse(cuts.begin(), cuts.end());
        cuts.push_back(UINT64_MAX);
        std::vector<std::vector<Seen>> walked;
        for (const std::uint64_t to : cuts) {
          auto column = must(store().propertyColumn(txn, ElementKind::vertex, "n", label, descending, IdRange{from, to}));
          walked.push_back(walkInBatches(*column, 256));
          from = to;
        }
        if (descending) std::reverse(walked.begin(), walked.end());
        for (const auto& part : walked) parts.insert(parts.end(), part.begin(), part.end());
        EXPECT_EQ(parts, expected) << what << " in parts" << (descending ? " backwards" : "") << (label ? " label" : "");
      }
    }
  }
};

TEST_F(LayoutBNumberBatchTest, BatchesAndSingleRowsWalkAsSingleRows) {
  const std::vector<std::size_t> others = {0, 255, 256, 258, 512, 513, 514, 767, 1024, 1279, 1280, 1535, 1599};
  auto txn = write();
  writeColumn(txn, 1600, others);
  // Walked in the transaction that wrote it, then committed and read.
  expectSameWalks(txn, "write");
  must(txn.commit());
  auto readTxn = read();
  expectSameWalks(readTxn, "read");
}

TEST_F(LayoutBNumberBatchTest, ColumnOfNumbersOnly) {
  {
    auto txn = write();
    writeColumn(txn, 512, {});
    must(txn.commit());
  }
  auto txn = read();
  expectSameWalks(txn, "numbers only");
}

TEST_F(LayoutBNumberBatchTest, ColumnOfNoNumbers) {
  std::vector<std::size_t> all(300);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  {
    auto txn = write();
    writeColumn(txn, all.size(), all);
    must(txn.commit());
  }
  auto txn = read();
  expectSameWalks(txn, "no numbers");
}

}  // namespace
}  // namespace ostrel::test
