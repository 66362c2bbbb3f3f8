/*
 * Base64 over one 64-character alphabet and a 256-entry table that marks every other byte as
 * invalid, a line break to skip, or padding. DecodeBase64 takes whole four-character groups in a
 * fast loop and falls back to one character at a time at anything else. It then checks what
 * follows the first "=" and emits the bytes a partial last group holds. DecodeBase64Strict rejects
 * any shape but padded groups on one line before reusing it.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace util {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kBad = 0xff;    // not of the alphabet
constexpr uint8_t kSkip = 0xfe;   // CR, LF: ignored
constexpr uint8_t kPad = 0xfd;    // "="

constexpr std::array<uint8_t, 256> MakeBase64Table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[uint8_t(kAlphabet[i])] = uint8_t(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}
constexpr auto kBase64 = MakeBase64Table();

}  // namespace

Decoded DecodeBase64(std::string_view in) {
  Decoded out;
  // Four characters give at most three bytes and a partial group at most two more, so writes go
  // through a raw pointer and the string is cut to size at the end; 10 characters reserve 9 bytes.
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
      while (i + 4 <= len) {
        const uint8_t a = kBase64[p[i]], b = kBase64[p[i + 1]], c = kBase64[p[i + 2]], d = kBase64[p[i + 3]];
        // Alphabet values are below 64 and the markers above it, so the OR reaches 64 exactly when
        // one of the four is not an alphabet character; such a group is left to the slow path.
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
    out.bytes.resize(size_t(o - out.bytes.data()));
    out.err = util::Error::Format("base64: invalid byte 0x{:02x} at offset {}", p[i], i);
    return out;
  }

  // Padding: only "=" (and line breaks) may follow the first one.
  int pad = 0;
  // The offset of the first "=", or the input's length when there is none, is what the group
  // errors report.
  size_t pad_at = i;
  for (; i < in.size(); ++i) {
    uint8_t v = kBase64[uint8_t(in[i])];
    if (v == kPad) {
      ++pad;
    } else if (v != kSkip) {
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
  out.bytes.resize(size_t(o - out.bytes.data()));
  // Data after padding outranks the group checks, but the bytes before it are kept: "aGk=aGk="
  // gives "hi" and offset 4.
  if (out.err) return out;
  if (n == 1) {
    out.err = util::Error::Format("base64: group cut short after 1 character at offset {}", pad_at);
  } else if (n == 0 && pad > 0) {
    out.err = util::Error::Format("base64: padding without a group at offset {}", pad_at);
  } else if (n > 0 && n + pad != 4) {
    // The last group's characters and padding must add up to four: "aGVsbG8" has 3 and 0, and
    // "aGVsbG8==" has 3 and 2.
    out.err = util::Error::Format("base64: group of {} characters with {} padding at offset {}", n, pad, pad_at);
  }
  return out;
}

util::Result<std::string> DecodeBase64Strict(std::string_view text) {
  auto bad = [](size_t at) { return util::Failf("illegal base64 data at input byte {}", at); };
  // The error offset is where the incomplete last group starts: a length of 7 reports 4.
  if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
  // "=" only completes the last group; before it, the alphabet only (no line breaks).
  const size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  if (size_t at = text.substr(0, text.size() - pad).find_first_not_of(kAlphabet); at != text.npos) return bad(at);
  // With the length a multiple of four and only alphabet characters before at most two trailing
  // "=", every group is whole or completed by its padding, so the decode's error is not consulted.
  return DecodeBase64(text).bytes;
}

std::string EncodeBase64(std::string_view in, bool pad) {
  std::string out;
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
  if (left > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (left == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (left == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
    // One leftover byte fills two characters and two "="; two bytes fill three and one "=", as
    // "hello" ends in "bG8=".
    if (pad) out.append(left == 1 ? "==" : "=");
  }
  return out;
}

std::string EncodeBase64URL(std::string_view in) {
  std::string out = EncodeBase64(in, false);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace util
