// HTML samples shared by the sanitiser's tests and its benchmark: ordinary
// mail of a chosen size, and the hostile shapes that make a parse costly.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace emails::samples {

inline std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Repeats s until the result holds at least size bytes.
inline std::string Fill(std::string_view s, size_t size) { return Repeat(s, (size + s.size() - 1) / s.size()); }

// Newsletter markup as mailers write it: layout tables with inline styles,
// tracked links, images with sizes, entities, a style block.
inline std::string Newsletter(size_t size) {
  std::mt19937 rng(7);
  auto word = [&] {
    static const char* words[] = {"offer", "today", "caf&eacute;", "news", "the", "update", "members", "week",
                                  "read", "more", "&amp;", "spring", "sale", "event", "tickets", "join"};
    return std::string(words[rng() % 16]);
  };
  std::string s =
      "<style>td{font-family:Arial} .btn{color:#fff}</style>"
      "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"background:#f4f4f4\"><tr><td>";
  int n = 0;
  while (s.size() < size) {
    s += "<table align=\"center\" width=\"600\" style=\"max-width:600px;background:#ffffff\" role=\"presentation\">"
         "<tr><td class=\"hero\" style=\"padding:20px 30px;font-size:16px;line-height:24px;color:#333333\">";
    s += "<img src=\"https://cdn.example.com/img/banner-" + std::to_string(n) +
         ".png\" width=\"600\" height=\"200\" alt=\"Banner\" style=\"display:block;border:0\">";
    s += "<h2 style=\"margin:0 0 10px\">";
    for (int w = 0; w < 5; ++w) s += word() + " ";
    s += "</h2><p style=\"margin:0 0 12px\">";
    for (int w = 0; w < 60; ++w) {
      s += word();
      s += (w % 13 == 12) ? "<br>" : " ";
      if (w % 20 == 7) s += "<b>" + word() + "</b> <span style=\"color:#e00\">" + word() + "</span> ";
    }
    s += "</p><a href=\"https://click.example.com/track?u=abc123&amp;id=" + std::to_string(n) +
         "&amp;url=https%3A%2F%2Fshop.example.com%2Fitem\" class=\"btn\" target=\"_blank\" "
         "style=\"background:#0070c9;padding:10px 20px;border-radius:4px\">Read more &rarr;</a>"
         "<img src=\"https://t.example.com/open.gif?id=" + std::to_string(n) +
         "\" width=\"1\" height=\"1\" alt=\"\"></td></tr></table>\n";
    ++n;
  }
  return s + "</td></tr></table>";
}

// Plain paragraphs, as a long text mail converted to HTML by its mailer.
inline std::string Paragraphs(size_t size) {
  return Fill("<p>Thanks for the notes from Tuesday. I went through the figures again and the totals for the "
              "second quarter now match the ledger; the one open point is the travel budget.</p>\n",
              size);
}

// A bank statement as banks send it: one table of `rows` rows of six cells,
// no spans, some 165 bytes a row.
inline std::string Statement(size_t rows) {
  std::string s = "<table width=\"100%\" cellpadding=\"4\"><tr><th>Date</th><th>Description</th><th>Reference</th>"
                  "<th>Paid out</th><th>Paid in</th><th>Balance</th></tr>\n";
  for (size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    s += "<tr><td>2026-11-" + std::to_string(1 + i % 28) + "</td><td>CARD PAYMENT ACME STORES " + n +
         "</td><td>REF" + n + "</td><td class=\"amount\">42." + std::to_string(i % 100) +
         "</td><td class=\"amount\"></td><td class=\"amount\">1,234.56</td></tr>\n";
  }
  return s + "</table>";
}

// One tag with n attributes, each named differently.
inline std::string ManyAttributes(size_t n) {
  std::string s = "<p";
  for (size_t i = 0; i < n; ++i) s.append(" a").append(std::to_string(i));
  return s + ">x</p>";
}

}  // namespace emails::samples
