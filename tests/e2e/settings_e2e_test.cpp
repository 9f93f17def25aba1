// vireon settings, set and unset as a user runs them: the value store in
// its UTF-16LE CRLF form changed without an editor, values checked against
// the settings' rules, and a running service's own saves keeping them.
#include <signal.h>

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"
#include "scenario.h"
#include "tests/support/case_name.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;

const std::string PELLIN = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0]";

struct SetCase {
    // Becomes the test's name through CaseName, so it must differ from case to case.
    const char* what;
    // The command comes first; the test puts --state-dir between it and the rest.
    std::vector<std::string> arguments;  // after "--state-dir DIR"
    int exitCode;
    std::string said;                 // in standard output (0) or standard error
    // Empty means that the store must be left as it was, which holds for the refused cases and for
    // an unset with nothing to remove.
    std::vector<std::string> stored;  // the value lines of the key afterwards, in order
};

class SetAndUnset : public testing::TestWithParam<SetCase> {};

// A folder enabled for a family D board with an interval stored already.
TEST_P(SetAndUnset, ChecksTheValueAndChangesOnlyIt) {
    const SetCase& c = GetParam();
    // 05265c00 is 86400000 ms, one day. With the HVEnable line the constructor puts first, the key
    // holds three values, whose order the cases check.
    Scenario board("D", "serial-a", {"\"VireonInterval\"=dword:05265c00", "\"HVIndex\"=dword:00000003"});
    std::vector<std::string> arguments = {c.arguments[0], "--state-dir", board.state()};
    arguments.insert(arguments.end(), c.arguments.begin() + 1, c.arguments.end());
    std::string before = board.store();
    Outcome outcome = RunVireon(arguments);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.out << outcome.err;
    EXPECT_THAT(c.exitCode == 0 ? outcome.out : outcome.err, HasSubstr(c.said)) << outcome.out << outcome.err;
    if (c.exitCode != 0) {
        EXPECT_EQ(outcome.out, "");
    }
    if (c.stored.empty()) {
        // Compared as whole text, not value by value, so even a rewrite in another order would
        // show.
        EXPECT_EQ(board.store(), before);
        return;
    }
    std::string expected = "Windows Registry Editor Version 5.00\n\n" + PELLIN + "\n";
    for (const std::string& line : c.stored) expected += line + "\n";
    std::string text = board.store();
    // The CRs go, so the expected text can be put together with plain line feeds; the CRLF form is
    // checked on the raw bytes below.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    EXPECT_EQ(text, expected + "\n");
    // The file stays in regedit's form: UTF-16LE with its mark and CRLF.
    std::string bytes = testsupport::ReadFileText(board.state() + "/registry.reg");
    // The length 4 is given because the literal holds a zero byte, at which it would otherwise
    // end. The bytes are FF FE, the UTF-16LE mark, and W as 57 00.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFEW\0", 4));
    EXPECT_NE(bytes.find(std::string("\r\0\n\0", 4)), std::string::npos);
}

// The store as the test prepares it is ENABLE, INTERVAL, INDEX in this order. A changed value
// keeps its place, a new one goes to the end, and a removed one leaves no gap.
const std::string ENABLE = "\"HVEnable\"=dword:00000001";
const std::string INTERVAL = "\"VireonInterval\"=dword:05265c00";
const std::string INDEX = "\"HVIndex\"=dword:00000003";

