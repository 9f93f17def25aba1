// The process's own limits: open files (ulimit -n), file size (ulimit -f)
// and memory. Reaching one is no ordinary failure of a file: it is said once,
// with its reason, the service is asked to stop, and the process ends with a
// non-zero status. A file too large is a write that fails with EFBIG, never
// the SIGXFSZ that would end the process without a word and with its
// temporary left.
#pragma once

#include <functional>
#include <string>

namespace posix {

// SIGXFSZ ignored, and running out of memory said before the process ends
// with status 1. Called before the first file is written or the value store
// is read.
void GuardProcessLimits();

// stop is called (once) at the first limit reached; empty: nothing to call.
void StopOnLimit(std::function<void()> stop);

// Whether error is one of the limits: EMFILE, ENFILE, EFBIG or ENOMEM.
bool IsLimitError(int error);

// For a call that failed with error while doing what: true (and said once
// for each kind of limit) when error is a limit.
bool NoteResourceFailure(int error, const std::string& what);

// 1 once a limit was reached, else 0.
int ResourceFailureStatus();

// Whether the process may open, beside the descriptors it has open, those
// the service keeps open at once; *error says otherwise, with the limit.
bool EnoughFileDescriptors(std::string* error);

}  // namespace posix
