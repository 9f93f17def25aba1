// version-check.exe FILE: prints the version resource of FILE as Windows reads
// it (version.dll), one "name value" line each: the fixed file and product
// versions, then the strings of the resource's first translation. Exits 1
// when FILE has no version resource.
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

// The block must be the complete version resource, since the text found is a pointer into it and
// is not freed here. A string that is absent or has length 0 prints as missing and leaves the exit
// status alone.
void PrintString(const std::vector<char>& block, const char* translation, const char* name) {
    char path[96];
    std::snprintf(path, sizeof(path), "\\StringFileInfo\\%s\\%s", translation, name);
    void* text = nullptr;
    UINT length = 0;
    if (VerQueryValueA(block.data(), path, &text, &length) && length > 0) {
        std::printf("%s %s\n", name, static_cast<const char*>(text));
    } else {
        std::printf("%s (missing)\n", name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: version-check.exe FILE\n");
        return 2;
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
    if (size == 0) {
        std::printf("no version resource (error %lu)\n", GetLastError());
        return 1;
    }
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(argv[1], 0, size, block.data())) {
        std::printf("the version resource cannot be read (error %lu)\n", GetLastError());
        return 1;
    }
    void* found = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\", &found, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        std::printf("no fixed file information\n");
        return 1;
    }
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(found);
    std::printf("fixed-file-version %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    std::printf("fixed-product-version %u.%u.%u.%u\n", HIWORD(fixed->dwProductVersionMS),
                LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                LOWORD(fixed->dwProductVersionLS));
    std::printf("file-type %lu\n", fixed->dwFileType);

    void* translations = nullptr;
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translations, &length) ||
        length < 2 * sizeof(WORD)) {
        std::printf("no translation\n");
        return 1;
    }
    char translation[16];
    const WORD* language = static_cast<const WORD*>(translations);
    std::snprintf(translation, sizeof(translation), "%04x%04x", language[0], language[1]);
    std::printf("translation %s\n", translation);
    for (const char* name : {"FileVersion", "ProductVersion", "ProductName", "FileDescription", "OriginalFilename",
                             "CompanyName", "LegalCopyright"}) {
        PrintString(block, translation, name);
    }
    return 0;
}