// 2d is 2 * 86400000 = 172800000 ms, stored as 0a4cb800; 0x10 is read as hexadecimal, so 16 bits.
// 50d would be 4320000000 ms, over the 4294967295 that a DWORD holds, and 9 ms lies just under the
// lowest timer of 10. Names are matched without regard to letter case but stored and reported in
// the agent's own spelling. The refused cases exit with 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetAndUnset,
    testing::Values(
        SetCase{"an interval in days replaces the one stored, in its place",
                {"set", "VireonInterval", "2d"},
                0,
                "VireonInterval = 172800000 ms (2 days) under HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\"
                "Pellin\\Device0",
                {ENABLE, "\"VireonInterval\"=dword:0a4cb800", INDEX}},
        SetCase{"a name in other letter case is stored as the agent's",
                {"set", "vireonlostbitsalarm", "0x10"},
                0,
                "a pass that loses more than 16 bits is reported as a failing flash",
                {ENABLE, INTERVAL, INDEX, "\"VireonLostBitsAlarm\"=dword:00000010"}},
        SetCase{"a start time is text",
                {"set", "VireonStartTime", "none"},
                0,
                "VireonStartTime = None",
                {ENABLE, INTERVAL, INDEX, "\"VireonStartTime\"=\"None\""}},
        SetCase{"unset removes the value and names the default",
                {"unset", "VireonInterval"},
                0,
                "VireonInterval removed under HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0 "
                "in ",
                {ENABLE, INDEX}},
        SetCase{"unset of a value not there writes nothing",
                {"unset", "VireonPageTimer"},
                0,
                "VireonPageTimer was not set",
                {}},
        SetCase{"an unknown name", {"set", "VireonIntervall", "1d"}, 2, "unknown setting 'VireonIntervall': expected HVEnable, VireonInterval", {}},
        SetCase{"the agent's progress", {"set", "HVIndex", "0"}, 2, "HVIndex is the agent's own progress", {}},
        SetCase{"the agent's progress, unset", {"unset", "hvnextrefresh"}, 2, "HVNextRefresh is the agent's own progress", {}},
        SetCase{"a timer below the shortest a Windows timer keeps",
                {"set", "VireonSectorTimer", "9"},
                2,
                "'9' is not a value of VireonSectorTimer: expected 10 to 2147483647 ms",
                {}},
        SetCase{"an interval past 32 bits", {"set", "VireonInterval", "50d"}, 2, "'50d' is not a value of VireonInterval", {}},
        SetCase{"a flag of 2", {"set", "HVEnable", "2"}, 2, "expected 0 or 1", {}},
        SetCase{"an hour of 24", {"set", "VireonStartTime", "24:00:00"}, 2, "expected a time of day HH:MM:SS", {}},
        SetCase{"a time without seconds", {"set", "VireonStartTime", "03:00"}, 2, "expected a time of day HH:MM:SS", {}},
        SetCase{"no value", {"set", "HVEnable"}, 2, "set needs NAME VALUE", {}},
        SetCase{"a third operand", {"set", "HVEnable", "1", "2"}, 2, "NAME VALUE, given once", {}},
        SetCase{"unset of two", {"unset", "HVEnable", "HVSettings"}, 2, "unexpected argument 'HVSettings': expected one NAME", {}}),
    [](const testing::TestParamInfo<SetCase>& info) { return testsupport::CaseName({info.param.what}); });

