/*
 * Exercises the encoder through testutil::Output, which appends every flush of its BufferedWriter
 * to a string and counts the flushes. The cases cover how String picks a quoted string or a
 * literal, LITERAL+ and LITERAL- literals, synchronizing literals that wait on a
 * ContinuationRequest, and mailbox, number set, flag and list encoding. They also cover the
 * LiteralWriter byte count, and how the first error stops all further output. Encoder calls chain,
 * so a whole command is built in one expression and then ended with CRLF, which flushes and
 * returns the first recorded error.
 */
#include "imap/internal/imapwire/encoder.h"

#include <gtest/gtest.h>

#include <thread>

#include "imap/internal/imapwire/wire_testutil.h"
#include "core/panic.h"

namespace imapwire {
namespace {

using testutil::Output;

// Strings of up to 4096 ordinary bytes are quoted, with '"' and '\' escaped. Anything longer, or
// holding CR, LF or NUL, or 8-bit bytes without QuotedUTF8, becomes a literal. An empty string is
// written as "".
TEST(EncoderTest, StringQuotingRule) {
  struct Case {
    std::string in;
    bool utf8;
    std::string want;
  } cases[] = {
      {"abc", false, "\"abc\""},
      {"a\"b\\c", false, "\"a\\\"b\\\\c\""},
      {"", false, "\"\""},
      {std::string(4096, 'x'), false, "\"" + std::string(4096, 'x') + "\""},
      {std::string(4097, 'x'), false, "{4097+}\r\n" + std::string(4097, 'x')},
      {"a\r\nb", false, "{4+}\r\na\r\nb"},
      {std::string("a\0b", 3), false, std::string("{3+}\r\na\0b", 9)},
      {"Entw\xc3\xbcrfe", false, "{9+}\r\nEntw\xc3\xbcrfe"},
      {"Entw\xc3\xbcrfe", true, "\"Entw\xc3\xbcrfe\""},
  };
  for (const auto& c : cases) {
    Output out;
    // With LiteralPlus on, every literal in the table is non-synchronizing, so no continuation
    // request is ever needed.
    out.enc.LiteralPlus = true;
    out.enc.QuotedUTF8 = c.utf8;
    out.enc.String(c.in);
    // Only the first 20 bytes go into a failure message, which keeps the 4096-byte cases readable.
    EXPECT_FALSE(out.enc.Err()) << c.in.substr(0, 20);
    EXPECT_EQ(out.Written(), c.want) << c.in.substr(0, 20);
  }
}

TEST(EncoderTest, LiteralKinds) {
  // LITERAL+: any size without waiting.
  Output plus;
  plus.enc.LiteralPlus = true;
  plus.enc.String(std::string(5000, 'a'));
  EXPECT_EQ(plus.Written().substr(0, 8), "{5000+}\r");

  // LITERAL-: only up to 4096 bytes without waiting.
  Output minus;
  minus.enc.LiteralMinus = true;
  minus.enc.String(std::string(100, '\n'));
  // 100 bytes are within the LITERAL- limit of 4096, so the literal is still sent without waiting.
  EXPECT_EQ(minus.Written().substr(0, 7), "{100+}\r");

  // 5000 bytes exceed the LITERAL- limit, so the encoder must flush a synchronizing header and
  // block until the request it got from NewContinuationRequest is done.
  Output sync;
  sync.enc.LiteralMinus = true;
  std::shared_ptr<ContinuationRequest> req;
  // The hook keeps the request in req, so the server thread can answer the same object the encoder
  // waits on.
  sync.enc.NewContinuationRequest = [&] {
    req = std::make_shared<ContinuationRequest>();
    return req;
  };
  std::string before_wait;
  // This thread polls every millisecond until a request exists and at least one flush has reached
  // the string. It then records the wire and releases the writer with Done.
  std::thread server([&] {
    // The header must reach the wire before the writer waits.
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (req && sync.flushes > 0) break;
    }
    before_wait = sync.wire;
    req->Done("go ahead");
  });
  sync.enc.String(std::string(5000, 'b'));
  server.join();
  // Only the header had been written when the writer started waiting, so no literal byte went out
  // before permission.
  EXPECT_EQ(before_wait, "{5000}\r\n");
  EXPECT_FALSE(sync.enc.Err());
  EXPECT_EQ(sync.Written(), "{5000}\r\n" + std::string(5000, 'b'));

