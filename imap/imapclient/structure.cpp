/*
 * Reads IMAP ENVELOPE and BODYSTRUCTURE data from the wire decoder into imap types, and parses
 * Message-ID style header values. Each public reader starts a fresh structureCount and calls a
 * Counted variant. The Counted variants pass that one count through the whole recursion, including
 * the envelopes of nested message parts. This makes kMaxBodyParts and kMaxAddresses apply to one
 * whole structure, while depth is checked against kMaxBodyDepth. Encoded words in names, subjects,
 * descriptions and parameter values are decoded with the given WordDecoder. Errors are wrapped
 * with the grammar rule they occurred in.
 */
#include "imap/imapclient/structure.h"

#include <fmt/format.h>

#include "core/textutil.h"

namespace imapclient {

namespace {

// Undecodable text stays as the server sent it. Most text has no encoded
// word at all and is kept as it is.
void DecodeText(const mime::WordDecoder& words, std::string& s) {
  // Text without "=?" cannot hold an encoded word, so it is returned before the decoder is called.
  if (s.find("=?") == std::string::npos) return;
  if (auto d = words.DecodeHeader(s)) s = std::move(*d);
}

std::unexpected<util::Error> Failed(imapwire::Decoder& dec) { return util::Fail(dec.Err()); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips blanks and comments.
void SkipCFWS(std::string_view s, size_t* i) {
  while (*i < s.size()) {
    if (IsSpace(s[*i])) {
      ++*i;
    } else if (s[*i] == '(') {
      // The opening '(' is read as the loop's first character and raises depth to 1. The loop then
      // stops after the matching ')': "(a (b) c)" is skipped whole. An unclosed comment runs to
      // the end of s.
      int depth = 0;
      while (*i < s.size()) {
        char c = s[(*i)++];
        if (c == '\\') {
          // A backslash skips the next character, so "\)" does not close the comment.
          ++*i;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
    } else {
      return;
    }
  }
}

// "<" id-left "@" id-right ">" at s[*i].
bool MsgID(std::string_view s, size_t* i, std::string* out) {
  SkipCFWS(s, i);
  if (*i >= s.size() || s[*i] != '<') return false;
  size_t end = s.find('>', *i + 1);
  if (end == std::string_view::npos) return false;
  std::string_view id = s.substr(*i + 1, end - *i - 1);
  size_t at = id.find('@');
  // Rejects an id without '@' and one with an empty side, for example "<@x>" or "<a@>".
  if (at == 0 || at == std::string_view::npos || at + 1 == id.size()) return false;
  for (char c : id) {
    // The cast makes bytes 0x80 and above pass; only blanks, control bytes and '<' are refused.
    if (IsSpace(c) || c == '<' || static_cast<unsigned char>(c) < 0x21) return false;
  }
  *out = std::string(id);
  *i = end + 1;
  SkipCFWS(s, i);
  return true;
}

}  // namespace

std::string parseMsgID(std::string_view text) {
  size_t i = 0;
  std::string id;
  // The whole text must be exactly one id with only blanks or comments around it. "<a@b> x" gives
  // "".
  if (!MsgID(text, &i, &id) || i != text.size()) return "";
  return id;
}

std::vector<std::string> parseMsgIDList(std::string_view text) {
  std::vector<std::string> ids;
  size_t i = 0;
  SkipCFWS(text, &i);
  while (i < text.size()) {
    std::string id;
    // One bad id empties the whole result: "<a@b> junk" gives {}. Empty or blank-only text gives
    // an empty list.
    if (!MsgID(text, &i, &id)) return {};
    ids.push_back(std::move(id));
  }
  return ids;
}

namespace {

// What one envelope or body structure read so far holds, against
// kMaxBodyParts and kMaxAddresses.
struct structureCount {
  // Both counters grow across the whole structure and are never reset while it is read.
  size_t parts = 0;
  size_t addresses = 0;
};

// Fills a record in place: an envelope holds a dozen addresses, and moving
// each out of a result and then into its list costs more than reading it.
util::Status readAddressInto(imapwire::Decoder& dec, const mime::WordDecoder& words, imap::Address& a) {
  std::string adl;  // the source route, dropped (mostly NIL: no allocation)
  if (!dec.ExpectSpecial('(') || !dec.ExpectNString(&a.Name) || !dec.ExpectSP() || !dec.ExpectNString(&adl) ||
      !dec.ExpectSP() || !dec.ExpectNString(&a.Mailbox) || !dec.ExpectSP() || !dec.ExpectNString(&a.Host) ||
      !dec.ExpectSpecial(')')) {
    return util::Fail(util::Error::Wrap(dec.Err(), "in address"));
  }
  // Only the display name is decoded; mailbox and host stay as the server sent them.
  DecodeText(words, a.Name);
  return {};
}

util::Status readAddressListInto(imapwire::Decoder& dec, const mime::WordDecoder& words,
                                 std::vector<imap::Address>& list, structureCount& count) {
  // The list is cleared first, so it holds only this response's addresses even when the caller's
  // vector already had entries.
  list.clear();
  return dec.ExpectNList([&]() -> util::Status {
    // One count is shared by all six envelope lists and by nested envelopes. The kMaxAddresses+1th
    // address in the whole structure fails before it is read.
    if (++count.addresses > kMaxAddresses) {
      return util::Failf("imapclient: more than {} addresses in one envelope or body structure", kMaxAddresses);
    }
    if (auto st = readAddressInto(dec, words, list.emplace_back()); !st) {
      // A failed address is removed, so the list holds only complete records.
      list.pop_back();
      return st;
    }
    return {};
  });
}

}  // namespace

util::Result<imap::Address> readAddress(imapwire::Decoder& dec, const mime::WordDecoder& words) {
  imap::Address a;
  if (auto st = readAddressInto(dec, words, a); !st) return util::Fail(st.error());
  return a;
}

util::Result<std::vector<imap::Address>> readAddressList(imapwire::Decoder& dec, const mime::WordDecoder& words) {
  std::vector<imap::Address> list;
  structureCount count;
  if (auto st = readAddressListInto(dec, words, list, count); !st) return util::Fail(st.error());
  return list;
}

namespace {

util::Result<imap::Envelope> readEnvelopeCounted(imapwire::Decoder& dec, const mime::WordDecoder& words,
                                                 structureCount& count) {
  imap::Envelope env;
  std::string date;
  if (!dec.ExpectSpecial('(') || !dec.ExpectNString(&date) || !dec.ExpectSP() || !dec.ExpectNString(&env.Subject) ||
      !dec.ExpectSP()) {
    return Failed(dec);
  }
  // A date that does not parse leaves the zero time.
  if (auto t = mime::ParseDate(date)) env.Date = *t;
  DecodeText(words, env.Subject);
  struct {
    const char* name;
    std::vector<imap::Address>* list;
  } lists[] = {{"env-from", &env.From}, {"env-sender", &env.Sender}, {"env-reply-to", &env.ReplyTo},
               {"env-to", &env.To},     {"env-cc", &env.Cc},         {"env-bcc", &env.Bcc}};
  // The six lists come in this fixed order, each followed by a blank. An error names the list it
  // failed in, for example "in env-cc: ...".
  for (auto& l : lists) {
    if (auto st = readAddressListInto(dec, words, *l.list, count); !st) {
      return util::Fail(util::Error::Wrapf(st.error(), "in {}", l.name));
    }
    if (!dec.ExpectSP()) return Failed(dec);
  }
  std::string in_reply_to, message_id;
  if (!dec.ExpectNString(&in_reply_to) || !dec.ExpectSP() || !dec.ExpectNString(&message_id)) return Failed(dec);
  // Header text that does not parse gives an empty list or an empty id, not an error.
  env.InReplyTo = parseMsgIDList(in_reply_to);
  env.MessageID = parseMsgID(message_id);
  if (!dec.ExpectSpecial(')')) return Failed(dec);
  return env;
}

util::Result<imap::BodyStructure> readBodyCounted(imapwire::Decoder& dec, const mime::WordDecoder& words, int depth,
                                                  structureCount& count);
util::Result<imap::BodyStructureSinglePart> readBodyType1partCounted(imapwire::Decoder& dec, std::string type,
                                                                     const mime::WordDecoder& words, int depth,
                                                                     structureCount& count);
util::Result<imap::BodyStructureMultiPart> readBodyTypeMpartCounted(imapwire::Decoder& dec,
                                                                    const mime::WordDecoder& words, int depth,
                                                                    structureCount& count);

}  // namespace

util::Result<imap::Envelope> readEnvelope(imapwire::Decoder& dec, const mime::WordDecoder& words) {
  structureCount count;
  return readEnvelopeCounted(dec, words, count);
}

util::Result<imap::Params> readBodyFldParam(imapwire::Decoder& dec, const mime::WordDecoder& words) {
  imap::Params params;
  std::string key;
  bool have_key = false;
  // Strings alternate between key and value. Keys are lowercased and a later duplicate overwrites
  // an earlier one, so ("CHARSET" "utf-8") gives {"charset": "utf-8"}. For ("" "a" "b"), the empty
  // string is skipped, "a" becomes the key and "b" its value.
  auto st = dec.ExpectNList([&]() -> util::Status {
    std::string s;
    if (!dec.ExpectString(&s)) return util::Fail(dec.Err());
    if (!have_key) {
      // An empty key is no key: the next string takes its place.
      if (s.empty()) return {};
      key = textutil::ToLowerASCII(s);
      have_key = true;
    } else {
      DecodeText(words, s);
      params[std::move(key)] = std::move(s);
      have_key = false;
    }
    return {};
  });
  if (!st) return util::Fail(st.error());
  // An odd number of strings leaves a key waiting for its value, and that is refused.
  if (have_key) return util::Fail(util::Error("in body-fld-param: key without value"));
  // Servers pass RFC 2231 parameters on still encoded ("filename*", and
  // continuations unless they join them): decoded once, here.
  mime::FoldExtendedParams(params);
  return params;
}

util::Result<std::optional<imap::BodyStructureDisposition>> readBodyFldDsp(imapwire::Decoder& dec,
                                                                           const mime::WordDecoder& words) {
  // NIL gives no disposition. Otherwise a value and its parameter list follow inside parentheses.
  if (!dec.Special('(')) {
    if (!dec.ExpectNIL()) return Failed(dec);
    return std::optional<imap::BodyStructureDisposition>();
  }
  imap::BodyStructureDisposition d;
  if (!dec.ExpectString(&d.Value) || !dec.ExpectSP()) return Failed(dec);
  auto params = readBodyFldParam(dec, words);
  if (!params) return util::Fail(params.error());
  d.Params = std::move(*params);
  if (!dec.ExpectSpecial(')')) return Failed(dec);
  return std::optional<imap::BodyStructureDisposition>(std::move(d));
}

util::Result<std::vector<std::string>> readBodyFldLang(imapwire::Decoder& dec) {
  std::vector<std::string> langs;
  auto r = dec.List([&]() -> util::Status {
    std::string s;
    if (!dec.ExpectString(&s)) return util::Fail(dec.Err());
    langs.push_back(std::move(s));
    return {};
  });
  if (!r) return util::Fail(r.error());
  // A parenthesised list gives all its strings. Otherwise a single nstring follows, and NIL or ""
  // gives an empty vector.
  if (*r) return langs;
  std::string s;
  if (!dec.ExpectNString(&s)) return Failed(dec);
  if (!s.empty()) langs.push_back(std::move(s));
  return langs;
}

// The fields both kinds of extension data end with: body-fld-dsp
// [SP body-fld-lang [SP body-fld-loc]], each present only after the one
// before it.
template <typename Ext>
util::Status readBodyExtDspLangLoc(imapwire::Decoder& dec, const mime::WordDecoder& words, Ext& ext) {
  // Each step returns early when no blank follows, leaving the fields after it at their defaults.
  auto dsp = readBodyFldDsp(dec, words);
  if (!dsp) return util::Fail(util::Error::Wrap(dsp.error(), "in body-fld-dsp"));
  ext.Disposition = std::move(*dsp);
  if (!dec.SP()) return {};
  auto lang = readBodyFldLang(dec);
  if (!lang) return util::Fail(util::Error::Wrap(lang.error(), "in body-fld-lang"));
  ext.Language = std::move(*lang);
  if (!dec.SP()) return {};
  if (!dec.ExpectNString(&ext.Location)) return Failed(dec);
  return {};
}

util::Result<imap::BodyStructureSinglePartExt> readBodyExt1part(imapwire::Decoder& dec,
                                                                const mime::WordDecoder& words) {
  imap::BodyStructureSinglePartExt ext;
  std::string md5;
  // The MD5 value is read to move past it and is then dropped.
  if (!dec.ExpectNString(&md5)) return Failed(dec);
  if (!dec.SP()) return ext;
  if (auto st = readBodyExtDspLangLoc(dec, words, ext); !st) return util::Fail(st.error());
  return ext;
}

util::Result<imap::BodyStructureMultiPartExt> readBodyExtMpart(imapwire::Decoder& dec,
                                                               const mime::WordDecoder& words) {
  imap::BodyStructureMultiPartExt ext;
  auto params = readBodyFldParam(dec, words);
  if (!params) return util::Fail(util::Error::Wrap(params.error(), "in body-fld-param"));
  ext.Params = std::move(*params);
  if (!dec.SP()) return ext;
  if (auto st = readBodyExtDspLangLoc(dec, words, ext); !st) return util::Fail(st.error());
  return ext;
}

// Each public entry starts its own count, so the limits apply per call.
util::Result<imap::BodyStructureSinglePart> readBodyType1part(imapwire::Decoder& dec, std::string type,
                                                              const mime::WordDecoder& words, int depth) {
  structureCount count;
  return readBodyType1partCounted(dec, std::move(type), words, depth, count);
}

util::Result<imap::BodyStructureMultiPart> readBodyTypeMpart(imapwire::Decoder& dec, const mime::WordDecoder& words,
                                                             int depth) {
  structureCount count;
  return readBodyTypeMpartCounted(dec, words, depth, count);
}

util::Result<imap::BodyStructure> readBody(imapwire::Decoder& dec, const mime::WordDecoder& words, int depth) {
  structureCount count;
  return readBodyCounted(dec, words, depth, count);
}

namespace {

util::Result<imap::BodyStructureSinglePart> readBodyType1partCounted(imapwire::Decoder& dec, std::string type,
                                                                     const mime::WordDecoder& words, int depth,
                                                                     structureCount& count) {
  imap::BodyStructureSinglePart part;
  part.Type = std::move(type);
  // The media type was already read by the caller; the subtype follows it.
  if (!dec.ExpectSP() || !dec.ExpectString(&part.Subtype) || !dec.ExpectSP()) return Failed(dec);
  auto params = readBodyFldParam(dec, words);
  if (!params) return util::Fail(params.error());
  part.Params = std::move(*params);
  if (!dec.ExpectSP() || !dec.ExpectNString(&part.ID) || !dec.ExpectSP() || !dec.ExpectNString(&part.Description) ||
      !dec.ExpectSP() || !dec.ExpectNString(&part.Encoding) || !dec.ExpectSP() ||
      !dec.ExpectBodyFldOctets(&part.Size)) {
    return Failed(dec);
  }
  // Servers that send NIL mean the default.
  if (part.Encoding.empty()) part.Encoding = "7BIT";
  DecodeText(words, part.Description);
  // With no blank after the size, the part has no type-specific fields and no extension data.
  if (!dec.SP()) return part;

  bool ext_follows = true;
  // message/rfc822 and message/global carry an envelope, a nested body and a line count. The
  // nested body is read one level deeper and shares the count.
  if (textutil::EqualFoldASCII(part.Type, "message") &&
      (textutil::EqualFoldASCII(part.Subtype, "rfc822") || textutil::EqualFoldASCII(part.Subtype, "global"))) {
    imap::BodyStructureMessageRFC822 msg;
    auto env = readEnvelopeCounted(dec, words, count);
    if (!env) return util::Fail(env.error());
    msg.Envelope = std::move(*env);
    if (!dec.ExpectSP()) return Failed(dec);
    auto body = readBodyCounted(dec, words, depth + 1, count);
    if (!body) return util::Fail(body.error());
    msg.BodyStructure = std::move(*body);
    if (!dec.ExpectSP() || !dec.ExpectNumber64(&msg.NumLines)) return Failed(dec);
    part.MessageRFC822 = std::move(msg);
    // For these two types, extension data follows only after another blank. For other types, the
    // blank already read after the size leads straight into it.
    ext_follows = dec.SP();
  } else if (textutil::EqualFoldASCII(part.Type, "text")) {
    imap::BodyStructureText text;
    if (!dec.ExpectNumber64(&text.NumLines)) return Failed(dec);
    part.Text = text;
    ext_follows = dec.SP();
  }
  if (ext_follows) {
    auto ext = readBodyExt1part(dec, words);
    if (!ext) return util::Fail(util::Error::Wrap(ext.error(), "in body-ext-1part"));
    part.Extended = std::move(*ext);
  }
  return part;
}

util::Result<imap::BodyStructureMultiPart> readBodyTypeMpartCounted(imapwire::Decoder& dec,
                                                                    const mime::WordDecoder& words, int depth,
                                                                    structureCount& count) {
  imap::BodyStructureMultiPart mp;
  while (true) {
    auto child = readBodyCounted(dec, words, depth + 1, count);
    if (!child) return util::Fail(child.error());
    mp.Children.push_back(std::move(*child));
    // The subtype ends the children; some servers put blanks between them.
    if (dec.SP() && dec.String(&mp.Subtype)) break;
    // Stops only on a real decoder error, not on the failed optional reads above.
    if (dec.Err()) return Failed(dec);
  }
  if (dec.SP()) {
    auto ext = readBodyExtMpart(dec, words);
    if (!ext) return util::Fail(util::Error::Wrap(ext.error(), "in body-ext-mpart"));
    mp.Extended = std::move(*ext);
  }
  return mp;
}

// Nested parts would repeat the grammar path once per level: it is named
// once, at the outermost part, around the innermost cause.
util::Error inBodyType(const util::Error& e, const char* what) {
  const std::string& m = e.Message();
  if (m.starts_with("in body-type-1part: ") || m.starts_with("in body-type-mpart: ")) {
    // For example, an inner message "in body-type-1part: imapwire: X" wrapped as "in
    // body-type-mpart" becomes "in body-type-mpart: imapwire: X". Its cause stays the inner
    // error's cause, so the innermost error is kept.
    return util::Error::WithCause(std::string(what) + m.substr(m.find(':')), e.Cause() ? e.Cause() : e);
  }
  return util::Error::Wrap(e, what);
}

util::Result<imap::BodyStructure> readBodyCounted(imapwire::Decoder& dec, const mime::WordDecoder& words, int depth,
                                                  structureCount& count) {
  // Depth is checked before counting, so a body that is too deep fails without using up a part.
  if (depth >= kMaxBodyDepth) {
    return util::Fail(util::Error::Format("imapclient: body structure nested more than {} levels", kMaxBodyDepth));
  }
  // Every body counts as a part, multipart containers and nested message bodies included.
  if (++count.parts > kMaxBodyParts) {
    return util::Fail(util::Error::Format("imapclient: body structure of more than {} parts", kMaxBodyParts));
  }
  if (!dec.ExpectSpecial('(')) return Failed(dec);
  imap::BodyStructure node;
  std::string type;
  // A string after '(' is the media type of a single part. Otherwise a nested '(' begins a
  // multipart's first child.
  if (dec.String(&type)) {
    auto part = readBodyType1partCounted(dec, std::move(type), words, depth, count);
    if (!part) return util::Fail(inBodyType(part.error(), "in body-type-1part"));
    node = imap::BodyStructure(std::move(*part));
  } else {
    auto mp = readBodyTypeMpartCounted(dec, words, depth, count);
    if (!mp) return util::Fail(inBodyType(mp.error(), "in body-type-mpart"));
    node = imap::BodyStructure(std::move(*mp));
  }
  // Extension data the readers above did not take is skipped.
  while (dec.SP()) {
    if (!dec.DiscardValue()) return Failed(dec);
  }
  if (!dec.ExpectSpecial(')')) return Failed(dec);
  return node;
}

}  // namespace

}  // namespace imapclient
