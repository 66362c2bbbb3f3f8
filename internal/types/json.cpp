/*
 * Implements the non-template parts of the JSON codec. The scalar decoders leave the field alone
 * on null and throw DecodeError with the field's path when the type does not match. DecodeJSON
 * catches that error and turns it into an error value. The file also has the RFC 3339 date
 * formatter and parser, which FormatRFC3339Nano and ParseRFC3339 pair both ways, with the zero
 * date as a fixed special case, plus helpers that dump and parse JSON text.
 */
#include "internal/types/json.h"

#include <limits>

#include <fmt/format.h>

namespace types {

namespace jsoncodec {

std::string_view KindName(const JSON& j) {
  switch (j.type()) {
    case JSON::value_t::null: return "null";
    case JSON::value_t::string: return "string";
    case JSON::value_t::boolean: return "bool";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float: return "number";
    case JSON::value_t::array: return "array";
    case JSON::value_t::object: return "object";
    default: return "value";
  }
}

// The path names the record and field, such as "FolderError.accountName". Numbers also show their
// value, so a float reads as "number 1.5".
void Mismatch(const JSON& j, std::string_view path, std::string_view want) {
  std::string got(KindName(j));
  if (j.is_number()) got.append(" ").append(j.dump());
  throw DecodeError{fmt::format("json: cannot unmarshal {} into {} of type {}", got, path, want)};
}

void Decode(const JSON& j, std::string& v, std::string_view path) {
  if (j.is_null()) return;
  if (!j.is_string()) Mismatch(j, path, "string");
  v = j.get_ref<const std::string&>();
}

void Decode(const JSON& j, bool& v, std::string_view path) {
  if (j.is_null()) return;
  if (!j.is_boolean()) Mismatch(j, path, "bool");
  v = j.get<bool>();
}

namespace {

// Integers only: 1.5 or 1e3 is not an integer field's value, and neither is
// a number out of the field's range.
template <class Int>
void DecodeInt(const JSON& j, Int& v, std::string_view path, std::string_view want) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    // A value above the target's maximum fails; 5000000000 into a uint32 field ends in Mismatch
    // rather than wrapping around.
    if (u > uint64_t(std::numeric_limits<Int>::max())) Mismatch(j, path, want);
    v = Int(u);
    return;
  }
  if (j.is_number_integer()) {
    auto i = j.get<int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (i < int64_t(std::numeric_limits<Int>::min()) || i > int64_t(std::numeric_limits<Int>::max())) {
        Mismatch(j, path, want);
      }
    } else {
      // A negative value never fits an unsigned type, so -1 into uint32 fails.
      if (i < 0 || uint64_t(i) > uint64_t(std::numeric_limits<Int>::max())) Mismatch(j, path, want);
    }
    v = Int(i);
    return;
  }
  // Floats, strings, arrays and the rest end here, so 1.5 and 1e3 are rejected.
  Mismatch(j, path, want);
}

}  // namespace

void Decode(const JSON& j, int64_t& v, std::string_view path) { DecodeInt(j, v, path, "int64"); }
void Decode(const JSON& j, int& v, std::string_view path) { DecodeInt(j, v, path, "int"); }
void Decode(const JSON& j, uint32_t& v, std::string_view path) { DecodeInt(j, v, path, "uint32"); }

void Decode(const JSON& j, util::Error& v, std::string_view path) {
  // Unlike the other scalars, null clears an error field, so "error": null reads back as no error.
  if (j.is_null()) {
    v = util::Error();
    return;
  }
  if (!j.is_string()) Mismatch(j, path, "error text");
  // Only the text is kept; the decoded error has no cause chain or tags.
  v = util::Error(j.get<std::string>());
}

void Encode(JSON& j, const imap::DateTime& v) { j = FormatRFC3339Nano(v); }

void Decode(const JSON& j, imap::DateTime& v, std::string_view path) {
  if (j.is_null()) return;
  if (!j.is_string()) Mismatch(j, path, "date");
  auto d = ParseRFC3339(j.get_ref<const std::string&>());
  if (!d) throw DecodeError{fmt::format("json: cannot unmarshal {} into {}: {}", j.dump(), path, d.error().Message())};
  v = *d;
}

}  // namespace jsoncodec

namespace {

constexpr std::string_view kZeroDate = "0001-01-01T00:00:00Z";

}  // namespace

std::string FormatRFC3339Nano(const imap::DateTime& d) {
  using namespace std::chrono;
  // The zero date gets a fixed text, and ParseRFC3339 maps that text back to imap::DateTime{}.
  if (d.IsZero()) return std::string(kZeroDate);
  auto local = d.Local();
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  // Trailing zeros are cut: 250000000 ns prints as "250000000" and becomes ".25".
  if (auto ns = hms.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (d.Offset == 0) {
    out += 'Z';
  } else {
    int32_t off = d.Offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The offset is in seconds: 19800 prints as "+05:30" and -3600 as "-01:00".
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
  }
  return out;
}

util::Result<imap::DateTime> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  if (text == kZeroDate) return imap::DateTime{};
  auto bad = [&] { return util::Fail(util::Error(fmt::format("invalid RFC 3339 date {}", util::Quote(text)))); };
  size_t i = 0;
  auto digits = [&](size_t n, int& out) {
    if (i + n > text.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto sep = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int y, mo, da, h, mi, se;
  if (!digits(4, y) || !sep('-') || !digits(2, mo) || !sep('-') || !digits(2, da) || !sep('T') || !digits(2, h) ||
      !sep(':') || !digits(2, mi) || !sep(':') || !digits(2, se)) {
    return bad();
  }
  int64_t nanos = 0;
  if (sep('.')) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    size_t n = i - start;
    if (n == 0 || n > 9) return bad();
    // The fraction is padded to nine digits: ".25" gives n = 2 and nanos = 250000000.
    for (size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < n ? text[start + k] - '0' : 0);
  }
  int32_t offset = 0;
  if (sep('Z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    // The sign is kept apart from the digits, so "-02:30" gives -(2*3600 + 30*60) = -9000.
    if (!digits(2, oh) || !sep(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  // Any text after the offset makes the date invalid.
  if (i != text.size()) return bad();
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(da))};
  // ymd.ok() rejects days that do not exist, such as February 30, and the clock fields are checked
  // by hand.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  // The instant must fit the nanosecond clock (years 1678 to 2261).
  if (y < 1678 || y > 2261) {
    return util::Fail(util::Error(fmt::format("RFC 3339 date {} is out of range", util::Quote(text))));
  }
  sys_days day_point{ymd};
  // Subtracting the offset turns wall time into UTC: 09:30+02:00 becomes 07:30 UTC, and the offset
  // is stored beside the instant.
  auto t = sys_time<nanoseconds>(day_point) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(nanos) -
           seconds(offset);
  return imap::DateTime::At(t, offset);
}

std::string DumpJSON(const JSON& j, int indent) {
  // The replace handler writes invalid UTF-8 as replacement characters instead of throwing.
  return j.dump(indent, ' ', false, JSON::error_handler_t::replace);
}

util::Result<JSON> ParseJSONText(std::string_view text) {
  try {
    return JSON::parse(text);
  } catch (const JSON::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ...";
    // a number beyond double's range is out_of_range.406, not a parse_error.
    std::string_view what = e.what();
    // Removes the bracketed exception id so the message starts at its readable part; text without
    // that shape is used unchanged.
    if (auto close = what.find("] "); what.starts_with('[') && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return util::Fail(util::Error(fmt::format("invalid JSON: {}", what)));
  }
}

}  // namespace types
