/*
 * Reads IMAP tokens from a BufferedReader one at a time, and each reader returns false when its
 * token is absent or broken. Run is the shared scanner: it hands matching bytes to a sink,
 * scanning the buffer in place when it can and byte by byte through ReadByte otherwise. While
 * literal_ is set, a LitReader owns the stream, and the byte-reading paths refuse to read. MaxSize
 * bounds ReadBytes, while MaxTokenSize and MaxLiteralSize bound what a token or literal may hold
 * in memory. ExpectFailed records an error only when none is held yet.
 */
#include "imap/internal/imapwire/decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "imap/internal/imapnum/imapnum.h"
#include "imap/internal/utf7/utf7.h"
#include "core/panic.h"

namespace imapwire {

namespace {

const util::Error& ErrLiteralOpen() {
  static const util::Error e = util::Error::Sentinel("imapwire: cannot decode while a literal is open");
  return e;
}

// Built at compile time: a byte is an atom char unless it is a control (0x00 to 0x1F or 0x7F to
// 0x9F) or one of the specials listed. Bytes from 0xA0 up therefore count as atom chars.
constexpr auto kAtomTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool ctl = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    bool special = c == ' ' || c == '"' || c == '%' || c == '(' || c == ')' || c == '*' || c == '\\' || c == ']' ||
                   c == '{';
    t[size_t(c)] = !ctl && !special;
  }
  return t;
}();

struct IsDigit {
  bool operator()(unsigned char c) const { return c >= '0' && c <= '9'; }
};
struct IsAtom {
  bool operator()(unsigned char c) const { return kAtomTable[c]; }
};
struct IsAString {
  bool operator()(unsigned char c) const { return c == ']' || kAtomTable[c]; }
};
// ',' and ':' are already atom chars, so adding '*' lets a whole set such as 1:5,9:* be read as
// one token.
struct IsNumSetChar {
  bool operator()(unsigned char c) const { return c == '*' || kAtomTable[c]; }
};
struct IsTextChar {
  bool operator()(unsigned char c) const { return c != '\r' && c != '\n'; }
};

}  // namespace

