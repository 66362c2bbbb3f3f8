/*
 * Finds two kinds of text that cost layout far more than their length. CapCombiningMarks drops
 * combining marks past the cap in one run, and copies s only when something is dropped. BidiRuns
 * counts direction runs and prices them, and it can be fed any number of pieces in order. Both
 * walk UTF-8 with Decode, test ASCII by its byte, and step over bytes that are not UTF-8 one at a
 * time.
 */
#include "internal/emails/content/text_bounds.h"

#include <glib.h>

namespace emails {
namespace {

// The code point at s[i] (not ASCII) and its length; length 0 for bytes
// that are not UTF-8.
std::pair<char32_t, size_t> Decode(std::string_view s, size_t i) {
  const gunichar c = g_utf8_get_char_validated(s.data() + i, gssize(s.size() - i));
  // GLib returns -1 for an invalid sequence and -2 for one cut off at the end of s; either makes
  // the caller skip one byte.
  if (c == gunichar(-1) || c == gunichar(-2)) return {0, 0};
  return {char32_t(c), size_t(g_utf8_skip[uint8_t(s[i])])};
}

bool IsMark(char32_t c) { return g_unichar_ismark(gunichar(c)); }

}  // namespace

std::optional<std::string> CapCombiningMarks(std::string_view s) {
  std::optional<std::string> out;
  size_t run = 0;
  size_t copied = 0;  // s[copied, i) still to be copied into out
  for (size_t i = 0; i < s.size();) {
    // ASCII is never a mark, so it ends the run without being decoded.
    if (uint8_t(s[i]) < 0x80) {
      run = 0;
      ++i;
      continue;
    }
    const auto [c, len] = Decode(s, i);
    if (len == 0) {
      run = 0;
      ++i;
      continue;
    }
    if (!IsMark(c)) {
      run = 0;
    } else if (++run > kMaxCombiningMarks) {
      if (!out) {
        out.emplace();
        out->reserve(s.size());
      }
      out->append(s.substr(copied, i - copied));
      copied = i + len;
    }
    i += len;
  }
  if (out) out->append(s.substr(copied));
  return out;
}

void BidiRuns::Run() {
  ++runs_;
  // A run costs 1 plus the runs since the last break, so n runs with no break cost n + n(n-1)/2:
  // 200 runs cost 20100.
  cost_ += 1 + since_break_;
  ++since_break_;
}

void BidiRuns::Take(char32_t c) {
  // Blanks are breaks only outside preformatted text. A break keeps last_, so the same direction
  // after it begins no new run.
  if (c == '\n' || (!pre_ && (c == ' ' || c == '\t'))) {
    since_break_ = 0;
    return;
  }
  // Explicit marks, embeddings, overrides and isolates: each a run.
  if (c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
    // last_ returns to None, so the next strong letter begins a run of its own whatever its
    // direction.
    Run();
    last_ = None;
    return;
  }
  Dir d;
  if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
      (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF)) {
    // Hebrew, Arabic, Syriac, Thaana, N'Ko and their presentation forms;
    // the historic right-to-left scripts.
    if (!g_unichar_isalpha(gunichar(c))) return;
    d = RTL;
  } else if (g_unichar_isalpha(gunichar(c))) {
    d = LTR;
  } else {
    return;
  }
  if (d != last_) Run();
  last_ = d;
}

// cost_ cannot pass UINT64_MAX, so Feed always takes all of s.
void BidiRuns::Feed(std::string_view s) { FeedUpTo(s, UINT64_MAX); }

// Each code point is taken against a snapshot. If it pushes cost_ past max, the snapshot is
// restored and that code point's offset is returned, so the state never holds a cost over max.
// ASCII bytes other than letters and blanks never reach Take.
size_t BidiRuns::FeedUpTo(std::string_view s, uint64_t max) {
  for (size_t i = 0; i < s.size();) {
    const BidiRuns before = *this;
    size_t len = 1;
    const uint8_t b = uint8_t(s[i]);
    if (b < 0x80) {
      if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') {
        Take(b);
      } else if (b == ' ' || b == '\t' || b == '\n') {
        Take(b);
      }
    } else {
      auto [c, n] = Decode(s, i);
      if (n != 0) {
        Take(c);
        len = n;
      }
    }
    if (cost_ > max) {
      *this = before;
      return i;
    }
    i += len;
  }
  return s.size();
}

}  // namespace emails
