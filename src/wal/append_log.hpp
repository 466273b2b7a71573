#pragma once
// A durable append log of text lines: the write-ahead log of an owner that
// keeps its records in memory and must find them again after a kill, a crash
// or a power cut. The log knows lines, syncs and a snapshot of what is still
// open; what the lines mean is the owner's.
//
// Appending: a line is written whole (O_APPEND) and numbered; waiting for
// its number returns once it is on disk (fdatasync). Concurrent waiters share
// one sync (group commit): the first waiting thread syncs for all the lines
// written before it started, the others sleep until a sync covers theirs.
//
// Compaction: after a number of lines since the last, a thread that waits for
// a sync anyway rewrites the file with the owner's snapshot (every line still
// open): a new file is written and synced beside the old one while lines
// still go to the old one, then the lines written meanwhile follow, the new
// file is renamed over the old one and synced with its directory.
//
// Queued lines: a line that needs no sync, made where nothing may wait for
// the disk (an I/O loop), is queued: the next line written carries it ahead
// of its own (so no later line lands before it), or a worker writes it.
//
// The log's lock is its own. An owner changes its records before it appends
// the line that records the change, and takes its own lock in the snapshot:
// a rewrite collects the lines written from before it takes the snapshot, so
// a change the snapshot misses has its line among them. No lock is held
// across an open, a write, a sync or a rename (only Replay reads the file
// under the log's lock, at a load); an owner calls Append and WaitDurable
// without the lock of its records, which then never waits for the disk.
//
// After a failed write or sync nothing more is trusted to be on disk: every
// later line fails until the file is opened again. A file that could not be
// read is never rewritten.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wal {

class AppendLog {
public:
    struct Options {
        // Names the file in Error lines: "<name> <path> not rewritten: <error>",
        // "<name> <path> rewritten, but not synced: <error>".
        std::string name;
        // Names the calls to the blocking guard: "<blocking> write and sync",
        // "<blocking> write".
        std::string blocking;
        // Starts the Error line of queued lines that could not be written:
        // "<queuedLost> <path>: <error>".
        std::string queuedLost;
        // The lines of everything still open, for a rewrite; called without
        // the log's lock (the owner takes the lock of its records).
        std::function<std::string()> snapshot;
    };

    explicit AppendLog(Options options);
    AppendLog(const AppendLog&) = delete;
    AppendLog& operator=(const AppendLog&) = delete;

    // Once no write, sync or rewrite runs any more: closes the file, forgets
    // the queued lines and the rewrite's count, and takes path (empty: lines
    // go nowhere and every append is durable at once). No line appended
    // before is reported durable after it. Readable again.
    void Reopen(const std::string& path);
    // Reads the file of path line by line, the log's lock held throughout:
    // each whole line (without its line feed) to readLine, which calls nothing
    // of the log. No file is an empty log. A last line cut short (no line
    // feed: a write that failed or never ended) is dropped, the file cut back
    // to the line before it (one Warn line quotes it). A file that cannot be
    // read (or cut back), or a line readLine refuses, fail with the error
    // ("<path>:<n>: unreadable line"); the log is then not Readable until the
    // next Reopen.
    bool Replay(const std::function<bool(std::string_view line)>& readLine, std::string* error);

    std::string Path() const;
    bool Readable() const;
    // Whether the last Replay failed on a line of the file (the file itself
    // was read), not on opening or reading it.
    bool Damaged() const;
    // A write or sync failed since the file was opened: nothing more is
    // taken until the next Reopen.
    bool Broken() const;

    // Writes the text (whole lines), after the queued lines. Returns its
    // number (appends are numbered in the order they reach the file), which
    // WaitDurable takes; nullopt (error set) when it was not written.
    std::optional<uint64_t> Append(const std::string& text, std::string* error);
    // Returns once the append of that number is on disk: true; false (error
    // set) when it is not known to be (a write or a sync failed, or the file
    // was opened again first). May rewrite the file before it waits.
    bool WaitDurable(uint64_t line, std::string* error);

