#include "server/session_store.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace veltrix {
namespace {

TEST(SessionStoreTest, LeastRecentlyUsedLeavesAtCapacity) {
  SessionStore store;
  for (int i = 0; i < 64; ++i) store.add("s" + std::to_string(i), "key" + std::to_string(i));
  ASSERT_EQ(store.count(), 64u);
  // A lookup is a use: s0 becomes the most recent, s1 the least.
  EXPECT_EQ(store.publicKey("s0"), "key0");
  store.add("s64", "key64");
  EXPECT_EQ(store.count(), 64u);
  EXPECT_EQ(store.publicKey("s1"), std::nullopt);
  EXPECT_EQ(store.publicKey("s0"), "key0");
  EXPECT_EQ(store.publicKey("s64"), "key64");
  // Adding an existing id replaces it without evicting anyone.
  store.add("s2", "new");
  EXPECT_EQ(store.count(), 64u);
  EXPECT_EQ(store.publicKey("s2"), "new");
  EXPECT_EQ(store.publicKey("s3"), "key3");
}

TEST(SessionStoreTest, SessionIds) {
  std::set<std::string> seen;
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (int i = 0; i < 100; ++i) {
    std::string id = SessionStore::newSessionId();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace veltrix
