#include "wal/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace wal {

namespace {

// How often a busy lock is asked for again.
constexpr auto kRetry = std::chrono::milliseconds(100);

}  // namespace

FileLockResult LockFileExclusive(const std::string& path, std::chrono::milliseconds wait,
                                 const std::function<void()>& onWait, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = std::strerror(errno);
        return FileLockResult::Unavailable;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    bool waited = false;
    for (;;) {
        // The descriptor stays open for the life of the process: the lock with it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLockResult::Taken;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            *error = std::strerror(errno);
            ::close(fd);
            return FileLockResult::Unavailable;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::close(fd);
            return FileLockResult::Busy;
        }
        if (!waited && onWait) onWait();
        waited = true;
        std::this_thread::sleep_for(kRetry);
    }
}

}  // namespace wal
