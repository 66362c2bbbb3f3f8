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

#include "internal/emails/markdown.h"
#include "internal/emails/sanitize.h"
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
// Where undecodable parts are written; empty: nowhere. Set once by the
// settings service at start-up, before any part is decoded.
extern std::string FailedDecodesDir;

// The version of what makeBodyPartResp makes of a part. Prepared parts are
// cached under it and prepared again under any other: raise it with every
// change to what the sanitiser keeps, its limits, the document test or the
// Markdown converter's output.
inline constexpr int64_t kPreparationRules = 1;

// Whether makeBodyPartResp's result for a part of this media type is worth
// caching: text is parsed and rewritten, anything else only re-encoded.
inline bool preparedIsCached(std::string_view type) { return type == "text/html" || type == "text/plain"; }

// At most this many undecodable parts are kept in FailedDecodesDir; the
// oldest go first.
inline constexpr size_t kMaxFailedDecodes = 100;

// Chooses the parts of a record whose Parts are filled: PartText is the
// last text/plain part and PartHTML the last text/html part in walk order,
// whatever their disposition. PartDisplay is the HTML part, unless there is
// a text part too and the HTML part is less than three times its size (then
// the HTML adds little beyond the text); with one of them it is that one.
void chooseParts(types::Email& email);

// The part fetched for the excerpt: the last text/plain part, else the last
// text/html part, of those not in attachments (PartStr of the parts sent with
// Content-Disposition: attachment: a text file attached to an HTML-only message
// is not its body). Not necessarily the display part; none for a message with
// neither.
std::optional<types::BodyPart> excerptPart(const types::Email& email, const std::set<std::string>& attachments = {});

// The part's bytes decoded from its transfer encoding (7bit, 8bit, base64,
// quoted-printable; case-insensitive). Never fails: on a fault it logs,
// writes the raw bytes to FailedDecodesDir when that is set, and returns
// what was decoded before the fault (nothing for an unknown encoding).
// When failed is given, the fault is also stored there (a download must not
// pass a truncated part off as whole).
std::string decodePart(const util::Ctx& ctx, const fetchedBodyPart& part, util::Error* failed = nullptr);

// The excerpt of a part fetched for it: decoded, stripped of all markup,
// then cut down (see Excerpt).
std::string excerptOfPart(const util::Ctx& ctx, const fetchedBodyPart& part);

// What the page shows in place of HTML too complex to sanitise: a notice
// and the source as escaped text, cut to kShownSourceBytes.
std::string tooComplexNotice(std::string_view html);
// Escaped, this much source (up to six times longer when all markup) is
// parsed by the page's browser well inside one 200 ms task; the
// sanitiser's byte limit of 4 MB is not.
constexpr size_t kShownSourceBytes = size_t(256) << 10;

// The part as the page shows it: an HTML fragment sanitised and trusted, a
// whole HTML document passed on untrusted, HTML too complex to sanitise
// replaced by tooComplexNotice (trusted), plain text rendered from Markdown and trusted (or passed on
// untrusted when that fails), anything else base64 without padding and
// untrusted. The response embeds the part it was given.
BodyPartResp makeBodyPartResp(const util::Ctx& ctx, fetchedBodyPart part);

}  // namespace emails
