// Writes the fuzz programs' seed inputs into DIR/<target>/ from files the
// project itself makes: value stores the twin's registry wrote (as Windows
// regedit exports them, UTF-16LE with its byte order mark; as UTF-8 text;
// in the REGEDIT4 form), backups
// written by the agent for a board of each part kind, BIOS images of the
// simulated boards, board files, window requests and escape packets.
//
//   fuzz_make_corpus tests/fuzz/corpus
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "device/escape.h"
#include "image/backup.h"
#include "image/eeprom_info.h"
#include "platform/posix/registry.h"
#include "sim/bios_image.h"
#include "sim/board_file.h"
#include "tests/fuzz/fuzz_host.h"
#include "tests/support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Set by main before the first corpus is written, because Put builds its paths from it.
std::string gRoot;

void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(gRoot + "/" + target);
    testsupport::WriteFileBytes(gRoot + "/" + target + "/" + name, bytes);
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

void Append(Bytes* bytes, const Bytes& more) { bytes->insert(bytes->end(), more.begin(), more.end()); }

// Low byte first, the order in which fuzzhost::Input::Word reads: 0x1634 becomes 34 16 00 00.
void AppendWord(Bytes* bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<uint8_t>(word >> (8 * i)));
}

// A registry input: the value to set through the seam, then the store file.
Bytes RegistryInput(const std::string& name, uint32_t type, const Bytes& data, const Bytes& store) {
    // Layout: one byte of name length, the name, four bytes of type, two bytes of data length with
    // the low byte first, the data, then the store up to the end. The name must stay below 256
    // bytes and the data below 65536, or the casts would drop the upper part of the length.
    Bytes input = {static_cast<uint8_t>(name.size())};
    Append(&input, Text(name));
    AppendWord(&input, type);
    input.push_back(static_cast<uint8_t>(data.size()));
    input.push_back(static_cast<uint8_t>(data.size() >> 8));
    Append(&input, data);
    Append(&input, store);
    return input;
}

void RegistryCorpus() {
    const platform::RegKey localMachine = reinterpret_cast<platform::RegKey>(static_cast<uintptr_t>(0x80000002u));
    std::string path = fuzzhost::Host().StatePath("corpus.reg");
    // A store left by an earlier run would otherwise add its own values to the seeds.
    std::filesystem::remove(path);
    {
        // The registry lives only in this block, so it is destroyed before the store file is read
        // below.
        posix::Registry registry(path);
        platform::RegKey key = nullptr;
        registry.CreateKey(localMachine, "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0", nullptr, 0, 0, &key);
        auto dword = [&](const char* name, uint32_t value) {
            Bytes data;
            AppendWord(&data, value);
            registry.SetValue(key, name, platform::REG_DWORD, data.data(), 4);
        };
        dword("HVEnable", 1);
        dword("VireonPageTimer", 1000);
        dword("VireonSectorTimer", 60000);
        dword("VireonInterval", 604800000);
        // The size counts the terminating zero: eight characters and one more make 9.
        registry.SetValue(key, "VireonStartTime", platform::REG_SZ, reinterpret_cast<const uint8_t*>("03:00:00"), 9);
        dword("HVSettings", 1);
        Bytes next = {0x00, 0x5c, 0x2b, 0x94, 0x0f, 0xec, 0xc2, 0x01};
        registry.SetValue(key, "HVNextRefresh", platform::REG_BINARY, next.data(), 8);
        Bytes image(200, 0xA5);
        // The name holds two quotes and a backslash, which the store's text form has to escape.
        registry.SetValue(key, "Long \"quoted\\\" binary", 0x0B, image.data(), static_cast<uint32_t>(image.size()));
        registry.CloseKey(key);
        registry.CreateKey(localMachine, "SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0", nullptr, 0, 0, &key);
        // The empty name is the key's default value. The UTF-8 text takes 11 bytes (2 + 2 + 2 + 1
        // + 4) and its terminator makes 12; the last character lies outside the 16-bit range, so
        // UTF-16 needs a surrogate pair for it.
        registry.SetValue(key, "", platform::REG_SZ, reinterpret_cast<const uint8_t*>("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"), 12);
        registry.CloseKey(key);
    }
    // The twin writes its store as regedit exports: UTF-16LE after a byte order mark.
    Bytes store = testsupport::ReadFileBytes(path);
    std::string bytes(store.begin(), store.end());
    std::string text;
    bool wide = false;
    // Stops the run if the store is not wide, since the first seed is meant to be UTF-16LE. The
    // decoded text becomes the UTF-8 seed.
    fuzzhost::Require(posix::DecodeStoreText(bytes, &text, &wide) && wide, "the store is not written as UTF-16LE");
    std::vector<posix::Registry::Key> keys;
    posix::ParseFailure failure;
    posix::StoreForm form = posix::StoreForm::Unicode;
    // The parsed keys are what FormatStore turns into the REGEDIT4 seed, so the three stores come
    // from the same values.
    fuzzhost::Require(posix::ParseStore(bytes, &keys, &failure, &form), failure.what);
    Put("registry", "regedit-utf16.reg",
        RegistryInput("VireonStartTime", platform::REG_SZ, Text(std::string("None") + '\0'), store));
    Put("registry", "utf8.reg", RegistryInput("HVEnable", platform::REG_DWORD, {1, 0, 0, 0}, Text(text)));
    Put("registry", "regedit4.reg",
        RegistryInput("HVIndex", platform::REG_BINARY, {7, 0, 0, 0}, Text(posix::FormatStore(keys, posix::StoreForm::Ansi))));
    // With neither data nor store, the input ends right after the two length bytes: 1 + 7 + 4 + 2
    // = 14 bytes.
    Put("registry", "empty-store.reg", RegistryInput("HVIndex", platform::REG_BINARY, {}, {}));
    // Written by hand for forms the values above do not cover: a comment line, a default value
    // written as @, a hex value continued on the next line and a dword with all bits set.
    Put("registry", "continued.reg",
        RegistryInput("x", 7, Bytes{'a', 0, 'b', 0, 0, 0},
                      Text("Windows Registry Editor Version 5.00\r\n\r\n; a comment\r\n"
                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vireon]\r\n@=\"default\"\r\n"
                           "\"Multi\"=hex(7):61,00,62,00,00,\\\r\n  00\r\n\"Word\"=dword:ffffffff\r\n")));
}

