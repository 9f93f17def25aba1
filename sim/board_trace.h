// What the simulated board saw, written to a file for a person and a logic
// analyser's software: the serial link's four lines as a Value Change Dump
// (signals cs, clk, mosi, miso, in nanoseconds), or one text line per
// display-driver escape on a board whose part sits behind the driver.
//
// Traffic comes in bursts: one refresh unit, the start-up reads. A burst ends
// where the board sees nothing for BURST_GAP_US. A window of units keeps only
// the bursts whose first erase or program lands in those units; a burst that
// writes nothing (a read-back after a driver retry's pause) belongs with the
// burst before it, and one before any write (the start-up) to no unit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/board_folder.h"

namespace sim {

// Units of the window, counted from 0 as the refresh counts them; count 0
// runs to the end. first 0 with count 0 keeps everything, the start-up too.
struct TraceWindow {
    uint32_t first = 0;
    uint32_t count = 0;
};

// The time axis of the link's dump. Virtual: the virtual clock's own
// nanoseconds. Compact: from 0 at the first change, every quiet stretch (the
// pauses between commands, the hours between units) shortened to
// COMPACT_QUIET_NS. Two time stamps per bit make the stamps most of the file:
// over the seconds of pauses in a unit they take ten digits or more, while
// the compact axis keeps them to seven or eight, and keeps a logic analyser's
// software, which turns the dump into samples, from drawing billions of idle
// ones.
enum class TraceTime { Compact, Virtual };

class BoardTrace {
public:
    enum class Form { Lines, Escapes };

    static constexpr uint64_t BURST_GAP_US = 100000;
    // Register accesses at one instant of the virtual clock are spread this
    // far apart, so that every change has a time of its own.
    static constexpr uint64_t ACCESS_NS = 1;
    static constexpr uint64_t COMPACT_QUIET_NS = 100;

    // Truncates or creates the file at place (beneath its folder, never
    // through a link); null with *error when it cannot be written.
    // unitSize: the bytes of one refresh unit of the board's part. time is
    // the dump's axis; escape lines always give the virtual clock.
    static std::unique_ptr<BoardTrace> Open(const BoardFolderPath& place, Form form, const TraceWindow& window,
                                            TraceTime time, uint32_t unitSize, std::string* error);
    ~BoardTrace();
    BoardTrace(const BoardTrace&) = delete;
    BoardTrace& operator=(const BoardTrace&) = delete;

    // Every access of the serial-flash control register, with the lines as
    // they stand after it (chip select as driven: high = not selected).
    // Access goes only into a trace of lines, Escape into one of escapes.
    void Access(uint64_t nowUs, bool chipSelect, bool clock, bool dataOut, bool dataIn);
    // Every escape 0x8009 the driver took apart; refused: it answered 0.
    void Escape(uint64_t nowUs, const char* function, uint32_t offset, uint32_t length, uint32_t result,
                bool refused);
    // An erase or program reached the part at this flash address.
    void Written(uint64_t nowUs, uint32_t address);

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    enum class Keep { Undecided, Yes, No };

    BoardTrace(std::FILE* file, std::string path, Form form, const TraceWindow& window, TraceTime time,
               uint32_t unitSize);

    // Opens a new burst when the board was quiet long enough; false while
    // the burst is known to lie outside the window.
    bool NextEvent(uint64_t nowUs);
    void Decide(bool hasUnit, uint32_t unit);
    // The time stamp of a record made at nowUs.
    uint64_t NextStamp(uint64_t nowUs) const;
    std::string& Sink() { return keep_ == Keep::Yes ? out_ : pending_; }
    // Writes the buffer out once it is large, or all of it.
    void Flush(bool all);

    std::unique_ptr<std::FILE, FileCloser> file_;
    const std::string path_;
    const Form form_;
    const TraceWindow window_;
    const TraceTime time_;
    const bool windowed_;
    const uint32_t unitSize_;

    std::string out_;      // written, waiting for the next flush
    std::string pending_;  // the burst so far, while its unit is unknown
    Keep keep_ = Keep::Yes;
    bool inBurst_ = false;
    bool burstStarted_ = false;  // the burst's first record has been made
    uint64_t lastUs_ = 0;
    bool lastHasUnit_ = false;
    uint32_t lastUnit_ = 0;

    // The last record with a time stamp.
    struct Stamp {
        bool made = false;
        uint64_t ns = 0;
        uint64_t us = 0;  // the virtual clock then
    };
    Stamp last_;
    // The same at the start of a burst not yet decided on, so that a burst
    // left out leaves no gap on a compact axis.
    Stamp burstStart_;
    uint8_t lines_ = 0;       // bit per signal, as last seen
    bool afterFall_ = false;  // the last record was the clock falling
    bool writeFailed_ = false;
};

}  // namespace sim
