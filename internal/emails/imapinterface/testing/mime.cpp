/*
 * Builds a MIME tree from raw message text and derives from it what an IMAP server reports: an
 * envelope, a body structure with or without extension data, and the bytes of a requested BODY
 * section. Header and body are split at the first blank line, and multipart bodies are cut at
 * their boundary lines here. Content-Type, Content-Disposition, addresses, dates, encoded subjects
 * and message IDs are parsed by GMime, which every public function that reaches it initializes
 * first through InitGMime. ParsedMessage::Parse stores the raw text, builds the root entity
 * (ParseEntity and FillEntity call each other for parts and enclosed messages) and its envelope;
 * Structure and Section only read that tree.
 */
#include "internal/emails/imapinterface/testing/mime.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>

#include "core/textutil.h"

namespace imapinterface::testing {

namespace {

// Runs g_mime_init at most once per process, however many threads reach it.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Strips spaces, tabs, CR and LF from both ends and returns an owned copy.
std::string Trim(std::string_view s) { return std::string(textutil::Trim(s, " \t\r\n")); }

// One line of text: [begin, end) without its break, next = the start of the
// following line.
struct Line {
  size_t begin, end, next;
};

// Splits at LF; a CR right before the LF is left out of [begin, end) but counted in next. A last
// line without a break gets end == next == size. Example: "a\r\nb" gives {0,1,3} and {3,4,4}.
// Empty input gives no lines, and a trailing break adds no empty last line.
std::vector<Line> Lines(std::string_view s) {
  std::vector<Line> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t next = nl == std::string_view::npos ? s.size() : nl + 1;
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    // end > pos keeps an empty line from stripping a CR that belongs to the previous line.
    if (end > pos && s[end - 1] == '\r') --end;
    out.push_back({pos, end, next});
    pos = next;
  }
  return out;
}

// Splits at the first empty line: the header block keeps its last line
// break, the body starts after the blank line.
std::pair<std::string, std::string> SplitEntity(std::string_view raw) {
  // The first line with begin == end is the separator; substr(0, l.begin) ends right after the
  // preceding break. Example: "A: 1\r\n\r\nbody" gives the header "A: 1\r\n" and the body "body".
  for (const Line& l : Lines(raw)) {
    if (l.begin == l.end) return {std::string(raw.substr(0, l.begin)), std::string(raw.substr(l.next))};
  }
  // With no blank line the whole text is header and the body is empty.
  return {std::string(raw), std::string()};
}

// Holds one reference and releases it with Free when the scope ends; copying is deleted so the
// pointer is released once, and a null pointer is never passed to Free.
template <typename T, void (*Free)(gpointer)>
struct GPtr {
  T* p = nullptr;
  explicit GPtr(T* v) : p(v) {}
  ~GPtr() {
    if (p) Free(p);
  }
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
};
using GObj = GPtr<GObject, g_object_unref>;
using GStr = GPtr<char, g_free>;

// Names are lower-cased so a lookup such as "boundary" matches any case; a repeated name
// overwrites the earlier value, a null value becomes empty, a nameless parameter is skipped and a
// null list gives an empty map.
imap::Params ParamsOf(GMimeParamList* list) {
  imap::Params out;
  if (!list) return out;
  for (int i = 0; i < g_mime_param_list_length(list); ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    const char* name = g_mime_param_get_name(p);
    const char* value = g_mime_param_get_value(p);
    if (name) out[textutil::ToLowerASCII(name)] = value ? value : "";
  }
  return out;
}

// A missing field or a value GMime rejects gives nullopt; the parsed object is released by GObj
// after its value and parameters are copied out.
std::optional<imap::BodyStructureDisposition> DispositionOf(const MimeEntity& e) {
  auto v = e.Field("Content-Disposition");
  if (!v) return std::nullopt;
  GMimeContentDisposition* d = g_mime_content_disposition_parse(g_mime_parser_options_get_default(), v->c_str());
  if (!d) return std::nullopt;
  GObj hold(G_OBJECT(d));
  imap::BodyStructureDisposition out;
  if (const char* value = g_mime_content_disposition_get_disposition(d)) out.Value = value;
  out.Params = ParamsOf(g_mime_content_disposition_get_parameters(d));
  return out;
}

// Flattens GMime's list into IMAP address entries. A group becomes a start entry with its name in
// Mailbox and empty Name and Host, then its members (recursively), then an all-empty end entry. A
// mailbox is split at its last '@': "b@x" gives Mailbox "b" and Host "x"; without '@' the whole
// text is Mailbox and Host is empty.
void AppendAddresses(InternetAddressList* list, std::vector<imap::Address>* out) {
  if (!list) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    const char* name = internet_address_get_name(ia);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      out->push_back(imap::Address{"", name ? name : "", ""});
      AppendAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
      out->push_back(imap::Address{});
      continue;
    }
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    std::string a = addr ? addr : "";
    size_t at = a.rfind('@');
    imap::Address r;
    r.Name = name ? name : "";
    r.Mailbox = at == std::string::npos ? a : a.substr(0, at);
    r.Host = at == std::string::npos ? "" : a.substr(at + 1);
    out->push_back(std::move(r));
  }
}