// Each part kind yields two seeds from the same board: its backup file, and its flash image for
// the image checks.
void BackupCorpus() {
    struct Kind {
        const char* name;
        uint32_t deviceId;
        uint8_t revision;
        sim::PartKind part;
    };
    const Kind kinds[] = {
        {"serial-a", DEVID_D, 0x80, sim::PartKind::SerialA},       {"serial-b", DEVID_C, 0x80, sim::PartKind::SerialB},
        {"eeprom-32k", DEVID_D, 0x10, sim::PartKind::Eeprom32K},   {"eeprom-64k", DEVID_C, 0x10, sim::PartKind::Eeprom64K},
        {"parallel-32k", DEVID_A1, 0, sim::PartKind::Parallel32K}, {"parallel-64k", DEVID_B0, 0, sim::PartKind::Parallel64K},
    };
    for (const Kind& kind : kinds) {
        // Held until the end of the loop body, so the board is still there while the geometry is
        // found and the backup written.
        std::unique_ptr<sim::Board> board = fuzzhost::LocateBoard(kind.deviceId, kind.revision, kind.part);
        std::string backup = fuzzhost::Host().StatePath("HVData.bin");
        // Makes sure the file read back below was written for this kind and not for the one
        // before.
        std::filesystem::remove(backup);
        // The agent's own way to the geometry, then the backup it writes.
        fuzzhost::Require(GetEepromInfo(&gAgentState.board, gAgentState.ImageBuffer) == 1,
                          std::string("no flash geometry for ") + kind.name);
        fuzzhost::Require(WriteBackupFile(&gAgentState.board, gAgentState.ImageBuffer) == 1,
                          std::string("no backup for ") + kind.name);
        Put("backup", std::string(kind.name) + ".bin", testsupport::ReadFileBytes(backup));

        Bytes image(gAgentState.ImageBuffer, gAgentState.ImageBuffer + sim::PartSize(kind.part));
        // The pointer difference is the row number, 0 to 5, and becomes the chip byte, so each
        // kind's seed picks a different chip in the target's table.
        Bytes checks = {static_cast<uint8_t>(&kind - kinds)};
        Append(&checks, image);
        Put("image_checks", std::string(kind.name) + ".bin", checks);
    }
    // Chip index 5 is DEVID_D in the target's table. Only three image bytes follow; the target
    // fills the rest of its buffer with 0xFF.
    Put("image_checks", "short.bin", {5, 0x55, 0xAA, 0x01});
}

