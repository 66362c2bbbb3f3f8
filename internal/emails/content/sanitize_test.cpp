/*
 * Tests the HTML sanitiser's two policies, its URL filter, and the limits that make it refuse
 * input rather than spend unbounded time, memory or layout cost. The user-content and strip-tags
 * policies are each built once and shared by every test. Outputs are checked against exact
 * expected strings and also by PolicyViolations, which reports anything in an output that the
 * policy should not allow. SanitizeFragment yields either an error (refused), an empty optional
 * (the input is a whole document), or the sanitised fragment. The cost tests fork a child for each
 * input so that each sanitise's peak memory can be measured alone.
 */
#include "internal/emails/content/sanitize.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/emails/content/sanitize_check.h"
#include "internal/emails/content/sanitize_samples_test.h"

namespace emails {
namespace {

// Function-local statics are built on first use, with thread-safe initialisation, and then reused
// by every test. The multi-threaded test calls the same const policy from several threads at once.
const HTMLPolicy& UGC() {
  static const HTMLPolicy p = HTMLPolicy::UserContent();
  return p;
}
const HTMLPolicy& Strip() {
  static const HTMLPolicy p = HTMLPolicy::StripTags();
  return p;
}

// Records a failure that names the input when the sanitise is refused, then returns "" so the
// caller's comparison fails too instead of dereferencing an empty result.
std::string Sanitized(const HTMLPolicy& p, std::string_view in) {
  auto out = p.Sanitize(in);
  EXPECT_TRUE(out.has_value()) << in;
  return out ? *out : "";
}

// Casting to unsigned char keeps bytes above 0x7F out of tolower's undefined negative range.
// Output may hold UTF-8 bytes, for example the BOM in one hostile case.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Mail is hostile: none of these may leave anything active in the output.
const char* const kHostile[] = {
    // script in its spellings
    "<script>alert(1)</script>",
    "<SCRIPT SRC=//evil.example/x.js></SCRIPT>",
    "<scr<script>ipt>alert(1)</script>",
    "<script/xss src=x></script>",
    "<<script>alert(1);//<</script>",
    "<svg><script>alert(1)</script></svg>",
    "<svg><script xlink:href=data:,alert(1)></script></svg>",
    "<math><mtext><script>alert(1)</script></mtext></math>",
    // event handlers
    "<img src=x onerror=alert(1)>",
    "<img src=https://ok.example/a.png onerror=alert(1) ONLOAD=alert(2)>",
    "<body onload=alert(1)>",
    "<div onmouseover=\"alert(1)\">x</div>",
    "<div/onmouseover='alert(1)'>x</div>",
    "<svg onload=alert(1)>",
    "<details open ontoggle=alert(1)>",
    "<p title=\"`\" onerror=x>",
    "<a href=\"https://ok.example\" onclick=\"alert(1)\">x</a>",
    // dangerous URLs behind entities, white space and case
    "<IMG SRC=\"javascript:alert('XSS');\">",
    "<IMG SRC=JaVaScRiPt:alert('XSS')>",
    "<IMG SRC=&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)>",
    "<IMG SRC=&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A;alert(1)>",
    "<a href=\"&#0000106&#0000097&#0000118&#0000097&#0000115&#0000099&#0000114&#0000105&#0000112&#0000116&#0000058alert(1)\">x</a>",
    "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
    "<a href=\"jav\tascript:alert(1)\">x</a>",
    "<a href=\"java\nscript:alert(1)\">x</a>",
    "<a href=\" &#14;  javascript:alert(1)\">x</a>",
    "<a href=\"\xef\xbb\xbfjavascript:alert(1)\">x</a>",
    "<a href=\"JAVASCRIPT:alert(1)\">x</a>",
    "<a href=\"javascript&colon;alert(1)\">x</a>",
    "<a href=\"vbscript:msgbox(1)\">x</a>",
    "<a href=\"VBScript:msgbox(1)\">x</a>",
    "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
    "<img src=\"data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+\">",
    "<a href=\"file:///etc/passwd\">x</a>",
    "<a href=\"ms-msdt:/id PCWDiagnostic\">x</a>",
    "<a href=\"//evil.example/x\">x</a>",
    "<a href=\"https:javascript:alert(1)\">x</a>",
    "<blockquote cite=\"javascript:alert(1)\">q</blockquote>",
    "<img src=\"https://ok.example/a.png\" srcset=\"javascript:alert(1) 1x\">",
    // SVG and MathML tricks
    "<svg><a xlink:href=\"javascript:alert(1)\"><text x=20 y=20>x</text></a></svg>",
    "<svg><animate attributeName=href values=javascript:alert(1) /></svg>",
    "<svg><set attributeName=onmouseover to=alert(1) /></svg>",
    "<svg><foreignObject><iframe src=javascript:alert(1)></iframe></foreignObject></svg>",
    "<math><maction actiontype=statusline xlink:href=javascript:alert(1)>x</maction></math>",
    "<math href=\"javascript:alert(1)\">x</math>",
    "<svg><style>*{background:url(javascript:alert(1))}</style></svg>",
    "<image src=x onerror=alert(1)>",
    // style
    "<div style=\"background:url(javascript:alert(1))\">x</div>",
    "<div style=\"width: expression(alert(1))\">x</div>",
    "<p style=\"background-image:url('https://tracker.example/p.gif')\">x</p>",
    "<style>@import 'https://evil.example/x.css'; body{background:url(x)}</style>",
    "<link rel=stylesheet href=https://evil.example/x.css>",
    // meta, base, forms, frames, objects
    "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
    "<base href=\"javascript:alert(1)//\"><a href=\"/x\">x</a>",
    "<form action=\"javascript:alert(1)\"><input type=submit formaction=javascript:alert(1)><button formaction=x>b</button></form>",
    "<isindex action=javascript:alert(1) type=image>",
    "<iframe src=\"javascript:alert(1)\"></iframe>",
    "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
    "<frameset><frame src=javascript:alert(1)></frameset>",
    "<object data=\"javascript:alert(1)\"><param name=x value=y></object>",
    "<embed src=\"javascript:alert(1)\">",
    "<applet code=x>y</applet>",
    "<video poster=javascript:alert(1)><source src=x onerror=alert(1)></video>",
    // mutation XSS shapes
    "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
    "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
    "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
    "<math><mtext><h1><a><h6></a></h6><mglyph><svg><mtext><style><a title=\"</style><img src onerror=alert(1)>\"></style></h1>",
    "<listing>&lt;img src=x onerror=alert(1)&gt;</listing>",
    "<textarea><script>alert(1)</script></textarea>",
    "<title><img src=x onerror=alert(1)></title>",
    "<xmp><img src=x onerror=alert(1)></xmp>",
    "<plaintext><img src=x onerror=alert(1)>",
    "<!--<img src=x onerror=alert(1)>-->",
    "<![CDATA[<img src=x onerror=alert(1)>]]>",
    "<a href=\"https://ok.example\" title=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">x</a>",
    "<img src=https://ok.example/a.png alt=\"`<script>`\">",
    "<template><img src=x onerror=alert(1)></template>",
    "<select><template><style><!--</style><a rel=\"--></style></template></select><img src onerror=alert(1)>\">",
    "<div id=defaultView name=x class=y>clobber</div>",
    "<a href=\"https://ok.example\"><a href=\"javascript:x\">nested</a></a>",
    "<table><tr><td><script>alert(1)</script></td></tr><style>x</style></table>",
    "<table><form><input onfocus=alert(1) autofocus></form></table>",
};

// Each hostile input must pass two checks: no policy violation, and none of the listed tag
// openings in the case-folded output.
TEST(UserContentPolicy, HostileTable) {
  // Copies each C string into a std::string so it can be streamed and passed as a string_view
  // alike.
  for (const std::string in : kHostile) {
    const std::string out = Sanitized(UGC(), in);
    // Prints the input and output together so a failing row can be read without looking up the
    // table.
    EXPECT_THAT(PolicyViolations(UGC(), out), testing::IsEmpty()) << "input: " << in << "\noutput: " << out;
    // Text is always escaped, so any of these would be live markup.
    const std::string low = Lower(out);
    for (const char* tag : {"<script", "<style", "<iframe", "<frame", "<svg", "<math", "<form", "<input", "<meta",
                            "<base", "<object", "<embed", "<link", "<template", "<noscript", "<textarea", "<xmp",
                            "<plaintext", "<title"}) {
      EXPECT_EQ(low.find(tag), std::string::npos) << "input: " << in << "\noutput: " << out;
    }
  }
}

// Building a std::string from a plain const char* stops at the first NUL. Taking the array by
// reference gives its full length N, and N - 1 drops only the literal's terminator, so the
// embedded NULs reach the sanitiser.
template <size_t N>
std::string WithNul(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// Checks that a NUL inside a tag name, a URL scheme or before an attribute does not let
// "javascript" survive in any case.
TEST(UserContentPolicy, HostileInputsWithNulBytes) {
  const std::string cases[] = {
      WithNul("<scr\0ipt>alert(1)</scr\0ipt>"),
      WithNul("<a href=\"java\0script:alert(1)\">x</a>"),
      WithNul("<img src=x \0onerror=alert(1)>"),
  };
  for (const auto& in : cases) {
    const std::string out = Sanitized(UGC(), in);
    EXPECT_THAT(PolicyViolations(UGC(), out), testing::IsEmpty()) << out;
    EXPECT_EQ(Lower(out).find("javascript"), std::string::npos) << out;
  }
}

// Fixes the exact output for common mail. Links gain rel="noopener noreferrer nofollow" and lose
// onclick and target. Ids and in-page links gain the user-content- prefix. An img with no src is
// dropped but the text after it is kept. Disallowed wrappers such as font give way to their text.
TEST(UserContentPolicy, KeepsOrdinaryMail) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The last row follows the HTML parse rules: <hr> closes the open paragraph, and the later </p>,
  // which has no open p to close, becomes an empty <p></p>.
  const Case cases[] = {
      {"<p>Hi <b>there</b>, <i>see</i> <u>below</u></p>", "<p>Hi <b>there</b>, <i>see</i> <u>below</u></p>"},
      {"<a href=\"https://example.com/?a=1&amp;b=2\" onclick=x target=_blank rel=opener>l</a>",
       "<a href=\"https://example.com/?a=1&amp;b=2\" rel=\"noopener noreferrer nofollow\">l</a>"},
      {"<a href=\"  mailto:a@example.com \">m</a><a href=\"#top\">t</a>",
       "<a href=\"mailto:a@example.com\" rel=\"noopener noreferrer nofollow\">m</a>"
       "<a href=\"#user-content-top\" rel=\"noopener noreferrer nofollow\">t</a>"},
      {"<img src=\"cid:logo@x\" alt=\"Logo\" width=\"1\" height=\"1px\" style=\"x\">",
       "<img src=\"cid:logo@x\" alt=\"Logo\" width=\"1\" height=\"1px\">"},
      {"<img alt=\"no source\">after", "after"},
      {"<a href=\"javascript:alert(1)\">text</a>", "text"},
      {"<script>x</script>Text<style>y</style>", "Text"},
      {"<svg><text>gone</text></svg>kept", "kept"},
      {"<table border=1><tr><td colspan=2 onclick=x>x</td></tr></table>",
       "<table><tbody><tr><td colspan=\"2\">x</td></tr></tbody></table>"},
      {"<ol start=3 type=i><li>a</li></ol><ul><li>b</ul>", "<ol start=\"3\" type=\"i\"><li>a</li></ol><ul><li>b</li></ul>"},
      {"<div dir=rtl lang=ar title='t \"q\"' id=x class=y>x</div>",
       "<div dir=\"rtl\" lang=\"ar\" title=\"t &#34;q&#34;\" id=\"user-content-x\">x</div>"},
      {"<font color=red>red</font> <center>c</center>", "red <center>c</center>"},
      {"a < b &amp; c > d", "a &lt; b &amp; c &gt; d"},
      {"<p>br<br>hr<hr>wbr<wbr></p>", "<p>br<br>hr</p><hr>wbr<wbr><p></p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitized(UGC(), c.in), c.want) << c.in;
}

// A newsletter's table of contents and "back to the top": the targets stay,
// under the prefix that keeps them apart from the page's own names, and the
// links are rewritten to it.
TEST(UserContentPolicy, InPageTargetsUnderAPrefix) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Every id, name and #fragment is prefixed with the same user-content- string, so links inside
  // the mail still reach their targets after rewriting. Markup inside an id value comes out as
  // escaped text within the attribute.
  const Case cases[] = {
      {"<a name=\"top\"></a><p><a href=\"#news\">News</a></p><h2 id=\"news\">News</h2><a href=\"#top\">Back</a>",
       "<a name=\"user-content-top\"></a><p><a href=\"#user-content-news\" rel=\"noopener noreferrer nofollow\">News</a></p>"
       "<h2 id=\"user-content-news\">News</h2><a href=\"#user-content-top\" rel=\"noopener noreferrer nofollow\">Back</a>"},
      {"<a name=\"anchor\">text</a>", "<a name=\"user-content-anchor\">text</a>"},
      {"<a id=\"a\" name=\"b\" href=\"https://example.com/#c\">l</a>",
       "<a id=\"user-content-a\" name=\"user-content-b\" href=\"https://example.com/#c\" rel=\"noopener noreferrer nofollow\">l</a>"},
      // Percent escapes stay as written: the page decodes the fragment as a browser does.
      {"<a href=\"#caf%C3%A9\">c</a><p id=\"caf\xc3\xa9\">x</p>",
       "<a href=\"#user-content-caf%C3%A9\" rel=\"noopener noreferrer nofollow\">c</a><p id=\"user-content-caf\xc3\xa9\">x</p>"},
      {"<h1 id='\"><script>x</script>'>t</h1>", "<h1 id=\"user-content-&#34;&gt;&lt;script&gt;x&lt;/script&gt;\">t</h1>"},
      // Nothing to name: an empty id or name goes, "#" alone stays a link to nowhere.
      {"<p id=\"\">x</p><a name=\"\">y</a><a href=\"#\">z</a>",
       "<p>x</p>y<a href=\"#\" rel=\"noopener noreferrer nofollow\">z</a>"},
      // Names only anchors carry.
      {"<p name=\"x\">p</p><img src=\"cid:a@b\" name=\"i\" id=\"j\">",
       "<p>p</p><img src=\"cid:a@b\" id=\"user-content-j\">"},
  };
  // Each expected output is also checked with PolicyViolations, so the prefixed names must satisfy
  // the policy's own rules.
  for (const auto& c : cases) {
    const std::string out = Sanitized(UGC(), c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_THAT(PolicyViolations(UGC(), out), testing::IsEmpty()) << out;
  }
}

// With the strip-tags policy only text survives. The contents of script, style, title, iframe,
// noscript, object, noembed and nostyle are dropped, while SVG text is kept. The quote characters
// are escaped as numeric references.
TEST(StripTagsPolicy, KeepsOnlyEscapedText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"<p>Hello <b>world</b></p>", "Hello world"},
      {"<head><title>t</title><style>s</style></head><body>b<script>x</script></body>", "b"},
      {"<iframe>i</iframe><noscript>n</noscript><object>o</object><noembed>e</noembed><nostyle>s</nostyle>k", "k"},
      {"<frameset><frame></frameset>", ""},
      {"a & b < c > d 'q' \"d\"", "a &amp; b &lt; c &gt; d &#39;q&#39; &#34;d&#34;"},
      {"<svg><text>svg text</text><style>x</style></svg>", "svg text"},
      {"Plain text\nwith lines", "Plain text\nwith lines"},
      {"<!-- comment -->c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitized(Strip(), c.in), c.want) << c.in;
  // Even the most basic formatting and link elements are refused by this policy.
  EXPECT_FALSE(Strip().AllowsElement("b"));
  EXPECT_FALSE(Strip().AllowsElement("a"));
}

// SafeURL returns the trimmed URL, or nullopt when it is refused. Accepted forms are http and
// https in any case with a non-empty host, mailto and cid with a non-empty body, and a bare
// #fragment.
TEST(SafeURL, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> want;
  };
  // Refused forms include other schemes, relative and scheme-relative URLs, a missing or empty
  // host, a space or tab inside the URL, a malformed percent escape ("%zz", or "%4" cut short),
  // and a scheme starting with a digit.
  const Case cases[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"HTTP://EXAMPLE.COM", "HTTP://EXAMPLE.COM"},
      {"  http://example.com/x \n", "http://example.com/x"},
      {"http://user@example.com:8080/", "http://user@example.com:8080/"},
      {"mailto:a@example.com?subject=Hello%20you", "mailto:a@example.com?subject=Hello%20you"},
      {"cid:part1.abc@example.com", "cid:part1.abc@example.com"},
      {"#section-2", "#section-2"},
      {"https://caf\xc3\xa9.example/", "https://caf\xc3\xa9.example/"},
      {"javascript:alert(1)", std::nullopt},
      {"vbscript:x", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"/relative/path", std::nullopt},
      {"relative.html", std::nullopt},
      {"//example.com/", std::nullopt},
      {"https:", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https:example.com", std::nullopt},
      {"https://user@/x", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://example.com/%zz", std::nullopt},
      {"https://example.com/%4", std::nullopt},
      {"http://example.com/\tx", std::nullopt},
      {"mailto:", std::nullopt},
      {"cid:", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {":no-scheme", std::nullopt},
      {"1http://x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeURL(c.in), c.want) << c.in;
}

// The first input is accepted with its 1000 levels closed in the output. The second is refused
// before any parse starts.
TEST(Sanitize, DeepNestingNeitherCrashesNorHangs) {
  // Nesting this deep overflows the stack of a recursive tree walk or of
  // gumbo's own tree destructor.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<div>";
  deep += "x";
  auto out = UGC().Sanitize(deep);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // Every one of the 1000 divs is closed after the text, so at least two closing tags must follow
  // x.
  EXPECT_NE(out->find(">x</div></div>"), std::string::npos);

  // Far deeper input would keep the parser busy for minutes: refused at once.
  std::string deeper;
  for (int i = 0; i < 200000; ++i) deeper += "<div>";
  auto refused = UGC().Sanitize(deeper);
  ASSERT_FALSE(refused.has_value());
  // 200000 repetitions of the 5-byte "<div>" give the 1000000 bytes quoted in the message. 1024 is
  // the nesting limit this input exceeds.
  EXPECT_EQ(refused.error().Message(), "html too complex to sanitise: 1000000 bytes nest deeper than 1024");
}

// Shows that each limit in ParseLimits has its own refusal message, and that only the time limit
// carries the Timeout tag.
TEST(Sanitize, ParseAbandonedWhenTimeOrMemoryRunsOut) {
  std::string html;
  for (int i = 0; i < 2000; ++i) html += "<p>paragraph <b>" + std::to_string(i) + "</b></p>";

  HTMLPolicy::ParseLimits no_time;
  // A zero budget forces the time limit to trip on any input, so the test does not depend on
  // machine speed.
  no_time.max_time = std::chrono::nanoseconds(0);
  auto late = UGC().Sanitize(html, no_time);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(),
            "html too complex to sanitise: " + std::to_string(html.size()) + " bytes not parsed within 0 ms");
  // Callers can tell a timeout from other refusals by this tag alone.
  EXPECT_TRUE(late.error().Has(util::Tag::Timeout));

  HTMLPolicy::ParseLimits no_memory;
  // 1 << 20 bytes is the "1 MB" the message reports. The 2000 paragraphs exceed it while parsing.
  no_memory.max_parse_memory = 1 << 20;
  auto big = UGC().Sanitize(html, no_memory);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(),
            "html too complex to sanitise: " + std::to_string(html.size()) + " bytes need more than 1 MB to parse");
  EXPECT_FALSE(big.error().Has(util::Tag::Timeout));

  // The same input within the default bounds.
  EXPECT_TRUE(UGC().Sanitize(html).has_value());
}

// Four threads each sanitise the same input 200 times through the shared policy, and every result
// must equal the one made on the main thread.
TEST(Sanitize, SharedAcrossThreads) {
  const std::string in = "<p>Hello <a href=\"https://example.com\">there</a><script>x</script></p>";
  const std::string want = Sanitized(UGC(), in);
  std::vector<std::thread> threads;
  // One counter per thread, each written only by its own thread, so no synchronisation is needed
  // before the joins.
  std::vector<int> mismatches(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run. Everything
    // else is captured by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto got = UGC().Sanitize(in);
        if (!got || *got != want) ++mismatches[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(mismatches, testing::Each(0));
}

// A whole document is signalled by an empty optional rather than an error. What counts is whether
// the parser actually sees html, head, body or doctype as tags. The same text inside comments,
// raw-text elements, CDATA or attribute values does not count, and neither do such tags the tree
// builder ignores because content came first.
TEST(SanitizeFragment, WholeDocumentsAsTheParserSeesThem) {
  struct Case {
    std::string in;
    bool document;
  };
  const Case cases[] = {
      // Spellings of the same tags decide alike.
      {"<html><p>x</p></html>", true},
      {"<HTML><p>x", true},
      {"<Html><Body>x", true},
      {"<hTmL lang=en>x", true},
      {"<head><title>t</title></head>x", true},
      {"<BODY bgcolor=red>x", true},
      {"<body>", true},
      {"<!DOCTYPE html><p>x", true},
      {"<!doctype html><p>x", true},
      {"  \n<!-- first --><html>x", true},
      // Not tags: comments, bogus comments, CDATA, raw text, attribute values.
      {"<p>x</p>", false},
      {"<!-- <html><body> --><p>x", false},
      {"<!--><html>--><p>x", true},  // "<!-->" is a whole comment, so the tag that follows is one
      {"<!<html>x", false},
      {"<svg><![CDATA[<html><body>]]></svg>x", false},
      {"<![CDATA[<html>x", false},
      {"<script><html><body></script>x", false},
      {"<style>/* <html> */</style>x", false},
      {"<title><html></title>x", false},
      {"<textarea><body></textarea>x", false},
      {"<xmp><html></xmp>x", false},
      {"<iframe><html></iframe>x", false},
      {"<noembed><html></noembed>x", false},
      {"<p title=\"<html>\">x</p>", false},
      {"a &lt;html&gt; b", false},
      // Tags the tree builder ignores, after content or twice, make no document.
      {"<p>x</p><html><body>", false},
      {"x<!DOCTYPE html>", false},
  };
  for (const auto& c : cases) {
    auto out = UGC().SanitizeFragment(c.in);
    ASSERT_TRUE(out.has_value()) << c.in << ": " << out.error().Message();
    // out holds an optional: empty means a document, and a value means a sanitised fragment.
    EXPECT_EQ(!out->has_value(), c.document) << c.in;
    // Only a fragment has output to check. A document has no string.
    if (*out) {
      EXPECT_THAT(PolicyViolations(UGC(), **out), testing::IsEmpty()) << c.in;
    }
  }
}

// ---- cost bounds on hostile input --------------------------------------------

// What one sanitise did in a child process of its own, so that its peak
// memory is its own.
struct Outcome {
  // Crashed is the default, so an Outcome that never arrives from the child reads as a crash.
  enum Path { Trusted, Document, Refused, Crashed } path = Crashed;
  // Wall-clock milliseconds spent in SanitizeFragment alone, measured in the child.
  double ms = 0;
  long peak_kb = 0;  // resident high-water mark above the resident size before
  char why[160] = {};  // the refusal
};

// Reads the child's own /proc/self/status and returns the number after the key. stol skips the
// padding and stops before the trailing "kB". Returns -1 when no line starts with the key.
long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key includes its colon, so "VmRSS:" cannot match a longer key that merely begins with
    // the same letters.
    if (line.starts_with(key)) return std::stol(line.substr(std::string_view(key).size()));
  }
  return -1;
}

// Runs one sanitise in a forked child and returns its Outcome through a pipe. The struct is sent
// as raw bytes, which works because it holds only plain fields and a fixed char array. Any failure
// to fork, pipe or read a whole Outcome yields the default, Crashed.
Outcome SanitizeInChild(const std::string& html) {
  int fds[2];
  // Returning {} here reports Crashed without forking.
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  // Only the child reaches this block. It closes the read end it does not use.
  if (pid == 0) {
    close(fds[0]);
    // "5" resets the high-water mark to the current resident size.
    if (int fd = open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
      (void)!write(fd, "5", 1);
      close(fd);
    }
    // The baseline is taken after the reset and before the parse, so peak_kb counts only growth
    // caused by the sanitise.
    const long before = StatusKB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    // The parse's time stop is a last resort tested on its own: here the
    // estimates alone must choose the path, whatever the machine's speed
    // (a sanitiser build on a loaded machine takes seconds for 2 MB).
    HTMLPolicy::ParseLimits limits;
    limits.max_time = std::chrono::seconds(60);
    // These are the parse's bounds: what the result would cost to lay out
    // is bounded apart (LayoutCostRefusesWhatTheEnginesCannotShow).
    limits.max_layout = UINT64_MAX;
    auto r = UGC().SanitizeFragment(html, limits);
    Outcome o;
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // r is an error when the input was refused, an empty optional for a whole document, and a
    // string for a fragment that was kept.
    o.path = !r ? Outcome::Refused : *r ? Outcome::Trusted : Outcome::Document;
    // VmHWM is the high-water mark since the reset above, so this subtraction gives the peak
    // growth during the sanitise.
    o.peak_kb = StatusKB("VmHWM:") - before;
    // snprintf truncates a long message to fit the 160-byte field with its terminator.
    if (!r) std::snprintf(o.why, sizeof o.why, "%s", r.error().Message().c_str());
    (void)!write(fds[1], &o, sizeof o);
    // _exit ends the child without running atexit handlers or flushing stdio buffers copied from
    // the parent, so the parent's pending output is not written twice.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies before writing leaves the pipe at EOF.
  // The read then returns 0 instead of blocking.
  close(fds[1]);
  Outcome o;
  // A short read, for example from a crashed child, discards whatever partial bytes arrived.
  if (pid < 0 || read(fds[0], &o, sizeof o) != ssize_t(sizeof o)) o = Outcome{};
  close(fds[0]);
  // Reaps the child so each case leaves no zombie process behind.
  if (pid > 0) waitpid(pid, nullptr, 0);
  return o;
}

// Each input is sanitised in its own process and checked on three things: the path it takes
// (trusted fragment or refusal), wall time under 20 s, and peak memory.
TEST(SanitizeFragment, HostileInputCostsStayBounded) {
  using samples::Fill;
  using samples::Repeat;
  constexpr size_t MB = 1 << 20;
  // Each 8-byte "<p>x</p>" reopens all 200 distinct b elements, and the fill repeats it until the
  // input reaches 1 MB.
  std::string misnested;  // formatting elements, each unique, rebuilt in every paragraph
  for (int i = 0; i < 200; ++i) misnested += "<b id=" + std::to_string(i) + ">";
  // Fill rounds up: 1 MB / 8 bytes gives 131072 paragraphs after the 200 opening tags.
  misnested += Fill("<p>x</p>", MB);
  // Formatting elements left open when their paragraph closes are rebuilt
  // in every later paragraph: each unique, so none is dropped.
  std::string rebuilt = "<p>";
  for (int i = 0; i < 200; ++i) rebuilt += "<b id=" + std::to_string(i) + ">";
  // 200000 bytes of 8-byte paragraphs is 25000 paragraphs, each rebuilding the 200 b elements left
  // open by the first.
  rebuilt += "</p>" + Fill("<p>x</p>", 200000);
  struct Case {
    std::string name;
    std::string html;
    Outcome::Path path;
  };
  const Case cases[] = {
      // Ordinary mail far past its usual size stays trusted.
      {"newsletter 2 MB", samples::Newsletter(2 * MB), Outcome::Trusted},
      {"paragraphs 2 MB", samples::Paragraphs(2 * MB), Outcome::Trusted},
      {"text run 4 MB", std::string(4 * MB - 64, 'x'), Outcome::Trusted},
      {"character references 3 MB", Fill("&amp;&#60;&lt", 3 * MB), Outcome::Trusted},
      {"1000 nested divs", Repeat("<div>", 1000) + samples::Paragraphs(100000), Outcome::Trusted},
      {"comments 200 KB", Fill("<!>", 200000), Outcome::Trusted},
      // Past a limit: refused before parsing.
      {"bogus comments 20 MB", Fill("<!>", 20 * MB), Outcome::Refused},
      {"bogus comments 4 MB", Fill("<!>", 4 * MB - 64), Outcome::Refused},
      {"comments 2 MB", Fill("<!---->", 2 * MB), Outcome::Refused},
      {"text and bogus comments 1 MB", Fill("x<!>", MB), Outcome::Refused},
      {"end tags 3 MB", Fill("</a>", 3 * MB), Outcome::Refused},
      {"line breaks 1 MB", Fill("<br>", MB), Outcome::Refused},
      {"200000 attributes on one tag", samples::ManyAttributes(200000), Outcome::Refused},
      {"100 attributes on each tag, 1 MB", Fill(samples::ManyAttributes(100), MB), Outcome::Refused},
      {"200000 nested divs", Repeat("<div>", 200000), Outcome::Refused},
      {"unclosed bold 1 MB", Fill("<b>x", MB), Outcome::Refused},
      {"deep then flat 1 MB", Repeat("<div>", 1000) + Fill("<i>x</i>", MB), Outcome::Refused},
      {"misnested formatting 1 MB", misnested, Outcome::Refused},
      {"rebuilt formatting 200 KB", rebuilt, Outcome::Refused},
      {"quotes 5 MB", std::string(5 * MB, '"'), Outcome::Refused},
  };
  for (const auto& c : cases) {
    const Outcome o = SanitizeInChild(c.html);
    EXPECT_EQ(o.path, c.path) << c.name;
    // Generous: a loaded two-core machine and a sanitiser build. The bench
    // has the figures.
    EXPECT_LT(o.ms, 20000) << c.name;
    // The allowance is 64 MB plus one KB per KB of input. For the 2 MB newsletter that is 65536 +
    // 2048 = 67584 KB.
    EXPECT_LT(o.peak_kb, 64 * 1024 + long(c.html.size() / 1024)) << c.name;
    RecordProperty(c.name, fmt::format("{:.0f} ms, {} KB", o.ms, o.peak_kb));
    // why is empty for inputs that were not refused, because the field is zero-initialised.
    std::printf("%-36s %8.0f ms %8ld KB  %s\n", c.name.c_str(), o.ms, o.peak_kb, o.why);
  }
}

// Limits the estimated cost of laying out the output. The same 2 MB of paragraphs and 4 MB text
// run that the cost test accepts with max_layout lifted are refused here under the default bound.
TEST(SanitizeFragment, LayoutCostRefusesWhatTheEnginesCannotShow) {
  using samples::Repeat;
  // Prefixing this turns the input into a whole document. The layout bound must apply to documents
  // too, not only to fragments.
  const std::string doc = "<!DOCTYPE html><html><body>";
  // The parse's time stop is for the slowest machine: not tested here.
  HTMLPolicy::ParseLimits limits;
  limits.max_time = std::chrono::seconds(60);
  struct Case {
    std::string name, html;
    bool refused;
  };
  const Case cases[] = {
      {"newsletter 200 KB", samples::Newsletter(200 << 10), false},
      {"newsletter 200 KB, document", doc + samples::Newsletter(200 << 10), false},
      {"letters 300 KB", samples::Paragraphs(300 << 10), false},
      {"paragraphs 2 MB", samples::Paragraphs(2 << 20), true},
      {"text run 4 MB", std::string((4 << 20) - 64, 'x'), true},
      {"195,000 empty paragraphs (586 KB)", Repeat("<p>", 195000), true},
      {"195,000 empty paragraphs, document", doc + Repeat("<p>", 195000), true},
      {"a 50,000-cell table, document", doc + "<table>" + Repeat("<tr>" + Repeat("<td>x", 10), 5000), true},
      {"20,000 forms, document", doc + Repeat("<form><input><button>go</button></form>", 20000), true},
      {"5,000 marquees, document", doc + Repeat("<marquee>x</marquee>", 5000), true},
  };
  for (const auto& c : cases) {
    auto out = UGC().SanitizeFragment(c.html, limits);
    // A success here may be either a fragment or a document. Only refusal is compared with the
    // expectation.
    EXPECT_EQ(!out, c.refused) << c.name;
    if (!out) {
      // Every refusal in this table must come from the layout bound, not from a parse limit.
      EXPECT_THAT(out.error().Message(), ::testing::HasSubstr("to lay out, more than 16000")) << c.name;
    }
  }
  // Only a policy that keeps elements is laid out: the excerpt's text is not.
  EXPECT_TRUE(HTMLPolicy::StripTags().Sanitize(Repeat("<p>", 195000), limits));
}

}  // namespace
}  // namespace emails
