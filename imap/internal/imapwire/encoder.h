// The IMAP wire encoder: writes command text (atoms, blanks, line ends,
// quoted strings, literals, lists, numbers, number sets, flags, mailbox
// attributes and mailbox names) to a buffered writer, choosing string by
// string between a quoted string and a literal, and which kind of literal
// the server allows.
//
// Failures are recorded, not returned: the first error sticks, nothing more
// is written after it, and CRLF (or Err) reports it. Caller text never
// escapes its token: Atom refuses bytes outside the atom grammar, Quoted and
// Text refuse NUL, CR and LF. Write caller-supplied text with String, which
// turns what cannot be quoted into a literal.
//
// One encoder writes one command; it is not locked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "imap/imap.h"
#include "imap/internal/imapwire/bufio.h"
#include "imap/internal/imapwire/decoder.h"
#include "core/error.h"

namespace imapwire {

// The hand-shake for a synchronising literal: the writer waits for the
// server's "+" line, which the connection's reader thread reports with Done,
// or gives up when it calls Cancel. Exactly one of the two is called, once.
class ContinuationRequest {
 public:
  // Records the text of the "+" line and wakes the waiter.
  void Done(std::string text);
  // Records err ("imapwire: continuation request cancelled" when empty) and
  // wakes the waiter.
  void Cancel(util::Error err = util::Error());
  // Blocks until Done or Cancel; the "+" line's text or the error.
  util::Result<std::string> Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  util::Error err_;
  std::string text_;
};

class Encoder;

// Writes a literal's bytes straight to the connection's buffered writer.
class LiteralWriter {
 public:
  // Fails with "wrote too many bytes in literal" (writing nothing) past the
  // declared size.
  util::Status Write(std::string_view data);
  // Fails with "wrote too few bytes in literal (N remaining)" when short.
  util::Status Close();

 private:
  friend class Encoder;
  LiteralWriter(Encoder* enc, int64_t n) : enc_(enc), n_(n) {}
  explicit LiteralWriter(util::Error err) : err_(std::move(err)) {}
  Encoder* enc_ = nullptr;
  int64_t n_ = 0;
  util::Error err_;  // an error writer: every call returns it
};

class ListEncoder;

class Encoder {
 public:
  // w must outlive the encoder.
  Encoder(BufferedWriter* w, ConnSide side) : w_(w), side_(side) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Quoted strings may hold bytes above 0x7F and mailbox names go as UTF-8.
  bool QuotedUTF8 = false;
  // Non-synchronising literals of at most 4096 bytes are allowed.
  bool LiteralMinus = false;
  // Non-synchronising literals of any size are allowed.
  bool LiteralPlus = false;
  // Creates and registers the hand-shake for a synchronising literal.
  std::function<std::shared_ptr<ContinuationRequest>()> NewContinuationRequest;
  // The spelling the server gave a name, when Mailbox must send it back so
  // (a raw UTF-8 name, one that is not valid modified UTF-7); none otherwise.
  std::function<std::optional<std::string>(std::string_view name)> MailboxSpelling;

  const util::Error& Err() const { return err_; }

  // A non-empty run of atom characters, unchanged.
  Encoder& Atom(std::string_view s);
  Encoder& SP();
  Encoder& Special(char b);
  // Text without NUL, CR or LF, unchanged.
  Encoder& Text(std::string_view s);
  Encoder& NIL();
  // CR LF, then flush. The recorded error or the flush error.
  util::Status CRLF();
  // Between double quotes, with '"' and '\\' escaped; NUL, CR, LF refused.
  Encoder& Quoted(std::string_view s);
  // Quoted when it can be; otherwise a literal of the kind the server allows.
  Encoder& String(std::string_view s);
  // INBOX in any case as the atom INBOX; a name MailboxSpelling knows as
  // the server spelt it; otherwise the name escaped (UTF-8 servers) or in
  // modified UTF-7, written with String.
  Encoder& Mailbox(std::string_view name);
  // The set's text form; "$" for the SEARCHRES marker; an empty set is refused.
  Encoder& NumSet(const imap::NumSet& set);
  Encoder& Flag(std::string_view flag);
  Encoder& MailboxAttr(std::string_view attr);
  Encoder& Number(uint32_t v);
  Encoder& UID(imap::UID v) { return Number(v); }
  Encoder& Number64(int64_t v);
  Encoder& ModSeq(uint64_t v);
  // "(", item(i) for i in [0, n) separated by blanks, ")".
  template <typename Item>
  Encoder& List(size_t n, Item&& item) {
    Special('(');
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) SP();
      item(i);
    }
    return Special(')');
  }
  ListEncoder BeginList();
  // A literal header; the writer takes the literal's bytes. With a
  // continuation request (client side only) the header is flushed and the
  // call waits for the server's "+"; without one the literal is
  // non-synchronising ("{n+}") on the client side.
  LiteralWriter Literal(int64_t size, std::shared_ptr<ContinuationRequest> req);

 private:
  friend class LiteralWriter;
  void Write(std::string_view s);
  void SetErr(const util::Error& e) {
    if (!err_) err_ = e;
  }
  void WriteLiteralString(std::string_view s);

  BufferedWriter* w_;
  ConnSide side_;
  util::Error err_;
  bool literal_ = false;
};

// Writes the blank before every item but the first.
class ListEncoder {
 public:
  explicit ListEncoder(Encoder* enc) : enc_(enc) {}
  Encoder& Item();
  void End();

 private:
  Encoder* enc_;
  size_t n_ = 0;
};

}  // namespace imapwire
