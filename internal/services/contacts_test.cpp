/*
 * Exercises ContactsService against a real caches database in a temporary directory and one
 * loopback HTTP server that stands in for both remote services. The fixture routes the avatar and
 * icon paths to replaceable handler members that answer 404 by default. It also shrinks the
 * client's time-out and body limit so slow and oversize answers are cheap to produce. Tests check
 * the paths that reached the server through server.Take(), what the avatar cache holds, which log
 * lines were written, and the JSON seen through the dispatcher.
 */
#include "internal/services/contacts.h"

#include <gtest/gtest.h>

#include "internal/services/dispatcher.h"
#include "internal/services/httpserver_test.h"
#include "testing/support/logcapture.h"
#include "testing/support/tempdir.h"

namespace services {
namespace {

using testing::LoopbackServer;

// md5("ann@example.com")
constexpr std::string_view kAnnHash = "257c57037d384ae37ea27a07e8a01665";

class ContactsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database sits in the per-test temporary directory, so every test starts with empty
    // caches.
    auto c = caches::OpenCaches(dir.File("caches.db"), logs.Logger(), {});
    ASSERT_TRUE(c) << c.error().Message();
    store = *c;
    // Each test registers the routes it needs; anything else is 404.
    server->Get("/avatar/.*", [this](const httplib::Request& r, httplib::Response& w) { avatar(r, w); });
    server->Get("/ip3/.*", [this](const httplib::Request& r, httplib::Response& w) { icon(r, w); });
    server.Start();
    // The 2-second time-out and 1024-byte body limit are the thresholds that the slow and oversize
    // cases below cross.
    svc = NewContactsService(store, logs.Logger(),
                             {.AvatarServiceURL = server.URL(), .SiteIconServiceURL = server.URL(),
                              .Client = {.ConnectTimeout = std::chrono::seconds(5),
                                         .Timeout = std::chrono::seconds(2),
                                         .MaxBodyBytes = 1024}});
  }
  void TearDown() override { server.Stop(); }

  testsupport::TempDir dir;
  testsupport::LogCapture logs;
  util::Ctx ctx = logs.Ctx();
  std::shared_ptr<caches::Caches> store;
  LoopbackServer server;
  // By default both services answer 404, which Fetch treats as a definite none.
  std::function<void(const httplib::Request&, httplib::Response&)> avatar = [](auto&, auto& w) { w.status = 404; };
  std::function<void(const httplib::Request&, httplib::Response&)> icon = [](auto&, auto& w) { w.status = 404; };
  std::unique_ptr<ContactsService> svc;
};

TEST_F(ContactsServiceTest, AlwaysShowImagesIsPerAddressAndName) {
  types::Address ann{"Ann", "ann@example.com"};
  ASSERT_TRUE(svc->AddAlwaysShowImages(ctx, ann));
  // Adding the same contact twice must still leave one contact, as the search below checks.
  ASSERT_TRUE(svc->AddAlwaysShowImages(ctx, ann));
  EXPECT_EQ(svc->ShouldSenderShowImages(ctx, ann), true);
  // Same email under another display name is a different contact, so the flag is keyed on both.
  EXPECT_EQ(svc->ShouldSenderShowImages(ctx, {"Ann E.", "ann@example.com"}), false);
  auto found = svc->SearchContacts(ctx, "ann");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<types::Address>{ann}) << "one contact for two calls";
  // Each of the two calls logs once, with the address written as a JSON object.
  EXPECT_EQ(logs.Count({R"("level":"info")", R"("component":"contacts")", R"("method":"AddAlwaysShowImages")",
                        R"("address":{)", R"("email":"ann@example.com")", R"("name":"Ann")", "Set always show images"}),
            2);

  // A closed store: the cache's error comes back, nothing crashes.
  ASSERT_TRUE(store->Close());
  // After Close every cache call fails. GetAvatar still gives nullopt because it never reports
  // errors.
  EXPECT_FALSE(svc->AddAlwaysShowImages(ctx, ann));
  EXPECT_FALSE(svc->ShouldSenderShowImages(ctx, ann));
  EXPECT_FALSE(svc->SearchContacts(ctx, "a"));
  EXPECT_EQ(svc->GetAvatar(ctx, "ann@example.com"), std::nullopt);
}

