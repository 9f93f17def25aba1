// The service as a process: start, stop by SIGTERM, bad input.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "process.h"
#include "tests/support/case_name.h"

namespace e2e {
namespace {

using std::chrono::seconds;

constexpr const char* START = "2003-03-10 14:22:05.300";

// On the real clock: the service stays up after its agent closed, until the stop control.
TEST(ServiceProcess, WithoutHVEnableLogsThreeLinesAndStopsOnSigterm) {
    // The folder is empty, so HVEnable is missing and the agent takes it as 0 and closes at once.
    TempFolder state;
    Process service({"service", "--state-dir", state.path(), "--log-to-stderr"});
    ASSERT_TRUE(service.WaitForError("KTXVR: Vireon closed on", seconds(20)));
    // Sent only after the closing line has been read, so the process must still be alive then, and
    // its exit status 0 comes from the stop and not from the agent's close.
    service.Signal(SIGTERM);
    Outcome outcome = service.Finish(seconds(20));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    std::vector<std::string> lines = Lines(outcome.err);
    ASSERT_EQ(lines.size(), 3u) << outcome.err;
    // Only the beginnings are compared here, as the date and time after them come from the real
    // clock.
    EXPECT_EQ(lines[0].rfind("KTXVR: Vireon started on ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "KTXVR: HVEnable is set to 0, Vireon.exe will close");
    EXPECT_EQ(lines[2].rfind("KTXVR: Vireon closed on ", 0), 0u) << lines[2];
    EXPECT_FALSE(testsupport::FileExists(state / "Vireon.log")) << "standard error stands in for the log file";
}

TEST(ServiceProcess, KeepsTheLogOffUnlessAsked) {
    TempFolder state;
    // The virtual clock ends the run 0.7 s after its start, so no signal is needed. The checks
    // below cover both places a log could go, standard error and the file.
    Outcome outcome = RunVireon({"service", "--state-dir", state.path(), "--virtual-time", START, "--until",
                           "2003-03-10 14:22:06.000"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(testsupport::FileExists(state / "Vireon.log"));
}

TEST(ServiceProcess, WithoutABoardClosesWithGetBoardHandleFailed) {
    TempFolder state;
    // Without --board there is no chip to choose a driver's key, so the value goes under the
    // standard key, ktx64. With HVEnable at 1 there, the agent gets past the check that closes it
    // in the tests above and reaches the board.
    testsupport::WriteFileText(state / "registry.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0]\r\n"
              "\"HVEnable\"=dword:00000001\r\n");
    Outcome outcome = RunVireon({"service", "--state-dir", state.path(), "--virtual-time", START, "--until",
                           "2003-03-10 15:00:00.000", "--log-to-stderr"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // Start and close bear the same time, as the virtual clock does not move between them, so
    // whole lines can be compared.
    EXPECT_EQ(Lines(outcome.err), (std::vector<std::string>{
                                      "KTXVR: Vireon started on 03/10/2003 at 14:22:05.300",
                                      "KTXVR: GetBoardHandle failed.",
                                      "KTXVR: Vireon closed on 03/10/2003 at 14:22:05.300",
                                  }));
}

TEST(ServiceProcess, ADamagedValueStoreIsKeptAsideAndTheAgentStartsEmpty) {
    TempFolder state;
    // The misspelt dwrd makes the file unreadable as a store, so the HVEnable in it must not
    // count.
    const std::string damaged = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"HVEnable\"=dwrd:1\r\n";
    testsupport::WriteFileText(state / "registry.reg", damaged);
    Outcome outcome = RunVireon({"service", "--state-dir", state.path(), "--virtual-time", START, "--until",
                           "2003-03-10 15:00:00.000", "--log-to-stderr"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("KTXVR: HVEnable is set to 0, Vireon.exe will close"), std::string::npos);
    bool keptAside = false;
    // The new name is not fixed here, only that it begins with registry.reg; the content must
    // match the damaged text to the byte.
    for (const auto& entry : std::filesystem::directory_iterator(state.path())) {
        std::string name = entry.path().filename().string();
        if (name != "registry.reg" && name.rfind("registry.reg", 0) == 0 && testsupport::ReadFileText(entry.path()) == damaged) {
            keptAside = true;
        }
    }
    EXPECT_TRUE(keptAside) << "the damaged store must be kept under another name";
    std::vector<std::string> lines = Lines(outcome.err);
    // One line must name the file, so the loss is neither silent nor reported twice.
    int reports = 0;
    for (const std::string& line : lines) {
        if (line.find("registry.reg") != std::string::npos) ++reports;
    }
    EXPECT_EQ(reports, 1) << outcome.err;
}

TEST(ServiceProcess, AnUnwritableStateFolderIsOneClearLine) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere; nothing to refuse";
    TempFolder parent;
    std::filesystem::create_directory(parent / "locked");
    // 0500 leaves the owner without the right to write, so the service cannot create state inside
    // locked.
    chmod((parent / "locked").c_str(), 0500);
    Outcome outcome = RunVireon({"service", "--state-dir", parent / "locked/state"});
    // Status 1 stands for a run that could not be done; a bad command line gives 2, as
    // CommandLineUsage below expects.
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
}

TEST(ServiceProcess, AStateFolderThatIsAFileIsOneClearLine) {
    TempFolder parent;
    testsupport::WriteFileText(parent / "file", "not a folder");
    Outcome outcome = RunVireon({"service", "--state-dir", parent / "file"});
    EXPECT_EQ(outcome.exitCode, 1);
    ASSERT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
    EXPECT_EQ(testsupport::ReadFileText(parent / "file"), "not a folder");
}

// One bad command line. The text in named is looked for anywhere in the single error line, so a
// case can pin an option's name or the form of value it expects.
struct UsageCase {
    std::vector<std::string> arguments;
    std::string named;  // what the one line must name
};

class CommandLineUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(CommandLineUsage, BadInputGivesOneLineAndStatusTwo) {
    Outcome outcome = RunVireon(GetParam().arguments);
    EXPECT_EQ(outcome.exitCode, 2);
    std::vector<std::string> lines = Lines(outcome.err);
    ASSERT_EQ(lines.size(), 1u) << outcome.err;
    EXPECT_NE(lines[0].find(GetParam().named), std::string::npos) << lines[0];
}

// 2003-02-30 is well formed but no day of the calendar, and 25:00:00 has no such hour.
// --virtual-time and --until need each other, so each is tried alone. The arguments also make up
// the test names, which gtest needs to be unique, so two cases with the same arguments would
// clash.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineUsage,
    testing::Values(UsageCase{{"service", "--frobnicate"}, "--frobnicate"},
                    UsageCase{{"service", "--virtual-time", "2003-02-30 00:00:00.000"}, "--virtual-time"},
                    UsageCase{{"service", "--os-version", "five"}, "--os-version"},
                    UsageCase{{"service", "--state-dir"}, "--state-dir"},
                    UsageCase{{"service", "--until", "2003-03-10 15:00:00.000"}, "--until"},
                    UsageCase{{"service", "--virtual-time", "2003-03-10 15:00"}, "needs --until"},
                    UsageCase{{"notify", "restart"}, "restart"},
                    UsageCase{{"service", "--virtual-time=2003-03-10T25:00:00"}, "YYYY-MM-DD HH:MM[:SS[.mmm]]"},
                    UsageCase{{"service", "--log-to-stderr=yes"}, "takes no value"},
                    UsageCase{{"service", "--board"}, "--board FILE"},
                    UsageCase{{"notify"}, "start, stop or close"},
                    UsageCase{{"notify", "stop", "start"}, "given once"},
                    UsageCase{{"simulate", "--passes", "0"}, "--passes"},
                    UsageCase{{"board", "create", "FILE"}, "A0, A1, B0, B1, C or D"},
                    UsageCase{{"teleport"}, "service, enable, settings, set, unset, notify, board, simulate, status, health or chart"}),
    ([](const testing::TestParamInfo<UsageCase>& info) { return testsupport::CaseName(info.param.arguments); }));

TEST(CommandLine, HelpAndVersionAreEverywhere) {
    Outcome version = RunVireon({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    ASSERT_EQ(Lines(version.out).size(), 1u) << version.out;
    EXPECT_EQ(version.out.rfind("vireon ", 0), 0u) << version.out;
    // Only the first entry spells out its type: it fixes the element type of the list, and the
    // braces after it convert to that. The loop variable is a copy, which the body may change.
    for (std::vector<std::string> command : {std::vector<std::string>{"service"}, {"enable"}, {"notify"}, {"board"},
                                             {"board", "create"}, {"board", "show"}, {"simulate"}, {"status"},
                                             {"chart"}}) {
        std::string name = command.size() == 1 ? command[0] : command[0] + " " + command[1];
        command.push_back("--help");
        Outcome help = RunVireon(command);
        EXPECT_EQ(help.exitCode, 0) << name;
        // The usage line must name the whole command, so board create gives "usage: vireon board
        // create" and not board alone.
        EXPECT_EQ(help.out.rfind("usage: vireon " + name, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("  -h, --help"), std::string::npos) << help.out;
        // An installed user has the manual, not the README: each help names its exit statuses.
        EXPECT_NE(help.out.find("\nExit status: 0 "), std::string::npos) << help.out;
        EXPECT_EQ(help.out.find("README"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        // Takes the place of --help, the last argument, so each command is also asked for its
        // version, which must be the same text as the program's own.
        command.back() = "--version";
        EXPECT_EQ(RunVireon(command).out, version.out) << name;
    }
    EXPECT_EQ(RunVireon({"help", "simulate"}).out, RunVireon({"simulate", "--help"}).out);
}

TEST(CommandLine, JoinedValuesAndIsoTimesAreTakenLikeTheSpacedForms) {
    TempFolder state;
    // .3 is a fraction of a second and not 3 ms: the log must say 14:22:05.300. The stop time has
    // no fraction at all, and a T stands between date and time in both.
    Outcome outcome = RunVireon({"service", "--state-dir=" + state.path(), "--virtual-time=2003-03-10T14:22:05.3",
                                 "--until", "2003-03-10T14:22:06", "--log-to-stderr"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(Lines(outcome.err), (std::vector<std::string>{
                                      "KTXVR: Vireon started on 03/10/2003 at 14:22:05.300",
                                      "KTXVR: HVEnable is set to 0, Vireon.exe will close",
                                      "KTXVR: Vireon closed on 03/10/2003 at 14:22:05.300",
                                  }));
    EXPECT_TRUE(testsupport::FileExists(state / "registry.reg")) << "--state-dir= named the folder";
}

TEST(CommandLine, NotifyWithoutARunningAgentSaysSo) {
    TempFolder state;
    // The state folder exists but no service runs on it. That is a failure of status 1 and not a
    // usage error, as the command itself is well formed.
    Outcome outcome = RunVireon({"notify", "stop", "--state-dir", state.path()});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
}

}  // namespace
}  // namespace e2e
