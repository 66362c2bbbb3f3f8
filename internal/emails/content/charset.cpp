#include "internal/emails/content/charset.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/textutil.h"
#include "imap/mime/mime.h"

namespace emails {

namespace {

constexpr std::string_view kUTF8 = "UTF-8";
constexpr std::string_view kWindows1252 = "WINDOWS-1252";
// What a text part without a charset parameter is reported to declare
// (RFC 2045's default; Dovecot's BODYSTRUCTURE says so for every such
// part): it says nothing about the 8-bit bytes a part holds.
constexpr std::string_view kASCII = "US-ASCII";

// Labels glibc's iconv does not know, or knows as a narrower charset than
// the one senders fill them from. The rest go to iconv as they stand.
struct Alias {
  std::string_view label;
  std::string_view name;
};
constexpr Alias kAliases[] = {
    {"utf-8", kUTF8}, {"utf8", kUTF8}, {"unicode-1-1-utf-8", kUTF8}, {"unicode20utf8", kUTF8},
    {"us-ascii", kASCII}, {"ascii", kASCII}, {"ansi_x3.4-1968", kASCII}, {"iso646-us", kASCII},
    // Mail declared ISO-8859-1 by Windows mailers carries windows-1252
    // quotes and dashes in 0x80-0x9F.
    {"iso-8859-1", kWindows1252}, {"iso8859-1", kWindows1252}, {"iso_8859-1", kWindows1252},
    {"iso88591", kWindows1252}, {"iso_8859-1:1987", kWindows1252}, {"latin1", kWindows1252}, {"l1", kWindows1252},
    {"cp819", kWindows1252}, {"ibm819", kWindows1252}, {"csisolatin1", kWindows1252}, {"iso-ir-100", kWindows1252},
    {"cp1252", kWindows1252}, {"windows-1252", kWindows1252},
    // NEC and IBM rows (circled numbers, Roman numerals) come in any Shift_JIS mail from Windows.
    {"shift_jis", "WINDOWS-31J"}, {"shift-jis", "WINDOWS-31J"}, {"sjis", "WINDOWS-31J"}, {"ms_kanji", "WINDOWS-31J"},
    {"csshiftjis", "WINDOWS-31J"}, {"windows-31j", "WINDOWS-31J"}, {"ms932", "WINDOWS-31J"}, {"cp932", "WINDOWS-31J"},
    // glibc's ISO-2022-JP passes the half-width katakana escape through as text.
    {"iso-2022-jp", "ISO-2022-JP-2"}, {"csiso2022jp", "ISO-2022-JP-2"},
    {"gb2312", "GB18030"}, {"gbk", "GB18030"}, {"gb_2312", "GB18030"}, {"gb_2312-80", "GB18030"},
    {"csgb2312", "GB18030"}, {"cp936", "GB18030"}, {"ms936", "GB18030"}, {"windows-936", "GB18030"},
    {"chinese", "GB18030"}, {"iso-ir-58", "GB18030"}, {"csiso58gb231280", "GB18030"}, {"euc-cn", "GB18030"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"}, {"big5-hkscs", "BIG5-HKSCS"}, {"cn-big5", "BIG5-HKSCS"}, {"csbig5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"euc-kr", "CP949"}, {"cseuckr", "CP949"}, {"ks_c_5601-1987", "CP949"}, {"ks_c_5601-1989", "CP949"},
    {"ksc5601", "CP949"}, {"ksc_5601", "CP949"}, {"korean", "CP949"}, {"iso-ir-149", "CP949"},
    {"csksc56011987", "CP949"}, {"windows-949", "CP949"}, {"cp949", "CP949"}, {"uhc", "CP949"},
};

bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A label is a token: anything else (a path, "//" suffixes) never reaches iconv.
bool IsLabel(std::string_view s) {
  return !s.empty() && s.size() <= 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                  c == ':' || c == '+';
         });
}

std::string ResolveLabel(const std::string& label) {
  for (const Alias& a : kAliases) {
    if (a.label == label) return std::string(a.name);
  }
  if (mime::ToUTF8Lossy(label, "")) return label;
  // "x-sjis", "x-euc-jp", "x-gbk", "x-mac-cyrillic": private names of real charsets.
  if (label.starts_with("x-")) return ResolveLabel(label.substr(2));
  return "";
}

// ---- the pre-scan of an HTML document's bytes -----------------------------

struct Attr {
  std::string name;
  std::string_view value;
  size_t valueAt = 0;
};

