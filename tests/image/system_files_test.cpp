// Paths of the agent's files in the system directory, in the form of the
// system they are on: backslashes on Windows, a Linux path on the twin.
#include "platform/system_files.h"

#include <cstring>
#include <string>

#include "agent_files.h"

namespace image_test {
namespace {

using SystemFilePath = AgentFilesTest;

TEST_F(SystemFilePath, JoinsTheFolderAndTheNameInTheFoldersForm) {
    struct Case {
        const char* folder;
        const char* path;
    };
    const Case cases[] = {
        {"/var/lib/vireon", "/var/lib/vireon/HVData.bin"},
        {"/var/lib/vireon/", "/var/lib/vireon/HVData.bin"},
        {"/", "/HVData.bin"},
        {"C:\\WINDOWS\\system32", "C:\\WINDOWS\\system32\\HVData.bin"},
        {"Z:\\tmp/state", "Z:\\tmp/state\\HVData.bin"},
    };
    for (const Case& c : cases) {
        files_.shownSystemDirectory = c.folder;
        char path[SYSTEM_FILE_PATH_SIZE];
        BuildSystemFilePath(path, "\\HVData.bin");
        EXPECT_EQ(std::string(path), c.path) << c.folder;
    }
}

// A folder the system-directory call cannot return, or a path that does not
// fit, leaves the path empty: never "/HVData.bin" at the top of the disk nor
// a name cut short into another file's.
TEST_F(SystemFilePath, APathThatDoesNotFitIsLeftEmptyNeverCutShort) {
    struct Case {
        const char* what;
        std::string folder;
        const char* name;
        std::string path;
    };
    const std::string longest = "/" + std::string(platform::MAX_PATH - 2, 'd');
    const Case cases[] = {
        {"the longest folder the buffer holds", longest, "\\HVData.bin", longest + "/HVData.bin"},
        {"a folder the buffer does not hold", longest + "d", "\\HVData.bin", ""},
        {"a name that does not fit behind it", longest, "\\a-name-longer-than-the-room-left.bin", ""},
    };
    for (const Case& c : cases) {
        files_.shownSystemDirectory = c.folder;
        char path[SYSTEM_FILE_PATH_SIZE + 8];
        std::memset(path, '#', sizeof(path));
        BuildSystemFilePath(path, c.name);
        EXPECT_EQ(std::string(path), c.path) << c.what;
        EXPECT_EQ(path[SYSTEM_FILE_PATH_SIZE], '#') << c.what << ": nothing written past the buffer";
    }
}

}  // namespace
}  // namespace image_test
