/*
 * Implements the small file helpers over POSIX calls and std::filesystem: an atomic replace
 * through a temporary file, whole and bounded reads, directory creation, private empty-file
 * creation and a free-space query. Each function opens and closes its own descriptors and reports
 * failure through its return value; the std::filesystem calls take an error_code so they do not
 * throw. The only state shared between calls is the temp-name counter of writeFileAtomically.
 */
#include "platform/FileSystem.h"

#include "platform/PlatformSettings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quorvel::fs {

bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode) {
    static std::atomic<unsigned long> counter{0};
    // The pid and counter give each call its own temporary name, so concurrent writers of one path
    // never share a temporary file.
    const std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // fsync before rename, so that after a crash the renamed file holds the data rather than an
    // empty file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // rename replaces `path` atomically: a reader sees either the old content or the new content
    // in full.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

BoundedRead readFileAtMost(const std::string& path, size_t maxBytes) {
    BoundedRead result;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return result;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return result;
    }
    // With maxBytes 100 and a 150-byte regular file, this returns tooLarge without reading
    // anything.
    if (S_ISREG(info.st_mode) && static_cast<unsigned long long>(info.st_size) > maxBytes) {
        ::close(fd);
        result.tooLarge = true;
        return result;
    }
    std::string content;
    char buffer[64 * 1024];
    bool failed = false;
    try {
        if (S_ISREG(info.st_mode)) content.reserve(static_cast<size_t>(info.st_size));
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = n < 0;
                break;
            }
            // content.size() never exceeds maxBytes, so the subtraction cannot wrap. With maxBytes
            // 100, 90 bytes kept and n 20, 20 > 10, so the read stops as tooLarge.
            if (static_cast<size_t>(n) > maxBytes - content.size()) {
                result.tooLarge = true;
                break;
            }
            content.append(buffer, static_cast<size_t>(n));
        }
    } catch (...) {
        failed = true;
    }
    ::close(fd);
    if (!failed && !result.tooLarge) result.content = std::move(content);
    return result;
}

bool createDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    // Parent first, then this one; a directory made meanwhile by another thread is fine.
    const std::filesystem::path target(path);
    const auto parent = target.parent_path();
    // parent != target ends the recursion at the root, whose parent is itself.
    if (!parent.empty() && parent != target && !createDirectories(parent.string())) return false;
    // EEXIST is accepted for a directory made meanwhile by another thread; the check that follows
    // still refuses a file of that name.
    if (::mkdir(path.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(path, ec);
}

bool createPrivateFileIfMissing(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // O_EXCL fails with EEXIST when anything is there, so an existing file is never truncated and
    // its mode never changed.
    return errno == EEXIST;
}

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool removeFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::remove(path, ec);
}

std::optional<unsigned long long> freeBytes(const std::string& path) {
    if (auto forced = PlatformSettings::shared().freeDiskOverride()) return forced;
    struct statvfs st {};
    std::string probe = path;
    // The directory may not exist yet: ask its nearest existing parent.
    while (!probe.empty() && ::statvfs(probe.c_str(), &st) != 0) {
        auto slash = probe.find_last_of('/');
        if (slash == std::string::npos || slash == 0) { probe = "/"; if (::statvfs("/", &st) != 0) return std::nullopt; break; }
        probe = probe.substr(0, slash);
    }
    if (probe.empty()) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

} // namespace quorvel::fs
