/*
 * Gives a test its own value store and a cleared gAgentState to run the agent against. StoreText
 * wraps value lines as registry text; StartWithStore closes what the last start opened, writes the
 * text, then opens the settings key and the policy key into gAgentState. That state belongs to the
 * whole process, so two fixtures alive at once would clear each other's handles. Every start also
 * closes the log, so StartLog has to come after UseStore, LoadStore or Restart.
 */
#include "tests/settings/agent_fixture.h"

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/agent_state.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace settingstest {

namespace {
void ClearAgentState() { std::memset(&gAgentState, 0, sizeof(gAgentState)); }

// The handles are held in gAgentState, so they are closed before it is zeroed; afterwards nothing
// could reach them.
void CloseAgentHandles() {
    CloseLog(gAgentState.logEnabled);
    if (gAgentState.settingsKey != nullptr) platform::Registry().CloseKey(gAgentState.settingsKey);
    if (gAgentState.policyKey != nullptr) platform::Registry().CloseKey(gAgentState.policyKey);
    ClearAgentState();
}
}  // namespace

std::string StoreText(const std::string& valueLines) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\";
    text += SETTINGS_KEY_PATH;
    text += "]\r\n" + valueLines + "\r\n";
    return text;
}

AgentFixture::AgentFixture(const platform::SystemTime& start) : host(start), ownFacilities_(host.facilities()) {
    ClearAgentState();
}

AgentFixture::~AgentFixture() {
    // A test's wrappers are gone by now: close with the host's own facilities.
    host.facilities() = ownFacilities_;
    host.Install();
    CloseAgentHandles();
}

void AgentFixture::UseStore(const std::string& valueLines) { StartWithStore(StoreText(valueLines)); }

// The argument is read before StartWithStore closes the old keys, so the new start gets the file
// as it was at the call.
void AgentFixture::Restart() { StartWithStore(host.ReadStore()); }

void AgentFixture::StartWithStore(const std::string& storeText) {
    CloseAgentHandles();
    host.WriteStore(storeText);
    // Taken again at each start, so a test puts its wrappers in afterwards; otherwise the
    // destructor would bring back a pointer to a wrapper already destroyed.
    ownFacilities_ = host.facilities();
    platform::RegKey key = nullptr;
    long result = platform::Registry().CreateKey(platform::HkeyLocalMachine(), SETTINGS_KEY_PATH,
                                                 "HALVA_VR_REG_KEY_CLASS", platform::REG_OPTION_NON_VOLATILE,
                                                 platform::KEY_ALL_ACCESS, &key);
    // A failed ASSERT leaves this function only: the caller goes on, with settingsKey still null
    // from the clearing.
    ASSERT_EQ(result, platform::ERROR_SUCCESS);
    ASSERT_NE(key, nullptr);
    gAgentState.settingsKey = key;
    OpenPolicyKey();
}

void AgentFixture::LoadStore(const std::string& valueLines) {
    UseStore(valueLines);
    ASSERT_EQ(LoadSettings(), 1u);
}

void AgentFixture::StartLog() { ASSERT_EQ(OpenLog(1), 1u); }

std::vector<std::string> AgentFixture::LogLines() const {
    std::string text = testsupport::ReadFileText(host.StatePath("Vireon.log"));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    // start stands just past the last CR LF. "a\r\nb\r\n" gives two lines and start 6, the size;
    // "a\r\nb" gives one line and start 3 of 4, which fails here. An empty log passes with no
    // lines.
    EXPECT_EQ(start, text.size()) << "the log ends in the middle of a line";
    return lines;
}

std::string AgentFixture::StoredLine(const std::string& name) const {
    std::istringstream store(host.ReadStore());
    // The closing quote and the equals sign keep a name from matching a longer one that begins
    // with it. The first match in the file is returned, whichever section it is in.
    std::string prefix = "\"" + name + "\"=";
    for (std::string line; std::getline(store, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return "";
}

void AgentFixture::CreateBackupFile() { testsupport::WriteFileText(host.StatePath("HVData.bin"), "backup"); }

}  // namespace settingstest
