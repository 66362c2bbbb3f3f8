#include "internal/emails/autoconfig/autoconfig.h"

#include <httplib.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/peer/certs.h"
#include "testing/support/logcapture.h"
#include "testing/support/tempdir.h"

namespace emails {
namespace {

using namespace std::chrono_literals;

// Builds a minimal document with one IMAP server (port 993, SSL) and one SMTP server (port 587,
// STARTTLS), filling the two hostname elements in argument order.
std::string Doc(std::string_view imap_host, std::string_view smtp_host) {
  return fmt::format(R"(<?xml version="1.0"?><clientConfig version="1.1"><emailProvider id="x">)"
                     R"(<incomingServer type="imap"><hostname>{}</hostname><port>993</port><socketType>SSL</socketType></incomingServer>)"
                     R"(<outgoingServer type="smtp"><hostname>{}</hostname><port>587</port><socketType>STARTTLS</socketType></outgoingServer>)"
                     R"(</emailProvider></clientConfig>)",
                     imap_host, smtp_host);
}

// Answers MX questions from a table; a domain not in it fails the look-up.
class FakeResolver : public MXResolver {
 public:
  // Keyed by the exact string LookupMX receives; records are returned in the order written, so
  // sorting by preference is left to the code under test.
  std::map<std::string, std::vector<MXRecord>> Table;
  // Every domain asked, failures included, in call order, so tests can check whether and how often
  // the resolver was reached.
  std::vector<std::string> Asked;
  util::Result<std::vector<MXRecord>> LookupMX(const util::Ctx&, const std::string& domain) override {
    Asked.push_back(domain);
    auto it = Table.find(domain);
    // The test at the end of NothingFoundGivesTheDefaultsAndAnError expects this text wrapped in
    // "failed to lookup MX record: ".
    if (it == Table.end()) return util::Failf("lookup {}: no such host", domain);
    return it->second;
  }
};

// One HTTPS server on 127.0.0.1 that stands for every host: a test CA
// issues its certificate for the names the tests use, and the client
// connects every name's port 443 to it. Answers come from a table keyed by
// host and path; anything else is a 404.
class AutoconfigTest : public ::testing::Test {
 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Certificate files must exist before the server is built, and the server must be accepting
  // before any test sends a request.
  void SetUp() override {
    testpeer::TestCA ca;
    // Every host a test contacts must be in this list, or the name would not match the served
    // certificate.
    auto kp = ca.Issue({"ispdb.test", "autoconfig.example.com", "autoconfig.example.org", "autoconfig.other.net",
                        "autoconfig.slow.org"});
    // Each temporary ofstream is flushed and closed at the end of its statement, so the files are
    // complete before the server and the client read them by path.
    std::ofstream(dir_.File("ca.pem")) << ca.CertPEM();
    std::ofstream(dir_.File("cert.pem")) << kp.cert_pem;
    std::ofstream(dir_.File("key.pem")) << kp.key_pem;
    srv_ = std::make_unique<httplib::SSLServer>(dir_.File("cert.pem").c_str(), dir_.File("key.pem").c_str());
    // One catch-all handler. It copies the matching handler out under the lock and calls it
    // unlocked, so the nine-second slow handler does not hold mu_ while it sleeps.
    srv_->Get(".*", [this](const httplib::Request& r, httplib::Response& w) {
      std::string host = r.get_header_value("Host");
      Handler h;
      {
        std::lock_guard l(mu_);
        // The full URL with its query string, as the tests compare it, e.g. kISPDB or the provider
        // URL with ?emailaddress=....
        seen_.push_back("https://" + host + r.target);
        // The key is the Host header plus the path without the query, so a route matches whatever
        // query the client sends.
        auto it = routes_.find(host + r.path);
        if (it != routes_.end()) h = it->second;
      }
      if (h) {
        h(r, w);
      } else {
        // A 404 here is what the client logs as "invalid status code returned: 404" when a source
        // has no route.
        w.status = 404;
        w.set_content("<html>not found</html>", "text/html");
      }
    });
    // Binds an ephemeral loopback port; a result of 0 or below means binding failed.
    int port = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until stop(), so it runs on its own thread; the poll below waits
    // for it to start accepting.
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);

