/*
 * Keeps a Windows-style registry in memory, backed by one .reg text file. Loading decodes the
 * bytes, splits them into lines and parses keys and values; saving formats the whole store and
 * replaces the file in one step. A change takes the mutex, locks the folder, takes in what another
 * process wrote since the last file stamp, edits memory and saves, and is undone when the save
 * fails. Keys and values sit in vectors, each with an index of case-folded names that must match
 * it. The functions at the end edit a store file directly, under the same folder lock.
 */
#include "platform/posix/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/posix/resources.h"
#include "platform/text.h"

namespace posix {

namespace {

using Key = Registry::Key;
using Value = Registry::Value;

constexpr long ERROR_INVALID_HANDLE = 6;
constexpr long ERROR_WRITE_FAULT = 29;
constexpr const char* HEADER = "Windows Registry Editor Version 5.00";
constexpr const char* ANSI_HEADER = "REGEDIT4";
constexpr long ERROR_NOT_ENOUGH_QUOTA = 1816;
// How much of the file is worked through between two questions whether to
// stop: well under a millisecond of a release build's load, a few of a
// debug build's. A line counts for LINE_WORK bytes beside its own, so that
// 4096 empty lines are asked about as 64 KiB of text is.
constexpr size_t WORK_PER_STOP_PROBE = 64u << 10;
constexpr size_t LINE_WORK = 16;
constexpr size_t KEY_NAME_LIMIT = 255;
constexpr size_t HEX_LINE_LIMIT = 78;  // before the continuation backslash
// How many names beside the store are tried for a damaged file.
constexpr int ASIDE_TRIES = 1000;

// A predefined root. Its handle is a fixed number cast to a RegKey, so it is recognised by value
// and has no entry in open_.
struct Root {
    uint32_t handle;
    const char* name;
};
constexpr Root ROOTS[] = {
    {0x80000000u, "HKEY_CLASSES_ROOT"}, {0x80000001u, "HKEY_CURRENT_USER"}, {0x80000002u, "HKEY_LOCAL_MACHINE"},
    {0x80000003u, "HKEY_USERS"},        {0x80000005u, "HKEY_CURRENT_CONFIG"},
};

bool SameName(const std::string& a, const std::string& b) { return CompareTextNoCase(a.c_str(), b.c_str()) == 0; }

// The file format has no escape for a line break: Quote handles backslashes and quotes alone.
// Names with a break are therefore refused, and text with one is written as hex bytes.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Key names below a root: backslash-separated, no empty or overlong part.
bool ValidSubKey(const std::string& subKey) {
    if (subKey.empty() || HasLineBreak(subKey)) return false;
    size_t start = 0;
    for (;;) {
        size_t end = subKey.find('\\', start);
        size_t length = (end == std::string::npos ? subKey.size() : end) - start;
        // Software\X gives parts of 8 and 1 characters. A leading, doubled or trailing backslash
        // gives a part of length 0, which is refused.
        if (length == 0 || length > KEY_NAME_LIMIT) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// A root by itself, such as HKEY_USERS, is a valid path: without a backslash the substr takes the
// whole text.
bool ValidKeyPath(const std::string& path) {
    size_t slash = path.find('\\');
    std::string root = path.substr(0, slash);
    bool knownRoot = false;
    for (const Root& candidate : ROOTS) knownRoot = knownRoot || SameName(root, candidate.name);
    return knownRoot && (slash == std::string::npos || ValidSubKey(path.substr(slash + 1)));
}

using KeyIndex = std::unordered_map<std::string, size_t>;

// Maps folded paths to positions, not pointers, because the vector moves its keys when it grows.
// It has to be rebuilt whenever the vector is replaced. Of two keys with the same folded path the
// first one counts.
KeyIndex IndexKeys(const std::vector<Key>& keys) {
    KeyIndex index;
    for (size_t i = 0; i < keys.size(); ++i) index.emplace(FoldTextCase(keys[i].path), i);
    return index;
}

// The position offered to emplace is the one the new key gets from the push_back after it, so the
// two must stay in this order. An existing key keeps its spelling, and missing parent keys are not
// added.
size_t FindOrAddKey(std::vector<Key>* keys, KeyIndex* index, const std::string& path) {
    auto [found, added] = index->emplace(FoldTextCase(path), keys->size());
    if (added) keys->push_back(Key{path, {}, {}});
    return found->second;
}

// The value of that name, null when the key has none.
Value* FindValue(Key* key, const std::string& name) {
    // The result points into key->values and holds only until a value is added to or removed from
    // that key.
    auto found = key->valueIndex.find(FoldTextCase(name));
    return found == key->valueIndex.end() ? nullptr : &key->values[found->second];
}

// A new value goes last; an existing one keeps its place and its name.
void PutValue(Key* key, const std::string& name, uint32_t type, std::vector<uint8_t> data) {
    // Inserts only when the folded name is new, so found->second is either the value's old place
    // or the place that the push_back fills.
    auto [found, added] = key->valueIndex.emplace(FoldTextCase(name), key->values.size());
    if (added) {
        key->values.push_back(Value{name, type, std::move(data)});
        return;
    }
    Value& value = key->values[found->second];
    value.type = type;
    value.data = std::move(data);
}

// Expects a code point up to 0x10FFFF that is no surrogate; Utf16ToUtf8 has made sure of that.
// U+20AC takes the third branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void AppendUtf8(uint32_t codePoint, std::string* out) {
    if (codePoint < 0x80) {
        out->push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out->push_back(static_cast<char>(0xC0 | codePoint >> 6));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | codePoint >> 12));
        out->push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | codePoint >> 18));
        out->push_back(static_cast<char>(0x80 | (codePoint >> 12 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// One UTF-8 sequence at text[i]: its code point and length, 0 when the
// bytes there are not one (overlong forms and surrogates included).
size_t DecodeUtf8At(const std::string& text, size_t i, uint32_t* codePoint) {
    uint8_t lead = static_cast<uint8_t>(text[i]);
    // The number of continuation bytes that must follow, with 4 for a byte that cannot lead. C0
    // and C1 are among these because they could start nothing but overlong forms.
    size_t extra = lead < 0x80 ? 0 : lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2
                 : lead >= 0xF0 && lead <= 0xF4 ? 3 : 4;
    // For 1, 2 and 3 continuation bytes the mask after this check is 0x1F, 0x0F and 0x07, which
    // leaves the payload bits of the lead byte.
    if (extra == 4) return 0;
    *codePoint = extra == 0 ? lead : lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        // The length is tested before the byte is read, so a sequence cut off by the end of the
        // text is refused and not read past.
        if (i + k >= text.size() || (static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return 0;
        *codePoint = *codePoint << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    }
    // The smallest code point that needs the given number of continuation bytes. E0 80 80 decodes
    // to 0, below 0x800, and is refused as overlong; ED A0 80 decodes to 0xD800 and is refused as
    // a surrogate.
    constexpr uint32_t SMALLEST[] = {0, 0x80, 0x800, 0x10000};
    if (*codePoint < SMALLEST[extra] || *codePoint > 0x10FFFF || (*codePoint >= 0xD800 && *codePoint <= 0xDFFF)) {
        return 0;
    }
    return extra + 1;
}

// The offset of the first byte that is not UTF-8, npos when all are.
size_t Utf8ErrorAt(const std::string& text) {
    uint32_t codePoint = 0;
    for (size_t i = 0; i < text.size();) {
        size_t length = DecodeUtf8At(text, i, &codePoint);
        if (length == 0) return i;
        i += length;
    }
    return std::string::npos;
}

bool IsValidUtf8(const std::string& text) { return Utf8ErrorAt(text) == std::string::npos; }

// A key or value name the file can hold: one line, and text in a Unicode file.
bool NameFits(const std::string& name, StoreForm form) {
    return !HasLineBreak(name) && (form == StoreForm::Ansi || IsValidUtf8(name));
}

// The load's questions whether to stop, asked once WORK_PER_STOP_PROBE bytes
// have been worked through, whichever step of the load works on them.
class LoadProbe {
public:
    // Keeps a reference to the caller's function, which must outlive the probe. ParseStore's
    // parameter does.
    explicit LoadProbe(const StopProbe& stopRequested) : stopRequested_(stopRequested) {}
    // True once a stop was asked for; work: the bytes done since the last call.
    bool Stopped(size_t work) {
        // Once true, the answer stays true without asking again. An empty function means that the
        // load cannot be stopped.
        if (stopped_ || !stopRequested_) return stopped_;
        work_ += work;
        if (work_ < WORK_PER_STOP_PROBE) return false;
        // Starts again from zero, dropping the excess: two lines charged 40016 each bring the
        // count to 80032, which asks once and leaves 0.
        work_ = 0;
        stopped_ = stopRequested_();
        return stopped_;
    }
    // Lets a caller tell a stop from bad data after a step returned false, without adding work.
    bool stopped() const { return stopped_; }

private:
    const StopProbe& stopRequested_;
    size_t work_ = 0;
    bool stopped_ = false;
};

// UTF-16LE bytes (no byte order mark) as UTF-8; false when they are not
// UTF-16 (an odd count, a lone surrogate), or when the probe stopped it.
bool Utf16ToUtf8(const uint8_t* bytes, size_t size, std::string* text, LoadProbe* probe = nullptr) {
    if (size % 2 != 0) return false;
    text->clear();
    text->reserve(size / 2);
    for (size_t i = 0; i < size; i += 2) {
        // Charges a full step each time, so that the question is really asked at offset 0 and at
        // the later multiples of 64 KiB.
        if (probe != nullptr && i % WORK_PER_STOP_PROBE == 0 && probe->Stopped(WORK_PER_STOP_PROBE)) return false;
        uint32_t unit = bytes[i] | bytes[i + 1] << 8;
        // A low surrogate met here has no high one before it, since a valid pair is consumed whole
        // below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate needs two more bytes after its own two; at the end of the data it
            // stands alone and is refused.
            if (i + 3 >= size) return false;
            uint32_t low = bytes[i + 2] | bytes[i + 3] << 8;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of
            // 2 then passes over the low half.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        AppendUtf8(unit, text);
    }
    return true;
}

// UTF-8 text (checked by the caller) as UTF-16LE bytes.
std::string Utf8ToUtf16(const std::string& text) {
    // Each byte of UTF-8 gives at most two of UTF-16.
    std::string bytes(text.size() * 2, '\0');
    // Sequences of one, two or three bytes become one unit of 2 bytes, and one of four bytes
    // becomes two units, 4 bytes. The unchecked writes through out therefore stay within the room
    // made, and the resize at the end cuts off what was not used.
    char* out = bytes.data();
    auto put = [&out](uint32_t unit) {
        *out++ = static_cast<char>(unit & 0xFF);
        *out++ = static_cast<char>(unit >> 8);
    };
    uint32_t codePoint = 0;
    for (size_t i = 0; i < text.size();) {
        if (static_cast<uint8_t>(text[i]) < 0x80) {  // most of a store
            put(static_cast<uint8_t>(text[i++]));
            continue;
        }
        size_t length = DecodeUtf8At(text, i, &codePoint);
        if (length == 0) {
            codePoint = static_cast<uint8_t>(text[i]);  // not reached: names and texts are checked on the way in
            length = 1;
        }
        if (codePoint >= 0x10000) {
            // The reverse of the pairing in Utf16ToUtf8: 0x1F600 less 0x10000 is 0xF600, whose
            // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            put(0xD800 + ((codePoint - 0x10000) >> 10));
            put(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
        } else {
            put(codePoint);
        }
        i += length;
    }
    bytes.resize(static_cast<size_t>(out - bytes.data()));
    return bytes;
}

bool IsStringType(uint32_t type) {
    return type == platform::REG_SZ || type == platform::REG_EXPAND_SZ || type == platform::REG_MULTI_SZ;
}

// In the Unicode form, hex data of the string types are the registry's
// UTF-16LE, which the store holds as the twin's 8-bit (UTF-8) text. Data that
// are not terminated UTF-16 stay as they stand; the writer's choice below is
// the exact inverse, so that every value read is written back the same.
void WideDataToText(std::vector<uint8_t>* data) {
    std::string text;
    // The terminator is converted with the text, so 41 00 00 00 becomes 41 00. Data of an odd
    // length, such as 41 00 00, pass this test but fail the conversion and stay unchanged.
    bool terminated = data->size() >= 2 && (*data)[data->size() - 1] == 0 && (*data)[data->size() - 2] == 0;
    if (terminated && Utf16ToUtf8(data->data(), data->size(), &text)) data->assign(text.begin(), text.end());
}

std::vector<uint8_t> TextToWideData(const std::vector<uint8_t>& data) {
    std::string text(data.begin(), data.end());
    // Empty data, data without a final zero and data that are not UTF-8 go out as they are.
    // Otherwise 41 00 becomes 41 00 00 00; zeros inside are converted too, which keeps the
    // separators of a REG_MULTI_SZ list.
    if (data.empty() || data.back() != 0 || !IsValidUtf8(text)) return data;
    std::string wide = Utf8ToUtf16(text);
    return std::vector<uint8_t>(wide.begin(), wide.end());
}

// Data a file of the form holds as they are: in a Unicode file, string data
// that are not text but read as UTF-16 would come back as other bytes.
bool DataFits(uint32_t type, const std::vector<uint8_t>& data, StoreForm form) {
    if (form == StoreForm::Ansi || !IsStringType(type)) return true;
    // Plays one write and one load and compares. FF 00 00 00 is not UTF-8 and would be written as
    // it is, but read back as the UTF-16 text C3 BF 00, so it is refused. 41 42 is not changed in
    // either direction and fits.
    std::vector<uint8_t> read = TextToWideData(data);
    WideDataToText(&read);
    return read == data;
}

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A quoted text starting at text[*position]; *position ends after the
// closing quote. Only \\ and \" are escapes.
bool ParseQuoted(const std::string& text, size_t* position, std::string* out, std::string* what) {
    out->clear();
    // Starts past the opening quote, which both callers have already seen at *position. On failure
    // *position is not moved.
    size_t i = *position + 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
            // The length is checked first, as a backslash may be the last character of the text.
            // The two escapes accepted are the two that Quote writes.
            if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
                *what = "a backslash in quotes must be followed by \\ or \"";
                return false;
            }
            ++i;
        }
        out->push_back(text[i]);
    }
    if (i >= text.size()) {
        *what = "unterminated quotes";
        return false;
    }
    *position = i + 1;
    return true;
}

int HexDigitValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Both callers allow at most 8 digits, which is what fits the 32 bits of *value. After a false
// return *value may hold a part of the number.
bool ParseHexDigits(const std::string& digits, size_t maxDigits, uint32_t* value) {
    if (digits.empty() || digits.size() > maxDigits) return false;
    *value = 0;
    for (char c : digits) {
        int digit = HexDigitValue(c);
        if (digit < 0) return false;
        *value = *value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "01,02,ff" (spaces allowed around the bytes, one trailing comma allowed),
// read in one pass: a continued value runs to megabytes. False too when the
// probe stopped it.
bool ParseHexBytes(const std::string& list, std::vector<uint8_t>* bytes, LoadProbe* probe) {
    bytes->clear();
    // Two digits and a comma make a byte: "01,02,ff" has 8 characters, and 8 / 3 + 1 gives room
    // for its 3 bytes.
    bytes->reserve(list.size() / 3 + 1);
    size_t i = 0;
    const size_t end = list.size();
    auto skipBlanks = [&] {
        while (i < end && IsBlank(list[i])) ++i;
    };
    skipBlanks();
    // An empty list is valid, so "hex:" is a value with no data.
    if (i == end) return true;
    for (size_t probed = i;;) {
        // Charges the distance read since the last question. The probe is used without a null
        // test, so a caller has to pass one.
        if (i - probed >= WORK_PER_STOP_PROBE) {
            if (probe->Stopped(i - probed)) return false;
            probed = i;
        }
        uint32_t byte = 0;
        size_t digits = 0;
        // A long run of digits shifts its upper bits out of byte, which does not matter because
        // the count refuses it right after.
        for (int digit; i < end && (digit = HexDigitValue(list[i])) >= 0; ++i, ++digits) {
            byte = byte << 4 | static_cast<uint32_t>(digit);
        }
        // One digit is enough for a byte: "1,2" reads as 01 02. No digits at all, as between two
        // commas, is an error.
        if (digits == 0 || digits > 2) return false;
        bytes->push_back(static_cast<uint8_t>(byte));
        skipBlanks();
        if (i == end) return true;
        if (list[i] != ',') return false;
        ++i;
        skipBlanks();
        // Reached after a comma, so this is where a trailing comma is accepted.
        if (i == end) return true;
    }
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    size_t length = std::strlen(prefix);
    return text.size() >= length && SameName(text.substr(0, length), prefix);
}

bool ParseValueLine(const std::string& line, StoreForm storeForm, Value* value, std::string* what, LoadProbe* probe) {
    size_t position = 0;
    // The line must not be empty; ParseStore checks that before the call. @ stands for the default
    // value, which is kept under the empty name.
    if (line[0] == '@') {
        value->name.clear();
        position = 1;
    } else if (line[0] == '"') {
        if (!ParseQuoted(line, &position, &value->name, what)) return false;
    } else {
        *what = "expected a quoted value name, @ or a [key]";
        return false;
    }
    while (position < line.size() && (line[position] == ' ' || line[position] == '\t')) ++position;
    if (position >= line.size() || line[position] != '=') {
        *what = "expected = after the value name";
        return false;
    }
    std::string data = Trim(line.substr(position + 1));
    if (!data.empty() && data[0] == '"') {
        size_t end = 0;
        std::string text;
        if (!ParseQuoted(data, &end, &text, what)) return false;
        if (end != data.size()) {
            *what = "unexpected text after the closing quote";
            return false;
        }
        value->type = platform::REG_SZ;
        value->data.assign(text.begin(), text.end());
        // The file's text carries no terminator but REG_SZ data do: "ab" is stored as 61 62 00.
        value->data.push_back(0);
        return true;
    }
    if (StartsWithNoCase(data, "dword:")) {
        uint32_t number = 0;
        if (!ParseHexDigits(data.substr(6), 8, &number)) {
            *what = "dword: needs 1 to 8 hexadecimal digits";
            return false;
        }
        value->type = platform::REG_DWORD;
        // Lowest byte first, as Windows keeps a DWORD: dword:1f is stored as 1F 00 00 00.
        value->data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16),
                       static_cast<uint8_t>(number >> 24)};
        return true;
    }
    size_t colon = data.find(':');
    // For hex(2):41,00 the form is "hex(2)", and substr(4, 6 - 5) leaves "2", the type, which is
    // read as a hexadecimal number. Without a colon the form is the whole text, and both branches
    // below refuse it.
    std::string form = data.substr(0, colon);
    if (colon != std::string::npos && SameName(form, "hex")) {
        value->type = platform::REG_BINARY;
    } else if (colon != std::string::npos && StartsWithNoCase(form, "hex(") && form.back() == ')' &&
               ParseHexDigits(form.substr(4, form.size() - 5), 8, &value->type)) {
    } else {
        *what = "unknown data form (expected \"text\", dword:, hex: or hex(N):)";
        return false;
    }
    // Also false when the probe stopped it. ParseStore asks the probe before it uses the message,
    // so a stop is not reported as bad hex data.
    if (!ParseHexBytes(data.substr(colon + 1), &value->data, probe)) {
        *what = "hex data must be bytes of two hexadecimal digits separated by commas";
        return false;
    }
    // An Ansi file holds string data in 8 bits already, so its bytes are kept as read.
    if (storeForm == StoreForm::Unicode && IsStringType(value->type)) WideDataToText(&value->data);
    return true;
}

}  // namespace

namespace {

// Chooses by the byte order mark: FF FE means UTF-16LE, and anything else is taken as 8-bit text
// with a UTF-8 mark dropped. Whether 8-bit text is valid UTF-8 is left to ParseStore, which first
// has to know the header.
bool DecodeText(const std::string& bytes, std::string* text, bool* wide, LoadProbe* probe) {
    *wide = bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE;
    if (*wide) return Utf16ToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2, text, probe);
    bool utf8Mark = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
    *text = utf8Mark ? bytes.substr(3) : bytes;
    return true;
}

}  // namespace

bool DecodeStoreText(const std::string& bytes, std::string* text, bool* wide) {
    return DecodeText(bytes, text, wide, nullptr);
}

// After an ordinary failure *keys may still hold what was read before the bad line, so a caller
// must not use it; after a stop it is empty. *form is set even for an empty file, to Unicode.
bool ParseStore(const std::string& bytes, std::vector<Key>* keys, ParseFailure* failure, StoreForm* form,
                const StopProbe& stopRequested) {
    keys->clear();
    *form = StoreForm::Unicode;
    LoadProbe probe(stopRequested);
    // Makes the failure that callers recognise by its third field, so that they do not treat an
    // interrupted load as a damaged file.
    auto stopped = [&](size_t number) {
        *failure = {number, "the load was stopped", true};
        keys->clear();
        return false;
    };
    std::string text;
    bool wide = false;
    if (!DecodeText(bytes, &text, &wide, &probe)) {
        if (probe.stopped()) return stopped(1);
        *failure = {1, "not valid UTF-16LE text"};
        return false;
    }
    std::vector<std::string> lines;
    // Lines end at a line feed, and a carriage return before it is dropped. "a\nb" gives two lines
    // and "a\n" gives one, as the loop ends when nothing follows the last break.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (probe.Stopped(line.size() + LINE_WORK)) return stopped(lines.size() + 1);
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // An empty file is an empty store.
    if (text.find_first_not_of(" \t") == std::string::npos) return true;
    // The check above has found a character that is no blank, so lines[0] exists. A file of
    // nothing but line breaks passes that check and is refused here for its missing header.
    if (Trim(lines[0]) == ANSI_HEADER) {
        *form = StoreForm::Ansi;
    } else if (Trim(lines[0]) != HEADER) {
        *failure = {1, std::string("the first line must read \"") + HEADER + "\" or \"" + ANSI_HEADER + "\""};
        return false;
    }
    // Unicode text in 8 bits (a hand-made file, or the twin's own before it
    // wrote UTF-16) is UTF-8, the twin's code page.
    size_t badByte = wide || *form == StoreForm::Ansi ? std::string::npos : Utf8ErrorAt(text);
    if (badByte != std::string::npos) {
        *failure = {static_cast<size_t>(std::count(text.begin(), text.begin() + badByte, '\n')) + 1,
                    "not valid UTF-8 text"};
        return false;
    }
    Key* current = nullptr;
    KeyIndex keyIndex;
    for (size_t i = 1; i < lines.size(); ++i) {
        // Counts from 1 and is taken before the continuation loop moves i, so a failure in a value
        // spread over several lines names its first line.
        size_t number = i + 1;
        if (probe.Stopped(lines[i].size() + LINE_WORK)) return stopped(number);
        std::string line = Trim(lines[i]);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // Without the closing bracket the path is empty, which ValidKeyPath refuses, so both
            // mistakes give the same message.
            std::string path = line.size() >= 2 && line.back() == ']' ? line.substr(1, line.size() - 2) : std::string();
            if (!ValidKeyPath(path)) {
                *failure = {number, "expected [HKEY_...\\key] with a known root and no empty part"};
                return false;
            }
            // Adding a key may move the vector, so the pointer is taken anew from the returned
            // position at each key line. A key that appears twice goes on collecting values in its
            // first place.
            current = &(*keys)[FindOrAddKey(keys, &keyIndex, path)];
            continue;
        }
        // Each continued line is appended once: joining them anew at every
        // line would take time in the square of the value's length.
        while (line.back() == '\\') {
            // The loop looks at the end of the joined text again after each append, so a value
            // goes on for as long as its lines end in a backslash.
            line.pop_back();
            if (++i >= lines.size()) {
                *failure = {number, "the file ends inside a continued line"};
                return false;
            }
            if (probe.Stopped(lines[i].size() + LINE_WORK)) return stopped(number);
            const std::string& next = lines[i];
            size_t first = next.find_first_not_of(" \t");
            if (first == std::string::npos) {
                // A blank line adds nothing. Cutting the blanks at the end leaves the last real
                // character for the loop's test, so "hex:01,\" followed by a blank line ends as
                // "hex:01,".
                line.erase(line.find_last_not_of(" \t") + 1);  // npos + 1: all of it
            } else {
                line.append(next, first, next.find_last_not_of(" \t") - first + 1);
            }
            // A lone backslash followed by a blank line leaves nothing, and back() must not be
            // called on an empty string.
            if (line.empty()) break;
        }
        Value value;
        std::string what;
        if (current == nullptr) {
            *failure = {number, "a value before the first [key] line"};
            return false;
        }
        // The empty test has to come first, since ParseValueLine reads line[0] without checking.
        if (line.empty() || !ParseValueLine(line, *form, &value, &what, &probe)) {
            if (probe.stopped()) return stopped(number);
            *failure = {number, line.empty() ? "an empty continued line" : what};
            return false;
        }
        // When a name appears twice under a key, the later data win, in the place and the spelling
        // of the first.
        PutValue(current, value.name, value.type, std::move(value.data));
    }
    return true;
}

