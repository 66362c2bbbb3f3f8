/*
 * Turns header and body text into UTF-8 and parses dates. DecodeHeader finds
 * "=?charset?enc?text?=" words, decodes their B or Q content into raw bytes and hands the bytes to
 * ToUTF8. ToUTF8 and ToUTF8Lossy handle a few charsets themselves and send every other one through
 * Convert, which keeps iconv descriptors in one process-wide, mutex-guarded cache.
 * FoldExtendedParams joins and percent-decodes RFC 2231 parameter sections and reads them with
 * ToUTF8Lossy. ParseDate splits a date into words with DateTokens and checks them in a fixed
 * order: optional weekday, then day, month, year, time and zone.
 */
#include "imap/mime/mime.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/base64.h"
#include "core/textutil.h"

namespace mime {

namespace {

// Gives the value 0-15 of one hex digit in either case, or -1, which every caller tests before
// using the result.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Q encoding: "_" is a space and "=XY" is one byte, so "caf=C3=A9" gives the bytes c, a, f, 0xC3,
// 0xA9. Returning false makes the caller treat the word as not encoded.
bool DecodeQ(std::string_view s, std::string* out) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out->push_back(' ');
    } else if (c == '=') {
      // Two characters must follow "=". For "=4" at the end of the text, i + 2 equals the size, so
      // the word is refused.
      if (i + 2 >= s.size()) return false;
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out->push_back(char(h * 16 + l));
      i += 2;
    } else if ((c < ' ' || c > '~') && c != '\n' && c != '\r' && c != '\t') {
      return false;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Encoded words carry padded base64 on one line (RFC 2047).
bool DecodeB(std::string_view s, std::string* out) {
  // Any base64 error refuses the word, and DecodeHeader then keeps the word as written.
  auto bytes = util::DecodeBase64Strict(s);
  if (!bytes) return false;
  out->append(*bytes);
  return true;
}

// The encoding letter may be in either case. Any other letter is refused, which DecodeHeader
// treats as plain text and Decode treats as an error.
bool DecodeWordContent(char encoding, std::string_view text, std::string* out) {
  if (encoding == 'B' || encoding == 'b') return DecodeB(text, out);
  if (encoding == 'Q' || encoding == 'q') return DecodeQ(text, out);
  return false;
}

// iconv descriptors are not safe to share between threads: each use holds
// the cache lock.
struct Converters {
  // Held for the whole of each conversion, not just the lookup, because a descriptor keeps shift
  // state between calls.
  std::mutex mu;
  std::map<std::string, iconv_t> by_name;
  // Runs when static objects are destroyed and closes each descriptor the cache has opened.
  ~Converters() {
    for (auto& [name, cd] : by_name) iconv_close(cd);
  }
};

// A function-local static, built on its first call, so every caller shares one cache.
Converters& Cache() {
  static Converters c;
  return c;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Makes the cache key. For example, "UTF-8*en" becomes "utf-8", so case and a language suffix
// never open a second descriptor.
std::string CharsetKey(std::string_view charset) {
  std::string cs = textutil::ToLowerASCII(charset);
  // RFC 2231 allows a language after the charset: "utf-8*en".
  if (auto star = cs.find('*'); star != std::string::npos) cs.resize(star);
  return cs;
}

// Runs the cached converter for cs over text. Strict, the first byte it
// cannot convert fails the whole text; lossy, each such byte becomes
// U+FFFD and is counted, and an incomplete character at the end becomes
// one U+FFFD too.
util::Result<LossyText> Convert(std::string_view charset, const std::string& cs, std::string_view text, bool lossy) {
  Converters& cache = Cache();
  // The guard lives to the end of the function, so no other thread can use cd while this text is
  // being converted.
  std::lock_guard lock(cache.mu);
  auto it = cache.by_name.find(cs);
  if (it == cache.by_name.end()) {
    // Only names iconv knows are kept, a bounded set: mail can carry any
    // number of made-up labels, and a failed open is cheap to repeat.
    iconv_t opened = iconv_open("UTF-8", cs.c_str());
    if (opened == iconv_t(-1)) return util::Fail(util::Error::Format("mime: unhandled charset {}", util::Quote(charset)));
    it = cache.by_name.emplace(cs, opened).first;
  }
  iconv_t cd = it->second;
  // A null input resets the descriptor to its initial state, so nothing left over from an earlier
  // text, such as one that failed partway, carries into this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  LossyText out;
  out.text.reserve(text.size() + text.size() / 2);
  // iconv takes a non-const char**, so the input is copied into a buffer it may advance through.
  std::vector<char> in(text.begin(), text.end());
  char* inp = in.data();
  size_t inleft = in.size();
  char buf[4096];
  while (inleft > 0) {
    char* outp = buf;
    size_t outleft = sizeof buf;
    size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.text.append(buf, size_t(outp - buf));
    // Either all the input was used, or E2BIG means buf filled up. In both cases the output was
    // appended just above, and the loop goes on while input remains.
    if (r != size_t(-1) || errno == E2BIG) continue;
    if (!lossy) return util::Fail(util::Error::Format("mime: invalid text in charset {}", util::Quote(charset)));
    textutil::AppendUTF8(out.text, 0xFFFD);
    // EINVAL is an incomplete character at the end. It ends the text as one U+FFFD and sets
    // cutShort instead of adding to replaced.
    if (errno == EINVAL) {
      out.cutShort = true;
      break;
    }
    // Any other failure skips one input byte and counts it, so the next call starts one byte
    // further on.
    ++out.replaced;
    ++inp;
    --inleft;
  }
  char* outp = buf;
  size_t outleft = sizeof buf;
  // A null input with an output buffer writes whatever iconv still holds and returns the
  // descriptor to its initial state.
  iconv(cd, nullptr, nullptr, &outp, &outleft);
  out.text.append(buf, size_t(outp - buf));
  return out;
}

// UTF-8 is checked here, not by iconv: glibc's UTF-8 to UTF-8 passes some
// invalid sequences (five-byte forms such as F8 A5 A5 A5 A5) through as
// they are. Each maximal invalid subpart becomes one U+FFFD (RFC 3629
// ranges: no overlong forms, surrogates or code points past U+10FFFF).
LossyText RepairUTF8(std::string_view s) {
  LossyText out;
  out.text.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = uint8_t(s[i]);
    if (c < 0x80) {
      out.text.push_back(char(c));
      i++;
      continue;
    }
    // The sequence length comes from the lead byte. Continuation bytes, C0, C1 and F5-FF get 0,
    // meaning the lead byte is invalid on its own.
    const size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // Only the second byte has a narrower range: E0 needs A0 or more (no overlong forms), ED at
    // most 9F (no surrogates), F0 at least 90 and F4 at most 8F (nothing overlong or past
    // U+10FFFF).
    const uint8_t lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    size_t k = 1;
    // When the loop ends, k counts the lead byte plus the continuation bytes accepted. It stops at
    // the first bad byte or at the end of the input.
    for (; k < len && i + k < s.size(); k++) {
      const auto b = uint8_t(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    }
    if (len != 0 && k == len) {
      out.text.append(s.substr(i, len));
      i += len;
      continue;
    }
    // One U+FFFD covers the lead byte and the bytes accepted after it. For "\xe6\x97b", k is 2,
    // both bytes become one U+FFFD, and "b" is read next.
    textutil::AppendUTF8(out.text, 0xFFFD);
    // A valid prefix that runs into the end of the input is a cut-off character, not a bad one.
    // "cut \xe6\x97" gives cutShort and a replaced count of 0.
    if (len != 0 && i + k == s.size()) {
      out.cutShort = true;
      break;
    }
    ++out.replaced;
    i += k;
  }
  return out;
}

}  // namespace

util::Result<std::string> ToUTF8(std::string_view charset, std::string_view text) {
  const std::string cs = CharsetKey(charset);
  // UTF-8 is returned unchecked. Only ToUTF8Lossy repairs it.
  if (cs == "utf-8" || cs == "utf8") return std::string(text);
  std::string out;
  // A byte from 0x80 up becomes U+FFFD here instead of failing.
  if (cs == "us-ascii" || cs == "ascii") {
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        textutil::AppendUTF8(out, 0xFFFD);
      }
    }
    return out;
  }
  if (cs == "iso-8859-1" || cs == "latin1") {
    // In Latin-1 each byte value is its own code point, so 0xE9 becomes U+00E9, written as C3 A9.
    for (char c : text) textutil::AppendUTF8(out, static_cast<unsigned char>(c));
    return out;
  }
  // Strict mode, so the first byte the charset cannot map fails the whole text. Errors quote the
  // charset as the caller wrote it, not its key.
  auto r = Convert(charset, cs, text, false);
  if (!r) return util::Fail(r.error());
  return std::move(r->text);
}

