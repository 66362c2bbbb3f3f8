/*
 * Turns IMAP command parts into wire text on a buffered writer and records the first failure in
 * the encoder instead of returning it. Each token method checks its input and then calls Write,
 * which writes nothing once an error is set or while a literal is open. String chooses between
 * Quoted and a literal. WriteLiteralString picks either a synchronising literal, which needs a
 * ContinuationRequest that Literal flushes and waits on, or a non-synchronising one. Literal
 * returns a LiteralWriter that counts bytes down, and its Close clears the encoder's literal flag
 * so token writing can resume.
 */
#include "imap/internal/imapwire/encoder.h"

#include <charconv>

#include "core/textutil.h"
#include "imap/internal/utf7/utf7.h"
#include "core/panic.h"

namespace imapwire {

namespace {

// A string longer than this goes as a literal even when its bytes could be quoted.
constexpr size_t kMaxQuoted = 4096;
// With only LiteralMinus set, a 4096-byte literal needs no hand-shake, while a 4097-byte one needs
// a continuation request.
constexpr int64_t kMaxLiteralMinus = 4096;

// The explicit length 3 keeps the NUL in the search set; without it the view would stop at the NUL
// and be empty.
bool HasLineBreakOrNUL(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

template <typename T>
std::string Decimal(T v) {
  // 24 chars hold any 64-bit value, including the 20 digits of the largest uint64_t or a minus
  // sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

}  // namespace

void ContinuationRequest::Done(std::string text) {
  std::lock_guard lock(mu_);
  // The first of Done or Cancel wins and later calls are ignored, so the waiter sees exactly one
  // outcome.
  if (done_) return;
  text_ = std::move(text);
  done_ = true;
  cv_.notify_all();
}

void ContinuationRequest::Cancel(util::Error err) {
  std::lock_guard lock(mu_);
  if (done_) return;
  err_ = err ? std::move(err) : util::Error("imapwire: continuation request cancelled");
  done_ = true;
  cv_.notify_all();
}

util::Result<std::string> ContinuationRequest::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and a Done or Cancel that ran before Wait began.
  cv_.wait(lock, [&] { return done_; });
  if (err_) return util::Fail(err_);
  return text_;
}

util::Status LiteralWriter::Write(std::string_view data) {
  if (err_) return util::Fail(err_);
  if (!enc_) return util::Fail(util::Error("imapwire: literal writer is closed"));
  // n_ is the count of bytes still owed; with 3 left, a 5-byte chunk gives -2 and is refused
  // before anything is written.
  if (n_ - int64_t(data.size()) < 0) return util::Fail(util::Error("wrote too many bytes in literal"));
  if (auto st = enc_->w_->Write(data); !st) return st;
  n_ -= int64_t(data.size());
  return {};
}

util::Status LiteralWriter::Close() {
  if (err_) return util::Fail(err_);
  // The encoder's literal flag is cleared even on a short literal, and the null enc_ makes later
  // Writes fail as closed.
  if (enc_) enc_->literal_ = false;
  enc_ = nullptr;
  if (n_ != 0) return util::Fail(util::Error::Format("wrote too few bytes in literal ({} remaining)", n_));
  return {};
}

void Encoder::Write(std::string_view s) {
  if (err_) return;
  // Token bytes written now would land inside the literal's declared byte count.
  if (literal_) {
    SetErr(util::Error("imapwire: cannot encode while a literal is open"));
    return;
  }
  if (auto st = w_->Write(s); !st) SetErr(st.error());
}

Encoder& Encoder::Atom(std::string_view s) {
  bool ok = !s.empty();
  for (char c : s) ok = ok && IsAtomChar(static_cast<unsigned char>(c));
  // Caller text must not end the token (or the command line) early.
  if (!ok) {
    SetErr(util::Error("imapwire: invalid atom"));
    return *this;
  }
  Write(s);
  return *this;
}

Encoder& Encoder::SP() {
  Write(" ");
  return *this;
}

Encoder& Encoder::Special(char b) {
  Write(std::string_view(&b, 1));
  return *this;
}

Encoder& Encoder::Text(std::string_view s) {
  if (HasLineBreakOrNUL(s)) {
    SetErr(util::Error("imapwire: text holds NUL, CR or LF"));
    return *this;
  }
  Write(s);
  return *this;
}

Encoder& Encoder::NIL() {
  Write("NIL");
  return *this;
}

util::Status Encoder::CRLF() {
  Write("\r\n");
  // An earlier error skips the flush, so a broken command is not pushed out.
  if (err_) return util::Fail(err_);
  if (auto st = w_->Flush(); !st) {
    SetErr(st.error());
    return st;
  }
  return {};
}

Encoder& Encoder::Quoted(std::string_view s) {
  if (HasLineBreakOrNUL(s)) {
    SetErr(util::Error("imapwire: quoted string holds NUL, CR or LF"));
    return *this;
  }
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  for (char c : s) {
    // For example, a"b is written as "a\"b".
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  Write(q);
  return *this;
}

Encoder& Encoder::String(std::string_view s) {
  bool literal = s.size() > kMaxQuoted || HasLineBreakOrNUL(s);
  if (!literal && !QuotedUTF8) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) > 0x7F) {
        literal = true;
        break;
      }
    }
  }
  if (literal) {
    WriteLiteralString(s);
  } else {
    Quoted(s);
  }
  return *this;
}