// Which key set writes under: the board's with --board, else the agent's
// latest start's (the running test below), else the store's only key, else
// the standard one.
TEST(SettingsCommand, SetChoosesTheKeyTheAgentWillRead) {
    struct KeyCase {
        const char* what;
        std::string store;               // the store's text before, empty: none
        std::vector<std::string> extra;  // options after the state folder
        std::string key;                 // under HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services
        std::string why;
    };
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    const std::string services = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
    // With two keys and no recorded start nothing tells which one counts, so set falls back to the
    // standard key and adds it to the store as a third. A B0 board gives Nerel by default, yet
    // with --os-version 4.0 the standard key again, so the chip alone does not decide.
    for (const KeyCase& c : {
             KeyCase{"an empty folder", "", {}, "ktx64", "the standard key: no start recorded"},
             KeyCase{"one key", header + services + "Ostrav\\Device0]\r\n\"HVEnable\"=dword:00000001\r\n", {}, "Ostrav",
                     "the only key in the store"},
             KeyCase{"two keys and no start",
                     header + services + "Ostrav\\Device0]\r\n\"HVEnable\"=dword:00000001\r\n\r\n" + services +
                         "Nerel\\Device0]\r\n\"HVEnable\"=dword:00000001\r\n",
                     {}, "ktx64", "the standard key"},
             KeyCase{"a board of family B", "", {"--board", "{board}"}, "Nerel", "the key the agent reads with the board"},
             KeyCase{"a board on NT 4", "", {"--board", "{board}", "--os-version", "4.0"}, "ktx64",
                     "the key the agent reads with the board"},
         }) {
        TempFolder folder;
        std::string state = folder / "state";
        // set does not make a missing state folder but exits with 3, as the next test checks, so
        // it has to be there first.
        std::filesystem::create_directory(state);
        if (!c.store.empty()) testsupport::WriteFileText(state + "/registry.reg", c.store);
        // Made for each case, used only by those with --board: a board file beside the state
        // folder must not sway the others.
        ASSERT_EQ(RunVireon({"board", "create", folder / "board.txt", "--chip", "B0"}).exitCode, 0);
        std::vector<std::string> arguments = {"set", "VireonLostBitsAlarm", "3", "--state-dir", state};
        for (const std::string& option : c.extra) arguments.push_back(option == "{board}" ? folder / "board.txt" : option);
        Outcome outcome = RunVireon(arguments);
        EXPECT_EQ(outcome.exitCode, 0) << c.what << outcome.err;
        EXPECT_THAT(outcome.out, HasSubstr("CurrentControlSet\\Services\\" + c.key + "\\Device0 in " + state +
                                           "/registry.reg (" + c.why))
            << c.what;
        std::string text = testsupport::ReadStoreText(state + "/registry.reg");
        size_t section = text.find("Services\\" + c.key + "\\Device0]");
        ASSERT_NE(section, std::string::npos) << c.what << text;
        // Bounds the search to the chosen key's own section, up to the next header, so the value
        // under another key would not pass. In the last section next is npos, and substr takes the
        // rest of the text.
        size_t next = text.find("[", section);
        EXPECT_NE(text.substr(section, next - section).find("\"VireonLostBitsAlarm\"=dword:00000003"), std::string::npos)
            << c.what << text;
    }
}

TEST(SettingsCommand, NoStateFolderIsExitStatusThreeAndMakesNothing) {
    TempFolder parent;
    for (std::vector<std::string> arguments : {std::vector<std::string>{"settings"}, {"set", "HVEnable", "1"}, {"unset", "HVEnable"}}) {
        arguments.insert(arguments.end(), {"--state-dir", parent / "none"});
        Outcome outcome = RunVireon(arguments);
        EXPECT_EQ(outcome.exitCode, 3) << arguments[0] << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr("no state folder " + (parent / "none")));
        // Neither set nor unset may create the folder: a mistyped path would otherwise get a store
        // of its own and the command would seem to have worked.
        EXPECT_FALSE(std::filesystem::exists(parent / "none"));
    }
}

