/*
 * Tests the signature check against a table of bad inputs, then runs DoUpdate end to end against a
 * loopback HTTP server. The server serves a version list, the download and its ".sig" file. The
 * fixture's sum, signature and download handler are shared with the server's threads under mu.
 * Serve resets them to a good release, and each case then spoils one piece. ExpectUntouched then
 * checks that the install directory still holds only the old executable.
 */
#include "internal/services/update.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "internal/services/app.h"
#include "internal/services/httpserver_test.h"
#include "internal/util/window_fake.h"
#include "testing/support/logcapture.h"
#include "testing/support/tempdir.h"

namespace services {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A throw-away signing key: its public half in hexadecimal, and signatures.
class SigningKey {
 public:
  // Each instance generates a fresh Ed25519 key, so two instances give different public keys.
  SigningKey() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key_);
    EVP_PKEY_CTX_free(kctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  // Yields the 32 raw public-key bytes as the 64 hex digits VerifyUpdateSignature expects.
  std::string PublicHex() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    std::string out;
    for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", raw[i]);
    return out;
  }
  // Signs in one shot with no digest, as Ed25519 requires, then base64-encodes the 64-byte
  // signature.
  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return util::EncodeBase64(std::string_view(reinterpret_cast<char*>(sig), n), true);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UpdateSignatureTest, Table) {
  SigningKey key, other;
  const std::string data = "new program";
  EXPECT_TRUE(VerifyUpdateSignature(key.PublicHex(), data, key.Sign(data)));
  // A trailing newline is accepted because the verifier trims trailing whitespace.
  EXPECT_TRUE(VerifyUpdateSignature(key.PublicHex(), data, key.Sign(data) + "\n"));
  struct Case {
    std::string name, pub, data, sig, want;
  };
  // Each case expects a specific error, so a failure for the wrong reason does not pass.
  for (const auto& c : std::vector<Case>{
           {"no key", "", data, key.Sign(data), "no update signing key"},
           {"short key", "abcd", data, key.Sign(data), "not 32 bytes"},
           {"other key", other.PublicHex(), data, key.Sign(data), "verification failed"},
           {"other data", key.PublicHex(), data + "!", key.Sign(data), "verification failed"},
           {"not base64", key.PublicHex(), data, "***", "not 64 bytes"},
           {"empty", key.PublicHex(), data, "", "not 64 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    auto st = VerifyUpdateSignature(c.pub, c.data, c.sig);
    ASSERT_FALSE(st);
    // Matching a substring keeps the check independent of the surrounding wording.
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
}

class DoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = install.File("morvane");
    { std::ofstream(exe, std::ios::binary) << "old program"; }
    fs::permissions(exe, fs::perms(0755));
    // The JSON's doubled braces are fmt escapes, and its link and sum point at this server's
    // download and the current digest.
    server->Get("/api/v1/versions", [this](const httplib::Request&, httplib::Response& w) {
      std::lock_guard l(mu);
      w.set_content(fmt::format(R"([{{"version":2,"os":"windows","arch":"amd64","link":"{}","sha256sum":"{}"}}])",
                                server.URL("/dl/morvane"), sum),
                    "application/json");
    });
    server->Get("/dl/morvane", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard l(mu);
      download(r, w);
    });
    server->Get("/dl/morvane.sig", [this](const httplib::Request&, httplib::Response& w) {
      std::lock_guard l(mu);
      // An empty signature answers 404, which is how the missing-signature case is staged.
      if (signature.empty()) return void(w.status = 404);
      w.set_content(signature, "text/plain");
    });
    server.Start();
    // Tests start from a good release; cases change it afterwards.
    Serve("new program");
  }
  // The release and its file, signature and digest as a good server has them.
  void Serve(std::string body) {
    // The handlers read these fields on server threads, so writes take the same lock.
    std::lock_guard l(mu);
    sum = SHA256Hex(body);
    // The digest and the signature come from the same body, so a good download passes both checks.
    signature = key.Sign(body);
    // The body is captured by value, so the handler does not depend on the caller's string.
    download = [body](const httplib::Request&, httplib::Response& w) { w.set_content(body, "application/octet-stream"); };
  }
  // The default cap of 1 << 20 is 1 MiB, the limit the oversize case exceeds.
  std::unique_ptr<AppService> Make(bool debugShell = false, size_t cap = 1 << 20) {
    AppServiceOptions o;
    o.Backend.BaseURL = server.URL();
    o.Backend.APIKey = "k";
    o.OS = "windows";
    o.Arch = "amd64";
    o.Executable = exe;
    o.Args = {exe};
    o.UpdatePublicKey = key.PublicHex();
    o.MaxUpdateBytes = cap;
    // PlainHTTPLinksAreRefused omits this option and is refused with "https only".
    o.AllowLoopbackDownloads = true;
    auto svc = NewAppService(logs.Logger(), 1, o);
    // Each call builds a new shell, so the debug flag applies to that service alone.
    shell = std::make_unique<util::FakeWindowShell>(debugShell);
    svc->Bootstrap(*shell, nullptr, install.path().string());
    return svc;
  }
  // Only the executable is in the install directory, unchanged.
  void ExpectUntouched() {
    EXPECT_EQ(Read(exe), "old program");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install.path())) names.push_back(e.path().filename().string());
    // A leftover ".update-" temporary file or ".old" link would show up here as an extra name.
    EXPECT_EQ(names, std::vector<std::string>{"morvane"});
  }

  testsupport::TempDir install;
  testsupport::LogCapture logs;
  util::Ctx ctx = logs.Ctx();
  SigningKey key;
  std::string exe;
  std::unique_ptr<util::FakeWindowShell> shell;
  testing::LoopbackServer server;
  std::mutex mu;
  std::string sum, signature;
  std::function<void(const httplib::Request&, httplib::Response&)> download;
};