    auto domains = PublicSuffixList::System();
    ASSERT_TRUE(domains) << domains.error().Message();
    opts_.Domains = *domains;
    opts_.Resolver = resolver_;
    opts_.ProviderDatabaseURL = "https://ispdb.test";
    opts_.HTTP.CAFile = dir_.File("ca.pem");
    // Sends requests for the tests' host names to the loopback port bound above, while TLS still
    // checks the requested name against the certificate.
    opts_.HTTP.ConnectTo = {fmt::format("::127.0.0.1:{}", port)};
  }
  // stop() must come first because listen_after_bind returns only after it; joinable() covers a
  // SetUp that failed before the thread started.
  void TearDown() override {
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Replaces any earlier handler for the same key, which MisbehavingServersAreSkipped relies on to
  // swap the database's answer for each case.
  void Serve(const std::string& host_path, Handler h) {
    std::lock_guard l(mu_);
    routes_[host_path] = std::move(h);
  }
  // The body is captured by value and served with status 200 as text/xml.
  void Serve(const std::string& host_path, std::string body) {
    Serve(host_path, [body](const httplib::Request&, httplib::Response& w) { w.set_content(body, "text/xml"); });
  }
  // Returns a copy taken under the lock, since the server thread appends to seen_.
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // Uses log_'s context so every line logged during the call is captured, and opts_ as it stands
  // at the time of the call.
  AutoconfigResult Run(std::string_view user, std::string_view domain) {
    return GetAutoconfigSettingsForDomain(log_.Ctx(), user, domain, opts_);
  }

  // Declared first, so it is destroyed after srv_ and the certificate files outlive the server.
  testsupport::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> srv_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<std::string> seen_;
  // Shared with opts_.Resolver, so a test fills Table before Run and reads Asked after it.
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  AutoconfigOptions opts_;
  testsupport::LogCapture log_;
};

// The database URL for example.com: the database base URL, the registrable domain, then
// /v1.1/config.xml.
constexpr const char* kISPDB = "https://ispdb.test/example.com/v1.1/config.xml";

// "Mail.Example.com" reduces to the lowercase registrable domain example.com; a hit in the
// database means no other request and no MX look-up.
TEST_F(AutoconfigTest, ProviderDatabaseHitAsksNothingElse) {
  Serve("ispdb.test/example.com/v1.1/config.xml", Doc("imap.example.com", "smtp.example.com"));
  // A subdomain of the provider is looked up by its registrable domain.
  auto res = Run("me@mail.example.com", "Mail.Example.com");
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Settings.IMAPSettings.Host, "imap.example.com");
  EXPECT_EQ(res.Settings.IMAPSettings.Port, 993);
  EXPECT_TRUE(res.Settings.IMAPSettings.SSL);
  EXPECT_EQ(res.Settings.SMTPSettings.Host, "smtp.example.com");
  EXPECT_TRUE(res.Settings.SMTPSettings.StartTLS);
  // A document's settings carry no names; the caller fills them in.
  EXPECT_EQ(res.Settings.Name, "");
  EXPECT_EQ(res.Settings.IMAPSettings.Username, "");
  EXPECT_EQ(Seen(), std::vector<std::string>{kISPDB});
  EXPECT_TRUE(resolver_->Asked.empty());
  EXPECT_EQ(log_.Count({"\"debug\"", std::string("Got autoconf from ISPB: ") + kISPDB}), 1);
}

// The database has no route here and answers 404, so the provider's own autoconfig host is asked
// next, with the address in the query.
TEST_F(AutoconfigTest, ProviderHostAfterAFailedDatabaseWithTheAddressEncoded) {
  Serve("autoconfig.example.com/mail/config-v1.1.xml", [](const httplib::Request& r, httplib::Response& w) {
    // The address arrives whole, however it is spelled.
    if (r.get_param_value("emailaddress") != "a b&c=d+e@example.com" || r.params.size() != 1) {
      w.status = 400;
      return;
    }
    w.set_content(Doc("imap.provider.test", "smtp.provider.test"), "text/xml");
  });
  auto res = Run("a b&c=d+e@example.com", "example.com");
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Settings.IMAPSettings.Host, "imap.provider.test");
  std::string provider = "https://autoconfig.example.com/mail/config-v1.1.xml?emailaddress=a+b%26c%3Dd%2Be%40example.com";
  EXPECT_EQ(Seen(), (std::vector<std::string>{kISPDB, provider}));
  EXPECT_EQ(log_.Count({"\"warn\"", std::string("Failed to get autoconf from ISPB: ") + kISPDB,
                        "invalid status code returned: 404"}),
            1);
  EXPECT_EQ(log_.Count({"\"debug\"", "Got autoconf from provider: " + provider}), 1);
  EXPECT_TRUE(resolver_->Asked.empty());
}