// The listing takes each value as the agent reads it: a stored value of a
// type the agent passes over is the default, with a line saying why.
TEST(SettingsCommand, ListsTheValueTheAgentTakesAndWhereItComesFrom) {
    // 00000032 is 50 ms. HVIndex is stored as text here, where the agent wants a DWORD, so the
    // listing must show 0, its default, and not 7.
    Scenario board("D", "serial-a",
                   {"\"VireonPageTimer\"=dword:00000032", "\"HVIndex\"=\"7\"", "\"VireonStartTime\"=\"04:30:00\""});
    Outcome listed = RunVireon({"settings", "--state-dir", board.state()});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::vector<std::string> lines = Lines(listed.out);
    // The space after the name keeps a longer name with the same beginning from matching. A
    // missing row gives an empty string, which the loop must refuse before it calls substr(21), as
    // that throws on a shorter text.
    auto row = [&lines](const std::string& name) {
        for (const std::string& line : lines) {
            if (line.rfind(name + " ", 0) == 0) return line;
        }
        return std::string();
    };
    EXPECT_THAT(lines.front(), HasSubstr("settings of HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0"));
    struct Row {
        std::string name, value, source;
    };
    for (const Row& expected : {Row{"HVEnable", "1", "stored"}, Row{"VireonPageTimer", "50 ms", "stored"},
                                Row{"VireonSectorTimer", "60000 ms (1 minute)", "default"},
                                Row{"VireonStartTime", "04:30:00", "stored"}, Row{"HVIndex", "0", "default"},
                                Row{"VireonLostBitsAlarm", "64", "default"}}) {
        std::string line = row(expected.name);
        ASSERT_FALSE(line.empty()) << expected.name << "\n" << listed.out;
        // The value's column starts at 21 and the source's at 49. The space after the expected
        // text ends the cell, so 640 would not pass for 64.
        EXPECT_THAT(line.substr(21), testing::StartsWith(expected.value + " ")) << line;
        EXPECT_THAT(line.substr(49), testing::StartsWith(expected.source + " ")) << line;
    }
    // Two bytes: the 7 and its closing zero.
    EXPECT_THAT(listed.out, HasSubstr("  ! HVIndex stored as REG_SZ of 2 bytes, which the agent reads as missing"));

    Outcome json = RunVireon({"settings", "--state-dir", board.state(), "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // Numbers stand bare in the JSON and times of day in quotes. settable tells a user's setting
    // from the agent's own progress, which set refuses, and note gives the reason the listing
    // prints after the exclamation mark, or null.
    EXPECT_THAT(json.out, HasSubstr("{\"name\": \"VireonStartTime\", \"value\": \"04:30:00\", \"source\": \"stored\", "
                                    "\"default\": \"03:00:00\", \"range\": \"HH:MM:SS or None\", \"settable\": true, "
                                    "\"note\": null}"));
    EXPECT_THAT(json.out, HasSubstr("{\"name\": \"HVIndex\", \"value\": 0, \"source\": \"default\", \"default\": 0, "
                                    "\"range\": \"written by the agent\", \"settable\": false, \"note\": \"stored as "
                                    "REG_SZ of 2 bytes, which the agent reads as missing\"}"));
}

// Group Policy's values win over the settings key's where they have the
// setting's type: the listing names the source, and set, which writes only
// the settings key, says that the policy's value stays in force.
TEST(SettingsCommand, APolicyValueOfTheSettingsTypeWins) {
    // One store with or without a policy key, and what settings, set and unset are to say about
    // it. The marks {board} and {store} in the expected texts stand for paths made at run time.
    struct PolicyCase {
        const char* what;
        std::vector<std::string> policy;  // the policy key's value lines; empty: no policy key
        std::string value, source;        // VireonInterval's row
        std::string jsonSource;
        std::string note;                 // a line of the listing beside the rows, empty: none
        std::string afterSet;             // in set's output
        std::string afterUnset;           // in unset's output
    };
    const std::string policyKey = "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon]";
    // The settings key starts with 2 days in each case. Under a policy of one day the agent's
    // value is 86400000 ms throughout, so both commands add that the policy wins. A policy value
    // of type REG_SZ, 8 digits and a closing zero making 9 bytes, is passed over, and the texts
    // for set and unset are then the same as with no policy key.
    for (const PolicyCase& c : {
             PolicyCase{"a policy value wins", {"\"VireonInterval\"=dword:05265c00"}, "86400000 ms (1 day)", "policy",
                        "policy", "policy key HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon: its values of a setting's "
                                  "type win over the stored ones",
                        "(the key the agent reads with the board " "{board}; was 86400000 ms (1 day), from the policy)\n"
                        "vireon: the policy key HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon sets VireonInterval = "
                        "86400000 ms (1 day), which wins: the agent takes that value, not the one under the settings key\n",
                        "Device0 in {store} (the key the agent reads with the board {board})\nvireon: the policy key "
                        "HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon sets VireonInterval = 86400000 ms (1 day), which wins"},
             PolicyCase{"a policy value of another type is ignored", {"\"VireonInterval\"=\"86400000\""},
                        "172800000 ms (2 days)", "stored", "stored",
                        "  ! VireonInterval under the policy key as REG_SZ of 9 bytes, which the agent ignores",
                        "was 172800000 ms (2 days), stored)\nvireon: a full pass every 3 days",
                        "the agent takes its default 604800000 ms (7 days)\nvireon: a full pass every 7 days"},
             PolicyCase{"no policy key", {}, "172800000 ms (2 days)", "stored", "stored",
                        "policy key HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon: none",
                        "was 172800000 ms (2 days), stored)\nvireon: a full pass every 3 days",
                        "the agent takes its default 604800000 ms (7 days)\nvireon: a full pass every 7 days"},
         }) {
        std::vector<std::string> values = {"\"VireonInterval\"=dword:0a4cb800"};
        if (!c.policy.empty()) {
            // The constructor writes its values as lines one after another, so an empty line and a
            // header among them end the settings key and open the policy key.
            values.insert(values.end(), {"", policyKey});
            values.insert(values.end(), c.policy.begin(), c.policy.end());
        }
        Scenario board("D", "serial-a", values);
        // Two keys in the store: the board says which one the agent reads.
        std::vector<std::string> where = {"--state-dir", board.state(), "--board", board.boardFile()};
        auto run = [&where](std::vector<std::string> arguments) {
            arguments.insert(arguments.end(), where.begin(), where.end());
            return RunVireon(arguments);
        };
        Outcome listed = run({"settings"});
        ASSERT_EQ(listed.exitCode, 0) << c.what << listed.err;
        std::string row;
        for (const std::string& line : Lines(listed.out)) {
            if (line.rfind("VireonInterval ", 0) == 0) row = line;
        }
        ASSERT_FALSE(row.empty()) << c.what << listed.out;
        EXPECT_THAT(row.substr(21), testing::StartsWith(c.value + " ")) << c.what << row;
        EXPECT_THAT(row.substr(49), testing::StartsWith(c.source + " ")) << c.what << row;
        EXPECT_THAT(listed.out, HasSubstr("\n" + c.note + "\n")) << c.what << listed.out;

        Outcome json = run({"settings", "--json"});
        ASSERT_EQ(json.exitCode, 0) << c.what << json.err;
        EXPECT_THAT(json.out, HasSubstr(std::string("\"policyKeyExists\": ") + (c.policy.empty() ? "false" : "true")))
            << c.what;
        // JSON gives the milliseconds alone, without the unit and the days: 86400000 where the
        // policy wins, else the stored 172800000.
        EXPECT_THAT(json.out, HasSubstr("{\"name\": \"VireonInterval\", \"value\": " +
                                        std::to_string(c.source == "policy" ? 86400000 : 172800000) +
                                        ", \"source\": \"" + c.jsonSource + "\""))
            << c.what << json.out;

        // Puts the real paths in for the marks. Only the first of each mark is replaced, which is
        // enough as no expected text repeats one.
        auto filled = [&board](std::string said) {
            for (const auto& [mark, text] : {std::pair<std::string, std::string>{"{board}", board.boardFile()},
                                             {"{store}", board.state() + "/registry.reg"}}) {
                size_t at = said.find(mark);
                if (at != std::string::npos) said.replace(at, mark.size(), text);
            }
            return said;
        };
        // The order matters: set reports the value in force before it, so the 2 days must still be
        // stored, and unset then removes the 3 days, 3 * 86400000 = 259200000 ms, written here.
        Outcome set = run({"set", "VireonInterval", "3d"});
        ASSERT_EQ(set.exitCode, 0) << c.what << set.err;
        EXPECT_THAT(set.out, HasSubstr(filled(c.afterSet))) << c.what;
        // Only the settings key is written; the policy key keeps its value.
        EXPECT_EQ(StoreDwords(board.state(), "D")["VireonInterval"], 259200000u) << c.what;
        for (const std::string& line : c.policy) {
            std::string store = board.store();
            size_t section = store.find(policyKey);
            ASSERT_NE(section, std::string::npos) << c.what << store;
            EXPECT_NE(store.find(line, section), std::string::npos) << c.what << store;
        }
        Outcome unset = run({"unset", "VireonInterval"});
        ASSERT_EQ(unset.exitCode, 0) << c.what << unset.err;
        EXPECT_THAT(unset.out, HasSubstr(filled(c.afterUnset))) << c.what;
        // Counted and not read with [], which would turn a missing value into 0.
        EXPECT_EQ(StoreDwords(board.state(), "D").count("VireonInterval"), 0u) << c.what;
    }
}

// Values set while the service refreshes, on the real clock: its saves of
// HVIndex after every page keep them, and the line says when it reads them.
TEST(SettingsCommand, ValuesSetWhileTheServiceRunsAreKeptByItsSaves) {
    // A page timer of 50 ms lets the service get through several pages on the real clock within
    // the waits below.
    Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000", "\"VireonPageTimer\"=dword:00000032"});
    Process service(board.ServiceArguments("", ""));
    // The first page shows that the agent is past its start, so the changes below reach a store it
    // is already using.
    ASSERT_TRUE(service.WaitForError("KTXVR: Refresh page #", seconds(60)));
    Outcome alarm = RunVireon({"set", "VireonLostBitsAlarm", "7", "--state-dir", board.state()});
    EXPECT_EQ(alarm.exitCode, 0) << alarm.err;
    EXPECT_THAT(alarm.out, HasSubstr("the agent reads it at the end of each pass\n"));
    // 12h is 43200000 ms, stored as 02932e00. No --board is given: the key comes from the start
    // the running agent has recorded.
    Outcome interval = RunVireon({"set", "VireonInterval", "12h", "--state-dir", board.state()});
    EXPECT_EQ(interval.exitCode, 0) << interval.err;
    EXPECT_THAT(interval.out, HasSubstr("(the key of the agent's latest start; was 604800000 ms (7 days), by default)"));
    EXPECT_THAT(interval.out, HasSubstr("the agent running now keeps what it read until it is restarted"));
    Outcome unset = RunVireon({"unset", "VireonPageTimer", "--state-dir", board.state()});
    EXPECT_EQ(unset.exitCode, 0) << unset.err;
    // Two more pages, each saved after the changes.
    uint32_t index = StoreDwords(board.state(), "A0")["HVIndex"];
    char step[32];
    // The log pads the number to three digits, and the space after it ends the number: an index of
    // 5 waits for "#007 ".
    std::snprintf(step, sizeof(step), "KTXVR: Refresh page #%03u ", index + 2);
    EXPECT_TRUE(service.WaitForError(step, seconds(60)));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Finish(seconds(20)).exitCode, 0);
    // Shows that the service did save HVIndex after the changes; otherwise the values could be
    // there merely because nothing had been written since.
    EXPECT_GE(StoreDwords(board.state(), "A0")["HVIndex"], index + 2);
    std::string store = board.store();
    EXPECT_THAT(store, HasSubstr("\"VireonLostBitsAlarm\"=dword:00000007"));
    EXPECT_THAT(store, HasSubstr("\"VireonInterval\"=dword:02932e00"));
    // A save made from the values read at the start would bring the removed timer back, as it
    // would drop the two set above.
    EXPECT_THAT(store, Not(HasSubstr("VireonPageTimer")));
}

}  // namespace
}  // namespace e2e
