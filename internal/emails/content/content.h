// Preparing fetched body parts for the page: decoding, excerpts and the
// choice between trusted HTML made here and untrusted data passed on. This
// is the package state built before start-up (the sanitiser policies and
// the Markdown converter) and the pure steps the folder code calls; it does
// no network I/O.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/emails/content/markdown.h"
#include "internal/emails/content/sanitize.h"
#include "internal/types/email.h"
#include "core/ctx.h"
#include "core/error.h"

namespace emails {

// A body part with its bytes: raw (still transfer-encoded) as fetched, or
// decoded. The bytes never go to JSON.
struct fetchedBodyPart : types::BodyPart {
  std::string Bytes;
  // Set by FetchEmailPartData when Bytes could not be decoded whole.
  util::Error DecodeErr{};
};

// A body part prepared for the page. Trusted is true only when this program
// produced Data itself (sanitised HTML, or HTML rendered from Markdown):
// only then may the page show it without isolation.
struct BodyPartResp : fetchedBodyPart {
  std::string Data;
  bool Trusted = false;
  // Data is the source shown because the sanitiser ran out of time: on a
  // busy machine, not for what the part is. Such a verdict is not cached,
  // so the next opening tries again. Never sent to the page.
  bool OverTime = false;
};
constexpr auto JSONFields(std::type_identity<BodyPartResp>) {
  using namespace types::jsonfield;
  using C = BodyPartResp;
  return Fields_("BodyPartResp", F("partID", &C::PartID), F("partStr", &C::PartStr), F("type", &C::Type),
                 F("encoding", &C::Encoding), F("size", &C::Size), F("contentID", &C::ContentID),
                 F("description", &C::Description), F("data", &C::Data), F("trusted", &C::Trusted));
}

// Strips every tag for the excerpt (see HTMLPolicy::StripTags).
extern const HTMLPolicy excerptPolicy;
// The policy for HTML fragments shown as trusted (see HTMLPolicy::UserContent).
extern const HTMLPolicy htmlPolicy;
// Renders plain-text bodies (see MarkdownConverter).
extern const MarkdownConverter markdownConverter;

// The version of what makeBodyPartResp makes of a part. Prepared parts are
// cached under it and prepared again under any other: raise it with every
// change to what the sanitiser keeps, its limits, the document test, the
// Markdown converter's output or how text is read (3: by its charset; 4:
// preformatted text bound by its markup and pieces, a br ending a pre's line).
inline constexpr int64_t kPreparationRules = 4;

// Whether makeBodyPartResp's result for a part of this media type is worth
// caching: text is parsed and rewritten, anything else only re-encoded.
inline bool preparedIsCached(std::string_view type) { return type == "text/html" || type == "text/plain"; }

// At most this many undecodable parts are kept in a failed-decodes
// directory; the oldest go first.
inline constexpr size_t kMaxFailedDecodes = 100;

// Chooses the parts of a record whose Parts are filled: PartText is the
// last text/plain part and PartHTML the last text/html part in walk order
// of those not in attachments (PartStr of the parts that are attached files:
// a text file attached to a message is not its body). When no text or HTML
// part is left, the same choice among the attached ones: a message whose
// only text is an attached file shows it. PartDisplay is the HTML part,
// unless there is a text part too and the HTML part is less than three times
// its size (then the HTML adds little beyond the text); with one of them it
// is that one.
void chooseParts(types::Email& email, const std::set<std::string>& attachments = {});

// The part fetched for the excerpt: the last text/plain part, else the last
// text/html part, of those not in attachments (as for chooseParts: a text
// file attached to an HTML-only message is not its body). When every text
// part is attached, the same choice among them: a message whose only text is
// an attached file is excerpted from it.
// Not necessarily the display part; none for a message with neither.
std::optional<types::BodyPart> excerptPart(const types::Email& email, const std::set<std::string>& attachments = {});

// The part's bytes decoded from its transfer encoding (7bit, 8bit, base64,
// quoted-printable; case-insensitive). Never fails: on a fault it logs,
// writes the raw bytes to failedDecodesDir unless that is empty, and returns
// what was decoded before the fault (nothing for an unknown encoding).
// When failed is given, the fault is also stored there (a download must not
// pass a truncated part off as whole).
std::string decodePart(const util::Ctx& ctx, const fetchedBodyPart& part, const std::string& failedDecodesDir,
                       util::Error* failed = nullptr);

// The excerpt of a part fetched for it: decoded, read as UTF-8 by its
// charset (textToUTF8), stripped of all markup, then cut down (see Excerpt).
std::string excerptOfPart(const util::Ctx& ctx, const fetchedBodyPart& part, const std::string& failedDecodesDir);

// Text shown as it is, escaped, where formatting it would cost the page too
// much: in pre elements of class "message-text" of at most kTextChunkLines
// lines and kTextChunkBytes each, a line past kFreeLineBytes cut into
// pieces, as much of it as kMaxTextMarkupBytes of markup and kMaxTextPieces
// pieces hold (with a line saying so when that is not all). The page lays each piece out only when
// it nears the view (content-visibility), and no line is longer than one the
// layout bound lets pass, so the cost of showing it grows with what is in
// view and with the markup it parses, not with the text's length. `refused`
// names what could not be shown formatted ("HTML"), with a line saying so;
// empty for plain text.
std::string preformattedText(std::string_view text, std::string_view refused = {});
// The pieces' markup, escapes and tags included: the page parses that, not
// the text (4 MB of "<" is 16 MB of "&lt;"). The sanitiser's own bound on
// HTML, so 4 MB of plain text still shows whole.
inline constexpr size_t kMaxTextMarkupBytes = size_t(4) << 20;
// Each piece is a box the engines lay out and watch for nearing the view,
// in time that grows with their number: a 4 MB log makes 491 pieces, one
// 4 MB line 1,954, which WebKitGTK laid out in three to four times the log's
// time.
inline constexpr size_t kMaxTextPieces = 1000;
// The byte bound decides for all but very short lines: 500,000 lines of a
// few bytes in pieces of 100 lines held both engines over half a second.
inline constexpr size_t kTextChunkLines = 1000;
inline constexpr size_t kTextChunkBytes = size_t(8) << 10;

// The part as the page shows it, text read as UTF-8 by its charset first
// (textToUTF8; other parts keep their bytes): an HTML fragment sanitised and
// trusted, a whole HTML document passed on untrusted, HTML too complex to
// sanitise or to lay out replaced by its source as preformattedText
// (trusted), plain text rendered from Markdown and trusted (text past the
// converter's bounds shown as preformattedText; passed on untrusted when conversion fails),
// anything else base64 without padding and untrusted. Runs of combining
// marks in text and HTML are cut to kMaxCombiningMarks first. The response
// embeds the part it was given. failedDecodesDir as for decodePart; HTML is
// sanitised within limits.
BodyPartResp makeBodyPartResp(const util::Ctx& ctx, fetchedBodyPart part, const std::string& failedDecodesDir,
                              const HTMLPolicy::ParseLimits& limits = {});

}  // namespace emails
