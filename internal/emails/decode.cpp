#include "internal/emails/decode.h"

#include <array>
#include <cstdint>

namespace emails {
namespace {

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Decoded DecodeBase64(std::string_view in) {
  Decoded out;
  out.bytes.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;  // characters in the current group
  size_t i = 0;
  for (; i < in.size(); ++i) {
    uint8_t v = kBase64[uint8_t(in[i])];
    if (v < 64) {
      acc = (acc << 6) | v;
      if (++n == 4) {
        out.bytes.push_back(char(acc >> 16));
        out.bytes.push_back(char(acc >> 8));
        out.bytes.push_back(char(acc));
        acc = 0;
        n = 0;
      }
      continue;
    }
    if (v == kSkip) continue;
    if (v == kPad) break;
    out.err = util::Error::Format("base64: invalid byte 0x{:02x} at offset {}", uint8_t(in[i]), i);
    return out;
  }

  // Padding: only "=" (and line breaks) may follow the first one.
  int pad = 0;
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
    out.bytes.push_back(char(acc >> 4));
  } else if (n == 3) {
    out.bytes.push_back(char(acc >> 10));
    out.bytes.push_back(char(acc >> 2));
  }
  if (out.err) return out;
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
  out.bytes.reserve(in.size());
  const size_t len = in.size();
  size_t i = 0;
  while (i < len) {
    char c = in[i];
    if (c == '=') {
      if (i + 2 < len && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
        out.bytes.push_back(char(HexValue(in[i + 1]) << 4 | HexValue(in[i + 2])));
        i += 3;
        continue;
      }
      // Soft line break: "=", optional blanks, then the line end (or the end).
      size_t j = i + 1;
      while (j < len && IsBlank(in[j])) ++j;
      if (j == len) break;
      if (in[j] == '\n') {
        i = j + 1;
        continue;
      }
      if (in[j] == '\r' && (j + 1 == len || in[j + 1] == '\n')) {
        i = j + 2;
        continue;
      }
      if (j == i + 1 && (i + 2 >= len) && HexValue(in[i + 1]) >= 0) {
        out.err = util::Error::Format("quoted-printable: escape cut short at offset {}", i);
      } else {
        out.err = util::Error::Format("quoted-printable: invalid escape {} at offset {}",
                                      util::Quote(in.substr(i, 3)), i);
      }
      return out;
    }
    if (IsBlank(c)) {
      // Blanks at a line's end were added in transport: drop them.
      size_t j = i + 1;
      while (j < len && IsBlank(in[j])) ++j;
      if (j == len || in[j] == '\n' || (in[j] == '\r' && (j + 1 == len || in[j + 1] == '\n'))) {
        i = j;
        continue;
      }
      out.bytes.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    if ((uint8_t(c) < 0x20 && c != '\r' && c != '\n') || c == 0x7f) {
      out.err = util::Error::Format("quoted-printable: invalid control byte 0x{:02x} at offset {}", uint8_t(c), i);
      return out;
    }
    out.bytes.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace emails
