// A state folder held, not named: what Hold refuses on the way to it, a
// rename of the folder while it is held, and what OpenFile takes in it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/folder.h"
#include "tests/support/test_files.h"

namespace {

using testsupport::ReadFileText;
using testsupport::TempFolder;
using testsupport::WriteFileText;

void MakeFolder(const std::string& at, mode_t mode = 0700) {
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at;
    ASSERT_EQ(chmod(at.c_str(), mode), 0) << at;
}
void Link(const std::string& target, const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at; }

struct HoldCase {
    const char* name;
    // Lays out what lies around base and gives the path to hold.
    std::string (*layout)(const std::string& base);
    bool needsRoot;
    const char* refusal;  // null: taken
};

const HoldCase HOLDS[] = {
    {"plain_folder", [](const std::string& b) { return b + "/state"; }, false, nullptr},
    {"made_when_missing_below_an_own_folder", [](const std::string& b) { return b + "/new/state"; }, false, nullptr},
    {"own_link_on_the_way",
     [](const std::string& b) {
         MakeFolder(b + "/real");
         Link("real", b + "/way");
         return b + "/way/state";
     },
     false, nullptr},
    {"sticky_open_folder_on_the_way",
     [](const std::string& b) {
         MakeFolder(b + "/shared", 01777);
         return b + "/shared/state";
     },
     false, nullptr},
    {"last_part_a_link",
     [](const std::string& b) {
         MakeFolder(b + "/real");
         Link(b + "/real", b + "/state");
         return b + "/state";
     },
     false, "is a symbolic link; the agent takes no link as its folder"},
    {"last_part_a_link_with_a_slash",
     [](const std::string& b) {
         MakeFolder(b + "/real");
         Link(b + "/real", b + "/state");
         return b + "/state/";
     },
     false, "is a symbolic link; the agent takes no link as its folder"},
    // As fs.protected_symlinks: another user's link, even in a sticky folder,
    // may be turned to anywhere at any time.
    {"foreign_link_on_the_way",
     [](const std::string& b) {
         MakeFolder(b + "/shared", 01777);
         MakeFolder(b + "/real");
         Link(b + "/real", b + "/shared/way");
         EXPECT_EQ(lchown((b + "/shared/way").c_str(), 65534, 65534), 0);
         return b + "/shared/way/state";
     },
     true, "belongs to user 65534, neither root nor this one"},
    {"folder_open_to_others_on_the_way",
     [](const std::string& b) {
         MakeFolder(b + "/open", 0777);
         return b + "/open/state";
     },
     false, "without the sticky bit, on the way to"},
    {"folder_open_to_the_group_on_the_way",
     [](const std::string& b) {
         MakeFolder(b + "/open", 0770);
         return b + "/open/state";
     },
     false, "without the sticky bit, on the way to"},
    {"longer_than_the_system_directory_holds",
     [](const std::string& b) { return b + "/" + std::string(posix::FOLDER_PATH_LIMIT, 's'); }, false,
     "characters, more than the 259 the agent's system directory holds"},
};

class HeldPath : public testing::TestWithParam<HoldCase> {};

TEST_P(HeldPath, IsTakenOnlyWhenNoOneElseCanTurnIt) {
    const HoldCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    TempFolder base;
    std::string path = c.layout(base.path());
    std::string error;
    std::shared_ptr<const posix::Folder> held = posix::Folder::Hold(path, posix::FolderUse::Own, &error);
    EXPECT_EQ(held != nullptr, c.refusal == nullptr) << error;
    if (c.refusal != nullptr) {
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
        struct stat info = {};
        EXPECT_NE(stat((base / "real/state").c_str(), &info), 0) << "nothing made through a refused way";
    }
}

INSTANTIATE_TEST_SUITE_P(Folder, HeldPath, testing::ValuesIn(HOLDS),
                         [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

// Whoever may write in the parent may move the folder away mid-pass: the
// agent's files then go on in the folder it holds, not in one that took the
// name.
TEST(Folder, ARenameOfAHeldFolderChangesNothing) {
    TempFolder base;
    std::string error;
    std::shared_ptr<const posix::Folder> held = posix::Folder::Hold(base / "state", posix::FolderUse::Own, &error);
    ASSERT_TRUE(held) << error;
    ASSERT_TRUE(held->Replace("registry.reg", "before", &error)) << error;
    ASSERT_EQ(rename((base / "state").c_str(), (base / "moved").c_str()), 0);
    MakeFolder(base / "state");

    ASSERT_TRUE(held->Replace("registry.reg", "after", &error)) << error;
    int fd = held->OpenFile("HVData.bin", O_RDWR | O_CREAT, &error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(ReadFileText(base / "moved/registry.reg"), "after");
    EXPECT_TRUE(testsupport::FileExists(base / "moved/HVData.bin"));
    EXPECT_FALSE(testsupport::FileExists(base / "state/registry.reg"));
    EXPECT_FALSE(testsupport::FileExists(base / "state/HVData.bin"));
}

// In the place of one of the agent's files, anything but a regular file with
// one link is refused at once, never blocked on, and the file it shares its
// data with is left whole, whatever the open asked.
struct PlacedCase {
    const char* name;
    void (*place)(const std::string& at, const std::string& victim);
    int readError;     // errno of a refused open to read
    const char* said;  // what is found, on standard error
};

const PlacedCase PLACED[] = {
    {"hard_link", [](const std::string& at, const std::string& v) { ASSERT_EQ(link(v.c_str(), at.c_str()), 0); },
     EMLINK, "a file with 2 links"},
    {"symbolic_link", [](const std::string& at, const std::string& v) { Link(v, at); }, ELOOP, nullptr},
    {"fifo", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, EINVAL,
     "a FIFO, not a regular file"},
    {"socket",
     [](const std::string& at, const std::string&) {
         int listening = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.size(), sizeof(address.sun_path));
         std::strcpy(address.sun_path, at.c_str());
         ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
         close(listening);
     },
     ENXIO, nullptr},
    {"folder", [](const std::string& at, const std::string&) { MakeFolder(at); }, EINVAL, "a folder, not a regular file"},
};

class PlacedFile : public testing::TestWithParam<PlacedCase> {};

TEST_P(PlacedFile, IsRefusedWithoutWaitingAndLeftAlone) {
    const PlacedCase& c = GetParam();
    for (int flags : {O_RDONLY, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        TempFolder base;
        WriteFileText(base / "victim", "another's");
        std::string error;
        std::shared_ptr<const posix::Folder> held = posix::Folder::Hold(base / "state", posix::FolderUse::Own, &error);
        ASSERT_TRUE(held) << error;
        c.place(base / "state/registry.reg", base / "victim");
        std::string problem;
        testing::internal::CaptureStderr();
        int fd = held->OpenFile("registry.reg", flags, &problem);
        int reason = errno;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fd, -1);
        if (fd >= 0) close(fd);
        // Opened to read, the open itself passes what is not a file but a
        // socket: the check after it refuses, and says what it found.
        if (flags == O_RDONLY) {
            EXPECT_EQ(reason, c.readError) << problem;
            if (c.said != nullptr) {
                EXPECT_NE(problem.find(c.said), std::string::npos) << problem;
                EXPECT_NE(said.find(held->PathOf("registry.reg") + " is " + c.said), std::string::npos) << said;
            }
        }
        EXPECT_EQ(ReadFileText(base / "victim"), "another's");
    }
}

INSTANTIATE_TEST_SUITE_P(Folder, PlacedFile, testing::ValuesIn(PLACED),
                         [](const testing::TestParamInfo<PlacedCase>& info) { return std::string(info.param.name); });

}  // namespace
