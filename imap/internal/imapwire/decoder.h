// The IMAP wire decoder: a pull parser over a buffered byte stream.
//
// Each reader looks at the next bytes, consumes the token it recognises and
// reports whether it did. A reader without "Expect" in its name is optional:
// when the token is not there it consumes nothing (SP and CRLF may have
// taken a blank, see below) and returns false without recording an error.
// An Expect reader is required: on failure it records "imapwire: expected
// <name>[, got <next buffered byte>]" unless an error is already recorded.
// The first error wins and Err() keeps it; a failed read of the stream (end
// of input: "unexpected EOF", or the source's own error) fails every reader.
// A recorded error does not stop later reads by itself: the owner stops
// reading a connection after its first failed response.
//
// Server input is bounded: a literal read into memory is capped
// (MaxLiteralSize), a quoted string or other token at MaxTokenSize, a
// mailbox name at kMaxMailboxName (or skipped unheld: ExpectMailboxOrSkip),
// list nesting at 999 open non-empty lists, and, when MaxSize is set,
// everything read since ResetReadBytes but the literals streamed through a
// LiteralReader and not held (Hold). Literals can be streamed that way
// without being held in memory.
//
// Typical use, reading "* 3 EXISTS":
//   dec.ExpectSpecial('*') && dec.ExpectSP() && dec.ExpectNumber(&n) &&
//   dec.ExpectSP() && dec.ExpectAtom(&name) && dec.ExpectCRLF()
//   then on false: return dec.Err();
//
// Not thread-safe: one connection's reader thread uses it. A literal reader
// may be handed to another thread while the owner waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "imap/imap.h"
#include "imap/internal/imapwire/bufio.h"
#include "core/error.h"

namespace imapwire {

enum class ConnSide { Client = 1, Server = 2 };

// A literal's or quoted string's content already in memory, served as a
// literal reader that is not tied to any decoder.
class StringReader : public imap::LiteralReader {
 public:
  // Bytes read in pieces may have grown their string to twice their size;
  // kept here, they take only their own room.
  explicit StringReader(std::string s) : s_(std::move(s)) {
    if (s_.capacity() > s_.size() + s_.size() / 8) s_.shrink_to_fit();
  }
  util::Result<size_t> Read(char* buf, size_t size) override;
  int64_t Size() const override { return int64_t(s_.size()); }
  // The memory its bytes take, room to grow included.
  int64_t Held() const { return int64_t(s_.capacity()); }
  // The bytes not read yet, without copying them when none were read.
  std::string take();

 private:
  std::string s_;
  size_t pos_ = 0;
};
// Which imap::NumSet kind a number set becomes.
enum class NumKind { Seq = 1, UID = 2 };

// Bytes allowed in atoms: all but CTL (0x00-0x1F, 0x7F-0x9F), blank, '"',
// '%', '(', ')', '*', '\\', ']' and '{'. Bytes 0xA0-0xFF are atom characters.
bool IsAtomChar(unsigned char c);
// Atom characters and ']'.
bool IsAStringChar(unsigned char c);

// The detail of an expectation error; its message is "imapwire: <Message>".
struct DecoderExpectError : util::ErrorDetail {
  std::string Message;  // "expected <name>[, got "<byte>"]"
};

// "unexpected EOF", tagged Eof.
const util::Error& ErrUnexpectedEOF();
// "imapwire: exceeded max depth": returned (not recorded) by List.
const util::Error& ErrMaxDepth();
// "imapwire: max size exceeded": recorded once more than MaxSize bytes were
// read.
const util::Error& ErrMaxSize();

inline constexpr int64_t kDefaultMaxLiteralSize = int64_t(64) << 20;
inline constexpr size_t kDefaultMaxTokenSize = size_t(1) << 20;
// The longest mailbox name on the wire. Servers allow a few KB at most
// (Dovecot 4096 bytes of UTF-8, Cyrus under 500); the modified UTF-7 of
// 4096 bytes of UTF-8 stays under 8 KB.
inline constexpr size_t kMaxMailboxName = 8192;
inline constexpr int kMaxListDepth = 1000;

class Decoder {
 public:
  // r must outlive the decoder.
  Decoder(BufferedReader* r, ConnSide side) : r_(r), side_(side), start_(r->Consumed()) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Consulted by Literal before a literal is read into memory: an error
  // refuses it (the literal is closed unread, nothing is recorded).
  std::function<util::Status(int64_t size, bool non_sync)> CheckBufferedLiteralFunc;
  // When > 0: the most bytes the decoder may read since ResetReadBytes.
  // Literals read by Literal, String and friends count; those streamed
  // through a LiteralReader do not, unless their reader holds them (Hold).
  int64_t MaxSize = 0;
  // The largest literal Literal (and String, AString, NString) will hold in
  // memory; larger ones fail the decoder.
  int64_t MaxLiteralSize = kDefaultMaxLiteralSize;
  // The longest quoted string, atom, text or other run of bytes a reader
  // will collect.
  size_t MaxTokenSize = kDefaultMaxTokenSize;

