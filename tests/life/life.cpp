#include "tests/life/life.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "sim/board_file.h"
#include "sim/part_decay.h"
#include "tests/e2e/process.h"
#include "tests/e2e/scenario.h"

namespace life {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- the seed

// splitmix64: the same numbers on every machine and library.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }
    int64_t Between(int64_t low, int64_t high) { return low + static_cast<int64_t>(Below(high - low + 1)); }
    bool Chance(double p) { return static_cast<double>(Next() >> 11) / 9007199254740992.0 < p; }

private:
    uint64_t state_;
};

// ---------------------------------------------------------------- the calendar

// Local time as seconds from 2000-01-01 00:00, without zones.
constexpr int64_t DAY = 86400;
constexpr int64_t WEEK = 7 * DAY;
constexpr double YEAR = 365.2425 * DAY;

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 730425;  // 730425: days from 0000-03-01 to 2000-01-01
}

void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
    z += 730425;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp + (mp < 10 ? 3 : -9);
    *y = yoe + era * 400 + (*m <= 2);
}

int64_t At(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
    return DaysFromCivil(y, mo, d) * DAY + h * 3600 + mi * 60 + s;
}

std::string IsoTime(int64_t t) {
    int64_t days = t >= 0 ? t / DAY : (t - DAY + 1) / DAY;
    int64_t rest = t - days * DAY;
    int64_t y, m, d;
    CivilFromDays(days, &y, &m, &d);
    char text[96];
    std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

bool ParseIso(const std::string& text, int64_t* t) {
    int y, mo, d, h, mi, s;
    char sep;
    if (std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d", &y, &mo, &d, &sep, &h, &mi, &s) != 7) return false;
    *t = At(y, mo, d, h, mi, s);
    return true;
}

// Monday is day 0 (2000-01-03 was a Monday).
int64_t Weekday(int64_t t) { return (((t / DAY) - 2) % 7 + 7) % 7; }

// A local time as the FILETIME of it: 100 ns ticks from 1601-01-01.
constexpr int64_t SECONDS_1601_TO_2000 = 12591158400;
uint64_t FileTimeOf(int64_t t) {
    return static_cast<uint64_t>(t - At(2000, 1, 1, 0, 0, 0) + SECONDS_1601_TO_2000) * 10000000ull;
}

// "MM/DD/YYYY - hh:mm:ss.mmm" or "MM/DD/YYYY at hh:mm:ss.mmm" in a log line, as seconds.
bool LogTime(const std::string& line, int64_t* t) {
    size_t slash = line.find('/');
    if (slash < 2) return false;
    int mo, d, y, h, mi, s;
    const char* from = line.c_str() + slash - 2;
    if (std::sscanf(from, "%d/%d/%d - %d:%d:%d", &mo, &d, &y, &h, &mi, &s) != 6 &&
        std::sscanf(from, "%d/%d/%d at %d:%d:%d", &mo, &d, &y, &h, &mi, &s) != 6)
        return false;
    *t = At(y, mo, d, h, mi, s);
    return true;
}

// ---------------------------------------------------------------- the images

// The synthetic BIOS layout of the simulated boards.
constexpr uint32_t BLOCK = 0x7E00;
constexpr uint32_t SERIAL_AT = BLOCK + 12;
constexpr uint32_t SERIAL_LENGTH = 16;
constexpr uint32_t BLOCK_LENGTH = 128;

uint32_t ChecksumLength(const std::vector<uint8_t>& image) { return std::min<uint32_t>(image[2], 255) * 512; }

void CloseSum(std::vector<uint8_t>& image, uint32_t start, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = start; i + 1 < start + length; ++i) sum = static_cast<uint8_t>(sum + image[i]);
    image[start + length - 1] = static_cast<uint8_t>(0x100 - sum);
}

// What a BIOS must be to boot: the ROM signature and a byte sum of zero.
bool Boots(const std::vector<uint8_t>& image) {
    if (image.size() < 0x8000 || image[0] != 0x55 || image[1] != 0xAA) return false;
    uint32_t length = ChecksumLength(image);
    if (length == 0 || length > image.size()) return false;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + image[i]);
    return sum == 0;
}

std::string SerialOf(const std::vector<uint8_t>& image) {
    if (image.size() < SERIAL_AT + SERIAL_LENGTH) return "";
    return std::string(image.begin() + SERIAL_AT, image.begin() + SERIAL_AT + SERIAL_LENGTH);
}

// What ties a backup file to a BIOS: the checksum byte, the subsystem id and
// the serial number its board information block shows (none when the block,
// found by the pointer at 0x7FFC, lacks its mark or its sum). A backup is
// refused for a BIOS only when all three differ.
struct ShownIdentity {
    uint32_t checksumByte = 0;
    uint32_t subsystemId = 0;
    std::string serial;
};

ShownIdentity IdentityShown(const std::vector<uint8_t>& image) {
    ShownIdentity shown;
    if (image.size() < 0x8000) return shown;
    uint32_t length = image[2] * 512u;
    if (length != 0 && length <= image.size()) shown.checksumByte = image[length - 1];
    shown.subsystemId = image[0x7FFA] | image[0x7FFB] << 8;
    uint32_t block = image[0x7FFC] | image[0x7FFD] << 8;
    if (block + 2 >= image.size() || image[block] != '.' || image[block + 1] != 'A') return shown;
    uint32_t blockLength = image[block + 2];
    if (block + std::max<uint32_t>(blockLength, 28) > image.size()) return shown;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < blockLength; ++i) sum = static_cast<uint8_t>(sum + image[block + i]);
    if (sum != 0) return shown;
    const char* serial = reinterpret_cast<const char*>(&image[block + 12]);
    shown.serial.assign(serial, strnlen(serial, SERIAL_LENGTH));
    return shown;
}

bool BackupAcceptedFor(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& backup) {
    ShownIdentity board = IdentityShown(flash);
    ShownIdentity file = IdentityShown(backup);
    return board.checksumByte == file.checksumByte || board.subsystemId == file.subsystemId ||
           board.serial == file.serial;
}

// The file a backup of the board with that serial number is kept in once
// another image replaced it, as the README names it.
std::string KeptBackupName(const std::string& serial) {
    std::string name = "HVData.";
    for (unsigned char c : serial) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", c);
        name += digits;
    }
    return name + ".bin";
}

// Another board: the same chip and part, its own serial number.
std::vector<uint8_t> OtherBoard(std::vector<uint8_t> image) {
    const char serial[] = "VIRSIM0000000002";
    std::memcpy(&image[SERIAL_AT], serial, SERIAL_LENGTH);
    CloseSum(image, BLOCK, BLOCK_LENGTH);
    CloseSum(image, 0, ChecksumLength(image));
    return image;
}

// The programming tool's release `version` of the board's BIOS: its code
// bytes differ in every 4 KiB of the image.
std::vector<uint8_t> Release(std::vector<uint8_t> image, uint32_t version) {
    uint32_t length = ChecksumLength(image);
    for (uint32_t at = 0x1000; at + 0x100 < length; at += 0x1000) {
        if (at >= BLOCK - 0x100 && at < BLOCK + 0x200) continue;
        // Never the image it came with, and no two releases alike however many.
        image[at + 0x80] = static_cast<uint8_t>(image[at + 0x80] + 1 + version % 255);
        image[at + 0x81] = static_cast<uint8_t>(image[at + 0x81] + version / 255);
    }
    CloseSum(image, 0, length);
    return image;
}

// ---------------------------------------------------------------- files

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

