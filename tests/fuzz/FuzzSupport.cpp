#include "FuzzSupport.h"

#include "foundation/QvlLogger.h"
#include "platform/PlatformSettings.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace quorvel::fuzzing {

namespace {
std::string& root() {
    static auto* path = new std::string();
    return *path;
}
} // namespace

void prepareProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        // In memory when the system has a memory file system: the library syncs what it
        // writes, and a target that writes for every input would otherwise wait on the disk.
        std::error_code probe;
        const bool inMemory = std::filesystem::is_directory("/dev/shm", probe) && ::access("/dev/shm", W_OK) == 0;
        const std::string base = inMemory ? std::string("/dev/shm") : std::filesystem::temp_directory_path().string();
        root() = base + "/kestro-fuzz-" + std::to_string(::getpid());
        std::error_code ec;
        std::filesystem::remove_all(root(), ec);
        std::filesystem::create_directories(root(), ec);
        PlatformSettings::shared().setDataRoot(root());
        QvlLogger::setConsoleSink([](const std::string&) {});
        // Nothing from a run is kept: the data root goes with the process.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root(), ignored);
        });
    });
}

const std::string& dataRoot() { return root(); }

} // namespace quorvel::fuzzing