// Only the first field of that name is parsed; a missing field or a list GMime rejects gives an
// empty vector, which EnvelopeOf then treats as absent.
std::vector<imap::Address> AddressesOf(const MimeEntity& e, std::string_view field) {
  std::vector<imap::Address> out;
  auto v = e.Field(field);
  if (!v) return out;
  InternetAddressList* list = internet_address_list_parse(g_mime_parser_options_get_default(), v->c_str());
  if (!list) return out;
  GObj hold(G_OBJECT(list));
  AppendAddresses(list, &out);
  return out;
}

// Declared ahead because FillEntity recurses into parts and enclosed messages through it.
MimeEntity ParseEntity(std::string_view raw);

// Expects header and body already set. Without a parsable Content-Type the defaults text/plain
// stay; a multipart body is cut into children at delimiter lines, a message/rfc822 body becomes
// the enclosed message.
void FillEntity(MimeEntity& e) {
  e.fields = ParseFields(e.header);
  if (auto ct = e.Field("Content-Type")) {
    GMimeContentType* t = g_mime_content_type_parse(g_mime_parser_options_get_default(), ct->c_str());
    if (t) {
      GObj hold(G_OBJECT(t));
      if (const char* v = g_mime_content_type_get_media_type(t)) e.type = v;
      if (const char* v = g_mime_content_type_get_media_subtype(t)) e.subtype = v;
      e.params = ParamsOf(g_mime_content_type_get_parameters(t));
    }
  }
  if (textutil::EqualFoldASCII(e.type, "multipart")) {
    auto b = e.params.find("boundary");
    // Without a usable boundary a multipart gets no children; StructureOf still reports it as
    // multipart because of its type.
    if (b == e.params.end() || b->second.empty()) return;
    const std::string delim = "--" + b->second;
    std::string_view body = e.body;
    std::optional<size_t> partStart;
    for (const Line& l : Lines(body)) {
      std::string_view text = body.substr(l.begin, l.end - l.begin);
      if (!text.starts_with(delim)) continue;
      const std::string rest = Trim(text.substr(delim.size()));
      const bool close = rest == "--";
      // A delimiter line is "--boundary" followed by nothing but whitespace, or by "--" for the
      // closing one; "--Bx" with boundary B is ordinary body text.
      if (!close && !rest.empty()) continue;
      // The preamble before the first delimiter has no partStart and is dropped; each later
      // delimiter ends the part that began after the previous one.
      if (partStart) {
        // The line break before a delimiter belongs to the delimiter.
        size_t end = l.begin;
        // CR and LF are removed one at a time so both CRLF and a bare LF come off, never past the
        // part's start, so an empty part stays empty.
        if (end > *partStart && body[end - 1] == '\n') --end;
        if (end > *partStart && body[end - 1] == '\r') --end;
        e.children.push_back(ParseEntity(body.substr(*partStart, end - *partStart)));
      }
      // The epilogue after the closing delimiter is ignored. Without a closing delimiter the last
      // part has no end and is never added, as with "--Q\r\nunterminated".
      if (close) break;
      partStart = l.next;
    }
  } else if (textutil::EqualFoldASCII(e.type, "message") && textutil::EqualFoldASCII(e.subtype, "rfc822")) {
    // Parsed as a whole entity so its header serves its envelope and HEADER sections.
    e.message = std::make_shared<MimeEntity>(ParseEntity(e.body));
  }
}