  const util::Error& Err() const { return err_; }
  // True at the end of input; consumes nothing. (Named EOF elsewhere; EOF
  // is a C macro.)
  bool IsEOF();
  // ok, or the expectation error for name recorded.
  bool Expect(bool ok, std::string_view name) { return ok || ExpectFailed(name); }

  // One blank. A blank followed by CR or LF is consumed but reported false
  // (the caller then finds the line end); a '(' is reported true without
  // being consumed (a missing blank before a list is tolerated).
  bool SP() {
    // The common case, a blank and then anything but a line end or "(", is
    // decided on the buffered bytes.
    if (!literal_ && r_->Buffered().size() >= 2 && BufferInBudget()) {
      const char* p = r_->Data();
      if (p[0] == ' ' && p[1] != '\r' && p[1] != '\n') {
        crlf_ = false;
        r_->Advance(1);
        return true;
      }
    }
    return SPSlow();
  }
  bool ExpectSP() { return Expect(SP(), "SP"); }
  // An optional blank, an optional CR, then LF.
  bool CRLF();
  bool ExpectCRLF() { return Expect(CRLF(), "CRLF"); }

  // The longest non-empty run of bytes satisfying pred.
  bool Func(std::string* out, bool (*pred)(unsigned char));
  bool Atom(std::string* out);
  bool ExpectAtom(std::string* out) { return Expect(Atom(out), "atom"); }
  // The atom NIL, exactly in upper case.
  bool ExpectNIL();
  bool Special(char b) {
    unsigned char c;
    if (!ReadByte(&c)) return false;
    if (c != static_cast<unsigned char>(b)) {
      UnreadByte();
      return false;
    }
    return true;
  }
  bool ExpectSpecial(char b);
  // Every byte up to (not including) CR or LF; non-empty.
  bool Text(std::string* out);
  bool ExpectText(std::string* out) { return Expect(Text(out), "text"); }
  void DiscardUntilByte(char b);
  // Skips the rest of the line and its line end, unless a line end was the
  // last token.
  void DiscardLine();
  // Skips one string, list of values, or atom. A flag (\Seen) is not an atom.
  bool DiscardValue();

  // Decimal digits that fit the type; leading zeros are accepted. Out of
  // range: false without an error (Expect then records it).
  bool Number(uint32_t* out);
  bool ExpectNumber(uint32_t* out) { return Expect(Number(out), "number"); }
  // A number, or -1 read as 0 (servers that send -1 for an unknown size).
  bool ExpectBodyFldOctets(uint32_t* out);
  bool Number64(int64_t* out);
  bool ExpectNumber64(int64_t* out) { return Expect(Number64(out), "number64"); }
  bool ModSeq(uint64_t* out);
  bool ExpectModSeq(uint64_t* out) { return Expect(ModSeq(out), "mod-sequence-value"); }