// Reads the attribute at i; false at the end of the tag (i is then at its
// ">") or of the input.
bool GetAttr(std::string_view h, size_t& i, Attr& a) {
  const size_t n = h.size();
  while (i < n && (IsHTMLSpace(h[i]) || h[i] == '/')) i++;
  if (i >= n || h[i] == '>') return false;
  a.name.clear();
  a.value = {};
  a.valueAt = i;
  for (;; i++) {
    if (i >= n) return false;
    const char c = h[i];
    if (c == '=' && !a.name.empty()) break;
    if (IsHTMLSpace(c)) {
      while (i < n && IsHTMLSpace(h[i])) i++;
      if (i >= n || h[i] != '=') return i < n;
      break;
    }
    if (c == '/' || c == '>') return true;
    a.name.push_back(textutil::ToLowerASCII(c));
  }
  i++;  // past "="
  while (i < n && IsHTMLSpace(h[i])) i++;
  if (i >= n) return false;
  if (h[i] == '"' || h[i] == '\'') {
    const size_t end = h.find(h[i], i + 1);
    if (end == std::string_view::npos) {
      i = n;
      return false;
    }
    a.valueAt = i + 1;
    a.value = h.substr(i + 1, end - i - 1);
    i = end + 1;
    return true;
  }
  if (h[i] == '>') return true;
  a.valueAt = i;
  while (i < n && !IsHTMLSpace(h[i]) && h[i] != '>') i++;
  a.value = h.substr(a.valueAt, i - a.valueAt);
  return true;
}

// The charset of a Content-Type value ("text/html; charset=koi8-r"): its
// offset in content and length, none without one.
std::optional<std::pair<size_t, size_t>> CharsetInContent(std::string_view content) {
  const std::string lower = textutil::ToLowerASCII(content);
  for (size_t pos = 0;;) {
    const size_t at = lower.find("charset", pos);
    if (at == std::string::npos) return std::nullopt;
    pos = at + 7;
    while (pos < content.size() && IsHTMLSpace(content[pos])) pos++;
    if (pos >= content.size() || content[pos] != '=') continue;
    pos++;
    while (pos < content.size() && IsHTMLSpace(content[pos])) pos++;
    if (pos >= content.size()) return std::nullopt;
    if (content[pos] == '"' || content[pos] == '\'') {
      const size_t end = content.find(content[pos], pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::pair{pos + 1, end - pos - 1};
    }
    size_t end = pos;
    while (end < content.size() && !IsHTMLSpace(content[end]) && content[end] != ';') end++;
    return std::pair{pos, end - pos};
  }
}

// Calls each(label, offset, length) for the charset declaration of every
// <meta> element, in document order, until it returns true.
void ForEachMetaCharset(std::string_view h, const std::function<bool(std::string_view, size_t, size_t)>& each) {
  const size_t n = h.size();
  auto startsWithFold = [&](size_t i, std::string_view w) {
    return i + w.size() <= n && textutil::EqualFoldASCII(h.substr(i, w.size()), w);
  };
  for (size_t i = 0; i < n;) {
    if (h[i] != '<') {
      const size_t next = h.find('<', i);
      if (next == std::string_view::npos) return;
      i = next;
      continue;
    }
    if (h.substr(i).starts_with("<!--")) {
      const size_t end = h.find("-->", i + 2);
      if (end == std::string_view::npos) return;
      i = end + 3;
      continue;
    }
    if (startsWithFold(i, "<meta") && i + 5 < n && (IsHTMLSpace(h[i + 5]) || h[i + 5] == '/')) {
      i += 5;
      std::set<std::string> seen;
      bool pragma = false;
      std::optional<bool> needPragma;
      std::optional<std::pair<size_t, size_t>> charset;
      Attr a;
      while (GetAttr(h, i, a)) {
        if (!seen.insert(a.name).second) continue;
        if (a.name == "http-equiv") {
          pragma = textutil::EqualFoldASCII(a.value, "content-type");
        } else if (a.name == "content" && !charset) {
          if (auto in = CharsetInContent(a.value)) {
            charset = std::pair{a.valueAt + in->first, in->second};
            needPragma = true;
          }
        } else if (a.name == "charset" && !charset) {
          charset = std::pair{a.valueAt, a.value.size()};
          needPragma = false;
        }
      }
      // An empty label declares nothing (and there is nothing to rewrite).
      if (charset && charset->second > 0 && needPragma && (!*needPragma || pragma)) {
        if (each(h.substr(charset->first, charset->second), charset->first, charset->second)) return;
      }
      continue;
    }
    if (i + 1 < n && (IsAlpha(h[i + 1]) || (h[i + 1] == '/' && i + 2 < n && IsAlpha(h[i + 2])))) {
      while (i < n && !IsHTMLSpace(h[i]) && h[i] != '>') i++;
      Attr a;
      while (GetAttr(h, i, a)) {
      }
      i++;
      continue;
    }
    if (i + 1 < n && (h[i + 1] == '!' || h[i + 1] == '/' || h[i + 1] == '?')) {
      const size_t end = h.find('>', i + 1);
      if (end == std::string_view::npos) return;
      i = end + 1;
      continue;
    }
    i++;
  }
}

// Whether bytes read as UTF-8 are UTF-8: nothing invalid, and a character
// cut at the end (an excerpt's bytes stop anywhere) only after other
// non-ASCII UTF-8: a lone "\xe9" ending "caf\xe9" is windows-1252.
bool IsUTF8(std::string_view bytes, const mime::LossyText& read) {
  if (read.replaced > 0) return false;
  if (!read.cutShort) return true;
  size_t lead = bytes.size();
  while (lead > 0 && bytes.size() - lead < 4 && (uint8_t(bytes[lead - 1]) & 0xC0) == 0x80) lead--;
  if (lead > 0) lead--;  // the lead byte of the cut character
  return std::any_of(bytes.begin(), bytes.begin() + ptrdiff_t(lead), [](char c) { return uint8_t(c) >= 0x80; });
}

// Unknown labels are logged once each; a flood of made-up ones stops being
// remembered (and logged) at the cap.
void LogUnknownOnce(const util::Ctx& ctx, std::string_view label) {
  static std::mutex mu;
  static std::set<std::string> logged;
  constexpr size_t kMaxRemembered = 256;
  std::string shown(label.substr(0, 64));
  {
    std::lock_guard lock(mu);
    if (logged.size() >= kMaxRemembered || !logged.insert(shown).second) return;
  }
  ctx.Log().Warn().Str("charset", shown).Msg("Unknown charset, reading the text as UTF-8 or windows-1252");
}

}  // namespace

