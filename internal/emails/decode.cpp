/*
 * Decodes base64 and quoted-printable into a Decoded that keeps every byte written before the
 * first fault, together with an error naming where it stands, and encodes base64 on one line. Each
 * decoder sizes its output once to an upper bound, writes through a raw pointer, and on every
 * return shrinks the output to what was written. Byte-indexed tables built at compile time
 * classify the input: base64 values with marker codes, hex digit values, and the bytes
 * quoted-printable copies as they stand.
 */
#include "internal/emails/decode.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace emails {
namespace {

// All three markers are 64 or more, above any 6-bit alphabet value, so OR-ing four table values
// and comparing the result with 64 finds any non-alphabet byte among them.
constexpr uint8_t kBad = 0xff;    // not of the alphabet
constexpr uint8_t kSkip = 0xfe;   // CR, LF: ignored
constexpr uint8_t kPad = 0xfd;    // "="

constexpr std::array<uint8_t, 256> MakeBase64Table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[uint8_t(alphabet[i])] = uint8_t(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}
constexpr auto kBase64 = MakeBase64Table();

constexpr std::array<int8_t, 256> MakeHexTable() {
  std::array<int8_t, 256> t{};
  // -1 marks a byte that is not hex, and it makes an OR of two values negative.
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t['0' + c] = int8_t(c);
  for (int c = 0; c < 6; ++c) t['A' + c] = t['a' + c] = int8_t(10 + c);
  return t;
}
constexpr auto kHex = MakeHexTable();

int HexValue(char c) { return kHex[uint8_t(c)]; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes that quoted-printable copies as they stand: printable ASCII but
// "=", line-break characters, and 8-bit bytes (see DecodeQuotedPrintable).
constexpr std::array<bool, 256> MakeQPLiteral() {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = c != '=';
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['\r'] = true;
  t['\n'] = true;
  return t;
}
constexpr auto kQPLiteral = MakeQPLiteral();

}  // namespace

Decoded DecodeBase64(std::string_view in) {
  Decoded out;
  // Each four characters give three bytes and a partial group gives at most two, so this bounds
  // the output: "aGVsbG8" (7 characters) gets room for 6 bytes and yields 5.
  out.bytes.resize(in.size() / 4 * 3 + 3);
  char* o = out.bytes.data();
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const size_t len = in.size();
  uint32_t acc = 0;
  int n = 0;  // characters in the current group
  size_t i = 0;
  for (;;) {
    // Whole groups of four alphabet characters: the common case.
    if (n == 0) {
      // This path is taken only at a group boundary, four characters at a time. Any marker, line
      // breaks included, drops to the byte-wise code below, which returns here once its group
      // completes.
      while (i + 4 <= len) {
        const uint8_t a = kBase64[p[i]], b = kBase64[p[i + 1]], c = kBase64[p[i + 2]], d = kBase64[p[i + 3]];
        if ((a | b | c | d) >= 64) break;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
        o[0] = char(v >> 16);
        o[1] = char(v >> 8);
        o[2] = char(v);
        o += 3;
        i += 4;
      }
    }
    if (i >= len) break;
    const uint8_t v = kBase64[p[i]];
    if (v < 64) {
      acc = (acc << 6) | v;
      // The byte-wise path builds a group in acc, 6 bits per character, across line breaks, and
      // writes its 3 bytes at the fourth character.
      if (++n == 4) {
        o[0] = char(acc >> 16);
        o[1] = char(acc >> 8);
        o[2] = char(acc);
        o += 3;
        acc = 0;
        n = 0;
      }
      ++i;
      continue;
    }
    if (v == kSkip) {
      ++i;
      continue;
    }
    if (v == kPad) break;
    // The bytes of whole groups before the bad byte are kept, and the characters of an unfinished
    // group are dropped.
    out.bytes.resize(size_t(o - out.bytes.data()));
    out.err = util::Error::Format("base64: invalid byte 0x{:02x} at offset {}", p[i], i);
    return out;
  }

  // Padding: only "=" (and line breaks) may follow the first one.
  int pad = 0;
  // This is the offset of the first "=", or the input length when there is none, and the final
  // checks report it.
  size_t pad_at = i;
  for (; i < in.size(); ++i) {
    uint8_t v = kBase64[uint8_t(in[i])];
    if (v == kPad) {
      ++pad;
    } else if (v != kSkip) {
      // In "aGk=aGk=" the "a" at offset 4 is an error, but the bytes of the partial group before
      // the "=" are still written below.
      out.err = util::Error::Format("base64: data after padding at offset {}", i);
      break;
    }
  }

  // A partial last group still yields the bytes it fully holds.
  if (n == 2) {
    *o++ = char(acc >> 4);
  } else if (n == 3) {
    *o++ = char(acc >> 10);
    *o++ = char(acc >> 2);
  }
  // Two characters hold 12 bits, which is one byte (acc>>4). Three hold 18 bits, which is two
  // bytes (acc>>10 and acc>>2, cut to 8 bits by char), so "bG8" gives "lo".
  out.bytes.resize(size_t(o - out.bytes.data()));
  if (out.err) return out;
  // A partial group must reach four with its padding. "aGVsbA" (n=2, no padding) and "aGVsbG8=="
  // (n=3, pad=2) are errors, while "aGk=" is not. A single character can hold no whole byte.
  if (n == 1) {
    out.err = util::Error::Format("base64: group cut short after 1 character at offset {}", pad_at);
  } else if (n == 0 && pad > 0) {
    out.err = util::Error::Format("base64: padding without a group at offset {}", pad_at);
  } else if (n > 0 && n + pad != 4) {
    out.err = util::Error::Format("base64: group of {} characters with {} padding at offset {}", n, pad, pad_at);
  }
  return out;
}

Decoded DecodeQuotedPrintable(std::string_view in) {
  Decoded out;
  // An escape shrinks three bytes to one and every other byte is copied or dropped, so the input
  // length bounds the output.
  out.bytes.resize(in.size());
  char* o = out.bytes.data();
  auto finish = [&]() -> Decoded& {
    out.bytes.resize(size_t(o - out.bytes.data()));
    return out;
  };
  const size_t len = in.size();
  size_t i = 0;
  while (i < len) {
    // Runs between escapes are short: copy while scanning.
    while (i < len && kQPLiteral[uint8_t(in[i])]) *o++ = in[i++];
    if (i == len) break;
    size_t j;

    const char c = in[i];
    if (c == '=') {
      // Both hex digits must exist, and the OR of their two table values is negative if either one
      // is not hex.
      if (i + 2 < len) {
        const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
        if ((hi | lo) >= 0) {
          *o++ = char(hi << 4 | lo);
          i += 3;
          continue;
        }
      }
      // Soft line break: "=", optional blanks, then the line end (or the end).
      j = i + 1;
      while (j < len && IsBlank(in[j])) ++j;
      // An "=" followed only by blanks up to the end of the input is a soft break, and both are
      // dropped.
      if (j == len) break;
      if (in[j] == '\n') {
        i = j + 1;
        continue;
      }
      // A CR at the very end counts as a line end; i then passes len and the loop stops.
      if (in[j] == '\r' && (j + 1 == len || in[j + 1] == '\n')) {
        i = j + 2;
        continue;
      }
      // Only an "=" followed directly by one hex digit that ends the input counts as cut short, as
      // in "abc=4". "abc=4x" and "ab=\x01" are invalid escapes instead.
      if (j == i + 1 && i + 2 >= len && HexValue(in[i + 1]) >= 0) {
        out.err = util::Error::Format("quoted-printable: escape cut short at offset {}", i);
      } else {
        out.err = util::Error::Format("quoted-printable: invalid escape {} at offset {}",
                                      util::Quote(in.substr(i, 3)), i);
      }
      return finish();
    }
    if (IsBlank(c)) {
      // Blanks at a line's end were added in transport: drop them.
      j = i + 1;
      while (j < len && IsBlank(in[j])) ++j;
      // Blanks followed by anything other than a line end or the end of input are kept.
      if (!(j == len || in[j] == '\n' || (in[j] == '\r' && (j + 1 == len || in[j + 1] == '\n')))) {
        std::memcpy(o, in.data() + i, j - i);
        o += j - i;
      }
      i = j;
      continue;
    }
    // Only bytes below 0x20 other than tab, CR and LF, and the byte 0x7f, reach this point.
    out.err = util::Error::Format("quoted-printable: invalid control byte 0x{:02x} at offset {}", uint8_t(c), i);
    return finish();
  }
  return finish();
}

std::string EncodeBase64(std::string_view in, bool pad) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // This is four characters for every started group of three bytes, which is the padded length.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t left = in.size() - i;
  // One leftover byte gives two characters and two bytes give three: the "lo" of "hello" becomes
  // "bG8" followed by "=".
  if (left > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (left == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (left == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
    if (pad) out.append(left == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace emails
