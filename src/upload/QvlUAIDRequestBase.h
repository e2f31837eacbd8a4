#pragma once
// One user-session identifier ping, built once from its configuration template and stored in
// the ping store's upload table for the uploader. The base knows how; the two kinds
// (QvlUAIDEMMRequest, QvlUAIDSessionRequest) say which template, processor id, message type
// and description.
//
//   if (auto request = QvlUAIDRequestBase::create<QvlUAIDEMMRequest>(worker)) request->storePingForUpload();
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QvlWorkerContext;

class QvlUAIDRequestBase : public std::enable_shared_from_this<QvlUAIDRequestBase> {
public:
    /// initWithWorker: of a kind: the request with its URL ready, or null (no engine, no
    /// template, or a template the global variables leave incomplete).
    template <class Kind>
    static std::shared_ptr<Kind> create(const std::shared_ptr<QvlWorkerContext>& worker) {
        auto request = std::shared_ptr<Kind>(new Kind());
        if (!request->initWithWorker(worker)) return nullptr;
        return request;
    }
    virtual ~QvlUAIDRequestBase() = default;
    QvlUAIDRequestBase(const QvlUAIDRequestBase&) = delete;
    QvlUAIDRequestBase& operator=(const QvlUAIDRequestBase&) = delete;

    /// Writes the ping into the upload table, later, on the engine's cache queue.
    void storePingForUpload();

    // What a kind says (the base's abstract ones log that they are).
    virtual std::string requestMethod() const { return "GET"; }
    virtual std::optional<std::string> urlFormat() const;
    virtual int32_t processorId() const;
    virtual int32_t messageType() const;
    virtual std::string desc() const;
    virtual Value additionalParameters() const { return Value::object(); }

    std::shared_ptr<QvlWorkerContext> worker() const { return worker_.lock(); }
    /// The finished ping URL.
    const std::string& url() const { return url_; }
    /// The device identifier sent with the ping; empty while it may not be used.
    const std::string& quid() const { return quid_; }

protected:
    QvlUAIDRequestBase() = default;
    bool initWithWorker(const std::shared_ptr<QvlWorkerContext>& worker);
    /// The worker's global variable as text ("" when missing).
    std::string globalText(const std::string& key) const;

private:
    void logAbstract(const char* method) const;

    std::weak_ptr<QvlWorkerContext> worker_;
    std::string url_;
    std::string quid_;
};

/// The EMM ping of the identifier (processor 101, message type 14), template "zub_emmurl_app".
class QvlUAIDEMMRequest : public QvlUAIDRequestBase {
public:
    static constexpr int32_t kProcessorId = 101;
    static constexpr int32_t kMessageType = 14;
    std::optional<std::string> urlFormat() const override { return globalText("zub_emmurl_app"); }
    int32_t processorId() const override { return kProcessorId; }
    int32_t messageType() const override { return kMessageType; }
    std::string desc() const override { return "EMM UAID request"; }

protected:
    friend class QvlUAIDRequestBase;
    QvlUAIDEMMRequest() = default;
};

/// The session ping of the identifier (processor 102, message type 13), template "zub_sessionurl".
class QvlUAIDSessionRequest : public QvlUAIDRequestBase {
public:
    static constexpr int32_t kProcessorId = 102;
    static constexpr int32_t kMessageType = 13;
    std::optional<std::string> urlFormat() const override { return globalText("zub_sessionurl"); }
    int32_t processorId() const override { return kProcessorId; }
    int32_t messageType() const override { return kMessageType; }
    std::string desc() const override { return "Session UAID request"; }
    Value additionalParameters() const override { return Value::object(); }

protected:
    friend class QvlUAIDRequestBase;
    QvlUAIDSessionRequest() = default;
};

} // namespace quorvel
