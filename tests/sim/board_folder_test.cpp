// The files a board file names are reached only beneath its folder: a link,
// a hard link, a FIFO or a folder planted where the flash or the trace goes
// is refused, and the file elsewhere is left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.h"
#include "sim/board.h"
#include "sim/board_folder.h"
#include "temp_folder.h"

namespace sim_test {
namespace {

constexpr uint32_t PART_SIZE = 32768;  // eeprom-32k
const std::vector<uint8_t> VICTIM(PART_SIZE, 0x5A);

// A board folder ("board/") beside a folder that is not the board's
// ("outside/"), whose victim.bin has the part's size: taken as the flash, it
// would be read and written as the board's own.
struct Layout {
    std::string board;
    std::string outside;
    std::string victim;
};

struct PlantCase {
    const char* name;
    const char* named;  // the value of contents or trace
    void (*plant)(const Layout& layout);
    bool taken;
    const char* reason;  // in the refusal
};

void Link(const std::string& target, const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at; }
void Folder(const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at; }

const char* const LINK_OUT = "a link on the way; the file must lie beneath the board's folder";

const PlantCase PLANTS[] = {
    {"plain_file_below", "inner/flash.bin", [](const Layout& l) { Folder(l.board + "/inner"); }, true, ""},
    {"absolute_link_at_the_end", "inner/link",
     [](const Layout& l) {
         Folder(l.board + "/inner");
         Link(l.victim, l.board + "/inner/link");
     },
     false, LINK_OUT},
    {"relative_link_at_the_end", "inner/link",
     [](const Layout& l) {
         Folder(l.board + "/inner");
         Link("../../outside/victim.bin", l.board + "/inner/link");
     },
     false, LINK_OUT},
    {"link_on_the_way", "inner/victim.bin", [](const Layout& l) { Link(l.outside, l.board + "/inner"); }, false,
     LINK_OUT},
    // No link is followed, even one that stays inside: it may be moved later.
    {"link_on_the_way_inside", "inner/flash.bin",
     [](const Layout& l) {
         Folder(l.board + "/real");
         Link("real", l.board + "/inner");
     },
     false, LINK_OUT},
    {"hard_link", "hard.bin",
     [](const Layout& l) { ASSERT_EQ(link(l.victim.c_str(), (l.board + "/hard.bin").c_str()), 0); }, false,
     "a file with 2 links"},
    {"fifo", "fifo.bin", [](const Layout& l) { ASSERT_EQ(mkfifo((l.board + "/fifo.bin").c_str(), 0600), 0); },
     false, "not a regular file"},
    {"folder", "dir.bin", [](const Layout& l) { Folder(l.board + "/dir.bin"); }, false, "a folder, not a regular file"},
};

class PlantedBoardFile : public testing::TestWithParam<PlantCase> {
protected:
    void SetUp() override {
        layout = {folder / "board", folder / "outside", folder / "outside/victim.bin"};
        Folder(layout.board);
        Folder(layout.outside);
        testsupport::WriteFileBytes(layout.victim, VICTIM);
        GetParam().plant(layout);
    }
    void ExpectVictimUntouched() {
        EXPECT_EQ(testsupport::ReadFileBytes(layout.victim), VICTIM) << "the file outside the board's folder changed";
    }

    TempFolder folder;
    Layout layout;
};

// As the simulator loads a board: the contents file is read and written as
// the flash, the trace file truncated and written.
TEST_P(PlantedBoardFile, IsTakenByTheBoardOnlyWhenItIsTheBoardsOwn) {
    const PlantCase& c = GetParam();
    for (const char* key : {"contents", "trace"}) {
        SCOPED_TRACE(key);
        std::string boardFile = layout.board + "/" + key + ".txt";
        std::string text = "chip = D\npart = eeprom-32k\n";
        text += key == std::string("contents") ? std::string("contents = ") + c.named + "\n"
                                               : std::string("contents = own.bin\ntrace = ") + c.named + "\n";
        testsupport::WriteFileText(boardFile, text);
        StillTime time;
        std::string error;
        std::unique_ptr<sim::Board> board = sim::Board::Load(boardFile, time, &error);
        EXPECT_EQ(board != nullptr, c.taken) << error;
        if (!c.taken) {
            EXPECT_EQ(error.rfind(boardFile + ": ", 0), 0u) << error;
            EXPECT_NE(error.find(layout.board + "/" + c.named + ": "), std::string::npos) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
        board.reset();
        ExpectVictimUntouched();
        if (c.taken) {
            std::string made = layout.board + "/" + c.named;
            struct stat info = {};
            ASSERT_EQ(lstat(made.c_str(), &info), 0) << made;
            EXPECT_EQ(info.st_mode & 0777, 0600u) << made;
            ASSERT_TRUE(std::filesystem::remove(made));
        }
    }
}

// Both ways of opening beneath a folder, the kernel's openat2 and the walk
// one part at a time that stands in for it, hold to the same rule.
TEST_P(PlantedBoardFile, IsOpenedByEitherWayOnlyWhenItIsTheBoardsOwn) {
    const PlantCase& c = GetParam();
    using Opener = std::FILE* (*)(const sim::BoardFolderPath&, int, std::string*);
    const std::pair<const char*, Opener> openers[] = {{"openat2", sim::OpenBeneath},
                                                      {"by_parts", sim::OpenBeneathByParts}};
    const int flagSets[] = {O_RDONLY, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC};
    for (const auto& [way, open] : openers) {
        for (int flags : flagSets) {
            SCOPED_TRACE(std::string(way) + " flags " + std::to_string(flags));
            std::string error;
            errno = 0;
            std::FILE* file = open(sim::BoardFolderPath(layout.board, c.named), flags, &error);
            bool created = c.taken && (flags & O_CREAT) != 0;
            EXPECT_EQ(file != nullptr, created) << error;
            if (file != nullptr) {
                EXPECT_EQ(std::fputs("x", file) >= 0, flags != O_RDONLY);
                std::fclose(file);
                std::filesystem::remove(layout.board + "/" + c.named);
            } else if (c.taken) {
                EXPECT_EQ(errno, ENOENT) << "a missing file reads as missing: " << error;
            } else {
                EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            }
            ExpectVictimUntouched();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BoardFolder, PlantedBoardFile, testing::ValuesIn(PLANTS),
                         [](const testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

// A name that would leave the folder by its text is refused by the walk too,
// whatever the board file's reader let through.
TEST(BoardFolder, TheWalkRefusesANameThatLeavesTheFolder) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "board");
    testsupport::WriteFileBytes(folder / "victim.bin", VICTIM);
    for (const std::string& named : {std::string("../victim.bin"), std::string("inner/../../victim.bin"), folder / "victim.bin"}) {
        SCOPED_TRACE(named);
        std::string error;
        EXPECT_EQ(sim::OpenBeneathByParts(sim::BoardFolderPath(folder / "board", named), O_RDWR | O_TRUNC, &error),
                  nullptr);
        EXPECT_NE(error.find(LINK_OUT), std::string::npos) << error;
    }
    EXPECT_EQ(testsupport::ReadFileBytes(folder / "victim.bin"), VICTIM);
}

}  // namespace
}  // namespace sim_test
