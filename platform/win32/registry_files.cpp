// The registry and the files of the system directory.
#include "platform/win32/windows_seam.h"

#include "platform/win32/win32_parts.h"

namespace win32 {
namespace {

// KEY_READ, which windows.h spells with the SYNCHRONIZE the seam keeps for itself.
constexpr REGSAM KEY_READ_ACCESS = STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;

class Registry final : public platform::RegistryApi {
public:
    // Opens the key if it exists already and creates it otherwise; the disposition is not asked
    // for, so the caller cannot tell which happened. On failure *result is null and the status
    // says why.
    long CreateKey(platform::RegKey root, const char* subKey, const char* keyClass, uint32_t options, uint32_t access,
                   platform::RegKey* result) override {
        HKEY key = nullptr;
        LONG status = ::RegCreateKeyExA(static_cast<HKEY>(root), subKey, 0, const_cast<char*>(keyClass), options,
                                        access, nullptr, &key, nullptr);
        *result = status == platform::ERROR_SUCCESS ? key : nullptr;
        return status;
    }

    // The key is opened for reading only, so SetValue on it is refused; a key to be written has to
    // come from CreateKey with write access.
    long OpenKey(platform::RegKey root, const char* subKey, platform::RegKey* result) override {
        HKEY key = nullptr;
        LONG status = ::RegOpenKeyExA(static_cast<HKEY>(root), subKey, 0, KEY_READ_ACCESS, &key);
        *result = status == platform::ERROR_SUCCESS ? key : nullptr;
        return status;
    }

    // The lengths go both ways: room in the buffer on entry, length found on return. The name's
    // room counts the terminating null but its returned length does not, so a caller must reset
    // *nameLength before each call. After a two-letter name it holds 2, too little even for
    // another two-letter name. type and dataLength may be null, nameLength may not.
    long EnumValue(platform::RegKey key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* type,
                   uint8_t* data, uint32_t* dataLength) override {
        DWORD nameSize = *nameLength;
        DWORD valueType = 0;
        DWORD dataSize = dataLength != nullptr ? *dataLength : 0;
        LONG status = ::RegEnumValueA(static_cast<HKEY>(key), index, name, &nameSize, nullptr,
                                      type != nullptr ? &valueType : nullptr, data,
                                      dataLength != nullptr ? &dataSize : nullptr);
        *nameLength = nameSize;
        if (type != nullptr) *type = valueType;
        // Copied back whatever the status: when the data buffer is too small, this is the size it
        // would have needed.
        if (dataLength != nullptr) *dataLength = dataSize;
        return status;
    }

    // size is in bytes and, for string types, includes the terminating null.
    long SetValue(platform::RegKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) override {
        return ::RegSetValueExA(static_cast<HKEY>(key), name, 0, type, data, size);
    }

    long CloseKey(platform::RegKey key) override { return ::RegCloseKey(static_cast<HKEY>(key)); }
};

class Files final : public platform::FileApi {
public:
    // Gives the length without the terminating null, or 0 on failure. For a directory of 19
    // characters, a buffer of 20 gives 19; a buffer of 19 makes Windows answer 20, which is not
    // below 19, so the result is 0.
    uint32_t GetSystemDirectory(char* buffer, uint32_t size) override {
        UINT length = ::GetSystemDirectoryA(buffer, size);
        // A buffer too small gives the size it would need, with nothing written.
        return length < size ? length : 0;
    }

    // Failure comes back as INVALID_HANDLE_VALUE, not as null, and callers must test for that.
    platform::Handle CreateFile(const char* path, uint32_t desiredAccess, uint32_t shareMode,
                                uint32_t creationDisposition, uint32_t flagsAndAttributes) override {
        return ::CreateFileA(path, desiredAccess, shareMode, nullptr, creationDisposition, flagsAndAttributes,
                             nullptr);
    }

    // Only the low 32 bits of the size are returned, since the high part is not asked for.
    uint32_t GetFileSize(platform::Handle file) override { return ::GetFileSize(file, nullptr); }

    // Windows keeps file times in UTC; the agent's dates are local.
    int GetFileTime(platform::Handle file, uint64_t* lastWrite) override {
        FILETIME written{};
        FILETIME local{};
        // *lastWrite is set only when both calls succeed. The two halves form one count of
        // 100-nanosecond steps: high 1 and low 5 give 4294967301.
        if (!::GetFileTime(file, nullptr, nullptr, &written) || !::FileTimeToLocalFileTime(&written, &local)) return 0;
        *lastWrite = static_cast<uint64_t>(local.dwHighDateTime) << 32 | local.dwLowDateTime;
        return 1;
    }

    // Reading at the end of a file succeeds with a count of 0, so a caller needs countRead to tell
    // the end from data.
    int ReadFile(platform::Handle file, void* buffer, uint32_t count, uint32_t* countRead) override {
        DWORD done = 0;
        BOOL ok = ::ReadFile(file, buffer, count, &done, nullptr);
        if (countRead != nullptr) *countRead = done;
        return ok ? 1 : 0;
    }

    int WriteFile(platform::Handle file, const void* buffer, uint32_t count, uint32_t* countWritten) override {
        DWORD done = 0;
        BOOL ok = ::WriteFile(file, buffer, count, &done, nullptr);
        if (countWritten != nullptr) *countWritten = done;
        return ok ? 1 : 0;
    }

    int FlushFileBuffers(platform::Handle file) override { return ::FlushFileBuffers(file) ? 1 : 0; }

    // Replaces an existing target and returns only once the move has reached the disk. Copying is
    // not allowed for, so both paths must be on the same volume.
    int MoveFileReplace(const char* from, const char* to) override {
        return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 1 : 0;
    }

    int DeleteFile(const char* path) override { return ::DeleteFileA(path) ? 1 : 0; }

    int CloseHandle(platform::Handle file) override { return ::CloseHandle(file) ? 1 : 0; }
};

}  // namespace

platform::RegistryApi& RegistryFacility() {
    static Registry registry;
    return registry;
}

platform::FileApi& FileFacility() {
    static Files files;
    return files;
}

}  // namespace win32