util::Result<LossyText> ToUTF8Lossy(std::string_view charset, std::string_view text) {
  const std::string cs = CharsetKey(charset);
  // Only UTF-8 is handled here. US-ASCII and Latin-1 go through iconv in this function, unlike in
  // ToUTF8.
  if (cs == "utf-8" || cs == "utf8") return RepairUTF8(text);
  return Convert(charset, cs, text, true);
}

util::Result<std::string> WordDecoder::Decode(std::string_view word) const {
  util::Error bad("mime: invalid RFC 2047 encoded-word");
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) return util::Fail(bad);
  // For "=?UTF-8?Q?x_y?=", inner is "UTF-8?Q?x_y", q1 is 5, the letter is 'Q' and the text is
  // "x_y", which decodes to "x y".
  std::string_view inner = word.substr(2, word.size() - 4);
  size_t q1 = inner.find('?');
  // The size test makes inner[q1 + 2] a valid index, so the encoding letter and its closing '?'
  // both exist.
  if (q1 == std::string_view::npos || inner.size() < q1 + 3 || inner[q1 + 2] != '?') {
    return util::Fail(bad);
  }
  std::string content;
  if (!DecodeWordContent(inner[q1 + 1], inner.substr(q1 + 3), &content)) return util::Fail(bad);
  return ToUTF8(inner.substr(0, q1), content);
}