MimeEntity ParseEntity(std::string_view raw) {
  MimeEntity e;
  std::tie(e.header, e.body) = SplitEntity(raw);
  FillEntity(e);
  return e;
}

// The header block as a section: the fields (all, only those listed, or all
// but those listed) and the blank line that ends the block.
std::string HeaderSection(const MimeEntity& e, const imap::FetchItemBodySection& s) {
  // When both lists are set, the inclusion list wins. Continuation lines follow the decision of
  // their field; keep is unset before the first field, so leading continuation lines are dropped.
  // Lines are copied with their own breaks.
  const bool only = !s.HeaderFields.empty(), except = !s.HeaderFieldsNot.empty();
  std::string out;
  std::string_view h = e.header;
  std::optional<bool> keep;
  for (const Line& l : Lines(h)) {
    std::string_view text = h.substr(l.begin, l.end - l.begin);
    if (!text.empty() && (text[0] == ' ' || text[0] == '\t')) {
      if (keep.value_or(false)) out += h.substr(l.begin, l.next - l.begin);
      continue;
    }
    // The name is the trimmed text before the colon; a line without a colon is taken whole as its
    // name.
    std::string name = Trim(text.substr(0, text.find(':')));
    auto listed = [&](const std::vector<std::string>& names) {
      return std::any_of(names.begin(), names.end(),
                         [&](const std::string& n) { return textutil::EqualFoldASCII(n, name); });
    };
    keep = only ? listed(s.HeaderFields) : except ? !listed(s.HeaderFieldsNot) : true;
    if (*keep) out += h.substr(l.begin, l.next - l.begin);
  }
  // The closing blank line is CRLF even for bare-LF headers, so a header with no kept field yields
  // just "\r\n".
  out += "\r\n";
  return out;
}

// An entity with children, or typed multipart even with none, becomes a multipart node built
// recursively; anything else is a single part. Size is the body's byte count and the line count
// comes from Lines: "Line one\r\nLine two\r\n" gives 20 bytes and 2 lines.
imap::BodyStructure StructureOf(const MimeEntity& e, bool extended) {
  if (!e.children.empty() || textutil::EqualFoldASCII(e.type, "multipart")) {
    imap::BodyStructureMultiPart mp;
    for (const MimeEntity& c : e.children) mp.Children.push_back(StructureOf(c, extended));
    mp.Subtype = e.subtype;
    if (extended) {
      imap::BodyStructureMultiPartExt ext;
      ext.Params = e.params;
      ext.Disposition = DispositionOf(e);
      mp.Extended = std::move(ext);
    }
    return imap::BodyStructure(std::move(mp));
  }
  imap::BodyStructureSinglePart p;
  p.Type = e.type;
  p.Subtype = e.subtype;
  p.Params = e.params;
  p.ID = Trim(e.Field("Content-ID").value_or(""));
  p.Description = Trim(e.Field("Content-Description").value_or(""));
  // Defaults to 7BIT when absent; a present value is trimmed but keeps its case, so "base64" stays
  // lower case.
  p.Encoding = Trim(e.Field("Content-Transfer-Encoding").value_or("7BIT"));
  p.Size = uint32_t(e.body.size());
  const int64_t lines = int64_t(Lines(e.body).size());
  // The line count is set for text parts and, below, for message/rfc822 parts.
  if (textutil::EqualFoldASCII(e.type, "text")) p.Text = imap::BodyStructureText{lines};
  // The enclosed message contributes its own envelope and a structure built with the same extended
  // flag.
  if (e.message) {
    imap::BodyStructureMessageRFC822 m;
    m.Envelope = EnvelopeOf(*e.message);
    m.BodyStructure = StructureOf(*e.message, extended);
    m.NumLines = lines;
    p.MessageRFC822 = std::move(m);
  }
  if (extended) {
    imap::BodyStructureSinglePartExt ext;
    ext.Disposition = DispositionOf(e);
    // Content-Language becomes one trimmed entry; the value is not split at commas.
    if (auto lang = e.Field("Content-Language")) ext.Language = {Trim(*lang)};
    ext.Location = Trim(e.Field("Content-Location").value_or(""));
    p.Extended = std::move(ext);
  }
  return imap::BodyStructure(std::move(p));
}

}  // namespace

