// A clean agent on the test platform: the process-wide records cleared, the
// log switched on into the state folder, the system version scripted.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_state.h"
#include "agent/service.h"
#include "agent/startup.h"
#include "tests/agent/agent_doubles.h"
#include "tests/support/test_platform.h"

namespace agent_test {

class AgentFixture : public testing::Test {
protected:
    AgentFixture() : time(host.clock()) {
        gAgentState = AgentState{};
        serviceStatus = platform::ServiceStatus{};
        statusHandle = nullptr;
        workerThread = nullptr;
        workerRunning = 0;
        stopSent = 0;
        primaryDisplayName[0] = 0;
        host.facilities().system = &system;
        absent = sim::Board::Absent();
        PlugBoard(*absent);
    }

    // The host receives the addresses of the board's parts, so the board must stay alive while it
    // is plugged in.
    void PlugBoard(sim::Board& board) {
        host.PlugBoard(&board.Display(), &board.Memory(), &board.Ports());
    }

    std::string LogText() const { return testsupport::ReadFileText(host.StatePath("Vireon.log")); }
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::string text = LogText();
        size_t start = 0;
        // A line counts only once its CRLF is there: "a\r\nb" yields just "a".
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

    testsupport::TestPlatform host;
    ScriptedSystem system;
    ClockTime time;
    std::unique_ptr<sim::Board> absent;
};

}  // namespace agent_test
