/*
 * Turns a compose request into one MIME message with GMime. BuildMessage first refuses CR, LF and
 * NUL in every field that reaches a header, and a sender that is not local@domain. It then sets
 * the date, Message-ID, subject, addresses and reply headers, nests a multipart/alternative of the
 * text and HTML parts inside a multipart/mixed, and appends each attachment as a base64 part. A
 * file is read only when its exact path was added through Allow to the AttachmentPaths passed in,
 * whose set a mutex guards. The result is written with CRLF line ends into a memory stream and
 * returned with the bare Message-ID, while Recipients gives the distinct To and Cc addresses for
 * the envelope.
 */
#include "internal/emails/send/send.h"

#include <gmime/gmime.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "core/textutil.h"
#include "internal/emails/content/mimeheader.h"

namespace emails {

namespace {

// GMime must be initialised before any of its objects are made; call_once runs g_mime_init for the
// first BuildMessage on any thread, and concurrent callers wait until it has finished.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// GObject references released at scope end.
template <typename T>
struct GUnref {
  // A null pointer is skipped because g_object_unref needs a real object, and a GPtr can be left
  // empty.
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// Builds the digits least significant first by prepending v % 36 each round. The do/while makes 0
// give "0" rather than an empty string; 71 gives "1Z", since 71 = 1*36 + 35.
std::string Base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

// Header and command injection: a line break would start a new header
// field or SMTP command.
util::Status CheckField(std::string_view what, std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; the literal alone would stop at it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos) {
    return util::Fail(util::Error::Format("invalid {}: {} contains a line break or NUL", what, util::Quote(value)));
  }
  return {};
}

util::Status CheckAddresses(std::string_view what, const types::Addresses& list) {
  for (const auto& a : list) {
    // The label becomes part of the error, e.g. "invalid to name: ...", which the tests match on.
    if (auto st = CheckField(std::string(what) + " name", a.Name); !st) return st;
    if (auto st = CheckField(std::string(what) + " address", a.Email); !st) return st;
  }
  return {};
}

// local@domain, both non-empty, without blanks, controls or angle brackets:
// a bare user name such as "alice" is no sender (a writer would make it
// "alice@MISSING_DOMAIN", and MAIL FROM:<alice> is refused or misrouted).
bool IsMailAddress(std::string_view a) {
  // The last @ splits local part from domain, so "a@b@c" has domain "c"; an @ in first or last
  // place leaves one side empty and is refused.
  const size_t at = a.rfind('@');
  if (at == a.npos || at == 0 || at + 1 == a.size()) return false;
  for (unsigned char c : a) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>') return false;
  }
  const std::string_view domain = a.substr(at + 1);
  return domain.front() != '.' && domain.back() != '.';
}

bool IsTokenChar(char c) {
  // RFC 2045 token: printable ASCII but blank and tspecials.
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// "type/subtype" of a content type, parameters dropped; anything else is
// application/octet-stream.
std::pair<std::string, std::string> MediaType(std::string_view ct) {
  // "text/plain; charset=x" becomes "text/plain", which is then trimmed of surrounding blanks
  // before the halves are checked.
  ct = ct.substr(0, ct.find(';'));
  ct = textutil::Trim(ct, textutil::kBlanks);
  size_t slash = ct.find('/');
  auto token = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (!IsTokenChar(c)) return false;
    }
    return true;
  };
  // No slash, an empty half, or a blank or tspecial inside a half, as in "not a type" or "text
  // /plain", gives application/octet-stream.
  if (slash == ct.npos || !token(ct.substr(0, slash)) || !token(ct.substr(slash + 1))) {
    return {"application", "octet-stream"};
  }
  return {std::string(ct.substr(0, slash)), std::string(ct.substr(slash + 1))};
}

// Only '/' separates; a path without one is its own name, and one ending in '/' gives an empty
// name.
std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == path.npos ? path : path.substr(slash + 1));
}

// Wraps BareMessageID's result in one pair of angle brackets, the form In-Reply-To and References
// carry.
std::string Angled(std::string_view id) { return "<" + BareMessageID(id) + ">"; }

void SetContent(GMimePart* part, std::string_view bytes, GMimeContentEncoding encoding) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  // The wrapper is marked as raw, unencoded bytes; the encoding set on the part afterwards decides
  // how they are written.
  GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
  g_mime_part_set_content_encoding(part, encoding);
}

