/*
 * Table-driven checks of SafeBaseName on path, control, bidirectional, invalid UTF-8, leading dot
 * and length cases, and checks of mime.types parsing and extension lookup.
 */
#include "internal/services/files.h"

#include <gtest/gtest.h>

namespace services {
namespace {

TEST(SafeBaseName, KeepsOnlyAHarmlessLastElement) {
  struct Case {
    std::string in, want;
  };
  // 300 bytes is over the limit, so the expected result is the first 255.
  const std::string long_name(300, 'a');
  for (const auto& c : std::vector<Case>{
           {"report.pdf", "report.pdf"},
           {"../../etc/passwd", "passwd"},
           {"C:\\Users\\x\\evil.exe", "evil.exe"},
           {"dir/", ""},
           {"...hidden", "hidden"},
           {". .x", " .x"},
           {"a\tb\r\nc\x7f", "abc"},
           {"invoice\u202Efdp.exe", "invoicefdp.exe"},
           {"\u2066x\u2069\u200E\u200F\u061C", "x"},
           {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
           {"bad\xff\xc3.txt", "bad.txt"},
           {"\xc2\x85next", "next"},  // C1 control
           {long_name, std::string(255, 'a')},
           {std::string(254, 'a') + "\xc3\xa9", std::string(254, 'a')},  // no half character
       }) {
    // Printing the input shows which case failed.
    EXPECT_EQ(SafeBaseName(c.in), c.want) << c.in;
  }
}

TEST(MimeTypes, ParsesTheSystemFormat) {
  auto m = ParseMimeTypes(
      "# comment\n"
      "application/gzip\t\t\tgz\n"
      "text/plain  txt TEXT # trailing\n"
      "broken\n"
      "image/none\n");
  // Only ".gz", ".txt" and ".text" are added: "broken" has no '/', and "image/none" lists no
  // extensions.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m[".gz"], "application/gzip");
  EXPECT_EQ(m[".text"], "text/plain");
}

TEST(MimeTypes, ByExtension) {
  // ".gz" is not in the built-in list, so this passes only when the system file is present and
  // names it.
  EXPECT_EQ(TypeByExtension(".gz"), "application/gzip");
  EXPECT_EQ(TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(TypeByExtension(""), "");
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
}

}  // namespace
}  // namespace services
