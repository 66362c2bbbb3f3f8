/*
 * Converts mailbox names between UTF-8 and IMAP modified UTF-7, and escapes them for UTF-8 use.
 * Encode copies printable ASCII through, writing "&" as "&-", and turns every other run of bytes
 * into "&", the base64 of its UTF-16BE units, and "-". Decode first requires valid UTF-8, then
 * reverses this, and it rejects any run the encoder would not produce. Escape keeps UTF-8 as is
 * but replaces invalid bytes with U+FFFD and writes "&" as "&-". DecodeRune does the UTF-8 reading
 * for all of them.
 */
#include "imap/internal/utf7/utf7.h"

#include <array>
#include <cstdint>
#include <vector>

#include "core/textutil.h"

namespace utf7 {

namespace {

// This is base64 with "," in place of "/". A character's index is its 6-bit value.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
constexpr char32_t kReplacement = 0xFFFD;

// Maps each byte to its 6-bit value, or to -1 for bytes outside the alphabet. The table is built
// at compile time.
struct DecodeTable {
  std::array<int8_t, 256> v{};
  constexpr DecodeTable() {
    for (auto& x : v) x = -1;
    for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  }
};
constexpr DecodeTable kDecode;

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// Decodes one UTF-8 character at s[i]; an invalid sequence gives U+FFFD and
// a width of 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *width = 1;
  if (c < 0x80) return c;
  size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte gives the sequence length and the smallest code point that length may encode. An
  // overlong form such as C0 80 yields 0, which is below 0x80, so it decodes as U+FFFD.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  // A sequence cut off by the end of the string is invalid.
  if (i + len > s.size()) return kReplacement;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Surrogate code points and values above U+10FFFF are invalid in UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  *width = len;
  return cp;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (r == kReplacement && w == 1) {
      // A literal U+FFFD is three bytes; width 1 means an invalid sequence.
      return false;
    }
    i += w;
  }
  return true;
}

// Writes "&", the base64 of the run's UTF-16BE units, "-".
void EncodeRun(std::string& out, std::string_view run) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < run.size();) {
    size_t w;
    char32_t r = DecodeRune(run, i, &w);
    i += w;
    // Code points above the BMP become a surrogate pair. For U+1F600, v = 0xF600, so hi = 0xD83D
    // and lo = 0xDE00.
    if (r >= 0x10000) {
      char32_t v = r - 0x10000;
      uint16_t hi = uint16_t(0xD800 + (v >> 10)), lo = uint16_t(0xDC00 + (v & 0x3FF));
      b.insert(b.end(), {uint8_t(hi >> 8), uint8_t(hi), uint8_t(lo >> 8), uint8_t(lo)});
    } else {
      b.insert(b.end(), {uint8_t(r >> 8), uint8_t(r)});
    }
  }
  out.push_back('&');
  size_t i = 0;
  // Every 3 bytes become 4 characters of 6 bits each.
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A tail of 1 byte gives 2 characters, and a tail of 2 bytes gives 3. There is no "=" padding,
  // so one BMP character (2 bytes) encodes as 3 characters.
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (rest == 2) v |= uint32_t(b[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  out.push_back('-');
}

// Decodes one shifted run (the text between "&" and "-") into out.
bool DecodeRun(std::string& out, std::string_view run) {
  // Padding never appears in this form. A length of 4k+1 characters cannot come from whole bytes.
  if (!run.empty() && run.back() == '=') return false;
  if (run.size() % 4 == 1) return false;
  std::vector<uint8_t> b;
  b.reserve(run.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : run) {
    int8_t v = kDecode.v[static_cast<unsigned char>(ch)];
    if (v < 0) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // Each full byte is taken from the top of the accumulated bits. Fewer than 8 leftover bits at
    // the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      b.push_back(uint8_t(acc >> bits));
    }
  }
  // An odd number of bytes is not a whole number of UTF-16 units.
  if (b.size() % 2 != 0) return false;
  for (size_t i = 0; i < b.size(); i += 2) {
    char32_t u = (char32_t(b[i]) << 8) | b[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate must be followed by a low one in the same run.
      if (i + 3 >= b.size()) return false;
      char32_t lo = (char32_t(b[i + 2]) << 8) | b[i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      textutil::AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      i += 2;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    // Printable ASCII must travel as itself.
    if (u >= 0x20 && u <= 0x7E) return false;
    textutil::AppendUTF8(out, u);
  }
  return true;
}

}  // namespace

const util::Error& ErrInvalidUTF7() {
  static const util::Error e = util::Error::Sentinel("utf7: invalid UTF-7");
  return e;
}

const util::Error& ErrInvalidUTF8() {
  static const util::Error e = util::Error::Sentinel("invalid UTF-8");
  return e;
}

std::string Encode(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Printable ASCII is copied as itself, and "&" gets a "-" after it so it cannot open a run.
    if (Printable(c)) {
      out.push_back(char(c));
      if (c == '&') out.push_back('-');
      ++i;
      continue;
    }
    size_t start = i;
    while (i < name.size() && !Printable(static_cast<unsigned char>(name[i]))) ++i;
    EncodeRun(out, name.substr(start, i - start));
  }
  return out;
}

util::Result<std::string> Decode(std::string_view wire) {
  // Only valid UTF-8 is accepted, so any byte at or above 0x80 passes through as part of a whole
  // character.
  if (!ValidUTF8(wire)) return util::Fail(ErrInvalidUTF8());
  std::string out;
  out.reserve(wire.size());
  bool after_run = false;
  for (size_t i = 0; i < wire.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(wire[i]);
    // Control bytes and DEL may not appear outside a run.
    if (c < 0x20 || c == 0x7F) return util::Fail(ErrInvalidUTF7());
    if (c != '&') {
      out.push_back(char(c));
      after_run = false;
      continue;
    }
    // The run ends at the next "-". CR or LF inside it, or no "-" at all, makes the name invalid.
    size_t end = i + 1;
    while (end < wire.size() && wire[end] != '-') {
      if (wire[end] == '\r' || wire[end] == '\n') return util::Fail(ErrInvalidUTF7());
      ++end;
    }
    if (end == wire.size()) return util::Fail(ErrInvalidUTF7());
    std::string_view run = wire.substr(i + 1, end - i - 1);
    // "&-" stands for a literal "&".
    if (run.empty()) {
      out.push_back('&');
      after_run = false;
    } else {
      // Two runs in a row must have been one run.
      if (after_run || !DecodeRun(out, run)) return util::Fail(ErrInvalidUTF7());
      after_run = true;
    }
    // The loop's ++i then steps past the "-".
    i = end;
  }
  return out;
}

std::string Escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t w;
    char32_t r = DecodeRune(name, i, &w);
    // Each invalid byte becomes U+FFFD, and the scan moves on by one byte.
    if (r == kReplacement && w == 1) {
      textutil::AppendUTF8(out, kReplacement);
    } else {
      out.append(name.substr(i, w));
    }
    // "&" is written as "&-", so "A&B" becomes "A&-B".
    if (r == '&') out.push_back('-');
    i += w;
  }
  return out;
}

}  // namespace utf7
