#pragma once
// An exclusive claim on a lock file, held while the object lives. The operating system drops
// it when the process ends however it ends (kill -9 included), so a claim is never stale.
// Claims conflict between processes and also between two claims in one process (each claim
// opens the file anew). The lock file itself stays: deleting a lock file that another process
// may be opening at that moment would let two processes each hold a "lock" on different files.
#include <memory>
#include <string>

namespace quorvel::fs {

class FileLock {
public:
    enum class Outcome {
        Taken,            // the claim is held
        HeldElsewhere,    // another claim holds the file
        Unavailable,      // the lock file could not be opened or made (no folder, no descriptors)
    };

    /// Claims the file at `path` (created 0600 when missing) without waiting.
    static std::unique_ptr<FileLock> tryLock(const std::string& path, Outcome& outcome);
    /// Claims the file, waiting up to `milliseconds` while another claim holds it.
    static std::unique_ptr<FileLock> lockWithin(const std::string& path, int milliseconds, Outcome& outcome);
    ~FileLock();

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace quorvel::fs
