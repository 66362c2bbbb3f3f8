/*
 * Unit tests for decodeAutoconf and parseAutoconf: one realistic document read field by field, a
 * table of documents and the settings they convert to, a table of unreadable documents with the
 * substring their error must contain, and checks on declared entities and deep nesting.
 */
#include "internal/emails/autoconfig/autoconfig_xml.h"

#include <gtest/gtest.h>

namespace emails {
namespace {

// A document as providers publish it (abridged from a real one), with the
// fields the program ignores.
constexpr std::string_view kFull = R"(<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="example.com">
    <domain>example.com</domain>
    <domain>example.net</domain>
    <displayName>Example Mail</displayName>
    <displayShortName>Example</displayShortName>
    <incomingServer type="imap">
      <hostname>imap.example.com</hostname>
      <port>993</port>
      <socketType>SSL</socketType>
      <username>%EMAILADDRESS%</username>
      <authentication>password-cleartext</authentication>
      <authentication>OAuth2</authentication>
    </incomingServer>
    <incomingServer type="pop3">
      <hostname>pop.example.com</hostname>
      <port>995</port>
      <socketType>SSL</socketType>
    </incomingServer>
    <outgoingServer type="smtp">
      <hostname>smtp.example.com</hostname>
      <port>587</port>
      <socketType>STARTTLS</socketType>
    </outgoingServer>
  </emailProvider>
  <documentation url="https://example.com/help"><descr lang="en">Help</descr></documentation>
</clientConfig>)";

// Fields the conversion ignores, such as the pop3 server and authentication list, must still be
// read into the raw data.
TEST(AutoconfXML, ReadsEveryField) {
  auto d = decodeAutoconf(kFull);
  ASSERT_TRUE(d) << d.error().Message();
  const auto& p = d->EmailProvider;
  EXPECT_EQ(p.ID, "example.com");
  EXPECT_EQ(p.DisplayName, "Example Mail");
  EXPECT_EQ(p.DisplayShortName, "Example");
  ASSERT_EQ(p.Domains.size(), 2u);
  EXPECT_EQ(p.Domains[1].Value, "example.net");
  ASSERT_EQ(p.IncomingServer.size(), 2u);
  // The placeholder is kept literally; nothing substitutes the address.
  EXPECT_EQ(p.IncomingServer[0].Username, "%EMAILADDRESS%");
  EXPECT_EQ(p.IncomingServer[0].Authentication, (std::vector<std::string>{"password-cleartext", "OAuth2"}));
  EXPECT_EQ(p.IncomingServer[1].Type, "pop3");
  ASSERT_EQ(p.OutgoingServer.size(), 1u);
  EXPECT_EQ(p.OutgoingServer[0].Port, 587);

  // The pop3 server listed after the imap one must not touch the IMAP settings.
  auto s = parseAutoconf(*d);
  // Conversion leaves names and user names for the caller to fill in.
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.IMAPSettings.Username, "");
  EXPECT_EQ(s.IMAPSettings.Host, "imap.example.com");
  EXPECT_EQ(s.IMAPSettings.Port, 993);
  EXPECT_TRUE(s.IMAPSettings.SSL);
  EXPECT_FALSE(s.IMAPSettings.StartTLS);
  EXPECT_EQ(s.SMTPSettings.Host, "smtp.example.com");
  EXPECT_EQ(s.SMTPSettings.Port, 587);
  EXPECT_FALSE(s.SMTPSettings.SSL);
  EXPECT_TRUE(s.SMTPSettings.StartTLS);
}

// Expected conversion results; ssl and starttls are checked for the IMAP side only.
struct Want {
  std::string imap_host;
  int64_t imap_port;
  bool ssl, starttls;
  std::string smtp_host;
  int64_t smtp_port;
};

