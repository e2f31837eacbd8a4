/*
 * Gives each test its own empty data directory and restores the shared platform settings and clock
 * afterwards, and supplies waits that poll in real time or in manual-clock ticks. The settings are
 * reset before the new data root is set, and teardown resets them and clears the shared clock
 * before it removes the directory.
 */
#include "TestSupport.h"

#include "platform/PlatformSettings.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace quorvel::testing {

TempDataRoot::TempDataRoot() {
    // The counter keeps roots made by one process apart, e.g. kestro-4321-0 and then
    // kestro-4321-1.
    static std::atomic<int> counter{0};
    const char* base = std::getenv("KESTRO_TEST_TMP");
    std::string root = base && *base ? base : std::filesystem::temp_directory_path().string();
    path_ = root + "/kestro-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_, ec);
    PlatformSettings::shared().reset();
    PlatformSettings::shared().setDataRoot(path_);
}

TempDataRoot::~TempDataRoot() {
    PlatformSettings::shared().reset();
    Clock::setShared(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool waitUntil(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return condition();
}

void waitForCountOrLeave(const std::atomic<int>& count, int expected, double seconds, const std::string& what) {
    if (waitUntil([&] { return count.load() == expected; }, seconds)) return;
    ADD_FAILURE() << "only " << count.load() << " of " << expected << " " << what;
    // _Exit runs no destructors, so hung threads are never joined.
    std::_Exit(1);
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two characters after it; one too near the end is copied as it stands, e.g.
        // "a%4" stays "a%4".
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

ManualClockScope::ManualClockScope(double start) : clock_(std::make_shared<ManualClock>(start)) {
    Clock::setShared(clock_);
}
ManualClockScope::~ManualClockScope() { Clock::setShared(nullptr); }

bool ManualClockScope::waitUntilTicking(const std::function<bool()>& condition, int ticks) {
    for (int tick = 0; tick < ticks; ++tick) {
        if (waitUntil(condition, 0.25)) return true;
        clock_->advance(1);
    }
    return condition();
}

} // namespace quorvel::testing
