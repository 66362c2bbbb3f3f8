/*
 * Tests for util::Error and Quote. Wrapping builds a chain whose message joins the texts with ":
 * ", outermost first. Sentinels match by identity, not by text. Tags, errno and typed details are
 * found through wrappers. Result carries a formatted error, and Quote escapes bytes the way Go's
 * quoting does.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace util {
namespace {

struct CodeDetail : ErrorDetail {
  int code;
  explicit CodeDetail(int c) : code(c) {}
};

TEST(Error, WrapKeepsCauseAndText) {
  Error root("connection reset");
  // Wrapf formats "in {}" with "sync" before prefixing, and each wrapper adds one link: root is
  // reached by Root() and by two Cause() steps.
  Error e = Error::Wrapf(Error::Wrap(root, "failed to select folder: a/INBOX"), "in {}", "sync");
  EXPECT_EQ(e.Message(), "in sync: failed to select folder: a/INBOX: connection reset");
  EXPECT_EQ(e.Root(), root);
  EXPECT_EQ(e.Cause().Cause(), root);
}

TEST(Error, TaggedSentinelsKeepTheirOwnIdentity) {
  // Tagged copies the sentinel's node; the first node is freed at once, and
  // the next sentinel may be allocated at its address.
  Error a = Error::Sentinel("a").Tagged(Tag::Closed);
  Error b = Error::Sentinel("b").Tagged(Tag::Timeout);
  // WithDetail also yields a copy with its own identity, so c matches neither a nor b despite the
  // same address reuse.
  Error c = Error::Sentinel("c").WithDetail(nullptr);
  EXPECT_FALSE(a.Is(b));
  EXPECT_FALSE(b.Is(a));
  EXPECT_FALSE(c.Is(a));
  // Is looks through wrappers and further tags: wrapping a tagged copy of b still matches b.
  EXPECT_TRUE(Error::Wrap(a, "read").Is(a));
  EXPECT_TRUE(Error::Wrap(b.Tagged(Tag::Network), "x").Is(b));
}

TEST(Error, TagsAndErrnoSeenThroughWrappers) {
  // ECONNRESET gives both Network and Errno tags, and the wrapper still reports them and the errno
  // value.
  Error e = Error::Wrap(Error::FromErrno("read", ECONNRESET), "failed imap dial");
  EXPECT_TRUE(e.Has(Tag::Network));
  EXPECT_TRUE(e.Has(Tag::Errno));
  EXPECT_FALSE(e.Has(Tag::Timeout));
  EXPECT_EQ(e.Errno(), ECONNRESET);
  // ETIMEDOUT is tagged Timeout, while ENOENT, a file error, gets no Network tag.
  EXPECT_TRUE(Error::FromErrno("connect", ETIMEDOUT).Has(Tag::Timeout));
  EXPECT_FALSE(Error::FromErrno("open", ENOENT).Has(Tag::Network));
  EXPECT_TRUE(Error("x").Tagged(Tag::Eof).Has(Tag::Eof));
}

TEST(Error, SentinelsCompareByIdentity) {
  // Static so the sentinel keeps one identity; same_text below has equal text but is a different
  // error.
  static const Error kBad = Error::Sentinel("utf7: invalid UTF-7");
  Error same_text("utf7: invalid UTF-7");
  EXPECT_FALSE(same_text.Is(kBad));
  EXPECT_TRUE(Error::Wrap(kBad, "in mailbox").Is(kBad));
  EXPECT_TRUE(kBad.Tagged(Tag::Eof).Is(kBad));
}

TEST(Error, DetailFoundThroughChain) {
  // The detail sits on the inner error; As<CodeDetail> on the wrapper still finds it, and a plain
  // error yields nullptr.
  Error e = Error("imap: NO [TRYCREATE] no such mailbox").WithDetail(std::make_shared<CodeDetail>(7));
  Error w = Error::Wrap(e, "failed to move");
  ASSERT_NE(w.As<CodeDetail>(), nullptr);
  EXPECT_EQ(w.As<CodeDetail>()->code, 7);
  EXPECT_EQ(Error("plain").As<CodeDetail>(), nullptr);
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    // Failf's result converts to a failed Result<int>; the message is the formatted text "bad
    // value 3".
    if (!ok) return Failf("bad value {}", 3);
    return 5;
  };
  EXPECT_EQ(*f(true), 5);
  EXPECT_EQ(f(false).error().Message(), "bad value 3");
  EXPECT_EQ(fmt::format("{}", Error("x")), "x");
}

TEST(Quote, GoStyle) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"5:x", R"("5:x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\r\n\t", R"("\r\n\t")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"Entwürfe", "\"Entwürfe\""},
      {"\xff", R"("\xff")"},
  };
  // Printable ASCII passes through, quote and backslash are escaped, control bytes use \r\n\t or
  // \x hex, valid UTF-8 stays, and a lone invalid byte becomes \xff.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace util
