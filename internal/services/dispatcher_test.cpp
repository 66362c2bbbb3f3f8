#include "internal/services/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/panic.h"
#include "internal/services/service.h"
#include "internal/services/testing_test.h"

namespace services {
namespace {

using testing::Services;
using testing::ValidArgs;
using types::JSON;
using ::testing::HasSubstr;
using ::testing::StartsWith;

uint32_t ID(std::string_view name) { return FindBridgeMethod(name)->ID; }

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() { svc.BindAll(d); }
  Reply CallT(std::string_view name, std::string_view args) { return d.CallText(util::Ctx(), ID(name), args); }
  Reply Call(std::string_view name, const JSON& args) { return d.Call(util::Ctx(), ID(name), args); }

  std::shared_ptr<SecretHandles> secrets = std::make_shared<SecretHandles>();
  Dispatcher d{secrets};
  Services svc;
};

std::string TypeErrorText(const Reply& r) {
  if (r) return "no error: " + r->dump();
  if (r.error().Kind != kTypeError) return "kind " + r.error().Kind + ": " + r.error().Message;
  EXPECT_FALSE(r.error().Cause);
  return r.error().Message;
}

// Every listed method is bound, and the table below has valid arguments for each.
TEST_F(DispatcherTest, EveryListedMethodIsBound) {
  std::set<std::string_view> bound;
  for (const auto* m : d.Bound()) bound.insert(m->Name);
  for (const auto& m : BridgeMethods()) {
    EXPECT_TRUE(bound.contains(m.Name)) << m.Name;
    EXPECT_TRUE(ValidArgs().contains(std::string(m.Name))) << m.Name;
  }
}

// The call errors of every bound method: wrong counts, a wrong type and
// null in each position, and a valid call that reaches the method.
TEST_F(DispatcherTest, TypeErrorsForEveryMethod) {
  for (const auto* m : d.Bound()) {
    SCOPED_TRACE(std::string(m->Name));
    JSON valid = JSON::parse(ValidArgs().at(std::string(m->Name)));
    ASSERT_EQ(int(valid.size()), m->Args);

    auto r = Call(m->Name, valid);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);

    JSON more = valid;
    more.push_back("extra");
    EXPECT_EQ(TypeErrorText(Call(m->Name, more)),
              fmt::format("{} expects {} arguments, got {}", m->Name, m->Args, m->Args + 1));
    if (m->Args > 0) {
      JSON fewer = valid;
      fewer.erase(fewer.size() - 1);
      EXPECT_EQ(TypeErrorText(Call(m->Name, fewer)),
                fmt::format("{} expects {} arguments, got {}", m->Name, m->Args, m->Args - 1));
    }
    for (int i = 0; i < m->Args; ++i) {
      // No argument of the list is a boolean, and none may be null.
      for (const JSON& wrong : {JSON(true), JSON(nullptr)}) {
        JSON bad = valid;
        bad[i] = wrong;
        EXPECT_THAT(TypeErrorText(Call(m->Name, bad)), StartsWith(fmt::format("could not parse argument #{}: ", i)))
            << wrong.dump();
      }
    }
  }
}

// A method that returns an error gives a RuntimeError: its text, and its
// record as the cause when it has one; methods without an error result
// succeed whatever their service would have said.
TEST_F(DispatcherTest, RuntimeErrorsCarryTheRecord) {
  const std::set<std::string_view> cannot_fail = {
      "AppService.GetEventNames",        "AppService.OpenMetaWindow",     "AppService.OpenSettingsWindow",
      "AppService.OpenDebugWindow",      "AppService.GetCurrentVersion",  "EmailsService.CloseAccountConnections",
      "EmailsService.ClearOAuthAccessTokens"};
  util::Error cause = util::Error("connection reset").Tagged(util::Tag::Network);
  svc.FailWith(types::WrapFolderError("acct", "inbox", cause));
  for (const auto* m : d.Bound()) {
    SCOPED_TRACE(std::string(m->Name));
    auto r = CallT(m->Name, ValidArgs().at(std::string(m->Name)));
    if (cannot_fail.contains(m->Name)) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind, kRuntimeError);
    EXPECT_EQ(r.error().Message, "connection reset");
    ASSERT_TRUE(r.error().Cause);
    EXPECT_EQ(r.error().Cause->dump(),
              R"({"error":"connection reset","isNetwork":true,"credentialsRefused":false,)"
              R"("accountName":"acct","folderName":"inbox"})");
  }

  // A plain error has no cause, and the reply leaves the key out.
  svc.FailWith(util::Error("no account found: x"));
  auto r = CallT("EmailsService.SyncAccountFolderEmails", R"(["x", "inbox"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(ReplyJSON(r).dump(), R"({"error":{"message":"no account found: x","kind":"RuntimeError"}})");
}