// A text part, charset=utf-8 so that readers do not guess the encoding of
// non-ASCII text.
GPtr<GMimePart> TextPart(const char* subtype, std::string_view text) {
  GPtr<GMimePart> part(g_mime_part_new_with_type("text", subtype));
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "inline");
  // Quoted-printable keeps ASCII text readable while escaping non-ASCII bytes and "=".
  SetContent(part.get(), text, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  return part;
}

void AddAddresses(GMimeMessage* msg, GMimeAddressType type, const types::Addresses& list) {
  // The list belongs to the message, so it is not released here; each mailbox's GPtr drops only
  // this function's own reference once it is added.
  InternetAddressList* out = g_mime_message_get_addresses(msg, type);
  for (const auto& a : list) {
    GPtr<InternetAddress> ia(internet_address_mailbox_new(a.Name.c_str(), a.Email.c_str()));
    // Lets a non-ASCII display name be written as UTF-8 when the header is made.
    internet_address_set_charset(ia.get(), "utf-8");
    internet_address_list_add(out, ia.get());
  }
}

// "attachment" with the file name; a name that is not plain ASCII as a UTF-8
// encoded word, which more readers show than an RFC 2231 parameter. The
// header text is made when the disposition is set, so the parameter's
// encoding is fixed before that.
void SetAttachmentDisposition(GMimeObject* part, const std::string& filename) {
  GPtr<GMimeContentDisposition> disp(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(disp.get(), "attachment");
  g_mime_content_disposition_set_parameter(disp.get(), "filename", filename.c_str());
  GMimeParamList* params = g_mime_content_disposition_get_parameters(disp.get());
  // The encoding and charset live on the GMimeParam, so it is looked up after being set on the
  // disposition.
  if (GMimeParam* p = g_mime_param_list_get_parameter(params, "filename")) {
    g_mime_param_set_encoding_method(p, GMIME_PARAM_ENCODING_METHOD_RFC2047);
    g_mime_param_set_charset(p, "utf-8");
  }
  g_mime_object_set_content_disposition(part, disp.get());
}

// Reads the whole file in 64 KiB chunks; fread returns 0 both at end of file and on error, and
// ferror tells them apart.
util::Result<std::string> ReadFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    return util::Fail(util::Error::Wrapf(util::Error::FromErrno("open", errno), "failed to open attachment file: {}",
                                         path));
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get())) {
    return util::Fail(util::Error::Wrap(util::Error::FromErrno("read", errno), "failed to copy attachment"));
  }
  // The unique_ptr closes the file on every early return; at the end it is released and closed by
  // hand so that a failing fclose is reported.
  if (std::fclose(f.release()) != 0) return util::Fail(util::Error::FromErrno("close", errno));
  return out;
}

}  // namespace

// Paths are never removed and are matched as exact strings, so "/a/../b" and "/b" count as
// different files.
void AttachmentPaths::Allow(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.insert(path);
}

bool AttachmentPaths::Allowed(const std::string& path) const {
  std::lock_guard lock(mu_);
  return paths_.contains(path);
}

std::string NewMessageID() {
  uint64_t random = 0;
  // Only a return of 1 counts as success; any other return leaves the random part at 0, which
  // Base36 writes as "0".
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) {
    // The system's random source does not fail on Linux once seeded; a
    // Message-ID without it would still be unique by its time part.
    random = 0;
  }
  // Nanoseconds since the epoch, cast to 64 bits, form the time part before the dot.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Base36(uint64_t(ns.count())) + "." + Base36(random) + "@com.daskor.morvane";
}

// seen.insert(...).second is true only the first time an address appears, so order is first
// appearance across To, then Cc. From is not included, and comparison is exact, so addresses that
// differ only in case both stay.
std::vector<std::string> Recipients(const SendOptions& options) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&options.To, &options.Cc}) {
    for (const auto& a : *list) {
      if (seen.insert(a.Email).second) out.push_back(a.Email);
    }
  }
  return out;
}

