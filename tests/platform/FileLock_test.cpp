// Claims on lock files: one holder at a time, also within one process, released with the
// claim. (That the system drops a claim when its process is killed is shown with real host
// processes in the fault matrix.)
#include "TestSupport.h"
#include "platform/FileLock.h"
#include "platform/FileSystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace quorvel::fs {
namespace {

class FileLockTest : public testing::KestroTest {
protected:
    std::string path(const std::string& name) const { return dataRoot_.path() + "/" + name; }
};

TEST_F(FileLockTest, OneClaimAtATimeUntilItIsReleased) {
    FileLock::Outcome outcome;
    auto first = FileLock::tryLock(path("store.lock"), outcome);
    ASSERT_TRUE(first);
    EXPECT_EQ(outcome, FileLock::Outcome::Taken);
    struct stat info {};
    ASSERT_EQ(::stat(path("store.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, kPrivateFileMode);

    EXPECT_FALSE(FileLock::tryLock(path("store.lock"), outcome));
    EXPECT_EQ(outcome, FileLock::Outcome::HeldElsewhere);
    auto other = FileLock::tryLock(path("other.lock"), outcome);   // another file: no conflict
    EXPECT_TRUE(other);

    first.reset();
    EXPECT_TRUE(FileLock::tryLock(path("store.lock"), outcome));
    EXPECT_EQ(outcome, FileLock::Outcome::Taken);
    EXPECT_TRUE(std::filesystem::exists(path("store.lock")));   // the file stays for the next claim
}

TEST_F(FileLockTest, ALockFileThatCannotBeMadeIsUnavailableNotHeld) {
    FileLock::Outcome outcome = FileLock::Outcome::Taken;
    EXPECT_FALSE(FileLock::tryLock(path("missing/folder/store.lock"), outcome));
    EXPECT_EQ(outcome, FileLock::Outcome::Unavailable);
}

} // namespace
} // namespace quorvel::fs
