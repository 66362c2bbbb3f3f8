/*
 * Parses the items of a FETCH reply into a variant of typed records, files them into a per-message
 * buffer, and writes the item list of a FETCH command. readMsgAtt reads one item name, uppercases
 * it and dispatches on it. For BODY[...] and BINARY[...] it leaves a non-empty literal open on the
 * decoder, and the caller must drain that literal before decoding anything else: populateItemData
 * does this through takeLiteral, or bufferLiteral can do it first. Items with unknown names are
 * skipped along with their value. readLiteralAll grows its buffer only as bytes arrive, so a large
 * declared size alone never forces a large allocation.
 */
#include "imap/imapclient/fetch_items.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "imap/imapclient/structure.h"
#include "imap/internal/readers.h"
#include "core/textutil.h"
#include "core/panic.h"

namespace imapclient {

namespace {

// Returns an ASCII-uppercased copy, so specifiers compare without case.
std::string Upper(std::string s) {
  for (char& c : s) c = textutil::ToUpperASCII(c);
  return s;
}

// Wraps the decoder's sticky error so a failed Expect* call can be returned directly.
std::unexpected<util::Error> Failed(const imapwire::Decoder& dec) { return util::Fail(dec.Err()); }

// A null reader means NIL and has nothing to drain. Otherwise the loop reads 16 KiB chunks until a
// read returns 0 (the end) or fails.
util::Status discardLiteral(imap::LiteralReader* lit) {
  if (!lit) return {};
  char buf[16384];
  while (true) {
    auto n = lit->Read(buf, sizeof buf);
    if (!n) return util::Fail(n.error());
    if (*n == 0) return {};
  }
}

// A section's nstring: NIL, a quoted string, or a literal left open.
util::Status readSectionContent(imapwire::Decoder& dec, std::unique_ptr<imap::LiteralReader>* lit,
                                bool* open_literal) {
  // LiteralReader succeeds only when a literal starts here. Otherwise the value is NIL or a quoted
  // string, handled below.
  bool non_sync = false;
  if (dec.LiteralReader(lit, &non_sync)) {
    if ((*lit)->Size() == 0) {
      // Nothing to hand out: close the empty literal here.
      char none;
      // The zero-byte read consumes the empty literal from the stream. Swapping in an empty
      // StringReader leaves *open_literal false, and it still gives Bytes "" rather than the
      // nullopt of NIL.
      if (auto n = (*lit)->Read(&none, 0); !n) return util::Fail(n.error());
      *lit = std::make_unique<imapwire::StringReader>(std::string());
      return {};
    }
    *open_literal = true;
    return {};
  }
  // A failed LiteralReader with a set error is a real failure, not just the absence of a literal.
  if (dec.Err()) return Failed(dec);
  bool present = false;
  // NIL leaves *lit null, and a quoted string gives a reader over its bytes.
  if (!dec.ExpectNStringReader(lit, &present)) return Failed(dec);
  return {};
}

// One value of an item the client does not know: a string, a number or
// other atom, a flag, or a list of these.
util::Status skipValue(imapwire::Decoder& dec) {
  std::string atom;
  // A flag: either "\*" or a backslash followed by an atom.
  if (dec.Special('\\')) {
    if (dec.Special('*') || dec.ExpectAtom(&atom)) return {};
    return Failed(dec);
  }
  // The lambda recurses into each list element, so nested lists are skipped whole. *r false means
  // no list starts here.
  auto r = dec.List([&]() { return skipValue(dec); });
  if (!r) return util::Fail(r.error());
  if (*r) return {};
  // Anything else (number, atom, string, literal) is consumed by DiscardValue.
  if (!dec.DiscardValue()) return Failed(dec);
  return {};
}

util::Status skipUnknownItem(imapwire::Decoder& dec) {
  // An optional "[...]" and then "<...>" after the name are skipped blindly to their closing
  // bytes, e.g. X-PREVIEW[x] or RFC822.HEADER.
  if (dec.Special('[')) {
    dec.DiscardUntilByte(']');
    if (!dec.ExpectSpecial(']')) return Failed(dec);
    if (dec.Special('<')) {
      dec.DiscardUntilByte('>');
      if (!dec.ExpectSpecial('>')) return Failed(dec);
    }
  }
  if (!dec.ExpectSP()) return Failed(dec);
  return skipValue(dec);
}

util::Result<std::vector<int>> readBinaryPart(imapwire::Decoder& dec) {
  // BINARY and BINARY.SIZE take only a part path between the brackets, with no specifier. So "1."
  // (dangling) is an error here, while "[]" gives an empty part.
  if (!dec.ExpectSpecial('[')) return Failed(dec);
  bool dangling = false;
  auto part = readSectionPart(dec, &dangling);
  if (!part) return part;
  if (dangling) return util::Fail(util::Error("in section-binary: expected number after dot"));
  if (!dec.ExpectSpecial(']')) return Failed(dec);
  return part;
}

void writePart(imapwire::Encoder& enc, const std::vector<int>& part) {
  for (size_t i = 0; i < part.size(); ++i) {
    // Joins the numbers with ".", so {1,2} becomes "1.2".
    if (i > 0) enc.Special('.');
    enc.Number64(part[i]);
  }
}

void writePartial(imapwire::Encoder& enc, const std::optional<imap::SectionPartial>& partial) {
  if (!partial) return;
  // The request form carries both numbers: Partial{0,15360} becomes "<0.15360>".
  enc.Special('<').Number64(partial->Offset).Special('.').Number64(partial->Size).Special('>');
}

void writeHeaderList(imapwire::Encoder& enc, const std::vector<std::string>& names) {
  enc.List(names.size(), [&](size_t i) { enc.String(names[i]); });
}

void writeBodySection(imapwire::Encoder& enc, const imap::FetchItemBodySection& s) {
  // Writes Part, then "." only when a specifier follows. HeaderFields wins over HeaderFieldsNot,
  // and neither is written without a specifier, so ({}, "") with fields is just "BODY[]". Atom
  // rejects bytes such as "]" or CRLF, which makes the encoder fail instead of emitting them.
  enc.Atom(s.Peek ? "BODY.PEEK" : "BODY").Special('[');
  writePart(enc, s.Part);
  if (!s.Part.empty() && !s.Specifier.empty()) enc.Special('.');
  if (!s.Specifier.empty()) {
    enc.Atom(s.Specifier);
    if (!s.HeaderFields.empty()) {
      enc.Atom(".FIELDS").SP();
      writeHeaderList(enc, s.HeaderFields);
    } else if (!s.HeaderFieldsNot.empty()) {
      enc.Atom(".FIELDS.NOT").SP();
      writeHeaderList(enc, s.HeaderFieldsNot);
    }
  }
  enc.Special(']');
  writePartial(enc, s.Partial);
}

}  // namespace

bool FetchItemDataBodySection::MatchCommand(const imap::FetchItemBodySection& item) const {
  return matchFetchItemBodySection(Section, item);
}

util::Status FetchItemDataBodySection::discard() { return discardLiteral(Literal.get()); }

util::Status FetchItemDataBinarySection::discard() { return discardLiteral(Literal.get()); }

// Null both for non-section kinds and for a section whose content was NIL.
imap::LiteralReader* itemLiteral(FetchItemData& item) {
  if (auto* s = std::get_if<FetchItemDataBodySection>(&item)) return s->Literal.get();
  if (auto* s = std::get_if<FetchItemDataBinarySection>(&item)) return s->Literal.get();
  return nullptr;
}

// Excluding "[" makes the name stop before a section, so "BODY[1]" yields name "BODY".
bool isMsgAttNameChar(unsigned char c) { return c != '[' && imapwire::IsAtomChar(c); }

util::Result<std::vector<int>> readSectionPart(imapwire::Decoder& dec, bool* dangling) {
  *dangling = false;
  std::vector<int> part;
  auto number = [&](uint32_t n) -> bool {
    // Part numbers must fit an int. A larger value sets the decoder's error through Expect(false)
    // and fails.
    if (n > uint32_t(INT_MAX)) return dec.Expect(false, "number");
    part.push_back(int(n));
    return true;
  };
  uint32_t n = 0;
  // No leading number is not an error: the path is empty, as in "BODY[TEXT]".
  if (!dec.Number(&n)) {
    if (dec.Err()) return Failed(dec);
    return part;
  }
  if (!number(n)) return Failed(dec);
  // "1.2.mime" reads 1 and 2, then sees "." with no number. It sets dangling and stops with the
  // dot already consumed, leaving "mime" for the specifier reader.
  while (dec.Special('.')) {
    if (!dec.Number(&n)) {
      if (dec.Err()) return Failed(dec);
      *dangling = true;
      break;
    }
    if (!number(n)) return Failed(dec);
  }
  if (dec.Err()) return Failed(dec);
  return part;
}

util::Result<std::vector<std::string>> readHeaderList(imapwire::Decoder& dec) {
  std::vector<std::string> names;
  auto st = dec.ExpectList([&]() -> util::Status {
    std::string name;
    if (!dec.ExpectAString(&name)) return Failed(dec);
    names.push_back(std::move(name));
    return {};
  });
  if (!st) return util::Fail(st.error());
  return names;
}

util::Result<std::optional<imap::SectionPartial>> readPartialOffset(imapwire::Decoder& dec) {
  if (!dec.Special('<')) {
    if (dec.Err()) return Failed(dec);
    return std::nullopt;
  }
  uint32_t offset = 0;
  if (!dec.ExpectNumber(&offset) || !dec.ExpectSpecial('>')) return Failed(dec);
  // A reply carries only the origin, so Size is 0. "<15360>" gives {15360, 0}.
  return imap::SectionPartial{int64_t(offset), 0};
}

util::Result<imap::FetchItemBodySection> readSectionSpec(imapwire::Decoder& dec) {
  imap::FetchItemBodySection section;
  bool dangling = false;
  auto part = readSectionPart(dec, &dangling);
  if (!part) return util::Fail(part.error());
  section.Part = std::move(*part);
  // A specifier is read only when there is no part path or the path ended on a dot. After a dot it
  // is mandatory (ExpectAtom), so "1.]" fails. With no path it is optional, so "[]" gives an empty
  // specifier.
  if (section.Part.empty() || dangling) {
    std::string spec;
    if (dangling) {
      if (!dec.ExpectAtom(&spec)) return Failed(dec);
    } else if (!dec.Atom(&spec) && dec.Err()) {
      return Failed(dec);
    }
    section.Specifier = Upper(std::move(spec));
  }
  const std::string_view spec = section.Specifier;
  // Atoms include ".", so "HEADER.FIELDS.NOT" arrives as one token. It is folded into Specifier
  // "HEADER" plus a field list, the same shape as a request.
  if (spec == "HEADER.FIELDS" || spec == "HEADER.FIELDS.NOT") {
    if (!dec.ExpectSP()) return Failed(dec);
    auto names = readHeaderList(dec);
    if (!names) return util::Fail(names.error());
    if (spec == "HEADER.FIELDS") {
      section.HeaderFields = std::move(*names);
    } else {
      section.HeaderFieldsNot = std::move(*names);
    }
    section.Specifier = "HEADER";
  }
  if (!dec.ExpectSpecial(']')) return Failed(dec);
  auto partial = readPartialOffset(dec);
  if (!partial) return util::Fail(partial.error());
  section.Partial = *partial;
  return section;
}

util::Result<std::optional<FetchItemData>> readMsgAtt(imapwire::Decoder& dec, const mime::WordDecoder& words,
                                                      bool* open_literal) {
  *open_literal = false;
  std::string upper;
  // Func stops at the first byte outside the name set. An empty match (e.g. at "(") is reported as
  // an expected msg-att name.
  if (!dec.Func(&upper, isMsgAttNameChar)) {
    dec.Expect(false, "msg-att name");
    return Failed(dec);
  }
  for (char& c : upper) c = textutil::ToUpperASCII(c);
  const std::string_view name = upper;

  if (name == "UID") {
    FetchItemDataUID item;
    if (!dec.ExpectSP() || !dec.ExpectUID(&item.UID)) return Failed(dec);
    return item;
  }
  if (name == "FLAGS") {
    if (!dec.ExpectSP()) return Failed(dec);
    auto flags = imap::internal::ExpectFlagList(dec);
    if (!flags) return util::Fail(flags.error());
    return FetchItemDataFlags{std::move(*flags)};
  }
  if (name == "ENVELOPE") {
    if (!dec.ExpectSP()) return Failed(dec);
    auto env = readEnvelope(dec, words);
    if (!env) return util::Fail(util::Error::Wrap(env.error(), "in envelope"));
    return FetchItemDataEnvelope{std::move(*env)};
  }
  if (name == "INTERNALDATE") {
    if (!dec.ExpectSP()) return Failed(dec);
    auto t = imap::internal::ExpectDateTime(dec);
    if (!t) return util::Fail(t.error());
    return FetchItemDataInternalDate{*t};
  }
  if (name == "RFC822.SIZE") {
    FetchItemDataRFC822Size item;
    if (!dec.ExpectSP() || !dec.ExpectNumber64(&item.Size)) return Failed(dec);
    return item;
  }
  if (name == "BODYSTRUCTURE" || name == "BODY") {
    // BODY followed by "[" is a section. Plain BODY and BODYSTRUCTURE both carry a body structure,
    // with IsExtended set only for BODYSTRUCTURE.
    if (name == "BODY" && dec.Special('[')) {
      FetchItemDataBodySection item;
      auto section = readSectionSpec(dec);
      if (!section) return util::Fail(util::Error::Wrap(section.error(), "in section-spec"));
      item.Section = std::move(*section);
      if (!dec.ExpectSP()) return Failed(dec);
      if (auto st = readSectionContent(dec, &item.Literal, open_literal); !st) return util::Fail(st.error());
      return item;
    }
    // A failed Special('[') that set an error must stop here before the structure is read.
    if (dec.Err()) return Failed(dec);
    if (!dec.ExpectSP()) return Failed(dec);
    auto body = readBody(dec, words);
    if (!body) return util::Fail(body.error());
    return FetchItemDataBodyStructure{std::move(*body), name == "BODYSTRUCTURE"};
  }
  if (name == "BINARY") {
    FetchItemDataBinarySection item;
    auto part = readBinaryPart(dec);
    if (!part) return util::Fail(part.error());
    item.Section.Part = std::move(*part);
    // RFC 3516 has no origin in a BINARY reply, but Dovecot sends one
    // ("BINARY[1]<0> ~{20}") for a partial request.
    auto partial = readPartialOffset(dec);
    if (!partial) return util::Fail(partial.error());
    item.Section.Partial = *partial;
    if (!dec.ExpectSP()) return Failed(dec);
    // The "~" marking a literal8 is optional. readSectionContent handles the literal either way.
    dec.Special('~');  // literal8
    if (auto st = readSectionContent(dec, &item.Literal, open_literal); !st) return util::Fail(st.error());
    return item;
  }
  if (name == "BINARY.SIZE") {
    FetchItemDataBinarySectionSize item;
    auto part = readBinaryPart(dec);
    if (!part) return util::Fail(part.error());
    item.Part = std::move(*part);
    if (!dec.ExpectSP() || !dec.ExpectNumber(&item.Size)) return Failed(dec);
    return item;
  }
  if (name == "MODSEQ") {
    FetchItemDataModSeq item;
    // MODSEQ's value is a one-element parenthesised list, e.g. "(624140003)".
    if (!dec.ExpectSP() || !dec.ExpectSpecial('(') || !dec.ExpectModSeq(&item.ModSeq) || !dec.ExpectSpecial(')')) {
      return Failed(dec);
    }
    return item;
  }
  // X-GM-MSGID, RFC822.HEADER, PREVIEW and the like: the reply goes on.
  if (auto st = skipUnknownItem(dec); !st) return util::Fail(st.error());
  // Any name not matched above, including longer names such as BODY.PEEK, lands here.
  return std::nullopt;
}

util::Status readLiteralAll(imap::LiteralReader& lit, std::string* out) {
  // The declared size is the server's word: memory is taken as the bytes
  // really arrive (doubling, never past the declared size), so a huge
  // announcement followed by nothing costs nothing.
  constexpr size_t kFirst = 64 * 1024;
  // A negative declared size is treated as 0.
  const size_t declared = size_t(std::max<int64_t>(lit.Size(), 0));
  size_t len = 0;
  // The first buffer is at most 64 KiB. A literal declaring 60,000,000 bytes but sending 3
  // allocates 64 KiB, reads 3 bytes, and sees end-of-stream.
  out->resize(std::min(declared, kFirst));
  while (true) {
    if (len == out->size()) {
      if (len < declared) {
        // Doubling up to the declared size: for 200,000 declared bytes the buffer goes 64 KiB, 128
        // KiB, 200,000.
        out->resize(std::min(declared, std::max(len * 2, kFirst)));
        continue;
      }
      // At the declared size: usually the end, made sure of before growing.
      char probe[512];
      auto n = lit.Read(probe, sizeof probe);
      if (!n) {
        // On error, out keeps the bytes read so far, trimmed to len.
        out->resize(len);
        return util::Fail(n.error());
      }
      if (*n == 0) break;
      out->append(probe, *n);
      len += *n;
      // Bytes beyond the declared size are kept, and growth continues by doubling from at least
      // 4096.
      out->resize(std::max<size_t>(len * 2, 4096));
      continue;
    }
    auto n = lit.Read(out->data() + len, out->size() - len);
    if (!n) {
      out->resize(len);
      return util::Fail(n.error());
    }
    if (*n == 0) break;
    len += *n;
  }
  out->resize(len);
  return {};
}

util::Result<std::unique_ptr<imap::LiteralReader>> bufferLiteral(imapwire::Decoder& dec, imap::LiteralReader& lit) {
  // The cap check and Hold both run before any byte is read, so an oversized literal is refused
  // unread.
  if (lit.Size() > dec.MaxLiteralSize) {
    return util::Fail(util::Error::Format("imapwire: literal of {} bytes exceeds the limit of {} bytes", lit.Size(),
                                          dec.MaxLiteralSize));
  }
  if (!dec.Hold(lit.Size())) return Failed(dec);
  std::string bytes;
  if (auto st = readLiteralAll(lit, &bytes); !st) return util::Fail(st.error());
  return std::make_unique<imapwire::StringReader>(std::move(bytes));
}

namespace {

// A section's bytes for its buffer: moved out when the reader thread read
// them into memory already, else read from the stream.
util::Status takeLiteral(imap::LiteralReader& lit, std::string* out) {
  // A reader already backed by memory hands over its string without copying or re-reading.
  if (auto* mem = dynamic_cast<imapwire::StringReader*>(&lit)) {
    *out = mem->take();
    return {};
  }
  return readLiteralAll(lit, out);
}

}  // namespace

util::Status populateItemData(FetchMessageBuffer& buf, FetchItemData& item) {
  return std::visit(
      [&](auto& v) -> util::Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FetchItemDataBodySection>) {
          FetchBodySectionBuffer sb{std::move(v.Section), std::nullopt};
          // A null Literal (NIL) leaves Bytes as nullopt, which stays distinct from an empty "".
          if (v.Literal) {
            sb.Bytes.emplace();
            if (auto st = takeLiteral(*v.Literal, &*sb.Bytes); !st) return st;
          }
          // Section and binary records are appended, so a reply may carry several. The scalar
          // kinds below overwrite their field, so the last one in a reply wins.
          buf.BodySection.push_back(std::move(sb));
        } else if constexpr (std::is_same_v<T, FetchItemDataBinarySection>) {
          FetchBinarySectionBuffer sb{std::move(v.Section), std::nullopt};
          if (v.Literal) {
            sb.Bytes.emplace();
            if (auto st = takeLiteral(*v.Literal, &*sb.Bytes); !st) return st;
          }
          buf.BinarySection.push_back(std::move(sb));
        } else if constexpr (std::is_same_v<T, FetchItemDataBinarySectionSize>) {
          buf.BinarySectionSize.push_back(std::move(v));
        } else if constexpr (std::is_same_v<T, FetchItemDataFlags>) {
          buf.Flags = std::move(v.Flags);
        } else if constexpr (std::is_same_v<T, FetchItemDataEnvelope>) {
          buf.Envelope = std::make_shared<const imap::Envelope>(std::move(v.Envelope));
        } else if constexpr (std::is_same_v<T, FetchItemDataInternalDate>) {
          buf.InternalDate = v.Time;
        } else if constexpr (std::is_same_v<T, FetchItemDataRFC822Size>) {
          buf.RFC822Size = v.Size;
        } else if constexpr (std::is_same_v<T, FetchItemDataUID>) {
          buf.UID = v.UID;
        } else if constexpr (std::is_same_v<T, FetchItemDataBodyStructure>) {
          buf.BodyStructure = std::move(v.BodyStructure);
        } else if constexpr (std::is_same_v<T, FetchItemDataModSeq>) {
          buf.ModSeq = v.ModSeq;
        } else {
          // The static_assert makes adding a variant alternative without a branch here a compile
          // error.
          static_assert(sizeof(T) == 0, "unsupported fetch item data");
        }
        return {};
      },
      item);
}