TEST(AutoconfXML, Conversion) {
  struct Case {
    const char* name;
    std::string doc;
    Want want;
  };
  // Wraps servers in a root named x, since the root element's name is not checked.
  auto in = [](std::string servers) { return "<x><emailProvider>" + servers + "</emailProvider></x>"; };
  const Case cases[] = {
      {"starttls", in(R"(<incomingServer type="imap"><hostname>h</hostname><port>143</port><socketType>STARTTLS</socketType></incomingServer>)"),
       {"h", 143, false, true, "", 0}},
      {"plain", in(R"(<incomingServer type="imap"><hostname>h</hostname><port>143</port><socketType>plain</socketType></incomingServer>)"),
       {"h", 143, false, false, "", 0}},
      // Socket types are matched exactly.
      {"lower-case ssl", in(R"(<incomingServer type="imap"><hostname>h</hostname><socketType>ssl</socketType></incomingServer>)"),
       {"h", 0, false, false, "", 0}},
      {"second imap wins",
       in(R"(<incomingServer type="imap"><hostname>a</hostname><port>1</port></incomingServer>)"
          R"(<incomingServer type="imap"><hostname>b</hostname><port>2</port><socketType>SSL</socketType></incomingServer>)"),
       {"b", 2, true, false, "", 0}},
      {"pop3 only", in(R"(<incomingServer type="pop3"><hostname>pop</hostname><port>995</port></incomingServer>)"
                       R"(<outgoingServer type="smtp"><hostname>out</hostname><port>465</port></outgoingServer>)"),
       {"", 0, false, false, "out", 465}},
      {"smtp listed as incoming is ignored", in(R"(<incomingServer type="smtp"><hostname>s</hostname></incomingServer>)"),
       {"", 0, false, false, "", 0}},
      {"no servers", in(""), {"", 0, false, false, "", 0}},
      {"no emailProvider at all", "<clientConfig/>", {"", 0, false, false, "", 0}},
      // Any root element; namespaces as prefixes; blanks around values and
      // CDATA as pretty-printers and generators write them.
      {"namespaced, padded, CDATA",
       R"(<c:cfg xmlns:c="urn:x"><c:emailProvider><c:incomingServer c:type="imap">
            <c:hostname> <![CDATA[imap.x.org]]>
            </c:hostname><c:port> 993 </c:port><c:socketType>SSL</c:socketType></c:incomingServer></c:emailProvider></c:cfg>)",
       {"imap.x.org", 993, true, false, "", 0}},
      {"empty port is 0", in(R"(<incomingServer type="imap"><hostname>h</hostname><port/></incomingServer>)"),
       {"h", 0, false, false, "", 0}},
      // A nested emailProvider is not the root's child.
      {"only the root's children", "<a><b><emailProvider><incomingServer type=\"imap\"><hostname>h</hostname>"
                                   "</incomingServer></emailProvider></b></a>",
       {"", 0, false, false, "", 0}},
  };
  // Every document in this table must decode; only the conversion differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeAutoconf(c.doc);
    ASSERT_TRUE(d) << d.error().Message();
    auto s = parseAutoconf(*d);
    EXPECT_EQ(s.IMAPSettings.Host, c.want.imap_host);
    EXPECT_EQ(s.IMAPSettings.Port, c.want.imap_port);
    EXPECT_EQ(s.IMAPSettings.SSL, c.want.ssl);
    EXPECT_EQ(s.IMAPSettings.StartTLS, c.want.starttls);
    EXPECT_EQ(s.SMTPSettings.Host, c.want.smtp_host);
    EXPECT_EQ(s.SMTPSettings.Port, c.want.smtp_port);
  }
}

TEST(AutoconfXML, UnreadableDocumentsSayWhereAndWhat) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;
  };
  // The empty and text-only documents fail inside the parser, whose message says there is no
  // document element.
  const Case cases[] = {
      {"not xml", "<html><body>Not found", "invalid XML at offset"},
      {"empty", "", "No document element"},
      {"text only", "just text", "No document element"},
      {"mismatched", "<a><emailProvider></a>", "invalid XML at offset"},
      {"port not a number", "<a><emailProvider><incomingServer type=\"imap\"><port>99x</port></incomingServer>"
                            "</emailProvider></a>", "invalid port \"99x\" at offset"},
      {"port negative", "<a><emailProvider><outgoingServer><port>-1</port></outgoingServer></emailProvider></a>",
       "invalid port \"-1\""},
      {"port too large", "<a><emailProvider><outgoingServer><port>65536</port></outgoingServer></emailProvider></a>",
       "invalid port \"65536\""},
      {"port huge", "<a><emailProvider><outgoingServer><port>99999999999999999999999</port></outgoingServer>"
                    "</emailProvider></a>", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeAutoconf(c.doc);
    // Each case must fail, and its message must contain the expected text, which for ports
    // includes the quoted value.
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().Message().find(c.error), std::string::npos) << d.error().Message();
  }
}

// The DTD is not read: an entity declared there stays as it is written,
// so a document cannot pull in a file or grow beyond its own size.
TEST(AutoconfXML, EntitiesOfTheDocumentAreNotExpanded) {
  // Declares an external and an internal entity and uses both, plus the predefined &amp;.
  auto d = decodeAutoconf(R"(<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd"><!ENTITY b "bbbbbbbb">]>)"
                          R"(<a><emailProvider id="&e;"><displayName>&b;&amp;</displayName></emailProvider></a>)");
  ASSERT_TRUE(d) << d.error().Message();
  // The undeclared-looking reference stays literal in the attribute.
  EXPECT_EQ(d->EmailProvider.ID, "&e;");
  // The entity from the DTD stays as written while the predefined &amp; becomes "&".
  EXPECT_EQ(d->EmailProvider.DisplayName, "&b;&");
}

TEST(AutoconfXML, DeepNestingIsNoCrash) {
  std::string doc;
  // 200000 opening tags never closed must give an error, not a crash.
  for (int i = 0; i < 200000; ++i) doc += "<a>";
  auto d = decodeAutoconf(doc);
  EXPECT_FALSE(d);
  std::string closed = doc;
  for (int i = 0; i < 200000; ++i) closed += "</a>";
  // The same depth with every tag closed is well formed and must decode.
  EXPECT_TRUE(decodeAutoconf(closed));
}

}  // namespace
}  // namespace emails
