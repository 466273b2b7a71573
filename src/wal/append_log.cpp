#include "wal/append_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>
#include <sstream>
#include <utility>

#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/workers.hpp"
#include "sys/futex.hpp"

namespace wal {

namespace {

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool syncDirectory(const std::string& path) {
    int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

// Opens the file of path for appending; a new file's name is synced with its
// directory. The descriptor, or -1 with the error.
int openAt(const std::string& path, std::string* error) {
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    // A new file is only found again after a restart once its name is on disk.
    if (!existed && !syncDirectory(path)) {
        *error = std::string("sync of its directory: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether path names the file open as fd (not one renamed over it, nor none).
bool namesFile(const std::string& path, int fd) {
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// How much of a cut last line its Warn line quotes.
constexpr size_t kTornQuoteLimit = 200;

bool writeAll(int fd, const std::string& text, ssize_t (*writeFile)(int fd, const void* data, size_t size)) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = writeFile(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

AppendLog::AppendLog(Options options)
    : options_(std::move(options)),
      writeAndSyncWhat_(options_.blocking + " write and sync"),
      writeWhat_(options_.blocking + " write"),
      syncFile_(::fdatasync),
      writeFile_(::write) {}

// Waits until no sync, write or rewrite runs (the open file may then be
// closed or replaced).
void AppendLog::waitIdle(std::unique_lock<std::mutex>& lock) {
    syncDone_.wait(lock, [&] { return !syncing_ && writers_ == 0 && !rewriting_; });
}

// Stores `synced_` where waiters read it without `mu_` (called under `mu_`).
void AppendLog::publishSynced() { syncedLine_.store(synced_, std::memory_order_release); }

void AppendLog::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The file is opened without `mu_`, so that what only asks the log (Path,
// Broken, a line queued) never waits for the disk behind it; counted among the
// writers meanwhile, it is not reopened or replaced under the open. One
// thread opens it, the others wait for that one.
bool AppendLog::openFile(std::unique_lock<std::mutex>& lock, std::string* error) {
    while (fd_ < 0) {
        if (opening_) {
            syncDone_.wait(lock, [&] { return !opening_; });
            continue;
        }
        opening_ = true;
        ++writers_;
        const std::string path = path_;
        lock.unlock();
        std::string failure;
        const int fd = openAt(path, &failure);
        lock.lock();
        opening_ = false;
        --writers_;
        syncDone_.notify_all();
        if (fd < 0) {
            *error = failure;
            return false;
        }
        fd_ = fd;
    }
    return true;
}

void AppendLog::Reopen(const std::string& path) {
    std::unique_lock<std::mutex> lock(mu_);
    waitIdle(lock);
    closeFile();
    // A line still waiting for its sync was written to the file given up
    // here: it is never reported durable. Stored before any sync of the new
    // file publishes a number above it.
    firstLine_.store(appended_ + 1, std::memory_order_release);
    path_ = path;
    queued_.clear();
    readable_ = true;
    damaged_ = false;
    broken_ = false;
    sinceRewrite_ = 0;
}

std::string AppendLog::Path() const {
    std::lock_guard<std::mutex> lock(mu_);
    return path_;
}

bool AppendLog::Readable() const {
    std::lock_guard<std::mutex> lock(mu_);
    return readable_;
}

bool AppendLog::Damaged() const {
    std::lock_guard<std::mutex> lock(mu_);
    return damaged_;
}

bool AppendLog::Broken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return broken_;
}

bool AppendLog::Replay(const std::function<bool(std::string_view line)>& readLine, std::string* error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (path_.empty()) return true;
    auto fail = [&](const std::string& text) {
        readable_ = false;
        if (error) *error = text;
        return false;
    };
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;  // nothing written yet
        return fail("open " + path_ + ": " + std::strerror(errno));
    }
    std::ostringstream whole;
    whole << in.rdbuf();
    if (in.bad()) return fail("read " + path_ + ": " + std::strerror(errno));
    damaged_ = true;  // until every line is read
    const std::string text = whole.str();
    size_t pos = 0;
    for (int number = 1; pos < text.size(); ++number) {
        const size_t eol = text.find('\n', pos);
        // The last line cut short (no line feed): its write failed or never
        // ended, so nothing was reported durable by it. Dropped, the file cut
        // back to its last whole line, so that the next line starts a line.
        if (eol == std::string::npos) {
            std::string failure;
            if (!dropTornTail(pos, &failure))
                return fail(path_ + ":" + std::to_string(number) + ": its last line is cut short and could not be "
                            "dropped: " + failure);
            logging::Warn(options_.name + " " + path_ + ":" + std::to_string(number) +
                          ": its last line is cut short (no line feed), dropped: \"" +
                          text.substr(pos, kTornQuoteLimit) + (text.size() - pos > kTornQuoteLimit ? "...\"" : "\""));
            break;
        }
        if (!readLine(std::string_view(text).substr(pos, eol - pos)))
            return fail(path_ + ":" + std::to_string(number) + ": unreadable line");
        ++sinceRewrite_;
        pos = eol + 1;
    }
    damaged_ = false;
    return true;
}

// Cuts the file back to its first size bytes, synced.
bool AppendLog::dropTornTail(size_t size, std::string* failure) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *failure = std::strerror(errno);
        return false;
    }
    const bool done = ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fsync(fd) == 0;
    if (!done) *failure = std::strerror(errno);
    ::close(fd);
    return done;
}

bool AppendLog::usable(std::string* error) const {
    if (!broken_) return true;
    *error = "an earlier write or sync of the file failed";
    return false;
}

std::optional<uint64_t> AppendLog::Append(const std::string& text, std::string* error) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!path_.empty()) runtime::GuardBlocking(writeAndSyncWhat_.c_str(), __builtin_return_address(0));
    return appendLocked(lock, text, error);
}

std::optional<uint64_t> AppendLog::appendLocked(std::unique_lock<std::mutex>& lock, const std::string& text,
                                                std::string* error) {
    if (path_.empty()) {
        // Nowhere to go: as good as on disk.
        synced_ = ++appended_;
        publishSynced();
        return appended_;
    }
    if (!usable(error) || !openFile(lock, error) || !usable(error)) return std::nullopt;
    // Counted among the writers before `mu_` is let go, the line reaches the
    // file that a rewrite or a reopen would replace. A rewrite swapping the
    // file lets the writes under way end first, and this one then goes to
    // the new file.
    if (swapping_ || flushing_) syncDone_.wait(lock, [&] { return !swapping_ && !flushing_; });
    std::string carried;
    if (!queued_.empty()) {
        carried.swap(queued_);
        carried += text;
        flushing_ = true;
    }
    const std::string& out = carried.empty() ? text : carried;
    const int fd = fd_;
    const auto writeFile = writeFile_;
    ++writers_;
    lock.unlock();
    const bool written = writeAll(fd, out, writeFile);
    const int err = errno;
    lock.lock();
    if (!carried.empty()) flushing_ = false;
    if (--writers_ == 0 || !carried.empty()) syncDone_.notify_all();
    if (!written) {
        *error = std::strerror(err);
        broken_ = true;  // the file may now end in a cut line
        return std::nullopt;
    }
    if (capturing_) tail_ += out;
    ++sinceRewrite_;
    // Numbered once in the file: a sync that takes this number in began
    // after the line was written.
    return ++appended_;
}

// Whether a sync has covered the line, read without `mu_`: the synced number
// first, so that one published after a reopening comes with its first line.
bool AppendLog::durableNow(uint64_t line) const {
    return syncedLine_.load(std::memory_order_acquire) >= line && firstLine_.load(std::memory_order_acquire) <= line;
}

bool AppendLog::WaitDurable(uint64_t line, std::string* error) {
    std::unique_lock<std::mutex> lock(mu_);
    // The rewrite leaves every line appended so far on disk. It waits for
    // syncs, so it is made by a thread that waits for one anyway: the lines
    // written without a sync never wait for disk.
    if (sinceRewrite_ >= rewriteAfter_ && !path_.empty() && readable_ && !broken_ && !rewriting_)
        rewriteLocked(lock);
    for (;;) {
        if (!lock.owns_lock()) {
            // Woken by the end of a sync: covered by it, nothing more to do.
            if (durableNow(line)) return true;
            lock.lock();
        }
        if (line < firstLine_.load(std::memory_order_relaxed)) {
            *error = "the file was loaded again before the line was synced";
            return false;
        }
        if (synced_ >= line) return true;
        if (broken_) {
            *error = "sync failed";
            return false;
        }
        if (!syncing_ && !rewriting_) return syncWritten(lock, error);  // it covers this line
        // The running sync or rewrite bumps `syncs_` under `mu_` when it
        // ends: read under `mu_`, this value cannot miss that.
        const uint32_t seen = syncs_.load(std::memory_order_relaxed);
        lock.unlock();
        runtime::FutexWait(syncs_, seen);
    }
}

// Leads a sync of every line written so far, `mu_` let go meanwhile; false
// (error set) when it failed.
bool AppendLog::syncWritten(std::unique_lock<std::mutex>& lock, std::string* error) {
    syncing_ = true;
    const uint64_t upTo = appended_;
    const int fd = fd_;
    const auto syncFile = syncFile_;
    const std::string path = path_;
    lock.unlock();
    int rc = syncFile(fd);
    const int err = errno;
    // Durable only in the file that the next start reads: one renamed
    // over it or removed meanwhile (by another process) makes it a failure.
    bool replaced = false;
    if (rc == 0 && !namesFile(path, fd)) {
        rc = -1;
        replaced = true;
    }
    lock.lock();
    syncing_ = false;
    if (rc == 0) {
        synced_ = std::max(synced_, upTo);
        publishSynced();
    } else {
        broken_ = true;
    }
    syncs_.fetch_add(1, std::memory_order_release);
    syncDone_.notify_all();
    lock.unlock();
    runtime::FutexWake(syncs_);
    if (rc == 0) return true;
    *error = replaced ? std::string("the file at its path is no longer the one written (renamed over or removed)")
                      : std::string("sync: ") + std::strerror(err);
    return false;
}

// Replaces the file by one holding only what is still open (the snapshot),
// then the lines written since just before that was taken. The new file is written and
// synced beside the old one while lines still go to the old one (copied into
// `tail_`); then, while no write starts (`swapping_`), the tail follows, the
// new file is renamed over the old one and lines go to it; then its sync and
// that of the directory. None of these holds `mu_`, so that what only asks
// the log never waits for the disk behind a rewrite.
// Lines waiting for disk meanwhile are reported durable once both have
// ended. A line whose write was under way when the snapshot was taken
// reaches the new file twice, which the owner reads the same (every line sets
// or clears one entry).
bool AppendLog::rewriteNow(std::unique_lock<std::mutex>& lock, std::string* failure) {
    if (path_.empty()) return true;
    if (!readable_) {
        *failure = "the file could not be read";
        return false;
    }
    const std::string path = path_;
    const std::string temp = path + ".new";
    const auto writeFile = writeFile_;
    capturing_ = true;
    tail_.clear();
    lock.unlock();
    // Taken once the lines written from now on are kept: a change of the
    // owner's records that the snapshot misses has its line among them.
    const std::string text = options_.snapshot ? options_.snapshot() : std::string();

    std::string error;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
    } else if (!writeAll(fd, text, writeFile) || ::fsync(fd) != 0) {
        error = std::strerror(errno);
    }

    lock.lock();
    if (error.empty()) {
        // A sync begun before the rewrite still uses the old file (no other
        // begins meanwhile); then the writes under way end, reaching the tail.
        syncDone_.wait(lock, [&] { return !syncing_; });
        swapping_ = true;
        syncDone_.wait(lock, [&] { return writers_ == 0; });
        // No write starts until the swap ends: the tail is whole. It follows
        // into the new file, which takes the old one's name, without `mu_`
        // (the records stay readable meanwhile).
        const std::string tail = std::move(tail_);
        capturing_ = false;
        lock.unlock();
        if (!writeAll(fd, tail, writeFile)) {
            error = std::strerror(errno);
        } else if (::rename(temp.c_str(), path.c_str()) != 0) {
            error = std::strerror(errno);
        }
        lock.lock();
    }
    capturing_ = false;
    std::string().swap(tail_);
    sinceRewrite_ = 0;
    if (!error.empty()) {
        if (swapping_) {
            swapping_ = false;
            syncDone_.notify_all();
        }
        lock.unlock();
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        // The old file stays whole; it is tried again after as many lines.
        logging::Error(options_.name + " " + path + " not rewritten: " + error);
        lock.lock();
        *failure = error;
        return false;
    }
    // Lines go to the new file from now on. The old one is closed without
    // `mu_`: its last close frees its blocks.
    const int old = fd_;
    fd_ = fd;
    swapping_ = false;
    syncDone_.notify_all();
    const uint64_t upTo = appended_;
    lock.unlock();
    if (old >= 0) ::close(old);

    bool durable = ::fsync(fd) == 0;
    if (durable && !syncDirectory(path)) {
        error = std::string("sync of its directory: ") + std::strerror(errno);
        durable = false;
    } else if (!durable) {
        error = std::strerror(errno);
    }

    lock.lock();
    if (durable) {
        synced_ = std::max(synced_, upTo);
        publishSynced();
        return true;
    }
    // The new file's lines or its name may not be on disk: as after a failed
    // sync, nothing more is trusted to be until the file is opened again.
    broken_ = true;
    logging::Error(options_.name + " " + path + " rewritten, but not synced: " + error);
    *failure = "rewritten, but not synced: " + error;
    return false;
}

bool AppendLog::rewriteLocked(std::unique_lock<std::mutex>& lock, std::string* failure) {
    rewriting_ = true;
    std::string ignored;
    const bool done = rewriteNow(lock, failure ? failure : &ignored);
    rewriting_ = false;
    // Lines that waited for it are on disk now, or (it failed) lead a sync;
    // writes held by the swap go on.
    syncs_.fetch_add(1, std::memory_order_release);
    syncDone_.notify_all();
    runtime::FutexWake(syncs_);
    return done;
}

bool AppendLog::Compact(std::string* error) {
    std::unique_lock<std::mutex> lock(mu_);
    if (broken_) {
        if (error) *error = "an earlier write or sync of the file failed";
        return false;
    }
    return rewriteLocked(lock, error);
}

// Writes the queued lines, if no other write took them meanwhile.
void AppendLog::writeQueued() {
    std::unique_lock<std::mutex> lock(mu_);
    flushPosted_ = false;
    if (queued_.empty()) {
        // Carried by a write under way: written once that one is.
        syncDone_.wait(lock, [&] { return !flushing_; });
        return;
    }
    std::string error;
    if (appendLocked(lock, std::string(), &error)) return;
    queued_.clear();  // not kept for a file that takes nothing more
    const std::string path = path_;
    lock.unlock();
    logging::Error(options_.queuedLost + " " + path + ": " + error);
}

// Queued lines are not synced, so nothing waits for them: they are kept for
// the next write or a worker (no worker free: the next write takes them).
void AppendLog::Queue(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    if (path_.empty() || text.empty()) return;
    queued_ += text;
    const bool post = !flushPosted_;
    flushPosted_ = true;
    lock.unlock();
    if (post && !runtime::WorkerPool::Shared().TrySubmit([this] { writeQueued(); })) {
        lock.lock();
        flushPosted_ = false;
    }
}

void AppendLog::WriteQueued() {
    runtime::GuardBlocking(writeWhat_.c_str(), __builtin_return_address(0));
    writeQueued();
}

void AppendLog::SetCompactionThreshold(size_t lines) {
    std::lock_guard<std::mutex> lock(mu_);
    rewriteAfter_ = std::max<size_t>(lines, 1);
}

void AppendLog::SetSync(int (*sync)(int fd)) {
    std::lock_guard<std::mutex> lock(mu_);
    syncFile_ = sync ? sync : ::fdatasync;
}

void AppendLog::SetWrite(ssize_t (*write)(int fd, const void* data, size_t size)) {
    std::lock_guard<std::mutex> lock(mu_);
    writeFile_ = write ? write : ::write;
}

}  // namespace wal
