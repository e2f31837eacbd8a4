// What the library stores is the user's alone: every file it creates under the data root
// (pings, logs, settings, caches) is 0600 and every folder it creates 0700.
#include "QuorvelKestroTestSupport.h"

#include "foundation/QvlKeychainStorage.h"
#include "platform/FileSystem.h"
#include "platform/Keychain.h"

#include <filesystem>
#include <sys/stat.h>

namespace quorvel::kestrotest {
namespace {

namespace stdfs = std::filesystem;

// Uses lstat so a symlink reports its own mode, not its target's; an unreadable path gives 0,
// which fails every mode check. The 07777 mask drops the file-type bits, e.g. a private regular
// file's 0100600 becomes 0600.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

using QuorvelKestroFileModesTest = KestroInstanceTest;

TEST_F(QuorvelKestroFileModesTest, FileHelpersCreatePrivateFilesAndFolders) {
    const std::string base = dataRoot_.path() + "/helpers";
    ASSERT_TRUE(fs::createDirectories(base + "/a/b"));
    EXPECT_EQ(modeOf(base), 0700u);
    EXPECT_EQ(modeOf(base + "/a/b"), 0700u);
    // An existing folder keeps its mode.
    ::chmod((base + "/a").c_str(), 0755);
    // Only the new leaf c is created here, so its 0700 is checked while the existing base/a keeps
    // the 0755 set just above.
    ASSERT_TRUE(fs::createDirectories(base + "/a/c"));
    EXPECT_EQ(modeOf(base + "/a"), 0755u);
    EXPECT_EQ(modeOf(base + "/a/c"), 0700u);

    ASSERT_TRUE(fs::writeFileAtomically(base + "/f", "x"));
    EXPECT_EQ(modeOf(base + "/f"), 0600u);
    ASSERT_TRUE(fs::createPrivateFileIfMissing(base + "/g"));
    EXPECT_EQ(modeOf(base + "/g"), 0600u);
    // An existing file counts as success rather than as an error.
    EXPECT_TRUE(fs::createPrivateFileIfMissing(base + "/g"));   // already there
    // No parent folders are made for the file, so a missing parent fails.
    EXPECT_FALSE(fs::createPrivateFileIfMissing(base + "/missing/h"));
}

TEST_F(QuorvelKestroFileModesTest, EverythingAnInstanceStoresIsPrivate) {
    auto kestro = make(appInfo(kAppA, Value{{"zub_devdebug", "DEBUG"}}));
    ASSERT_TRUE(kestro);
    ASSERT_TRUE(ready(kestro));
    kestro->loadMetadata(Value{{"type", "content"}, {"assetid", "a"}});
    EXPECT_TRUE(kestro->userOptOut("quorvelappsdk://1"));
    drain(kestro);
    release(kestro);

    // The stores the instance surely made.
    const std::string library = dataRoot_.library();
    // These stores must exist so that the mode sweep below checks real output.
    for (const std::string& path : {library + "/" + kAppA + "/QvlKestro-0.sql", Keychain::itemPath(kQvlKeychainIdentifier),
                                    UserDefaults::filePath()}) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    size_t logFiles = 0;
    size_t files = 0;
    std::error_code ec;
    // Passing an error_code to the constructor and to increment makes walk errors go into ec
    // instead of being thrown.
    for (auto it = stdfs::recursive_directory_iterator(dataRoot_.path(), ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        if (it->is_directory()) {
            EXPECT_EQ(modeOf(path), 0700u) << path;
        } else if (it->is_regular_file()) {
            ++files;
            // rfind at position 0 is a prefix test on the file name.
            if (it->path().filename().string().rfind("ErrorLogReport-", 0) == 0) ++logFiles;
            EXPECT_EQ(modeOf(path), 0600u) << path;
        }
    }
    // The counts show that the sweep actually visited the stores and an error-log file.
    EXPECT_GE(files, 4u);
    EXPECT_GE(logFiles, 1u);
}

} // namespace
} // namespace quorvel::kestrotest
