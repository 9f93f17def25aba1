// The twin's registry: the values of every key kept in one text file in
// Windows registry export form ("registry.reg" in the state folder), so that
// an administrator can edit it by hand or bring values over from Windows.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Pellin\Device0]
//   "HVEnable"=dword:00000001
//   "VireonStartTime"="03:00:00"
//   "HVNextRefresh"=hex:00,5c,2b,94,0f,ec,c2,01
//
// "text" is REG_SZ (backslash and quote escaped; the data are the text's
// bytes and its terminator), dword: REG_DWORD, hex: REG_BINARY and hex(N):
// any type N with its data bytes. Lines ending in a backslash go on in the
// next line. Its order is the enumeration order. Key and value names match
// without regard to letter case.
//
// The file keeps the form its header names, as regedit writes them:
// - "Windows Registry Editor Version 5.00": UTF-16LE with a byte order mark
//   and CRLF. The data of hex(1), hex(2) and hex(7) are UTF-16LE there, the
//   registry's own; the store holds them, as the agent reads them, in the
//   twin's 8-bit code page, UTF-8. Read also from UTF-8 text.
// - "REGEDIT4": 8-bit text, every string in its bytes as they stand.
// A new store takes the first.
//
// Every change replaces the file atomically before it returns. A file that
// does not parse is reported once on standard error with its line number,
// kept under a fresh name beside it, and the store starts empty.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace posix {

enum class StoreForm { Unicode, Ansi };

class Registry : public platform::RegistryApi {
public:
    explicit Registry(const std::string& storePath);
    ~Registry() override;

    long CreateKey(platform::RegKey root, const char* subKey, const char* keyClass, uint32_t options, uint32_t access,
                   platform::RegKey* result) override;
    // Reads the store as it stands; never writes the file.
    long OpenKey(platform::RegKey root, const char* subKey, platform::RegKey* result) override;
    long EnumValue(platform::RegKey key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* type,
                   uint8_t* data, uint32_t* dataLength) override;
    long SetValue(platform::RegKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) override;
    long CloseKey(platform::RegKey key) override;

    // The store as it stands in the file.
    struct Value {
        std::string name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    struct Key {
        std::string path;  // from the root's name on: "HKEY_LOCAL_MACHINE\SYSTEM\..."
        std::vector<Value> values;
    };

private:
    struct OpenKeyRecord {
        size_t index;  // into keys_, which only grows
    };

    // Called with mutex_ held: the full path of a root handle (predefined or
    // open), empty when it is neither.
    std::string RootPath(platform::RegKey root) const;
    // Called with mutex_ held: the full path of a key below root, or an error.
    long FullPath(platform::RegKey root, const char* subKey, std::string* path) const;
    // Called with mutex_ held: the key behind a handle, null when invalid.
    Key* Find(platform::RegKey key);
    // Called with mutex_ held: writes keys_ to the file; an error code.
    long Save();

    const std::string storePath_;
    std::mutex mutex_;
    bool writable_ = true;  // false when an unreadable file could not be kept aside
    StoreForm form_ = StoreForm::Unicode;
    std::vector<Key> keys_;
    std::unordered_map<platform::RegKey, std::unique_ptr<OpenKeyRecord>> open_;
};

// The file's bytes as keys in file order, and its form; false with the line
// and the reason when they do not parse. FormatStore writes them back in a
// form: every store ParseStore gives is written so that it parses the same.
struct ParseFailure {
    size_t line;
    std::string what;
};
// The file's text: UTF-16LE with its byte order mark converted to UTF-8
// (*wide set), a UTF-8 byte order mark dropped, other bytes as they are;
// false for bytes that are not UTF-16LE after the mark.
bool DecodeStoreText(const std::string& bytes, std::string* text, bool* wide);
bool ParseStore(const std::string& bytes, std::vector<Registry::Key>* keys, ParseFailure* failure, StoreForm* form);
std::string FormatStore(const std::vector<Registry::Key>& keys, StoreForm form);

// For tools that prepare a state folder: sets one value of the store file
// under HKEY_LOCAL_MACHINE\keyPath, creating the file and the key as needed.
// A store file that does not parse is left alone; false with a reason.
bool WriteStoreValue(const std::string& storePath, const std::string& keyPath, const std::string& name, uint32_t type,
                     const std::vector<uint8_t>& data, std::string* error);
bool WriteStoreDword(const std::string& storePath, const std::string& keyPath, const std::string& name, uint32_t value,
                     std::string* error);

}  // namespace posix