util::Result<std::string> WordDecoder::DecodeHeader(std::string_view header) const {
  std::string out;
  bool between_words = false;
  // Each pass removes everything up to the end of one decoded word, or up to just past a refused
  // "=?", so the loop always ends.
  while (true) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t i = header.find('?', cur);
    if (i == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, i - cur);
    cur = i + 1;
    // At least four bytes must follow the charset's '?': the letter, a '?' and "?=". Every break
    // leaves the rest to be appended as it is.
    if (header.size() < cur + 4) break;
    char encoding = header[cur++];
    if (header[cur] != '?') break;
    ++cur;
    // The text ends at the first "?=" after the letter, so encoded text never contains "?=".
    size_t j = header.find("?=", cur);
    if (j == std::string_view::npos) break;
    std::string_view text = header.substr(cur, j - cur);
    size_t end = j + 2;
    std::string content;
    // Only the "=?" is consumed, so an encoded word that starts inside the refused one can still
    // be found. Clearing between_words keeps the blanks that come before the next word.
    if (!DecodeWordContent(encoding, text, &content)) {
      // Not a word after all: keep its opening and go on after it.
      between_words = false;
      out.append(header.substr(0, start + 2));
      header.remove_prefix(start + 2);
      continue;
    }
    // Blanks between two encoded words are not part of the text.
    bool only_space = true;
    for (size_t k = 0; k < start; ++k) only_space = only_space && IsSpace(header[k]);
    // Text before a word is kept unless it is only blanks and follows a decoded word. In
    // "=?UTF-8?Q?a?= =?UTF-8?Q?b?=", the single space before the second word is dropped, giving
    // "ab".
    if (start > 0 && (!between_words || !only_space)) out.append(header.substr(0, start));
    auto converted = ToUTF8(charset, content);
    // An unknown charset, or bytes that charset forbids, fail the whole header, unlike bad encoded
    // syntax.
    if (!converted) return util::Fail(converted.error());
    out += *converted;
    header.remove_prefix(end);
    between_words = true;
  }
  out.append(header);
  return out;
}

