#pragma once
// An exclusive lock on a file (flock), held by this process until it ends:
// one process at a time works on what the file stands for (a log beside it
// that is renamed over at each rewrite cannot carry the lock itself).

#include <chrono>
#include <functional>
#include <string>

namespace wal {

enum class FileLockResult {
    Taken,        // held now, for the life of the process
    Busy,         // another process held it for the whole wait
    Unavailable,  // the file could not be opened or locked (error set)
};

// Takes the lock of the file at path (created when missing), waiting up to
// `wait` while another process holds it; onWait is called once, when it
// must wait. Not on an I/O loop.
FileLockResult LockFileExclusive(const std::string& path, std::chrono::milliseconds wait,
                                 const std::function<void()>& onWait, std::string* error);

}  // namespace wal
