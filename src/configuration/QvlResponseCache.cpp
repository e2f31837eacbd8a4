/*
 * Keeps server responses for each type, app id and build version, both in an in-memory map and as
 * small JSON files in the app id's directory. QvlCachedResponse holds one entry: its type, the
 * time it was fetched and its text. Static tables give each type a name prefix, a validity in days
 * and whether it stays out of memory. QvlResponseCache is one process-wide instance. Its lookups
 * try memory first and then the file, and drop invalid or damaged entries as they go. One
 * recursive mutex guards the map and the file work. Log lines are collected under the lock and
 * posted only after it is released.
 */
#include "configuration/QvlResponseCache.h"

#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/FileSystem.h"
#include "platform/JsonBounds.h"
#include "platform/LogBroadcast.h"
#include "platform/Text.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

namespace quorvel {

namespace {

constexpr unsigned kLevelError = 3;
constexpr unsigned kLevelDebug = 5;

} // namespace

// --- QvlCachedResponse -------------------------------------------------------------------

std::shared_ptr<QvlCachedResponse> QvlCachedResponse::create(const std::string& response, int32_t type) {
    // The entry is stamped with the current time, floored to whole seconds, so its age counts from
    // this call.
    return std::shared_ptr<QvlCachedResponse>(new QvlCachedResponse(type, QvlUtil::timeNowInSecondsFloor(), response));
}

// The platform archived entries with its keyed archiver; here the archive is a small JSON
// document with the same three keys.
std::shared_ptr<QvlCachedResponse> QvlCachedResponse::initWithCoder(const Value& archive) {
    // Any missing key, wrong JSON kind, type outside int32, zero or non-finite timestamp, or empty
    // response text yields null, which callers treat as no entry.
    if (!archive.is_object()) return nullptr;
    auto timestamp = archive.find("timestamp");
    auto response = archive.find("response");
    auto type = archive.find("type");
    if (timestamp == archive.end() || !timestamp->is_number()) return nullptr;
    if (response == archive.end() || !response->is_string()) return nullptr;
    if (type == archive.end() || !(type->is_number_integer() || type->is_number_unsigned())) return nullptr;
    const double seconds = timestamp->get<double>();
    const std::string text = response->get<std::string>();
    // Unsigned values are clamped to INT32_MAX before the conversion, so a huge number cannot wrap
    // to a negative int64. For example, 5000000000 becomes 2147483647.
    const int64_t typeValue = type->is_number_unsigned()
                                  ? static_cast<int64_t>(std::min<uint64_t>(type->get<uint64_t>(), INT32_MAX))
                                  : type->get<int64_t>();
    if (typeValue < INT32_MIN || typeValue > INT32_MAX) return nullptr;
    if (seconds == 0 || !std::isfinite(seconds) || text.empty()) return nullptr;
    return std::shared_ptr<QvlCachedResponse>(new QvlCachedResponse(static_cast<int32_t>(typeValue), seconds, text));
}

Value QvlCachedResponse::encodeWithCoder() const {
    // This writes the same three keys that initWithCoder requires, so a saved entry reads back as
    // an equal one.
    return Value{{"timestamp", timestamp_}, {"response", response_}, {"type", type_}};
}

int64_t QvlCachedResponse::age() const {
    // The age is the current floored time minus the stamp, truncated toward zero. For example, now
    // 1000 and stamp 940.5 give 59.5, which becomes an age of 59.
    const double seconds = std::trunc(QvlUtil::timeNowInSecondsFloor() - timestamp_);
    // A damaged timestamp must not overflow the conversion.
    if (seconds >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    if (seconds <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(seconds);
}

bool QvlCachedResponse::valid() const {
    // An unknown type is never valid. A type with -1 days is valid before its stamp or text is
    // even checked.
    auto days = cacheResponseValidAgeFor(type_);
    if (!days) return false;
    if (*days == -1) return true;
    if (timestamp_ <= 0 || response_.empty()) return false;
    const int64_t age = this->age();
    // An entry stamped in the future (the clock was set back since) has no known age.
    if (age < 0) return false;
    // For example, with 7 days the limit is 604800 seconds: an entry aged 604800 is valid and one
    // aged 604801 is not.
    return age <= static_cast<int64_t>(*days) * 86400;
}

bool QvlCachedResponse::cacheInFileOnly() const { return cacheResponseInFileOnlyFor(type_); }

std::optional<std::string> QvlCachedResponse::cacheResponsePrefixFor(int32_t type) {
    // Types outside these three have no prefix, so no key and no file path can be made for them
    // and they are never cached. The map is allocated once and never freed.
    static const auto& prefixes = *new std::map<int32_t, std::string>{{0, "Config"}, {1, "ViJsSource"}, {2, "OmidJsSource"}};
    auto it = prefixes.find(type);
    if (it == prefixes.end()) return std::nullopt;
    return it->second;
}

std::optional<int> QvlCachedResponse::cacheResponseValidAgeFor(int32_t type) {
    // Validity is in days; -1 means the entry never expires by age.
    static const auto& days = *new std::map<int32_t, int>{{0, 7}, {1, -1}, {2, -1}};
    auto it = days.find(type);
    if (it == days.end()) return std::nullopt;
    return it->second;
}

bool QvlCachedResponse::cacheResponseInFileOnlyFor(int32_t type) {
    static const auto& fileOnly = *new std::map<int32_t, bool>{{0, false}, {1, true}, {2, true}};
    auto it = fileOnly.find(type);
    // File-only types are never put in the memory map, so every read of them goes to the file.
    // Unknown types count as not file-only.
    return it != fileOnly.end() && it->second;
}

// --- QvlResponseCache --------------------------------------------------------------------

std::shared_ptr<QvlResponseCache> QvlResponseCache::sharedInstance() {
    // Never destroyed: engines may still use it while static destructors run.
    static auto* shared = new std::shared_ptr<QvlResponseCache>(create());
    // Callers get a copy of the shared pointer, and the instance itself outlives every caller.
    return *shared;
}

std::shared_ptr<QvlResponseCache> QvlResponseCache::create() {
    return std::shared_ptr<QvlResponseCache>(new QvlResponseCache());
}

void QvlResponseCache::broadcast(const Logs& logs) {
    // Logs are posted after the mutex is released, so logger callbacks never run while the cache
    // is locked.
    for (const auto& [level, line] : logs) QvlLogger::postLogLevelMessage(level, line);
}

std::shared_ptr<QvlCachedResponse> QvlResponseCache::getCachedResponseWithType(int32_t type, const std::string& appId,
                                                                               const std::string& sdkVersion) {
    // Empty ids return null without touching the map or any file.
    if (appId.empty() || sdkVersion.empty()) return nullptr;
    Logs logs;
    std::shared_ptr<QvlCachedResponse> result;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto key = cachedResponseKeyForAppId(appId, sdkVersion, type);
        const auto prefix = QvlCachedResponse::cacheResponsePrefixFor(type);
        if (key && prefix) {
            auto it = localStorage_.find(*key);
            if (it != localStorage_.end()) {
                auto entry = it->second;
                const auto path = getCachedResponseFilePathWithType(type, appId, sdkVersion);
                // A memory hit is checked again for validity and for its file. An entry whose file
                // has gone is dropped from memory as well, so the map never outlasts the file on
                // disk.
                if (!entry->valid()) {
                    logs.emplace_back(kLevelDebug,
                                      text::format("Cached %s for appid(%s), sdkVersion(%s) is not valid. Remove it.",
                                                   prefix->c_str(), appId.c_str(), sdkVersion.c_str()));
                    removeEntry(type, appId, sdkVersion, logs);
                } else if (!path || !fs::exists(*path)) {
                    logs.emplace_back(
                        kLevelDebug,
                        text::format("Cached %s for appid(%s), sdkVersion(%s) does not exist on the filesystem. Remove it.",
                                     prefix->c_str(), appId.c_str(), sdkVersion.c_str()));
                    removeEntry(type, appId, sdkVersion, logs);
                } else {
                    result = entry;
                }
            } else {
                // On a memory miss the file is read. A valid entry of a type that is not file-only
                // is put in memory, so the next lookup for it skips the disk.
                auto entry = extractCachedResponseFromFileWithType(type, appId, sdkVersion, logs);
                if (entry && entry->valid()) {
                    if (!QvlCachedResponse::cacheResponseInFileOnlyFor(type)) localStorage_[*key] = entry;
                    result = entry;
                }
            }
        }
    }
    broadcast(logs);
    return result;
}

void QvlResponseCache::setCachedResponse(const std::shared_ptr<QvlCachedResponse>& response, int32_t type,
                                         const std::string& appId, const std::string& sdkVersion) {
    // Empty ids change nothing. A null response removes both the memory entry and the file.
    if (appId.empty() || sdkVersion.empty()) return;
    // The memory key follows `type` and the file the entry's own type: they must agree.
    if (response && response->type() != type) return;
    Logs logs;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto key = cachedResponseKeyForAppId(appId, sdkVersion, type);
        if (key) {
            if (response) {
                // Memory is updated before the file is written. If the write fails and no file is
                // left, the next lookup drops this memory entry because its file is missing.
                if (!QvlCachedResponse::cacheResponseInFileOnlyFor(type)) localStorage_[*key] = response;
                saveCachedResponseToFile(response, appId, sdkVersion, logs);
            } else {
                removeEntry(type, appId, sdkVersion, logs);
            }
        }
    }
    broadcast(logs);
}

void QvlResponseCache::removeEntry(int32_t type, const std::string& appId, const std::string& sdkVersion, Logs& logs) {
    // The lock is recursive, so this may be called from the public methods that already hold it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto key = cachedResponseKeyForAppId(appId, sdkVersion, type)) localStorage_.erase(*key);
    removeCachedResponseFileWithType(type, appId, sdkVersion, logs);
}

std::shared_ptr<QvlCachedResponse> QvlResponseCache::extractCachedResponseFromFileWithType(int32_t type,
                                                                                           const std::string& appId,
                                                                                           const std::string& version,
                                                                                           Logs& logs) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        const auto path = getCachedResponseFilePathWithType(type, appId, version);
        // A missing file is a plain miss and adds no log line.
        if (!path || path->empty() || !fs::exists(*path)) return nullptr;
        const auto read = fs::readFileAtMost(*path, bounds::kMaxResponseCacheFileBytes);
        // The read stops at the size bound, so an oversized file is never loaded whole into
        // memory.
        if (read.tooLarge) {
            // Larger than any entry this cache writes: damaged. It goes, so that it is not
            // looked at again at every read.
            std::error_code ec;
            std::filesystem::remove(*path, ec);
            logs.emplace_back(kLevelError, "catching Exception in restoreCachedResponseFromFileWithType:larger than " +
                                               std::to_string(bounds::kMaxResponseCacheFileBytes) +
                                               " bytes, damaged and discarded: " + *path);
            return nullptr;
        }
        if (!read.content) {
            logs.emplace_back(kLevelError, "catching Exception in restoreCachedResponseFromFileWithType:could not read " + *path);
            return nullptr;
        }
        // A damaged file reads as no entry and is removed, so that it is not read (and
        // reported) again at every start until the next download replaces it.
        const Value archive = text::parseJson(*read.content);
        if (archive.is_discarded()) {
            logs.emplace_back(kLevelError,
                              "catching Exception in restoreCachedResponseFromFileWithType:not a cached response archive: " + *path);
            discardDamagedFile(type, appId, version, *path, logs);
            return nullptr;
        }
        auto entry = QvlCachedResponse::initWithCoder(archive);
        // A file that parses but holds another type, or fails initWithCoder's checks, is treated
        // as damaged and removed.
        if (!entry || entry->type() != type) {
            discardDamagedFile(type, appId, version, *path, logs);
            return nullptr;
        }
        // The age comes from the entry's own timestamp on the shared clock, not from the
        // file's modification date.
        const auto days = QvlCachedResponse::cacheResponseValidAgeFor(type);
        // Types with -1 days skip this check. For example, a Config entry aged 700000 seconds
        // exceeds 7 × 86400 and its file is deleted.
        if (days && *days >= 0 && entry->age() > static_cast<int64_t>(*days) * 86400) {
            logs.emplace_back(kLevelDebug,
                              text::format("Cached response with type %d for appid(%s), sdkVersion(%s) is older than "
                                           "valid period. Remove it.",
                                           static_cast<int>(type), appId.c_str(), version.c_str()));
            std::error_code ec;
            std::filesystem::remove(*path, ec);
            // Only the file is removed. The memory map is not touched, because entries enter it
            // only from lookups that found them valid.
            return nullptr;
        }
        return entry;
    } catch (const std::exception& e) {
        // Exceptions from path or file calls end up as log lines, so a read returns null instead
        // of throwing to the caller.
        logs.emplace_back(kLevelError, std::string("catching Exception in restoreCachedResponseFromFileWithType:") + e.what());
    } catch (...) {
        logs.emplace_back(kLevelError, "catching Exception in restoreCachedResponseFromFileWithType");
    }
    return nullptr;
}

