// The process's limits: a limit reached is said once, asks the service to
// stop and makes the outcome a failure; any other error is left to its
// caller. Each case runs in a child process of its own, since what has been
// said and reached is the process's.
#include "platform/posix/resources.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/files.h"
#include "platform/posix/folder.h"
#include "platform/posix/service.h"
#include "tests/support/test_platform.h"

namespace {

constexpr int STOPPED_ONCE = 40;  // the child's status: one stop asked for and a failure outcome
constexpr int LEFT_ALONE = 41;    // nothing said, no stop, no failure
constexpr unsigned CHILD_SECONDS = 20;  // a child that hangs ends by SIGALRM, not by the test's timeout

struct ErrorCase {
    const char* name;
    int error;
    bool limit;
};

class LimitErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(LimitErrors, ALimitIsSaidOnceAndStopsTheServiceAndOtherErrorsAreLeftAlone) {
    const ErrorCase& c = GetParam();
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto child = [&c] {
        alarm(CHILD_SECONDS);
        int stops = 0;
        posix::StopOnLimit([&stops] { ++stops; });
        bool first = posix::NoteResourceFailure(c.error, "cannot write /state/HVData.bin");
        bool again = posix::NoteResourceFailure(c.error, "cannot write /state/VRData.bin");
        if (first && again && stops == 1 && posix::ResourceFailureStatus() == 1) std::_Exit(STOPPED_ONCE);
        if (!first && !again && stops == 0 && posix::ResourceFailureStatus() == 0) std::_Exit(LEFT_ALONE);
        std::_Exit(1);
    };
    if (c.limit) {
        std::string line = "^vireon: cannot write /state/HVData.bin: " + std::string(strerror(c.error)) + "\n$";
        EXPECT_EXIT(child(), testing::ExitedWithCode(STOPPED_ONCE), line);
    } else {
        EXPECT_EXIT(child(), testing::ExitedWithCode(LEFT_ALONE), "^$");
    }
}

INSTANTIATE_TEST_SUITE_P(Resources, LimitErrors,
                         testing::Values(ErrorCase{"tooManyOpenFiles", EMFILE, true},
                                         ErrorCase{"systemFileTable", ENFILE, true},
                                         ErrorCase{"fileTooLarge", EFBIG, true},
                                         ErrorCase{"outOfMemory", ENOMEM, true},
                                         ErrorCase{"accessDenied", EACCES, false},
                                         ErrorCase{"diskFull", ENOSPC, false}),
                         [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Every descriptor but one taken: the lock file gets it, the signal
// descriptor cannot be had. The dispatcher then says so and returns, and
// the stop it asks for must not wait on the lock it holds.
TEST(Resources, ADispatcherWithoutDescriptorsSaysSoAndReturns) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto child = [] {
        alarm(CHILD_SECONDS);
        testsupport::TestPlatform host;
        // Once with descriptors to spare: the undefined-behaviour sanitizer
        // checks a call's type the first time it meets it, with a pipe.
        posix::Service& service = host.host().service();
        if (service.StartServiceCtrlDispatcher("KTXVREXE", [](uint32_t, char**) {}) != 1) std::_Exit(3);
        int last = -1;
        for (int fd = dup(0); fd >= 0; fd = dup(0)) last = fd;
        if (last < 0 || errno != EMFILE) std::_Exit(2);
        close(last);
        int started = service.StartServiceCtrlDispatcher("KTXVREXE", [](uint32_t, char**) {});
        std::filesystem::remove_all(host.stateDir());
        std::_Exit(started == 0 && posix::ResourceFailureStatus() == 1 ? STOPPED_ONCE : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(STOPPED_ONCE),
                "^vireon: the service cannot start: signalfd: Too many open files\n$");
}

// A write past the file-size limit is an error to say, not a signal that
// ends the process, and the temporary goes.
TEST(Resources, AFileTooLargeIsAWriteThatFailsAndLeavesNothing) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto child = [] {
        alarm(CHILD_SECONDS);
        posix::GuardProcessLimits();
        std::string folder = testsupport::TempFolder().path() + "-large";
        std::filesystem::create_directory(folder);
        rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        std::shared_ptr<const posix::Folder> held = posix::Folder::Open(folder, &error);
        bool replaced = held != nullptr && held->Replace("big", std::string(8192, 'x'), &error);
        held.reset();
        bool empty = std::filesystem::is_empty(folder);
        std::filesystem::remove_all(folder);
        std::_Exit(!replaced && empty && error.find("File too large") != std::string::npos &&
                           posix::ResourceFailureStatus() == 1
                       ? STOPPED_ONCE
                       : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(STOPPED_ONCE), "File too large\n$");
}

}  // namespace