  // A quoted string: a backslash takes the next byte literally; CR and LF
  // are content.
  bool Quoted(std::string* out);
  // A quoted string or a literal.
  bool String(std::string* out);
  bool ExpectString(std::string* out) { return Expect(String(out), "string"); }
  // A quoted string, a literal, or a run of ASTRING characters.
  bool ExpectAString(std::string* out);
  // NIL (the empty text), a quoted string or a literal.
  bool ExpectNString(std::string* out);
  // NIL: *lit null and *present false. A quoted string: a reader over its
  // content, not tied to the decoder. A literal: the literal's reader.
  bool ExpectNStringReader(std::unique_ptr<imap::LiteralReader>* lit, bool* present);

  // A parenthesised list; item() reads one element and returns its error.
  // Returns whether there was a list, or the error that ended it: an item's
  // error, the recorded error, or ErrMaxDepth (not recorded) past 999 open
  // non-empty lists. The empty list calls item() zero times.
  template <typename Item>
  util::Result<bool> List(Item&& item);
  // A list, or the recorded expectation "(".
  template <typename Item>
  util::Status ExpectList(Item&& item);
  // NIL (no items) or a list.
  template <typename Item>
  util::Status ExpectNList(Item&& item);

  // A mailbox name: INBOX in any case becomes "INBOX"; anything else is
  // decoded from modified UTF-7 (raw UTF-8 passes through). A decoding error
  // is recorded unchanged, unless OnMailboxSpelling is set: the name is then
  // the wire bytes unchanged.
  bool ExpectMailbox(std::string* out);
  // As ExpectMailbox, but a name longer than kMaxMailboxName does not fail
  // the decoder: its bytes are skipped without being held (they still count
  // towards MaxSize), *skipped gets its length and out is left empty. A name
  // that was read leaves *skipped 0.
  bool ExpectMailboxOrSkip(std::string* out, int64_t* skipped);
  // Told of each mailbox name but INBOX; returns the name to read, or an
  // error that is recorded. respelt: the modified UTF-7 encoder would not
  // write the wire bytes again for the name given: raw UTF-8 (err empty), or
  // bytes that are not valid modified UTF-7 (err says why; name is the wire
  // bytes).
  std::function<util::Result<std::string>(const std::string& wire, std::string name, bool respelt,
                                          const util::Error& err)>
      OnMailboxSpelling;
  bool ExpectUID(imap::UID* out) { return ExpectNumber(out); }
  // "$" (the SEARCHRES marker, whatever the kind) or a number set; a parse
  // error is recorded unchanged.
  bool ExpectNumSet(NumKind kind, imap::NumSet* out);
  bool ExpectUIDSet(imap::UIDSet* out);

  // A literal read whole into memory.
  bool Literal(std::string* out);
  // A literal header "{n}" (or "{n+}" on a server-side decoder) and its line
  // end. Opens the literal: every other reader fails with "imapwire: cannot
  // decode while a literal is open" until the returned reader has been read
  // to its end.
  bool LiteralReader(std::unique_ptr<imap::LiteralReader>* out, bool* non_sync);
  util::Status ExpectLiteralReader(std::unique_ptr<imap::LiteralReader>* out, bool* non_sync);

  // The owner of a LiteralReader keeps its n bytes in memory after all: they
  // count as read. False, with ErrMaxSize recorded, when that passes
  // MaxSize; called before the bytes are read, it refuses them unread.
  bool Hold(int64_t n);

  // Bytes consumed so far (streamed literal bytes excluded, held ones
  // included).
  int64_t ReadBytes() const { return r_->Consumed() - start_ - literal_bytes_; }
  // Starts the count of MaxSize again (a connection's next response).
  void ResetReadBytes() {
    start_ = r_->Consumed();
    literal_bytes_ = 0;
  }

 private:
  class LitReader;
  friend class LitReader;

