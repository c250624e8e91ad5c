/*
 * Exercises ValueMap, which keeps its entries in insertion order and finds keys by scanning while
 * small and through a hash index once larger. The parameterised tests repeat the same checks at
 * sizes on both sides of that switch, because callers must see no difference. The later tests fix
 * how keys are compared, what a new slot holds, and that memory is returned and a failed insert
 * undone. Those last checks rely on a resource that counts its blocks and can be told to fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/query/value.h"
#include "tests/support/counting_resource.h"

namespace ostrel {
namespace {

// Copies the key texts in iteration order, so comparing with a vector checks order and content
// together.
std::vector<std::string> keysOf(const ValueMap& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.emplace_back(entry.keyText());
  return keys;
}

// Sizes on both sides of the switch from scanning to the hash index.
class ValueMapSizes : public ::testing::TestWithParam<int> {};

TEST_P(ValueMapSizes, KeepsInsertionOrderAndFindsEveryKey) {
  const int count = GetParam();
  ValueMap map;
  std::vector<std::string> expected;
  for (int i = count - 1; i >= 0; --i) {
    // The factor scrambles the order, so sorted keys would not pass for insertion order: with
    // count 2 the keys are key919 and then key0. 7919 shares no factor with 1000, so the numbers
    // are distinct for i below 1000.
    std::string key = "key" + std::to_string(i * 7919 % 1000);
    // A size above 1000 would repeat keys. Skipping a repeat keeps expected in step with the map.
    if (map.contains(key)) continue;
    map.put(key, Value::makeInt(i));
    expected.push_back(key);
  }
  EXPECT_EQ(keysOf(map), expected);
  for (const auto& key : expected) ASSERT_NE(map.find(key), nullptr) << key;
  EXPECT_EQ(map.find("absent"), nullptr);
  EXPECT_EQ(map.find(""), nullptr);
}

TEST_P(ValueMapSizes, PutOfAPresentKeyKeepsItsPositionAndTakesTheValue) {
  const int count = GetParam();
  ValueMap map;
  for (int i = 0; i < count; ++i) map.put("k" + std::to_string(i), Value::makeInt(i));
  map.put("k0", Value::makeString("first again", std::pmr::get_default_resource()));
  EXPECT_EQ(map.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(map[0].keyText(), "k0");
  EXPECT_EQ(map.find("k0")->asString(), "first again");
  // For a present key findOrInsert returns the existing value untouched and does not reset it to
  // null.
  auto [slot, inserted] = map.findOrInsert("k0");
  EXPECT_FALSE(inserted);
  EXPECT_EQ(slot->asString(), "first again");
}

// The erased key is the one in the middle, count / 2. With count 1 that is the single entry, so
// the map and the expected list both end up empty.
TEST_P(ValueMapSizes, EraseKeepsTheOrderOfTheRest) {
  const int count = GetParam();
  ValueMap map;
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) {
    map.put("k" + std::to_string(i), Value::makeInt(i));
    if (i != count / 2) expected.push_back("k" + std::to_string(i));
  }
  EXPECT_TRUE(map.erase("k" + std::to_string(count / 2)));
  EXPECT_FALSE(map.erase("k" + std::to_string(count / 2)));
  EXPECT_EQ(keysOf(map), expected);
  // Entries behind the erased one move up by one place, so each remaining key is looked up again
  // to show that lookup follows the move.
  for (int i = 0; i < count; ++i) {
    const Value* found = map.find("k" + std::to_string(i));
    if (i == count / 2) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(found->asInt(), i);
    }
  }
}

// Keys of every kind beside text keys, below and above the switch to the
// hash index: a number and its text are two keys, 1, 1L and 1.0 one, a
// vertex is its id.
TEST_P(ValueMapSizes, KeysKeepTheirKind) {
  const int count = GetParam();
  std::pmr::memory_resource* resource = std::pmr::get_default_resource();
  ValueMap map;
  for (int i = 0; i < count; ++i) {
    map.put(Value::makeLong(i), Value::makeInt(i));
    // The text key carries the negated number, so a lookup that mixed up 3 and "3" would return
    // the wrong sign. Each round adds two entries, so count 8 already gives 16 and lies above the
    // switch.
    map.put(std::to_string(i), Value::makeInt(-i));
  }
  ASSERT_EQ(map.size(), static_cast<std::size_t>(2 * count));
  for (int i = 0; i < count; ++i) {
    ASSERT_NE(map.find(Value::makeInt(i)), nullptr) << i;
    EXPECT_EQ(map.find(Value::makeDouble(i))->asInt(), i);
    EXPECT_EQ(map.find(std::to_string(i))->asInt(), -i);
    EXPECT_EQ(map.find(Value::makeString(std::to_string(i), resource))->asInt(), -i);
  }
  // 0.5 must not be cut down to the key 0. Likewise true does not find the key 1, although
  // valuesEqual treats that pair as equal: key comparison is the stricter of the two.
  EXPECT_EQ(map.find(Value::makeDouble(0.5)), nullptr);
  EXPECT_EQ(map.find(Value::makeBoolean(true)), nullptr);
  // The slot points into the map, so it is filled at once, before another insertion can move the
  // entries.
  auto [slot, inserted] = map.findOrInsert(Value::makeVertex(7, "person", resource));
  EXPECT_TRUE(inserted);
  *slot = Value::makeInt(70);
  EXPECT_EQ(map.find(Value::makeVertex(7, "other", resource))->asInt(), 70);
  EXPECT_EQ(map.find("v7"), nullptr);
  // An absent key is reported as position size(), one past the last entry. The label plays no
  // part, so an empty one still finds vertex 7.
  EXPECT_EQ(map.position(Value::makeVertex(7, "", resource)), map.size() - 1);
  EXPECT_EQ(map.position(Value::makeVertex(8, "", resource)), map.size());
}

// 8 is the last size that scans and 9 the first with an index, so both must stay in the list if
// others change. 64 and 1000 make the index grow.
INSTANTIATE_TEST_SUITE_P(Sizes, ValueMapSizes, ::testing::Values(1, 2, 8, 9, 10, 64, 1000));

TEST(ValueMap, KeysAreComparedByteForByte) {
  ValueMap map;
  // The explicit length keeps the zero byte and the "b" after it; otherwise this key would be "a"
  // and collide with the next one.
  map.put(std::string("a\0b", 3), Value::makeInt(1));
  map.put("a", Value::makeInt(2));
  map.put("A", Value::makeInt(3));
  map.put("\xFF\xFE", Value::makeInt(4));
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.find(std::string("a\0b", 3))->asInt(), 1);
  EXPECT_EQ(map.find("a")->asInt(), 2);
  EXPECT_EQ(map.find("A")->asInt(), 3);
  EXPECT_EQ(map.find("\xFF\xFE")->asInt(), 4);
  EXPECT_EQ(valueMapGet(map, "a")->asInt(), 2);
  EXPECT_EQ(valueMapGet(map, "b"), nullptr);
}

TEST(ValueMap, FindOrInsertAppendsANullValue) {
  ValueMap map;
  auto [slot, inserted] = map.findOrInsert("new");
  EXPECT_TRUE(inserted);
  EXPECT_TRUE(slot->isNull());
  *slot = Value::makeLong(5);
  EXPECT_EQ(map.find("new")->asLong(), 5);
}

TEST(ValueMap, OwnsKeysAndValuesFromItsResource) {
  test::CountingResource resource;
  {
    ValueMap map(&resource);
    for (int i = 0; i < 100; ++i) {
      // Both texts are longer than the 14 bytes a string holds inline, so each key and each value
      // owns a block that must be given back.
      map.put(std::string(20, 'k') + std::to_string(i), Value::makeString(std::string(30, 'v'), &resource));
    }
    EXPECT_EQ(map.resource(), &resource);
    // clear() must leave the map usable, including the lookup of a key added afterwards.
    map.clear();
    EXPECT_TRUE(map.empty());
    map.put("again", Value::makeInt(1));
    EXPECT_EQ(map.find("again")->asInt(), 1);
  }
  EXPECT_EQ(resource.outstanding(), 0u);
}

TEST(ValueMap, AFailedInsertLeavesTheMapAsItWas) {
  test::CountingResource resource;
  ValueMap map(&resource);
  for (int i = 0; i < 8; ++i) map.put("k" + std::to_string(i), Value::makeInt(i));
  // The ninth entry needs a key block, a larger entry array and the first
  // index: let each allocation fail in turn.
  for (std::size_t allowed = 0; allowed < 10; ++allowed) {
    resource.failAfter(allowed);
    try {
      map.put(std::string(20, 'n'), Value::makeInt(9));
      resource.neverFail();
      break;
    } catch (const std::bad_alloc&) {
      resource.neverFail();
      EXPECT_EQ(map.size(), 8u);
      EXPECT_EQ(map.find(std::string(20, 'n')), nullptr);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(map.find("k" + std::to_string(i))->asInt(), i);
    }
  }
  EXPECT_EQ(map.size(), 9u);
  EXPECT_EQ(map.find(std::string(20, 'n'))->asInt(), 9);
}

TEST(ValueMap, ReserveThenFill) {
  ValueMap map;
  // Room for 100 entries is reserved while the map is still empty, so the capacity is past the
  // scanning size before the first put. Lookups must work all the same.
  map.reserve(100);
  for (int i = 0; i < 100; ++i) map.put(std::to_string(i), Value::makeInt(i));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(map.find(std::to_string(i))->asInt(), i);
}

}  // namespace
}  // namespace ostrel
