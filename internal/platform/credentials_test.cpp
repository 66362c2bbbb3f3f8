#include "internal/platform/credentials.h"

#include <cstdlib>
#include <fstream>

#include <gio/gio.h>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/keyring.h"
#include "testing/support/tempdir.h"

namespace platform {
namespace {

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::UseTestKeyring(); }
  // Each test its own service name: the keyring outlives the test.
  std::string Service() const {
    return std::string("morvane-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::shared_ptr<CredentialStore> store_ = NewSecretServiceStore();
  util::Ctx ctx_;
};

TEST_F(SecretServiceStoreTest, SetGetReplaceDelete) {
  auto svc = Service();
  EXPECT_EQ(store_->Get(ctx_, svc, "dev.email.a").value(), std::nullopt);
  ASSERT_TRUE(store_->Set(ctx_, svc, "dev.email.a", "first"));
  ASSERT_TRUE(store_->Set(ctx_, svc, "dev.oauth.a", "token"));
  EXPECT_EQ(store_->Get(ctx_, svc, "dev.email.a").value(), "first");
  ASSERT_TRUE(store_->Set(ctx_, svc, "dev.email.a", "second"));
  EXPECT_EQ(store_->Get(ctx_, svc, "dev.email.a").value(), "second");
  // Entries are told apart by both names.
  EXPECT_EQ(store_->Get(ctx_, svc + "-other", "dev.email.a").value(), std::nullopt);
  EXPECT_EQ(store_->Get(ctx_, svc, "dev.oauth.a").value(), "token");
  ASSERT_TRUE(store_->Delete(ctx_, svc, "dev.email.a"));
  EXPECT_EQ(store_->Get(ctx_, svc, "dev.email.a").value(), std::nullopt);
  EXPECT_EQ(store_->Get(ctx_, svc, "dev.oauth.a").value(), "token");
  // Removing what is not there is no error.
  EXPECT_TRUE(store_->Delete(ctx_, svc, "dev.email.a"));
}

TEST_F(SecretServiceStoreTest, SecretsComeBackByteForByte) {
  auto svc = Service();
  std::string secrets[] = {"pässwörd 🔑", std::string("nul\0inside", 10), "  spaces  ", std::string(4096, 'z')};
  for (const auto& s : secrets) {
    ASSERT_TRUE(store_->Set(ctx_, svc, "u", s));
    EXPECT_EQ(store_->Get(ctx_, svc, "u").value(), s);
  }
}

TEST_F(SecretServiceStoreTest, ConcurrentReadersAndWriters) {
  auto svc = Service();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(store_->Set(ctx_, svc, "u" + std::to_string(i), "s" + std::to_string(i)));
  std::vector<std::jthread> threads;
  std::atomic<int> bad = 0;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20; n++) {
        int i = (t + n) % 4;
        if (t == 0) {
          if (!store_->Set(ctx_, svc, "u" + std::to_string(i), "s" + std::to_string(i))) bad++;
        } else {
          auto r = store_->Get(ctx_, svc, "u" + std::to_string(i));
          if (!r || *r != "s" + std::to_string(i)) bad++;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(SecretServiceStoreTest, CancelledContextFailsTheCall) {
  auto [ctx, cancel] = ctx_.WithCancel();
  cancel();
  auto r = store_->Get(ctx, Service(), "u");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(util::Tag::Canceled)) << r.error().Message();
}

// No Secret Service on the bus: every call is an error, the process goes on.
// Runs in a fresh process, as GLib keeps the first session bus it reached.
TEST(SecretServiceStoreAbsent, ErrorsAndNoExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvane-bus", 1);
        auto store = NewSecretServiceStore();
        util::Ctx ctx;
        auto got = store->Get(ctx, "svc", "u");
        auto set = store->Set(ctx, "svc", "u", "secret");
        auto del = store->Delete(ctx, "svc", "u");
        if (got || set || del) std::_Exit(1);
        fprintf(stderr, "%s\n", got.error().Message().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "credential store lookup: ");
}

// A locked keyring whose unlock prompt cannot be shown (no display): an
// entry it holds is an error, never a missing entry. The test locks a
// keyring of its own, started and stopped inside the fresh process.
TEST(SecretServiceStoreLocked, LockedEntryIsAnErrorNotMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testsupport::TempDir dir;
        std::string script = std::string(MORVANE_SOURCE_DIR) + "/scripts/testenv/keyring";
        std::string root = dir.File("keyring");
        if (std::system((script + " start " + root + " >/dev/null").c_str()) != 0) std::_Exit(2);
        std::ifstream env(root + "/env");
        std::string line;
        std::string address;
        while (std::getline(env, line)) {
          if (line.starts_with("KEYRING_DBUS_ADDRESS=")) address = line.substr(21);
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        int code = 0;
        {
          auto store = NewSecretServiceStore();
          util::Ctx ctx;
          if (!store->Set(ctx, "svc", "u", "secret")) code = 3;
          GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
          GVariant* r = g_dbus_connection_call_sync(
              bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
              g_variant_new_parsed("([objectpath '/org/freedesktop/secrets/collection/login'],)"), nullptr,
              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
          if (!r) code = 4;
          if (r) g_variant_unref(r);
          auto got = store->Get(ctx, "svc", "u");
          auto del = store->Delete(ctx, "svc", "u");
          if (got || del) code = 5;
          if (!got) fprintf(stderr, "%s\n", got.error().Message().c_str());
          // An entry the keyring does not hold is still just missing.
          auto none = store->Get(ctx, "svc", "nobody");
          if (!none || *none) code = 6;
        }
        std::system((script + " stop " + root + " >/dev/null").c_str());
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "credential store lookup: the keyring is locked");
}

}  // namespace
}  // namespace platform
