// The board file reader: a file it accepts shows, through "vireon board
// show", as text that reads back to the same board, and that text shows
// the same again.
//
// Input: the board file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/board_file.h"
#include "tests/fuzz/fuzz_host.h"
#include "tests/support/test_files.h"
#include "tools/board_command.h"

namespace {

using fuzzhost::Require;

// What "vireon board show FILE" prints on standard output and error, and its exit code.
int Show(const std::string& file, std::string* shown, std::string* errors) {
    std::string outputPath = fuzzhost::Host().StatePath("fuzz-shown.txt");
    std::string errorPath = fuzzhost::Host().StatePath("fuzz-errors.txt");
    // Text still waiting in the stdio buffers belongs to the real output; without these flushes it
    // would land in the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    int savedOutput = dup(STDOUT_FILENO);
    int savedError = dup(STDERR_FILENO);
    int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int error = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The saved copies are checked before either stream is redirected, since without them the real
    // output could not be put back.
    Require(savedOutput >= 0 && savedError >= 0 && output >= 0 && error >= 0 && dup2(output, STDOUT_FILENO) >= 0 &&
                dup2(error, STDERR_FILENO) >= 0,
            "the output cannot be caught");
    close(output);
    close(error);
    std::string argument0 = "show";
    std::string argument1 = file;
    char* argv[] = {argument0.data(), argument1.data(), nullptr};
    int code = RunBoardCommand(2, argv);
    // The command's text may still sit in the buffers. Flushed after the restore, it would go to
    // the real output and the files would read back short.
    std::fflush(stdout);
    std::fflush(stderr);
    // Restored before the caller checks anything, so a property that fails there reports on the
    // real standard error.
    dup2(savedOutput, STDOUT_FILENO);
    dup2(savedError, STDERR_FILENO);
    close(savedOutput);
    close(savedError);
    *shown = testsupport::ReadFileText(outputPath);
    *errors = testsupport::ReadFileText(errorPath);
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzzhost::Host().StatePath("fuzz-board.txt");
    testsupport::WriteFileText(path, std::string(reinterpret_cast<const char*>(data), size));
    sim::BoardDescription board;
    std::string error;
    bool accepted = sim::ReadBoardFile(path, &board, &error);
    std::string shown;
    std::string errors;
    int code = Show(path, &shown, &errors);
    if (!accepted) {
        Require(!error.empty() && error.find('\n') == std::string::npos, "a refused board file gives no one-line reason");
        // An exact match: a second message or a warning beside the reason fails too.
        Require(code != 0 && errors == "vireon: " + error + "\n", "board show does not refuse the file with its reason");
        return 0;
    }
    Require(code == 0, "board show refuses a file the reader takes");
    // Finding the text at position 0 makes this a prefix test, so show may print more after the
    // board. Those extra lines must still be readable, as the whole text is read back below.
    Require(shown.rfind(sim::FormatBoardFile(board), 0) == 0, "board show prints another board than the one read");

    // This replaces the fuzz input under the same path, so the second Show works from the shown
    // text.
    testsupport::WriteFileText(path, shown);
    sim::BoardDescription again;
    Require(sim::ReadBoardFile(path, &again, &error), "the shown board does not read back: " + error);
    std::string shownAgain;
    Require(Show(path, &shownAgain, &errors) == 0 && shownAgain == shown, "the shown board shows as another board");
    return 0;
}
