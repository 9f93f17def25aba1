// The agent's settings key on the twin's value store, with the process-wide
// state cleared around each use and the log readable from the state folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/types.h"
#include "tests/support/test_platform.h"

namespace settingstest {

inline constexpr const char* SETTINGS_KEY_PATH = "SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0";

// 2003-03-17 03:00:00.000 as FILETIME: the pass the defaults plan from the
// default start, stored as "hex:00,b8,73,4c,31,ec,c2,01".
inline constexpr uint64_t MARCH_17_0300 = 126923436000000000ull;

// Registry export text holding valueLines (one value a line) under the
// settings key.
std::string StoreText(const std::string& valueLines);

using testsupport::LocalTime;

class AgentFixture {
public:
    explicit AgentFixture(const platform::SystemTime& start = testsupport::TestPlatform::DefaultStart());
    ~AgentFixture();
    AgentFixture(const AgentFixture&) = delete;
    AgentFixture& operator=(const AgentFixture&) = delete;

    // Replaces the value store with valueLines under the settings key, clears
    // the agent's state and opens the key into it, as a fresh start would.
    void UseStore(const std::string& valueLines);
    // A new start on the value store as it stands on the disk: the state
    // cleared and the key opened afresh.
    void Restart();
    // UseStore, then LoadSettings.
    void LoadStore(const std::string& valueLines);
    // Switches the log on into "<systemdir>\Vireon.log".
    void StartLog();
    // The lines of the log so far, without their CR LF.
    std::vector<std::string> LogLines() const;
    // The line of value name in registry.reg on the disk, "" when none.
    std::string StoredLine(const std::string& name) const;
    // Creates "<systemdir>\HVData.bin".
    void CreateBackupFile();

    testsupport::TestPlatform host;

private:
    void StartWithStore(const std::string& storeText);

    platform::Platform ownFacilities_;
};

}  // namespace settingstest
