// The display devices and the maker's driver: both packet formats of escape
// 0x8009. Anything the driver does not know it answers with 0, as a driver
// without the escape or the function does.
#include <cstdio>
#include <cstring>

#include "device/escape.h"
#include "platform/text.h"
#include "sim/board_sides.h"

namespace sim {

namespace {

// Where the function's own words sit in a packet.
uint32_t InputWord(const uint8_t* packet, uint32_t index) {
    // Relies on ExtEscape having matched the packet's size first; index counts 32-bit words from
    // the payload's start.
    return LoadPacketWord(packet + PACKET_PAYLOAD_OFFSET + 4 * index);
}

// Clearing the field first and copying at most size - 1 characters keeps the name zero-terminated
// even when it is cut: 40 characters in a 32-byte field leave 31.
void CopyName(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

}  // namespace

bool Board::DisplaySide::EnumDisplayDevicesAvailable() { return !board_.description_.faults.enumerationUnavailable; }

// Answers 0 from the first index past the list, which ends a caller's loop counting up from 0.
int Board::DisplaySide::EnumDisplayDevices(uint32_t index, platform::DisplayDevice* device) {
    if (device == nullptr || index >= board_.displays_.size()) return 0;
    const DisplayEntry& entry = board_.displays_[index];
    CopyName(device->DeviceName, sizeof(device->DeviceName), entry.name);
    CopyName(device->DeviceString, sizeof(device->DeviceString), entry.description);
    device->StateFlags = entry.stateFlags;
    char id[64] = "";
    // A display that is not on the board leaves id empty, so its DeviceID cannot match the board's
    // vendor and device.
    if (entry.onBoard) {
        std::snprintf(id, sizeof(id), "PCI\\VEN_%04X&DEV_%04X", static_cast<unsigned>(VENDOR_ID),
                      static_cast<unsigned>(board_.description_.deviceId));
    }
    CopyName(device->DeviceID, sizeof(device->DeviceID), id);
    CopyName(device->DeviceKey, sizeof(device->DeviceKey), "");
    return 1;
}

// The handle is just the next number and points at nothing. The map remembers whether the display
// is the board's, which decides in ExtEscape whether the driver answers; DeleteDC takes the open
// count down again.
platform::DeviceContext Board::DisplaySide::Open(const DisplayEntry& entry) {
    platform::DeviceContext dc = reinterpret_cast<platform::DeviceContext>(nextContext_++);
    contexts_[dc] = entry.onBoard;
    ++board_.counters_.deviceContextsOpen;
    return dc;
}

// Two forms of call succeed: a device name without a driver, and the driver DISPLAY without a
// device, which picks the primary display or else the first one. The namedDcFails fault touches
// only the first form, so the second still opens a context.
platform::DeviceContext Board::DisplaySide::CreateDC(const char* driver, const char* device) {
    const std::vector<DisplayEntry>& displays = board_.displays_;
    if (driver == nullptr && device != nullptr) {
        if (board_.description_.faults.namedDcFails) return nullptr;
        for (const DisplayEntry& entry : displays) {
            if (CompareTextNoCase(entry.name.c_str(), device) == 0) return Open(entry);
        }
        return nullptr;
    }
    if (driver != nullptr && device == nullptr && CompareTextNoCase(driver, "DISPLAY") == 0 && !displays.empty()) {
        for (const DisplayEntry& entry : displays) {
            if ((entry.stateFlags & platform::DISPLAY_DEVICE_PRIMARY_DEVICE) != 0) return Open(entry);
        }
        return Open(displays.front());
    }
    return nullptr;
}

int Board::DisplaySide::DeleteDC(platform::DeviceContext dc) {
    // Erasing comes first, so an unknown handle, or one deleted twice, answers 0 and does not
    // lower the open count.
    if (contexts_.erase(dc) == 0) return 0;
    --board_.counters_.deviceContextsOpen;
    return 1;
}

// Checks run from the outside in. An unknown context gives -1 and a display off the board gives 0,
// both uncounted. From there each escape is counted, even with a wrong number or a malformed
// packet, while the count by function takes only packets whose header holds.
int Board::DisplaySide::ExtEscape(platform::DeviceContext dc, int escape, int inputSize, const void* input,
                                  int outputSize, void* output) {
    auto context = contexts_.find(dc);
    if (context == contexts_.end()) return -1;
    if (!context->second) return 0;
    BoardCounters& counters = board_.counters_;
    ++counters.escapes;
    if (escape != DRIVER_ESCAPE || input == nullptr || output == nullptr) return 0;
    // The two sizes together tell the format; the input size of one with the output size of the
    // other is neither.
    bool format9x = inputSize == static_cast<int>(PACKET_9X_INPUT_SIZE) &&
                    outputSize == static_cast<int>(PACKET_9X_OUTPUT_SIZE);
    bool formatNt = inputSize == static_cast<int>(PACKET_NT_INPUT_SIZE) &&
                    outputSize == static_cast<int>(PACKET_NT_OUTPUT_SIZE);
    if (!format9x && !formatNt) return 0;
    const uint8_t* packet = static_cast<const uint8_t*>(input);
    // The header repeats both sizes after the tag. A mismatch ends the call before the output is
    // touched or anything is traced.
    if (LoadPacketWord(packet) != ESCAPE_TAG || LoadPacketWord(packet + 4) != static_cast<uint32_t>(inputSize) ||
        LoadPacketWord(packet + 8) != static_cast<uint32_t>(outputSize))
        return 0;
    uint32_t function = LoadPacketWord(packet + 12);
    ++counters.escapesByFunction[function];

    const BoardFaults& faults = board_.description_.faults;
    // The counter was already raised, so failEscapeNumber is compared with a count that includes
    // this escape. An injected failure is traced as refused, and the output and the flash stay as
    // they were.
    if (faults.failEscapeNumber == counters.escapes || faults.failFunction == function) {
        TraceEscape(format9x, function, packet, nullptr);
        return 0;
    }
    uint8_t* reply = static_cast<uint8_t*>(output);
    // Must come before the answer is built: what the answer leaves unwritten then reads as zero,
    // such as the NT config value when the access is refused.
    std::memset(reply, 0, static_cast<size_t>(outputSize));
    int answered = format9x ? Answer9x(function, packet, reply) : AnswerNt(function, packet, reply);
    TraceEscape(format9x, function, packet, answered != 0 ? reply : nullptr);
    return answered;
}

// Runs after the answer, since the result is taken from the reply; a null reply marks the escape
// as refused. The first two payload words serve as offset and length unless the function keeps
// them elsewhere.
void Board::DisplaySide::TraceEscape(bool format9x, uint32_t function, const uint8_t* packet, const uint8_t* reply) {
    if (!board_.trace_) return;
    const char* name = format9x ? "9x-unknown" : "nt-unknown";
    uint32_t offset = InputWord(packet, 0);
    uint32_t length = InputWord(packet, 1);
    // A 9x reply starts with its done word; an NT reply holds its count, or the
    // mapped address, after its header.
    uint32_t result = reply == nullptr ? 0 : LoadPacketWord(format9x ? reply : reply + REPLY_PAYLOAD_OFFSET);
    if (format9x) {
        switch (function) {
        case FN9X_FIND_BOARD:
            name = "9x-find-board";
            offset = 0;
            length = 0;
            break;
        case FN9X_MAP_MEMORY:
            name = "9x-map-memory";
            break;
        case FN9X_READ_ROM:
            name = "9x-read-rom";
            offset = InputWord(packet, 2);
            length = InputWord(packet, 3);
            break;
        case FN9X_WRITE_ROM: {
            name = "9x-write-rom";
            uint32_t physical = 0;
            // A 9x write names its target by mapped address, so the window base is taken off to
            // log a flash offset: base 0xE0000000 and physical 0xE0010000 give 0x10000. An address
            // that does not translate is logged as it came.
            offset = board_.Translate(InputWord(packet, 2), &physical) ? physical - board_.config_.RomWindowBase()
                                                                       : InputWord(packet, 2);
            length = InputWord(packet, 3);
            break;
        }
        default:
            break;
        }
    } else {
        switch (function) {
        case FNNT_MAP_MEMORY:
            name = "nt-map-memory";
            break;
        case FNNT_READ_BLOCK:
            name = "nt-read-block";
            break;
        case FNNT_WRITE_BLOCK:
            name = "nt-write-block";
            break;
        case FNNT_READ_CONFIG:
            name = "nt-read-config";
            break;
        case FNNT_WRITE_CONFIG:
            name = "nt-write-config";
            break;
        default:
            break;
        }
    }
    board_.trace_->Escape(board_.time_->NowMicroseconds(), name, offset, length, result, reply == nullptr);
}

// Returns 1 for each function it knows, even when the work was refused; the refusal shows as 0 in
// the done word that opens the reply. An unknown function returns 0, which the trace records as
// refused.
int Board::DisplaySide::Answer9x(uint32_t function, const uint8_t* packet, uint8_t* reply) {
    uint32_t done = 0;
    uint8_t* payload = reply + REPLY_PAYLOAD_OFFSET;
    switch (function) {
    case FN9X_FIND_BOARD:
        payload[0] = board_.description_.pciBus;
        payload[1] = board_.description_.pciDevice;
        done = 1;
        break;
    case FN9X_MAP_MEMORY: {
        uint32_t address = board_.MapWindow(InputWord(packet, 0), InputWord(packet, 1));
        StorePacketWord(payload, address);
        done = address != 0 ? 1 : 0;
        break;
    }
    case FN9X_READ_ROM: {
        // The driver reads through the window the agent names; a base or a
        // mapping that is not the ROM window's is refused.
        uint32_t romBase = InputWord(packet, 0);
        uint32_t physical = 0;
        uint32_t length = InputWord(packet, 3);
        // The tests run left to right, so the flash is read into the payload only once base,
        // mapping and length have passed.
        done = romBase == board_.config_.RomWindowBase() && board_.Translate(InputWord(packet, 1), &physical) &&
               physical == romBase && length <= BLOCK_LIMIT_9X &&
               board_.ReadFlashBlock(InputWord(packet, 2), length, payload);
        break;
    }
    case FN9X_WRITE_ROM: {
        uint32_t romBase = InputWord(packet, 0);
        uint32_t length = InputWord(packet, 3);
        // An oversized length yields a null source without resolving the buffer, and the test
        // below then refuses the write.
        const uint8_t* source = length <= BLOCK_LIMIT_9X ? board_.ResolveBuffer(InputWord(packet, 1), length) : nullptr;
        uint32_t physical = 0;
        // A read needs the window's own base, but a write may start anywhere in the window. The
        // difference is unsigned: an address below the base wraps to a value beyond
        // ROM_WINDOW_SIZE and is refused.
        done = romBase == board_.config_.RomWindowBase() && source != nullptr &&
               board_.Translate(InputWord(packet, 2), &physical) && physical - romBase < ROM_WINDOW_SIZE &&
               board_.WriteFlashBlock(physical - romBase, length, source);
        break;
    }
    default:
        return 0;
    }
    // Applied after the work, so a block may have been written to the flash although the caller is
    // told that nothing was done.
    if (board_.description_.faults.wrongCountFunction == function) done = 0;
    StorePacketWord(reply, done);
    return 1;
}

// The payload's first word is the count of bytes handled, and data read follows at payload + 4. A
// refused block or configuration access still returns 1, with count 0; a failed mapping or an
// unknown function returns 0.
int Board::DisplaySide::AnswerNt(uint32_t function, const uint8_t* packet, uint8_t* reply) {
    uint8_t* payload = reply + REPLY_PAYLOAD_OFFSET;
    uint32_t count = 0;
    switch (function) {
    case FNNT_MAP_MEMORY: {
        uint32_t address = board_.MapWindow(InputWord(packet, 0), InputWord(packet, 1));
        if (address == 0) return 0;
        StorePacketWord(payload, address);
        // Leaves here because the payload holds an address, which the count stored at the end
        // would overwrite.
        return 1;
    }
    case FNNT_READ_BLOCK: {
        uint32_t length = InputWord(packet, 1);
        if (length <= NT_BLOCK_LIMIT && board_.ReadFlashBlock(InputWord(packet, 0), length, payload + 4)) count = length;
        break;
    }
    case FNNT_WRITE_BLOCK: {
        uint32_t length = InputWord(packet, 1);
        // The data follows the offset and length words, 8 bytes into the payload.
        const uint8_t* data = packet + PACKET_PAYLOAD_OFFSET + 8;
        if (length <= NT_BLOCK_LIMIT && board_.WriteFlashBlock(InputWord(packet, 0), length, data)) count = length;
        break;
    }
    case FNNT_READ_CONFIG: {
        uint32_t width = InputWord(packet, 1);
        uint32_t value = 0;
        // Only widths 1 and 4 pass; a width of 2 leaves the count at 0.
        if ((width == 1 || width == 4) && board_.ReadConfig(InputWord(packet, 0), width, &value)) {
            count = width;
            StorePacketWord(payload + 4, value);
        }
        break;
    }
    case FNNT_WRITE_CONFIG: {
        uint32_t width = InputWord(packet, 1);
        uint32_t value = InputWord(packet, 2);
        if ((width == 1 || width == 4) && board_.WriteConfig(InputWord(packet, 0), width, value)) count = width;
        break;
    }
    default:
        return 0;
    }
    // Makes a full answer one byte short, 4 becoming 3; a count of 0 wraps to 0xFFFFFFFF.
    if (board_.description_.faults.wrongCountFunction == function) --count;
    StorePacketWord(payload, count);
    return 1;
}

}  // namespace sim