namespace {

// Percent-decodes an extended value; a "%" not followed by two hex digits
// stays as it is.
void AppendPercentDecoded(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    // h is read only when two characters follow the "%", and l only when h is a hex digit. So
    // "100%%2.txt" keeps both "%" signs, because neither is followed by two hex digits.
    const int h = s[i] == '%' && i + 2 < s.size() ? Hex(s[i + 1]) : -1;
    const int l = h >= 0 ? Hex(s[i + 2]) : -1;
    if (l >= 0) {
      out.push_back(char(h * 16 + l));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
}

// Whether rest, after "base*", names a section: "N" or "N*" (RFC 2231
// numbers have no leading zeros).
bool IsSection(std::string_view rest) {
  if (rest.ends_with('*')) rest.remove_suffix(1);
  // "0" is a section but "01" is not. An empty rest (the key "base*") is handled by the caller,
  // not here.
  if (rest.empty() || (rest.size() > 1 && rest[0] == '0')) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void FoldExtendedParams(imap::Params& params) {
  // Bases are collected before any key is erased, so this loop never reads a map that is changing.
  // A key that starts with '*' has no base.
  std::set<std::string> bases;
  for (const auto& [key, value] : params) {
    if (auto star = key.find('*'); star != std::string::npos && star > 0) bases.insert(key.substr(0, star));
  }
  for (const std::string& base : bases) {
    std::string bytes, charset;
    bool have = false;
    // Splits "charset'language'" off the first extended section.
    auto extended = [&](std::string_view v, bool first) {
      if (first) {
        if (auto q1 = v.find('\''); q1 != std::string_view::npos) {
          if (auto q2 = v.find('\'', q1 + 1); q2 != std::string_view::npos) {
            charset = v.substr(0, q1);
            v.remove_prefix(q2 + 1);
          }
        }
      }
      AppendPercentDecoded(v, bytes);
    };
    // "base*" takes priority, so numbered sections next to it are not read. They are still erased
    // below.
    if (auto it = params.find(base + "*"); it != params.end()) {
      extended(it->second, true);
      have = true;
    } else {
      for (size_t i = 0;; ++i) {
        const std::string key = fmt::format("{}*{}", base, i);
        // "N*" is looked up before "N". The loop stops at the first missing number, so "*0" and
        // "*2" give only section 0.
        if (auto it = params.find(key + "*"); it != params.end()) {
          extended(it->second, i == 0);
        } else if (auto it = params.find(key); it != params.end()) {
          // A plain section is appended raw: "%20stays" keeps its "%20".
          bytes += it->second;
        } else {
          break;
        }
        have = true;
      }
    }
    // The starred keys of base sort together, right after "base*".
    const std::string starred = base + "*";
    // Erases "base*" and every "base*N" or "base*N*", including sections past a gap. Other keys
    // that start with "base*" stay.
    for (auto it = params.lower_bound(starred); it != params.end() && it->first.starts_with(starred);) {
      const std::string_view rest = std::string_view(it->first).substr(starred.size());
      it = rest.empty() || IsSection(rest) ? params.erase(it) : std::next(it);
    }
    // With no bytes, the plain value is left as it was, for example "kept.txt" next to an empty
    // "utf-8''".
    if (!have || bytes.empty()) continue;
    auto text = ToUTF8Lossy(charset.empty() ? "utf-8" : charset, bytes);
    // An unknown charset is read again as UTF-8, so the name survives with its invalid bytes
    // marked.
    if (!text) text = ToUTF8Lossy("utf-8", bytes);
    params[base] = std::move(text->text);
  }
}

// ---------------------------------------------------------------------------

namespace {

// The words of a date: a few are looked at, the rest only counted.
struct DateWords {
  // Only the first eight words are stored. n counts every word, so the final check in ParseDate
  // still sees extra text past eight words.
  static constexpr size_t kKept = 8;
  std::array<std::string_view, kKept> w;
  size_t n = 0;

  size_t size() const { return n; }
  // A word past the stored ones reads as empty, so no index is ever out of bounds.
  std::string_view operator[](size_t i) const { return i < kKept ? w[i] : std::string_view(); }
  void push(std::string_view word) {
    if (n < kKept) w[n] = word;
    ++n;
  }
};

// Splits a date into words, dropping comments, commas and folding blanks.
// A word never spans a comment, so each is a piece of s.
bool DateTokens(std::string_view s, DateWords* out) {
  size_t start = 0, len = 0;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (depth > 0) {
      // Inside a comment, a backslash skips the next character, so an escaped parenthesis does not
      // change the nesting depth.
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      continue;
    }
    // '(' opens a comment and ends the current word. A ')' outside any comment is kept as part of
    // a word.
    if (c == '(' || IsSpace(c) || c == ',') {
      if (len > 0) out->push(s.substr(start, len));
      len = 0;
      if (c == '(') depth = 1;
      continue;
    }
    if (len == 0) start = i;
    ++len;
  }
  // A comment still open at the end makes the whole date invalid.
  if (depth > 0) return false;
  if (len > 0) out->push(s.substr(start, len));
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// No overflow check. Every caller first limits the input to at most four digits.
int ToInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

util::Result<imap::DateTime> ParseDate(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&](std::string_view why) {
    return util::Fail(util::Error::Format("mime: bad date {}: {}", util::Quote(text), why));
  };
  DateWords t;
  if (!DateTokens(text, &t)) return bad("unclosed comment");
  size_t i = 0;
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  // A first word that is not all digits must be a weekday. The comma after it is already gone.
  if (i < t.size() && !t[i].empty() && !AllDigits(t[i])) {
    bool known = false;
    for (auto k : kDays) known = known || textutil::EqualFoldASCII(t[i], k);
    if (!known) return bad("bad day of week");
    ++i;
  }
  // Day, month, year and time must follow. i is at most 1 and only when there is a word, so the
  // subtraction cannot wrap.
  if (t.size() - i < 4) return bad("too short");
  if (!AllDigits(t[i]) || t[i].size() > 2) return bad("bad day");
  int day = ToInt(t[i++]);
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string_view mon = t[i++];
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (textutil::EqualFoldASCII(mon, kMonths[m])) {
      month = m + 1;
      break;
    }
  }
  if (month == 0) return bad("bad month");
  std::string_view ys = t[i++];
  if (!AllDigits(ys) || ys.size() < 2 || ys.size() > 4) return bad("bad year");
  int y = ToInt(ys);
  // Obsolete years: two digits are 1950-2049, three are counted from 1900.
  if (ys.size() == 2) y += y < 50 ? 2000 : 1900;
  if (ys.size() == 3) y += 1900;
  std::string_view ts = t[i++];
  int hh = 0, mm = 0, ss = 0;
  {
    std::array<std::string_view, 3> parts;
    size_t nparts = 0;
    std::string_view rest = ts;
    while (true) {
      size_t c = rest.find(':');
      // Stops before a fourth part is stored, so "1:2:3:4" is refused.
      if (nparts == parts.size()) return bad("bad time");
      parts[nparts++] = rest.substr(0, c);
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    if (nparts < 2) return bad("bad time");
    for (size_t k = 0; k < nparts; ++k) {
      if (!AllDigits(parts[k]) || parts[k].size() > 2) return bad("bad time");
    }
    hh = ToInt(parts[0]);
    mm = ToInt(parts[1]);
    if (nparts == 3) ss = ToInt(parts[2]);
  }
  if (hh > 23 || mm > 59 || ss > 60) return bad("time out of range");
  // :60 is accepted and then read as :59, so the time never moves into the next minute.
  if (ss == 60) ss = 59;  // a leap second, kept within the minute
  int offset = 0;
  if (i >= t.size()) return bad("no zone");
  std::string_view zone = t[i++];
  // The zone word is never empty: it was stored, since i is at most 5. "-0700" gives -25200
  // seconds. The hour part is not range-checked.
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && AllDigits(zone.substr(1))) {
    int zh = ToInt(zone.substr(1, 2)), zm = ToInt(zone.substr(3, 2));
    if (zm > 59) return bad("bad zone");
    offset = (zone[0] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  } else {
    static constexpr std::pair<std::string_view, int> kZones[] = {
        {"ut", 0},       {"utc", 0},      {"gmt", 0},      {"z", 0},        {"est", -5 * 3600}, {"edt", -4 * 3600},
        {"cst", -6 * 3600}, {"cdt", -5 * 3600}, {"mst", -7 * 3600}, {"mdt", -6 * 3600}, {"pst", -8 * 3600}, {"pdt", -7 * 3600},
    };
    bool known = false;
    for (const auto& [name, off] : kZones) {
      if (textutil::EqualFoldASCII(zone, name)) {
        offset = off;
        known = true;
        break;
      }
    }
    if (!known) return bad("bad zone");
  }
  if (i != t.size()) return bad("extra text");
  year_month_day ymd{year(y), std::chrono::month(month), std::chrono::day(unsigned(day))};
  // Refuses dates that do not exist, such as 31 Feb 2024.
  if (!ymd.ok()) return bad("day out of range");
  // Keeps the instant within the range a signed 64-bit count of nanoseconds from 1970 can hold.
  if (y < 1678 || y > 2261) return bad("year out of range");
  // UTC is the local time minus the offset: 02:23:25 at -0700 becomes 09:23:25 UTC.
  sys_time<nanoseconds> at = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) - seconds(offset);
  return imap::DateTime::At(at, offset);
}

}  // namespace mime