void QvlResponseCache::discardDamagedFile(int32_t type, const std::string& appId, const std::string& sdkVersion,
                                          const std::string& path, Logs& logs) {
    logs.emplace_back(kLevelError, damagedFileMessage("Cached response file", path));
    // The file is removed by its type, app id and version, the same route a normal removal takes.
    removeCachedResponseFileWithType(type, appId, sdkVersion, logs);
}

void QvlResponseCache::saveCachedResponseToFile(const std::shared_ptr<QvlCachedResponse>& response,
                                                const std::string& appId, const std::string& sdkVersion, Logs& logs) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A null response writes nothing and logs nothing.
    if (!response) return;
    try {
        const auto path = getCachedResponseFilePathWithType(response->type(), appId, sdkVersion);
        const auto prefix = QvlCachedResponse::cacheResponsePrefixFor(response->type());
        if (!path || !prefix) return;
        const std::string archive = text::dumpJson(response->encodeWithCoder());
        // The bound is the same one the reader uses, so any file written here can be read back.
        if (archive.size() > bounds::kMaxResponseCacheFileBytes) {
            // It could not be read back: an older file of this entry would be stale.
            std::error_code ec;
            std::filesystem::remove(*path, ec);
            logs.emplace_back(kLevelError, "catching Exception in saveCachedFile:the entry is larger than " +
                                               std::to_string(bounds::kMaxResponseCacheFileBytes) +
                                               " bytes and is not kept: " + *path);
            return;
        }
        // When the write fails, the log records it and any memory entry the caller set stays in
        // place.
        if (!fs::writeFileAtomically(*path, archive)) {
            logs.emplace_back(kLevelError, "catching Exception in saveCachedFile:could not write " + *path);
            return;
        }
        logs.emplace_back(kLevelDebug, text::format("Cached %s for appid(%s), sdkVersion(%s) is updated.", prefix->c_str(),
                                                    appId.c_str(), sdkVersion.c_str()));
    } catch (const std::exception& e) {
        logs.emplace_back(kLevelError, std::string("catching Exception in saveCachedFile:") + e.what());
    } catch (...) {
        logs.emplace_back(kLevelError, "catching Exception in saveCachedFile");
    }
}