std::string ReadText(const std::string& path) {
    std::vector<uint8_t> bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

uint64_t Fnv(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}

std::string Hex(uint64_t value) {
    char text[20];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

constexpr uint32_t BACKUP_HEADER = 84;
constexpr uint32_t BACKUP_MAGIC = 0x1A1A49F8;
constexpr uint32_t BACKUP_TOTAL_SIZE = 56;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The image a backup file holds whole, or empty.
std::vector<uint8_t> BackupImage(const std::vector<uint8_t>& file) {
    if (file.size() < BACKUP_HEADER || Le32(file.data()) != BACKUP_MAGIC) return {};
    if (Le32(file.data() + BACKUP_TOTAL_SIZE) + BACKUP_HEADER != file.size()) return {};
    return std::vector<uint8_t>(file.begin() + BACKUP_HEADER, file.end());
}

// The simulated part's decay record: bits turned, mended and still lost.
struct Decay {
    uint64_t turned = 0;
    uint64_t mended = 0;
    std::set<uint32_t> lost;
};

Decay ReadDecay(const std::string& path) {
    Decay decay;
    std::istringstream in(ReadText(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, equals;
        words >> key >> equals;
        if (key == "turned") words >> decay.turned;
        if (key == "mended") words >> decay.mended;
        if (key == "lost") {
            uint32_t bit;
            while (words >> bit) decay.lost.insert(bit);
        }
    }
    return decay;
}

// Whether flash is image with some of lost's bits turned to 1, and nothing else.
bool HoldsWithLostBits(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image, const std::set<uint32_t>& lost) {
    if (flash.size() != image.size()) return false;
    for (size_t i = 0; i < flash.size(); ++i) {
        if ((image[i] & ~flash[i]) != 0) return false;
        uint8_t extra = flash[i] & ~image[i];
        for (int bit = 0; bit < 8; ++bit) {
            if ((extra >> bit & 1) && lost.count(static_cast<uint32_t>(i * 8 + bit)) == 0) return false;
        }
    }
    return true;
}

// The bits set in flash that are clear in image and not among lost.
std::set<uint32_t> BitsBeyond(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image,
                              const std::set<uint32_t>& lost) {
    std::set<uint32_t> beyond;
    for (size_t i = 0; i < flash.size() && i < image.size(); ++i) {
        uint8_t extra = flash[i] & ~image[i];
        for (int bit = 0; bit < 8; ++bit) {
            uint32_t at = static_cast<uint32_t>(i * 8 + bit);
            if ((extra >> bit & 1) && lost.count(at) == 0) beyond.insert(at);
        }
    }
    return beyond;
}

// A member of `vireon status --json` (its text: a number, true/false, "..." or an object).
std::string JsonMember(const std::string& json, const std::string& name, const std::string& within = "") {
    size_t from = 0;
    if (!within.empty()) {
        from = json.find("\"" + within + "\":");
        if (from == std::string::npos) return "";
    }
    size_t at = json.find("\"" + name + "\": ", from);
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    size_t end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}\n", at);
    return json.substr(at, end - at);
}

std::string Unquote(const std::string& text) {
    return text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
}

// A REG_BINARY value of the chip's key in a store's text, as bytes.
std::vector<uint8_t> StoreBinary(const std::string& storeText, const std::string& chip, const std::string& name) {
    size_t key = storeText.find("[HKEY_LOCAL_MACHINE\\" + e2e::SettingsKeyFor(chip) + "]");
    if (key == std::string::npos) return {};
    size_t end = storeText.find("\n[", key + 1);
    size_t at = storeText.find("\"" + name + "\"=hex:", key);
    if (at == std::string::npos || at > end) return {};
    std::vector<uint8_t> bytes;
    for (size_t i = at + name.size() + 7; i + 1 < storeText.size();) {
        char c = storeText[i];
        if (std::isxdigit(static_cast<unsigned char>(c)) && std::isxdigit(static_cast<unsigned char>(storeText[i + 1]))) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(storeText.substr(i, 2), nullptr, 16)));
            i += 2;
        } else if (c == ',' || c == '\\' || c == ' ' || c == '\r' || c == '\n') {
            if (c == '\n' && storeText[i - 1] != '\\' && !(storeText[i - 1] == '\r' && storeText[i - 2] == '\\')) break;
            ++i;
        } else {
            break;
        }
    }
    return bytes;
}

}  // namespace

// ---------------------------------------------------------------- events and scripts

std::string Event::Text() const {
    std::string text = kind;
    for (const std::string& arg : args) text += " " + arg;
    return text;
}

namespace {

struct KindInfo {
    const char* name;
    size_t minArgs;
    size_t maxArgs;
};

// Every event kind: its words after the kind.
const KindInfo KINDS[] = {
    {"run", 2, 2},          // START END: the machine on from START, the service stopped at END
    {"cut", 5, 5},          // START END OP whole|torn SEED: the power fails at the service's OPth flash change
    {"tool-run", 2, 2},     // START END: the programming tool holds its mutex while the machine runs
    {"tool-update", 0, 0},  // the tool writes its next release of the board's BIOS, then notifies the agent
    {"disk-full", 1, 1},    // FREE: the state folder's disk has FREE bytes left
    {"disk-free", 0, 0},
    {"read-only", 0, 0},    // the state folder's disk mounted read-only
    {"read-write", 0, 0},
    {"damage", 3, 3},       // HVData.bin|VRData.bin flip|truncate|delete N
    {"store-edit", 2, 2},   // NAME VALUE: a DWORD of the agent's key edited by hand
    {"store-damage", 1, 1}, // LENGTH: the store cut at LENGTH bytes, then `vireon enable` again
    {"swap-out", 0, 0},     // another board put in
    {"swap-back", 0, 0},    // the first board put back
    {"decay", 2, 2},        // BITS SEED: the part's decay keys
    {"clock", 1, 1},        // SECONDS: the machine's clock moved by that much (either way)
    {"enable", 1, 1},       // 0|1: HVEnable set by hand
    {"uninstall", 0, 0},    // the service removed with its settings, the backups kept
    {"reinstall", 0, 0},    // installed and enabled again
};

const KindInfo* FindKind(const std::string& kind) {
    for (const KindInfo& info : KINDS) {
        if (kind == info.name) return &info;
    }
    return nullptr;
}

}  // namespace

bool ParseEvent(const std::string& line, Event* event, std::string* error) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#') {
        *error = "";
        return false;
    }
    const KindInfo* info = FindKind(kind);
    if (info == nullptr) {
        *error = "no event kind '" + kind + "'";
        return false;
    }
    Event parsed{kind, {}};
    std::string word;
    while (words >> word) parsed.args.push_back(word);
    if (parsed.args.size() < info->minArgs || parsed.args.size() > info->maxArgs) {
        *error = "'" + kind + "' takes " + std::to_string(info->minArgs) + " words, not " + std::to_string(parsed.args.size());
        return false;
    }
    *event = parsed;
    return true;
}

bool ParsePlant(const std::string& word, Plant* plant) {
    if (word == "foreign-write") *plant = Plant::ForeignWrite;
    else if (word == "forgotten-release") *plant = Plant::ForgottenRelease;
    else return false;
    return true;
}

const std::vector<Machine>& Machines() {
    static const std::vector<Machine> machines = {
        {"D", "serial-a"}, {"D", "serial-b"}, {"D", "eeprom-32k"}, {"A0", "parallel-32k"}, {"B0", "parallel-64k"}};
    return machines;
}

const Machine* FindMachine(const std::string& part) {
    for (const Machine& machine : Machines()) {
        if (machine.part == part) return &machine;
    }
    return nullptr;
}

namespace {

// The optional kinds a seed may turn on; "run" is always on.
const char* const OPTIONAL_KINDS[] = {"cut", "tool", "disk", "files", "store", "swap", "decay", "clock", "enable",
                                      "uninstall"};

// How a life's machine is used: how long it runs and rests.
struct Usage {
    const char* name;
    int64_t minOn, maxOn;    // seconds the machine stays on
    int64_t minOff, maxOff;  // seconds it rests between
};

const Usage USAGES[] = {
    {"office", 8 * 3600, 11 * 3600, 13 * 3600, 4 * DAY},
    {"weekly", DAY, 4 * DAY, 2 * DAY, 12 * DAY},
    {"server", 14 * DAY, 70 * DAY, 3600, 3 * DAY},
    {"rare", 6 * 3600, 3 * DAY, 14 * DAY, 60 * DAY},
};

// The service's refresh interval the life's administrator set, in days.
const int64_t INTERVAL_DAYS[] = {7, 14, 28, 56};

// Flash changes of a pass, roughly, so that a cut falls inside one.
int64_t OperationsOfAPass(const Machine& machine) {
    return machine.part.rfind("serial-", 0) == 0 ? 1100 : 560;
}

}  // namespace

