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
// Every change replaces the file atomically before it returns, holding the
// store's folder locked (flock) from before it reads what another process
// may have saved since until the file is replaced, as the tools' changes
// below do too: a value set by 'vireon set' while the service runs is kept,
// not overwritten by the service's next save. A file that
// does not parse is reported once on standard error with its line number,
// kept under a fresh name beside it, and the store starts empty.
//
// Keys and values are found through an index on their folded names, so that
// a large store loads in time linear in its size. The file may hold at most
// STORE_SIZE_LIMIT bytes: a larger one is left as it stands (the store starts
// empty and saves nothing), and a change that would make it larger is refused,
// each said once on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/folder.h"

namespace posix {

enum class StoreForm { Unicode, Ansi };

// The store is a few kilobytes in use; this leaves room for any hand-made one.
constexpr size_t STORE_SIZE_LIMIT = 16u << 20;

// Asked now and then while a store loads: true abandons the load.
using StopProbe = std::function<bool()>;

class Registry : public platform::RegistryApi {
public:
    struct Options {
        // The file is never written: neither a change nor the keeping aside
        // of a file that does not parse.
        bool readOnly = false;
        // A failed save is said with its reason on standard error (the
        // agent's own line, if any, gives none).
        bool sayReasons = false;
        // A load that this abandons leaves the store empty and read-only.
        StopProbe stopRequested;
        // The held folder of the store, which storePath names in messages;
        // null: the folder of storePath, opened once here.
        std::shared_ptr<const Folder> folder;
    };
    explicit Registry(const std::string& storePath);
    Registry(const std::string& storePath, const Options& options);
    ~Registry() override;

    // Whether the load was abandoned for a stop.
    bool LoadStopped() const { return loadStopped_; }
    // Why the file could not be read or used, empty when it was: a read-only
    // store says nothing on standard error, its user tells this.
    const std::string& LoadProblem() const { return loadProblem_; }

    long CreateKey(platform::RegKey root, const char* subKey, const char* keyClass, uint32_t options, uint32_t access,
                   platform::RegKey* result) override;
    // Reads the store as it stands; never writes the file.
    long OpenKey(platform::RegKey root, const char* subKey, platform::RegKey* result) override;
    long EnumValue(platform::RegKey key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* type,
                   uint8_t* data, uint32_t* dataLength) override;
    long SetValue(platform::RegKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) override;
    // All the values in one save of the file; none of them when one does not
    // fit or the save fails.
    long SetValues(platform::RegKey key, const platform::ValueWrite* values, uint32_t count) override;
    long CloseKey(platform::RegKey key) override;

    // The store as it stands in the file.
    struct Value {
        std::string name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    struct Key {
        std::string path;  // from the root's name on: "HKEY_LOCAL_MACHINE\SYSTEM\..."
        std::vector<Value> values;  // in enumeration order
        std::unordered_map<std::string, size_t> valueIndex;  // folded name: position in values
    };

private:
    struct OpenKeyRecord {
        size_t index;  // into keys_; follows its key when other changes are taken in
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
    // What the file was when this store last read or wrote it: another
    // process's change (vireon set, an editor) gives it a new one.
    struct FileStamp {
        uint64_t device = 0, inode = 0, size = 0;  // all 0: no file
        int64_t modified = 0, changed = 0;          // nanoseconds
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp StampOf(const Folder& folder, const std::string& name);
    // Called with mutex_ and the folder's lock held, before a change: takes
    // in what another process saved since, so that the save keeps it.
    void TakeInOtherChanges();
    // Says why the store saves nothing: on standard error, or for the user
    // of a read-only store.
    void Refuse(const std::string& problem);

    const std::string storePath_;
    std::shared_ptr<const Folder> folder_;  // null when it could not be opened
    std::string storeName_;                 // in folder_
    std::mutex mutex_;
    bool writable_ = true;  // false when read-only, or when the file could not be used or kept aside
    bool loadStopped_ = false;
    bool saidOverLimit_ = false;
    const bool sayReasons_;
    std::string loadProblem_;
    StoreForm form_ = StoreForm::Unicode;
    FileStamp stamp_;
    std::vector<Key> keys_;
    std::unordered_map<std::string, size_t> keyIndex_;  // folded path: position in keys_
    std::unordered_map<platform::RegKey, std::unique_ptr<OpenKeyRecord>> open_;
};

// The file's bytes as keys in file order, and its form; false with the line
// and the reason when they do not parse. FormatStore writes them back in a
// form: every store ParseStore gives is written so that it parses the same.
struct ParseFailure {
    size_t line;
    std::string what;
    bool stopped = false;  // the load was abandoned, the text may be sound
};
// The file's text: UTF-16LE with its byte order mark converted to UTF-8
// (*wide set), a UTF-8 byte order mark dropped, other bytes as they are;
// false for bytes that are not UTF-16LE after the mark.
bool DecodeStoreText(const std::string& bytes, std::string* text, bool* wide);
bool ParseStore(const std::string& bytes, std::vector<Registry::Key>* keys, ParseFailure* failure, StoreForm* form,
                const StopProbe& stopRequested = {});
std::string FormatStore(const std::vector<Registry::Key>& keys, StoreForm form);

// The keys of a store file in file order (none when there is no file), and
// its form; false with a reason when it cannot be read or does not parse.
bool ReadStoreFile(const std::string& storePath, std::vector<Registry::Key>* keys, StoreForm* form,
                   std::string* error);
// For tools that prepare or change a state folder, the service running or
// not: sets one value of the store file under HKEY_LOCAL_MACHINE\keyPath,
// creating the file and the key as needed, under the folder's lock.
// A store file that does not parse is left alone; false with a reason.
bool WriteStoreValue(const std::string& storePath, const std::string& keyPath, const std::string& name, uint32_t type,
                     const std::vector<uint8_t>& data, std::string* error);
// Removes one value; *removed says whether there was one (nothing is
// written when there was not).
bool RemoveStoreValue(const std::string& storePath, const std::string& keyPath, const std::string& name, bool* removed,
                      std::string* error);
bool WriteStoreDword(const std::string& storePath, const std::string& keyPath, const std::string& name, uint32_t value,
                     std::string* error);

}  // namespace posix
