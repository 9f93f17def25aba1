// The service under the process's limits: too few file descriptors, a file
// size limit, too little memory. Each is said in one line with its reason,
// the outcome is a failure, and nothing is left half written.
#include <sys/resource.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;

// A value store of 13 MB: one binary value in continued hex lines.
void AddLargeValue(const Scenario& board) {
    constexpr size_t BYTES = 4u << 20;
    constexpr size_t PER_LINE = 25;
    std::string text = testsupport::ReadFileText(board.state() + "/registry.reg") + "\"Large\"=hex:";
    for (size_t i = 0; i < BYTES; ++i) {
        text += "ab";
        if (i + 1 < BYTES) text += (i + 1) % PER_LINE == 0 ? ",\\\r\n  " : ",";
    }
    testsupport::WriteFileText(board.state() + "/registry.reg", text + "\r\n");
}

struct LimitCase {
    const char* name;
    int resource;
    rlim_t limit;
    bool largeStore;
    const char* said;
};

class ServiceUnderLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(ServiceUnderLimit, SaysTheLimitInOneLineAndFailsLeavingNothingHalfWritten) {
    const LimitCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    if (c.resource == RLIMIT_AS) GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    if (c.largeStore) AddLargeValue(board);
    const std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    Outcome outcome = RunVireon(board.ServiceArguments(START, "2003-03-10 15:00:00.000"), seconds(120),
                                [&c] {
                                    rlimit limit = {c.limit, c.limit};
                                    setrlimit(c.resource, &limit);
                                });
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    std::vector<std::string> said = LinesStartingWith(outcome.err, "vireon: ");
    ASSERT_EQ(said.size(), 1u) << outcome.err;
    EXPECT_THAT(said[0], HasSubstr(c.said));
    EXPECT_TRUE(Steps(outcome.err).empty()) << "no unit is written once a limit is reached";
    EXPECT_EQ(StrayFiles(board.state()), std::vector<std::string>{});
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
    std::map<std::string, uint32_t> values = StoreDwords(board.state(), "D");
    EXPECT_EQ(values.count("HVIndex"), 1u) << "the store is whole";
    EXPECT_EQ(values["HVIndex"], 0u) << "the pass has not moved on";
}

// The file size limit falls on the copy of the board's 128 KiB image, before
// the first unit; the memory limit on the load of the large store.
INSTANTIATE_TEST_SUITE_P(
    Resources, ServiceUnderLimit,
    testing::Values(LimitCase{"sixFileDescriptors", RLIMIT_NOFILE, 6, false, "(ulimit -n)"},
                    LimitCase{"fileSize16KiB", RLIMIT_FSIZE, 16 << 10, false, "File too large"},
                    LimitCase{"addressSpace16MiB", RLIMIT_AS, 16 << 20, true, "out of memory"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
