// The private blobs of the cache database. Each starts with a format
// version byte; a blob of another version or a damaged one does not decode,
// and the cache then treats its row as absent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace caches {

// A UID list, in the caller's order: the first UID, then each one's
// difference from the one before (zigzag varints). A folder's list mostly
// runs in steps of one, so most UIDs take one byte.
std::string EncodeUIDs(std::span<const uint32_t> uids);
util::Result<std::vector<uint32_t>> DecodeUIDs(std::string_view blob);

// The byte reader and writer under the blob codecs.
class BlobWriter {
 public:
  void Byte(uint8_t b) { out_.push_back(char(b)); }
  void Varint(uint64_t v);
  void Signed(int64_t v) { Varint((uint64_t(v) << 1) ^ uint64_t(v >> 63)); }
  void Bytes(std::string_view s) {
    Varint(s.size());
    out_.append(s);
  }
  std::string Take() { return std::move(out_); }
  std::string& buffer() { return out_; }

 private:
  std::string out_;
};

class BlobReader {
 public:
  explicit BlobReader(std::string_view in) : in_(in) {}
  util::Result<uint8_t> Byte();
  util::Result<uint64_t> Varint();
  util::Result<int64_t> Signed();
  util::Result<std::string_view> Bytes();
  // A count of items that each take at least minBytes: bounded by what is
  // left, so a damaged count cannot make the reader allocate without end.
  util::Result<size_t> Count(size_t minBytes = 1);
  bool AtEnd() const { return pos_ == in_.size(); }
  size_t Pos() const { return pos_; }
  // "at byte N: what".
  util::Error Fail(std::string_view what) const;

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace caches
