// vireon enable: HVEnable = 1 under the key the agent then reads, on each
// system and board, said with its reason; the store keeps its other values.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario.h"
#include "tests/support/case_name.h"

namespace e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

// The first three fields are what a run is given, the last two what it must answer. An empty chip
// leaves --board out of both commands, and boardFault is looked at only when there is a chip.
struct EnableCase {
    std::string chip;        // "" for no --board
    std::string osVersion;
    std::string boardFault;  // a "key = value" line of the board file, or ""
    std::string driver;      // the key's service name
    std::string reason;      // in the second line
};

class Enable : public testing::TestWithParam<EnableCase> {};

// Two runs share one state folder, system version and board: enable writes the key, then the
// service looks for it on its own, so the two must work out the same key.
TEST_P(Enable, WritesTheKeyTheServiceThenReads) {
    const EnableCase& row = GetParam();
    TempFolder folder;
    std::string state = folder / "state";
    std::string board = folder / "board/board.txt";
    std::vector<std::string> enable = {"enable", "--state-dir", state, "--os-version", row.osVersion};
    if (!row.chip.empty()) {
        ASSERT_EQ(RunVireon({"board", "create", board, "--chip", row.chip}).exitCode, 0);
        if (!row.boardFault.empty()) {
            // "no-display = yes" splits into "no-display" and "yes"; the 3 skips the separator. A
            // fault must contain " = ", since npos + 3 would wrap round to 2.
            size_t equals = row.boardFault.find(" = ");
            SetBoardFileValue(board, row.boardFault.substr(0, equals), row.boardFault.substr(equals + 3));
        }
        enable.insert(enable.end(), {"--board", board});
    }
    std::filesystem::create_directories(state);
    std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + row.driver + "\\Device0";
    // The key already holds a value before enable runs, so enable has to add to a store that
    // exists rather than start a new one.
    testsupport::WriteFileText(state + "/registry.reg",
                               "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" + key +
                                   "]\r\n\"VireonPageTimer\"=dword:00000032\r\n");

    Outcome enabled = RunVireon(enable);
    ASSERT_EQ(enabled.exitCode, 0) << enabled.err;
    std::vector<std::string> lines = Lines(enabled.out);
    // Fatal on a mismatch, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u) << enabled.out;
    EXPECT_EQ(lines[0], "vireon: HVEnable = 1 under HKEY_LOCAL_MACHINE\\" + key + " in " + state + "/registry.reg");
    EXPECT_THAT(lines[1], HasSubstr(row.reason));
    EXPECT_THAT(testsupport::ReadStoreText(state + "/registry.reg"), HasSubstr("\"VireonPageTimer\"=dword:00000032"))
        << "the other values stay";

    std::vector<std::string> service = {"service", "--state-dir", state, "--os-version", row.osVersion,
                                        "--virtual-time", START, "--until", "2003-03-10 14:23", "--log-to-stderr"};
    // The service needs the same board as enable, as the key can depend on the chip: A1 on 5.0
    // gives KTXU, while no board gives ktx64.
    if (!row.chip.empty()) service.insert(service.end(), {"--board", board});
    Outcome run = RunVireon(service);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("HVEnable is set to 0"))) << "the agent read the key enable wrote";
}

// The first two rows take the driver from the chip; 6.0 and 4.0 use ktx64 although a board is
// given; the last two fall back to ktx64 because no board is given or none is found.
INSTANTIATE_TEST_SUITE_P(
    Systems, Enable,
    testing::Values(EnableCase{"D", "5.1", "", "Pellin", "the display driver of the board's chip, D, found on"},
                    EnableCase{"A1", "5.0", "", "KTXU", "the display driver of the board's chip, A1"},
                    EnableCase{"B0", "6.0", "", "ktx64", "on NT 6.0 the agent always reads the standard key"},
                    EnableCase{"C", "4.0", "", "ktx64", "on NT 4.0 the agent always reads the standard key"},
                    EnableCase{"", "5.1", "", "ktx64", "without --board there is no board"},
                    EnableCase{"C", "5.2", "no-display = yes", "ktx64", "it finds no board on the display device"}),
    [](const testing::TestParamInfo<EnableCase>& info) {
        // Test names must be unique within the suite: chip C comes twice and is told apart by its
        // version, and the row without a chip still needs a name.
        return testsupport::CaseName({info.param.chip.empty() ? "no_board" : info.param.chip, info.param.osVersion,
                                      info.param.boardFault.empty() ? "" : "no_display"});
    });

TEST(EnableRefuses, AStoreThatDoesNotParseAndABoardFileThatIsMissing) {
    TempFolder state;
    testsupport::WriteFileText(state / "registry.reg", "not a registry file\n");
    Outcome damaged = RunVireon({"enable", "--state-dir", state.path()});
    EXPECT_EQ(damaged.exitCode, 1);
    EXPECT_THAT(damaged.err, HasSubstr("registry.reg line 1"));
    EXPECT_EQ(testsupport::ReadFileText(state / "registry.reg"), "not a registry file\n") << "left alone";

    // The damaged store is still in the folder, so the missing board file must be named even then.
    Outcome missing = RunVireon({"enable", "--state-dir", state.path(), "--board", state / "none.txt"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.err, HasSubstr("none.txt"));
}

}  // namespace
}  // namespace e2e
