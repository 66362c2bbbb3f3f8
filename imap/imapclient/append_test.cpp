#include "imap/imapclient/append.h"

#include <gtest/gtest.h>

#include "imap/imapclient/wire_testutil.h"
#include "imap/internal/readers.h"

namespace imapclient {
namespace {

using testutil::Input;
using testutil::Output;

imap::DateTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int32_t offset) {
  using namespace std::chrono;
  auto local = sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s);
  return imap::DateTime::At(local - seconds(offset), offset);
}

TEST(AppendTest, FormatsDateTimes) {
  struct Case {
    imap::DateTime t;
    std::string want;
  } cases[] = {
      {At(2024, 3, 7, 9, 5, 0, 3600), " 7-Mar-2024 09:05:00 +0100"},
      {At(1999, 12, 31, 23, 59, 59, 0), "31-Dec-1999 23:59:59 +0000"},
      {At(2023, 1, 1, 0, 0, 1, -(7 * 3600 + 30 * 60)), " 1-Jan-2023 00:00:01 -0730"},
      {At(2020, 2, 29, 12, 0, 0, 5 * 3600 + 45 * 60), "29-Feb-2020 12:00:00 +0545"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(formatDateTime(c.t), c.want);
    // What is written reads back as the same instant and zone.
    auto back = imap::internal::ParseDateTime(c.want);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(AppendTest, WritesArguments) {
  auto args = [](std::string_view mailbox, const std::optional<imap::AppendOptions>& o) {
    Output out;
    writeAppendArgs(out.enc, mailbox, o);
    EXPECT_FALSE(out.enc.Err()) << out.enc.Err().Message();
    return out.Written();
  };
  EXPECT_EQ(args("Sent", std::nullopt), " \"Sent\" ");
  EXPECT_EQ(args("inbox", imap::AppendOptions{}), " INBOX ");
  EXPECT_EQ(args("Sent", imap::AppendOptions{{"\\Seen"}, At(2024, 3, 7, 9, 5, 0, 3600)}),
            " \"Sent\" (\\Seen) \" 7-Mar-2024 09:05:00 +0100\" ");
  EXPECT_EQ(args("Drafts", imap::AppendOptions{{"\\Draft", "$Forwarded"}, {}}), " \"Drafts\" (\\Draft $Forwarded) ");
}

TEST(AppendTest, ReadsAppendUID) {
  Input in("38505 3955]");
  imap::AppendData d;
  ASSERT_TRUE(readRespCodeAppendUID(in.dec, &d).has_value());
  EXPECT_EQ(d.UIDValidity, 38505u);
  EXPECT_EQ(d.UID, 3955u);

  Input bad("38505 x]");
  auto st = readRespCodeAppendUID(bad.dec, &d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "imapwire: expected number, got \"x\"");
}

}  // namespace
}  // namespace imapclient
