#include "engine/sql/fixed_key_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace morvat {
namespace {

// Keys of a few sizes (shorter than a word, a word and a tail, several
// words) drawn from a small alphabet so that many repeat and many share
// their first bytes: the set numbers each as a map of the keys seen does.
TEST(FixedKeySetTest, NumbersKeysAsAModelDoes) {
  for (const std::size_t size : {1u, 3u, 8u, 13u, 40u}) {
    SCOPED_TRACE(size);
    TFixedKeySet set(size);
    std::map<std::vector<std::uint8_t>, std::uint32_t> model;
    std::mt19937 random(static_cast<std::uint32_t>(size));
    for (int i = 0; i < 20000; ++i) {
      std::vector<std::uint8_t> key(size, 0);
      key[size - 1] = static_cast<std::uint8_t>(random() % 7);
      key[size / 2] = static_cast<std::uint8_t>(random() % 5);
      key[0] = static_cast<std::uint8_t>(random() % 3);
      bool added = false;
      const std::uint32_t number = set.Insert(key.data(), added);
      const auto [at, fresh] = model.try_emplace(key, static_cast<std::uint32_t>(model.size()));
      ASSERT_EQ(added, fresh);
      ASSERT_EQ(number, at->second);
      ASSERT_EQ(std::vector<std::uint8_t>(set.Key(number), set.Key(number) + size), key);
    }
    EXPECT_EQ(set.Count(), model.size());
    // Emptied for keys of another size, it starts numbering again.
    set.Reset(size + 1);
    std::vector<std::uint8_t> key(size + 1, 9);
    EXPECT_TRUE(set.Add(key.data()));
    EXPECT_FALSE(set.Add(key.data()));
    EXPECT_EQ(set.Count(), 1u);
  }
}

// Distinct keys past several growths of the table all stay found.
TEST(FixedKeySetTest, KeepsEveryKeyAsItGrows) {
  TFixedKeySet set(4);
  for (std::uint32_t i = 0; i < 100000; ++i) {
    const std::uint8_t key[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                 static_cast<std::uint8_t>(i >> 16), 0};
    ASSERT_TRUE(set.Add(key));
  }
  for (std::uint32_t i = 0; i < 100000; ++i) {
    const std::uint8_t key[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                 static_cast<std::uint8_t>(i >> 16), 0};
    bool added = true;
    ASSERT_EQ(set.Insert(key, added), i);
    ASSERT_FALSE(added);
  }
}

}  // namespace
}  // namespace morvat