void BoardFileCorpus() {
    const char* chips[] = {"A0", "A1", "B0", "B1", "C", "D"};
    for (const char* chip : chips) {
        sim::BoardSettings settings = {{"chip", {chip, 1}}, {"contents", {"flash.bin", 2}}};
        sim::BoardDescription description;
        std::string error;
        fuzzhost::Require(sim::DescribeBoard(settings, "corpus", &description, &error), error);
        Put("board_file", std::string("chip-") + chip + ".txt", Text(sim::FormatBoardFile(description)));
    }
    // The chip seeds set only a chip and its contents, so this one brings in the fault, display
    // and decay settings, and a comment line.
    Put("board_file", "faults.txt",
        Text("# faults\nchip = D\nrevision = 0x80\npart = serial-b\nfail-escape = 3\nwrong-count = 0x80000103\n"
             "no-primary = yes\nbusy-never-clears = yes\ndisplay-name = \\\\.\\DISPLAY2\ndecay = 12\ndecay-seed = 7\n"));
}

// A window request as the command line sends it.
Bytes Request(uint32_t message, int64_t lParam) {
    // Always 16 bytes: the message, a zero word, then lParam as its low and high words.
    // WindowCorpus relies on that size in its counts.
    Bytes bytes;
    AppendWord(&bytes, message);
    AppendWord(&bytes, 0);
    AppendWord(&bytes, static_cast<uint32_t>(lParam));
    AppendWord(&bytes, static_cast<uint32_t>(static_cast<uint64_t>(lParam) >> 32));
    return bytes;
}

void WindowCorpus() {
    // The second byte of such a pair counts the bytes that follow it, here one whole request.
    Bytes whole = {0, 16};
    Append(&whole, Request(0x1634, 2));
    Put("window_socket", "notify-start.bin", whole);
    Bytes notify = Request(0x1634, 1);
    Bytes close = Request(0x0010, 0);
    // The notify request is split 5 + 11 = 16 around a complete close request, both of its pieces
    // under the number 1. Number 3 gets just 9 of the 16 bytes of a close, then a pair with count
    // 0 and no bytes.
    Put("window_socket", "interleaved.bin", [&] {
        Bytes input = {1, 5};
        Append(&input, Bytes(notify.begin(), notify.begin() + 5));
        Append(&input, {2, 16});
        Append(&input, close);
        Append(&input, {1, 11});
        Append(&input, Bytes(notify.begin() + 5, notify.end()));
        Append(&input, {3, 9});
        Append(&input, Bytes(close.begin(), close.begin() + 9));
        Append(&input, {3, 0});
        return input;
    }());
    Bytes refused = {0, 16};
    Append(&refused, Request(0x0113, 7));
    Put("window_socket", "refused-timer.bin", refused);
}

void EscapeCorpus() {
    // Indexes into the escape target's FUNCTIONS table, not function codes.
    const uint8_t functions[] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (uint8_t function : functions) {
        // 0 picks the 9x packet sizes and 1 the NT ones. Crossing both with all eight functions
        // gives 16 seeds, so functions also arrive in the other format's sizes.
        for (uint8_t sizes : {0, 1}) {
            // Mode 0, the sizes, an odd header byte and the function. The odd byte makes the
            // target write a well-formed header, so the packet's first 16 bytes can stay zero
            // here.
            Bytes input = {0, sizes, 1, function};
            Bytes packet(sizes == 0 ? PACKET_9X_INPUT_SIZE : PACKET_NT_INPUT_SIZE, 0);
            // The header's four words end at byte 16, so these are the first two payload words.
            StorePacketWord(packet.data() + 16, 0x400);
            StorePacketWord(packet.data() + 20, 0x10);
            Append(&input, packet);
            Put("escape", "packet-" + std::to_string(sizes) + "-" + std::to_string(function) + ".bin", input);
        }
    }
    // Mode 1, then an odd byte, which has the target reduce the offset to the flash size plus
    // 2048; 0x100 is below that and stays as it is.
    Bytes nt = {1, 1};
    AppendWord(&nt, 0x100);
    AppendWord(&nt, 0x200);
    // Register 0x10 and byte index 2: the target compares the byte read at 0x12 with bits 16 to 23
    // of the word read at 0x10.
    nt.insert(nt.end(), {0x10, 2});
    Put("escape", "nt-read.bin", nt);
    // Mode 2 with choice 0 keeps the board's own ROM base and aperture, the case in which a read
    // within the limit has to succeed. Offset 0x7F00 and length 0x100 together reach 0x8000.
    Bytes win9x = {2, 0};
    AppendWord(&win9x, 0x7F00);
    AppendWord(&win9x, 0x100);
    Put("escape", "9x-read.bin", win9x);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus DIR\n");
        return 2;
    }
    gRoot = argv[1];
    // A failed Require in any of these aborts the program, so exit code 0 means that the run got
    // through all five.
    RegistryCorpus();
    BackupCorpus();
    BoardFileCorpus();
    WindowCorpus();
    EscapeCorpus();
    return 0;
}
