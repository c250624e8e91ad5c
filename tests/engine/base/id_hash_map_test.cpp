#include "engine/base/id_hash_map.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace ostrel {
namespace {

// Random inserts, overwrites and erasures over a small key range (long
// probe runs that wrap around the table's end), checked against
// std::unordered_map after every step.
TEST(IdHashMap, AgreesWithAReferenceMapThroughInsertsAndErasures) {
  for (std::uint64_t keys : {7u, 40u, 3000u}) {
    std::mt19937_64 random(keys);
    std::uniform_int_distribution<std::uint64_t> anyKey(1, keys);
    IdHashMap map;
    std::unordered_map<std::uint64_t, std::uint64_t> reference;
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t key = anyKey(random);
      if (random() % 3 == 0) {
        map.erase(key);
        reference.erase(key);
      } else {
        map.insert(key, step);
        reference[key] = static_cast<std::uint64_t>(step);
      }
      ASSERT_EQ(map.size(), reference.size()) << keys << " " << step;
      const std::uint64_t probe = anyKey(random);
      const auto* found = map.find(probe);
      const auto expected = reference.find(probe);
      ASSERT_EQ(found != nullptr, expected != reference.end()) << keys << " " << step;
      if (found != nullptr) {
        EXPECT_EQ(*found, expected->second);
      }
    }
    for (const auto& [key, value] : reference) {
      ASSERT_TRUE(map.contains(key));
      EXPECT_EQ(*map.find(key), value);
    }
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(map.contains(1));
  }
}

}  // namespace
}  // namespace ostrel