// An empty needle matches anything, even an empty haystack; otherwise each byte pair is compared
// after textutil::ToLowerASCII.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char x, char y) { return textutil::ToLowerASCII(x) == textutil::ToLowerASCII(y); });
  return it != haystack.end();
}

// Linear scan in header order, so among duplicate fields the first wins; the unfolded value is
// returned by value.
std::optional<std::string> MimeEntity::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (textutil::EqualFoldASCII(n, name)) return v;
  }
  return std::nullopt;
}

// A line starting with space or tab is appended, leading whitespace included, to the previous
// field's value: "References: <one@x>" and "  <two@y>" give "<one@x>  <two@y>". Such a line before
// any field is handled as a field line of its own. Lines without a colon are skipped.
std::vector<std::pair<std::string, std::string>> ParseFields(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Line& l : Lines(header)) {
    std::string_view text = header.substr(l.begin, l.end - l.begin);
    if (text.empty()) continue;
    if ((text[0] == ' ' || text[0] == '\t') && !out.empty()) {
      out.back().second += std::string(text);
      continue;
    }
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(Trim(text.substr(0, colon)), Trim(text.substr(colon + 1)));
  }
  // Trimmed again because a continuation can leave whitespace at the end of the joined value.
  for (auto& f : out) f.second = Trim(f.second);
  return out;
}

// An unparsable date returns the default DateTime. The offset is read in microseconds and divided
// down to seconds, so a "+0100" zone gives 3600; the GDateTime is unreferenced only after both
// values are read.
imap::DateTime ParseDate(const std::string& value) {
  InitGMime();
  GDateTime* dt = g_mime_utils_header_decode_date(value.c_str());
  if (!dt) return {};
  auto t = std::chrono::sys_seconds(std::chrono::seconds(g_date_time_to_unix(dt)));
  const int32_t offset = int32_t(g_date_time_get_utc_offset(dt) / G_TIME_SPAN_SECOND);
  g_date_time_unref(dt);
  return imap::DateTime::At(t, offset);
}

// Subject is decoded by GMime, falling back to the unfolded raw value when decoding yields null.
// Sender and Reply-To copy From only after all three are parsed, so an unparsable Sender also
// falls back. In-Reply-To keeps every message ID GMime finds, in order, and Message-ID keeps
// GMime's decoded form, which the tests expect without angle brackets.
imap::Envelope EnvelopeOf(const MimeEntity& e) {
  InitGMime();
  imap::Envelope env;
  if (auto d = e.Field("Date")) env.Date = ParseDate(*d);
  if (auto s = e.Field("Subject")) {
    GStr text(g_mime_utils_header_decode_text(g_mime_parser_options_get_default(), s->c_str()));
    env.Subject = text.p ? text.p : *s;
  }
  env.From = AddressesOf(e, "From");
  env.Sender = AddressesOf(e, "Sender");
  env.ReplyTo = AddressesOf(e, "Reply-To");
  if (env.Sender.empty()) env.Sender = env.From;
  if (env.ReplyTo.empty()) env.ReplyTo = env.From;
  env.To = AddressesOf(e, "To");
  env.Cc = AddressesOf(e, "Cc");
  env.Bcc = AddressesOf(e, "Bcc");
  if (auto irt = e.Field("In-Reply-To")) {
    if (GMimeReferences* refs = g_mime_references_parse(g_mime_parser_options_get_default(), irt->c_str())) {
      for (int i = 0; i < g_mime_references_length(refs); ++i) {
        env.InReplyTo.push_back(g_mime_references_get_message_id(refs, i));
      }
      // The references list is not a GObject, so it is released with its own free call.
      g_mime_references_free(refs);
    }
  }
  if (auto id = e.Field("Message-ID")) {
    GStr decoded(g_mime_utils_decode_message_id(id->c_str()));
    if (decoded.p) env.MessageID = decoded.p;
  }
  return env;
}