    // Rewrites the file with the snapshot now, unless a write or sync failed
    // or the file could not be read. False, with the reason when error is
    // given, when the file was not rewritten and synced (an Error line names
    // a failure of the rewrite itself).
    bool Compact(std::string* error = nullptr);

    // Queues lines that need no sync for the next write, and asks a worker to
    // write them if none comes first (the log must outlive that task: a log
    // that queues lines lives as long as the process).
    void Queue(const std::string& text);
    // Writes what is queued now, or waits for the write that carries it (not
    // on a loop).
    void WriteQueued();

    // Lines appended since the last rewrite after which the file is rewritten.
    void SetCompactionThreshold(size_t lines);
    // What syncs the file's data in place of fdatasync (nullptr: fdatasync again).
    void SetSync(int (*sync)(int fd));
    // What writes the file's lines in place of write (nullptr: write again).
    void SetWrite(ssize_t (*write)(int fd, const void* data, size_t size));

private:
    using WriteFile = ssize_t (*)(int fd, const void* data, size_t size);

    void waitIdle(std::unique_lock<std::mutex>& lock);
    void publishSynced();
    void closeFile();
    bool usable(std::string* error) const;
    bool dropTornTail(size_t size, std::string* failure);
    bool openFile(std::unique_lock<std::mutex>& lock, std::string* error);
    std::optional<uint64_t> appendLocked(std::unique_lock<std::mutex>& lock, const std::string& text,
                                         std::string* error);
    bool durableNow(uint64_t line) const;
    bool syncWritten(std::unique_lock<std::mutex>& lock, std::string* error);
    bool rewriteNow(std::unique_lock<std::mutex>& lock, std::string* failure);
    bool rewriteLocked(std::unique_lock<std::mutex>& lock, std::string* failure = nullptr);
    void writeQueued();

    const Options options_;
    const std::string writeAndSyncWhat_;
    const std::string writeWhat_;

    mutable std::mutex mu_;
    // Signalled under `mu_` when a sync, the last write under way, a rewrite's
    // swap or the rewrite itself ends, for those that wait for one of them.
    std::condition_variable syncDone_;
    std::string path_;
    bool readable_ = true;
    bool damaged_ = false;

    // The open file and its group sync. Lines are written outside `mu_` and
    // numbered once written, on from one opening to the next; `synced_` is
    // the last one known on disk. `writers_` counts the writes under way: the
    // file is not closed or replaced before they have ended.
    int fd_ = -1;
    int writers_ = 0;
    bool opening_ = false;  // a writer opens the file, without `mu_`
    uint64_t appended_ = 0;
    uint64_t synced_ = 0;
    bool syncing_ = false;
    // A rewrite is running: no sync starts meanwhile (the rewrite leaves every
    // line on disk), nor a second rewrite. From before it takes the snapshot
    // until it swaps the files, the lines written to the old file are kept in
    // `tail_` as well, to follow them into the new one.
    bool rewriting_ = false;
    bool capturing_ = false;
    std::string tail_;
    // The rewrite's swap to the new file: no write starts meanwhile.
    bool swapping_ = false;
    // A waiter sleeps on `syncs_` (bumped once each sync has ended) and reads
    // `syncedLine_` (a copy of `synced_`, stored under `mu_`) without `mu_`,
    // so that a thread whose line the sync covered is on its way at once;
    // only the rest take `mu_` back, one of them to lead the next sync.
    // `firstLine_` is the number of the first append to the file opened
    // last: one numbered below it is never reported durable.
    std::atomic<uint64_t> syncedLine_{0};
    std::atomic<uint32_t> syncs_{0};
    std::atomic<uint64_t> firstLine_{1};
    bool broken_ = false;
    // Queued lines, not yet written: the next write carries them ahead of its
    // own line, or a worker writes them (`flushPosted_`: one is asked to).
    // While a write carrying them is under way (`flushing_`), no other write
    // starts.
    std::string queued_;
    bool flushPosted_ = false;
    bool flushing_ = false;
    size_t sinceRewrite_ = 0;
    size_t rewriteAfter_ = 100000;
    int (*syncFile_)(int fd);
    WriteFile writeFile_;
};

}  // namespace wal