TEST_F(DoUpdateTest, AGoodUpdateReplacesTheExecutable) {
  auto svc = Make();
  auto st = svc->DoUpdate(ctx);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Read(exe), "new program");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(exe + ".old"));
  EXPECT_EQ(logs.Count({R"("method":"DoUpdate")", "Update downloaded and verified successfully"}), 1);
}

TEST_F(DoUpdateTest, EveryBadDownloadIsRefusedAndLeavesNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  std::vector<Case> cases{
      {"partial content",
       [&] {
         // A 206 status is refused even though the response carries a body.
         download = [](auto&, httplib::Response& w) {
           w.status = 206;
           w.set_content("new", "application/octet-stream");
         };
       },
       "download failed with status: 206"},
      {"wrong digest", [&] { sum = std::string(64, '0'); }, "SHA256 verification failed: expected 000"},
      {"digest in upper case",
       [&] { std::transform(sum.begin(), sum.end(), sum.begin(), ::toupper); },
       "SHA256 verification failed"},
      {"missing signature", [&] { signature.clear(); }, "failed to download update signature"},
      {"signature of another file", [&] { signature = key.Sign("other program"); }, "verification failed"},
      {"oversize",
       [&] {
         // 2 << 20 is 2 MiB, twice the cap; the digest is made to match so only the size can cause
         // refusal.
         std::string big(2 << 20, 'x');
         sum = SHA256Hex(big);
         download = [big](auto&, httplib::Response& w) { w.set_content(big, "application/octet-stream"); };
       },
       "failed to download update"},
      {"cut mid-body",
       [&] {
         download = [](auto&, httplib::Response& w) {
           // Declares 1000 bytes, sends 7 and returns false, so the body ends early.
           w.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
             sink.write("new pro", 7);
             return false;  // the server drops the connection
           });
         };
       },
       "failed to download update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting to a good release before each case keeps one case's change out of the next.
    Serve("new program");
    {
      std::lock_guard l(mu);
      // The change runs under mu because the handlers may be reading the same fields.
      c.arrange();
    }
    // A new service per case means no earlier state carries over.
    auto st = Make()->DoUpdate(ctx);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    ExpectUntouched();
  }
}

TEST_F(DoUpdateTest, RefusedInDebugModeAndWhileAnotherRuns) {
  // The debug shell refusal comes before any network request, so the files stay as they were.
  auto st = Make(/*debugShell=*/true)->DoUpdate(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refusing to self update in debug mode");
  ExpectUntouched();

  // A slow download holds the first update; the second is refused at once.
  {
    std::lock_guard l(mu);
    // The first update waits 1.5 s and then gets 503, so it always fails but holds the update for
    // that long.
    download = [](auto&, httplib::Response& w) {
      std::this_thread::sleep_for(1500ms);
      w.status = 503;
    };
  }
  auto svc = Make();
  std::thread first([&] { EXPECT_FALSE(svc->DoUpdate(ctx)); });
  // 500 ms puts the second call well inside the first one's 1.5 s wait.
  std::this_thread::sleep_for(500ms);
  auto second = svc->DoUpdate(ctx);
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "an update is already running");
  ExpectUntouched();
}

// Without AllowLoopbackDownloads, the server's http link is refused.
TEST_F(DoUpdateTest, PlainHTTPLinksAreRefused) {
  AppServiceOptions o;
  o.Backend.BaseURL = server.URL();
  o.Backend.APIKey = "k";
  o.OS = "windows";
  o.Arch = "amd64";
  o.Executable = exe;
  o.UpdatePublicKey = key.PublicHex();
  auto svc = NewAppService(logs.Logger(), 1, o);
  auto st = svc->DoUpdate(ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("https only"), std::string::npos);
  ExpectUntouched();
}

}  // namespace
}  // namespace services
