// The value store's reader: any file either fails to parse or parses to keys
// that, written in its form and read again, are the same keys in the same
// form; and a value set through
// the seam on the store read from it reads back unchanged, then and after a
// new start reads the file again.
//
// Input: a 1-byte length L, L bytes of value name, 4 bytes of type, a
// 2-byte data length D, D data bytes; the rest is the store file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/registry.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_host.h"
#include "tests/support/test_files.h"

namespace {

using fuzzhost::Require;
using Keys = std::vector<posix::Registry::Key>;

const platform::RegKey LOCAL_MACHINE = reinterpret_cast<platform::RegKey>(static_cast<uintptr_t>(0x80000002u));
constexpr const char* SUB_KEY = "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0";

bool SameKeys(const Keys& a, const Keys& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].path != b[i].path || a[i].values.size() != b[i].values.size()) return false;
        for (size_t k = 0; k < a[i].values.size(); ++k) {
            const posix::Registry::Value& x = a[i].values[k];
            const posix::Registry::Value& y = b[i].values[k];
            if (x.name != y.name || x.type != y.type || x.data != y.data) return false;
        }
    }
    return true;
}

struct Found {
    bool present = false;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// The value of that name (letter case aside) under the key, read through the seam.
Found Lookup(posix::Registry& registry, platform::RegKey key, const std::string& name) {
    Found found;
    for (uint32_t index = 0;; ++index) {
        char valueName[16384];
        uint32_t nameLength = sizeof(valueName);
        uint32_t type = 0;
        uint32_t dataLength = 0;
        long result = registry.EnumValue(key, index, valueName, &nameLength, &type, nullptr, &dataLength);
        if (result == platform::ERROR_NO_MORE_ITEMS) return found;
        Require(result == platform::ERROR_SUCCESS, "EnumValue fails on a stored value");
        if (CompareTextNoCase(valueName, name.c_str()) != 0) continue;
        std::vector<uint8_t> data(dataLength + 1);
        uint32_t size = dataLength;
        nameLength = sizeof(valueName);
        Require(registry.EnumValue(key, index, valueName, &nameLength, &type, data.data(), &size) ==
                    platform::ERROR_SUCCESS,
                "EnumValue fails to give the data it sized");
        data.resize(size);
        found = Found{true, type, data};
        return found;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzhost::Input input(data, size);
    std::vector<uint8_t> nameBytes = input.Bytes(input.Byte());
    std::string name(nameBytes.begin(), nameBytes.end());
    name = name.substr(0, name.find('\0'));  // the seam takes a C string
    uint32_t type = input.Word();
    uint32_t dataLength = input.Byte() | input.Byte() << 8;
    std::vector<uint8_t> valueData = input.Bytes(dataLength);
    std::vector<uint8_t> rest = input.Rest();
    std::string file(rest.begin(), rest.end());

    Keys first;
    posix::ParseFailure failure;
    posix::StoreForm form = posix::StoreForm::Unicode;
    if (!posix::ParseStore(file, &first, &failure, &form)) {
        Require(failure.line >= 1 && !failure.what.empty(), "a refused store names no line or reason");
        return 0;
    }
    std::string written = posix::FormatStore(first, form);
    Keys second;
    posix::StoreForm formAgain = posix::StoreForm::Unicode;
    Require(posix::ParseStore(written, &second, &failure, &formAgain), "the store's own text does not parse: " + failure.what);
    Require(formAgain == form, "the store written reads back in another form");
    Require(SameKeys(first, second), "the store read back differs from the store written");
    Require(posix::FormatStore(second, form) == written, "writing the store again gives other text");

    // Through the seam, on the store as the agent would find it.
    std::string path = fuzzhost::Host().StatePath("fuzz.reg");
    testsupport::WriteFileText(path, file);
    {
        posix::Registry registry(path);
        platform::RegKey key = nullptr;
        Require(registry.CreateKey(LOCAL_MACHINE, SUB_KEY, nullptr, 0, 0, &key) == platform::ERROR_SUCCESS,
                "the agent's key cannot be opened");
        Found before = Lookup(registry, key, name);
        long set = registry.SetValue(key, name.c_str(), type, valueData.data(), static_cast<uint32_t>(valueData.size()));
        if (name.find_first_of("\r\n") != std::string::npos) {
            Require(set == platform::ERROR_INVALID_PARAMETER, "a value name with a line break is taken");
        }
        if (set == platform::ERROR_INVALID_PARAMETER) {
            // Only what the file cannot hold: a name with a line break; in a
            // UTF-16 file, a name or string data that are not text (which
            // takes a byte from 0x80 on).
            auto eightBit = [](uint8_t c) { return (c & 0x80) != 0; };
            bool stringType = type == platform::REG_SZ || type == platform::REG_EXPAND_SZ || type == platform::REG_MULTI_SZ;
            bool notText = std::any_of(name.begin(), name.end(), [&](char c) { return eightBit(static_cast<uint8_t>(c)); }) ||
                           (stringType && std::any_of(valueData.begin(), valueData.end(), eightBit));
            Require(name.find_first_of("\r\n") != std::string::npos || (form == posix::StoreForm::Unicode && notText),
                    "SetValue refuses a value the store can hold");
            Found after = Lookup(registry, key, name);
            Require(after.present == before.present && after.type == before.type && after.data == before.data,
                    "a refused SetValue changed the store");
            return 0;
        }
        Require(set == platform::ERROR_SUCCESS, "SetValue fails");
        Found now = Lookup(registry, key, name);
        Require(now.present && now.type == type && now.data == valueData, "the value set does not read back");
        registry.CloseKey(key);
    }
    posix::Registry again(path);
    platform::RegKey key = nullptr;
    Require(again.CreateKey(LOCAL_MACHINE, SUB_KEY, nullptr, 0, 0, &key) == platform::ERROR_SUCCESS,
            "the agent's key cannot be opened again");
    Found later = Lookup(again, key, name);
    Require(later.present && later.type == type && later.data == valueData,
            "the value set does not read back after a new start");
    again.CloseKey(key);
    return 0;
}
