// The log file: its bytes, its on/off state, its reopening.
#include <fstream>

#include <gtest/gtest.h>

#include "agent/agent_state.h"
#include "log/log.h"
#include "tests/support/test_platform.h"
#include "tests/support/case_name.h"

namespace {

// Drives OpenLog, LogMessage and CloseLog on a test platform and compares the log file's bytes
// with what each call should leave. The three functions share the global gAgentState, so it is set
// back to its defaults before each test and the log is closed after it. CloseLog acts on the flag
// it is handed, which is why the tests pass gAgentState.logEnabled instead of a constant where
// they mean a real close.
class LogFile : public testing::Test {
protected:
    void SetUp() override { gAgentState = AgentState{}; }
    void TearDown() override { CloseLog(gAgentState.logEnabled); }
    std::string LogPath() const { return host.StatePath("Vireon.log"); }

    testsupport::TestPlatform host;
};

struct LineCase {
    const char* text;
    std::string bytes;
};

class LogLineBytes : public LogFile, public testing::WithParamInterface<LineCase> {};

// The line end is added without a look at the text: an empty text leaves the two bytes CR LF, and
// a text that already ends in LF leaves LF CR LF. The file is read while the log is open, so a
// line must have reached it by the time LogMessage returns.
TEST_P(LogLineBytes, AppendsTheTextAndCrLfAndNothingElse) {
    ASSERT_EQ(OpenLog(1), 1u);
    EXPECT_EQ(LogMessage(GetParam().text), 1u);
    EXPECT_EQ(testsupport::ReadFileText(LogPath()), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Lines, LogLineBytes,
                         testing::Values(LineCase{"KTXVR: Create Hidden Window.", "KTXVR: Create Hidden Window.\r\n"},
                                         LineCase{"", "\r\n"},
                                         LineCase{"KTXVR: Unable to get EEPROM information\n",
                                                  "KTXVR: Unable to get EEPROM information\n\r\n"}),
    ([](const testing::TestParamInfo<LineCase>& info) { return testsupport::CaseName({info.param.text}); }));

// 28 characters of text and the two of CR LF make the 30.
TEST_F(LogFile, TheCreateHiddenWindowLineIsThirtyBytes) {
    ASSERT_EQ(OpenLog(1), 1u);
    LogMessage("KTXVR: Create Hidden Window.");
    EXPECT_EQ(testsupport::ReadFileText(LogPath()).size(), 30u);
}

TEST_F(LogFile, OffMeansNoFileAndEveryLineSucceeds) {
    EXPECT_EQ(OpenLog(0), 0u);
    EXPECT_EQ(gAgentState.logFile, nullptr);
    // The result is 1 although nothing is written, so a caller can't learn from it whether the
    // line was kept.
    EXPECT_EQ(LogMessage("KTXVR: Create Hidden Window."), 1u);
    EXPECT_EQ(CloseLog(gAgentState.logEnabled), 1u);
    EXPECT_FALSE(std::ifstream(LogPath()).good());
}

TEST_F(LogFile, LinesBeforeOpeningAndAfterClosingAreDropped) {
    // A line that comes before the open is not held back for later: the file read below starts
    // with "during".
    EXPECT_EQ(LogMessage("before"), 1u);
    ASSERT_EQ(OpenLog(1), 1u);
    LogMessage("during");
    CloseLog(gAgentState.logEnabled);
    EXPECT_EQ(LogMessage("after"), 1u);
    EXPECT_EQ(testsupport::ReadFileText(LogPath()), "during\r\n");
}

TEST_F(LogFile, ReopeningTruncatesTheEarlierRun) {
    ASSERT_EQ(OpenLog(1), 1u);
    LogMessage("first run");
    CloseLog(gAgentState.logEnabled);
    ASSERT_EQ(OpenLog(1), 1u);
    // Read before any line is written, so it is the open that empties the file and not the first
    // write.
    EXPECT_EQ(testsupport::ReadFileText(LogPath()), "");
    LogMessage("second run");
    EXPECT_EQ(testsupport::ReadFileText(LogPath()), "second run\r\n");
}

TEST_F(LogFile, CloseWithZeroLeavesTheFileOpen) {
    ASSERT_EQ(OpenLog(1), 1u);
    // The argument decides, not the state: with 0 the call reports success and leaves both the
    // handle and logEnabled as they were.
    EXPECT_EQ(CloseLog(0), 1u);
    EXPECT_EQ(gAgentState.logEnabled, 1u);
    LogMessage("still open");
    EXPECT_EQ(testsupport::ReadFileText(LogPath()), "still open\r\n");
}

// The system directory refuses the file: logging stays off and the invalid
// handle the open left behind is never closed.
class RefusingFiles : public platform::FileApi {
public:
    explicit RefusingFiles(platform::FileApi& inner) : inner_(inner) {}
    int closes = 0;
    // The one call passed on, so that a directory for the log's path is still found and the
    // failure comes from CreateFile alone.
    uint32_t GetSystemDirectory(char* buffer, uint32_t size) override { return inner_.GetSystemDirectory(buffer, size); }
    platform::Handle CreateFile(const char*, uint32_t, uint32_t, uint32_t, uint32_t) override {
        return platform::InvalidHandle();
    }
    uint32_t GetFileSize(platform::Handle) override { return platform::INVALID_FILE_SIZE; }
    int GetFileTime(platform::Handle, uint64_t*) override { return 0; }
    int ReadFile(platform::Handle, void*, uint32_t, uint32_t*) override { return 0; }
    int WriteFile(platform::Handle, const void*, uint32_t, uint32_t*) override { return 0; }
    int FlushFileBuffers(platform::Handle) override { return 0; }
    int MoveFileReplace(const char*, const char*) override { return 0; }
    int DeleteFile(const char*) override { return 0; }
    int CloseHandle(platform::Handle) override {
        ++closes;
        return 0;
    }

private:
    platform::FileApi& inner_;
};

TEST_F(LogFile, AFailedOpenLeavesLoggingOffAndNothingToClose) {
    RefusingFiles files(*host.facilities().files);
    host.facilities().files = &files;
    // Installed after the pointer is changed and before OpenLog, which must meet the refusing
    // files.
    host.Install();
    EXPECT_EQ(OpenLog(1), 0u);
    EXPECT_EQ(gAgentState.logEnabled, 0u);
    // After a failed open the handle is the invalid one, not the null of a log that is off, so a
    // null check alone does not tell an open log.
    EXPECT_EQ(gAgentState.logFile, platform::InvalidHandle());
    EXPECT_EQ(LogMessage("lost"), 1u);
    CloseLog(gAgentState.logEnabled);
    EXPECT_EQ(files.closes, 0);
}

}  // namespace