TEST_F(ContactsServiceTest, AvatarFoundIsCachedAndTheIconServiceNotAsked) {
  avatar = [](const httplib::Request& r, httplib::Response& w) {
    // Requests without d=404 get a 400, so passing proves the service sends the parameter.
    if (r.get_param_value("d") != "404") return void(w.status = 400);
    w.set_content(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  };
  auto first = svc->GetAvatar(ctx, "ann@example.com");
  ASSERT_TRUE(first);
  // Eight bytes take 11 base64 characters when the '=' padding is left off.
  EXPECT_EQ(first->Data, "iVBORw0KGgo");
  EXPECT_EQ(first->ContentType, "image/png");
  // Only the avatar path was requested: the image ended the loop before the site icon.
  EXPECT_EQ(server.Take(), std::vector<std::string>{"/avatar/" + std::string(kAnnHash)});

  auto second = svc->GetAvatar(ctx, "ann@example.com");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Data, first->Data);
  EXPECT_EQ(second->ContentType, "image/png");
  // The second call is answered from the cache without any request.
  EXPECT_TRUE(server.Take().empty()) << "answered from the cache";
  EXPECT_EQ(types::ToJSON(*second).dump(), R"({"data":"iVBORw0KGgo","contentType":"image/png"})");
}

TEST_F(ContactsServiceTest, NoAvatarAnywhereIsCachedAfterDefiniteAnswers) {
  auto first = svc->GetAvatar(ctx, "ann@example.com");
  EXPECT_EQ(first, std::nullopt);
  // Both answers are definite 404s, so the miss gets cached.
  EXPECT_EQ(server.Take(), (std::vector<std::string>{"/avatar/" + std::string(kAnnHash), "/ip3/example.com.ico"}));
  EXPECT_EQ(logs.Count({R"("level":"warn")", "Failed to load icon from url", "invalid status code: 404"}), 2);

  auto second = svc->GetAvatar(ctx, "ann@example.com");
  // The cached miss comes back as a present response with null data, unlike the first call's
  // nullopt.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Data, std::nullopt);
  EXPECT_EQ(second->ContentType, "");
  EXPECT_TRUE(server.Take().empty());
  EXPECT_EQ(types::ToJSON(*second).dump(), R"({"data":null,"contentType":""})");
}

TEST_F(ContactsServiceTest, IconServiceAfterAFailedAvatarService) {
  // 204 is no image; the site icon is asked next. An upper-case address is
  // hashed as typed.
  avatar = [](auto&, httplib::Response& w) { w.status = 204; };
  icon = [](const httplib::Request& r, httplib::Response& w) {
    if (r.path == "/ip3/example.com.ico") w.set_content("ICO", "image/x-icon");
    else w.status = 404;
  };
  // The mixed-case address hashes differently from kAnnHash. Its domain gives
  // /ip3/Example.com.ico, which the handler answers with 404.
  auto got = svc->GetAvatar(ctx, "Ann@Example.com");
  EXPECT_EQ(got, std::nullopt) << "the domain is taken as typed too";
  auto paths = server.Take();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], "/avatar/" + std::string(kAnnHash));

  // The 204 from the avatar service counts as none, so the icon's image is what is returned.
  got = svc->GetAvatar(ctx, "bob@example.com");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, "SUNP");
  EXPECT_EQ(got->ContentType, "image/x-icon");
}

