/*
 * Turns a types::Email into a versioned binary blob and back, through BlobWriter and a Reader that
 * wraps BlobReader. EncodeEmail writes a version byte, then each field in a fixed order, using the
 * Put helpers for optional lists and body parts. DecodeEmail must read the same fields in the same
 * order with the Get helpers. Reader keeps the first error, so a chain of reads joined by && stops
 * at the first failure and that error is returned. A blob of another version, one that ends early,
 * or one with bytes left over is refused.
 */
#include "internal/caches/email_codec.h"

#include <limits>

#include "internal/caches/codec.h"

namespace caches {

namespace {

// Version 3. Records of an older version are dropped and fetched again,
// which also remakes their excerpts: 1 lacked each part's charset, 2 could
// hold an attached text file as the body and attachments named only in
// RFC 2231 form without a name. Lists and optional
// records keep "absent" apart from "empty": an optional list is written as
// its length plus one, 0 meaning absent.
constexpr uint8_t kEmailVersion = 3;

// Worked numbers: absent writes 0, an empty list 1 and a list of three 4, so OptCount can tell
// absent from empty.
void PutOptCount(BlobWriter& w, bool present, size_t n) { w.Varint(present ? n + 1 : 0); }

void PutStrings(BlobWriter& w, const std::optional<std::vector<std::string>>& v) {
  PutOptCount(w, v.has_value(), v ? v->size() : 0);
  if (v) {
    for (const auto& s : *v) w.Bytes(s);
  }
}

void PutAddresses(BlobWriter& w, const std::optional<types::Addresses>& v) {
  PutOptCount(w, v.has_value(), v ? v->size() : 0);
  if (v) {
    for (const auto& a : *v) {
      w.Bytes(a.Name);
      w.Bytes(a.Email);
    }
  }
}

// The part path is an optional list of signed numbers. Charset is an optional string, marked by a
// 0 or 1 byte written before it.
void PutPart(BlobWriter& w, const types::BodyPart& p) {
  PutOptCount(w, p.PartID.has_value(), p.PartID ? p.PartID->size() : 0);
  if (p.PartID) {
    for (int n : *p.PartID) w.Signed(n);
  }
  w.Bytes(p.PartStr);
  w.Bytes(p.Type);
  w.Bytes(p.Encoding);
  w.Varint(p.Size);
  w.Bytes(p.ContentID);
  w.Bytes(p.Description);
  w.Byte(p.Charset ? 1 : 0);
  if (p.Charset) w.Bytes(*p.Charset);
}

void PutOptPart(BlobWriter& w, const std::optional<types::BodyPart>& p) {
  w.Byte(p ? 1 : 0);
  if (p) PutPart(w, *p);
}

// Reading: each step returns false after recording the first failure.
class Reader {
 public:
  explicit Reader(std::string_view blob) : r_(blob) {}
  const util::Error& error() const { return err_; }
  bool ok() const { return !err_; }
  bool AtEnd() const { return r_.AtEnd(); }
  // Only the first error is kept, so later failures do not replace the position and message of the
  // one that stopped decoding.
  void Fail(std::string_view what) {
    if (!err_) err_ = r_.Fail(what);
  }

  bool Byte(uint8_t& out) { return Take(r_.Byte(), out); }
  bool Bool(bool& out) {
    uint8_t b = 0;
    if (!Byte(b)) return false;
    // Only 0 and 1 are booleans; any other byte counts as a damaged blob.
    if (b > 1) return Bad("bad boolean");
    out = b == 1;
    return true;
  }
  bool Str(std::string& out) {
    std::string_view s;
    if (!Take(r_.Bytes(), s)) return false;
    out.assign(s);
    return true;
  }
  bool Int64(int64_t& out) { return Take(r_.Signed(), out); }
  bool Int(int& out) {
    int64_t v = 0;
    if (!Int64(v)) return false;
    // Values arrive as 64-bit signed numbers. One outside int, such as 2147483648, is refused
    // rather than narrowed.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return Bad("number out of range");
    out = int(v);
    return true;
  }
  bool U32(uint32_t& out) {
    uint64_t v = 0;
    if (!Take(r_.Varint(), v)) return false;
    // UIDs arrive as 64-bit varints: 4294967295 is the largest kept, and 4294967296 is refused.
    if (v > std::numeric_limits<uint32_t>::max()) return Bad("number out of range");
    out = uint32_t(v);
    return true;
  }
  // An optional list's length: false at a failure; present false when absent.
  bool OptCount(bool& present, size_t& n, size_t minItemBytes) {
    size_t c = 0;
    if (!Take(r_.Count(minItemBytes), c)) return false;
    present = c > 0;
    n = c > 0 ? c - 1 : 0;
    return true;
  }

 private:
  template <typename T, typename U>
  bool Take(util::Result<T> r, U& out) {
    // Once an error is recorded, every further read fails without touching the blob, so the first
    // error is the one reported.
    if (!ok()) return false;
    if (!r) {
      err_ = r.error();
      return false;
    }
    out = U(*r);
    return true;
  }
  bool Bad(std::string_view what) {
    Fail(what);
    return false;
  }

