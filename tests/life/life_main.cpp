// life_tests: the tests of the life runner, or, given a seed or a replay
// file, lives run by hand:
//
//   life_tests --seed N [--years Y] [--part KIND] [--lives N] [--verbose] [--keep]
//   life_tests --replay FILE [--verbose] [--keep]
//
// Each life prints one summary line; a failing life is shrunk to its
// shortest failing event list, written to a replay file whose name the
// last line gives with the command that replays it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/life/life.h"

namespace {

// Returns 2 so that a caller can leave with "return Usage(...)", and so that a bad command line is
// told apart from a failing life, which ends in 1.
int Usage(const char* why) {
    std::fprintf(stderr,
                 "life_tests: %s\nusage: life_tests [--seed N] [--years Y] [--part KIND] [--lives N] [--no-shrink] "
                 "[--out DIR] [--verbose] [--plant foreign-write|forgotten-release]\n       life_tests --replay FILE [--verbose] "
                 "[--plant ...]\n",
                 why);
    return 2;
}

// Both maps are ordered by key, so the same result prints its kinds and reasons in the same order
// each time; of the whole summary, the wall time alone varies between runs of one life.
void PrintSummary(const life::Script& script, const life::Result& result, double seconds) {
    std::string kinds;
    for (const auto& [kind, count] : result.eventsByKind) kinds += " " + kind + "=" + std::to_string(count);
    std::string exceptions;
    for (const auto& [reason, bits] : result.exceptions) exceptions += " [" + reason + ": " + std::to_string(bits) + "]";
    std::printf("life seed=%llu machine=%s/%s years=%.3f events=%zu runs=%llu checks=%llu result=%s wall=%.1fs\n"
                "  events:%s\n  uncounted lost bits:%s\n",
                static_cast<unsigned long long>(script.seed), script.machine.chip.c_str(), script.machine.part.c_str(),
                script.years, result.eventsRun, static_cast<unsigned long long>(result.serviceRuns),
                static_cast<unsigned long long>(result.checks), result.failed ? ("FAIL:" + result.check).c_str() : "ok",
                seconds, kinds.c_str(), exceptions.empty() ? " none" : exceptions.c_str());
    if (result.failed) std::printf("  after event %zu: %s\n", result.failedEvent, result.message.c_str());
    std::fflush(stdout);
}

// Works in three steps: read the options, check them before any life is run, then live each life
// and shrink the failing ones. Gives 0 when no life failed, 1 when at least one did and 2 for a
// bad option or an unreadable replay file.
int RunLives(int argc, char** argv) {
    uint64_t seed = 0;
    bool seeded = false;
    double years = 1;
    std::string part, replay, out = ".";
    int lives = 1;
    bool shrink = true;
    life::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Steps i past the word it hands out, so the loop does not take an option's value for an
        // option; null means the line ended first.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        // The options without a value must be tested before the branch that calls value(), because
        // that call consumes the next word whatever the option is. A new switch placed below it
        // would swallow its neighbour.
        if (arg == "--verbose") options.verbose = true;
        else if (arg == "--no-shrink") shrink = false;
        else if (arg == "--keep") options.keepIn = "yes";
        else if ((v = value()) == nullptr) return Usage(("a value must follow " + arg).c_str());
        else if (arg == "--seed") seed = std::strtoull(v, nullptr, 10), seeded = true;
        else if (arg == "--years") years = std::atof(v);
        else if (arg == "--part") part = v;
        else if (arg == "--lives") lives = std::atoi(v);
        else if (arg == "--replay") replay = v;
        else if (arg == "--out") out = v;
        else if (arg == "--plant") {
            if (!life::ParsePlant(v, &options.plant)) return Usage("no such plant: foreign-write or forgotten-release");
        }
        else return Usage(("no option " + arg).c_str());
    }
    if (!part.empty() && life::FindMachine(part) == nullptr) return Usage("no such part kind");
    // Checked before the first life, since the folder is otherwise touched only after a failure
    // has been found and shrunk, which can be long after the start.
    if (struct stat folder = {}; stat(out.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return Usage(("--out " + out + " is not a folder that exists").c_str());
    // A binary already named in the environment wins. The default is a relative path, so it holds
    // for a command run from the folder that contains build.
    if (std::getenv("VIREON_BINARY") == nullptr) setenv("VIREON_BINARY", "build/vireon", 0);
    // A separate flag is needed because 0 is a valid seed. Each random_device call gives 32 bits,
    // so two are joined into 64, and the seed is printed to let the same lives be asked for again.
    if (!seeded && replay.empty()) {
        seed = std::random_device{}() | static_cast<uint64_t>(std::random_device{}()) << 32;
        std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    }
    int failures = 0;
    for (int n = 0; n < (replay.empty() ? lives : 1); ++n) {
        life::Script script;
        if (!replay.empty()) {
            std::ifstream in(replay);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string error;
            // A file that cannot be opened reads as empty text, so the first test covers both a
            // missing and an empty file.
            if (text.empty() || !life::ParseScript(text, &script, &error))
                return Usage(("cannot read the replay file " + replay + ": " + error).c_str());
        } else {
            // Each life has its own seed, counted up from the first: --seed 10 --lives 3 lives the
            // seeds 10, 11 and 12, and any one of them can be run alone by its number.
            script = life::Generate(seed + static_cast<uint64_t>(n), years, part);
        }
        auto began = std::chrono::steady_clock::now();
        life::Result result = life::Live(script, options);
        PrintSummary(script, result, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        if (!result.failed) continue;
        ++failures;
        // A replayed case still counts as a failure, but it is not shrunk again and no new file is
        // written for it.
        if (!shrink || !replay.empty()) continue;
        int attempts = 0;
        life::Script shrunk = life::Shrink(script, result, options, &attempts);
        std::string file = out + "/life-" + std::to_string(script.seed) + "-" + result.check + ".txt";
        std::ofstream saved(file);
        saved << life::ScriptText(shrunk);
        // The stream buffers, so a full disk may show only at the flush. A failed open leaves the
        // stream in error too, and this one test catches both.
        if (saved.flush()) {
            std::printf("  shrunk to %zu events in %d lives: %s\n  replay: %s --replay %s --verbose\n",
                        shrunk.events.size(), attempts, file.c_str(), argv[0], file.c_str());
        } else {
            // The case is not lost with the file: it goes to the output instead.
            std::printf("  shrunk to %zu events in %d lives; %s cannot be written, the case is:\n%s",
                        shrunk.events.size(), attempts, file.c_str(), life::ScriptText(shrunk).c_str());
        }
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // One argument that does not begin with --gtest is enough to choose the runner, which then
        // gets the whole line. No arguments, or Google Test's own alone, run the tests.
        if (std::strncmp(argv[i], "--gtest", 7) != 0) return RunLives(argc, argv);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