namespace {

// The counterpart of ParseQuoted: a\b is written as "a\\b" and read back as a\b.
std::string Quote(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

// REG_SZ data that read back the same from "text": one terminator at the
// end, no other zero byte, no line break; UTF-8 in the Unicode form.
bool WritableAsText(const Value& value, StoreForm form) {
    if (value.type != platform::REG_SZ || value.data.empty() || value.data.back() != 0) return false;
    // Without its terminator. Data such as 61 00 00 still have a zero in this text and are written
    // as hex, because the quoted form would bring back a single terminator.
    std::string text(value.data.begin(), value.data.end() - 1);
    return text.find('\0') == std::string::npos && !HasLineBreak(text) &&
           (form == StoreForm::Ansi || IsValidUtf8(text));
}

// Takes the most readable form that reads back to the same bytes: quoted text, then dword, then
// hex. The empty name is written as @, as ParseValueLine expects.
std::string FormatValue(const Value& value, StoreForm form) {
    std::string line = (value.name.empty() ? std::string("@") : Quote(value.name)) + "=";
    if (WritableAsText(value, form)) {
        return line + Quote(std::string(value.data.begin(), value.data.end() - 1));
    }
    char text[32];
    // A REG_DWORD of another size than 4 bytes cannot be a dword: entry and falls through to
    // hex(4):, which keeps its bytes.
    if (value.type == platform::REG_DWORD && value.data.size() == 4) {
        uint32_t number = value.data[0] | value.data[1] << 8 | value.data[2] << 16 | static_cast<uint32_t>(value.data[3]) << 24;
        std::snprintf(text, sizeof(text), "dword:%08x", number);
        return line + text;
    }
    if (value.type == platform::REG_BINARY) {
        line += "hex:";
    } else {
        // The type is written in hexadecimal because ParseValueLine reads it so; REG_EXPAND_SZ
        // becomes hex(2):.
        std::snprintf(text, sizeof(text), "hex(%x):", value.type);
        line += text;
    }
    const std::vector<uint8_t> data =
        form == StoreForm::Unicode && IsStringType(value.type) ? TextToWideData(value.data) : value.data;
    // Written through a pointer into room made first: stores can be large,
    // and every change writes the whole of one.
    constexpr const char* DIGITS = "0123456789abcdef";
    size_t start = line.size();
    // Three characters for a byte with its comma, and five for a break: backslash, CR, LF and two
    // blanks. A continued line holds 25 bytes, 2 + 25 * 3 = 77 characters, so a break for every 16
    // bytes plus two is more than enough: 100 bytes get 300 + 8 * 5 = 340. Raising the bytes that
    // go into a break means raising the five.
    line.resize(start + data.size() * 3 + (data.size() / 16 + 2) * 5);
    char* out = line.data() + start;
    const char* lineStart = line.data();
    for (size_t i = 0; i < data.size(); ++i) {
        // The first line counts the name and the type prefix too. A long name therefore puts the
        // break before the first byte.
        if (static_cast<size_t>(out - lineStart) + 3 > HEX_LINE_LIMIT) {
            *out++ = '\\';
            *out++ = '\r';
            *out++ = '\n';
            lineStart = out;
            *out++ = ' ';
            *out++ = ' ';
        }
        *out++ = DIGITS[data[i] >> 4];
        *out++ = DIGITS[data[i] & 0xF];
        // The comma goes before a break as well, so joining the lines on reading gives one
        // unbroken list.
        if (i + 1 < data.size()) *out++ = ',';
    }
    line.resize(static_cast<size_t>(out - line.data()));
    return line;
}

std::string SizeLimitText() { return std::to_string(STORE_SIZE_LIMIT >> 20) + " MiB"; }

// The folder and the name of a store named by its path; null with *problem.
std::shared_ptr<const Folder> FolderOfStore(const std::string& path, std::string* name, std::string* problem) {
    // "store.reg" gives the folder ".", "/store.reg" gives "/" and "/a/store.reg" gives "/a". The
    // slash at position 0 needs its own case, as the text before it is empty.
    size_t slash = path.rfind('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    return Folder::Open(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash), problem);
}

// 1 read, 0 no such file, -1 unreadable (*problem says why). Only a regular
// file with one link, no larger than a store may be, is read; a FIFO in its
// place is never waited on.
int ReadWholeFile(const Folder& folder, const std::string& name, std::string* bytes, std::string* problem) {
    int fd = folder.OpenFile(name, O_RDONLY, problem);
    // OpenFile leaves the reason in errno, which has to be read before another call can change it.
    // A missing file is kept apart because callers take it as an empty store.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat info = {};
    if (fstat(fd, &info) != 0) {
        *problem = std::strerror(errno);
        close(fd);
        return -1;
    }
    // Tested before the reserve below, so that an oversized file does not claim that much memory.
    if (static_cast<uint64_t>(info.st_size) > STORE_SIZE_LIMIT) {
        *problem = std::to_string(info.st_size) + " bytes, more than the " + SizeLimitText() + " a value store may hold";
        close(fd);
        return -1;
    }
    bytes->clear();
    bytes->reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *problem = std::strerror(errno);
            close(fd);
            return -1;
        }
        if (got == 0) break;
        bytes->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return 1;
}

// Moves the file to a name beside it that is not taken; never replaces one.
bool KeepAside(const Folder& folder, const std::string& name, std::string* aside) {
    for (int attempt = 1; attempt <= ASIDE_TRIES; ++attempt) {
        // The first try is registry.reg.damaged, the next registry.reg.damaged.2, then .3 and so
        // on.
        std::string asideName = name + ".damaged" + (attempt == 1 ? std::string() : "." + std::to_string(attempt));
        *aside = folder.PathOf(asideName);
        // A hard link, not a rename: linkat fails with EEXIST when the name is taken, where a
        // rename would replace the earlier file. The old name goes after the new one exists, so
        // the contents have a name throughout.
        if (linkat(folder.fd(), name.c_str(), folder.fd(), asideName.c_str(), 0) == 0) {
            unlinkat(folder.fd(), name.c_str(), 0);
            folder.Sync();
            return true;
        }
        // Another error would meet the next name as well, so the search ends. errno is left for
        // the callers, who print it.
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// The store's folder, held with flock while a change reads and replaces the
// file: the agent's saves and the tools' changes (vireon set) then never
// cross, whichever process makes them.
class FolderLock {
public:
    explicit FolderLock(const Folder& folder) {
        // Opens the folder anew because flock belongs to the open file description: two locks in
        // one process then exclude each other too. The folder is locked and not the store, since a
        // replace puts a new file under the store's name and a lock on the old one would guard
        // nothing.
        fd_ = openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Waits until the holder is done, and starts again when a signal interrupts the wait.
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        // Closing the descriptor releases the lock.
        if (fd_ >= 0) close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

// Identifies the file's present contents by device, inode, size and times, without reading it. A
// missing file gives the empty stamp, so its appearing or vanishing shows as a change. Times are
// in nanoseconds: 2 seconds and 5 nanoseconds give 2000000005.
Registry::FileStamp Registry::StampOf(const Folder& folder, const std::string& name) {
    struct stat info = {};
    if (fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return FileStamp{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                     static_cast<uint64_t>(info.st_size),
                     static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                     static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

// Called with mutex_ and the folder lock held. It may replace keys_ altogether, so a Key pointer
// taken before the call must be looked up again after it.
void Registry::TakeInOtherChanges() {
    FileStamp now = StampOf(*folder_, storeName_);
    if (now == stamp_) return;
    // Taken over before the file is read, so that a file which cannot be read is not tried again
    // until it changes.
    stamp_ = now;
    std::string bytes;
    std::string problem;
    // Gone or unreadable: this store's values stand, and its save puts them back.
    if (ReadWholeFile(*folder_, storeName_, &bytes, &problem) <= 0) return;
    std::vector<Key> keys;
    ParseFailure failure;
    // Parsed into locals, so that a damaged file leaves the keys, the index and the form in use as
    // they were.
    StoreForm form = form_;
    if (!ParseStore(bytes, &keys, &failure, &form)) {
        std::string where = storePath_ + " line " + std::to_string(failure.line) + ": " + failure.what;
        std::string aside;
        if (KeepAside(*folder_, storeName_, &aside)) {
            std::fprintf(stderr, "vireon: %s; kept as %s, the values in use stand\n", where.c_str(), aside.c_str());
        } else {
            std::fprintf(stderr, "vireon: %s; it cannot be kept aside (%s) and is replaced by the values in use\n",
                         where.c_str(), std::strerror(errno));
        }
        // Whichever way it went, the state just reported becomes the known one; otherwise the next
        // change would report it again.
        stamp_ = StampOf(*folder_, storeName_);
        return;
    }
    // The open handles follow their keys by name; a key another process
    // removed while it is open here stays.
    KeyIndex index = IndexKeys(keys);
    // A handle that stood for position 2 gets position 0 when the file now lists its key first. A
    // key missing from the file is added at the end with its values, so that no open handle is
    // left without one.
    for (auto& [handle, record] : open_) {
        const Key& mine = keys_[record->index];
        auto [found, added] = index.emplace(FoldTextCase(mine.path), keys.size());
        if (added) keys.push_back(mine);
        record->index = found->second;
    }
    // Moved in only now, because the loop above still reads the old keys through mine.
    keys_ = std::move(keys);
    keyIndex_ = std::move(index);
    form_ = form;
}

// Writes what ParseStore reads: the header that names the form, then the keys and their values in
// vector order. The blank lines are for people; the reader skips them. The Unicode form is built
// as UTF-8 and converted as a whole at the end.
std::string FormatStore(const std::vector<Key>& keys, StoreForm form) {
    std::string text = std::string(form == StoreForm::Ansi ? ANSI_HEADER : HEADER) + "\r\n\r\n";
    for (const Key& key : keys) {
        text += "[" + key.path + "]\r\n";
        for (const Value& value : key.values) text += FormatValue(value, form) + "\r\n";
        text += "\r\n";
    }
    if (form == StoreForm::Ansi) return text;
    return "\xFF\xFE" + Utf8ToUtf16(text);
}

Registry::Registry(const std::string& storePath) : Registry(storePath, Options{}) {}

// A store that cannot be used still leaves a working, empty registry; loadProblem_ or loadStopped_
// tells what happened. Callers have to ask, as the constructor itself reports nothing back.
Registry::Registry(const std::string& storePath, const Options& options)
    : storePath_(storePath), folder_(options.folder), writable_(!options.readOnly), sayReasons_(options.sayReasons) {
    std::string bytes;
    std::string problem;
    if (folder_) {
        // The file's name is the part after the last slash; without a slash, npos + 1 is 0 and the
        // whole path is the name.
        storeName_ = storePath_.substr(storePath_.rfind('/') + 1);
    } else {
        folder_ = FolderOfStore(storePath_, &storeName_, &problem);
    }
    // The stamp first: a change made while the file is read shows as one.
    if (folder_) stamp_ = StampOf(*folder_, storeName_);
    int read = folder_ ? ReadWholeFile(*folder_, storeName_, &bytes, &problem) : -1;
    if (read < 0) {
        Refuse("cannot read the value store " + storePath_ + ": " + problem);
        return;
    }
    ParseFailure failure;
    // A missing file is an empty store that stays writable, and the first save creates it.
    if (read == 0 || ParseStore(bytes, &keys_, &failure, &form_, options.stopRequested)) {
        keyIndex_ = IndexKeys(keys_);
        return;
    }
    // Drops the keys read before the failure, and the form the header may have set. keyIndex_ has
    // not been filled yet, so it matches the empty keys.
    keys_.clear();
    form_ = StoreForm::Unicode;
    // Must come before the handling of damage: an intact file would otherwise be moved aside
    // because its load was interrupted. Clearing writable_ keeps the empty keys from being saved
    // over it.
    if (failure.stopped) {
        loadStopped_ = true;
        writable_ = false;
        return;
    }
    std::string where = storePath_ + " line " + std::to_string(failure.line) + ": " + failure.what;
    std::string aside;
    // A read-only store leaves the file where it is, damaged or not.
    if (options.readOnly) {
        Refuse("cannot use the value store " + where);
    } else if (KeepAside(*folder_, storeName_, &aside)) {
        std::fprintf(stderr, "vireon: %s; kept as %s, starting with an empty value store\n", where.c_str(),
                     aside.c_str());
    } else {
        Refuse(where + "; it cannot be kept aside (" + std::strerror(errno) + ")");
    }
}

void Registry::Refuse(const std::string& problem) {
    loadProblem_ = problem;
    // A read-only caller gets no line here and finds the reason in loadProblem_. The test has to
    // stand before writable_ is cleared.
    if (writable_) {
        std::fprintf(stderr, "vireon: %s; the store starts empty and changes will not be saved\n", problem.c_str());
    }
    writable_ = false;
}

Registry::~Registry() = default;

// Takes a predefined root or an open handle; an empty result means neither. For an open handle the
// position is looked up at each call, because TakeInOtherChanges may have moved the key.
std::string Registry::RootPath(platform::RegKey root) const {
    for (const Root& candidate : ROOTS) {
        if (root == reinterpret_cast<platform::RegKey>(static_cast<uintptr_t>(candidate.handle))) return candidate.name;
    }
    auto found = open_.find(root);
    return found == open_.end() ? std::string() : keys_[found->second->index].path;
}

long Registry::FullPath(platform::RegKey root, const char* subKey, std::string* path) const {
    *path = RootPath(root);
    if (path->empty()) return ERROR_INVALID_HANDLE;
    // A null or empty subKey means the root key itself. HKEY_LOCAL_MACHINE with Software\X gives
    // HKEY_LOCAL_MACHINE\Software\X.
    if (subKey != nullptr && *subKey != 0) {
        if (!ValidSubKey(subKey) || !NameFits(subKey, form_)) return platform::ERROR_INVALID_PARAMETER;
        *path += std::string("\\") + subKey;
    }
    return platform::ERROR_SUCCESS;
}

// Knows open handles alone. To reach values directly under a predefined root, a caller first has
// to open it with an empty subKey. The pointer holds until keys_ grows or is replaced.
Registry::Key* Registry::Find(platform::RegKey key) {
    auto found = open_.find(key);
    return found == open_.end() ? nullptr : &keys_[found->second->index];
}

// Writes the whole store; the caller holds mutex_ and, for a writable store, the folder lock. When
// it fails the change is still in memory, and taking it back is the caller's task.
long Registry::Save() {
    // writable_ stays true only when the constructor got a folder, so folder_ needs no test below.
    if (!writable_) return platform::ERROR_ACCESS_DENIED;
    std::string text = FormatStore(keys_, form_);
    // ReadWholeFile refuses a file past this limit, so a larger store must not be written: the
    // next load could not read it.
    if (text.size() > STORE_SIZE_LIMIT) {
        if (!saidOverLimit_) {
            std::fprintf(stderr, "vireon: the value store %s would grow past %s; changes that make it larger are refused\n",
                         storePath_.c_str(), SizeLimitText().c_str());
        }
        saidOverLimit_ = true;
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    std::string error;
    if (folder_->Replace(storeName_, text, &error)) {
        // The stamp of this store's own write, so that the next change does not read it back as
        // another process's.
        stamp_ = StampOf(*folder_, storeName_);
        return platform::ERROR_SUCCESS;
    }
    // A limit reached was said where it was met, and the service stops on it.
    if (sayReasons_ && ResourceFailureStatus() == 0)
        std::fprintf(stderr, "vireon: the value store is not saved: %s\n", error.c_str());
    return ERROR_WRITE_FAULT;
}

long Registry::CreateKey(platform::RegKey root, const char* subKey, const char*, uint32_t, uint32_t,
                         platform::RegKey* result) {
    if (result == nullptr) return platform::ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string path;
    long found = FullPath(root, subKey, &path);
    if (found != platform::ERROR_SUCCESS) return found;
    // Declared outside the if so that the lock lasts until the function returns, over the reading,
    // the change and the save. A store that is not writable skips it and works on memory alone.
    std::optional<FolderLock> held;
    if (writable_ && folder_) {
        held.emplace(*folder_);
        TakeInOtherChanges();
    }
    size_t count = keys_.size();
    size_t index = FindOrAddKey(&keys_, &keyIndex_, path);
    // Only a new key is saved. Opening one that exists writes nothing, so that works in a store
    // that is not writable as well.
    if (keys_.size() != count) {
        long saved = Save();
        if (saved != platform::ERROR_SUCCESS) {
            // FindOrAddKey puts a new key last, so pop_back removes exactly that one; its index
            // entry has to go with it.
            keys_.pop_back();
            keyIndex_.erase(FoldTextCase(path));
            return saved;
        }
    }
    // The handle is the record's address, and open_ owns the record. Opening one key twice gives
    // two handles that are closed separately.
    auto handle = std::make_unique<OpenKeyRecord>(OpenKeyRecord{index});
    *result = handle.get();
    open_.emplace(*result, std::move(handle));
    return platform::ERROR_SUCCESS;
}

long Registry::OpenKey(platform::RegKey root, const char* subKey, platform::RegKey* result) {
    if (result == nullptr) return platform::ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string path;
    long found = FullPath(root, subKey, &path);
    if (found != platform::ERROR_SUCCESS) return found;
    // Looks in memory alone: what another process wrote shows here after the next change made
    // through this registry.
    auto indexed = keyIndex_.find(FoldTextCase(path));
    if (indexed == keyIndex_.end()) return platform::ERROR_FILE_NOT_FOUND;
    auto handle = std::make_unique<OpenKeyRecord>(OpenKeyRecord{indexed->second});
    *result = handle.get();
    open_.emplace(*result, std::move(handle));
    return platform::ERROR_SUCCESS;
}

long Registry::EnumValue(platform::RegKey key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* type,
                         uint8_t* data, uint32_t* dataLength) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Key* found = Find(key);
    if (found == nullptr) return ERROR_INVALID_HANDLE;
    if (name == nullptr || nameLength == nullptr || (data != nullptr && dataLength == nullptr)) {
        return platform::ERROR_INVALID_PARAMETER;
    }
    // Positions count from 0 in the order in which the values were added, so a caller counts up
    // until this answer.
    if (index >= found->values.size()) return platform::ERROR_NO_MORE_ITEMS;
    const Value& value = found->values[index];
    // The room must include the terminator but the length returned does not: the name abc needs 4
    // and reports 3.
    if (value.name.size() + 1 > *nameLength) return platform::ERROR_MORE_DATA;
    std::memcpy(name, value.name.c_str(), value.name.size() + 1);
    *nameLength = static_cast<uint32_t>(value.name.size());
    if (type != nullptr) *type = value.type;
    // A caller without dataLength wants the name and the type, which are filled in by now.
    if (dataLength == nullptr) return platform::ERROR_SUCCESS;
    uint32_t size = static_cast<uint32_t>(value.data.size());
    // With data null this is a question for the size. With too little room the size needed is
    // reported and no data are copied, though the name and type are already set.
    if (data != nullptr) {
        if (size > *dataLength) {
            *dataLength = size;
            return platform::ERROR_MORE_DATA;
        }
        if (size > 0) std::memcpy(data, value.data.data(), size);
    }
    *dataLength = size;
    return platform::ERROR_SUCCESS;
}

long Registry::SetValue(platform::RegKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A bad handle is refused before the folder is locked or the file looked at.
    if (Find(key) == nullptr) return ERROR_INVALID_HANDLE;
    std::optional<FolderLock> held;
    if (writable_ && folder_) {
        held.emplace(*folder_);
        TakeInOtherChanges();
    }
    // Looked up again, since taking in another process's changes may have replaced the keys the
    // first pointer led into.
    Key* found = Find(key);
    std::string valueName = name == nullptr ? std::string() : name;
    // Tested after the changes are taken in, because the form of the file may have changed with
    // them.
    if ((data == nullptr && size > 0) || !NameFits(valueName, form_)) return platform::ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> bytes = size > 0 ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
    if (!DataFits(type, bytes, form_)) return platform::ERROR_INVALID_PARAMETER;
    Value* existing = FindValue(found, valueName);
    if (existing == nullptr) {
        PutValue(found, valueName, type, std::move(bytes));
        long saved = Save();
        if (saved != platform::ERROR_SUCCESS) {
            // PutValue put the new value last, so this removes exactly that one, and its index
            // entry follows.
            found->values.pop_back();
            found->valueIndex.erase(FoldTextCase(valueName));
        }
        return saved;
    }
    uint32_t typeBefore = existing->type;
    // After the swap bytes holds the old data, and swapping again on failure restores them without
    // a copy. Saving does not touch keys_, so the pointer still holds then.
    std::swap(existing->data, bytes);
    existing->type = type;
    long saved = Save();
    if (saved != platform::ERROR_SUCCESS) {
        existing->type = typeBefore;
        std::swap(existing->data, bytes);
    }
    return saved;
}

long Registry::SetValues(platform::RegKey key, const platform::ValueWrite* values, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Find(key) == nullptr) return ERROR_INVALID_HANDLE;
    std::optional<FolderLock> held;
    if (writable_ && folder_) {
        held.emplace(*folder_);
        TakeInOtherChanges();
    }
    Key* found = Find(key);
    // A copy of the whole key, values and index together, so that a bad entry or a failed save
    // restores it in one step. The batch is saved once, and so takes effect as a whole or not at
    // all.
    Key before = *found;
    for (uint32_t i = 0; i < count; ++i) {
        const platform::ValueWrite& value = values[i];
        std::string valueName = value.name == nullptr ? std::string() : value.name;
        // Decided before the data are touched: a null pointer with a size above 0 is refused and
        // not read.
        bool fits = (value.data != nullptr || value.size == 0) && NameFits(valueName, form_);
        std::vector<uint8_t> bytes =
            fits && value.size > 0 ? std::vector<uint8_t>(value.data, value.data + value.size) : std::vector<uint8_t>();
        if (!fits || !DataFits(value.type, bytes, form_)) {
            *found = std::move(before);
            return platform::ERROR_INVALID_PARAMETER;
        }
        PutValue(found, valueName, value.type, std::move(bytes));
    }
    long saved = Save();
    if (saved != platform::ERROR_SUCCESS) *found = std::move(before);
    return saved;
}

long Registry::CloseKey(platform::RegKey key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Predefined roots have no record, so closing one succeeds and changes nothing.
    for (const Root& candidate : ROOTS) {
        if (key == reinterpret_cast<platform::RegKey>(static_cast<uintptr_t>(candidate.handle))) {
            return platform::ERROR_SUCCESS;
        }
    }
    // Frees the record but leaves the key in the store. A handle that is not in open_ is an error.
    return open_.erase(key) == 1 ? platform::ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace {

// The keys of the store file name in folder (none yet: no keys).
bool ReadStoreIn(const Folder& folder, const std::string& name, const std::string& storePath,
                 std::vector<Registry::Key>* keys, StoreForm* form, std::string* error) {
    std::string bytes;
    std::string problem;
    int read = ReadWholeFile(folder, name, &bytes, &problem);
    if (read < 0) {
        *error = "cannot read " + storePath + ": " + problem;
        return false;
    }
    keys->clear();
    ParseFailure failure;
    // *form is set only when there is a file to parse, so a caller that uses it afterwards has to
    // give it a value beforehand.
    if (read > 0 && !ParseStore(bytes, keys, &failure, form)) {
        *error = storePath + " line " + std::to_string(failure.line) + ": " + failure.what;
        return false;
    }
    return true;
}

}  // namespace

bool ReadStoreFile(const std::string& storePath, std::vector<Registry::Key>* keys, StoreForm* form,
                   std::string* error) {
    std::string storeName;
    std::string problem;
    std::shared_ptr<const Folder> folder = FolderOfStore(storePath, &storeName, &problem);
    if (!folder) {
        *error = "cannot read " + storePath + ": " + problem;
        return false;
    }
    // Reads without the folder lock: a replace renames a complete file into place, so the reader
    // gets the old contents or the new.
    return ReadStoreIn(*folder, storeName, storePath, keys, form, error);
}

namespace {

// Reads the store file (none yet: no keys), lets change edit its keys, and
// replaces the file with the result unless change left it alone (false with
// *error empty). The store's own limits hold as for the agent's writes.
using StoreChange = std::function<bool(std::vector<Key>* keys, StoreForm form, std::string* error)>;

bool ChangeStoreFile(const std::string& storePath, const StoreChange& change, std::string* error) {
    std::string storeName;
    std::string problem;
    std::shared_ptr<const Folder> folder = FolderOfStore(storePath, &storeName, &problem);
    if (!folder) {
        *error = "cannot read " + storePath + ": " + problem;
        return false;
    }
    // The same lock that the agent's registry takes, held from before the read until after the
    // replace, so that a change made by the agent in between is not lost.
    FolderLock held(*folder);
    std::vector<Key> keys;
    StoreForm form = StoreForm::Unicode;
    if (!ReadStoreIn(*folder, storeName, storePath, &keys, &form, error)) return false;
    // Emptied so that a false from change can be read two ways: with a message it is a failure,
    // and without one there was nothing to do, which counts as success and writes nothing.
    error->clear();
    if (!change(&keys, form, error)) return error->empty();
    std::string text = FormatStore(keys, form);
    if (text.size() > STORE_SIZE_LIMIT) {
        *error = storePath + " would grow past the " + SizeLimitText() + " a value store may hold";
        return false;
    }
    return folder->Replace(storeName, text, error);
}

}  // namespace

bool WriteStoreValue(const std::string& storePath, const std::string& keyPath, const std::string& name, uint32_t type,
                     const std::vector<uint8_t>& data, std::string* error) {
    // keyPath is given below HKEY_LOCAL_MACHINE and without the root: Software\X, not the full
    // path.
    std::string path = "HKEY_LOCAL_MACHINE\\" + keyPath;
    return ChangeStoreFile(
        storePath,
        [&](std::vector<Key>* keys, StoreForm form, std::string* problem) {
            if (!ValidKeyPath(path) || !NameFits(path, form) || !NameFits(name, form)) {
                *problem = "not a usable key or value name: " + path + " " + name;
            } else if (!DataFits(type, data, form)) {
                *problem = "string data that are not text cannot be kept in " + storePath + ": " + name;
            } else {
                KeyIndex keyIndex = IndexKeys(*keys);
                // Adds the key when it is missing. The data were checked against the form of the
                // file just read, so they will read back the same.
                PutValue(&(*keys)[FindOrAddKey(keys, &keyIndex, path)], name, type, data);
                return true;
            }
            return false;
        },
        error);
}

bool RemoveStoreValue(const std::string& storePath, const std::string& keyPath, const std::string& name, bool* removed,
                      std::string* error) {
    std::string path = "HKEY_LOCAL_MACHINE\\" + keyPath;
    *removed = false;
    return ChangeStoreFile(
        storePath,
        [&](std::vector<Key>* keys, StoreForm, std::string*) {
            KeyIndex keyIndex = IndexKeys(*keys);
            auto key = keyIndex.find(FoldTextCase(path));
            // An absent key, like an absent value below, returns false with no message: the call
            // succeeds, the file is not rewritten and *removed stays false.
            if (key == keyIndex.end()) return false;
            Key& found = (*keys)[key->second];
            auto value = found.valueIndex.find(FoldTextCase(name));
            if (value == found.valueIndex.end()) return false;
            found.values.erase(found.values.begin() + static_cast<std::ptrdiff_t>(value->second));
            // Erasing moves the later values down by one, so the positions are counted again: with
            // A, B and C, removing B takes C from 2 to 1. A key that loses its last value stays in
            // the store.
            found.valueIndex.clear();
            for (size_t i = 0; i < found.values.size(); ++i) found.valueIndex.emplace(FoldTextCase(found.values[i].name), i);
            *removed = true;
            return true;
        },
        error);
}

bool WriteStoreDword(const std::string& storePath, const std::string& keyPath, const std::string& name, uint32_t value,
                     std::string* error) {
    // Lowest byte first, the order FormatValue expects for a dword: entry: 0x12345678 becomes 78
    // 56 34 12.
    std::vector<uint8_t> data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return WriteStoreValue(storePath, keyPath, name, platform::REG_DWORD, data, error);
}

}  // namespace posix
