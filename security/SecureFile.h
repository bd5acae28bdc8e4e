#pragma once

// File primitives of the security classes (private to this folder).

#include "platform/file/AtomicFile.h"

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace security::detail {

// Writes all `size` bytes at the current position; false on a write error.
bool WriteAll(int fd, const void* data, std::size_t size);

// Writes `size` bytes to a new file beside `path` (created exclusively, never through a symbolic
// link, with `mode`), flushed to the disk and kept locked until ReplaceWithBackup puts it in place, so
// that no other save takes it for one a killed save left; nullptr when it cannot be created or written
// (nothing is left behind then; `error`, when given, receives the errno of the step that failed).
std::unique_ptr<platform::file::PendingFile> WriteTempBeside(const std::string& path, const void* data,
                                                             std::size_t size, mode_t mode,
                                                             int* error = nullptr);

// A new file beside `path`, then renamed over it: readers see the old file or the new one, never a part.
bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size, mode_t mode);

enum class ReplaceResult {
    Ok,
    BackupFailed, // `current` exists but could not be copied to the backup
    RenameFailed, // `temp` could not take the place of `path`
    NotFlushed,   // in place, but the folder could not be flushed: it may not outlive a power loss
};
// Puts a finished temporary file in place: a copy of `current` (the file being replaced, when it
// exists; it may differ from `path` in letter case) replaces `backup`, then `temp` is renamed over
// `path`, `current` is removed when it is another name, and the folder is flushed. Each step replaces
// a whole file by a whole file: a save killed at any moment leaves `path` (or `current`) whole, and
// the temporaries it leaves are removed by the next save. Only a regular file is kept as a backup. On
// failure (but NotFlushed) `temp` is removed, `current` is where it was and `error`, when given,
// receives the errno of the step that failed (0 for a `current` that is no regular file).
ReplaceResult ReplaceWithBackup(platform::file::PendingFile& temp, const std::string& current,
                                const std::string& path, const std::string& backup, int* error = nullptr);

// Tests only: called after each rename ReplaceWithBackup makes and before the backup's, so that a test
// can kill a save between two of them; nullptr for none.
using StepHook = void (*)();
void SetReplaceStepHookForTesting(StepHook hook);

} // namespace security::detail
