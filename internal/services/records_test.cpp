// The page reads and writes the records through its own hand-written copies
// (frontend/src/models). This test writes a sample of every record that
// crosses the bridge, each field filled, and checks the committed copy that
// the page's test reads (records.json) is current; so a key renamed or added
// on one side fails one of the two suites.
//
// After a deliberate change of a record: MORVANE_WRITE_RECORDS=1 ctest -R services_app_test
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/backend/backend.h"
#include "internal/emails/account/account.h"
#include "internal/emails/content/content.h"
#include "internal/emails/sync/folder.h"
#include "internal/emails/oauth/oauth.h"
#include "internal/emails/send/send.h"
#include "internal/services/accounts.h"
#include "internal/services/app.h"
#include "internal/services/contacts.h"
#include "internal/types/cachestats.h"
#include "internal/types/email.h"
#include "internal/types/errors.h"
#include "internal/types/json.h"
#include "internal/types/sample_test.h"
#include "internal/types/settings.h"

namespace services {
namespace {

using types::testing::Sample;

types::JSON Samples() {
  types::JSON all = types::JSON::object();
  all["Settings"] = types::ToJSON(Sample<types::Settings>());
  all["Email"] = types::ToJSON(Sample<types::Email>());
  all["CacheStats"] = types::ToJSON(Sample<types::CacheStats>());
  all["InternalError"] = types::ToJSON(Sample<types::InternalError>());
  all["AccountError"] = types::ToJSON(Sample<types::AccountError>());
  all["FolderError"] = types::ToJSON(Sample<types::FolderError>());
  all["AccountSettingsError"] = types::ToJSON(Sample<types::AccountSettingsError>());

  all["BodyPartResp"] = types::ToJSON(Sample<emails::BodyPartResp>());
  emails::FetchPartsResp parts;
  parts[12] = std::make_shared<emails::BodyPartResp>(Sample<emails::BodyPartResp>());
  parts[13] = nullptr;
  all["FetchPartsResp"] = emails::FetchPartsRespToJSON(parts);
  all["FetchPartsMap"] = types::JSON::object({{"12", types::ToJSON(Sample<types::BodyPart>())}});
  all["PaginateOptions"] = types::ToJSON(Sample<emails::PaginateOptions>());
  all["PaginateResp"] = types::ToJSON(Sample<emails::PaginateResp>());
  all["SyncResp"] = types::ToJSON(Sample<emails::SyncResp>());
  all["EmailRef"] = types::ToJSON(Sample<emails::EmailRef>());
  all["SendOptions"] = types::ToJSON(Sample<emails::SendOptions>());

  all["AvatarResp"] = types::ToJSON(Sample<AvatarResp>());
  all["AutoconfigureOptions"] = types::ToJSON(Sample<AutoconfigureOptions>());
  all["OpenSendWindowOptions"] = types::ToJSON(Sample<OpenSendWindowOptions>());
  all["OpenDebugWindowOptions"] = types::ToJSON(Sample<OpenDebugWindowOptions>());
  all["Version"] = types::ToJSON(Sample<backend::Version>());

  oauth::OAuthResponse oauth{.Email = "email", .Scope = "scope", .AccessToken = "accessToken",
                             .RefreshToken = "refreshToken"};
  all["OAuthResponse"] = types::JSON::parse(nlohmann::json(oauth).dump());
  return all;
}

TEST(Records, ThePagesSamplesAreCurrent) {
  std::string want = types::DumpJSON(Samples(), 2) + "\n";
  if (const char* w = std::getenv("MORVANE_WRITE_RECORDS"); w && *w) {
    std::ofstream(MORVANE_RECORDS_JSON, std::ios::binary | std::ios::trunc) << want;
  }
  std::ifstream in(MORVANE_RECORDS_JSON, std::ios::binary);
  ASSERT_TRUE(in) << MORVANE_RECORDS_JSON;
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), want) << "a record's JSON form changed: update the page's readers in frontend/src/models, "
                                "then run this test with MORVANE_WRITE_RECORDS=1 to rewrite "
                             << MORVANE_RECORDS_JSON;
}

}  // namespace
}  // namespace services
