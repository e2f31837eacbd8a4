#pragma once
// Downloaded texts kept across launches: the configuration document (type 0, valid 7 days)
// and the two viewability scripts (types 1 and 2, kept in their files only, never expiring).
// One process-wide cache; entries live in memory and in one file each, "<prefix>_<build
// version>.txt", in the app id's directory under Library, beside the ping store. A file
// larger than bounds::kMaxResponseCacheFileBytes is damaged: removed, with a log line.
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class QvlCachedResponse {
public:
    /// A new entry stamped with the current whole second of the shared clock.
    static std::shared_ptr<QvlCachedResponse> create(const std::string& response, int32_t type);
    /// Decodes the archive written by `encodeWithCoder`; null when it is not one, or when its
    /// timestamp is 0 or its text empty.
    static std::shared_ptr<QvlCachedResponse> initWithCoder(const Value& archive);
    /// The archive: {"timestamp": seconds, "response": text, "type": integer}.
    Value encodeWithCoder() const;

    int32_t type() const { return type_; }
    double timestamp() const { return timestamp_; }
    const std::string& response() const { return response_; }

    /// Whole seconds since the entry was made, by the shared clock.
    int64_t age() const;
    bool valid() const;
    bool cacheInFileOnly() const;

    /// "Config", "ViJsSource", "OmidJsSource"; nullopt for an unknown type.
    static std::optional<std::string> cacheResponsePrefixFor(int32_t type);
    /// Days an entry stays valid, -1 for never expiring; nullopt for an unknown type.
    static std::optional<int> cacheResponseValidAgeFor(int32_t type);
    static bool cacheResponseInFileOnlyFor(int32_t type);

private:
    QvlCachedResponse(int32_t type, double timestamp, std::string response)
        : type_(type), timestamp_(timestamp), response_(std::move(response)) {}

    const int32_t type_;
    const double timestamp_;
    const std::string response_;
};

class QvlResponseCache {
public:
    enum : int32_t { TypeConfig = 0, TypeViJsSource = 1, TypeOmidJsSource = 2 };

    static std::shared_ptr<QvlResponseCache> sharedInstance();
    /// A separate cache over the same files (a fresh process, as tests see it).
    static std::shared_ptr<QvlResponseCache> create();

    /// The valid entry, or null. Empty app id or build version give null.
    std::shared_ptr<QvlCachedResponse> getCachedResponseWithType(int32_t type, const std::string& appId,
                                                                 const std::string& sdkVersion);
    /// Stores `response` (whose type must be `type`), or removes the entry when it is null.
    /// Empty app id or build version do nothing.
    void setCachedResponse(const std::shared_ptr<QvlCachedResponse>& response, int32_t type, const std::string& appId,
                           const std::string& sdkVersion);

private:
    QvlResponseCache() = default;

    // Lines broadcast after the lock is released.
    using Logs = std::vector<std::pair<unsigned, std::string>>;

    // Callers hold `mutex_`.
    std::shared_ptr<QvlCachedResponse> extractCachedResponseFromFileWithType(int32_t type, const std::string& appId,
                                                                             const std::string& version, Logs& logs);
    void saveCachedResponseToFile(const std::shared_ptr<QvlCachedResponse>& response, const std::string& appId,
                                  const std::string& sdkVersion, Logs& logs);
    void removeCachedResponseFileWithType(int32_t type, const std::string& appId, const std::string& sdkVersion,
                                          Logs& logs);
    /// A file that holds no entry of its type: logged (level 3) and removed.
    void discardDamagedFile(int32_t type, const std::string& appId, const std::string& sdkVersion,
                            const std::string& path, Logs& logs);
    std::optional<std::string> cachedResponseKeyForAppId(const std::string& appId, const std::string& version,
                                                         int32_t type) const;
    std::optional<std::string> getCachedResponseFilePathWithType(int32_t type, const std::string& appId,
                                                                 const std::string& sdkVersion) const;
    void removeEntry(int32_t type, const std::string& appId, const std::string& sdkVersion, Logs& logs);
    static void broadcast(const Logs& logs);

    std::recursive_mutex mutex_;
    std::map<std::string, std::shared_ptr<QvlCachedResponse>> localStorage_;
};

} // namespace quorvel