void QvlResponseCache::removeCachedResponseFileWithType(int32_t type, const std::string& appId,
                                                        const std::string& sdkVersion, Logs& logs) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        const auto path = getCachedResponseFilePathWithType(type, appId, sdkVersion);
        const auto prefix = QvlCachedResponse::cacheResponsePrefixFor(type);
        // An unknown type, a path that cannot be built, or a file that is already absent does
        // nothing and logs nothing.
        if (!path || !prefix || !fs::exists(*path)) return;
        std::error_code ec;
        // Removal can report false with no error code when the file disappeared after the
        // existence check. That case is logged as "the file is gone".
        if (std::filesystem::remove(*path, ec) && !ec) {
            logs.emplace_back(kLevelDebug, text::format("Cached %s for appid(%s), sdkVersion(%s) is removed.", prefix->c_str(),
                                                        appId.c_str(), sdkVersion.c_str()));
        } else {
            logs.emplace_back(kLevelError,
                              text::format("Cached %s for appid(%s), sdkVersion(%s) could not be removed: ",
                                           prefix->c_str(), appId.c_str(), sdkVersion.c_str()) +
                                  (ec ? ec.message() : std::string("the file is gone")));
        }
    } catch (const std::exception& e) {
        logs.emplace_back(kLevelError, std::string("catching Exception in removeCachedFileWithType:") + e.what());
    } catch (...) {
        logs.emplace_back(kLevelError, "catching Exception in removeCachedFileWithType");
    }
}