TEST_F(ContactsServiceTest, TransientFailuresAreNotCached) {
  // Each case leaves "no avatar" for now but asks again next time.
  struct Case {
    std::string name;
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
  };
  // Both services answer alike, so both URLs give unknown. The 3-second sleep exceeds the 2-second
  // time-out, and 4096 bytes exceed the 1024-byte limit.
  std::vector<Case> cases{
      {"5xx", [](auto&, httplib::Response& w) { w.status = 503; }},
      {"rate limit", [](auto&, httplib::Response& w) { w.status = 429; }},
      {"oversize", [](auto&, httplib::Response& w) { w.set_content(std::string(4096, 'x'), "image/png"); }},
      {"slow", [](auto&, httplib::Response& w) {
         std::this_thread::sleep_for(std::chrono::seconds(3));
         w.set_content("late", "image/png");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    avatar = c.answer;
    icon = c.answer;
    // A distinct address per case (u-0, u-1, …) keeps an earlier case's cache entry from
    // answering.
    std::string email = "u-" + std::to_string(&c - cases.data()) + "@example.org";
    EXPECT_EQ(svc->GetAvatar(ctx, email), std::nullopt);
    EXPECT_EQ(server.Take().size(), 2u);
    auto cached = store->AvatarCache->Get(ctx, email);
    ASSERT_TRUE(cached);
    // Found stays false: nothing was cached, so the next call will ask again.
    EXPECT_FALSE(cached->Found);
  }
}

TEST_F(ContactsServiceTest, WhatIsNeverAskedOrShown) {
  // Not an image: a definite "none".
  avatar = [](auto&, httplib::Response& w) { w.set_content("<html>", "text/html"); };
  // With no '@' only the avatar URL is built. Its text/html answer is a definite none and is
  // cached.
  EXPECT_EQ(svc->GetAvatar(ctx, "no-at-sign"), std::nullopt);
  EXPECT_EQ(server.Take().size(), 1u) << "no domain, no site icon";
  EXPECT_TRUE(store->AvatarCache->Get(ctx, "no-at-sign")->Found);

  // A domain that is no host name never reaches the icon path.
  for (std::string bad : {"x@../../admin", "x@a/b", "x@a b", "x@", "x@-a.com", "x@a..b", "x@a?q=1"}) {
    SCOPED_TRACE(bad);
    // Each bad domain still gets the avatar request but never an /ip3/ path, so exactly one path
    // is seen and it starts with /avatar/.
    EXPECT_EQ(svc->GetAvatar(ctx, bad), std::nullopt);
    auto paths = server.Take();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].starts_with("/avatar/"));
  }
}

TEST_F(ContactsServiceTest, ThroughTheBridge) {
  // Calls go by numeric id, as the page makes them, and the arguments form a JSON array in
  // parameter order.
  Dispatcher d(std::make_shared<SecretHandles>());
  RegisterContactsService(d, *svc);
  auto call = [&](std::string_view name, types::JSON args) {
    return d.Call(ctx, FindBridgeMethod(name)->ID, args);
  };
  ASSERT_TRUE(call("ContactsService.AddAlwaysShowImages", types::JSON::parse(R"([{"name":"A","email":"a@x.org"}])")));
  EXPECT_EQ(call("ContactsService.ShouldSenderShowImages", types::JSON::parse(R"([{"name":"A","email":"a@x.org"}])")),
            types::JSON(true));
  EXPECT_EQ(call("ContactsService.SearchContacts", types::JSON::parse(R"(["x.org"])"))->dump(),
            R"([{"name":"A","email":"a@x.org"}])");
  // Both services answer 404, so the nullopt reaches the caller as JSON null.
  EXPECT_EQ(call("ContactsService.GetAvatar", types::JSON::parse(R"(["a@x.org"])")), types::JSON(nullptr));
}

TEST(HostNameTest, Table) {
  // Accepted: a single label, a punycode label, a digit in the last label, and one trailing dot.
  for (std::string_view ok : {"example.com", "a", "xn--bcher-kva.example", "a-b.c0", "example.com."}) {
    EXPECT_TRUE(IsHostName(ok)) << ok;
  }
  // Rejected: empty text, a lone dot, empty labels, edge hyphens, an underscore, a slash, a port,
  // non-ASCII bytes, and an embedded NUL. The NUL case needs the explicit length 3 to keep its
  // last byte.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "a..b", ".a", "-a.b", "a-.b", "a_b.c", "a/b", "a:80", "é.com",
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsHostName(bad)) << bad;
  }
  // 63 bytes is the longest allowed label, and 64 fails.
  EXPECT_TRUE(IsHostName(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(IsHostName(std::string(64, 'a') + ".b"));
}

}  // namespace
}  // namespace services