  void SetErr(const util::Error& e) {
    if (!err_) err_ = e;
  }
  // Every reader goes through these two; kept inline, they are the hot path.
  bool ReadByte(unsigned char* c) {
    if (literal_ || r_->Empty() || !BufferInBudget()) return ReadByteSlow(c);
    crlf_ = false;
    *c = r_->Take();
    return true;
  }
  bool ReadByteSlow(unsigned char* c);
  // Whether every buffered byte may be taken without passing MaxSize: the
  // fast paths then need not count byte by byte.
  bool BufferInBudget() const {
    return MaxSize <= 0 || ReadBytes() + int64_t(r_->Buffered().size()) <= MaxSize;
  }
  bool ExpectFailed(std::string_view name);
  bool SPSlow();
  // The atom NIL, when the buffered bytes show it whole (followed by a byte
  // that ends an atom): consumed. False, consuming nothing, otherwise; the
  // caller then reads the atom as usual.
  bool BufferedNIL() {
    if (literal_ || r_->Buffered().size() < 4 || !BufferInBudget()) return false;
    const char* p = r_->Data();
    if (p[0] != 'N' || p[1] != 'I' || p[2] != 'L' || IsAtomChar(static_cast<unsigned char>(p[3]))) return false;
    crlf_ = false;
    r_->Advance(3);
    return true;
  }
  void UnreadByte() {
    if (!r_->Unread()) UnreadFailed();
  }
  [[noreturn]] static void UnreadFailed();
  // Without reading further, the next buffered byte for ", got ...".
  bool PeekBuffered(unsigned char* c) const;
  // With over given, a string longer than MaxTokenSize (quoted) or
  // MaxLiteralSize (literal) is skipped instead of failing the decoder, and
  // *over gets its length.
  bool StringImpl(std::string* out, bool keep, int64_t* over = nullptr);
  bool QuotedImpl(std::string* out, bool keep, int64_t* over = nullptr);
  bool LiteralImpl(std::string* out, bool keep, int64_t* over = nullptr);
  bool MailboxImpl(std::string* out, int64_t* skipped);
  bool Digits(uint64_t max, uint64_t* out);
  bool TooLong(size_t n);
  // What a token that TooLong refuses is called in its error.
  std::string_view tokenName_ = "token";
  // Takes the longest run of bytes that satisfy pred, handing it to sink in
  // pieces; false only when a byte could not be read.
  template <typename Pred, typename Sink>
  bool Run(Pred pred, Sink sink);
  template <typename Pred>
  bool FuncT(std::string* out, Pred pred);

  BufferedReader* r_;
  ConnSide side_;
  util::Error err_;
  bool literal_ = false;
  bool crlf_ = false;
  int list_depth_ = 0;
  int64_t start_;              // the reader's position when the decoder began
  int64_t literal_bytes_ = 0;  // literal bytes, which do not count as read
};

template <typename Item>
util::Result<bool> Decoder::List(Item&& item) {
  if (!Special('(')) return false;
  if (Special(')')) return true;
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depth(list_depth_);
  if (list_depth_ >= kMaxListDepth) return util::Fail(ErrMaxDepth());
  while (true) {
    util::Status st = item();
    if (!st) return util::Fail(st.error());
    if (Special(')')) return true;
    if (!ExpectSP()) return util::Fail(err_);
  }
}

template <typename Item>
util::Status Decoder::ExpectList(Item&& item) {
  auto r = List(std::forward<Item>(item));
  if (!r) return util::Fail(r.error());
  if (!*r) {
    Expect(false, "(");
    return util::Fail(err_);
  }
  return {};
}

template <typename Item>
util::Status Decoder::ExpectNList(Item&& item) {
  if (BufferedNIL()) return {};
  std::string atom;
  if (Atom(&atom)) {
    if (!Expect(atom == "NIL", "NIL")) return util::Fail(err_);
    return {};
  }
  return ExpectList(std::forward<Item>(item));
}

}  // namespace imapwire
