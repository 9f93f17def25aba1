// The events a fleet filters on, as three places give them: the message
// table compiled into vireon.exe (platform/win32/vireon_events.mc), the table
// of docs/windows.md, and the agent's own ids and levels; the README's
// outcome table names the same ids, and the status program's exit status
// follows the outcomes' kinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "settings/flash_health.h"
#include "settings/outcomes.h"
#include "status/status.h"
#include "tests/support/test_platform.h"

namespace {

// A file that cannot be opened gives an empty string and no error, so the tables built from it are
// empty too. Binary mode keeps any carriage returns, which MessageTable() strips itself.
std::string SourceFile(const std::string& relative) {
    std::ifstream in(std::string(VIREON_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The common form in which the agent's events and the docs rows are compared. The text stays empty
// for the agent's events, whose wording is in the message table.
struct Event {
    std::string level;
    std::string name;
    std::string text;  // the message's body as the event viewer builds it
};

const char* LevelWord(uint16_t type) {
    if (type == platform::EVENTLOG_ERROR_TYPE) return "Error";
    if (type == platform::EVENTLOG_WARNING_TYPE) return "Warning";
    // Any type other than error and warning ends up here.
    return "Information";
}

// What the agent reports: every id with its level and name.
std::map<uint32_t, Event> AgentEvents() {
    std::map<uint32_t, Event> events;
    for (const OutcomeFacts& facts : AllStartOutcomes()) {
        // OUTCOME_NONE stands for no outcome, so it is left out and no message or row is asked for
        // it.
        if (facts.code == OUTCOME_NONE) continue;
        events[StartOutcomeEventId(facts.code)] = {LevelWord(facts.eventType), facts.name, ""};
    }
    // This event and the last three have their level and name written out here, while the outcomes
    // and restore results get theirs from the agent's functions. A change to one of the four has
    // to be made here as well as in the docs.
    events[EVENT_PASS_COMPLETED] = {"Information", "pass-completed", ""};
    for (uint32_t result : {RESTORE_WRITTEN, RESTORE_NO_BACKUP, RESTORE_WRITE_FAILED}) {
        events[RestoreEventId(result)] = {LevelWord(RestoreEventType(result)),
                                          std::string("restore-") + RestoreResultName(result), ""};
    }
    events[EVENT_MARK_SET_ASIDE] = {"Warning", "mark-set-aside", ""};
    events[EVENT_LOST_BITS] = {"Warning", "lost-bits", ""};
    events[EVENT_FORGED_MESSAGES] = {"Warning", "forged-messages", ""};
    return events;
}

// MessageId=N ... Language=English, the body, a line of "." alone.
std::map<uint32_t, std::string> MessageTable() {
    // A small state machine: outside a body it looks for the id and then the language line, inside
    // one it collects lines until the closing dot. A body without its dot is not stored.
    std::map<uint32_t, std::string> messages;
    std::istringstream in(SourceFile("platform/win32/vireon_events.mc"));
    std::string line;
    uint32_t id = 0;
    bool inBody = false;
    std::string body;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (inBody) {
            if (line == ".") {
                messages[id] = body;
                inBody = false;
            } else {
                body += (body.empty() ? "" : "\n") + line;
            }
        } else if (line.rfind("MessageId=", 0) == 0) {
            // The 10 is the length of "MessageId=". The id is kept until the body that follows has
            // been stored under it.
            id = static_cast<uint32_t>(std::stoul(line.substr(10)));
        } else if (line.rfind("Language=", 0) == 0) {
            inBody = true;
            body.clear();
        }
    }
    return messages;
}

// | id | level | `name` | text | action |
std::map<uint32_t, Event> DocsTable() {
    std::map<uint32_t, Event> rows;
    std::istringstream in(SourceFile("docs/windows.md"));
    // The first cell must be a number, so the heading and the dashed line under it do not match.
    // The text cell is greedy: if the cells hold a further separator, the last one divides text
    // from action.
    const std::regex row(R"(^\| (\d+) \| (\w+) \| `([a-z-]+)` \| (.+) \| (.+) \|$)");
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, match, row)) continue;
        // Puts the row back into the form of a message body, so that the two can be compared as
        // strings: text T and action A give "T%nAction: A%n%1". In a message file %n is a line
        // break and %1 the first inserted string.
        rows[static_cast<uint32_t>(std::stoul(match[1]))] = {match[2], match[3],
                                                             match[4].str() + "%nAction: " + match[5].str() + "%n%1"};
    }
    return rows;
}

TEST(EventCatalogue, TheMessageTableHasATextForEveryIdTheAgentReportsAndNoOther) {
    std::map<uint32_t, Event> agent = AgentEvents();
    std::map<uint32_t, std::string> messages = MessageTable();
    // Without this an unreadable file would be reported as a missing message for the first id,
    // which hides the real cause.
    ASSERT_FALSE(messages.empty()) << "vireon_events.mc not read";
    for (const auto& [id, event] : agent) {
        // This has to stop the test: messages[id] on a missing id would add an empty entry to the
        // map.
        ASSERT_TRUE(messages.count(id)) << "no message " << id << " (" << event.name << ")";
        EXPECT_THAT(messages[id], testing::EndsWith("%n%1")) << id << ": the details go in last";
        EXPECT_THAT(messages[id], testing::HasSubstr("%nAction: ")) << id << ": says what to do";
    }
    // The other direction: a message whose id the agent does not have is an error too.
    for (const auto& [id, text] : messages) EXPECT_TRUE(agent.count(id)) << "message " << id << " is never reported";
}

