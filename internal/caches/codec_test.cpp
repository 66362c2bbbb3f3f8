/*
 * Checks the UID list codec: lists of any order and range come back exactly as given, long runs of
 * consecutive UIDs stay small, and damaged blobs are refused with an error that names the byte
 * where decoding stopped.
 */
#include "internal/caches/codec.h"

#include <random>

#include <gtest/gtest.h>

namespace caches {
namespace {

TEST(CodecTest, UIDListsRoundTripInTheGivenOrder) {
  std::vector<std::vector<uint32_t>> cases = {
      {},
      {1},
      {4294967295u},
      {0, 4294967295u, 0, 2147483648u, 2147483647u},
      {10, 9, 8, 7, 3, 2, 1},  // newest first, as folders keep them
      {1, 2, 3, 100000, 5},
  };
  // A fixed seed keeps the 5000 random UIDs the same on every run, so a failure repeats; random
  // values give large deltas of both signs.
  std::mt19937 rng(7);
  std::vector<uint32_t> random(5000);
  for (auto& u : random) u = rng();
  cases.push_back(random);
  for (const auto& uids : cases) {
    std::string blob = EncodeUIDs(uids);
    auto back = DecodeUIDs(blob);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, uids);
  }
}

TEST(CodecTest, RunsOfConsecutiveUIDsTakeAByteEach) {
  std::vector<uint32_t> uids;
  // 100000 UIDs falling by one: every delta after the first is the same small step, so the bound
  // of one byte per UID plus 16 holds only if each step takes a single byte.
  for (uint32_t u = 100000; u > 0; u--) uids.push_back(u);
  EXPECT_LT(EncodeUIDs(uids).size(), uids.size() + 16);
}

TEST(CodecTest, DamagedUIDListsAreRefused) {
  std::string good = EncodeUIDs(std::vector<uint32_t>{5, 6, 7});
  struct Case {
    std::string name;
    std::string blob;
    std::string error;
  };
  // Each expected message carries the reader's position in BlobReader::Fail's "at byte N" form,
  // counted from the start of the blob with the version byte included.
  std::vector<Case> cases = {
      {"empty", "", "at byte 0: unexpected end"},
      {"other version", std::string("\x02\x00", 2), "unknown UID list format 2"},
      {"truncated", good.substr(0, good.size() - 1), "at byte 2: count beyond the end"},
      {"trailing", good + "x", "at byte 5: trailing bytes"},
      {"huge count", std::string("\x01\xff\xff\xff\xff\x0f", 6), "at byte 6: count beyond the end"},
      {"below zero", std::string("\x01\x01\x01", 3), "at byte 3: UID out of range"},   // first delta -1
      {"above 2^32", std::string("\x01\x01\x80\x80\x80\x80\x20", 7), "at byte 7: UID out of range"},
      {"endless number", std::string("\x01\x01") + std::string(11, '\xff'), "at byte 12: number too large"},
  };
  // Every case must fail and with exactly its message, so a change of wording or of where the
  // reader stops shows up here.
  for (const auto& c : cases) {
    auto r = DecodeUIDs(c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace caches
