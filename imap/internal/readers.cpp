/*
 * Reads values that several response parsers share off an imapwire::Decoder: flags, flag lists,
 * mailbox attributes, capability names and quoted date-times. Flags and attributes are mapped to
 * their canonical spelling through the fixed tables kFlags and kMailboxAttrs. ParseDateTime parses
 * the text of a date-time on its own, and DecodeDateTime and ExpectDateTime first read the quoted
 * string, differing only when none is present. The list readers stop at kMaxListItems entries, so
 * a long list of tiny items cannot grow memory without bound.
 */
#include "imap/internal/readers.h"

#include <chrono>
#include <string>

#include "core/textutil.h"

namespace imap::internal {

namespace {

// A handful of names: a scan that mostly stops at the length beats hashing.
constexpr std::string_view kFlags[] = {FlagSeen,      FlagAnswered, FlagFlagged, FlagDeleted,
                                       FlagDraft,     FlagForwarded, FlagMDNSent, FlagJunk,
                                       FlagNotJunk,   FlagPhishing, FlagImportant};

// The canonical mailbox attribute spellings, scanned linearly by Canonical just as kFlags is.
constexpr std::string_view kMailboxAttrs[] = {
    MailboxAttrNonExistent, MailboxAttrNoInferiors, MailboxAttrNoSelect, MailboxAttrHasChildren,
    MailboxAttrHasNoChildren, MailboxAttrMarked, MailboxAttrUnmarked, MailboxAttrSubscribed,
    MailboxAttrRemote, MailboxAttrAll, MailboxAttrArchive, MailboxAttrDrafts,
    MailboxAttrFlagged, MailboxAttrJunk, MailboxAttrSent, MailboxAttrTrash,
    MailboxAttrImportant};

// s in its canonical spelling; usually spelled so already, and then kept
// without a copy.
template <size_t N>
std::string Canonical(const std::string_view (&names)[N], std::string s) {
  // Servers mostly send the canonical spelling: no case folding then.
  for (std::string_view n : names) {
    // On an exact match, s is returned as it came in, with no case folding or copying.
    if (n == s) return s;
  }
  // The second pass ignores ASCII case, and the first match replaces s with the table spelling:
  // "\SEEN" becomes "\Seen". Without a match, s comes back unchanged.
  for (std::string_view n : names) {
    if (textutil::EqualFoldASCII(n, s)) {
      if (n != s) s = n;
      break;
    }
  }
  return s;
}

// Reads exactly n digits at s[*i].
bool FixedDigits(std::string_view s, size_t* i, int n, int* out) {
  int v = 0;
  for (int k = 0; k < n; ++k) {
    if (*i >= s.size() || s[*i] < '0' || s[*i] > '9') return false;
    v = v * 10 + (s[(*i)++] - '0');
  }
  *out = v;
  return true;
}

// Consumes the single character c at s[*i], or fails without moving.
bool Lit(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

util::Error DateErr(std::string_view text, std::string_view why) {
  return util::Error::Format("bad date-time {}: {}", util::Quote(text), why);
}

}  // namespace

// Flags not in kFlags, such as keywords and "\Recent", are returned in their original spelling.
Flag CanonicalFlag(std::string_view flag) { return Canonical(kFlags, std::string(flag)); }

MailboxAttr CanonicalMailboxAttr(std::string_view attr) { return Canonical(kMailboxAttrs, std::string(attr)); }

util::Result<DateTime> ParseDateTime(std::string_view s) {
  using namespace std::chrono;
  size_t i = 0;
  // Day: one or two digits, a blank allowed in place of the tens digit.
  if (i < s.size() && s[i] == ' ') ++i;
  int day = 0;
  size_t start = i;
  while (i < s.size() && i - start < 2 && s[i] >= '0' && s[i] <= '9') day = day * 10 + (s[i++] - '0');
  if (i == start) return util::Fail(DateErr(s, "bad day"));
  // At least three characters must remain for the month name.
  if (!Lit(s, &i, '-') || i + 3 > s.size()) return util::Fail(DateErr(s, "bad month"));
  std::string mon = textutil::ToLowerASCII(s.substr(i, 3));
  i += 3;
  unsigned month = 0;
  // The name is compared in lower case, so "Mar", "MAR" and "mar" all give 3.
  for (unsigned m = 0; m < 12; ++m) {
    if (mon == kMonths[m]) month = m + 1;
  }
  if (month == 0) return util::Fail(DateErr(s, "bad month"));
  int y, hh, mm, ss, zh, zm;
  // The year takes exactly four digits, so "24" fails.
  if (!Lit(s, &i, '-') || !FixedDigits(s, &i, 4, &y)) return util::Fail(DateErr(s, "bad year"));
  if (!Lit(s, &i, ' ') || !FixedDigits(s, &i, 2, &hh) || !Lit(s, &i, ':') || !FixedDigits(s, &i, 2, &mm) ||
      !Lit(s, &i, ':') || !FixedDigits(s, &i, 2, &ss)) {
    return util::Fail(DateErr(s, "bad time"));
  }
  if (!Lit(s, &i, ' ') || i >= s.size() || (s[i] != '+' && s[i] != '-')) return util::Fail(DateErr(s, "bad zone"));
  int sign = s[i++] == '-' ? -1 : 1;
  // The zone minutes must be below 60, while the zone hours take any two digits.
  if (!FixedDigits(s, &i, 2, &zh) || !FixedDigits(s, &i, 2, &zm) || zm > 59) return util::Fail(DateErr(s, "bad zone"));
  if (i != s.size()) return util::Fail(DateErr(s, "extra text"));
  year_month_day ymd{year(y), std::chrono::month(month), std::chrono::day(unsigned(day))};
  // ok() catches days past the end of the month, such as 31 February, and 29 February is accepted
  // only in leap years.
  if (!ymd.ok()) return util::Fail(DateErr(s, "day out of range"));
  // The hour, minute and second are range-checked only here, after the whole text has been parsed,
  // so 24:00:00 fails with "time out of range".
  if (hh > 23 || mm > 59 || ss > 59) return util::Fail(DateErr(s, "time out of range"));
  // Nanosecond instants span the years 1678 to 2261.
  if (y < 1678 || y > 2261) return util::Fail(DateErr(s, "year out of range"));
  // Example: "+0530" gives 5*3600 + 30*60 = 19800 seconds. Subtracting it turns the local 23:59:59
  // into 18:29:59 UTC.
  int offset = sign * (zh * 3600 + zm * 60);
  sys_time<nanoseconds> t = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) - seconds(offset);
  return DateTime::At(t, offset);
}

util::Result<DateTime> DecodeDateTime(imapwire::Decoder& dec) {
  std::string text;
  // Quoted returns false both when it fails and when no quoted string is next. In the latter case
  // nothing is consumed and the result is the zero DateTime.
  if (!dec.Quoted(&text)) {
    // A failed read is recorded by the decoder; otherwise nothing was there.
    if (dec.Err()) return util::Fail(dec.Err());
    return DateTime{};
  }
  auto t = ParseDateTime(text);
  if (!t) return util::Fail(util::Error::Wrap(t.error(), "in date-time"));
  return t;
}

util::Result<DateTime> ExpectDateTime(imapwire::Decoder& dec) {
  std::string text;
  if (!dec.Quoted(&text)) {
    // Expect(false, ...) records the error "expected date-time" against the next byte.
    dec.Expect(false, "date-time");
    return util::Fail(dec.Err());
  }
  auto t = ParseDateTime(text);
  if (!t) return util::Fail(util::Error::Wrap(t.error(), "in date-time"));
  return t;
}

util::Result<Flag> ExpectFlag(imapwire::Decoder& dec) {
  // The backslash is consumed on its own. "\*" is the wildcard. Otherwise the atom after it is
  // read and the backslash is put back in front, so "\SEEN" becomes "\Seen" after Canonical.
  bool backslash = dec.Special('\\');
  if (backslash && dec.Special('*')) return Flag(FlagWildcard);
  std::string atom;
  if (!dec.ExpectAtom(&atom)) return util::Fail(util::Error::Wrap(dec.Err(), "in flag"));
  if (backslash) atom.insert(atom.begin(), '\\');
  return Canonical(kFlags, std::move(atom));
}

util::Result<std::vector<Flag>> ExpectFlagList(imapwire::Decoder& dec) {
  std::vector<Flag> flags;
  auto st = dec.ExpectList([&]() -> util::Status {
    // Some servers put a blank right after "(".
    while (dec.Special(' ')) {
    }
    // The limit is checked before reading, so at most kMaxListItems flags are kept and one more
    // item fails the list.
    if (flags.size() == kMaxListItems) return util::Failf("more than {} flags", kMaxListItems);
    auto f = ExpectFlag(dec);
    if (!f) return util::Fail(f.error());
    flags.push_back(std::move(*f));
    return {};
  });
  if (!st) return util::Fail(st.error());
  return flags;
}

util::Result<MailboxAttr> ExpectMailboxAttr(imapwire::Decoder& dec) {
  auto f = ExpectFlag(dec);
  if (!f) return util::Fail(f.error());
  // The attribute is read as a flag, so it is first canonicalized against kFlags, then again
  // against kMailboxAttrs.
  return CanonicalMailboxAttr(*f);
}

util::Result<std::vector<MailboxAttr>> ExpectMailboxAttrList(imapwire::Decoder& dec) {
  std::vector<MailboxAttr> attrs;
  auto st = dec.ExpectList([&]() -> util::Status {
    if (attrs.size() == kMaxListItems) return util::Failf("more than {} attributes", kMaxListItems);
    auto a = ExpectMailboxAttr(dec);
    if (!a) return util::Fail(a.error());
    attrs.push_back(std::move(*a));
    return {};
  });
  if (!st) return util::Fail(st.error());
  return attrs;
}

util::Result<Cap> ExpectCap(imapwire::Decoder& dec) {
  std::string atom;
  if (!dec.ExpectAtom(&atom)) return util::Fail(dec.Err());
  // Capabilities are matched without regard to case. Only the two IMAP4rev names keep their mixed
  // spelling, and every other name comes back upper-case, so "literal+" becomes "LITERAL+".
  std::string upper = textutil::ToUpperASCII(atom);
  if (upper == "IMAP4REV1") return Cap("IMAP4rev1");
  if (upper == "IMAP4REV2") return Cap("IMAP4rev2");
  return upper;
}

}  // namespace imap::internal