  BlobReader r_;
  util::Error err_;
};

bool GetStrings(Reader& r, std::optional<std::vector<std::string>>& out) {
  bool present = false;
  size_t n = 0;
  if (!r.OptCount(present, n, 1)) return false;
  if (!present) return true;
  out.emplace(n);
  for (auto& s : *out) {
    if (!r.Str(s)) return false;
  }
  return true;
}

bool GetAddresses(Reader& r, std::optional<types::Addresses>& out) {
  bool present = false;
  size_t n = 0;
  // 2 because an address is two strings, Name and Email, each counted at one byte, as a string
  // list counts 1.
  if (!r.OptCount(present, n, 2)) return false;
  if (!present) return true;
  out.emplace(n);
  for (auto& a : *out) {
    if (!r.Str(a.Name) || !r.Str(a.Email)) return false;
  }
  return true;
}

bool GetPart(Reader& r, types::BodyPart& p) {
  bool present = false;
  size_t n = 0;
  if (!r.OptCount(present, n, 1)) return false;
  if (present) {
    p.PartID.emplace(n);
    for (int& v : *p.PartID) {
      if (!r.Int(v)) return false;
    }
  }
  bool charset = false;
  if (!(r.Str(p.PartStr) && r.Str(p.Type) && r.Str(p.Encoding) && r.U32(p.Size) && r.Str(p.ContentID) &&
        r.Str(p.Description) && r.Bool(charset))) {
    return false;
  }
  // The charset string is read only when its marker byte was 1; otherwise Charset stays absent.
  return !charset || r.Str(p.Charset.emplace());
}

bool GetOptPart(Reader& r, std::optional<types::BodyPart>& out) {
  bool present = false;
  if (!r.Bool(present)) return false;
  if (!present) return true;
  return GetPart(r, out.emplace());
}

}  // namespace

std::string EncodeEmail(const types::Email& e) {
  BlobWriter w;
  w.buffer().reserve(512 + e.Excerpt.size() + e.Subject.size());
  w.Byte(kEmailVersion);
  w.Bytes(e.AccountName);
  w.Bytes(e.FolderName);
  w.Bytes(e.FolderAliasName);
  w.Varint(e.UID);
  PutStrings(w, e.Flags);
  w.Signed(e.Size);
  w.Byte(e.Date.Valid ? 1 : 0);
  if (e.Date.Valid) {
    w.Signed(e.Date.Time.time_since_epoch().count());
    w.Signed(e.Date.Offset);
  }
  w.Bytes(e.Subject);
  w.Bytes(e.Excerpt);
  PutAddresses(w, e.From);
  PutAddresses(w, e.To);
  PutAddresses(w, e.Sender);
  PutAddresses(w, e.CC);
  PutAddresses(w, e.BCC);
  PutAddresses(w, e.ReplyTo);
  w.Bytes(e.MessageID);
  PutStrings(w, e.References);
  PutOptCount(w, e.Parts.has_value(), e.Parts ? e.Parts->size() : 0);
  if (e.Parts) {
    for (const auto& p : *e.Parts) PutPart(w, p);
  }
  PutOptPart(w, e.PartText);
  PutOptPart(w, e.PartHTML);
  PutOptPart(w, e.PartDisplay);
  w.Bytes(e.ListUnsubscribeURL);
  w.Byte(e.ListUnsubscribeOneclick ? 1 : 0);
  return w.Take();
}

util::Result<types::Email> DecodeEmail(std::string_view blob) {
  Reader r(blob);
  types::Email e;
  uint8_t version = 0;
  if (!r.Byte(version)) return util::Fail(r.error());
  // Any version but 3 fails here, before any field is read.
  if (version != kEmailVersion) return util::Failf("unknown email format {}", version);

  bool ok = r.Str(e.AccountName) && r.Str(e.FolderName) && r.Str(e.FolderAliasName) && r.U32(e.UID) &&
            GetStrings(r, e.Flags) && r.Int64(e.Size) && r.Bool(e.Date.Valid);
  if (ok && e.Date.Valid) {
    int64_t ns = 0, off = 0;
    ok = r.Int64(ns) && r.Int64(off);
    // The offset is in seconds, and ±172800, two days each way, is the accepted range; anything
    // beyond fails the record.
    if (ok && (off < -86400 * 2 || off > 86400 * 2)) {
      r.Fail("zone offset out of range");
      ok = false;
    }
    e.Date.Time = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns));
    e.Date.Offset = int32_t(off);
  }
  ok = ok && r.Str(e.Subject) && r.Str(e.Excerpt) && GetAddresses(r, e.From) && GetAddresses(r, e.To) &&
       GetAddresses(r, e.Sender) && GetAddresses(r, e.CC) && GetAddresses(r, e.BCC) && GetAddresses(r, e.ReplyTo) &&
       r.Str(e.MessageID) && GetStrings(r, e.References);
  if (ok) {
    bool present = false;
    size_t n = 0;
    // The 8 counts one byte each for the path count, the five strings, Size and the charset
    // marker.
    ok = r.OptCount(present, n, 8);  // a part takes at least 8 bytes
    if (ok && present) {
      e.Parts.emplace(n);
      for (auto& p : *e.Parts) {
        // ok is assigned inside the condition, so a failed part leaves ok false for the chain
        // below.
        if (!(ok = GetPart(r, p))) break;
      }
    }
  }
  ok = ok && GetOptPart(r, e.PartText) && GetOptPart(r, e.PartHTML) && GetOptPart(r, e.PartDisplay) &&
       r.Str(e.ListUnsubscribeURL) && r.Bool(e.ListUnsubscribeOneclick);
  // A blob that decodes every field but still has bytes left is refused.
  if (ok && !r.AtEnd()) r.Fail("trailing bytes");
  if (!r.ok()) return util::Fail(r.error());
  return e;
}

}  // namespace caches