util::Result<size_t> StringReader::Read(char* buf, size_t size) {
  // Copies from pos_ on; returns 0 once the string is used up.
  size_t n = std::min(size, s_.size() - pos_);
  if (n > 0) std::memcpy(buf, s_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::string StringReader::take() {
  // Moves the whole string when nothing has been read, else copies the rest; either way the reader
  // is left empty.
  std::string rest = pos_ == 0 ? std::move(s_) : s_.substr(pos_);
  s_.clear();
  pos_ = 0;
  return rest;
}

bool IsAtomChar(unsigned char c) { return kAtomTable[c]; }

bool IsAStringChar(unsigned char c) { return c == ']' || IsAtomChar(c); }

const util::Error& ErrUnexpectedEOF() {
  static const util::Error e = util::Error::Sentinel("unexpected EOF").Tagged(util::Tag::Eof);
  return e;
}

const util::Error& ErrMaxSize() {
  static const util::Error e = util::Error::Sentinel("imapwire: max size exceeded");
  return e;
}

const util::Error& ErrMaxDepth() {
  static const util::Error e = util::Error::Sentinel("imapwire: exceeded max depth");
  return e;
}

// A literal's bytes, passed through from the buffered reader. At the end of
// the literal (or of the input) the decoder's literal is closed.
class Decoder::LitReader : public imap::LiteralReader {
 public:
  LitReader(Decoder* dec, int64_t size) : dec_(dec), size_(size), left_(size) {}

  util::Result<size_t> Read(char* buf, size_t size) override {
    if (!dec_) return 0;
    if (left_ == 0) {
      Close();
      return 0;
    }
    if (size == 0) return 0;
    // Never reads past the literal's end: with left_ 3 and size 10, at most 3 bytes are asked for.
    size_t want = size_t(std::min<int64_t>(int64_t(size), left_));
    auto n = dec_->r_->Read(std::span<char>(buf, want));
    // A 0 from the buffered reader while left_ is still positive means the stream ended inside the
    // literal.
    if (!n || *n == 0) {
      util::Error e = n ? ErrUnexpectedEOF() : n.error();
      dec_->SetErr(e);
      Close();
      return util::Fail(e);
    }
    left_ -= int64_t(*n);
    // Streamed literal bytes are tallied apart in literal_bytes_, which Hold reduces.
    dec_->literal_bytes_ += int64_t(*n);
    if (left_ == 0) Close();
    return *n;
  }
  int64_t Size() const override { return size_; }

 private:
  void Close() {
    // Clearing literal_ lets token reading resume; with dec_ null, later reads return 0 and a
    // second Close does nothing.
    if (dec_) dec_->literal_ = false;
    dec_ = nullptr;
  }
  Decoder* dec_;
  int64_t size_;
  int64_t left_;
};

bool Decoder::ReadByteSlow(unsigned char* c) {
  // MaxSize 0 means no limit. The check runs before each byte read on this path.
  if (MaxSize > 0 && ReadBytes() > MaxSize) {
    SetErr(ErrMaxSize());
    return false;
  }
  // Any byte read after a line end means the line is no longer known to be finished.
  crlf_ = false;
  if (literal_) {
    SetErr(ErrLiteralOpen());
    return false;
  }
  if (r_->Empty()) {
    util::Error e;
    if (!r_->Fill(&e)) {
      SetErr(e ? e : ErrUnexpectedEOF());
      return false;
    }
  }
  *c = r_->Take();
  return true;
}

void Decoder::UnreadFailed() { util::Panicf("imapwire: failed to unread byte: nothing to put back"); }

bool Decoder::PeekBuffered(unsigned char* c) const {
  // Looks only at bytes already buffered and never reads from the source.
  if (r_->Empty()) return false;
  *c = r_->PeekBuffered();
  return true;
}

template <typename Pred, typename Sink>
bool Decoder::Run(Pred pred, Sink sink) {
  while (true) {
    // Fast path: scan the buffer in place, unless MaxSize falls inside it:
    // that last stretch is counted byte by byte.
    if (!literal_ && !r_->Empty() && BufferInBudget()) {
      crlf_ = false;
      const char* p = r_->Data();
      size_t avail = r_->Buffered().size();
      size_t i = 0;
      while (i < avail && pred(static_cast<unsigned char>(p[i]))) ++i;
      if (i > 0) {
        if (!sink(std::string_view(p, i))) return false;
        r_->Advance(i);
      }
      // Stopping inside the buffer means a non-matching byte was found and left in place.
      // Otherwise the buffer is used up, and the next pass refills it through ReadByte.
      if (i < avail) return true;
      continue;
    }
    unsigned char c;
    if (!ReadByte(&c)) return false;
    // Slow path: one byte at a time, put back when it does not match.
    if (!pred(c)) {
      UnreadByte();
      return true;
    }
    char ch = char(c);
    if (!sink(std::string_view(&ch, 1))) return false;
  }
}

bool Decoder::TooLong(size_t n) {
  if (n <= MaxTokenSize) return false;
  // tokenName_ names the token, "mailbox name" while MailboxImpl runs.
  SetErr(util::Error::Format("imapwire: {} exceeds the limit of {} bytes", tokenName_, MaxTokenSize));
  return true;
}

bool Decoder::IsEOF() {
  if (!r_->Empty()) return false;
  util::Error e;
  // true only for a clean end of the stream; a read error is recorded and yields false.
  if (r_->Fill(&e)) return false;
  if (e) {
    SetErr(e);
    return false;
  }
  return true;
}

bool Decoder::ExpectFailed(std::string_view name) {
  if (!err_) {
    auto d = std::make_shared<DecoderExpectError>();
    d->Message = "expected ";
    d->Message += name;
    unsigned char c;
    if (PeekBuffered(&c)) {
      d->Message += ", got ";
      // With a byte buffered the message reads, for example, expected ')', got "x".
      d->Message += util::Quote(std::string(1, char(c)));
    }
    std::string msg = "imapwire: " + d->Message;
    err_ = util::Error(std::move(msg)).WithDetail(std::move(d));
  }
  return false;
}

bool Decoder::SPSlow() {
  unsigned char c;
  if (!ReadByte(&c)) return false;
  if (c == ' ') {
    // A blank before the line end is tolerated: consumed, but no blank.
    unsigned char next;
    if (!ReadByte(&next)) return false;
    UnreadByte();
    return next != '\r' && next != '\n';
  }
  UnreadByte();
  // A missing blank before a list is tolerated.
  return c == '(';
}

// Accepts "\r\n", a bare "\n", and either one preceded by a blank.
bool Decoder::CRLF() {
  unsigned char c;
  if (!ReadByte(&c)) return false;
  if (c == ' ' && !ReadByte(&c)) return false;
  if (c == '\r' && !ReadByte(&c)) return false;
  if (c != '\n') {
    UnreadByte();
    return false;
  }
  // Lets DiscardLine know the line has already been read to its end.
  crlf_ = true;
  return true;
}

template <typename Pred>
bool Decoder::FuncT(std::string* out, Pred pred) {
  out->clear();
  bool ok = Run(pred, [&](std::string_view chunk) {
    out->append(chunk);
    return !TooLong(out->size());
  });
  // An empty token fails without an error, leaving the caller to decide whether it was required.
  return ok && !out->empty();
}

bool Decoder::Func(std::string* out, bool (*pred)(unsigned char)) { return FuncT(out, pred); }

bool Decoder::Atom(std::string* out) { return FuncT(out, IsAtom()); }

bool Decoder::ExpectNIL() {
  if (BufferedNIL()) return true;
  std::string atom;
  if (!ExpectAtom(&atom)) return false;
  return Expect(atom == "NIL", "NIL");
}

bool Decoder::ExpectSpecial(char b) {
  // Builds the quoted name for the message: for ')' it reads ')' with single quotes.
  char name[4] = {'\'', b, '\'', 0};
  return Expect(Special(b), std::string_view(name, 3));
}

bool Decoder::Text(std::string* out) { return FuncT(out, IsTextChar()); }

void Decoder::DiscardUntilByte(char b) {
  // Stops before b, leaving it unread.
  Run([b](unsigned char c) { return c != static_cast<unsigned char>(b); }, [](std::string_view) { return true; });
}

void Decoder::DiscardLine() {
  // After a line end has just been read there is nothing left to skip; otherwise skip to '\n' and
  // read it.
  if (crlf_) return;
  DiscardUntilByte('\n');
  CRLF();
}

bool Decoder::DiscardValue() {
  unsigned char c;
  if (!ReadByte(&c)) return false;
  UnreadByte();
  // Strings of either form are read with keep false, so nothing is held; lists recurse element by
  // element; anything else must be an atom.
  if (c == '"' || c == '{') return StringImpl(nullptr, false);
  if (c == '(') {
    auto r = List([&]() -> util::Status {
      if (!DiscardValue()) return util::Fail(err_);
      return {};
    });
    if (!r) {
      // The depth error is returned, not recorded, by List; a value that
      // cannot be skipped must still fail the decoder.
      SetErr(r.error());
      return false;
    }
    return true;
  }
  std::string atom;
  if (Atom(&atom)) return true;
  return Expect(false, "value");
}

bool Decoder::Digits(uint64_t max, uint64_t* out) {
  uint64_t v = 0;
  bool any = false, overflow = false;
  bool ok = Run(IsDigit(), [&](std::string_view chunk) {
    any = true;
    for (char ch : chunk) {
      uint64_t d = uint64_t(ch - '0');
      // v > (max - d) / 10 exactly when v * 10 + d > max. With max 4294967295, v 429496729 and d
      // 6, (max - 6) / 10 is 429496728, so overflow; with d 5 it is 429496729 and v becomes
      // 4294967295. Digits after an overflow are still consumed.
      if (overflow || v > (max - d) / 10) {
        overflow = true;
      } else {
        v = v * 10 + d;
      }
    }
    return true;
  });
  if (!ok || !any || overflow) return false;
  *out = v;
  return true;
}

bool Decoder::Number(uint32_t* out) {
  uint64_t v;
  if (!Digits(UINT32_MAX, &v)) return false;
  *out = uint32_t(v);
  return true;
}

bool Decoder::Number64(int64_t* out) {
  uint64_t v;
  // The INT64_MAX bound keeps the result representable as int64_t.
  if (!Digits(uint64_t(INT64_MAX), &v)) return false;
  *out = int64_t(v);
  return true;
}

bool Decoder::ModSeq(uint64_t* out) { return Digits(UINT64_MAX, out); }

bool Decoder::ExpectBodyFldOctets(uint32_t* out) {
  // "-1" is read as 0 octets.
  if (Special('-')) {
    *out = 0;
    return Expect(Special('1'), "-1 (body-fld-octets workaround)");
  }
  return ExpectNumber(out);
}

bool Decoder::QuotedImpl(std::string* out, bool keep, int64_t* over) {
  // Most strings lie whole in the buffer without a backslash: one scan, one
  // copy.
  if (!literal_ && !r_->Empty() && r_->PeekBuffered() == '"' && BufferInBudget()) {
    std::string_view b = r_->Buffered().substr(1);
    size_t i = b.find('"');
    if (i != std::string_view::npos && i <= MaxTokenSize && b.substr(0, i).find('\\') == std::string_view::npos) {
      if (keep) {
        out->assign(b.data(), i);
      } else if (out) {
        out->clear();
      }
      crlf_ = false;
      r_->Advance(i + 2);
      return true;
    }
  }
  if (!Special('"')) return false;
  if (out) out->clear();
  size_t n = 0;
  auto sink = [&](std::string_view chunk) {
    n += chunk.size();
    // With over set, a string that grows too long is read to its end rather than failing: swapping
    // with an empty string frees what was held, and the length is reported through *over.
    if (over && n > MaxTokenSize) {
      // Skipped from here on: what was held goes.
      if (keep) std::string().swap(*out);
      keep = false;
      return true;
    }
    if (TooLong(n)) return false;
    if (keep) out->append(chunk);
    return true;
  };
  while (true) {
    if (!Run([](unsigned char c) { return c != '"' && c != '\\'; }, sink)) return false;
    unsigned char c;
    if (!ReadByte(&c)) return false;
    if (c == '"') {
      if (over && n > MaxTokenSize) *over = int64_t(n);
      return true;
    }
    // A backslash takes the next byte literally, whatever it is.
    if (!ReadByte(&c)) return false;
    char ch = char(c);
    if (!sink(std::string_view(&ch, 1))) return false;
  }
}

bool Decoder::Quoted(std::string* out) { return QuotedImpl(out, true); }

bool Decoder::StringImpl(std::string* out, bool keep, int64_t* over) {
  unsigned char c;
  // Peeked, not read: this path consumes nothing.
  if (!literal_ && !r_->Empty() && BufferInBudget()) {
    // Decided on the buffered byte; as the read and unread below would.
    crlf_ = false;
    c = r_->PeekBuffered();
  } else {
    if (!ReadByte(&c)) return false;
    UnreadByte();
  }
  if (c == '"') return QuotedImpl(out, keep, over);
  if (c == '{') return LiteralImpl(out, keep, over);
  // Neither a quote nor a brace: false with no error, so ExpectAString can fall back to an atom.
  return false;
}

bool Decoder::String(std::string* out) { return StringImpl(out, true); }

bool Decoder::ExpectAString(std::string* out) {
  // Tells an error raised by String apart from one already held.
  const bool failed_before = bool(err_);
  if (String(out)) return true;
  // A string that failed part way (too long, cut off) must not be read on
  // as an atom from where it stopped.
  if (!failed_before && err_) return false;
  return Expect(FuncT(out, IsAString()), "ASTRING-CHAR");
}

bool Decoder::ExpectNString(std::string* out) {
  // Mostly a quoted string: no detour through the atom reader.
  if (!literal_ && !r_->Empty() && r_->PeekBuffered() == '"') return Expect(QuotedImpl(out, true), "string");
  if (BufferedNIL()) {
    out->clear();
    return true;
  }
  std::string atom;
  if (Atom(&atom)) {
    out->clear();
    return Expect(atom == "NIL", "nstring");
  }
  return ExpectString(out);
}

bool Decoder::ExpectNStringReader(std::unique_ptr<imap::LiteralReader>* lit, bool* present) {
  lit->reset();
  *present = false;
  // NIL leaves *present false and *lit empty.
  if (BufferedNIL()) return true;
  std::string atom;
  if (Atom(&atom)) return Expect(atom == "NIL", "nstring");
  unsigned char c;
  if (!ReadByte(&c)) return false;
  UnreadByte();
  if (c == '"') {
    std::string s;
    // A quoted string is read whole and served through a StringReader, so callers treat both
    // string forms alike.
    if (!Quoted(&s)) return false;
    *lit = std::make_unique<StringReader>(std::move(s));
    *present = true;
    return true;
  }
  if (c == '{') {
    bool non_sync;
    // The literal stays open: its reader must be used up before anything else is decoded.
    if (!LiteralReader(lit, &non_sync)) return false;
    *present = true;
    return true;
  }
  return Expect(false, "nstring");
}

bool Decoder::ExpectMailbox(std::string* out) { return MailboxImpl(out, nullptr); }

bool Decoder::ExpectMailboxOrSkip(std::string* out, int64_t* skipped) {
  *skipped = 0;
  return MailboxImpl(out, skipped);
}

bool Decoder::MailboxImpl(std::string* out, int64_t* skipped) {
  {
    // A name is held (and kept by the client for the account's life): no
    // server needs more than a few KB.
    struct Cap {
      // Lowers the token and literal limits for the name and restores them when the block is left,
      // on every return including errors.
      Decoder& d;
      size_t token;
      int64_t literal;
      explicit Cap(Decoder& x) : d(x), token(x.MaxTokenSize), literal(x.MaxLiteralSize) {
        d.MaxTokenSize = std::min(token, kMaxMailboxName);
        d.MaxLiteralSize = std::min(literal, int64_t(kMaxMailboxName));
        d.tokenName_ = "mailbox name";
      }
      ~Cap() {
        d.MaxTokenSize = token;
        d.MaxLiteralSize = literal;
        d.tokenName_ = "token";
      }
    } cap(*this);
    if (!skipped) {
      if (!ExpectAString(out)) return false;
    } else {
      // ExpectAString, skipping what is too long.
      const bool failed_before = bool(err_);
      // With skipped passed as over, a too-long string is consumed and its length reported instead
      // of failing.
      if (!StringImpl(out, true, skipped)) {
        if (!failed_before && err_) return false;
        out->clear();
        size_t n = 0;
        // The atom form: every byte is counted, but at most MaxTokenSize of them are held.
        bool ok = Run(IsAString(), [&](std::string_view chunk) {
          n += chunk.size();
          if (n > MaxTokenSize) {
            std::string().swap(*out);
          } else {
            out->append(chunk);
          }
          return true;
        });
        if (!Expect(ok && n > 0, "ASTRING-CHAR")) return false;
        if (n > MaxTokenSize) *skipped = int64_t(n);
      }
      if (*skipped > 0) {
        out->clear();
        return true;
      }
    }
  }
  // INBOX matches in any case and is returned upper case, bypassing the UTF-7 decode and
  // OnMailboxSpelling.
  if (out->size() == 5) {
    std::string upper = *out;
    for (char& ch : upper) {
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    }
    if (upper == "INBOX") {
      *out = "INBOX";
      return true;
    }
  }
  auto name = utf7::Decode(*out);
  if (!name) {
    if (!OnMailboxSpelling) {
      SetErr(name.error());
      return false;
    }
    // On a decode failure the callback receives the raw name twice, respelt true and the decode
    // error, and may supply a name or refuse.
    auto named = OnMailboxSpelling(*out, *out, true, name.error());
    if (!named) {
      SetErr(named.error());
      return false;
    }
    *out = std::move(*named);
    return true;
  }
  if (OnMailboxSpelling) {
    // respelt is true when encoding the decoded name does not give back the bytes as received.
    bool respelt = utf7::Encode(*name) != *out;
    auto named = OnMailboxSpelling(*out, std::move(*name), respelt, util::Error());
    if (!named) {
      SetErr(named.error());
      return false;
    }
    *out = std::move(*named);
    return true;
  }
  *out = std::move(*name);
  return true;
}

bool Decoder::ExpectNumSet(NumKind kind, imap::NumSet* out) {
  // '$' stands for the saved search result.
  if (Special('$')) {
    *out = imap::UIDSet::SearchRes();
    return true;
  }
  std::string text;
  // Read as one token of atom chars plus '*'; parse errors become the decoder's error.
  if (!Expect(FuncT(&text, IsNumSetChar()), "sequence-set")) return false;
  auto set = imapnum::ParseSet(text);
  if (!set) {
    SetErr(set.error());
    return false;
  }
  if (kind == NumKind::UID) {
    *out = imap::UIDSet(std::move(*set));
  } else {
    *out = imap::SeqSet(std::move(*set));
  }
  return true;
}

bool Decoder::ExpectUIDSet(imap::UIDSet* out) {
  imap::NumSet set;
  if (!ExpectNumSet(NumKind::UID, &set)) return false;
  *out = *set.AsUIDSet();
  return true;
}

bool Decoder::LiteralReader(std::unique_ptr<imap::LiteralReader>* out, bool* non_sync) {
  *non_sync = false;
  if (!Special('{')) return false;
  int64_t size = 0;
  if (!ExpectNumber64(&size)) return false;
  // '+' (a non-synchronising literal) is recognised only when decoding as the server side.
  if (side_ == ConnSide::Server) *non_sync = Special('+');
  if (!ExpectSpecial('}') || !ExpectCRLF()) return false;
  // From here token reading is refused until the LitReader is used up.
  literal_ = true;
  *out = std::make_unique<LitReader>(this, size);
  return true;
}

util::Status Decoder::ExpectLiteralReader(std::unique_ptr<imap::LiteralReader>* out, bool* non_sync) {
  if (!LiteralReader(out, non_sync)) {
    // Records an error if none is held, so err_ is set when returned.
    Expect(false, "literal");
    return util::Fail(err_);
  }
  return {};
}

bool Decoder::LiteralImpl(std::string* out, bool keep, int64_t* over) {
  std::unique_ptr<imap::LiteralReader> lit;
  bool non_sync;
  if (!LiteralReader(&lit, &non_sync)) return false;
  int64_t size = lit->Size();
  // With over set, an oversized literal is skipped and its size reported instead of failing.
  if (keep && over && size > MaxLiteralSize) {
    *over = size;
    out->clear();
    keep = false;
  }
  if (keep) {
    if (CheckBufferedLiteralFunc) {
      if (auto st = CheckBufferedLiteralFunc(size, non_sync); !st) {
        // On refusal the literal flag is cleared and false returned.
        literal_ = false;
        return false;
      }
    }
    // The server's declared size is not trusted with memory.
    if (size > MaxLiteralSize) {
      std::string_view what = tokenName_ == "token" ? std::string_view("literal") : tokenName_;
      SetErr(util::Error::Format("imapwire: {} of {} bytes exceeds the limit of {} bytes", what, size, MaxLiteralSize));
      return false;
    }
  }
  // Held or skipped here, a literal counts towards MaxSize: only a
  // LiteralReader's stream is exempt.
  if (MaxSize > 0 && ReadBytes() + size > MaxSize) {
    SetErr(ErrMaxSize());
    return false;
  }
  if (keep) {
    // Memory grows with the bytes that really arrive, not the announcement.
    out->clear();
    // Reserves only what is buffered: an announced 1 GB with 4 KB in the buffer reserves 4 KB.
    out->reserve(size_t(std::min<int64_t>(size, int64_t(r_->Buffered().size()))));
  }
  // Straight from the reader's buffer, one copy.
  int64_t left = size;
  while (left > 0) {
    if (r_->Empty()) {
      util::Error e;
      if (!r_->Fill(&e)) {
        SetErr(e ? e : ErrUnexpectedEOF());
        literal_ = false;
        return false;
      }
    }
    // Takes whatever is buffered, up to the bytes left, then advances past it.
    size_t n = size_t(std::min<int64_t>(left, int64_t(r_->Buffered().size())));
    if (keep) out->append(r_->Data(), n);
    r_->Advance(n);
    left -= int64_t(n);
  }
  literal_ = false;
  return true;
}

bool Decoder::Literal(std::string* out) { return LiteralImpl(out, true); }

bool Decoder::Hold(int64_t n) {
  // Checks that n more bytes stay within MaxSize before taking them off literal_bytes_.
  if (MaxSize > 0 && ReadBytes() + n > MaxSize) {
    SetErr(ErrMaxSize());
    return false;
  }
  literal_bytes_ -= n;
  return true;
}

}  // namespace imapwire