// An account test's error carries the settings it found; its password
// leaves as a handle like any other.
TEST_F(DispatcherTest, AccountSettingsErrorCauseHasNoSecret) {
  types::AccountSettingsError e;
  e.Err = util::Error("log-in failed");
  e.Settings.Name = "a";
  e.Settings.IMAPSettings.Password = "hunter2";
  svc.FailWith(e.AsError());
  auto r = CallT("AccountsService.TestAccountSettings", ValidArgs().at("AccountsService.TestAccountSettings"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().Cause);
  EXPECT_EQ(r.error().Message, "log-in failed");
  EXPECT_THAT(r.error().Cause->dump(), Not(HasSubstr("hunter2")));
  EXPECT_EQ(secrets->Reveal((*r.error().Cause)["settings"]["imapSettings"]["password"]).value(), "hunter2");
}

TEST_F(DispatcherTest, ResultShapes) {
  EXPECT_EQ(ReplyJSON(CallT("AppService.RestartApp", "[]")).dump(), R"({"result":null})");
  EXPECT_EQ(ReplyJSON(CallT("AppService.OpenSettingsWindow", "[]")).dump(), R"({"result":null})");
  EXPECT_EQ(*CallT("AppService.GetCurrentVersion", "[]"), JSON("2.260115143610"));
  EXPECT_EQ(*CallT("AppService.CheckUpdate", "[]"), JSON(nullptr));
  EXPECT_EQ(*CallT("ContactsService.ShouldSenderShowImages", R"([{"email": "a@x"}])"), JSON(true));
  EXPECT_EQ(CallT("ContactsService.SearchContacts", R"(["a"])")->dump(), R"([{"name":"A","email":"a@example.com"}])");
  EXPECT_EQ(*CallT("EmailsService.GetAccountFolderEmailsContentParts", R"(["a", "inbox", {}])"), JSON::object());
  // The one method with two results gives both, as an array.
  auto two = CallT("EmailsService.GetAccountFolderEmailAndContent", R"(["a", "inbox", 7])");
  ASSERT_TRUE(two);
  ASSERT_TRUE(two->is_array());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE((*two)[0].contains("uid"));
  EXPECT_TRUE((*two)[1].contains("data"));
}

// Numbers the page should never send, and the other shapes of bad input.
TEST_F(DispatcherTest, BadArgumentsAreTypeErrors) {
  struct Case {
    std::string method, args, want;
  };
  const Case cases[] = {
      {"EmailsService.GetAccountFolderEmailAndContent", R"(["a", "inbox", -1])",
       "could not parse argument #2: json: cannot unmarshal number -1 into value of type uint32"},
      {"EmailsService.GetAccountFolderEmailAndContent", R"(["a", "inbox", 4294967296])",
       "could not parse argument #2: json: cannot unmarshal number 4294967296 into value of type uint32"},
      {"EmailsService.GetAccountFolderEmailAndContent", R"(["a", "inbox", 1.5])",
       "could not parse argument #2: json: cannot unmarshal number 1.5 into value of type uint32"},
      {"EmailsService.GetAccountFolderEmailAndContent", R"(["a", "inbox", "1"])",
       "could not parse argument #2: json: cannot unmarshal string into value of type uint32"},
      {"EmailsService.MoveAccountFolderEmails", R"(["a", "inbox", "x", [1, -5]])",
       "could not parse argument #3: json: cannot unmarshal number -5 into value[] of type uint32"},
      {"EmailsService.GetAccountFolderEmails", R"(["a", "inbox", {"batchSize": "25"}])",
       "could not parse argument #2: json: cannot unmarshal string into PaginateOptions.batchSize of type int64"},
      {"SettingsService.PutSettings", R"([5])",
       "could not parse argument #0: json: cannot unmarshal number 5 into Settings of type Settings"},
      {"EmailsService.GetAccountFolderEmailsContentParts", R"(["a", "inbox", {"x": {}}])",
       "could not parse argument #2: FetchPartsMap: key \"x\" is not a UID"},
      {"AppService.TrackAnalytics", R"(["e", []])",
       "could not parse argument #1: json: cannot unmarshal array into value of type map"},
      {"AppService.OpenLink", R"({"0": "x"})", "could not parse arguments: want an array, got object"},
      {"AppService.OpenLink", R"(["x")", "could not parse arguments: invalid JSON: "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(TypeErrorText(CallT(c.method, c.args)), StartsWith(c.want)) << c.method << " " << c.args;
  }
  EXPECT_EQ(svc.emails.calls + svc.settings.calls + svc.app.calls, 0);

  EXPECT_EQ(TypeErrorText(d.Call(util::Ctx(), 12345, JSON::array())), "unknown method: 12345");
}

// Free-form values are bounded in depth and the argument text in size, so
// no page can exhaust the stack or memory of what walks them later.
TEST_F(DispatcherTest, DepthAndSizeLimits) {
  auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // The argument array is the first level.
  auto ok = CallT("AppService.TrackAnalytics", fmt::format(R"(["e", {{"d": {}}}])", nested(kMaxArgumentDepth - 2)));
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Message);
  EXPECT_EQ(TypeErrorText(CallT("AppService.TrackAnalytics",
                               fmt::format(R"(["e", {{"d": {}}}])", nested(kMaxArgumentDepth - 1)))),
            "could not parse argument #1: nested deeper than 64 levels");
  // Far deeper than any stack would hold, were it walked recursively.
  EXPECT_THAT(TypeErrorText(CallT("AppService.OpenLink", "[" + nested(200000) + "]")),
              StartsWith("could not parse argument #0: nested deeper"));

  std::string big = "[\"" + std::string(kMaxArgumentBytes, 'x') + "\"]";
  EXPECT_THAT(TypeErrorText(CallT("AppService.OpenLink", big)), StartsWith("could not parse arguments: "));
  EXPECT_EQ(svc.app.calls, 1);
}

TEST_F(DispatcherTest, BindingOutsideTheListPanics) {
  Dispatcher other(secrets);
  testing::AppService app;
  // Not on the page's list: other services call it, the page may not.
  EXPECT_THROW(other.Bind("AppService.Bootstrap", &app, &testing::AppService::RestartApp), util::Panic);
  EXPECT_THROW(other.Bind("AppService.OpenLink", &app, &testing::AppService::RestartApp), util::Panic);
  other.Bind("AppService.RestartApp", &app, &testing::AppService::RestartApp);
  EXPECT_THROW(other.Bind("AppService.RestartApp", &app, &testing::AppService::RestartApp), util::Panic);
  ASSERT_EQ(other.Bound().size(), 1u);
}

// Every call runs on a thread of its own: a call that waits for another one
// does not hold it up.
TEST_F(DispatcherTest, EachCallOnItsOwnThread) {
  struct Rendezvous {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::set<std::thread::id> threads;
    // Both calls must be inside at once; a bound of seconds only guards
    // against a hung test.
    util::Status Meet(const util::Ctx&) {
      std::unique_lock lock(mu);
      ++arrived;
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= 2; })) {
        return util::Fail(util::Error("alone"));
      }
      return {};
    }
  } meet;
  Dispatcher d2(secrets);
  d2.Bind("AppService.DoUpdate", &meet, &Rendezvous::Meet);
  std::promise<Reply> a, b;
  d2.Dispatch(ID("AppService.DoUpdate"), JSON::array(), [&](Reply r) { a.set_value(std::move(r)); });
  d2.Dispatch(ID("AppService.DoUpdate"), JSON::array(), [&](Reply r) { b.set_value(std::move(r)); });
  EXPECT_TRUE(a.get_future().get());
  EXPECT_TRUE(b.get_future().get());
  EXPECT_EQ(meet.threads.size(), 2u);
  EXPECT_FALSE(meet.threads.contains(std::this_thread::get_id()));
}