Script Generate(uint64_t seed, double years, const std::string& part) {
    Random random(seed);
    Script script;
    script.seed = seed;
    script.years = years;
    const Machine* machine = part.empty() ? &Machines()[random.Below(Machines().size())] : FindMachine(part);
    script.machine = machine != nullptr ? *machine : Machines()[0];
    std::map<std::string, double> perYear;  // the rate of each kind turned on
    for (const char* kind : OPTIONAL_KINDS) {
        if (!random.Chance(0.5)) continue;
        script.kinds.push_back(kind);
        const double rates[] = {2, 6, 20};
        perYear[kind] = rates[random.Below(3)];
    }
    const Usage& usage = USAGES[random.Below(std::size(USAGES))];
    script.kinds.push_back(std::string("usage=") + usage.name);
    int64_t interval = INTERVAL_DAYS[random.Below(std::size(INTERVAL_DAYS))];
    script.kinds.push_back("interval=" + std::to_string(interval) + "d");

    auto add = [&](const std::string& kind, std::vector<std::string> args) { script.events.push_back({kind, args}); };
    if (interval != 7) add("store-edit", {"VireonInterval", std::to_string(interval * DAY * 1000)});

    int64_t now = At(2003, 3, 10, 8, 0, 0) + random.Between(0, 3600);
    const int64_t end = now + static_cast<int64_t>(years * YEAR);
    // A fault that lasts "for a while": the sessions left until it is undone.
    // One of each kind at a time: a disk is full or read-only, not both.
    std::map<std::string, std::pair<std::string, int64_t>> lasting;
    auto begin = [&](const char* kind, const std::string& undo, int64_t sessions) {
        if (lasting.count(kind) != 0) return false;
        lasting[kind] = {undo, sessions};
        return true;
    };
    const char* files[] = {"HVData.bin", "VRData.bin"};
    const char* damages[] = {"flip", "truncate", "delete"};
    const char* edits[] = {"HVIndex", "VireonInterval", "VireonLostBitsAlarm", "HVSettings"};
    while (now < end) {
        int64_t on = random.Between(usage.minOn, usage.maxOn);
        int64_t off = random.Between(usage.minOff, usage.maxOff);
        // An office machine rests over the weekend: a session that would
        // begin on a Saturday or a Sunday begins on the Monday.
        if (usage.name == std::string("office") && Weekday(now + on + off) >= 5) off += (7 - Weekday(now + on + off)) * DAY;
        double share = static_cast<double>(on + off) / YEAR;  // of a year, this session and its rest
        auto due = [&](const char* kind) { return perYear.count(kind) != 0 && random.Chance(perYear[kind] * share); };

        for (auto undo = lasting.begin(); undo != lasting.end();) {
            if (--undo->second.second > 0) {
                ++undo;
                continue;
            }
            std::istringstream words(undo->second.first);
            Event event;
            words >> event.kind;
            for (std::string word; words >> word;) event.args.push_back(word);
            script.events.push_back(event);
            undo = lasting.erase(undo);
        }
        if (due("decay")) add("decay", {std::to_string(random.Between(0, 3) == 0 ? 0 : random.Between(1, 40)),
                                        std::to_string(random.Below(1000))});
        if (due("files")) {
            const char* damage = damages[random.Below(3)];
            add("damage", {files[random.Below(2)], damage, std::to_string(random.Below(140000))});
        }
        if (due("store")) {
            if (random.Chance(0.5)) {
                const char* name = edits[random.Below(std::size(edits))];
                // An interval of days, as an administrator sets one; the others small numbers.
                uint64_t value = name == std::string("VireonInterval") ? random.Between(1, 56) * DAY * 1000
                                                                         : random.Below(8);
                add("store-edit", {name, std::to_string(value)});
            } else {
                add("store-damage", {std::to_string(random.Below(1600))});
            }
        }
        if (due("tool")) add("tool-update", {});
        if (due("swap") && begin("swap", "swap-back", random.Between(1, 10))) add("swap-out", {});
        if (due("clock")) add("clock", {std::to_string(random.Between(-30 * DAY, 30 * DAY))});
        if (due("enable") && begin("enable", "enable 1", random.Between(1, 4))) add("enable", {"0"});
        if (due("uninstall") && begin("uninstall", "reinstall", random.Between(1, 4))) add("uninstall", {});
        if (due("disk")) {
            if (random.Chance(0.5)) {
                if (begin("disk", "disk-free", random.Between(1, 4)))
                    add("disk-full", {std::to_string(random.Below(3) == 0 ? 0 : random.Below(300000))});
            } else if (begin("disk", "read-write", random.Between(1, 3))) {
                add("read-only", {});
            }
        }
        std::string from = IsoTime(now);
        std::string until = IsoTime(now + on);
        if (due("cut"))
            add("cut", {from, until, std::to_string(random.Between(1, OperationsOfAPass(script.machine))),
                        random.Chance(0.5) ? "torn" : "whole", std::to_string(random.Below(100000))});
        else if (due("tool"))
            add("tool-run", {from, until});
        else
            add("run", {from, until});
        now += on + off;
    }
    return script;
}

std::string ScriptText(const Script& script) {
    std::string text = "# A Vireon simulated life; replay it with: life_tests --replay FILE\n";
    text += "seed " + std::to_string(script.seed) + "\n";
    text += "machine " + script.machine.chip + " " + script.machine.part + "\n";
    char years[32];
    std::snprintf(years, sizeof(years), "%.3f", script.years);
    text += std::string("years ") + years + "\n";
    text += "kinds";
    for (const std::string& kind : script.kinds) text += " " + kind;
    text += "\n";
    for (const Event& event : script.events) text += event.Text() + "\n";
    return text;
}

bool ParseScript(const std::string& text, Script* script, std::string* error) {
    Script parsed;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool haveMachine = false;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first[0] == '#') continue;
        if (first == "seed") {
            words >> parsed.seed;
        } else if (first == "years") {
            words >> parsed.years;
        } else if (first == "machine") {
            words >> parsed.machine.chip >> parsed.machine.part;
            const Machine* known = FindMachine(parsed.machine.part);
            if (known == nullptr || known->chip != parsed.machine.chip) {
                *error = "line " + std::to_string(number) + ": no machine '" + line + "'";
                return false;
            }
            haveMachine = true;
        } else if (first == "kinds") {
            std::string kind;
            while (words >> kind) parsed.kinds.push_back(kind);
        } else {
            Event event;
            std::string why;
            if (!ParseEvent(line, &event, &why)) {
                *error = "line " + std::to_string(number) + ": " + why;
                return false;
            }
            parsed.events.push_back(event);
        }
    }
    if (!haveMachine) {
        *error = "no 'machine CHIP PART' line";
        return false;
    }
    *script = parsed;
    return true;
}

// ---------------------------------------------------------------- the life