std::optional<std::string> QvlResponseCache::cachedResponseKeyForAppId(const std::string& appId,
                                                                       const std::string& version, int32_t type) const {
    auto prefix = QvlCachedResponse::cacheResponsePrefixFor(type);
    if (!prefix) return std::nullopt;
    // For example, type 0, app id "app1" and version "2.3" give the key "Config_app1_2.3".
    return *prefix + "_" + appId + "_" + version;
}

std::optional<std::string> QvlResponseCache::getCachedResponseFilePathWithType(int32_t type, const std::string& appId,
                                                                               const std::string& sdkVersion) const {
    auto prefix = QvlCachedResponse::cacheResponsePrefixFor(type);
    if (!prefix || appId.empty() || sdkVersion.empty()) return std::nullopt;
    // The build version becomes part of a file name: it may not leave the directory.
    if (sdkVersion.find('/') != std::string::npos || sdkVersion.find('\0') != std::string::npos) return std::nullopt;
    auto directory = QvlUtil::appIdDirectoryPathWithErrorLogger(appId, nullptr);
    if (!directory || directory->empty()) return std::nullopt;
    // For example, type 1 and version "2.3" give <appid directory>/ViJsSource_2.3.txt. The app id
    // picks the directory, not the file name.
    return *directory + "/" + *prefix + "_" + sdkVersion + ".txt";
}

} // namespace quorvel
