// Files in the system directory: whole-file reading, and the
// atomic replacement that keeps the old contents whole when a write fails.
#pragma once

#include <cstdint>

#include "platform/system_files.h"
#include "platform/types.h"

// Open an existing file for reading, without sharing; platform::InvalidHandle() when it
// cannot be opened.
platform::Handle OpenFileForReading(const char* path);

// 1 when the whole of an open file, at most capacity bytes, was read into
// buffer, with its size in *size; 0 otherwise (a file larger than capacity is
// not read at all), with *size 0.
uint32_t ReadOpenFile(platform::Handle file, uint8_t* buffer, uint32_t capacity, uint32_t* size);

enum ReplaceOutcome : uint32_t {
    REPLACE_NOT_CREATED = 0,  // the temporary file could not be created
    REPLACE_WRITTEN = 1,      // path now holds exactly the data
    REPLACE_NOT_WRITTEN = 2,  // a write, flush or rename failed; path is as it was
};

// Writes data to a temporary file beside path in one call, flushes it and
// renames it over path. The temporary file is removed on failure.
ReplaceOutcome ReplaceFileContents(const char* path, const void* data, uint32_t length);

// Removes the temporary file that a replace of path leaves when the process
// ends inside it (a crash or a power cut).
void RemoveReplaceLeftover(const char* path);