std::string charsetConverterName(std::string_view label) {
  auto trim = [](char c) { return IsHTMLSpace(c) || c == '"' || c == '\''; };
  while (!label.empty() && trim(label.front())) label.remove_prefix(1);
  while (!label.empty() && trim(label.back())) label.remove_suffix(1);
  std::string key = textutil::ToLowerASCII(label);
  // RFC 2231 allows a language after the charset: "iso-8859-1*de".
  if (auto star = key.find('*'); star != std::string::npos) key.resize(star);
  if (!IsLabel(key)) return "";
  return ResolveLabel(key);
}

std::string htmlDeclaredCharset(std::string_view html) {
  std::string found;
  ForEachMetaCharset(html, [&](std::string_view label, size_t, size_t) {
    found = charsetConverterName(label);
    // A document whose <meta> could be read as ASCII is no UTF-16 one.
    if (textutil::ToLowerASCII(found).starts_with("utf-16")) found = kUTF8;
    return !found.empty();
  });
  return found;
}

std::string htmlDeclaringUTF8(std::string html) {
  std::vector<std::pair<size_t, size_t>> rewrite;
  ForEachMetaCharset(html, [&](std::string_view label, size_t at, size_t len) {
    if (charsetConverterName(label) != kUTF8) rewrite.emplace_back(at, len);
    return false;
  });
  for (auto it = rewrite.rbegin(); it != rewrite.rend(); ++it) html.replace(it->first, it->second, "utf-8");
  return html;
}

std::string textToUTF8(const util::Ctx& ctx, const types::BodyPart& part, std::string bytes) {
  const bool html = part.Type == "text/html";
  std::string name;
  if (part.Charset && !part.Charset->empty()) {
    name = charsetConverterName(*part.Charset);
    if (name.empty()) LogUnknownOnce(ctx, *part.Charset);
  }
  if (name == kASCII) name.clear();
  if (name.empty() && html) name = htmlDeclaredCharset(bytes);
  if (name == kASCII) name.clear();

  std::optional<mime::LossyText> text;
  if (!name.empty()) {
    if (auto r = mime::ToUTF8Lossy(name, bytes)) text = std::move(*r);
  }
  if (!text) {
    // No declaration to go by: what is valid UTF-8 is UTF-8, anything else
    // is in the charset most undeclared 8-bit mail is in.
    auto utf8 = mime::ToUTF8Lossy(kUTF8, bytes);
    if (utf8 && IsUTF8(bytes, *utf8)) {
      text = std::move(*utf8);
    } else if (auto r = mime::ToUTF8Lossy(kWindows1252, bytes)) {
      text = std::move(*r);
    }
  }
  if (!text) return bytes;  // unreachable: iconv always knows these two
  return html ? htmlDeclaringUTF8(std::move(text->text)) : std::move(text->text);
}

}  // namespace emails