void Encoder::WriteLiteralString(std::string_view s) {
  if (err_) return;
  std::shared_ptr<ContinuationRequest> req;
  if (side_ == ConnSide::Client) {
    // LITERAL+ allows any size, while LITERAL- allows only up to kMaxLiteralMinus; otherwise the
    // client must wait for the server's "+".
    bool non_sync = (LiteralMinus && int64_t(s.size()) <= kMaxLiteralMinus) || LiteralPlus;
    if (!non_sync) {
      if (NewContinuationRequest) req = NewContinuationRequest();
      if (!req) {
        SetErr(util::Error("imapwire: cannot send synchronizing literal"));
        return;
      }
    }
  }
  LiteralWriter w = Literal(int64_t(s.size()), std::move(req));
  auto wst = w.Write(s);
  // Close runs even after a failed Write so the literal flag is cleared; the Write error is the
  // one recorded.
  auto cst = w.Close();
  if (!wst) {
    SetErr(wst.error());
  } else if (!cst) {
    SetErr(cst.error());
  }
}

LiteralWriter Encoder::Literal(int64_t size, std::shared_ptr<ContinuationRequest> req) {
  // Only the client waits for continuation, so a request here is a caller bug.
  if (side_ == ConnSide::Server && req) {
    util::Panicf("imapwire: sync must be nil on a server-side Encoder.Literal");
  }
  if (err_) return LiteralWriter(err_);
  std::string head = "{";
  head += Decimal(size);
  // A client sending 5 bytes without a request writes "{5+}"; the server side writes a plain
  // "{5}".
  if (side_ == ConnSide::Client && !req) head += '+';
  head += '}';
  Write(head);
  if (req) {
    // The header must reach the server before blocking, or no "+" would ever come.
    if (auto st = CRLF(); !st) return LiteralWriter(st.error());
    auto text = req->Wait();
    if (!text) {
      SetErr(text.error());
      return LiteralWriter(text.error());
    }
  } else {
    Write("\r\n");
  }
  // The literal flag is set only once the header went out cleanly.
  if (err_) return LiteralWriter(err_);
  literal_ = true;
  return LiteralWriter(this, size);
}

Encoder& Encoder::Mailbox(std::string_view name) {
  // INBOX is matched in any case and always sent as the atom.
  if (textutil::EqualFoldASCII(name, "INBOX")) return Atom("INBOX");
  if (MailboxSpelling) {
    if (auto wire = MailboxSpelling(name)) return String(*wire);
  }
  return String(QuotedUTF8 ? utf7::Escape(name) : utf7::Encode(name));
}

Encoder& Encoder::NumSet(const imap::NumSet& set) {
  std::string text = set.String();
  if (text.empty()) {
    SetErr(util::Error("imapwire: cannot encode empty sequence set"));
    return *this;
  }
  Write(text);
  return *this;
}

Encoder& Encoder::Flag(std::string_view flag) {
  if (flag == imap::FlagWildcard) {
    Write(flag);
    return *this;
  }
  bool ok = !flag.empty();
  for (size_t i = 0; ok && i < flag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(flag[i]);
    // A backslash is allowed only first, so "\Seen" passes and "a\b" is refused.
    ok = IsAtomChar(c) || (i == 0 && c == '\\');
  }
  if (!ok) {
    SetErr(util::Error::Format("imapwire: invalid flag {}", util::Quote(flag)));
    return *this;
  }
  Write(flag);
  return *this;
}

Encoder& Encoder::MailboxAttr(std::string_view attr) {
  // A mailbox attribute must start with a backslash followed by atom characters; a lone backslash
  // passes.
  bool ok = !attr.empty() && attr[0] == '\\';
  for (size_t i = 1; ok && i < attr.size(); ++i) ok = IsAtomChar(static_cast<unsigned char>(attr[i]));
  if (!ok) {
    SetErr(util::Error::Format("imapwire: invalid mailbox attribute {}", util::Quote(attr)));
    return *this;
  }
  Write(attr);
  return *this;
}

Encoder& Encoder::Number(uint32_t v) {
  Write(Decimal(v));
  return *this;
}

Encoder& Encoder::Number64(int64_t v) {
  Write(Decimal(v));
  return *this;
}

Encoder& Encoder::ModSeq(uint64_t v) {
  Write(Decimal(v));
  return *this;
}

ListEncoder Encoder::BeginList() {
  Special('(');
  return ListEncoder(this);
}

Encoder& ListEncoder::Item() {
  if (!enc_) util::Panicf("imapwire: ListEncoder used after End");
  // n_ counts items, so a blank goes before every item but the first.
  if (n_++ > 0) enc_->SP();
  return *enc_;
}

void ListEncoder::End() {
  // End is idempotent; a second call writes no extra ")".
  if (!enc_) return;
  enc_->Special(')');
  enc_ = nullptr;
}

}  // namespace imapwire
