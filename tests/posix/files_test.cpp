// Files in the state folder with the agent's paths, dispositions, access and
// share modes; the log on standard error.
#include "platform/posix/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/posix_platform.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

using testsupport::ReadFileText;
using testsupport::WriteFileText;

// These are the Win32 values of the two share bits, written out here so that the tests can combine
// them with platform::FILE_SHARE_READ.
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;
constexpr uint32_t READ_WRITE = platform::GENERIC_READ | platform::GENERIC_WRITE;
constexpr uint32_t SEQUENTIAL_NORMAL = platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_SEQUENTIAL_SCAN;

// Gives each test a fresh state folder and a Files object working in it, with the log kept as a
// file. Tests act through the agent's backslash paths and check the outcome through StatePath,
// which reaches the same file by its Linux name, so a wrong translation of the path shows up as a
// missing file.
class FilesTest : public testing::Test {
protected:
    // The path as the agent builds it: the system directory, a backslash, the name.
    std::string AgentPath(const std::string& name) const { return host_.stateDir() + "\\" + name; }
    // Fixes the attributes, so that a test varies just access, sharing and disposition. The caller
    // closes the handle it gets; one left open would go on restricting later opens of the same
    // name through its share mode.
    platform::Handle Open(const std::string& name, uint32_t access, uint32_t share, uint32_t disposition) {
        return files_.CreateFile(AgentPath(name).c_str(), access, share, disposition, SEQUENTIAL_NORMAL);
    }

    // Must stay declared before files_, which is built from this host's state folder: members are
    // made in this order and destroyed in reverse.
    testsupport::TestPlatform host_;
    posix::Files files_{host_.host().stateFolder(), false};
};

TEST_F(FilesTest, TheSystemDirectoryIsTheStateFolder) {
    char buffer[platform::MAX_PATH] = {};
    uint32_t length = files_.GetSystemDirectory(buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer), host_.stateDir());
    EXPECT_EQ(length, host_.stateDir().size());
    // Three characters and a terminator cannot hold the path, and the call answers 0 instead of
    // cutting it short.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(files_.GetSystemDirectory(small, sizeof(small)), 0u);
    // The edge case: a path of 20 characters needs a buffer of 21, so a size equal to the length
    // is one too few. The length returned on success leaves the terminator out.
    EXPECT_EQ(files_.GetSystemDirectory(buffer, static_cast<uint32_t>(host_.stateDir().size())), 0u)
        << "the terminator must fit too";
}