TEST(EventCatalogue, TheDocsTableGivesEachIdItsLevelNameAndTheMessageText) {
    std::map<uint32_t, Event> agent = AgentEvents();
    std::map<uint32_t, std::string> messages = MessageTable();
    std::map<uint32_t, Event> docs = DocsTable();
    for (const auto& [id, event] : agent) {
        ASSERT_TRUE(docs.count(id)) << "docs/windows.md has no row for event " << id;
        EXPECT_EQ(docs[id].level, event.level) << id;
        EXPECT_EQ(docs[id].name, event.name) << id;
        // The texts must agree to the character, line breaks and closing marks included.
        EXPECT_EQ(docs[id].text, messages[id]) << id << ": the docs and the message table differ";
    }
    for (const auto& [id, row] : docs) EXPECT_TRUE(agent.count(id)) << "docs/windows.md lists event " << id;
}

TEST(EventCatalogue, TheReadmesOutcomeTableNamesEachOutcomesEvent) {
    std::istringstream in(SourceFile("README.md"));
    const std::regex row(R"(^\| (\d+) \| `([a-z-]+)` \| (\d+) \| .+ \|$)");
    std::map<uint32_t, std::pair<std::string, uint32_t>> readme;
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_match(line, match, row)) {
            // Keyed by the outcome's code, with its name and its event id as the pair. Cells after
            // the event id are not compared.
            readme[static_cast<uint32_t>(std::stoul(match[1]))] = {match[2], static_cast<uint32_t>(std::stoul(match[3]))};
        }
    }
    for (const OutcomeFacts& facts : AllStartOutcomes()) {
        if (facts.code == OUTCOME_NONE) continue;
        ASSERT_TRUE(readme.count(facts.code)) << "the README has no row for outcome " << facts.code;
        EXPECT_EQ(readme[facts.code].first, facts.name);
        EXPECT_EQ(readme[facts.code].second, StartOutcomeEventId(facts.code)) << facts.name;
    }
}

// The machine without a board of the maker, or switched off, is Information
// and "not applicable" (exit status 4) in status; no other outcome is.
class OutcomeStatus : public testing::TestWithParam<uint32_t> {
protected:
    testsupport::TestPlatform host;
};

TEST_P(OutcomeStatus, NotApplicableExactlyForTheQuietOutcomes) {
    const OutcomeFacts& facts = StartOutcomeFacts(GetParam());
    // The two outcomes are named here, apart from the kind in the facts table, so that a wrong
    // kind in the table fails instead of agreeing with itself.
    bool quiet = facts.code == OUTCOME_NO_BOARD || facts.code == OUTCOME_DISABLED;
    char outcome[16];
    std::snprintf(outcome, sizeof(outcome), "%08x", facts.code);
    // The store holds what a start with this outcome leaves behind. HVEnable is 0 for
    // OUTCOME_DISABLED and 1 for the rest, so that the setting and the recorded outcome do not
    // contradict each other.
    host.WriteStore(std::string("Windows Registry Editor Version 5.00\r\n\r\n") +
                    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0]\r\n" +
                    "\"HVEnable\"=dword:0000000" + (facts.code == OUTCOME_DISABLED ? "0" : "1") + "\r\n" +
                    "\"VireonLastStart\"=hex:80,e4,c2,6c,10,e7,c2,01\r\n\"VireonLastOutcome\"=dword:" + outcome + "\r\n");
    status::AgentStatus found = status::ReadAgentStatus(false);
    EXPECT_EQ(facts.kind == OutcomeKind::NotApplicable, quiet);
    // A two-way check: a quiet outcome must give this exit status, and any other outcome must not.
    // On failure the attention list is printed, as it may hold the reason.
    EXPECT_EQ(status::ExitCode(found) == status::EXIT_NOT_APPLICABLE, quiet) << testing::PrintToString(found.attention);
    EXPECT_THAT(status::FormatJson(found), testing::HasSubstr(std::string("\"applicable\": ") + (quiet ? "false" : "true")));
    if (quiet) {
        EXPECT_THAT(found.attention, testing::IsEmpty());
        EXPECT_EQ(facts.eventType, platform::EVENTLOG_INFORMATION_TYPE);
        EXPECT_THAT(status::FormatText(found), testing::StartsWith("Vireon status: not applicable\n"));
    }
}

// Range leaves out its end, hence the + 1 to take in OUTCOME_NO_BACKUP. It steps through the codes
// one by one, so each number between the two must be an outcome.
INSTANTIATE_TEST_SUITE_P(EveryOutcome, OutcomeStatus, testing::Range<uint32_t>(OUTCOME_REFRESH_STARTED, OUTCOME_NO_BACKUP + 1),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             std::string name = StartOutcomeFacts(info.param).name;
                             // gtest allows letters, digits and underscores in these names, so the
                             // dashes are replaced.
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

}  // namespace
