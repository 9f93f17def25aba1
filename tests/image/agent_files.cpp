#include "agent_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/agent_state.h"
#include "platform/platform.h"
#include "log/log.h"

namespace image_test {

namespace {
constexpr const char* LOG_NAME = "Vireon.log";
}

AgentFilesTest::AgentFilesTest() : files_(*host_.facilities().files) {
    std::memset(&gAgentState, 0, sizeof(gAgentState));
    host_.facilities().files = &files_;
    host_.Install();
    OpenLog(1);
    // The agent's files live beside its store: a whole-image write keeps its
    // mark there, a replaced backup the list of the kept ones.
    EXPECT_EQ(platform::Registry().CreateKey(platform::HkeyLocalMachine(), SETTINGS_KEY, nullptr,
                                             platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS,
                                             &gAgentState.settingsKey),
              platform::ERROR_SUCCESS);
}

AgentFilesTest::~AgentFilesTest() {
    platform::Registry().CloseKey(gAgentState.settingsKey);
    CloseLog(gAgentState.logEnabled);
}

std::vector<std::string> AgentFilesTest::LogLines() const {
    std::string text = testsupport::ReadFileText(host_.StatePath(LOG_NAME));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size()) << "the log ends in a partial line";
    return lines;
}

void AgentFilesTest::ClearLog() {
    CloseLog(gAgentState.logEnabled);
    OpenLog(1);
}

std::vector<std::string> AgentFilesTest::FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(host_.stateDir())) {
        std::string name = entry.path().filename().string();
        if (name != LOG_NAME && name != "registry.reg") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t FileIdentity(const std::string& path) {
    struct stat status = {};
    // A file that cannot be examined gives 0, so two missing files compare equal.
    if (stat(path.c_str(), &status) != 0) return 0;
    return static_cast<uint64_t>(status.st_ino);
}

}  // namespace image_test
