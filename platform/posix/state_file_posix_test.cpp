/*
 * Checks the state file functions against a real file system, in a temporary folder that the
 * fixture makes before each test and removes after it. The tests cover creation, appending, the
 * exclusive lock, removal, the modes of file and folder, and the refusal of links, FIFOs, folders
 * and foreign files. The lock can be tested within one process because flock belongs to the open
 * file, not to the process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>

#include "platform/state_file.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/state-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/undo.journal";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(StateFileTest, CreatedOwnerOnlyAppendedAndReadBack) {
  auto none = OpenStateFile(path_, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto f = OpenStateFile(path_, true);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Append("one\n"));
  ASSERT_TRUE((*f)->Append("two\n"));
  EXPECT_EQ((*f)->ReadAll().value(), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second holder (a repair run beside a live service) is refused.
  auto second = OpenStateFile(path_, false);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("in use by another process"), std::string::npos);
  // Destroying the holder closes its descriptor and with it the lock, so the next open succeeds.
  f->reset();
  EXPECT_TRUE(OpenStateFile(path_, false));
  ASSERT_TRUE(RemoveStateFile(path_));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(RemoveStateFile(path_));  // already gone
}

TEST_F(StateFileTest, LooseModeIsTightenedToOwnerOnly) {
  std::ofstream(path_) << "x\n";
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  // The result is not kept, so the file is closed again before stat looks; the tightened mode
  // stays with the file.
  ASSERT_TRUE(OpenStateFile(path_, false));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StateFileTest, RefusesWhatIsNotRootsRegularFile) {
  const std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* error;
  };
  // Each plant meets a different check: the link O_NOFOLLOW, the FIFO the file type, the foreign
  // file the owner, and the folder open itself, since a folder cannot be opened for writing.
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(target, path_); }, "is a symbolic link"},
      {"FIFO", [&] { ::mkfifo(path_.c_str(), 0600); }, "is not a regular file"},
      {"folder", [&] { fs::create_directory(path_); }, ""},
      {"another user's file",
       [&] {
         std::ofstream(path_) << "";
         (void)::chown(path_.c_str(), 65534, 65534);
       },
       "is owned by uid 65534, not by root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the file would stay the tester's own, which OpenStateFile accepts.
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;  // chown needs root
    fs::remove_all(path_);
    c.plant();
    for (bool create : {false, true}) {
      auto f = OpenStateFile(path_, create);
      ASSERT_FALSE(f);
      EXPECT_NE(f.error().message().find(c.error), std::string::npos) << f.error().message();
    }
  }
  // The link's target was never touched.
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(StateFileTest, StateFolderIsMadeForItsOwnerAlone) {
  const std::string dir = dir_ + "/a/b/state";
  // The folders a and b are missing as well, so this also goes through the making of parents.
  ASSERT_TRUE(MakeStateDir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(MakeStateDir(dir));  // exists: fine
}

}  // namespace
}  // namespace platform
