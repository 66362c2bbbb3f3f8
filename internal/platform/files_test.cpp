/*
 * Checks MkdirAll's modes and error codes, WriteFileAtomic's content, mode and lack of temporary
 * leftovers after both success and failure, and ReadFile's errno for a missing file and for a
 * directory.
 */
#include "internal/platform/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/tempdir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the setuid, setgid and sticky bits as well, so any stray bit fails the equality.
  return st.st_mode & 07777;
}

// Names in dir other than the given ones: leftovers of a write.
std::vector<std::string> Others(const fs::path& dir, std::initializer_list<std::string> known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

TEST(MkdirAll, CreatesEveryLevelPrivateAndAcceptsExisting) {
  testsupport::TempDir tmp;
  std::string deep = tmp.File("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700));
  for (auto p : {tmp.File("a"), tmp.File("a/b"), deep}) EXPECT_EQ(Mode(p), 0700u) << p;
  // Existing directories are fine and keep their mode.
  ::chmod(deep.c_str(), 0755);
  ASSERT_TRUE(MkdirAll(deep, 0700));
  // MkdirAll does not chmod a directory that already exists, so the 0755 set above stays.
  EXPECT_EQ(Mode(deep), 0755u);
}

TEST(MkdirAll, FileInTheWayIsAnError) {
  testsupport::TempDir tmp;
  std::ofstream(tmp.File("f")) << "x";
  auto st = MkdirAll(tmp.File("f/sub"), 0700);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Errno(), 0);
  // Here the path itself is the file: mkdir gives EEXIST, which MkdirAll turns into ENOTDIR.
  st = MkdirAll(tmp.File("f"), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOTDIR);
}

TEST(WriteFileAtomic, WritesAndReplacesWithModeAndNoLeftovers) {
  testsupport::TempDir tmp;
  std::string path = tmp.File("data.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  EXPECT_EQ(ReadFile(path).value(), "first");
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100000, 'x'), 0644));
  EXPECT_EQ(ReadFile(path).value(), std::string(100000, 'x'));
  // Each write gets its new mode, because fchmod acts on the fresh temporary file that replaces
  // the old one.
  EXPECT_EQ(Mode(path), 0644u);
  // Empty data writes nothing and leaves an empty file.
  ASSERT_TRUE(WriteFileAtomic(path, "", 0644));
  EXPECT_EQ(ReadFile(path).value(), "");
  // Any temporary name left behind by mkostemp would show up here.
  EXPECT_TRUE(Others(tmp.path(), {"data.json"}).empty());
}

TEST(WriteFileAtomic, FailureLeavesTargetAndNoTemporaryFile) {
  testsupport::TempDir tmp;
  // A directory at the target: the rename fails after the data was written.
  fs::create_directory(tmp.File("settings.json"));
  auto st = WriteFileAtomic(tmp.File("settings.json"), "new", 0644);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("rename"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(tmp.File("settings.json")));
  // The fail path unlinked the temporary file after the rename failed.
  EXPECT_TRUE(Others(tmp.path(), {"settings.json"}).empty());
  // A missing directory: nothing can be created at all.
  EXPECT_FALSE(WriteFileAtomic(tmp.File("missing/x"), "new", 0644));
}

TEST(ReadFile, MissingFileCarriesENOENT) {
  testsupport::TempDir tmp;
  auto r = ReadFile(tmp.File("none"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), ENOENT);
  // open succeeds on a directory, so EISDIR comes from the read.
  r = ReadFile(tmp.path().string());  // a directory
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EISDIR);
}

}  // namespace
}  // namespace platform