TEST_F(FilesTest, BackslashPathsReachTheFileInTheStateFolder) {
    platform::Handle file = Open("HVData.bin", READ_WRITE, 0, platform::CREATE_ALWAYS);
    ASSERT_NE(file, platform::InvalidHandle());
    uint32_t written = 0;
    ASSERT_EQ(files_.WriteFile(file, "backup", 6, &written), 1);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(files_.CloseHandle(file), 1);
    EXPECT_EQ(ReadFileText(host_.StatePath("HVData.bin")), "backup");
    struct stat info = {};
    ASSERT_EQ(stat(host_.StatePath("HVData.bin").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // and nobody else may do either.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, CreateAlwaysTruncatesAndOpenExistingNeedsTheFile) {
    // The name does not exist yet, so the open must fail, and the next line makes sure that the
    // failed open did not leave an empty file behind.
    EXPECT_EQ(Open("VRData.bin", platform::GENERIC_READ, 0, platform::OPEN_EXISTING), platform::InvalidHandle());
    EXPECT_FALSE(std::filesystem::exists(host_.StatePath("VRData.bin"))) << "OPEN_EXISTING creates nothing";
    WriteFileText(host_.StatePath("VRData.bin"), "old contents");
    platform::Handle file = Open("VRData.bin", READ_WRITE, 0, platform::CREATE_ALWAYS);
    ASSERT_NE(file, platform::InvalidHandle());
    // The file held twelve bytes a moment ago; a size of 0 before any write shows that the open
    // itself truncates.
    EXPECT_EQ(files_.GetFileSize(file), 0u);
    files_.CloseHandle(file);
    EXPECT_EQ(ReadFileText(host_.StatePath("VRData.bin")), "");
    // The file exists at this point, so the refusal can come only from the disposition and not
    // from a missing file.
    EXPECT_EQ(Open("VRData.bin", platform::GENERIC_READ, 0, 4 /* OPEN_ALWAYS */), platform::InvalidHandle())
        << "a disposition the twin does not offer is refused";
}

TEST_F(FilesTest, ReadsSizesAndShortReadsAtTheEnd) {
    WriteFileText(host_.StatePath("HVData.bin"), "0123456789");
    platform::Handle file = Open("HVData.bin", platform::GENERIC_READ, platform::FILE_SHARE_READ, platform::OPEN_EXISTING);
    ASSERT_NE(file, platform::InvalidHandle());
    EXPECT_EQ(files_.GetFileSize(file), 10u);
    char buffer[32] = {};
    uint32_t countRead = 0;
    // The handle keeps its position between calls: the first read takes bytes 0 to 3, the second
    // asks for 20 and gets the 6 that remain. The buffer starts zeroed and is larger than the
    // file, so it ends as a proper string.
    ASSERT_EQ(files_.ReadFile(file, buffer, 4, &countRead), 1);
    EXPECT_EQ(countRead, 4u);
    ASSERT_EQ(files_.ReadFile(file, buffer + 4, 20, &countRead), 1);
    EXPECT_EQ(countRead, 6u);
    EXPECT_EQ(std::string(buffer), "0123456789");
    // As in Win32, the end of the file is a success with a count of 0, not an error; a caller that
    // loops until nothing is read depends on the difference.
    ASSERT_EQ(files_.ReadFile(file, buffer, 20, &countRead), 1);
    EXPECT_EQ(countRead, 0u) << "at the end a read succeeds with nothing";
    files_.CloseHandle(file);
}

TEST_F(FilesTest, AccessIsEnforced) {
    platform::Handle writer = Open("a.bin", platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS);
    ASSERT_NE(writer, platform::InvalidHandle());
    char buffer[4];
    // Starts at a value no 4-byte read could give, so the later check proves that the failing call
    // sets the count to 0 and does not just leave it alone.
    uint32_t count = 99;
    EXPECT_EQ(files_.ReadFile(writer, buffer, 4, &count), 0);
    EXPECT_EQ(count, 0u);
    files_.CloseHandle(writer);
    platform::Handle reader = Open("a.bin", platform::GENERIC_READ, 0, platform::OPEN_EXISTING);
    EXPECT_EQ(files_.WriteFile(reader, "x", 1, &count), 0);
    // Nothing was written through this handle, so there is nothing to flush; the call still fails
    // because the handle lacks GENERIC_WRITE.
    EXPECT_EQ(files_.FlushFileBuffers(reader), 0) << "flushing needs write access";
    files_.CloseHandle(reader);
}

TEST_F(FilesTest, FolderAndNonFilesAreRefused) {
    std::filesystem::create_directory(host_.StatePath("folder"));
    EXPECT_EQ(Open("folder", platform::GENERIC_READ, 0, platform::OPEN_EXISTING), platform::InvalidHandle());
    // An ordinary blocking open of a named pipe waits for someone at the other end. If the refusal
    // did not come first, this test could hang instead of failing.
    ASSERT_EQ(mkfifo(host_.StatePath("pipe").c_str(), 0600), 0);
    EXPECT_EQ(Open("pipe", platform::GENERIC_READ, 0, platform::OPEN_EXISTING), platform::InvalidHandle());
    EXPECT_EQ(Open("pipe", platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS), platform::InvalidHandle());
}

// Whatever stands at a name in the state folder, the agent's files are never
// reached through a link, and only this user's own files are written.
TEST_F(FilesTest, LinksAreNeverFollowedAndOnlyOwnFilesAreWritten) {
    // The target lies outside the state folder, so a change to it could come only through a link.
    testsupport::TempFolder elsewhere;
    WriteFileText(elsewhere / "victim", "another's");
    // Two links, because the two dispositions do different harm: following the first with
    // CREATE_ALWAYS would empty the target, and following the second would read a file from
    // outside the folder.
    for (const char* name : {"VRHead.bin.tmp", "HVData.bin"})
        ASSERT_EQ(symlink((elsewhere / "victim").c_str(), host_.StatePath(name).c_str()), 0);
    EXPECT_EQ(Open("VRHead.bin.tmp", READ_WRITE, 0, platform::CREATE_ALWAYS), platform::InvalidHandle());
    EXPECT_EQ(Open("HVData.bin", platform::GENERIC_READ, 0, platform::OPEN_EXISTING), platform::InvalidHandle());
    EXPECT_EQ(ReadFileText(elsewhere / "victim"), "another's");
    // Deleting works on the name and not on what the name points to, so the target must still have
    // its contents afterwards.
    EXPECT_EQ(files_.DeleteFile(AgentPath("VRHead.bin.tmp").c_str()), 1) << "the link itself goes";
    EXPECT_EQ(ReadFileText(elsewhere / "victim"), "another's");
    platform::Handle fresh = Open("VRHead.bin.tmp", READ_WRITE, 0, platform::CREATE_ALWAYS);
    EXPECT_NE(fresh, platform::InvalidHandle()) << "a fresh file in the link's place";
    files_.CloseHandle(fresh);

    // The checks above have already run for every user; skipping here leaves out just the part
    // about ownership, since chown to another user needs privileges.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    WriteFileText(host_.StatePath("VRData.bin"), "theirs");
    ASSERT_EQ(chown(host_.StatePath("VRData.bin").c_str(), 65534, 65534), 0);
    // Root may write to any file whatever its permission bits, so it is the check on the owner
    // that refuses here. The contents are compared next because a truncation before that check
    // would already have lost them.
    EXPECT_EQ(Open("VRData.bin", READ_WRITE, 0, platform::CREATE_ALWAYS), platform::InvalidHandle());
    EXPECT_EQ(ReadFileText(host_.StatePath("VRData.bin")), "theirs");
    platform::Handle reader = Open("VRData.bin", platform::GENERIC_READ, 0, platform::OPEN_EXISTING);
    EXPECT_NE(reader, platform::InvalidHandle()) << "reading is fine";
    files_.CloseHandle(reader);
}

// The agent's lines say only "Could not open the file"; with its log on
// standard error the twin adds the system's reason. A missing file is the
// agent's own to tell.
TEST_F(FilesTest, WithLogToStderrAFailureIsSaidWithItsReason) {
    // The fixture's files_ has logging to standard error turned off, so this test builds its own
    // object with it on, over the same folder.
    posix::Files files(host_.host().stateFolder(), true);
    testing::internal::CaptureStderr();
    // A missing file opened with OPEN_EXISTING is the silent case: it fails, yet no line for it
    // appears in the text expected below.
    EXPECT_EQ(files.CreateFile(AgentPath("HVData.bin").c_str(), platform::GENERIC_READ, 0, platform::OPEN_EXISTING,
                               SEQUENTIAL_NORMAL),
              platform::InvalidHandle());
    // The name has a folder part, and files are taken only directly in the state folder, so the
    // expected reason is the twin's own wording and not a system error.
    EXPECT_EQ(files.CreateFile(AgentPath("gone/HVData.bin.tmp").c_str(), READ_WRITE, 0, platform::CREATE_ALWAYS,
                               SEQUENTIAL_NORMAL),
              platform::InvalidHandle());
    // Common Linux file systems allow 255 bytes in a name; 300 makes the system itself refuse,
    // which brings its error text into the message.
    const std::string tooLong(300, 'n');
    EXPECT_EQ(files.CreateFile(AgentPath(tooLong).c_str(), READ_WRITE, 0, platform::CREATE_ALWAYS, SEQUENTIAL_NORMAL),
              platform::InvalidHandle());
    std::string said = testing::internal::GetCapturedStderr();
    // Compared whole and not searched, so an extra line, such as one for the missing file, would
    // fail the test. The paths appear in their Linux form, with the backslash already turned.
    EXPECT_EQ(said, "vireon: cannot open " + host_.StatePath("gone/HVData.bin.tmp") +
                        ": not a file of the state folder\n"
                        "vireon: cannot create " + host_.StatePath(tooLong) + ": File name too long\n");

    posix::Files quiet(host_.host().stateFolder(), false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(quiet.CreateFile(AgentPath("gone/HVData.bin.tmp").c_str(), READ_WRITE, 0, platform::CREATE_ALWAYS,
                               SEQUENTIAL_NORMAL),
              platform::InvalidHandle());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// One pair of opens of the same file: the first is held while the second is tried, and allowed
// says whether the second may succeed.
struct ShareCase {
    // Also becomes the test's name, so it may hold letters, digits and underscores only and must
    // differ from case to case.
    const char* what;
    uint32_t firstAccess, firstShare, secondAccess, secondShare;
    bool allowed;
};

// FilesTest is already a testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ShareModes : public FilesTest, public testing::WithParamInterface<ShareCase> {};

// The rule works both ways: the second open's access must be covered by the first's share bits,
// and the first's access by the second's. In readerMustShareTheLogsWrite the reader asks for no
// more than the log shares, but the log holds write access that the reader does not share, so the
// open is refused.
TEST_P(ShareModes, DecideWhetherASecondOpenSucceeds) {
    const ShareCase& c = GetParam();
    // Both opens use OPEN_EXISTING, so the file must be there before the first.
    WriteFileText(host_.StatePath("Vireon.log"), "");
    platform::Handle first = Open("Vireon.log", c.firstAccess, c.firstShare, platform::OPEN_EXISTING);
    ASSERT_NE(first, platform::InvalidHandle());
    platform::Handle second = Open("Vireon.log", c.secondAccess, c.secondShare, platform::OPEN_EXISTING);
    EXPECT_EQ(second != platform::InvalidHandle(), c.allowed);
    if (second != platform::InvalidHandle()) files_.CloseHandle(second);
    files_.CloseHandle(first);
    // Opens with the same access and sharing as the second, now with nothing else open. Success
    // shows that a refusal came from the first handle, and that closing a handle takes its
    // restrictions away.
    platform::Handle afterClose = Open("Vireon.log", c.secondAccess, c.secondShare, platform::OPEN_EXISTING);
    EXPECT_NE(afterClose, platform::InvalidHandle()) << "a closed handle forbids nothing";
    files_.CloseHandle(afterClose);
}

// The cases fail on one side at a time: logAndAWriter asks for write where the log shares only
// reading, and exclusiveReader meets a first open that shares nothing. The last case asks for no
// access at all, so an unshared reader does not stand in its way.
INSTANTIATE_TEST_SUITE_P(
    Files, ShareModes,
    testing::Values(
        ShareCase{"logAndAReader", READ_WRITE, platform::FILE_SHARE_READ, platform::GENERIC_READ,
                  platform::FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        ShareCase{"logAndAWriter", READ_WRITE, platform::FILE_SHARE_READ, platform::GENERIC_WRITE,
                  platform::FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        ShareCase{"readerMustShareTheLogsWrite", READ_WRITE, platform::FILE_SHARE_READ, platform::GENERIC_READ,
                  platform::FILE_SHARE_READ, false},
        ShareCase{"exclusiveReader", platform::GENERIC_READ, 0, platform::GENERIC_READ, platform::FILE_SHARE_READ, false},
        ShareCase{"twoSharingReaders", platform::GENERIC_READ, platform::FILE_SHARE_READ, platform::GENERIC_READ,
                  platform::FILE_SHARE_READ, true},
        ShareCase{"readerThenWriterSharingAll", platform::GENERIC_READ, platform::FILE_SHARE_READ | FILE_SHARE_WRITE,
                  platform::GENERIC_WRITE, platform::FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        ShareCase{"queryOnlyOpensBesideAnything", platform::GENERIC_READ, 0, 0, 0, true}),
    [](const testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.what); });

TEST_F(FilesTest, MoveFileReplaceRenamesOverTheTarget) {
    WriteFileText(host_.StatePath("HVData.bin.tmp"), "new");
    WriteFileText(host_.StatePath("HVData.bin"), "old");
    ASSERT_EQ(files_.MoveFileReplace(AgentPath("HVData.bin.tmp").c_str(), AgentPath("HVData.bin").c_str()), 1);
    EXPECT_EQ(ReadFileText(host_.StatePath("HVData.bin")), "new");
    EXPECT_FALSE(std::filesystem::exists(host_.StatePath("HVData.bin.tmp")));
    // A missing source must fail before the target is touched; the old backup would otherwise be
    // lost with nothing in its place.
    EXPECT_EQ(files_.MoveFileReplace(AgentPath("missing").c_str(), AgentPath("HVData.bin").c_str()), 0);
    EXPECT_EQ(ReadFileText(host_.StatePath("HVData.bin")), "new");
}

TEST_F(FilesTest, AnOpenFileCannotBeReplacedOrDeletedUnlessItSharesDeletion) {
    WriteFileText(host_.StatePath("HVData.bin"), "held");
    WriteFileText(host_.StatePath("HVData.bin.tmp"), "new");
    // Shares reading but not deletion. Replacing a file takes the old one away, so both the move
    // and the delete below count as deletions and must fail. Linux alone would allow them, which
    // is why the open handles have to be consulted.
    platform::Handle held = Open("HVData.bin", platform::GENERIC_READ, platform::FILE_SHARE_READ, platform::OPEN_EXISTING);
    EXPECT_EQ(files_.MoveFileReplace(AgentPath("HVData.bin.tmp").c_str(), AgentPath("HVData.bin").c_str()), 0);
    EXPECT_EQ(files_.DeleteFile(AgentPath("HVData.bin").c_str()), 0);
    EXPECT_EQ(ReadFileText(host_.StatePath("HVData.bin")), "held");
    files_.CloseHandle(held);

    // With the delete bit shared, the file may go while this handle is still open, and the handle
    // must still be closed afterwards.
    platform::Handle sharing = Open("HVData.bin", platform::GENERIC_READ, FILE_SHARE_DELETE, platform::OPEN_EXISTING);
    EXPECT_EQ(files_.DeleteFile(AgentPath("HVData.bin").c_str()), 1);
    files_.CloseHandle(sharing);
    EXPECT_FALSE(std::filesystem::exists(host_.StatePath("HVData.bin")));
    EXPECT_EQ(files_.DeleteFile(AgentPath("HVData.bin").c_str()), 0) << "nothing left to delete";
}

TEST_F(FilesTest, ForeignHandlesAreRefused) {
    // A made-up value that no open returned. The calls must refuse it without reading memory
    // through it, as that would probably crash the test.
    platform::Handle bogus = reinterpret_cast<platform::Handle>(0x1234);
    char buffer[4];
    uint32_t count = 0;
    // Failure needs a value of its own here, because 0 is the valid size of an empty file.
    EXPECT_EQ(files_.GetFileSize(bogus), platform::INVALID_FILE_SIZE);
    EXPECT_EQ(files_.ReadFile(bogus, buffer, 4, &count), 0);
    EXPECT_EQ(files_.WriteFile(platform::InvalidHandle(), buffer, 4, &count), 0);
    EXPECT_EQ(files_.FlushFileBuffers(nullptr), 0);
    EXPECT_EQ(files_.CloseHandle(bogus), 0);
    platform::Handle file = Open("a.bin", READ_WRITE, 0, platform::CREATE_ALWAYS);
    EXPECT_EQ(files_.FlushFileBuffers(file), 1);
    EXPECT_EQ(files_.CloseHandle(file), 1);
    // Closing must also forget the handle, so that a second close is refused like any foreign
    // value.
    EXPECT_EQ(files_.CloseHandle(file), 0) << "closed twice";
}

TEST_F(FilesTest, WithLogToStderrTheLogIsStandardError) {
    posix::Files files(host_.host().stateFolder(), true);
    testing::internal::CaptureStderr();
    platform::Handle log = files.CreateFile(AgentPath("Vireon.log").c_str(), READ_WRITE, platform::FILE_SHARE_READ,
                                            platform::CREATE_ALWAYS, SEQUENTIAL_NORMAL);
    ASSERT_NE(log, platform::InvalidHandle());
    uint32_t written = 0;
    // The count is the exact length of the text, 28, with no terminator. The line end goes in a
    // call of its own, so written ends at 2: it tells of the last call and does not add up.
    EXPECT_EQ(files.WriteFile(log, "KTXVR: Create Hidden Window.", 28, &written), 1);
    EXPECT_EQ(files.WriteFile(log, "\r\n", 2, &written), 1);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(files.CloseHandle(log), 1);
    // The bytes pass through unchanged: the carriage return stays, and no prefix is added to the
    // agent's own lines.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "KTXVR: Create Hidden Window.\r\n");
    EXPECT_FALSE(std::filesystem::exists(host_.StatePath("Vireon.log")));

    // Uses the same object with the log on standard error, to show that the choice is made by file
    // name and not for every file it creates.
    platform::Handle other = files.CreateFile(AgentPath("VRData.bin").c_str(), READ_WRITE, 0, platform::CREATE_ALWAYS,
                                              SEQUENTIAL_NORMAL);
    ASSERT_NE(other, platform::InvalidHandle());
    files.CloseHandle(other);
    EXPECT_TRUE(std::filesystem::exists(host_.StatePath("VRData.bin"))) << "only the log goes to standard error";
}

TEST_F(FilesTest, WithoutTheOptionTheLogIsAFile) {
    platform::Handle log = Open("Vireon.log", READ_WRITE, platform::FILE_SHARE_READ, platform::CREATE_ALWAYS);
    ASSERT_NE(log, platform::InvalidHandle());
    uint32_t written = 0;
    files_.WriteFile(log, "line\r\n", 6, &written);
    files_.CloseHandle(log);
    EXPECT_EQ(ReadFileText(host_.StatePath("Vireon.log")), "line\r\n");
}

// The service's hold on its state folder: made when missing, checked as its own.
bool Hold(const std::string& path, std::string* error) {
    // Reduces the result to whether the folder was taken. The reason for a refusal is left in
    // error, which the tests search for the expected words.
    return posix::Folder::Hold(path, posix::FolderUse::Own, error) != nullptr;
}

TEST(EnsureFolder, MakesAPrivateFolderWithItsParents) {
    testsupport::TestPlatform host;
    std::string path = host.stateDir() + "/a/b/state";
    std::string error;
    // Neither a, b nor state exists yet, so one call has to make the whole chain.
    ASSERT_TRUE(Hold(path, &error)) << error;
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(Hold(path, &error)) << "an existing folder is fine";

    WriteFileText(host.StatePath("plain"), "x");
    EXPECT_FALSE(Hold(host.StatePath("plain"), &error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    // A folder cannot be made below a plain file. The wording is left open here; the test asks
    // only that a refusal never comes without a reason.
    EXPECT_FALSE(Hold(host.StatePath("plain") + "/below", &error));
    EXPECT_FALSE(error.empty());
}

// As sshd's StrictModes: a folder that someone else may write in is refused.
struct FolderModeCase {
    const char* name;
    mode_t mode;
    bool taken;
};

class StateFolderModes : public testing::TestWithParam<FolderModeCase> {};

// A folder is taken when neither the group nor others have the write bit, that is, when mode & 022
// is 0. For 0755 that gives 0 and it is taken; for 0770 it gives 020 and for 0703 it gives 002,
// and both are refused.
TEST_P(StateFolderModes, OnlyAFolderNoOneElseCanWriteInIsTaken) {
    const FolderModeCase& c = GetParam();
    testsupport::TempFolder parent;
    std::string path = parent / "state";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // The mode given to mkdir is cut down by the process's umask; chmod is not, so the case gets
    // exactly its bits.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::string error;
    EXPECT_EQ(Hold(path, &error), c.taken) << error;
    if (!c.taken) {
        EXPECT_NE(error.find("group or others may write in " + path), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
}

// The sticky case shows that 01777, the usual mode of /tmp, is no exception: the sticky bit limits
// who may delete files there, but others can still create new ones.
INSTANTIATE_TEST_SUITE_P(EnsureFolder, StateFolderModes,
                         testing::Values(FolderModeCase{"private", 0700, true}, FolderModeCase{"readable", 0755, true},
                                         FolderModeCase{"groupReadable", 0750, true},
                                         FolderModeCase{"everyoneWrites", 0777, false},
                                         FolderModeCase{"groupWrites", 0770, false},
                                         FolderModeCase{"othersWrite", 0703, false},
                                         FolderModeCase{"sticky", 01777, false}),
                         [](const testing::TestParamInfo<FolderModeCase>& info) { return std::string(info.param.name); });

TEST(EnsureFolder, RefusesAFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    testsupport::TempFolder parent;
    std::string path = parent / "state";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // The mode stays 0700, which is accepted for an own folder, so the owner is the one thing
    // wrong. The message gives the number and needs no account name for it.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(Hold(path, &error));
    EXPECT_NE(error.find(path + " belongs to user 65534"), std::string::npos) << error;
}

// A run of separators becomes one slash, whichever kinds it mixes: a slash followed by a backslash
// in the second line, two backslashes in the third.
TEST(HostPath, TurnsTheAgentsPathIntoALinuxOne) {
    EXPECT_EQ(posix::HostPath("/var/lib/vireon\\HVData.bin"), "/var/lib/vireon/HVData.bin");
    EXPECT_EQ(posix::HostPath("/var/lib/vireon/\\Vireon.log"), "/var/lib/vireon/Vireon.log");
    EXPECT_EQ(posix::HostPath("relative\\\\x"), "relative/x");
}

}  // namespace

namespace {

// What a process killed inside a replace left goes at the next start; a
// replace still in progress (its temporary file locked) and other files stay.
TEST(StaleTemporaryFiles, AreRemovedUnlessAReplaceStillHoldsThem) {
    // Two of the seven names should go. A temporary name has a leading dot, a known stem and six
    // characters at the end. The names that stay miss one part each: .registry.reg.short ends in
    // five characters, notes.tmp.abcdef has no leading dot, and .hidden has no such ending.
    testsupport::TempFolder folder;
    for (const char* name : {".registry.reg.a1B2c3", ".vireon-probe-Q9w8E7", ".registry.reg.InUse1", "registry.reg",
                             ".hidden", ".registry.reg.short", "notes.tmp.abcdef"})
        WriteFileText(folder / name, "x");
    int inUse = open((folder / ".registry.reg.InUse1").c_str(), O_RDWR);
    ASSERT_GE(inUse, 0);
    // A flock belongs to the opened file and not to the process, so a second open of this file
    // conflicts with it even here. That lets the test play the other process whose replace is
    // still running.
    ASSERT_EQ(flock(inUse, LOCK_EX), 0);

    std::string error;
    posix::Folder::Open(folder.path(), &error)->RemoveStaleTemporaryFiles();

    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) left.insert(entry.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{".registry.reg.InUse1", "registry.reg", ".hidden", ".registry.reg.short",
                                           "notes.tmp.abcdef"}));
    // Closing releases the lock, so it has to wait until the cleaning and the listing are done.
    close(inUse);
}

TEST(StaleTemporaryFiles, AReplaceLeavesNoneAndAStartRemovesWhatAKillLeft) {
    testsupport::TempFolder folder;
    std::string error;
    const std::string store = "Windows Registry Editor Version 5.00\r\n";
    ASSERT_TRUE(posix::Folder::Open(folder.path(), &error)->Replace("registry.reg", store, &error)) << error;
    EXPECT_EQ(ReadFileText(folder / "registry.reg"), store);
    // Stands for a replace killed before its rename: the temporary file is there with part of its
    // contents, and no process holds a lock on it.
    WriteFileText(folder / ".registry.reg.Kill3d", "half");
    posix::PosixOptions options;
    options.stateDir = folder.path();
    // Creating the platform is the start that cleans the folder; the test makes no call of its own
    // to remove anything.
    ASSERT_NE(posix::PosixPlatform::Create(options, &error), nullptr) << error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) names.push_back(entry.path().filename());
    // One name left proves both halves: the finished replace left no temporary file, and the start
    // removed the planted one while keeping the store.
    EXPECT_EQ(names, std::vector<std::string>{"registry.reg"});
}

}  // namespace
