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

TEST_F(SystemFilePath, ALongFolderIsCutShortWithinTheBuffer) {
    files_.shownSystemDirectory = "/" + std::string(platform::MAX_PATH - 2, 'd');
    char path[SYSTEM_FILE_PATH_SIZE + 8];
    std::memset(path, '#', sizeof(path));
    BuildSystemFilePath(path, "\\a-name-longer-than-the-room-left.bin");
    EXPECT_EQ(std::strlen(path), SYSTEM_FILE_PATH_SIZE - 1);
    EXPECT_EQ(path[platform::MAX_PATH - 1], '/');
    EXPECT_EQ(path[SYSTEM_FILE_PATH_SIZE], '#') << "nothing written past the buffer";
}

}  // namespace
}  // namespace image_test