void writeFetchItems(imapwire::Encoder& enc, const imap::FetchOptions& options, bool uid_set) {
  // Items come in a fixed order: UID, BODY/BODYSTRUCTURE, ENVELOPE, FLAGS, INTERNALDATE,
  // RFC822.SIZE, MODSEQ, body sections, BINARY, BINARY.SIZE. Each list.Item() emits the separator
  // before the item.
  auto list = enc.BeginList();
  if (options.UID || uid_set) list.Item().Atom("UID");
  if (options.BodyStructure) list.Item().Atom(options.BodyStructure->Extended ? "BODYSTRUCTURE" : "BODY");
  if (options.Envelope) list.Item().Atom("ENVELOPE");
  if (options.Flags) list.Item().Atom("FLAGS");
  if (options.InternalDate) list.Item().Atom("INTERNALDATE");
  if (options.RFC822Size) list.Item().Atom("RFC822.SIZE");
  if (options.ModSeq) list.Item().Atom("MODSEQ");
  for (const auto& s : options.BodySection) writeBodySection(list.Item(), s);
  for (const auto& s : options.BinarySection) {
    list.Item().Atom(s.Peek ? "BINARY.PEEK" : "BINARY").Special('[');
    writePart(enc, s.Part);
    enc.Special(']');
    writePartial(enc, s.Partial);
  }
  for (const auto& s : options.BinarySectionSize) {
    list.Item().Atom("BINARY.SIZE").Special('[');
    writePart(enc, s.Part);
    enc.Special(']');
  }
  list.End();
  // The modifier follows the list only when ChangedSince is non-zero, e.g. " (CHANGEDSINCE
  // 12345)".
  if (options.ChangedSince != 0) {
    enc.SP().Special('(').Atom("CHANGEDSINCE").SP().ModSeq(options.ChangedSince).Special(')');
  }
}

}  // namespace imapclient
