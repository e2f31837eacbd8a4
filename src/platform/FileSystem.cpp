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
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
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

bool createDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    // Parent first, then this one; a directory made meanwhile by another thread is fine.
    const std::filesystem::path target(path);
    const auto parent = target.parent_path();
    if (!parent.empty() && parent != target && !createDirectories(parent.string())) return false;
    if (::mkdir(path.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(path, ec);
}

bool createPrivateFileIfMissing(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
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
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

} // namespace quorvel::fs