namespace {

// A board and its image as `vireon board create` makes them, made once per
// part kind and copied into every life.
struct BuiltBoard {
    std::string boardText;
    std::vector<uint8_t> image;
};

const BuiltBoard& Built(const Machine& machine) {
    static std::map<std::string, BuiltBoard> built;
    auto found = built.find(machine.part);
    if (found != built.end()) return found->second;
    testsupport::TempFolder folder;
    e2e::RunVireon({"board", "create", folder / "board.txt", "--chip", machine.chip, "--part", machine.part});
    BuiltBoard board{ReadText(folder / "board.txt"), ReadBytes(folder / "board.bin")};
    return built[machine.part] = board;
}

std::string MachineFolder() {
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string pattern = base + "/vireon-life-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

bool Contains(const std::string& text, const char* words) { return text.find(words) != std::string::npos; }

// Log lines that show the agent writing the flash whole or putting a range
// back: the bits such a write mends go uncounted, as the README says.
const char* const WHOLE_WRITE_LINES[] = {"use it to flash the BIOS", "flash the BIOS with the backup",
                                         "write it again from the backup", "Full refresh succeeded",
                                         "Full refresh failed", "Whole-image write", "The BIOS head has been put back",
                                         "write them again"};

struct Step {
    int index;
    int64_t time;
    size_t line;
};

class Life {
public:
    Life(const Script& script, const Options& options, Result* result)
        : script_(script), options_(options), result_(*result), board_(Built(script.machine)) {}
    ~Life();
    void Run();

private:
    // The machine.
    bool MakeMachine();
    std::string Board() const { return boardDir_ + "/board.txt"; }
    std::string Flash() const { return boardDir_ + "/board.bin"; }
    std::string State(const std::string& name) const { return state_ + "/" + name; }
    void SetBoardKey(const std::string& key, const std::string& value) { e2e::SetBoardFileValue(Board(), key, value); }
    bool EditStore(const std::function<void(std::vector<std::string>* lines)>& edit);
    bool SetStoreDword(const std::string& name, uint32_t value);
    void Reinstall();
    std::string Status();
    int Enable();
    uint64_t Counted(const std::string& status);
    int Units() const;
    std::vector<uint8_t> FlashAtStart(int64_t localTime, std::set<uint32_t>* lostAtStart);
    int64_t StepSeconds() const { return script_.machine.part.rfind("serial-", 0) == 0 ? 60 : 1; }

    // The events.
    void Apply(const Event& event);
    void ServiceRun(const Event& event);
    void ToolUpdate();
    void Swap(bool out);
    void DiskFull(uint64_t free);
    void DiskFree();
    void ReadOnly(bool readOnly);
    void Damage(const Event& event);
    void ForgetLostBits();
    void SetLostBits(const std::set<uint32_t>& lost);

    // The model's checks.
    bool Check(const char* name, bool holds, const std::string& why);
    void CheckMachine(bool completedStart);
    void CheckRunLog(const std::string& log, const std::string& statusBefore, uint32_t indexBefore, bool cut,
                     int64_t stoppedAt);
    const std::vector<uint8_t>& Legit() const { return boardIn_ == 1 ? releases_[legit_] : second_; }
    // "board 1 release R", "board 2", or "" for an image no board holds legitimately.
    std::string Identify(const std::vector<uint8_t>& image) const;
    // The whole backups on disk of the board in the machine: HVData.bin and the one kept for its serial number.
    std::vector<std::vector<uint8_t>> BackupsOfTheBoard() const;
    void AllowWhatNoBackupHeld(const std::string& log, const std::vector<uint8_t>& flashBefore, const Decay& decayBefore,
                               const Decay& decayAfter, const std::set<uint32_t>& lostAtStart,
                               const std::vector<std::vector<uint8_t>>& backupsBefore, bool completed);

    const Script& script_;
    const Options& options_;
    Result& result_;
    const BuiltBoard& board_;
    std::string root_, state_, boardDir_, spare_;
    bool mounted_ = false;
    int toolLock_ = -1;
    std::string note_;  // what the last event left, for the transcript

    // The model.
    int boardIn_ = 1;
    std::vector<std::vector<uint8_t>> releases_;  // board 1's BIOS, oldest first
    std::vector<uint8_t> second_;                 // the other board's
    size_t legit_ = 0;
    bool backupKnown_ = false;   // a whole backup of backupBoard_ (release backupRelease_) is on disk
    int backupBoard_ = 0;
    size_t backupRelease_ = 0;
    bool startedSinceChange_ = false;  // a start completed since the last change of the flash by another hand
    int64_t offset_ = 0;                 // the machine's clock minus the real time
    bool enabled_ = true;
    bool installed_ = true;
    bool reinstallWanted_ = false;
    bool full_ = false;
    bool readOnly_ = false;
    bool countsReset_ = true;    // the store's counts started over (a new store)
    bool runOnNewStore_ = false; // the run under way began on such a store
    bool otherHandWrote_ = false;  // the flash was written by another hand since the last run
    bool lastRunCut_ = false;
    // The bits a cut write left set beyond the image and the part's lost
    // bits (a byte torn mid-write), and whether the store that marked the
    // write pending has been lost since, which leaves the agent no way to
    // tell them from lost bits.
    std::set<uint32_t> cutLeftBits_;
    bool cutMarkLost_ = false;
    bool lastRunRefreshed_ = false;
    bool indexEdited_ = false;   // HVIndex set by hand since the last run: the pass goes on from there
    uint64_t countedBase_ = 0;   // lost bits counted when the counts last started over
    uint64_t turnedSinceBase_ = 0;
};

Life::~Life() {
    if (toolLock_ >= 0) close(toolLock_);
    std::error_code ignored;
    // The state folder's disk goes with its mount: a kept machine keeps a copy of it.
    if (mounted_ && !options_.keepIn.empty()) fs::copy(state_, root_ + "/state-kept", ignored);
    if (mounted_) umount2(state_.c_str(), MNT_DETACH);
    if (options_.keepIn.empty()) fs::remove_all(root_, ignored);
}

bool Life::MakeMachine() {
    root_ = MachineFolder();
    if (root_.empty()) return false;
    state_ = root_ + "/state";
    boardDir_ = root_ + "/board";
    spare_ = root_ + "/spare";
    for (const std::string& folder : {state_, boardDir_, spare_}) mkdir(folder.c_str(), 0700);
    // A disk of its own for the state folder, so that it can fill up and turn read-only.
    mounted_ = mount("tmpfs", state_.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
    std::ofstream(Board()) << board_.boardText;
    releases_.push_back(board_.image);
    second_ = OtherBoard(board_.image);
    WriteBytes(Flash(), board_.image);
    WriteBytes(spare_ + "/board.bin", second_);
    Enable();
    return true;
}

int Life::Enable() {
    e2e::Outcome enabled = e2e::RunVireon({"enable", "--state-dir", state_, "--board", Board()});
    note_ += " enable:" + std::to_string(enabled.exitCode);
    return enabled.exitCode;
}

std::string Life::Status() {
    return e2e::RunVireon({"status", "--state-dir", state_, "--json"}).out;
}

uint64_t Life::Counted(const std::string& status) {
    uint64_t counted = std::strtoull(JsonMember(status, "total", "health").c_str(), nullptr, 10);
    std::vector<uint8_t> pass =
        StoreBinary(testsupport::ReadStoreText(State("registry.reg")), script_.machine.chip, "VireonLostBitsPass");
    if (pass.size() == 12) counted += Le32(pass.data());
    return counted;
}

int Life::Units() const {
    if (script_.machine.part.rfind("serial-", 0) == 0) return 4;
    return static_cast<int>(board_.image.size() / 64);
}

bool Life::EditStore(const std::function<void(std::vector<std::string>* lines)>& edit) {
    std::string text = testsupport::ReadStoreText(State("registry.reg"));
    std::vector<std::string> lines = e2e::Lines(text);
    edit(&lines);
    std::string edited;
    for (const std::string& line : lines) edited += line + "\r\n";
    std::ofstream out(State("registry.reg"), std::ios::binary | std::ios::trunc);
    out << edited;
    bool written = static_cast<bool>(out.flush());
    note_ += written ? " edited" : " not-edited";
    return written;
}

// The administrator installs the service again, and tries again at the next
// start when the disk would not take it.
void Life::Reinstall() {
    if (!reinstallWanted_ || installed_ || readOnly_) return;
    if (Enable() != 0) return;
    installed_ = true;
    enabled_ = true;
    countsReset_ = true;
    reinstallWanted_ = false;
}

bool Life::SetStoreDword(const std::string& name, uint32_t value) {
    char line[128];
    std::snprintf(line, sizeof(line), "\"%s\"=dword:%08x", name.c_str(), value);
    std::string header = "[HKEY_LOCAL_MACHINE\\" + e2e::SettingsKeyFor(script_.machine.chip) + "]";
    return EditStore([&](std::vector<std::string>* lines) {
        auto key = std::find(lines->begin(), lines->end(), header);
        if (key == lines->end()) return;
        for (auto at = key + 1; at != lines->end() && !at->empty() && (*at)[0] != '['; ++at) {
            if (at->rfind("\"" + name + "\"=", 0) == 0) {
                *at = line;
                return;
            }
        }
        lines->insert(key + 1, line);
    });
}

std::vector<std::vector<uint8_t>> Life::BackupsOfTheBoard() const {
    std::vector<std::vector<uint8_t>> backups;
    for (const std::string& name : {std::string("HVData.bin"), KeptBackupName(SerialOf(Legit()))}) {
        std::vector<uint8_t> image = BackupImage(ReadBytes(State(name)));
        if (!image.empty()) backups.push_back(image);
    }
    return backups;
}

// Where no backup on disk held the board's legitimate image before a start,
// the agent cannot have it back. A BIOS that broke then (the part lost bits
// after the tool wrote its release and before a start kept it, the disk was
// full, the backup that held it was damaged) is restored from the newest
// backup of the board there is: an older release, which the model takes as
// the legitimate one again. And a release that lost bits before any start
// read it passes its checks with them: the agent cannot tell those bits from
// the release's own, keeps the image as it found it, and the model takes that
// image as the board's. The other board's backup may give way to the one
// kept of the board put back: the newest of this board there is.
void Life::AllowWhatNoBackupHeld(const std::string& log, const std::vector<uint8_t>& flashBefore,
                                 const Decay& decayBefore, const Decay& decayAfter,
                                 const std::set<uint32_t>& lostAtStart,
                                 const std::vector<std::vector<uint8_t>>& backupsBefore, bool completed) {
    if (std::find(backupsBefore.begin(), backupsBefore.end(), Legit()) != backupsBefore.end()) return;
    bool restored = Contains(log, "use it to flash the BIOS") || Contains(log, "flash the BIOS with the backup");
    // Broken when the start read it: before the run, or by bits that turned as it began.
    bool mayHaveBroken = !Boots(flashBefore) || decayAfter.turned > decayBefore.turned;
    if (boardIn_ == 1 && restored && mayHaveBroken) {
        bool found = false;
        size_t newest = 0;
        for (const std::vector<uint8_t>& backup : backupsBefore) {
            for (size_t r = 0; r < legit_; ++r) {
                if (backup == releases_[r] && (!found || r > newest)) {
                    newest = r;
                    found = true;
                }
            }
        }
        // A restore written whole and a cut later in the run leave the flash
        // part refreshed: the backup that was written tells the release.
        size_t restoreAt = std::min(log.find("use it to flash the BIOS"), log.find("flash the BIOS with the backup"));
        bool written = restoreAt != std::string::npos &&
                       log.find("KTXVR: Full refresh succeeded.", restoreAt) != std::string::npos &&
                       BackupImage(ReadBytes(State("HVData.bin"))) == releases_[newest];
        if (found && (written || HoldsWithLostBits(ReadBytes(Flash()), releases_[newest], decayAfter.lost))) {
            legit_ = newest;
            ++result_.exceptions["an older release restored: no backup held the newer"];
        }
    }
    std::vector<uint8_t> backup = BackupImage(ReadBytes(State("HVData.bin")));
    // The other board's backup gave way to the one kept of the board put
    // back: the newest of this board the agent had.
    std::string held = backup.empty() ? "" : Identify(backup);
    bool ofTheBoardIn = boardIn_ == 1 ? held.rfind("board 1 ", 0) == 0 : held == "board 2";
    if (backupKnown_ && backupBoard_ != boardIn_ && ofTheBoardIn && backup != Legit() &&
        std::find(backupsBefore.begin(), backupsBefore.end(), backup) != backupsBefore.end()) {
        backupBoard_ = boardIn_;
        backupRelease_ = boardIn_ == 1 ? std::stoul(held.substr(16)) : 0;
        ++result_.exceptions["the kept backup of the board put back: no backup held its image"];
    }
    // The image the start read had the bits lost by then; its own writes of
    // that image (the write probe's head, the pass) take them off the part's
    // record.
    std::set<uint32_t> lost = decayAfter.lost;
    lost.insert(lostAtStart.begin(), lostAtStart.end());
    if (completed && !full_ && !readOnly_ && backup != Legit() && HoldsWithLostBits(backup, Legit(), lost)) {
        (boardIn_ == 1 ? releases_[legit_] : second_) = backup;
        ++result_.exceptions["an image that lost bits before a backup held it"];
    }
}

std::string Life::Identify(const std::vector<uint8_t>& image) const {
    for (size_t r = 0; r < releases_.size(); ++r) {
        if (image == releases_[r]) return "board 1 release " + std::to_string(r);
    }
    return image == second_ ? "board 2" : "";
}

bool Life::Check(const char* name, bool holds, const std::string& why) {
    ++result_.checks;
    if (holds || result_.failed) return holds;
    result_.failed = true;
    result_.check = name;
    result_.message = why;
    return false;
}

void Life::Run() {
    if (!MakeMachine()) {
        Check("machine", false, "cannot make the machine's folder");
        return;
    }
    for (size_t i = 0; i < script_.events.size() && !result_.failed; ++i) {
        const Event& event = script_.events[i];
        note_.clear();
        Apply(event);
        ++result_.eventsByKind[event.kind];
        result_.eventsRun = i + 1;
        std::string line = "E" + std::to_string(i) + " " + event.Text() + " ->" + note_ + " flash " +
                           Hex(Fnv(ReadText(Flash()))) + " backup " + Hex(Fnv(ReadText(State("HVData.bin")))) +
                           " store " + Hex(Fnv(ReadText(State("registry.reg"))));
        result_.transcript += line + "\n";
        if (options_.verbose) std::fprintf(stderr, "%s\n", line.c_str());
        if (result_.failed) result_.failedEvent = i;
    }
}

void Life::Apply(const Event& event) {
    const std::string& kind = event.kind;
    auto arg = [&](size_t i) { return std::strtoll(event.args[i].c_str(), nullptr, 10); };
    if (kind == "run" || kind == "cut" || kind == "tool-run") {
        ServiceRun(event);
        return;
    }
    if (kind == "tool-update" || kind == "swap-out" || kind == "swap-back") cutLeftBits_.clear();
    if (kind == "tool-update") ToolUpdate();
    else if (kind == "swap-out") Swap(true);
    else if (kind == "swap-back") Swap(false);
    else if (kind == "disk-full") DiskFull(static_cast<uint64_t>(arg(0)));
    else if (kind == "disk-free") DiskFree();
    else if (kind == "read-only") ReadOnly(true);
    else if (kind == "read-write") ReadOnly(false);
    else if (kind == "damage") Damage(event);
    else if (kind == "store-edit") {
        if (installed_ && SetStoreDword(event.args[0], static_cast<uint32_t>(arg(1))) && event.args[0] == "HVIndex")
            indexEdited_ = true;
    } else if (kind == "store-damage") {
        if (installed_ && !readOnly_) {
            std::vector<uint8_t> store = ReadBytes(State("registry.reg"));
            store.resize(std::min<size_t>(store.size(), static_cast<size_t>(arg(0))));
            WriteBytes(State("registry.reg"), store);
            // `vireon enable` refuses a store it cannot read; the administrator
            // then moves it aside and enables again.
            if (Enable() != 0) {
                unlink(State("registry.reg").c_str());
                installed_ = false;
                reinstallWanted_ = true;
                Reinstall();
            } else {
                enabled_ = true;
            }
            countsReset_ = true;
            cutMarkLost_ = true;
        }
    } else if (kind == "decay") {
        SetBoardKey("decay", event.args[0]);
        SetBoardKey("decay-seed", event.args[1]);
    } else if (kind == "clock") {
        offset_ += arg(0);
    } else if (kind == "enable") {
        if (installed_ && !readOnly_ && SetStoreDword("HVEnable", static_cast<uint32_t>(arg(0))))
            enabled_ = arg(0) == 1;
    } else if (kind == "uninstall") {
        if (installed_ && !readOnly_) {
            unlink(State("registry.reg").c_str());
            installed_ = false;
            cutMarkLost_ = true;
        }
    } else if (kind == "reinstall") {
        reinstallWanted_ = !installed_;
        Reinstall();
    }
    CheckMachine(false);
}

void Life::ToolUpdate() {
    if (boardIn_ != 1 || readOnly_) {
        note_ += " (no update: " + std::string(boardIn_ != 1 ? "the other board is in" : "no mutex on a read-only disk") + ")";
        return;
    }
    // The tool holds its mutex while it writes, as it does on Windows.
    int lock = open(State("CORVASH_MUTEX_NAME.lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    releases_.push_back(Release(board_.image, static_cast<uint32_t>(releases_.size())));
    std::vector<uint8_t> written = releases_.back();
    if (options_.plant == Plant::ForeignWrite) written = second_;
    WriteBytes(Flash(), written);
    ForgetLostBits();
    if (options_.plant != Plant::ForgottenRelease) legit_ = releases_.size() - 1;
    startedSinceChange_ = false;
    otherHandWrote_ = true;
    if (lock >= 0) close(lock);
    // The tool tells the agent; none runs, so the notification says so.
    e2e::Outcome notified = e2e::RunVireon({"notify", "start", "--state-dir", state_});
    note_ += " notify:" + std::to_string(notified.exitCode);
    Check("notify", notified.exitCode != 0 && !(notified.out + notified.err).empty(),
          "a notification with no agent running was taken: " + notified.out + notified.err);
}

// The tool writes the whole part: the flash holds its release, no bit of it
// is lost, and no later write of the agent's mends the bits it wrote.
void Life::ForgetLostBits() { SetLostBits({}); }

void Life::SetLostBits(const std::set<uint32_t>& lost) {
    std::string path = Flash() + ".decay";
    std::ifstream in(path);
    if (!in) return;
    std::string lostLine = "lost =";
    for (uint32_t bit : lost) lostLine += " " + std::to_string(bit);
    std::string text;
    for (std::string line; std::getline(in, line);) text += (line.rfind("lost ", 0) == 0 ? lostLine : line) + "\n";
    in.close();
    std::ofstream(path, std::ios::trunc) << text;
}

void Life::Swap(bool out) {
    if (out != (boardIn_ == 1)) {
        note_ += " (no swap: that board is in)";
        return;
    }
    for (const char* name : {"board.bin", "board.bin.decay"}) {
        std::string in = boardDir_ + "/" + name;
        std::string spare = spare_ + "/" + name;
        std::string held = root_ + "/held";
        std::error_code ignored;
        bool hadIn = fs::exists(in), hadSpare = fs::exists(spare);
        if (hadIn) fs::rename(in, held, ignored);
        if (hadSpare) fs::rename(spare, in, ignored);
        if (hadIn) fs::rename(held, spare, ignored);
    }
    boardIn_ = out ? 2 : 1;
    startedSinceChange_ = false;
    otherHandWrote_ = true;
}

void Life::DiskFull(uint64_t free) {
    if (!mounted_ || readOnly_) {
        note_ += " (no disk of its own)";
        return;
    }
    struct statvfs disk = {};
    statvfs(state_.c_str(), &disk);
    uint64_t available = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
    uint64_t fill = available > free ? available - free : 0;
    std::ofstream filler(State("filler"), std::ios::binary | std::ios::app);
    std::vector<char> zeros(65536, 0);
    for (uint64_t done = 0; done < fill;) {
        size_t now = static_cast<size_t>(std::min<uint64_t>(zeros.size(), fill - done));
        if (!filler.write(zeros.data(), static_cast<std::streamsize>(now))) break;
        done += now;
    }
    full_ = true;
}

void Life::DiskFree() {
    if (readOnly_) return;
    unlink(State("filler").c_str());
    full_ = false;
}

void Life::ReadOnly(bool readOnly) {
    if (!mounted_ || readOnly == readOnly_) return;
    unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    if (mount("tmpfs", state_.c_str(), "tmpfs", flags, "size=2m,mode=0700") == 0) readOnly_ = readOnly;
    note_ += readOnly_ == readOnly ? "" : " (remount failed)";
}

void Life::Damage(const Event& event) {
    if (readOnly_) return;
    std::string path = State(event.args[0]);
    uint64_t n = std::strtoull(event.args[2].c_str(), nullptr, 10);
    std::vector<uint8_t> bytes = ReadBytes(path);
    if (event.args[1] == "delete") {
        unlink(path.c_str());
    } else if (!bytes.empty() && event.args[1] == "flip") {
        bytes[n % bytes.size()] ^= 0x5A;
        WriteBytes(path, bytes);
    } else if (!bytes.empty() && event.args[1] == "truncate") {
        bytes.resize(n % bytes.size());
        WriteBytes(path, bytes);
    }
    if (event.args[0] == "HVData.bin") backupKnown_ = false;
}

// The flash as a start finds it. The part decays while the machine is off
// too: the simulated part turns the bits of the weeks that ended meanwhile
// when the start first touches it, before the agent reads a byte. Reckoned
// on a copy of the decay record at the start's local time, the weeks turn
// the same cells (they depend on the bytes and the week alone).
std::vector<uint8_t> Life::FlashAtStart(int64_t localTime, std::set<uint32_t>* lostAtStart) {
    std::vector<uint8_t> flash = ReadBytes(Flash());
    *lostAtStart = ReadDecay(Flash() + ".decay").lost;
    sim::BoardDescription board;
    std::string error;
    if (!sim::ReadBoardFile(Board(), &board, &error) || board.partFaults.decayBitsPerWeek == 0 ||
        !fs::exists(Flash() + ".decay"))
        return flash;
    std::string reckoned = root_ + "/reckoned.decay";
    std::error_code ignored;
    fs::copy_file(Flash() + ".decay", reckoned, fs::copy_options::overwrite_existing, ignored);
    sim::PartDecay decay;
    std::vector<uint32_t> changed;
    if (decay.Open(reckoned, board.partFaults.decayBitsPerWeek, board.partFaults.decaySeed, &error))
        decay.Age(FileTimeOf(localTime), flash, &changed);
    *lostAtStart = ReadDecay(reckoned).lost;
    fs::remove(reckoned, ignored);
    return flash;
}

void Life::ServiceRun(const Event& event) {
    int64_t from = 0, until = 0;
    if (!ParseIso(event.args[0], &from) || !ParseIso(event.args[1], &until) || until <= from) {
        note_ += " (bad times)";
        return;
    }
    Reinstall();
    // Read before the counts' check below starts them over.
    runOnNewStore_ = countsReset_;
    bool cut = event.kind == "cut";
    bool tool = event.kind == "tool-run";
    std::string statusBefore = Status();
    std::vector<uint8_t> flashBefore = ReadBytes(Flash());
    Decay decayBefore = ReadDecay(Flash() + ".decay");
    uint64_t countedBefore = Counted(statusBefore);
    std::map<std::string, uint32_t> storeBefore = e2e::StoreDwords(state_, script_.machine.chip);
    bool pendingBefore = JsonMember(statusBefore, "wholeWritePending") == "true";
    std::vector<uint8_t> backupBefore = BackupImage(ReadBytes(State("HVData.bin")));
    std::vector<std::vector<uint8_t>> backupsBefore = BackupsOfTheBoard();
    std::set<uint32_t> lostAtStart;
    std::vector<uint8_t> flashAtStart = FlashAtStart(from + offset_, &lostAtStart);
    if (cut) {
        SetBoardKey("power-cut-after", event.args[2]);
        SetBoardKey("power-cut-tear", event.args[3] == "torn" ? "yes" : "no");
        SetBoardKey("power-cut-seed", event.args[4]);
    }
    int lock = -1;
    if (tool) {
        lock = open(State("CORVASH_MUTEX_NAME.lock").c_str(), O_RDWR | O_CREAT, 0600);
        if (lock >= 0) flock(lock, LOCK_EX);
    }
    e2e::Outcome run = e2e::RunVireon(
        e2e::ServiceArgumentsFor(state_, Board(), IsoTime(from + offset_), IsoTime(until + offset_)),
        std::chrono::seconds(1800));
    if (lock >= 0) close(lock);
    ++result_.serviceRuns;
    bool wasCut = Contains(run.err, "vireon: power cut at flash-changing operation #");
    // A run that ends before its cut leaves the key for the next; the machine's power held.
    if (cut && !wasCut) SetBoardKey("power-cut-after", "0");
    // The log names the machine's folder, which differs from life to life.
    std::string log = run.err;
    for (size_t at = log.find(root_); at != std::string::npos; at = log.find(root_, at)) log.replace(at, root_.size(), "MACHINE");
    note_ += " exit " + std::to_string(run.exitCode) + (wasCut ? " cut" : "") + " log " + Hex(Fnv(log));
    if (options_.verbose && !run.err.empty()) std::fprintf(stderr, "%s", run.err.c_str());

    std::string statusAfter = Status();
    uint32_t code = static_cast<uint32_t>(std::strtoul(JsonMember(statusAfter, "code", "lastStart").c_str(), nullptr, 10));
    Check("sanitizer", !Contains(run.err, "AddressSanitizer") && !Contains(run.err, "runtime error:"), run.err);
    if (wasCut) {
        Check("exit-status", run.exitCode == 137, "a cut run ended with " + std::to_string(run.exitCode));
    } else if (readOnly_) {
        Check("exit-status", run.exitCode == 0 || run.exitCode == 1,
              "a run on a read-only disk ended with " + std::to_string(run.exitCode) + "\n" + run.err);
    } else {
        Check("exit-status", run.exitCode == 0, "a stopped run ended with " + std::to_string(run.exitCode) + "\n" + run.err);
    }
    // The outcome of a board not refreshed tells a completed start only where
    // the store could record it: a full or read-only disk keeps the last one.
    bool completed = run.exitCode == 0 && !wasCut &&
                     (Contains(run.err, "KTXVR: Start automatic refresh.") || (code == 5 && !tool && !full_ && !readOnly_));

    // What the outcome must be, from what the model knows of the start.
    bool firstRunWait = code == 14;
    // A full disk keeps the store as it was: the outcome and the mark cannot be recorded.
    if (!wasCut && run.exitCode == 0 && installed_ && !readOnly_ && !full_) {
        if (!enabled_) {
            Check("status-outcome", code == 11, "HVEnable is 0, the outcome is " + std::to_string(code));
        } else if (tool) {
            Check("status-outcome", code == 8 || firstRunWait,
                  "the tool held its mutex, the outcome is " + std::to_string(code));
            Check("tool-kept-off", HoldsWithLostBits(ReadBytes(Flash()), flashBefore, ReadDecay(Flash() + ".decay").lost),
                  "the flash changed while the tool held its mutex");
        // A BIOS decayed past all of what ties it to its backup has the file
        // refused, and the restore fails (outcome 3).
        } else if (!firstRunWait && !pendingBefore && !Boots(flashAtStart) && backupBefore == Legit() &&
                   BackupAcceptedFor(flashAtStart, backupBefore)) {
            Check("status-outcome", code == 2,
                  "the BIOS did not boot and the backup held its image, the outcome is " + std::to_string(code) + "\n" +
                      run.err);
        }
    }
    if (completed && !full_) {
        Check("status-pending", JsonMember(statusAfter, "wholeWritePending") == "false",
              "a completed start left a whole write pending");
    }
    if (wasCut) {
        std::vector<std::string> steps;
        for (const std::string& line : e2e::Lines(run.err)) {
            if (line.rfind("KTXVR: ", 0) == 0) steps.push_back(line);
        }
        if (!steps.empty() && steps.back().rfind("KTXVR: Refresh ", 0) == 0 && Contains(steps.back(), " - "))
            Check("status-pending", JsonMember(statusAfter, "wholeWritePending") == "true",
                  "a cut in a refresh unit left no whole write pending: " + steps.back());
    }
    if (!wasCut && run.exitCode == 0) {
        // The temporaries of an atomic replace; a store the agent could not
        // read is kept on purpose, as registry.reg.damaged.
        std::vector<std::string> stray;
        for (const auto& entry : fs::directory_iterator(state_)) {
            std::string name = entry.path().filename().string();
            if (name[0] == '.' || name.ends_with(".tmp")) stray.push_back(name);
        }
        Check("stray-files", stray.empty(), "a file outlived the start: " + (stray.empty() ? "" : stray[0]));
        if (installed_) {
            std::map<std::string, uint32_t> store = e2e::StoreDwords(state_, script_.machine.chip);
            Check("store-parses", !store.empty() && store["HVEnable"] == (enabled_ ? 1u : 0u),
                  "the store does not parse or lost HVEnable");
        }
    }

    // The bits the agent counted against the bits its writes mended on the part.
    Decay decayAfter = ReadDecay(Flash() + ".decay");
    uint64_t countedAfter = Counted(statusAfter);
    if (countsReset_) {
        countedBase_ = countedBefore;
        turnedSinceBase_ = 0;
        countsReset_ = false;
    }
    turnedSinceBase_ += decayAfter.turned - std::min(decayAfter.turned, decayBefore.turned);
    Check("lost-bits-overcount", countedAfter <= countedBase_ + turnedSinceBase_ || countedAfter < countedBase_,
          "the agent counted " + std::to_string(countedAfter - countedBase_) + " bits lost, the part turned " +
              std::to_string(turnedSinceBase_));
    int64_t counted = static_cast<int64_t>(countedAfter) - static_cast<int64_t>(countedBefore);
    int64_t mended = static_cast<int64_t>(decayAfter.mended) - static_cast<int64_t>(decayBefore.mended);
    // A lost bit one write cleared and a later one set again is still lost
    // to the board's image, though the part's record counts it mended: the
    // write probe of a start that detects a parallel part puts back the head
    // it read, lost bits and all. The record takes it back as lost. A cut
    // leaves erased bits that a write had mended: those are no lost bits.
    std::vector<uint8_t> flashAfter = ReadBytes(Flash());
    int64_t setAgain = 0;
    for (uint32_t bit : wasCut || lastRunCut_ ? std::set<uint32_t>{} : decayBefore.lost) {
        if (decayAfter.lost.count(bit) == 0 && bit / 8 < flashAfter.size() && (flashAfter[bit / 8] >> (bit % 8) & 1) != 0) {
            decayAfter.lost.insert(bit);
            ++setAgain;
        }
    }
    if (setAgain > 0) {
        SetLostBits(decayAfter.lost);
        mended -= setAgain;
        result_.exceptions["set again after a write cleared them: the write probe's head put back"] += static_cast<uint64_t>(setAgain);
    }
    const char* exception = nullptr;
    if (wasCut || lastRunCut_) exception = "a cut unit";
    else if (otherHandWrote_) exception = "another hand's write";
    else if (counted < 0 || storeBefore.empty() || storeBefore.count("VireonLostBitsTotal") == 0) exception = "counts started over";
    for (const char* line : WHOLE_WRITE_LINES) {
        if (exception == nullptr && Contains(run.err, line)) exception = "mended by a whole write";
    }
    if (exception == nullptr && mended > counted && script_.machine.chip == "D" && mended - counted <= 32)
        exception = "the copy near the part's end";
    if (exception != nullptr) {
        if (mended > counted) result_.exceptions[exception] += static_cast<uint64_t>(mended - counted);
    } else {
        Check("lost-bits", counted == mended,
              "the run counted " + std::to_string(counted) + " bits lost, its writes mended " + std::to_string(mended));
    }

    CheckRunLog(run.err, statusBefore, storeBefore.count("HVIndex") ? storeBefore["HVIndex"] : 0, wasCut,
                until + offset_);

    AllowWhatNoBackupHeld(run.err, flashBefore, decayBefore, decayAfter, lostAtStart, backupsBefore, completed);
    if (wasCut) {
        startedSinceChange_ = false;
    } else if (completed) {
        startedSinceChange_ = true;
    }
    lastRunCut_ = wasCut;
    lastRunRefreshed_ = Contains(run.err, "KTXVR: Start automatic refresh.");
    if (wasCut) {
        cutLeftBits_ = BitsBeyond(ReadBytes(Flash()), Legit(), decayAfter.lost);
        cutMarkLost_ = false;
    }
    otherHandWrote_ = false;
    CheckMachine(completed);
}

void Life::CheckRunLog(const std::string& log, const std::string& statusBefore, uint32_t indexBefore, bool cut,
                       int64_t stoppedAt) {
    std::vector<std::string> lines = e2e::Lines(log);
    std::map<std::string, uint32_t> store = e2e::StoreDwords(state_, script_.machine.chip);
    int units = store.count("VireonUnitCount") && store["VireonUnitCount"] > 0 ? static_cast<int>(store["VireonUnitCount"]) : Units();
    int64_t interval = WEEK;
    if (store.count("VireonInterval")) interval = store["VireonInterval"] / 1000;
    int64_t due = 0;
    bool dueKnown = ParseIso(Unquote(JsonMember(statusBefore, "nextPass")), &due);
    // A pass set back by hand to its first unit begins there, whatever its date.
    bool forced = indexEdited_;
    indexEdited_ = false;
    int previous = -2;  // -2: no step yet in this run
    int64_t previousTime = 0;
    bool failedBetween = false;
    bool completedPass = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (Contains(line, "force a full refresh") || Contains(line, "Full refresh succeeded")) forced = true;
        if (Contains(line, "failed")) failedBetween = true;
        int64_t at = 0;
        if (line.rfind("KTXVR: The next refresh is schedulled for the", 0) == 0 && LogTime(line, &at)) {
            if (previous >= 0) {
                completedPass = true;
                Check("schedule", at >= previousTime + interval - DAY && at <= previousTime + interval + DAY,
                      "a pass ending " + IsoTime(previousTime) + " planned the next for " + IsoTime(at));
            }
            due = at;
            dueKnown = true;
            forced = false;
        }
        bool step = line.rfind("KTXVR: Refresh ", 0) == 0 && Contains(line, " - ") && LogTime(line, &at);
        if (!step) continue;
        int index = e2e::StepIndex(line);
        if (previous == -2) {
            bool resumes = index > 0 && (index == static_cast<int>(indexBefore) || index + 1 == static_cast<int>(indexBefore));
            bool starts = index == 0 && (indexBefore == 0 || static_cast<int>(indexBefore) >= units || forced ||
                                         runOnNewStore_);
            Check("progress", resumes || starts || cut,
                  "the run's first unit is #" + std::to_string(index) + ", the store's progress " +
                      std::to_string(indexBefore) + "\n" + log);
        } else {
            bool next = index == previous + 1;
            bool newPass = index == 0 && (previous == units - 1 || failedBetween || forced);
            Check("progress", next || newPass,
                  "unit #" + std::to_string(index) + " followed unit #" + std::to_string(previous) + "\n" + log);
        }
        if (index == 0 && dueKnown && !forced && !runOnNewStore_)
            Check("early-pass", at >= due, "a pass began " + IsoTime(at) + ", before its date " + IsoTime(due));
        if (index == 0) forced = false;
        previous = index;
        previousTime = at;
        failedBetween = false;
    }
    // A first run that waits for its first pass goes on with its start when
    // the pass falls due: a run stopped an hour after that date has left the wait.
    bool waitedFirst = Contains(log, "KTXVR: Next refresh will be in:") && !Contains(log, "KTXVR: Create Hidden Window.");
    if (waitedFirst && dueKnown && !cut) {
        Check("pass-skipped", stoppedAt < due + 3600,
              "the first run's wait for its pass due " + IsoTime(due) + " went on until the stop at " +
                  IsoTime(stoppedAt) + "\n" + log);
    }
    // A working agent does every pass that falls due while it runs.
    bool working = Contains(log, "Refresh a page timer successfully set.") && !Contains(log, "will close") &&
                   !Contains(log, "is not refreshed") && !Contains(log, "Full refresh failed") && !cut;
    int64_t started = 0, stopped = 0;
    std::vector<std::string> startLines = e2e::LinesStartingWith(log, "KTXVR: Vireon started on ");
    std::vector<std::string> stopLines = e2e::LinesStartingWith(log, "KTXVR: Vireon closed on ");
    if (working && dueKnown && !startLines.empty() && !stopLines.empty() && LogTime(startLines[0], &started) &&
        LogTime(stopLines.back(), &stopped) && !runOnNewStore_) {
        int64_t needed = std::max(due, started) + units * StepSeconds() + 600;
        Check("pass-skipped", needed > stopped || completedPass || previous >= 0,
              "a pass was due " + IsoTime(due) + " while the agent worked until " + IsoTime(stopped) + "\n" + log);
    }
}

void Life::CheckMachine(bool completedStart) {
    std::vector<uint8_t> flash = ReadBytes(Flash());
    Decay decay = ReadDecay(Flash() + ".decay");
    const std::vector<uint8_t>& legit = Legit();
    std::string otherSerial = SerialOf(boardIn_ == 1 ? second_ : releases_[0]);
    Check("foreign-image", SerialOf(flash) != otherSerial,
          "board " + std::to_string(boardIn_) + "'s flash holds the other board's serial number");
    if (boardIn_ == 1) {
        for (size_t r = 0; r < legit_; ++r) {
            Check("older-image", !HoldsWithLostBits(flash, releases_[r], decay.lost),
                  "the flash holds release " + std::to_string(r) + ", older than release " + std::to_string(legit_));
        }
    }
    if (startedSinceChange_) {
        // A board the agent does not refresh keeps a BIOS that passes its
        // checks: a byte a cut tore stays where the store lost the cut's mark.
        std::set<uint32_t> allowed = decay.lost;
        if (cutMarkLost_ && !lastRunRefreshed_) allowed.insert(cutLeftBits_.begin(), cutLeftBits_.end());
        Check("boots-legit", HoldsWithLostBits(flash, legit, allowed),
              std::string("after a completed start the flash is not its image (with the part's lost bits)") +
                  (Boots(flash) ? "" : "; it does not boot"));
    }
    std::vector<uint8_t> backup = BackupImage(ReadBytes(State("HVData.bin")));
    std::string held = backup.empty() ? "" : Identify(backup);
    if (backupKnown_) {
        std::string was = backupBoard_ == 1 ? "board 1 release " + std::to_string(backupRelease_) : "board 2";
        if (Check("backup-lost", !backup.empty(), "the whole backup of " + was + " is gone")) {
            bool same = !held.empty() && held == was;
            bool newer = backupBoard_ == 1 && held.rfind("board 1 release ", 0) == 0 &&
                         std::stoul(held.substr(16)) > backupRelease_;
            bool current = backup == legit;
            Check("backup-worse", same || newer || current,
                  "the backup of " + was + " became " + (held.empty() ? "an image no board holds" : held));
        }
    }
    if (completedStart && !full_ && !readOnly_) {
        Check("backup-after-start", backup == legit,
              "after a completed start the backup holds " + (held.empty() ? "no known image" : held));
    }
    if (!held.empty()) {
        backupKnown_ = true;
        backupBoard_ = held[6] == '1' ? 1 : 2;
        backupRelease_ = backupBoard_ == 1 ? std::stoul(held.substr(16)) : 0;
    }
}

}  // namespace

Result Live(const Script& script, const Options& options) {
    Result result;
    {
        Life life(script, options, &result);
        life.Run();
    }
    return result;
}

namespace {

bool StillFails(const Script& script, const std::vector<Event>& events, const std::string& check, const Options& options,
                int* attempts) {
    Script candidate = script;
    candidate.events = events;
    ++*attempts;
    Result result = Live(candidate, options);
    return result.failed && result.check == check;
}

}  // namespace

Script Shrink(const Script& script, const Result& failure, const Options& options, int* attempts) {
    std::vector<Event> events(script.events.begin(),
                              script.events.begin() + static_cast<std::ptrdiff_t>(std::min(failure.failedEvent + 1, script.events.size())));
    // Delta debugging: drop ever smaller chunks while the life still fails the same check.
    size_t chunks = 2;
    while (events.size() >= 2) {
        size_t size = (events.size() + chunks - 1) / chunks;
        bool dropped = false;
        for (size_t from = 0; from < events.size(); from += size) {
            std::vector<Event> rest(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(from));
            rest.insert(rest.end(), events.begin() + static_cast<std::ptrdiff_t>(std::min(from + size, events.size())),
                        events.end());
            if (StillFails(script, rest, failure.check, options, attempts)) {
                events = rest;
                chunks = std::max<size_t>(chunks - 1, 2);
                dropped = true;
                break;
            }
        }
        if (dropped) continue;
        if (size == 1) break;
        chunks = std::min(chunks * 2, events.size());
    }
    Script shrunk = script;
    shrunk.events = events;
    return shrunk;
}

}  // namespace life
