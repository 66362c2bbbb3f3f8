// Header-text decoding shared by the IMAP library and the application: RFC
// 2047 encoded words (with charset conversion through iconv) and RFC 5322
// dates. This is the one encoded-word decoder of the code base.
#pragma once

#include <string>
#include <string_view>

#include "imap/imap.h"
#include "core/error.h"

namespace mime {

// Decodes RFC 2047 encoded words ("=?charset?B|Q?text?=").
class WordDecoder {
 public:
  // Decodes every encoded word of a header value. Words that are not well
  // formed (bad syntax, bad base64 or quoted-printable, unknown encoding)
  // stay as they are; blanks between two encoded words are dropped. An
  // unknown charset or bytes invalid in their charset fail the whole text.
  util::Result<std::string> DecodeHeader(std::string_view header) const;
  // Decodes one whole encoded word; anything else is an error.
  util::Result<std::string> Decode(std::string_view word) const;
};

// Converts text in the named charset to UTF-8. UTF-8, US-ASCII and
// ISO-8859-1 are built in; other charsets go through glibc's iconv, whose
// converters are cached. Fails for an unknown charset ("mime: unhandled
// charset %q") and for bytes the charset does not allow.
util::Result<std::string> ToUTF8(std::string_view charset, std::string_view text);

// Text in the named charset, read as UTF-8 whatever its bytes (a body, not
// a header: nothing of it may be lost). Every byte the charset does not map
// becomes U+FFFD and is counted in replaced; an incomplete character at the
// end (a part cut short) becomes one U+FFFD and sets cutShort. UTF-8 itself
// is read the same way, so the result is always valid UTF-8. Fails only for
// a charset iconv does not know ("mime: unhandled charset %q").
struct LossyText {
  std::string text;
  size_t replaced = 0;
  bool cutShort = false;
};
util::Result<LossyText> ToUTF8Lossy(std::string_view charset, std::string_view text);

// Folds the RFC 2231 forms of each parameter into its plain key: "name*"
// (charset'language'percent-encoded) and the continuations "name*0",
// "name*1*", ... joined in order up to the first missing section. The
// decoded value replaces the plain one (mailers write the plain form as a
// fallback for readers without RFC 2231) and the starred keys are removed.
// Bytes a charset does not map, or an unknown charset, become U+FFFD: a
// file name is never dropped for them.
void FoldExtendedParams(imap::Params& params);

// Parses an RFC 5322 date (with the obsolete forms: two-digit years, zone
// names such as GMT or PDT, comments such as "(PDT)", seconds omitted).
util::Result<imap::DateTime> ParseDate(std::string_view text);

}  // namespace mime