// A panic inside a bound method is logged by the method's panic logger and
// then ends the process with exit code 1, whether the call came in on the
// caller's thread or on its own.
struct Panicky {
  util::Logger log = NewServiceLogger(util::Logger(std::make_shared<util::LogOutput>(stderr, util::LogOutput::Format::Json)),
                                      kComponentApp);
  util::Status OpenLink(const util::Ctx& ctx, const std::string& url) {
    return RunMethod(ctx, log.With("method", "OpenLink").With("url", url), [&](const util::Ctx&) -> util::Status {
      util::Panicf("invariant broken for {}", url);
    });
  }
};

TEST(DispatcherDeathTest, PanicEndsTheProcessWithExitCode1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](bool own_thread) {
    Panicky p;
    Dispatcher d(std::make_shared<SecretHandles>());
    d.Bind("AppService.OpenLink", &p, &Panicky::OpenLink);
    JSON args = JSON::array({"x"});
    if (own_thread) {
      d.Dispatch(ID("AppService.OpenLink"), args, [](Reply) {});
      std::this_thread::sleep_for(std::chrono::seconds(60));
    } else {
      (void)d.Call(util::Ctx(), ID("AppService.OpenLink"), args);
    }
    std::exit(0);  // not reached
  };
  const char* want = R"(Going to panic!(.|\n)*panic: AppService.OpenLink: invariant broken for x)";
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(1), want);
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(1), want);
}

}  // namespace
}  // namespace services