TEST_F(AutoconfigTest, MXHostsInPreferenceOrderFindAnotherProvider) {
  resolver_->Table["example.org"] = {
      {"mx.other.net.", 20},
      {"bad/name.", 5},           // skipped: no host name
      {"mx1.example.org", 10},  // a name without the dot keeps its last letter
  };
  Serve("autoconfig.other.net/mail/config-v1.1.xml", Doc("imap.other.net", "smtp.other.net"));
  auto res = Run("me@example.org", "example.org");
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Settings.IMAPSettings.Host, "imap.other.net");
  EXPECT_EQ(resolver_->Asked, std::vector<std::string>{"example.org"});
  const std::string org_db = "https://ispdb.test/example.org/v1.1/config.xml";
  const std::string org_host = "https://autoconfig.example.org/mail/config-v1.1.xml?emailaddress=me%40example.org";
  // The MX host of the domain's own registrable domain is asked again.
  EXPECT_EQ(Seen(), (std::vector<std::string>{org_db, org_host, org_db, org_host,
                                              "https://ispdb.test/other.net/v1.1/config.xml",
                                              "https://autoconfig.other.net/mail/config-v1.1.xml?emailaddress=me%40example.org"}));
  EXPECT_EQ(log_.Count({"\"warn\"", "bad/name"}), 1);
}

// Two requests for example.com, then the same two again for mx.example.com., give 4; failing all
// of them returns defaults built from the user and the domain along with an error.
TEST_F(AutoconfigTest, NothingFoundGivesTheDefaultsAndAnError) {
  resolver_->Table["example.com"] = {{"mx.example.com.", 10}};
  auto res = Run("me@example.com", "example.com");
  EXPECT_EQ(res.Err.Message(), "failed to autoconfigure username/domain: me@example.com/example.com");
  EXPECT_EQ(Seen().size(), 4u);
  const auto& s = res.Settings;
  EXPECT_EQ(s.Name, "me@example.com");
  for (const auto* c : {&s.IMAPSettings, &s.SMTPSettings}) {
    EXPECT_EQ(c->Username, "me@example.com");
    EXPECT_EQ(c->Host, "example.com");
    EXPECT_TRUE(c->SSL);
    EXPECT_FALSE(c->StartTLS);
    EXPECT_EQ(c->Password, "");
    EXPECT_EQ(c->OAuthProvider, "");
  }
  EXPECT_EQ(s.IMAPSettings.Port, 993);
  EXPECT_EQ(s.SMTPSettings.Port, 465);

  // Without MX records: the look-up's error, and the defaults.
  auto mx = Run("me@nomx.example.com", "nomx.example.com");
  EXPECT_EQ(mx.Err.Message(), "failed to lookup MX record: lookup nomx.example.com: no such host");
  EXPECT_EQ(mx.Settings.IMAPSettings.Host, "nomx.example.com");
  EXPECT_EQ(mx.Settings.SMTPSettings.Port, 465);
}

// Each of these fails the host-name check before any request or look-up, yet its defaults still
// use the domain as given for the host.
TEST_F(AutoconfigTest, ADomainThatIsNoHostNameIsAskedNothing) {
  for (std::string_view domain : {"evil.com/x?y=", "evil.com:444", "", "münchen..de"}) {
    SCOPED_TRACE(domain);
    auto res = Run("me", domain);
    EXPECT_TRUE(res.Err.Message().starts_with(fmt::format("failed to autoconfigure username/domain: me/{}", domain)))
        << res.Err.Message();
    EXPECT_EQ(res.Settings.IMAPSettings.Host, domain);
  }
  EXPECT_TRUE(resolver_->Asked.empty());
  // "com" passes as a host name but has no registrable domain: no request,
  // then its MX look-up (which fails here).
  auto com = Run("me", "com");
  EXPECT_TRUE(com.Err.Message().starts_with("failed to lookup MX record")) << com.Err.Message();
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(resolver_->Asked, std::vector<std::string>{"com"});
}

