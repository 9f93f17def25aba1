// The twin's side of the value store round trip through Windows' own tools:
//
//   store-check write FILE     writes a store with the values below
//   store-check compare FILE   reads FILE (a regedit export, say) and
//                              compares its key with the values below
//
// The values are those a Windows reg import garbles when the file is not
// in the encoding its header names: a non-ASCII string, an expandable
// string and a multi-string. Exit status 0 when written or equal, 1 not.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/registry.h"
#include "tests/support/test_files.h"

namespace {

constexpr const char* KEY_PATH = "SOFTWARE\\VireonStoreCheck";

struct Expected {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
};

// Every byte of the literal, its terminator included.
template <size_t N>
std::vector<uint8_t> Bytes(const char (&text)[N]) {
    return std::vector<uint8_t>(text, text + N);
}

const std::vector<Expected>& Values() {
    static const std::vector<Expected> values = {
        {"Text", platform::REG_SZ, Bytes("caf\xC3\xA9")},
        {"Expand", platform::REG_EXPAND_SZ, Bytes("%SystemRoot%\\caf\xC3\xA9")},
        {"Multi", platform::REG_MULTI_SZ, Bytes("un\0deux\0caf\xC3\xA9\0")},
        {"Caf\xC3\xA9", platform::REG_DWORD, {1, 0, 0, 0}},
    };
    return values;
}

std::string Shown(const std::vector<uint8_t>& data) {
    std::string shown;
    for (uint8_t byte : data) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02x ", byte);
        shown += hex;
    }
    return shown;
}

int Write(const std::string& path) {
    for (const Expected& value : Values()) {
        std::string error;
        if (!posix::WriteStoreValue(path, KEY_PATH, value.name, value.type, value.data, &error)) {
            std::fprintf(stderr, "store-check: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}

int Compare(const std::string& path) {
    std::vector<posix::Registry::Key> keys;
    posix::ParseFailure failure;
    posix::StoreForm form;
    if (!posix::ParseStore(testsupport::ReadFileText(path), &keys, &failure, &form)) {
        std::fprintf(stderr, "store-check: %s line %zu: %s\n", path.c_str(), failure.line, failure.what.c_str());
        return 1;
    }
    const std::string wanted = std::string("HKEY_LOCAL_MACHINE\\") + KEY_PATH;
    const posix::Registry::Key* key = nullptr;
    for (const posix::Registry::Key& candidate : keys) {
        if (candidate.path == wanted) key = &candidate;
    }
    if (key == nullptr) {
        std::fprintf(stderr, "store-check: %s has no key %s\n", path.c_str(), wanted.c_str());
        return 1;
    }
    int status = 0;
    for (const Expected& value : Values()) {
        const posix::Registry::Value* found = nullptr;
        for (const posix::Registry::Value& candidate : key->values) {
            if (candidate.name == value.name) found = &candidate;
        }
        if (found == nullptr) {
            std::printf("%s: missing\n", value.name);
            status = 1;
        } else if (found->type != value.type || found->data != value.data) {
            std::printf("%s: type %u, %s; expected type %u, %s\n", value.name, found->type, Shown(found->data).c_str(),
                        value.type, Shown(value.data).c_str());
            status = 1;
        } else {
            std::printf("%s: equal (type %u, %s)\n", value.name, found->type, Shown(found->data).c_str());
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) return Write(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "compare") == 0) return Compare(argv[2]);
    std::fputs("usage: store-check write|compare FILE\n", stderr);
    return 2;
}
