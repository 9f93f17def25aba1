#include "sim/board_trace.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

namespace sim {

namespace {

constexpr size_t FLUSH_SIZE = 1 << 20;
// A burst that has read this much without a write is a read, not a unit:
// it is settled then, so that a whole-part read is not held in memory. A
// unit opens with a read of its sector (32 KiB, 7 to 10 MB of dump) to see
// that the flash still holds the image, which stays below it.
constexpr size_t PENDING_LIMIT = 16 << 20;

// The lines' bits in lines_, and their VCD identifiers and names in that order.
constexpr uint8_t CS = 1;
constexpr uint8_t CLK = 2;
constexpr uint8_t MOSI = 4;
constexpr uint8_t MISO = 8;
constexpr uint8_t LINE_COUNT = 4;
constexpr char LINE_CODES[LINE_COUNT] = {'s', 'c', 'o', 'i'};
constexpr const char* LINE_NAMES[LINE_COUNT] = {"cs", "clk", "mosi", "miso"};

// Writes value at out; gives the end of the digits. Two digits a division,
// written in place from the last: a dump formats two time stamps for every
// bit on the wire.
char* FormatDecimal(char* out, uint64_t value) {
    static constexpr char PAIRS[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    int count = 1;
    for (uint64_t rest = value; rest >= 10; rest /= 10) ++count;
    char* end = out + count;
    char* at = end;
    while (value >= 100) {
        const char* pair = PAIRS + value % 100 * 2;
        *--at = pair[1];
        *--at = pair[0];
        value /= 100;
    }
    if (value >= 10) {
        *--at = PAIRS[value * 2 + 1];
        *--at = PAIRS[value * 2];
    } else {
        *--at = static_cast<char>('0' + value);
    }
    return end;
}

std::string Header(BoardTrace::Form form, const TraceWindow& window, TraceTime time) {
    std::string units = window.first == 0 && window.count == 0 ? std::string("all traffic")
                        : window.count == 0
                            ? "units " + std::to_string(window.first) + " on"
                            : "units " + std::to_string(window.first) + " to " +
                                  std::to_string(static_cast<uint64_t>(window.first) + window.count - 1);
    if (form == BoardTrace::Form::Escapes) {
        return "# Vireon simulated board: display-driver escapes, " + units +
               "\n# seconds of the virtual clock, function, flash or configuration offset, length, result\n";
    }
    const char* axis = time == TraceTime::Compact
                           ? "; time from 0 at the first change, quiet stretches shortened to 100 ns (the agent's "
                             "log gives each unit's time)"
                           : "; time of the virtual clock";
    std::string text = "$version Vireon simulated board $end\n$comment serial link, " + units +
                       "; cs active low, SPI mode 0, most significant bit first" + axis +
                       " $end\n$timescale 1 ns $end\n$scope module spi $end\n";
    for (uint8_t line = 0; line < LINE_COUNT; ++line)
        text += std::string("$var wire 1 ") + LINE_CODES[line] + " " + LINE_NAMES[line] + " $end\n";
    return text + "$upscope $end\n$enddefinitions $end\n";
}

}  // namespace

std::unique_ptr<BoardTrace> BoardTrace::Open(const BoardFolderPath& place, Form form, const TraceWindow& window,
                                             TraceTime time, uint32_t unitSize, std::string* error) {
    std::string problem;
    std::FILE* file = OpenBeneath(place, O_WRONLY | O_CREAT | O_TRUNC, &problem);
    if (file == nullptr) {
        *error = "cannot write the trace file " + problem;
        return nullptr;
    }
    std::unique_ptr<BoardTrace> trace(
        new BoardTrace(file, place.Path(), form, window, time, unitSize == 0 ? 1 : unitSize));
    trace->out_ = Header(form, window, time);
    return trace;
}

BoardTrace::BoardTrace(std::FILE* file, std::string path, Form form, const TraceWindow& window, TraceTime time,
                       uint32_t unitSize)
    : file_(file),
      path_(std::move(path)),
      form_(form),
      window_(window),
      time_(time),
      windowed_(window.first != 0 || window.count != 0),
      unitSize_(unitSize) {}

BoardTrace::~BoardTrace() {
    if (keep_ == Keep::Undecided) Decide(lastHasUnit_, lastUnit_);
    if (form_ == Form::Lines && last_.made) {
        // A time after the last change, so that readers see it last.
        char record[24] = {'#'};
        char* end = FormatDecimal(record + 1, last_.ns + ACCESS_NS);
        *end++ = '\n';
        out_.append(record, static_cast<size_t>(end - record));
    }
    Flush(true);
    if (std::fflush(file_.get()) != 0) writeFailed_ = true;
    if (writeFailed_) std::fprintf(stderr, "vireon: the trace file %s could not be written whole\n", path_.c_str());
}

bool BoardTrace::NextEvent(uint64_t nowUs) {
    if (!inBurst_ || nowUs - lastUs_ >= BURST_GAP_US) {
        if (keep_ == Keep::Undecided) Decide(lastHasUnit_, lastUnit_);
        inBurst_ = true;
        burstStarted_ = false;
        burstStart_ = last_;
        keep_ = windowed_ ? Keep::Undecided : Keep::Yes;
    }
    lastUs_ = nowUs;
    if (keep_ == Keep::Undecided && pending_.size() > PENDING_LIMIT) Decide(lastHasUnit_, lastUnit_);
    return keep_ != Keep::No;
}

void BoardTrace::Decide(bool hasUnit, uint32_t unit) {
    bool inside = hasUnit && unit >= window_.first && (window_.count == 0 || unit - window_.first < window_.count);
    keep_ = inside ? Keep::Yes : Keep::No;
    if (inside) {
        out_ += pending_;
    } else {
        last_ = burstStart_;
    }
    pending_.clear();
    Flush(false);
}

void BoardTrace::Flush(bool all) {
    if (!all && out_.size() < FLUSH_SIZE) return;
    if (!out_.empty() && std::fwrite(out_.data(), 1, out_.size(), file_.get()) != out_.size()) writeFailed_ = true;
    out_.clear();
}

uint64_t BoardTrace::NextStamp(uint64_t nowUs) const {
    if (time_ == TraceTime::Compact) {
        if (!last_.made) return 0;
        uint64_t quietNs = nowUs > last_.us ? (nowUs - last_.us) * 1000 : 0;
        return last_.ns + ACCESS_NS + std::min(quietNs, COMPACT_QUIET_NS);
    }
    uint64_t nowNs = nowUs * 1000;
    return !last_.made || nowNs > last_.ns + ACCESS_NS ? nowNs : last_.ns + ACCESS_NS;
}

void BoardTrace::Access(uint64_t nowUs, bool chipSelect, bool clock, bool dataOut, bool dataIn) {
    if (form_ != Form::Lines) return;
    uint8_t lines = static_cast<uint8_t>((chipSelect ? CS : 0) | (clock ? CLK : 0) | (dataOut ? MOSI : 0) |
                                         (dataIn ? MISO : 0));
    uint8_t moved = static_cast<uint8_t>(lines ^ lines_);
    lines_ = lines;
    if (!NextEvent(nowUs)) return;
    // A burst opens with every line, since the one before may not be in the file.
    bool opening = !burstStarted_;
    if (opening) moved = CS | CLK | MOSI | MISO;
    burstStarted_ = true;
    if (moved == 0) return;
    // Data put on the line just after the clock fell changes with the fall,
    // as a controller's does; every other change has a time of its own.
    bool withFall = moved == MOSI && afterFall_ && !opening;
    afterFall_ = (moved & ~MISO) == CLK && !clock;
    char record[40];
    char* end = record;
    if (!withFall) {
        last_ = {true, NextStamp(nowUs), nowUs};
        *end++ = '#';
        end = FormatDecimal(end, last_.ns);
        *end++ = '\n';
    }
    for (uint8_t line = 0; line < LINE_COUNT; ++line) {
        if ((moved >> line & 1) == 0) continue;
        *end++ = (lines >> line & 1) != 0 ? '1' : '0';
        *end++ = LINE_CODES[line];
        *end++ = '\n';
    }
    Sink().append(record, static_cast<size_t>(end - record));
    Flush(false);
}

void BoardTrace::Escape(uint64_t nowUs, const char* function, uint32_t offset, uint32_t length, uint32_t result,
                        bool refused) {
    if (form_ != Form::Escapes || !NextEvent(nowUs)) return;
    char line[160];
    if (refused) {
        std::snprintf(line, sizeof(line), "%" PRIu64 ".%06" PRIu64 " %s offset=0x%08" PRIX32 " length=%" PRIu32
                      " result=refused\n", nowUs / 1000000, nowUs % 1000000, function, offset, length);
    } else {
        std::snprintf(line, sizeof(line), "%" PRIu64 ".%06" PRIu64 " %s offset=0x%08" PRIX32 " length=%" PRIu32
                      " result=%" PRIu32 "\n", nowUs / 1000000, nowUs % 1000000, function, offset, length, result);
    }
    Sink() += line;
    Flush(false);
}

void BoardTrace::Written(uint64_t nowUs, uint32_t address) {
    NextEvent(nowUs);
    if (keep_ != Keep::Undecided) return;
    lastHasUnit_ = true;
    lastUnit_ = address / unitSize_;
    Decide(true, lastUnit_);
}

}  // namespace sim