// raw_ is moved in before parsing; entities hold their own string copies, so none of them points
// into raw_. The result is shared as const, so callers read one parse without changing it.
std::shared_ptr<const ParsedMessage> ParsedMessage::Parse(std::string raw) {
  InitGMime();
  auto m = std::make_shared<ParsedMessage>();
  m->raw_ = std::move(raw);
  m->root_ = ParseEntity(m->raw_);
  m->envelope_ = EnvelopeOf(m->root_);
  return m;
}

// The structure is rebuilt from root_ on each call; nothing is cached.
imap::BodyStructure ParsedMessage::Structure(bool extended) const {
  InitGMime();
  return StructureOf(root_, extended);
}

// Walks section.Part from the root. At a node with children an index picks the child, 1-based; at
// the top message without children only 1 is accepted and names the message body; at a
// message/rfc822 part the index steps into the enclosed message first. Any other step gives
// nullopt. Example: with an rfc822 part at 2, {2} is that part and {2,1} the enclosed single-part
// message.
std::optional<std::string> ParsedMessage::Section(const imap::FetchItemBodySection& section) const {
  const MimeEntity* node = &root_;
  // Whether node is a message (the top one or an enclosed one) rather than a
  // part: a single-part message's part 1 is its own body.
  bool isMessage = true;
  for (int idx : section.Part) {
    if (!node->children.empty()) {
      if (idx < 1 || size_t(idx) > node->children.size()) return std::nullopt;
      node = &node->children[size_t(idx) - 1];
    } else if (isMessage) {
      if (idx != 1) return std::nullopt;
    } else if (node->message) {
      const MimeEntity* inner = node->message.get();
      if (!inner->children.empty()) {
        if (idx < 1 || size_t(idx) > inner->children.size()) return std::nullopt;
        node = &inner->children[size_t(idx) - 1];
      } else {
        if (idx != 1) return std::nullopt;
        node = inner;
      }
    } else {
      return std::nullopt;
    }
    // Only the first step can address the top message itself; later steps into a childless node
    // need an enclosed message.
    isMessage = false;
  }

  std::string bytes;
  const std::string& spec = section.Specifier;
  if (spec.empty()) {
    // No part number gives the whole raw message; otherwise the node's body, so part 1 of a
    // single-part message is its body.
    bytes = section.Part.empty() ? raw_ : node->body;
  } else if (spec == "MIME") {
    // MIME needs a part number and yields every header line of that part plus the blank line.
    if (section.Part.empty()) return std::nullopt;
    imap::FetchItemBodySection all;
    bytes = HeaderSection(*node, all);
  } else {
    // TEXT and HEADER address a message: the top one without a part number, otherwise only the
    // message enclosed in the selected part, so HEADER on an ordinary part gives nullopt.
    const MimeEntity* msg = section.Part.empty() ? &root_ : node->message.get();
    if (!msg) return std::nullopt;
    if (spec == "TEXT") {
      bytes = msg->body;
    } else if (spec == "HEADER" || spec == "HEADER.FIELDS" || spec == "HEADER.FIELDS.NOT") {
      // With both field lists empty, HeaderSection keeps every field.
      bytes = HeaderSection(*msg, section);
    } else {
      return std::nullopt;
    }
  }
  // Negative offset or size counts as 0; an offset at or past the end gives an empty string rather
  // than nullopt, and substr clips the size: offset 5, size 3 of "Line one\r\n..." gives "one".
  if (section.Partial) {
    const auto off = size_t(std::max<int64_t>(section.Partial->Offset, 0));
    if (off >= bytes.size()) return std::string();
    return bytes.substr(off, size_t(std::max<int64_t>(section.Partial->Size, 0)));
  }
  return bytes;
}

}  // namespace imapinterface::testing
