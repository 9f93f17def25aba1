// A test platform for the file tests: a fresh state folder as the system
// directory, the log switched on into it, and file faults at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/file_faults.h"
#include "tests/support/test_platform.h"

namespace image_test {

class AgentFilesTest : public ::testing::Test {
protected:
    static constexpr const char* SETTINGS_KEY = "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0";

    AgentFilesTest();
    ~AgentFilesTest() override;

    // A file of the system directory ("<state folder>/HVData.bin"): on the
    // twin the agent's log lines name it so too.
    std::string HostPath(const std::string& fileName) const { return host_.StatePath(fileName); }

    // The lines logged since the fixture started (or since ClearLog).
    std::vector<std::string> LogLines() const;
    void ClearLog();

    // Names in the state folder, sorted, without the log and the value store.
    std::vector<std::string> FolderEntries() const;

    testsupport::TestPlatform host_;
    testsupport::FaultyFiles files_;
};

using testsupport::FileExists;
// The file's inode, to tell a file left alone from one replaced.
uint64_t FileIdentity(const std::string& path);

}  // namespace image_test
