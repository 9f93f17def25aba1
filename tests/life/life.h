// A simulated machine's life: a seeded chain of events (starts and stops,
// power cuts, disk faults, damaged files, the programming tool's updates,
// board swaps, decay, clock moves, the agent turned off and on, an uninstall)
// run against the real `vireon service` process on the virtual clock, and
// judged after every event by a model of what should be, kept apart from the
// agent's code: it reads the flash, the backup and the store as bytes and
// derives what they must hold from the events alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace life {

// One event of a life, as one line of a replay file: a kind and its words.
struct Event {
    std::string kind;
    std::vector<std::string> args;
    std::string Text() const;
};
// false when the line is no event (a comment, a blank line, or bad words; *error says which).
bool ParseEvent(const std::string& line, Event* event, std::string* error);

// Which machine a life runs on.
struct Machine {
    std::string chip;  // A0 ... D
    std::string part;  // a board part kind
};
const std::vector<Machine>& Machines();
const Machine* FindMachine(const std::string& part);

// A life as a replay file holds it.
struct Script {
    uint64_t seed = 0;
    Machine machine;
    double years = 0;
    std::vector<std::string> kinds;  // the event kinds the seed turned on
    std::vector<Event> events;
};

// The life of a seed: its machine (chosen when part is empty), the kinds of
// event it turns on and the events of that many years.
Script Generate(uint64_t seed, double years, const std::string& part);
std::string ScriptText(const Script& script);
bool ParseScript(const std::string& text, Script* script, std::string* error);

// Test-only faults of the runner, to show that the model catches them.
enum class Plant {
    None,
    // "foreign-write": another board's image written onto the flash behind
    // the model's back (the model takes it for the tool's work on its own board).
    ForeignWrite,
    // "forgotten-release": the model keeps its legitimate image when the tool
    // writes a new release, so the agent's keeping of that release looks wrong
    // at the first completed start after it.
    ForgottenRelease,
};
// The plant a word names ("foreign-write", "forgotten-release"); false for another word.
bool ParsePlant(const std::string& word, Plant* plant);

struct Result {
    bool failed = false;
    std::string check;     // the check that failed first
    std::string message;   // what it saw
    size_t failedEvent = 0;  // index of the event after which it failed
    size_t eventsRun = 0;
    uint64_t checks = 0;
    uint64_t serviceRuns = 0;
    std::map<std::string, uint64_t> eventsByKind;
    std::map<std::string, uint64_t> exceptions;  // lost bits the model lets go uncounted, by reason
    std::string transcript;  // every event with what it left: the same life gives the same text
};

struct Options {
    Plant plant = Plant::None;
    bool verbose = false;   // each event and its checks on standard error
    std::string keepIn;     // when set, the machine's folder is kept there
};

Result Live(const Script& script, const Options& options);

// Cuts a failing life down to the shortest event list that still fails
// the same check (delta debugging); attempts counts the lives run.
Script Shrink(const Script& script, const Result& failure, const Options& options, int* attempts);

}  // namespace life