  // Without any literal extension and without a NewContinuationRequest hook, a string holding LF
  // cannot be sent at all. It fails and nothing is written.
  Output none;
  none.enc.String("a\nb");
  EXPECT_EQ(none.enc.Err().Message(), "imapwire: cannot send synchronizing literal");
  EXPECT_EQ(none.Written(), "");
}

TEST(EncoderTest, CancelledContinuation) {
  Output out;
  // The request is cancelled before it is returned, so the wait ends at once with the cancellation
  // error.
  out.enc.NewContinuationRequest = [] {
    auto r = std::make_shared<ContinuationRequest>();
    r->Cancel();
    return r;
  };
  out.enc.Atom("A1").SP().Atom("LOGIN").SP().String("a\nb");
  EXPECT_EQ(out.enc.Err().Message(), "imapwire: continuation request cancelled");
  // CRLF reports the error recorded earlier instead of writing a line end.
  auto st = out.enc.CRLF();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "imapwire: continuation request cancelled");
  // The header was flushed before waiting; none of the literal followed.
  EXPECT_EQ(out.Written(), "A1 LOGIN {3}\r\n");

  Output custom;
  // Cancelling with an explicit error makes that error, and not the generic one, the encoder's
  // error.
  custom.enc.NewContinuationRequest = [] {
    auto r = std::make_shared<ContinuationRequest>();
    r->Cancel(util::Error("connection closed"));
    return r;
  };
  custom.enc.String(std::string(5000, 'x'));
  EXPECT_EQ(custom.enc.Err().Message(), "connection closed");
}

// "inbox" in any case becomes the atom INBOX. Other non-ASCII names are quoted in modified UTF-7
// unless QuotedUTF8 is set, in which case the raw UTF-8 is quoted. "&" is written as "&-" either
// way.
TEST(EncoderTest, Mailbox) {
  struct Case {
    const char* name;
    bool utf8;
    const char* want;
  } cases[] = {
      {"inbox", false, "INBOX"},
      {"Inbox", true, "INBOX"},
      {"Entw\xc3\xbcrfe", false, "\"Entw&APw-rfe\""},
      {"Entw\xc3\xbcrfe", true, "\"Entw\xc3\xbcrfe\""},
      {"A&B", false, "\"A&-B\""},
      {"A&B", true, "\"A&-B\""},
  };
  for (const auto& c : cases) {
    Output out;
    out.enc.QuotedUTF8 = c.utf8;
    out.enc.Mailbox(c.name);
    EXPECT_EQ(out.Written(), c.want) << c.name;
  }
}

TEST(EncoderTest, NumSetFlagsAndAttrs) {
  Output out;
  // The set {1,2,3,7} is written as the range 1:3 followed by 7, and SearchRes is written as "$".
  imap::UIDSet set{1, 2, 3, 7};
  out.enc.NumSet(set).SP().NumSet(imap::UIDSet::SearchRes()).SP().Flag("\\Seen").SP().Flag("$Forwarded").SP().Flag(
      "\\*").SP().MailboxAttr("\\Sent");
  EXPECT_FALSE(out.enc.Err());
  EXPECT_EQ(out.Written(), "1:3,7 $ \\Seen $Forwarded \\* \\Sent");

  // Each invalid value records an error and leaves the output empty. CR or LF in an atom, quoted
  // string or text is refused, so a value can never end the command line.
  struct Case {
    std::function<void(Encoder&)> write;
    const char* err;
  } cases[] = {
      {[](Encoder& e) { e.NumSet(imap::SeqSet()); }, "imapwire: cannot encode empty sequence set"},
      {[](Encoder& e) { e.Flag("a b"); }, "imapwire: invalid flag \"a b\""},
      {[](Encoder& e) { e.Flag(""); }, "imapwire: invalid flag \"\""},
      {[](Encoder& e) { e.Flag("\\a\\b"); }, "imapwire: invalid flag \"\\\\a\\\\b\""},
      {[](Encoder& e) { e.MailboxAttr("Sent"); }, "imapwire: invalid mailbox attribute \"Sent\""},
      {[](Encoder& e) { e.Atom("a\r\nA2 DELETE INBOX"); }, "imapwire: invalid atom"},
      {[](Encoder& e) { e.Atom(""); }, "imapwire: invalid atom"},
      {[](Encoder& e) { e.Quoted("x\r\nA2 DELETE INBOX"); }, "imapwire: quoted string holds NUL, CR or LF"},
      {[](Encoder& e) { e.Text("x\nA2 LOGOUT"); }, "imapwire: text holds NUL, CR or LF"},
  };
  for (const auto& c : cases) {
    Output bad;
    c.write(bad.enc);
    EXPECT_EQ(bad.enc.Err().Message(), c.err);
    EXPECT_EQ(bad.Written(), "");
  }
}

