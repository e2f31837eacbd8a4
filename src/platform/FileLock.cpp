#include "platform/FileLock.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvel::fs {

std::unique_ptr<FileLock> FileLock::tryLock(const std::string& path, Outcome& outcome) {
    // A descriptor of its own, closed on exec: a child process started by the host keeps no
    // claim alive. flock, not fcntl: an fcntl lock would be dropped when any descriptor of the
    // file in this process closes, and SQLite holds fcntl locks of its own.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        outcome = Outcome::Unavailable;
        return nullptr;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        outcome = errno == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Unavailable;
        ::close(fd);
        return nullptr;
    }
    outcome = Outcome::Taken;
    try {
        return std::unique_ptr<FileLock>(new FileLock(fd));
    } catch (...) {
        ::close(fd);
        outcome = Outcome::Unavailable;
        return nullptr;
    }
}

std::unique_ptr<FileLock> FileLock::lockWithin(const std::string& path, int milliseconds, Outcome& outcome) {
    // flock has no time-out of its own; the claims it waits for are short (one parking or
    // merging), so a short poll finds them gone soon after.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        auto lock = tryLock(path, outcome);
        if (lock || outcome != Outcome::HeldElsewhere || std::chrono::steady_clock::now() >= deadline) return lock;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FileLock::~FileLock() {
    // Closing the last descriptor of the claim releases it.
    ::close(fd_);
}

} // namespace quorvel::fs
