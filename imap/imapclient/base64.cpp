/*
 * Encodes and decodes standard padded base64. Encode packs each 3 bytes into a 24-bit number cut
 * into four 6-bit alphabet indexes, and pads a tail of 1 or 2 bytes with '='. Decode reads 4
 * characters at a time, maps each back through Value, and allows '=' only in the third and fourth
 * places of the last group.
 */
#include "imap/imapclient/base64.h"

#include <cstdint>

namespace imapclient {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Every started group of 3 bytes gives 4 characters, so 4 bytes take 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    // One leftover byte gives 2 characters and "=="; two leftover bytes give 3 characters and "=".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

util::Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [](size_t at) { return util::Failf("illegal base64 data at input byte {}", at); };
  // A length that is not a multiple of 4 is reported at the start of the incomplete group, so 6
  // characters report byte 4.
  if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        // A '=' in the third place needs '=' in the fourth as well; otherwise the error names the
        // third place.
        if (k == 2 && text[i + 3] != '=') return bad(i + 2);
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, any following non-'=' character is rejected.
      if (pad > 0) return bad(i + k);
      v[k] = Value(c);
      if (v[k] < 0) return bad(i + k);
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out += char(n >> 16);
    // One pad drops the last decoded byte, and two pads drop the last two.
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

}  // namespace imapclient
