#include "platform/Keychain.h"

#include "platform/FileSystem.h"
#include "platform/JsonBounds.h"
#include "platform/LogBroadcast.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvel {

namespace {

using json = nlohmann::json;

struct LockState {
    std::recursive_mutex mutex;
    int depth = 0;   // touched only by the thread holding `mutex`
    int fd = -1;
    std::vector<std::string> damagedFiles;   // discarded meanwhile, reported once unlocked
};

LockState& lockState() {
    static auto* state = new LockState();   // never destroyed: used from late destructors
    return *state;
}

bool ensureDirectory() {
    const std::string dir = Keychain::directory();
    if (!fs::createDirectories(dir)) return false;
    ::chmod(dir.c_str(), 0700);
    return true;
}

// File names keep letters, digits, '-' and '_'; everything else (and so any '.' or '/')
// is written as %XX, so an attribute can never leave the directory.
std::string encodeFileName(const std::string& generic) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : generic) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// The stored item, or null when there is none or the file does not hold a well-formed one.
bool wellFormedItem(const json& item, const std::string& generic) {
    if (item.is_discarded() || !item.is_object()) return false;
    auto gen = item.find(Keychain::kGeneric);
    if (gen == item.end() || !gen->is_string() || gen->get<std::string>() != generic) return false;
    auto data = item.find(Keychain::kValueData);
    return data == item.end() || data->is_string();
}

// The stored item, or null when there is none. A file that holds no well-formed item (also
// one nested too deep, or too large, to be read safely) is damaged: it is removed, so that it
// cannot fail every start, and reported when the lock is released. Called under the lock.
json readItem(const std::string& generic) {
    const std::string path = Keychain::itemPath(generic);
    auto read = fs::readFileAtMost(path, bounds::kMaxSettingsFileBytes);
    if (!read.content && !read.tooLarge) return nullptr;
    if (read.content) {
        json item = text::parseJson(*read.content);
        if (wellFormedItem(item, generic)) return item;
    }
    fs::removeFile(path);
    lockState().damagedFiles.push_back(path);
    return nullptr;
}

// An item whose file would be too large to be read again is not written.
bool writeItem(const std::string& generic, const json& item) {
    if (!ensureDirectory()) return false;
    const std::string content = text::dumpJson(item, 2);
    if (content.size() > bounds::kMaxSettingsFileBytes) return false;
    return fs::writeFileAtomically(Keychain::itemPath(generic), content, 0600);
}

bool validGeneric(const std::string& generic) { return !generic.empty(); }

} // namespace

Keychain::ScopedLock::ScopedLock() {
    auto& state = lockState();
    state.mutex.lock();
    if (state.depth++ > 0) return;
    // Outermost on this thread: also exclude other processes. Without a lock file (no
    // writable directory) the process-wide lock still holds.
    if (!ensureDirectory()) return;
    int fd = ::open(Keychain::lockFilePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return;
        }
    }
    state.fd = fd;
}

Keychain::ScopedLock::~ScopedLock() {
    auto& state = lockState();
    std::vector<std::string> damaged;
    if (--state.depth == 0) {
        if (state.fd >= 0) {
            ::flock(state.fd, LOCK_UN);
            ::close(state.fd);
            state.fd = -1;
        }
        damaged.swap(state.damagedFiles);
    }
    state.mutex.unlock();
    try {
        for (const auto& path : damaged) broadcastDamagedFile("Keychain item file", path);
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

std::string Keychain::directory() { return PlatformSettings::shared().libraryDirectory() + "/Keychain"; }

std::string Keychain::itemPath(const std::string& generic) {
    return directory() + "/" + encodeFileName(generic) + ".json";
}

std::string Keychain::lockFilePath() { return directory() + "/.lock"; }

Keychain::Status Keychain::copyAttributes(const std::string& generic, json& attributes) {
    if (!validGeneric(generic)) return Status::Failure;
    ScopedLock lock;
    json item = readItem(generic);
    if (item.is_null()) return Status::ItemNotFound;
    item.erase(kValueData);
    attributes = std::move(item);
    return Status::Success;
}

Keychain::Status Keychain::copyData(const std::string& generic, std::string& data) {
    if (!validGeneric(generic)) return Status::Failure;
    ScopedLock lock;
    json item = readItem(generic);
    if (item.is_null()) return Status::ItemNotFound;
    auto it = item.find(kValueData);
    data = it == item.end() ? std::string() : it->get<std::string>();
    return Status::Success;
}

Keychain::Status Keychain::add(const json& item) {
    if (!item.is_object()) return Status::Failure;
    auto gen = item.find(kGeneric);
    if (gen == item.end() || !gen->is_string() || !validGeneric(gen->get<std::string>())) return Status::Failure;
    auto data = item.find(kValueData);
    if (data != item.end() && (!data->is_string() || !text::isValidUtf8(data->get_ref<const std::string&>()))) {
        return Status::Failure;
    }
    const std::string generic = gen->get<std::string>();
    ScopedLock lock;
    if (!readItem(generic).is_null()) return Status::DuplicateItem;
    json stored = item;
    stored[kClass] = kClassGenericPassword;
    return writeItem(generic, stored) ? Status::Success : Status::Failure;
}

Keychain::Status Keychain::update(const std::string& generic, const json& changes) {
    if (!validGeneric(generic) || !changes.is_object()) return Status::Failure;
    auto data = changes.find(kValueData);
    if (data != changes.end() && (!data->is_string() || !text::isValidUtf8(data->get_ref<const std::string&>()))) {
        return Status::Failure;
    }
    // The item is found by its generic attribute, which therefore cannot change here.
    auto gen = changes.find(kGeneric);
    if (gen != changes.end() && (!gen->is_string() || gen->get<std::string>() != generic)) return Status::Failure;
    ScopedLock lock;
    json item = readItem(generic);
    if (item.is_null()) return Status::ItemNotFound;
    for (auto it = changes.begin(); it != changes.end(); ++it) item[it.key()] = it.value();
    item[kClass] = kClassGenericPassword;
    return writeItem(generic, item) ? Status::Success : Status::Failure;
}

Keychain::Status Keychain::remove(const std::string& generic) {
    if (!validGeneric(generic)) return Status::Failure;
    ScopedLock lock;
    const std::string path = itemPath(generic);
    if (!fs::exists(path)) return Status::ItemNotFound;
    return fs::removeFile(path) ? Status::Success : Status::Failure;
}

} // namespace quorvel
