/*
 * Binary codec for cache blobs: base-128 varints whose high bit marks continuation, zigzag signed
 * values, length-prefixed bytes, and the versioned UID list built from them. EncodeUIDs writes a
 * version byte, the count, then each UID as a signed delta from the one before; DecodeUIDs checks
 * each field and rejects trailing bytes.
 */
#include "internal/caches/codec.h"

#include <fmt/format.h>

namespace caches {

namespace {
constexpr uint8_t kUIDsVersion = 1;
}

void BlobWriter::Varint(uint64_t v) {
  // Seven bits per byte, low bits first: 300 writes 0xAC, then 0x02.
  while (v >= 0x80) {
    out_.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out_.push_back(char(v));
}

util::Error BlobReader::Fail(std::string_view what) const {
  return util::Error::Format("at byte {}: {}", pos_, what);
}

util::Result<uint8_t> BlobReader::Byte() {
  if (pos_ >= in_.size()) return util::Fail(Fail("unexpected end"));
  return uint8_t(in_[pos_++]);
}

util::Result<uint64_t> BlobReader::Varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= in_.size()) return util::Fail(Fail("unexpected end in number"));
    uint8_t b = uint8_t(in_[pos_++]);
    // The tenth byte holds only bit 63, so a value above 1 would overflow.
    if (shift == 63 && b > 1) return util::Fail(Fail("number too large"));
    v |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return util::Fail(Fail("number too long"));
}

util::Result<int64_t> BlobReader::Signed() {
  auto v = Varint();
  if (!v) return util::Fail(v.error());
  // Zigzag decoding: 3 becomes -2 and 4 becomes 2.
  return int64_t(*v >> 1) ^ -int64_t(*v & 1);
}

util::Result<std::string_view> BlobReader::Bytes() {
  auto n = Varint();
  if (!n) return util::Fail(n.error());
  // Compared with the remaining size, so pos_ plus n cannot overflow.
  if (*n > in_.size() - pos_) return util::Fail(Fail("length beyond the end"));
  std::string_view s = in_.substr(pos_, *n);
  pos_ += *n;
  return s;
}

util::Result<size_t> BlobReader::Count(size_t minBytes) {
  auto n = Varint();
  if (!n) return util::Fail(n.error());
  // A count that could not fit in the remaining bytes at minBytes each is refused before it sizes
  // any allocation.
  if (*n > (in_.size() - pos_) / minBytes) return util::Fail(Fail("count beyond the end"));
  return size_t(*n);
}

std::string EncodeUIDs(std::span<const uint32_t> uids) {
  BlobWriter w;
  w.buffer().reserve(uids.size() + 8);
  w.Byte(kUIDsVersion);
  w.Varint(uids.size());
  int64_t prev = 0;
  for (uint32_t u : uids) {
    // The list {5,7,3} writes the deltas 5, 2 and -4.
    w.Signed(int64_t(u) - prev);
    prev = u;
  }
  return w.Take();
}

util::Result<std::vector<uint32_t>> DecodeUIDs(std::string_view blob) {
  BlobReader r(blob);
  auto version = r.Byte();
  if (!version) return util::Fail(version.error());
  if (*version != kUIDsVersion) return util::Failf("unknown UID list format {}", *version);
  auto n = r.Count();
  if (!n) return util::Fail(n.error());
  std::vector<uint32_t> uids;
  uids.reserve(*n);
  int64_t prev = 0;
  for (size_t i = 0; i < *n; i++) {
    auto d = r.Signed();
    if (!d) return util::Fail(d.error());
    // Bounding the delta first keeps prev plus d from overflowing int64.
    if (*d > int64_t(UINT32_MAX) || *d < -int64_t(UINT32_MAX)) return util::Fail(r.Fail("UID out of range"));
    int64_t v = prev + *d;
    if (v < 0 || v > int64_t(UINT32_MAX)) return util::Fail(r.Fail("UID out of range"));
    uids.push_back(uint32_t(v));
    prev = v;
  }
  if (!r.AtEnd()) return util::Fail(r.Fail("trailing bytes"));
  return uids;
}

}  // namespace caches