// Every check runs before GMime is touched or any file is opened, so a refused request has no side
// effects; the chosen check comes later, in the attachment loop.
util::Result<BuiltMessage> BuildMessage(const SendOptions& o, const AttachmentPaths& chosen) {
  if (auto st = CheckField("subject", o.Subject); !st) return util::Fail(st.error());
  if (auto st = CheckAddresses("to", o.To); !st) return util::Fail(st.error());
  if (auto st = CheckAddresses("cc", o.Cc); !st) return util::Fail(st.error());
  // From is wrapped in a one-element list so CheckAddresses can be reused.
  if (auto st = CheckAddresses("from", {o.From}); !st) return util::Fail(st.error());
  if (!IsMailAddress(o.From.Email)) {
    return util::Fail(util::Error::Format(
        "cannot send from {}: it is not a mail address; add this account's address under Settings, Accounts, Edit, "
        "Addresses",
        util::Quote(o.From.Email)));
  }
  for (const auto& a : o.Attachments) {
    // Only the base name reaches a header, so only it is checked; the full path is opened as
    // given.
    if (auto st = CheckField("attachment file name", BaseName(a.Path)); !st) return util::Fail(st.error());
    if (auto st = CheckField("attachment content type", a.ContentType); !st) return util::Fail(st.error());
  }
  if (o.ReplyingTo) {
    if (auto st = CheckField("replied message id", o.ReplyingTo->MessageID); !st) return util::Fail(st.error());
    // value_or gives an empty list when the replied message has no References.
    for (const auto& r : o.ReplyingTo->References.value_or(std::vector<std::string>{})) {
      if (auto st = CheckField("reference", r); !st) return util::Fail(st.error());
    }
  }

  InitGMime();
  BuiltMessage out;
  out.MessageID = NewMessageID();

  GPtr<GMimeMessage> msg(g_mime_message_new(TRUE));
  GMimeObject* top = GMIME_OBJECT(msg.get());
  // Local time, so the Date header carries the local offset.
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(msg.get(), now);
  g_date_time_unref(now);
  g_mime_message_set_message_id(msg.get(), out.MessageID.c_str());
  g_mime_message_set_subject(msg.get(), o.Subject.c_str(), "utf-8");
  AddAddresses(msg.get(), GMIME_ADDRESS_TYPE_TO, o.To);
  AddAddresses(msg.get(), GMIME_ADDRESS_TYPE_CC, o.Cc);
  AddAddresses(msg.get(), GMIME_ADDRESS_TYPE_FROM, {o.From});
  if (o.ReplyingTo) {
    const std::string id = Angled(o.ReplyingTo->MessageID);
    std::string refs;
    // Each earlier reference gets brackets and a trailing space, then the replied ID closes the
    // list: references a and b with ID orig give "<a> <b> <orig>".
    for (const auto& r : o.ReplyingTo->References.value_or(std::vector<std::string>{})) refs += Angled(r) + " ";
    refs += id;
    g_mime_object_set_header(top, "In-Reply-To", id.c_str(), nullptr);
    g_mime_object_set_header(top, "References", refs.c_str(), nullptr);
  }

  // The alternative part is added even when both texts are empty, so mixed always has it first and
  // attachments start at index 1.
  GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
  GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
  if (!o.Text.empty()) g_mime_multipart_add(alternative.get(), GMIME_OBJECT(TextPart("plain", o.Text).get()));
  if (!o.HTML.empty()) g_mime_multipart_add(alternative.get(), GMIME_OBJECT(TextPart("html", o.HTML).get()));
  g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));

  for (const auto& a : o.Attachments) {
    // The path is checked against chosen before ReadFile, so a path that was not chosen is never
    // opened.
    if (!chosen.Allowed(a.Path)) {
      return util::Fail(util::Error::Format(
          "failed to open attachment file: {}: the file was not chosen in this program", a.Path));
    }
    auto content = ReadFile(a.Path);
    if (!content) return util::Fail(content.error());
    // MediaType drops parameters such as charset from the page's content type.
    auto [type, subtype] = MediaType(a.ContentType);
    GPtr<GMimePart> part(g_mime_part_new_with_type(type.c_str(), subtype.c_str()));
    SetAttachmentDisposition(GMIME_OBJECT(part.get()), BaseName(a.Path));
    SetContent(part.get(), *content, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
  }
  g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));

  // Cloning from null copies GMime's default format options; they are not a GObject, so they are
  // freed by hand after writing.
  GMimeFormatOptions* fo = g_mime_format_options_clone(nullptr);
  // CRLF: the bytes go to IMAP APPEND and SMTP DATA as they are.
  g_mime_format_options_set_newline_format(fo, GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> sink(g_mime_stream_mem_new());
  // A negative count means the write failed; out is then dropped.
  ssize_t written = g_mime_object_write_to_stream(top, fo, sink.get());
  g_mime_format_options_free(fo);
  if (written < 0) return util::Fail(util::Error("failed to close multiwriter: writing the message failed"));
  // The byte array belongs to the memory stream, so it is copied out before sink is released on
  // return.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  out.Bytes.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  return out;
}

}  // namespace emails