TEST(EncoderTest, NumbersAndLists) {
  Output out;
  // These are the extremes: the largest uint32, a negative int64 and the largest 64-bit
  // mod-sequence.
  out.enc.Number(4294967295u).SP().Number64(-5).SP().ModSeq(18446744073709551615ull).SP().NIL().SP();
  // List(n, fn) writes the parentheses and a blank between items, and calls fn once for each index
  // from 0 to n-1.
  out.enc.List(3, [&](size_t i) { out.enc.Number(uint32_t(i)); }).SP();
  // Item writes the separating blank before every item after the first, and End writes the closing
  // parenthesis.
  ListEncoder l = out.enc.BeginList();
  l.Item().Atom("A");
  l.Item().Quoted("b");
  l.End();
  // A list of zero items is written as "()".
  out.enc.SP().List(0, [](size_t) {});
  EXPECT_EQ(out.Written(), "4294967295 -5 18446744073709551615 NIL (0 1 2) (A \"b\") ()");
}

TEST(EncoderTest, LiteralWriter) {
  Output out;
  // Literal(5, nullptr) writes the header "{5+}" at once and returns a writer that counts down the
  // five promised bytes.
  LiteralWriter w = out.enc.Literal(5, nullptr);
  ASSERT_TRUE(w.Write("abc").has_value());
  // Nothing else may be written while the literal is open.
  out.enc.Atom("X");
  // Close checks the count: 3 of 5 bytes were written, which leaves 2 remaining.
  auto st = w.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "wrote too few bytes in literal (2 remaining)");
  EXPECT_EQ(out.enc.Err().Message(), "imapwire: cannot encode while a literal is open");

  Output over;
  LiteralWriter w2 = over.enc.Literal(5, nullptr);
  // Six bytes exceed the five declared, so the write is refused whole and the wire keeps only the
  // header.
  auto too_many = w2.Write("abcdef");
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().Message(), "wrote too many bytes in literal");
  EXPECT_EQ(over.Written(), "{5+}\r\n");
}

TEST(EncoderTest, ErrorStopsOutput) {
  Output out;
  // The invalid flag sets the error, and every later call in the chain writes nothing.
  out.enc.Atom("A1").SP().Flag("bad flag").SP().Atom("MORE");
  auto st = out.enc.CRLF();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "imapwire: invalid flag \"bad flag\"");
  // Nothing is flushed, so no partial command reaches the wire.
  EXPECT_EQ(out.wire, "");
  EXPECT_EQ(out.flushes, 0);

  // A failing sink: the flush error is recorded and returned.
  BufferedWriter w([](std::string_view) -> util::Status { return util::Fail(util::Error("broken pipe")); });
  Encoder enc(&w, ConnSide::Client);
  enc.Atom("A1").SP().Atom("NOOP");
  auto fst = enc.CRLF();
  ASSERT_FALSE(fst.has_value());
  EXPECT_EQ(fst.error().Message(), "broken pipe");
  EXPECT_EQ(enc.Err().Message(), "broken pipe");
}

TEST(EncoderTest, ServerSide) {
  BufferedWriter w([](std::string_view) -> util::Status { return {}; });
  Encoder enc(&w, ConnSide::Server);
  // On the server side, Literal with a continuation request panics.
  EXPECT_THROW(enc.Literal(3, std::make_shared<ContinuationRequest>()), util::Panic);

  std::string wire;
  BufferedWriter w2([&](std::string_view s) -> util::Status {
    wire.append(s);
    return {};
  });
  Encoder server(&w2, ConnSide::Server);
  // A server sends the synchronizing form "{3}" directly, without waiting for a continuation.
  server.String("a\nb");
  (void)server.CRLF();
  EXPECT_EQ(wire, "{3}\r\na\nb\r\n");
}

}  // namespace
}  // namespace imapwire
