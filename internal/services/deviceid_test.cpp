/*
 * Checks the device identifier's encoding on fixed byte arrays and its file handling in temporary
 * directories. Covered are creation with mode 0600, read-back, content kept verbatim, an empty
 * file replaced, a directory that is missing, and a path that cannot be read.
 */
#include "internal/services/deviceid.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/platform/files.h"
#include "testing/support/logcapture.h"
#include "testing/support/tempdir.h"

namespace services {
namespace {

TEST(DeviceID, Base32HexUnpadded) {
  EXPECT_EQ(EncodeDeviceID({}), "0000000000000000");
  // All-ones bytes make every 5-bit group 31, the alphabet's last character, 'V'.
  EXPECT_EQ(EncodeDeviceID({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "VVVVVVVVVVVVVVVV");
  // RFC 4648 test vector "foobar" is CPNMUOJ1E8======; ten bytes give no padding.
  EXPECT_EQ(EncodeDeviceID({'f', 'o', 'o', 'b', 'a', 'r', 'f', 'o', 'o', 'b'}), "CPNMUOJ1E9J6URR2");
  // Two fresh identifiers must differ, each made of 16 characters from the alphabet.
  auto a = NewDeviceID(), b = NewDeviceID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUV"), std::string::npos);
  EXPECT_EQ(a->size(), 16u);
}

TEST(DeviceID, MadeOnceThenReadBack) {
  testsupport::TempDir tmp;
  testsupport::LogCapture logs;
  auto id = LoadOrCreateDeviceID(logs.Logger(), tmp.path().string());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(logs.Count({"Wrote device ID to file", *id}), 1);
  struct stat st{};
  ASSERT_EQ(::stat(tmp.File("device-id").c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::ReadFile(tmp.File("device-id")).value(), *id);
  // The second call reads the file back and logs a read, not another write.
  EXPECT_EQ(LoadOrCreateDeviceID(logs.Logger(), tmp.path().string()).value(), *id);
  EXPECT_EQ(logs.Count({"Read device ID from file", *id}), 1);
}

TEST(DeviceID, ContentUsedUnchangedEmptyRegenerated) {
  testsupport::TempDir tmp;
  testsupport::LogCapture logs;
  // A line end is part of the identifier: the stored credentials use it.
  ASSERT_TRUE(platform::WriteFileAtomic(tmp.File("device-id"), "ABCDEFGHIJKLMNOP\n", 0600));
  // The trailing newline is kept, so this identifier is 17 characters long.
  EXPECT_EQ(LoadOrCreateDeviceID(logs.Logger(), tmp.path().string()).value(), "ABCDEFGHIJKLMNOP\n");
  // An empty file counts as missing and is rewritten with a fresh identifier.
  ASSERT_TRUE(platform::WriteFileAtomic(tmp.File("device-id"), "", 0600));
  auto id = LoadOrCreateDeviceID(logs.Logger(), tmp.path().string());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(platform::ReadFile(tmp.File("device-id")).value(), *id);
}

TEST(DeviceID, UnwritableFileGivesAFreshIdentifierPerRun) {
  testsupport::TempDir tmp;
  testsupport::LogCapture logs;
  std::string missing = tmp.File("gone");  // no such directory: nothing can be written
  auto a = LoadOrCreateDeviceID(logs.Logger(), missing);
  auto b = LoadOrCreateDeviceID(logs.Logger(), missing);
  ASSERT_TRUE(a && b);
  // With nothing written, each call makes its own identifier and logs one write failure.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(logs.Count({"Failed to write deviceID file"}), 2);
}

TEST(DeviceID, UnreadableFileIsNotOverwritten) {
  testsupport::TempDir tmp;
  testsupport::LogCapture logs;
  // A directory stands for a file that exists but cannot be read (root
  // reads every plain file).
  std::filesystem::create_directory(tmp.File("device-id"));
  // Reading a directory fails with an error other than a missing file. A fresh identifier comes
  // back and the directory stays in place.
  auto id = LoadOrCreateDeviceID(logs.Logger(), tmp.path().string());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.File("device-id")));
  EXPECT_EQ(logs.Count({"Failed to read deviceID file"}), 1);
}

}  // namespace
}  // namespace services
