/*
 * Prepares fetched body parts for the page. It chooses which parts to display and to excerpt,
 * undoes the transfer encoding, and renders text and HTML as trusted markup or passes them on
 * untrusted. In makeBodyPartResp the bytes go through decodePart, then textToUTF8, then capMarks,
 * and then the HTML sanitiser or the Markdown converter; when either refuses, the text falls back
 * to preformattedText's bounded pieces. Parts that fail to decode are dumped into a directory kept
 * to kMaxFailedDecodes files. A process-wide counter and the clock name those files, and a mutex
 * makes pruning and creating one step.
 */
#include "internal/emails/content/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "core/textutil.h"
#include "internal/emails/content/charset.h"
#include "internal/emails/content/decode.h"
#include "internal/emails/content/excerpt.h"
#include "internal/emails/content/sanitize_cost.h"
#include "internal/emails/content/text_bounds.h"

namespace emails {

// These are built at static initialisation and shared by every call; being const, they can be used
// only through their const methods.
const HTMLPolicy excerptPolicy = HTMLPolicy::StripTags();
const HTMLPolicy htmlPolicy = HTMLPolicy::UserContent();
const MarkdownConverter markdownConverter;

namespace {

// ---- failed-decodes dump -------------------------------------------------------
//
// The file name never comes from the mail: it is the time in Unix
// milliseconds, a counter, and the encoding only when it is a plain token.

std::atomic<uint64_t> dump_counter{0};
std::mutex dump_mu;  // prune and create as one step

// Returns the lower-cased encoding when it is 1 to 32 characters of [a-z0-9-], else "unknown". For
// example, "BINARY" gives "binary", while "" and "../../etc/passwd" both give "unknown", so no
// path or odd character from the mail reaches the file name.
std::string DumpSuffix(std::string_view encoding) {
  std::string s = textutil::ToLowerASCII(encoding);
  const bool token = !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  return token ? s : "unknown";
}

// The (time, counter) of a name this code wrote, none for any other name.
std::optional<std::pair<uint64_t, uint64_t>> DumpOrder(std::string_view name) {
  // Reads at most 20 digits and then the stop character, and advances name past both. It fails
  // when there are no digits, when nothing follows them, or when the next character is not the
  // stop. Since name is captured by reference, the second call continues where the first ended.
  auto number = [&](char stop) -> std::optional<uint64_t> {
    size_t i = 0;
    uint64_t v = 0;
    while (i < name.size() && i < 20 && name[i] >= '0' && name[i] <= '9') v = v * 10 + uint64_t(name[i++] - '0');
    if (i == 0 || i >= name.size() || name[i] != stop) return std::nullopt;
    name.remove_prefix(i + 1);
    return v;
  };
  auto ms = number('-');
  if (!ms) return std::nullopt;
  auto n = number('.');
  if (!n) return std::nullopt;
  // The rest must look like a DumpSuffix result. So "notes.txt", "." and ".." all fail and are
  // never counted or removed.
  if (name.empty() || name.size() > 32) return std::nullopt;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  return std::pair{*ms, *n};
}

// Removes the oldest dumps until fewer than kMaxFailedDecodes remain.
void PruneDumps(int dirfd) {
  // A second descriptor is opened because closedir also closes the descriptor that fdopendir took
  // over, while dirfd must stay open for the caller.
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  // On fdopendir failure the descriptor was not taken over, so it is still ours to close.
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> dumps;
  while (const dirent* e = readdir(dir)) {
    if (auto order = DumpOrder(e->d_name)) dumps.emplace_back(*order, e->d_name);
  }
  closedir(dir);
  // Fewer than the cap means the new dump still fits, so nothing is removed.
  if (dumps.size() < kMaxFailedDecodes) return;
  // The pairs sort by time and then by counter, which puts the oldest first.
  std::sort(dumps.begin(), dumps.end());
  // This removes entries until kMaxFailedDecodes - 1 remain, leaving room for the dump about to be
  // written. With 100 dumps and a cap of 100, only index 0 goes (0 + 99 < 100, but 1 + 99 is not),
  // so 99 remain.
  for (size_t i = 0; i + kMaxFailedDecodes - 1 < dumps.size(); ++i) {
    struct stat st;
    // Only regular files are unlinked. A symlink or directory that happens to have a dump-shaped
    // name stays.
    if (fstatat(dirfd, dumps[i].second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      unlinkat(dirfd, dumps[i].second.c_str(), 0);
    }
  }
}

// Keeps calling write until all the data is out, because write may accept only part of it. A write
// interrupted by a signal is retried, and any other error ends the loop.
util::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno("write", errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Writes the raw bytes of an undecodable part into dir; returns the path.
util::Result<std::string> DumpFailedDecode(const std::string& dir, std::string_view encoding, std::string_view raw) {
  // The lock is held across pruning and creation. Without it, two threads could both prune to 99
  // and then both write, leaving more files than the cap.
  std::lock_guard lock(dump_mu);
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return util::Fail(util::Error::FromErrno("open " + dir, errno));
  PruneDumps(dirfd);
  const std::string suffix = DumpSuffix(encoding);
  // This is returned only if all eight attempts meet an existing name.
  util::Result<std::string> result = util::Fail(util::Error("no free file name"));
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string name = fmt::format("{}-{}.{}", ms, dump_counter.fetch_add(1), suffix);
    // O_EXCL with O_NOFOLLOW never opens an existing file or follows a symlink planted under the
    // name. Mode 0600 keeps the mail's bytes to the owner.
    int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A taken name is retried with the next counter value and a fresh time.
      if (errno == EEXIST) continue;
      result = util::Fail(util::Error::FromErrno("create " + name, errno));
      break;
    }
    auto written = WriteAll(fd, raw);
    // A close error replaces the result only when the write itself succeeded, so the first error
    // is the one reported.
    if (close(fd) != 0 && written) written = util::Fail(util::Error::FromErrno("close " + name, errno));
    if (!written) {
      // A partly written dump is removed, so only complete dumps are ever kept.
      unlinkat(dirfd, name.c_str(), 0);
      result = util::Fail(written.error());
      break;
    }
    result = dir + "/" + name;
    break;
  }
  close(dirfd);
  return result;
}

}  // namespace

// All three fields are cleared first, so a record without Parts, or without text, never keeps a
// choice from before.
void chooseParts(types::Email& email, const std::set<std::string>& attachments) {
  email.PartText.reset();
  email.PartHTML.reset();
  email.PartDisplay.reset();
  if (email.Parts) {
    std::optional<types::BodyPart> attachedText, attachedHTML;
    for (const auto& part : *email.Parts) {
      const bool attached = attachments.contains(part.PartStr);
      // Each later match overwrites the earlier one, which is why the last part of each type in
      // walk order wins.
      if (part.Type == "text/plain") (attached ? attachedText : email.PartText) = part;
      if (part.Type == "text/html") (attached ? attachedHTML : email.PartHTML) = part;
    }
    // Attached parts are used only when neither an unattached text part nor an unattached HTML
    // part exists.
    if (!email.PartText && !email.PartHTML) {
      email.PartText = std::move(attachedText);
      email.PartHTML = std::move(attachedHTML);
    }
  }
  if (email.PartHTML && email.PartText) {
    // The sizes are widened to 64 bits so that three times a 32-bit size cannot wrap. For example,
    // text 400 with HTML 1000 gives 1000 < 1200, so text is chosen; with HTML 1200 the HTML is
    // chosen. Two zero sizes give 0 < 0, which is false, so the HTML is chosen.
    const bool html_small = uint64_t(email.PartHTML->Size) < 3 * uint64_t(email.PartText->Size);
    email.PartDisplay = html_small ? email.PartText : email.PartHTML;
  } else if (email.PartHTML) {
    email.PartDisplay = email.PartHTML;
  } else if (email.PartText) {
    email.PartDisplay = email.PartText;
  }
}

std::optional<types::BodyPart> excerptPart(const types::Email& email, const std::set<std::string>& attachments) {
  if (!email.Parts) return std::nullopt;
  std::optional<types::BodyPart> text, html, attachedText, attachedHTML;
  for (const auto& part : *email.Parts) {
    const bool attached = attachments.contains(part.PartStr);
    if (part.Type == "text/plain") (attached ? attachedText : text) = part;
    if (part.Type == "text/html") (attached ? attachedHTML : html) = part;
  }
  // Text is preferred over HTML among unattached parts, and the attached parts are the same choice
  // made among the leftovers.
  if (text || html) return text ? text : html;
  return attachedText ? attachedText : attachedHTML;
}

std::string decodePart(const util::Ctx& ctx, const fetchedBodyPart& part, const std::string& failedDecodesDir,
                       util::Error* failed) {
  Decoded d;
  // The names are compared without regard to case; these two encodings need no decoding, so the
  // bytes are copied as they are.
  if (textutil::EqualFoldASCII(part.Encoding, "7BIT") || textutil::EqualFoldASCII(part.Encoding, "8BIT")) {
    d.bytes = part.Bytes;
  } else if (textutil::EqualFoldASCII(part.Encoding, "BASE64")) {
    d = DecodeBase64(part.Bytes);
  } else if (textutil::EqualFoldASCII(part.Encoding, "QUOTED-PRINTABLE")) {
    d = DecodeQuotedPrintable(part.Bytes);
  } else {
    // An unknown encoding leaves d.bytes empty, so the caller gets an empty string.
    d.err = util::Error::Format("unknown encoding: {}", part.Encoding);
  }

  const auto& log = ctx.Log();
  if (!d.err) {
    log.Trace().Str("encoding", part.Encoding).Str("media_type", part.Type).Uint("size", part.Size).Msg(
        "Body part decoded");
    return std::move(d.bytes);
  }
  // The error is stored before anything is logged or dumped, whatever happens to the dump.
  if (failed) *failed = d.err;
  const std::string& dir = failedDecodesDir;
  if (dir.empty()) {
    log.Error().Err(d.err).Str("encoding", part.Encoding).Str("media_type", part.Type).Uint("size", part.Size).Msg(
        "Body part decode failed");
    return std::move(d.bytes);
  }
  // The still-encoded bytes are dumped, not the partial decode, so the fault can be studied later.
  auto path = DumpFailedDecode(dir, part.Encoding, part.Bytes);
  if (path) {
    log.Error().Err(d.err).Str("encoding", part.Encoding).Str("media_type", part.Type).Uint("size", part.Size).Msgf(
        "Body part decode failed, file saved to: {}", *path);
  } else {
    log.Error()
        .Err(d.err)
        .Str("encoding", part.Encoding)
        .Str("media_type", part.Type)
        .Uint("size", part.Size)
        .AnErr("dump_error", path.error())
        .Msg("Body part decode failed");
  }
  return std::move(d.bytes);
}

std::string excerptOfPart(const util::Ctx& ctx, const fetchedBodyPart& part, const std::string& failedDecodesDir) {
  // The order is decode, then convert to UTF-8, then strip the markup. A failed strip gives an
  // empty excerpt, not the markup.
  auto text = excerptPolicy.Sanitize(textToUTF8(ctx, part, decodePart(ctx, part, failedDecodesDir)));
  if (!text) {
    ctx.Log().Warn().Err(text.error()).Str("media_type", part.Type).Msg("Failed to strip markup for the excerpt");
    return "";
  }
  return Excerpt(*text);
}

namespace {

// The end of the piece of text that starts at `at`: at most kTextChunkLines
// lines and kTextChunkBytes bytes, a line longer than kFreeLineBytes cut
// into pieces of that length, each cut on a character boundary.
size_t chunkEnd(std::string_view text, size_t at) {
  size_t end = at;
  // Each line counts its line feed. The last line may have none and then runs to the end of the
  // text.
  for (size_t lines = 0; end < text.size() && lines < kTextChunkLines;) {
    const size_t nl = text.find('\n', end);
    const size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line_end - end > kFreeLineBytes) {
      // A long line never shares a piece, so the lines gathered so far are ended just before it.
      if (end > at) return end;  // the long line starts a chunk of its own
      size_t cut = end + kFreeLineBytes;
      while (cut > end + 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      return cut;
    }
    // A line that would push the piece past the byte bound starts the next piece. The first line
    // of a piece is always taken, because it is within kFreeLineBytes.
    if (line_end - at > kTextChunkBytes && end > at) return end;
    end = line_end;
    ++lines;
  }
  return end;
}

}  // namespace

std::string preformattedText(std::string_view text, std::string_view refused) {
  constexpr std::string_view open = "<pre class=\"message-text\">", close = "</pre>";
  std::string pieces;
  // The reservation guesses an eighth extra for markup and is capped at the markup bound the
  // output may reach.
  pieces.reserve(std::min(text.size() + text.size() / 8, kMaxTextMarkupBytes));
  size_t shown = 0;
  // The piece count is a bound of its own: when it is reached first, shown stays short of the text
  // and the notice below is added.
  for (size_t count = 0; shown < text.size() && count < kMaxTextPieces; ++count) {
    const size_t end = chunkEnd(text, shown);
    const size_t before = pieces.size();
    pieces += open;
    AppendEscaped(pieces, text.substr(shown, end - shown));
    pieces += close;
    // The whole piece fits the markup bound, so the next piece is tried.
    if (pieces.size() <= kMaxTextMarkupBytes) {
      shown = end;
      continue;
    }
    // The last piece holds what its markup leaves room for, cut on a
    // character boundary.
    pieces.resize(before);
    size_t cut = shown;
    std::string one;
    // The size starts at the markup already kept plus this piece's tags. Each byte's escaped form
    // is then added, so for example a "<" costs four bytes ("&lt;") until the bound is reached.
    for (size_t size = before + open.size() + close.size(); cut < end; ++cut) {
      one.clear();
      AppendEscaped(one, text.substr(cut, 1));
      if (size + one.size() > kMaxTextMarkupBytes) break;
      size += one.size();
    }
    while (cut > shown && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // Nothing is appended when not even one character fits.
    if (cut > shown) {
      pieces += open;
      AppendEscaped(pieces, text.substr(shown, cut - shown));
      pieces += close;
    }
    shown = cut;
    break;
  }
  std::string out;
  // The notice that the text is shown because formatting was refused comes first, then the notice
  // that it was cut, and then the pieces.
  if (!refused.empty()) {
    out += fmt::format("<p>This message is too complex to display formatted ({} bytes of {}): its source is shown as text.</p>",
                       text.size(), refused);
  }
  if (shown < text.size()) {
    out += fmt::format("<p>This message is too long to show whole: the first {} of its {} bytes are shown.</p>",
                       shown, text.size());
  }
  if (out.empty()) return pieces;
  return out + pieces;
}

namespace {

// A run of combining marks is shaped as one cluster, in time that grows
// with the square of its length: the text keeps kMaxCombiningMarks of each.
void capMarks(std::string& text) {
  // The text is replaced only when CapCombiningMarks returns a value.
  if (auto capped = CapCombiningMarks(text)) text = std::move(*capped);
}

}  // namespace

BodyPartResp makeBodyPartResp(const util::Ctx& ctx, fetchedBodyPart part, const std::string& failedDecodesDir,
                              const HTMLPolicy::ParseLimits& limits) {
  // Every log line of this call carries the part's type, encoding and size.
  const util::Logger log =
      ctx.Log().With("type", part.Type).With("encoding", part.Encoding).With("size", uint32_t(part.Size));
  std::string decoded = decodePart(ctx, part, failedDecodesDir);
  // The media type is matched exactly, so "TEXT/HTML" is neither converted nor rendered; it goes
  // to the base64 branch.
  if (part.Type == "text/html" || part.Type == "text/plain") decoded = textToUTF8(ctx, part, std::move(decoded));
  BodyPartResp resp;
  // The part is moved into the response's base only now, because decodePart and textToUTF8 read it
  // above.
  static_cast<fetchedBodyPart&>(resp) = std::move(part);

  if (resp.Type == "text/html") {
    capMarks(decoded);
    // The sanitiser reports an error when the limits are passed. It returns an empty value for a
    // whole document, which is passed on below.
    auto html = htmlPolicy.SanitizeFragment(decoded, limits);
    if (!html) {
      // Past the parse limits the page's browser would take as long as the
      // sanitiser to parse it, on its main thread: the page gets a notice
      // of its own and the source as text, never the markup.
      log.Warn().Err(html.error()).Msg("Failed to sanitise HTML, showing its source as text");
      resp.Data = preformattedText(decoded, "HTML");
      resp.Trusted = true;
      // Only a timeout is marked, so the cache can keep refusals for depth or size but not those
      // caused by a slow machine.
      resp.OverTime = html.error().Has(util::Tag::Timeout);
      return resp;
    }
    // The whole document goes to the page as it is, and untrusted.
    if (!*html) {
      resp.Data = std::move(decoded);
      log.Debug().Msg("Not converting full HTML document (untrusted)");
      return resp;
    }
    resp.Data = std::move(**html);
    resp.Trusted = true;
    log.Debug().Msg("Converted HTML -> trusted HTML");
    return resp;
  }
  if (resp.Type == "text/plain") {
    capMarks(decoded);
    auto html = markdownConverter.Convert(decoded);
    // Only a complexity refusal is shown as trusted preformatted text. There is no notice, because
    // the text is shown whole.
    if (!html && html.error().Is(ErrMarkdownTooComplex)) {
      // As for HTML: the page would hold its main thread for it.
      log.Warn().Err(html.error()).Msg("Failed to convert text as mardown -> HTML, showing it as preformatted text");
      resp.Data = preformattedText(decoded);
      resp.Trusted = true;
      return resp;
    }
    // On any other conversion error the raw text is passed on untrusted.
    if (!html) {
      log.Warn().Err(html.error()).Msg("Failed to convert text as mardown -> HTML");
      resp.Data = std::move(decoded);
      return resp;
    }
    resp.Data = std::move(*html);
    resp.Trusted = true;
    log.Debug().Msg("Converted plaintext -> trusted markdown");
    return resp;
  }
  // Any other type is passed on as base64 of its decoded bytes, and untrusted.
  resp.Data = EncodeBase64(decoded, false);
  log.Warn().Msg("Unknown type for frontend content, passing as-is");
  return resp;
}

}  // namespace emails