TEST_F(AutoconfigTest, MisbehavingServersAreSkipped) {
  Serve("ispdb.test/example.com/v1.1/config.xml", std::string("<clientConfig><emailProvider>"));
  Serve("autoconfig.example.com/mail/config-v1.1.xml", Doc("imap.example.com", "smtp.example.com"));
  auto res = Run("me@example.com", "example.com");
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(log_.Count({"Failed to get autoconf from ISPB", "invalid XML"}), 1);

  // Huge, slow, redirected off TLS, redirected for ever: each fails on its
  // own and the next source is asked. Only the slow case has a short time
  // limit: the huge body must fail for its size, not for a loaded machine's
  // slowness, and the source asked next must have time to answer.
  struct Case {
    const char* name;
    Handler h;
    const char* error;
    std::chrono::seconds timeout = 60s;
  };
  const Case cases[] = {
      {"huge", [](const httplib::Request&, httplib::Response& w) { w.set_content(std::string(2 << 20, ' '), "text/xml"); },
       "larger than"},
      {"slow",
       [](const httplib::Request&, httplib::Response& w) {
         // Sleeps longer than the 3 s limit set for this case; "imed out" matches the error
         // whether it starts "Timed" or "timed".
         std::this_thread::sleep_for(9s);
         w.set_content(Doc("late", "late"), "text/xml");
       },
       "imed out", 3s},
      {"to plain http", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("http://autoconfig.example.com/x"); },
       "not supported"},
      {"redirect loop", [](const httplib::Request& r, httplib::Response& w) { w.set_redirect(r.path); },
       "redirects"},
      {"no answer", [](const httplib::Request&, httplib::Response& w) { w.status = 204; }, "returned: 204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log so each case counts only its own lines.
    log_.Clear();
    opts_.HTTP.Timeout = c.timeout;
    // Only the database's answer changes; the provider host still serves the good document
    // registered above, which every case must end up with.
    Serve("ispdb.test/example.com/v1.1/config.xml", c.h);
    auto r = Run("me@example.com", "example.com");
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Settings.IMAPSettings.Host, "imap.example.com");
    EXPECT_EQ(log_.Count({"Failed to get autoconf from ISPB", c.error}), 1) << log_.Lines().front();
  }
}

// The redirect target must be a name in the certificate, here autoconfig.other.net.
TEST_F(AutoconfigTest, RedirectsOverHTTPSAreFollowed) {
  Serve("ispdb.test/example.com/v1.1/config.xml", [](const httplib::Request&, httplib::Response& w) {
    w.set_redirect("https://autoconfig.other.net/moved.xml");
  });
  Serve("autoconfig.other.net/moved.xml", Doc("imap.moved.test", "smtp.moved.test"));
  auto res = Run("me@example.com", "example.com");
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Settings.IMAPSettings.Host, "imap.moved.test");
}

// A document that parses counts as found even with no IMAP or SMTP server: no error, empty
// settings, and no second request.
TEST_F(AutoconfigTest, APOP3OnlyDocumentCountsAsFound) {
  Serve("ispdb.test/example.com/v1.1/config.xml",
        std::string(R"(<clientConfig><emailProvider><incomingServer type="pop3"><hostname>pop.example.com</hostname>)"
                    R"(<port>995</port></incomingServer></emailProvider></clientConfig>)"));
  auto res = Run("me@example.com", "example.com");
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Settings.IMAPSettings.Host, "");
  EXPECT_EQ(res.Settings.IMAPSettings.Port, 0);
  EXPECT_EQ(res.Settings.SMTPSettings.Host, "");
  EXPECT_EQ(Seen().size(), 1u);
}

// Cancelled before the call: the error carries the Canceled tag, the defaults are still returned,
// and no request is sent despite the MX table.
TEST_F(AutoconfigTest, ACancelledCallStops) {
  resolver_->Table["example.com"] = {{"mx1.a.test", 1}, {"mx2.b.test", 2}};
  auto [ctx, cancel] = log_.Ctx().WithCancel();
  cancel();
  auto res = GetAutoconfigSettingsForDomain(ctx, "me@example.com", "example.com", opts_);
  EXPECT_TRUE(res.Err.Has(util::Tag::Canceled)) << res.Err.Message();
  EXPECT_EQ(res.Settings.IMAPSettings.Port, 993);
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace emails
