#include "foundation/QvlHttpClient.h"

#include "foundation/QvlWorkGate.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/Executor.h"
#include "platform/FileSystem.h"
#include "platform/JsonBounds.h"
#include "platform/Text.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

namespace quorvel {

namespace {

constexpr const char* kSyncRequestMethodName = "syncRequestWithHttpMethod:host:message:agent:timeout:retCode:statusCode:";
constexpr size_t kMaxIdleHandles = 2;
constexpr long kMaxRedirects = 10;
// Longest wait we hand to a condition variable; beyond this the clock arithmetic overflows.
constexpr double kMaxWaitSeconds = 1e7;
// A body refused for its size is reported with curl's own code for it.
static_assert(QvlHttpClient::kBodyTooLargeErrorCode == CURLE_FILESIZE_EXCEEDED);

// How long a process's exit waits for the transfers still running, once it has cancelled them.
// A cancelled transfer ends at once on a machine with room. It looks at its cancel only between
// the steps of curl's work, and one of them, loading the CA certificates of a TLS connection,
// takes seconds on a starved machine: a dozen such transfers at the exit of a sanitizer build,
// on a machine loaded far above its cores, ended up to 10 s after their cancel.
constexpr double kExitTransferWaitSeconds = 30.0;
// The failure of a request that the exit keeps from being sent.
constexpr const char* kExitingDescription = "cancelled: the process is exiting";

void cancelAndWaitForRunningTransfers();

void ensureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Registered after the TLS library registered its own clean-up (it did so at the
        // latest in curl's initialisation), so it runs before it at the process's exit: a
        // transfer still running then (a release's bounded wait ran out on a starved machine,
        // or the host exits without releasing) is cancelled and waited for, instead of
        // meeting the TLS library's freed state.
        std::atexit([] { cancelAndWaitForRunningTransfers(); });
    });
}

bool isTokenChar(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isValidHeaderName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// A value may not end the header line early or carry a second header.
std::string sanitizedHeaderValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
    }
    return out;
}

void setHeader(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name, const std::string& value) {
    for (auto& entry : headers) {
        if (text::equalsIgnoreCase(entry.first, name)) {
            entry.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

// --- the extra trusted certificate authorities ---------------------------------------

struct TrustSettings {
    std::mutex mutex;
    std::optional<std::string> path;
    std::shared_ptr<const std::string> bundle;   // system bundle + extra file, built on first use
    bool built = false;
};

TrustSettings& trustSettings() {
    static TrustSettings* settings = new TrustSettings();   // used by transfers during exit
    return *settings;
}

// curl takes a CA blob in place of its default file, so the blob carries both.
std::shared_ptr<const std::string> trustedBundle() {
    TrustSettings& s = trustSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.path) return nullptr;
    if (!s.built) {
        s.built = true;
        auto extra = fs::readFile(*s.path);
        if (extra) {
            std::string bundle;
#if LIBCURL_VERSION_NUM >= 0x075400
            if (CURL* probe = curl_easy_init()) {
                char* defaultPath = nullptr;
                if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &defaultPath) == CURLE_OK && defaultPath) {
                    if (auto system = fs::readFile(defaultPath)) bundle = *system + "\n";
                }
                curl_easy_cleanup(probe);
            }
#endif
            bundle += *extra;
            s.bundle = std::make_shared<const std::string>(std::move(bundle));
        }
    }
    return s.bundle;
}

long millisecondsFor(double seconds) {
    const double ms = std::ceil(seconds * 1000.0);
    if (!(ms > 0)) return 1;
    if (ms > static_cast<double>(LONG_MAX / 4)) return LONG_MAX / 4;
    return static_cast<long>(ms);
}

} // namespace

namespace detail {

// One request in flight. The caller, the transfer job and a cancel share it; results are
// published here once, so a caller that stopped waiting is never written to.
struct HttpTransfer {
    HttpTransfer(QvlHttpRequest r, std::shared_ptr<const std::string> ca, size_t maxBody, bool keepStartOnly)
        : request(std::move(r)), caBundle(std::move(ca)), maxBodyBytes(maxBody), keepsBodyStartOnly(keepStartOnly) {}

    const QvlHttpRequest request;
    const std::shared_ptr<const std::string> caBundle;
    const size_t maxBodyBytes;
    const bool keepsBodyStartOnly;   // false: a longer body fails the request
    std::atomic<bool> abort{false};   // read by curl's callbacks on the transfer thread
    // Queued until the transfer thread takes it up; a cancel of queued requests only may
    // stop it before that, and never after.
    enum : int { kQueued, kStarted, kCancelledWhileQueued };
    std::atomic<int> stage{kQueued};
    // Touched only by the transfer thread.
    std::string received;             // the body, or its start
    uint64_t bodyBytesArrived = 0;    // the whole body's length so far
    bool bodyTooLarge = false;        // refused: the body passed the limit

    std::mutex mutex;
    std::condition_variable published;
    bool finished = false;
    bool responseArrived = false;
    long status = 0;
    std::optional<std::string> body;
    uint64_t bodyBytes = 0;
    std::optional<long> errorCode;
    std::string errorText;

    bool publish(bool response, long httpStatus, std::optional<std::string> data, std::optional<long> code,
                 std::string description, uint64_t dataBytes = 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (finished) return false;
            finished = true;
            responseArrived = response;
            status = httpStatus;
            body = std::move(data);
            bodyBytes = dataBytes;
            errorCode = code;
            errorText = std::move(description);
        }
        published.notify_all();
        return true;
    }

    void cancel() {
        abort = true;
        publish(false, 0, std::nullopt, static_cast<long>(CURLE_ABORTED_BY_CALLBACK), "cancelled");
        // A transfer run on its caller's thread waits inside curl: wake it to see the abort.
        std::lock_guard<std::mutex> lock(mutex);
        if (waitingMulti) curl_multi_wakeup(waitingMulti);
    }

    /// The multi handle a transfer on the caller's thread waits in (null when none); set and
    /// cleared under `mutex`, so that a cancel never wakes a handle that is gone.
    void setWaitingMulti(CURLM* multi) {
        std::lock_guard<std::mutex> lock(mutex);
        waitingMulti = multi;
    }

private:
    CURLM* waitingMulti = nullptr;
};

// Every transfer running in the process, for the exit.
class RunningTransfers {
public:
    static RunningTransfers& shared() {
        static auto* transfers = new RunningTransfers();   // never destroyed: used at exit
        return *transfers;
    }
    /// False once the process's exit has begun: curl and the TLS library are about to be torn
    /// down, so nothing may start using them (an upload pass between two rows, a release whose
    /// bounded wait ran out).
    bool add(const std::shared_ptr<HttpTransfer>& transfer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (exiting_) return false;
        running_.push_back(transfer);
        return true;
    }
    bool exiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return exiting_;
    }
    /// Once the exit has begun a handle is left to the process's end: its clean-up could meet a
    /// TLS library already torn down. It is kept here, never freed, so that it stays reachable
    /// (a leak checker run at the exit takes it for what it is, memory the exit lets go of).
    void leaveToTheExit(void* easy, void* multi) {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            if (easy) leftToTheExit_.push_back(easy);
            if (multi) leftToTheExit_.push_back(multi);
        } catch (...) {
            // Unlisted, it is still never freed.
        }
    }
    void remove(const std::shared_ptr<HttpTransfer>& transfer) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.erase(std::remove(running_.begin(), running_.end(), transfer), running_.end());
            if (!running_.empty()) return;
        }
        ended_.notify_all();
    }
    /// Cancels every transfer and waits, at most `seconds`, for those that have started. One
    /// still queued (handed to a pool thread that has not taken it up) never starts: it has not
    /// touched curl, and the exit does not wait for it.
    void cancelAllAndWait(double seconds) {
        std::vector<std::shared_ptr<HttpTransfer>> running;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            exiting_ = true;
            running = running_;
        }
        if (running.empty()) return;
        std::vector<std::shared_ptr<HttpTransfer>> neverStarted;
        for (auto& transfer : running) {
            int queued = HttpTransfer::kQueued;
            if (transfer->stage.compare_exchange_strong(queued, HttpTransfer::kCancelledWhileQueued))
                neverStarted.push_back(transfer);
            transfer->cancel();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        for (auto& transfer : neverStarted)
            running_.erase(std::remove(running_.begin(), running_.end(), transfer), running_.end());
        ended_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return running_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<std::shared_ptr<HttpTransfer>> running_;
    std::vector<void*> leftToTheExit_;
    bool exiting_ = false;
};

// An easy handle (with the connections it keeps) and, for transfers run on the caller's
// thread, the multi handle that drives it there (the multi then keeps the connections).
struct CurlHandle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;

    void cleanup() {
        if (multi) curl_multi_cleanup(multi);
        if (easy) curl_easy_cleanup(easy);
        multi = nullptr;
        easy = nullptr;
    }
    /// Cleans up, or once the exit has begun leaves the handle to the process's end.
    void release() {
        if (RunningTransfers::shared().exiting()) {
            RunningTransfers::shared().leaveToTheExit(easy, multi);
            multi = nullptr;
            easy = nullptr;
            return;
        }
        cleanup();
    }
};

// The client's connection state: reusable handles (each keeps its connection cache) and the
// transfers in flight. Kept alive by running transfers after the client is gone.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    ~HttpSession() {
        for (CurlHandle& handle : idle_) handle.release();
    }

    /// Hands the transfer to a pool thread, which gives it at most `waitSeconds`. False when
    /// the session was invalidated (nothing is sent then).
    bool start(const std::shared_ptr<HttpTransfer>& transfer, double waitSeconds) {
        CurlHandle handle;
        if (!acquire(transfer, handle)) return false;
        auto self = shared_from_this();
        try {
            Executor::submit([self, transfer, handle, waitSeconds] { self->execute(transfer, handle, waitSeconds); });
        } catch (...) {
            transfer->publish(false, 0, std::nullopt, static_cast<long>(CURLE_FAILED_INIT), "transfer not started");
            finish(transfer, handle);
        }
        return true;
    }

    /// Runs the transfer on the calling thread, for at most `waitSeconds`; a cancel ends it
    /// at once. Past that time nothing is published, as for a caller that stopped waiting.
    /// False when the session was invalidated (nothing is sent then).
    bool run(const std::shared_ptr<HttpTransfer>& transfer, double waitSeconds) {
        CurlHandle handle;
        if (!acquire(transfer, handle)) return false;
        execute(transfer, handle, waitSeconds);
        return true;
    }

    /// No new request starts and the queued ones are cancelled; a request already sent
    /// goes on to its answer (or to a later invalidateAndCancel).
    void invalidateLettingSentRequestsFinish() {
        std::vector<std::shared_ptr<HttpTransfer>> running;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            invalidated_ = true;
            running = active_;
        }
        for (auto& transfer : running) {
            int queued = HttpTransfer::kQueued;
            if (transfer->stage.compare_exchange_strong(queued, HttpTransfer::kCancelledWhileQueued)) transfer->cancel();
        }
    }

    /// Returns how many requests were running.
    size_t invalidateAndCancel() {
        std::vector<std::shared_ptr<HttpTransfer>> running;
        std::vector<CurlHandle> idle;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            invalidated_ = true;
            running.swap(active_);
            idle.swap(idle_);
        }
        for (auto& transfer : running) transfer->cancel();
        for (CurlHandle& handle : idle) handle.release();
        return running.size();
    }

private:
    /// Registers the transfer and takes an idle handle, if any (execute() makes one). False
    /// when the session was invalidated.
    bool acquire(const std::shared_ptr<HttpTransfer>& transfer, CurlHandle& handle) {
        bool listed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (invalidated_) return false;
            // Listed until its handle's clean-up, so that the process's exit waits for all of
            // a transfer that has started; one still queued then never starts (see execute()).
            listed = RunningTransfers::shared().add(transfer);
            if (listed) {
                if (!idle_.empty()) {
                    handle = idle_.back();
                    idle_.pop_back();
                }
                active_.push_back(transfer);
            }
        }
        if (!listed) {
            // The exit has begun. Not sent: the answer is published without curl.
            transfer->publish(false, 0, std::nullopt, static_cast<long>(CURLE_ABORTED_BY_CALLBACK),
                              kExitingDescription);
        }
        return true;
    }

    /// The transfer itself, on whichever thread runs it, for at most `waitSeconds`. The
    /// thread counts as blocked meanwhile: the network, not the pool, decides when this ends.
    void execute(const std::shared_ptr<HttpTransfer>& transfer, CurlHandle handle, double waitSeconds) {
        // Started before its first use of curl: the exit cancels a transfer still queued and
        // does not wait for it, so one that touches curl must be marked as started first.
        int queued = HttpTransfer::kQueued;
        if (!transfer->stage.compare_exchange_strong(queued, HttpTransfer::kStarted)) {
            // Cancelled before it was sent: its answer is published already.
            finish(transfer, handle);
            return;
        }
        Outcome outcome;
        if (RunningTransfers::shared().exiting()) {
            // Taken up once the exit has begun (queued on the pool): nothing is sent any more.
            outcome.code = CURLE_ABORTED_BY_CALLBACK;
            outcome.description = kExitingDescription;
        } else if (!readyHandle(handle)) {
            outcome.code = CURLE_FAILED_INIT;
            outcome.description = curl_easy_strerror(CURLE_FAILED_INIT);
        } else {
            Executor::BlockingScope blocked;
            try {
                outcome = perform(*transfer, handle, waitSeconds);
            } catch (...) {
                outcome.code = CURLE_FAILED_INIT;
                outcome.description = "transfer failed";
            }
        }
        // The handle goes back first, so that the caller's next request finds it.
        finish(transfer, handle);
        if (outcome.waitedOut) {
            transfer->abort = true;
        } else if (transfer->bodyTooLarge) {
            transfer->publish(false, 0, std::nullopt, static_cast<long>(CURLE_FILESIZE_EXCEEDED),
                              "the answer's body is larger than " + std::to_string(transfer->maxBodyBytes) + " bytes");
        } else if (outcome.code == CURLE_OK) {
            transfer->publish(true, outcome.status, std::move(transfer->received), std::nullopt, std::string(),
                              transfer->bodyBytesArrived);
        } else {
            transfer->publish(false, 0, std::nullopt, static_cast<long>(outcome.code), std::move(outcome.description));
        }
    }

    /// Makes the easy handle and the multi that drives it, where the handle has none yet.
    static bool readyHandle(CurlHandle& handle) {
        if (!handle.easy) {
            ensureCurlGlobalInit();
            handle.easy = curl_easy_init();
        }
        if (handle.easy && !handle.multi) handle.multi = curl_multi_init();
        return handle.easy && handle.multi;
    }

    /// Every acquired transfer ends here, once.
    void finish(const std::shared_ptr<HttpTransfer>& transfer, CurlHandle handle) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            active_.erase(std::remove(active_.begin(), active_.end(), transfer), active_.end());
            if (handle.easy && !invalidated_ && idle_.size() < kMaxIdleHandles) {
                idle_.push_back(handle);
                handle = CurlHandle();
            }
        }
        handle.release();
        RunningTransfers::shared().remove(transfer);
    }

    // A body is never held beyond its limit: past it, the transfer stops (a refused body) or
    // the rest is counted and dropped as it arrives.
    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<HttpTransfer*>(user);
        if (transfer->abort) return 0;   // ends the transfer with a write error
        const size_t bytes = size * count;
        transfer->bodyBytesArrived += bytes;
        const size_t room = transfer->maxBodyBytes - std::min(transfer->received.size(), transfer->maxBodyBytes);
        if (bytes > room && !transfer->keepsBodyStartOnly) {
            transfer->bodyTooLarge = true;
            return 0;
        }
        try {
            transfer->received.append(data, std::min(bytes, room));
        } catch (...) {
            return 0;
        }
        return bytes;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<HttpTransfer*>(user)->abort ? 1 : 0;
    }

    struct Outcome {
        CURLcode code = CURLE_OK;
        long status = 0;
        std::string description;
        bool waitedOut = false;   // on the caller's thread: its wait ended before the transfer
    };

    /// Drives the easy handle through the multi until it is done, aborted, or `waitSeconds`
    /// are over; curl_multi_poll returns early when a cancel wakes it. Once the transfer has
    /// waited Executor::kLongWaitSeconds, its thread stops counting against the pool: a
    /// collector that never answers holds no thread that other work needs.
    static CURLcode performOnMulti(HttpTransfer& transfer, CURL* easy, CURLM* multi, double waitSeconds,
                                   bool& waitedOut) {
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
        transfer.setWaitingMulti(multi);
        const auto started = std::chrono::steady_clock::now();
        const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(std::min(waitSeconds, kMaxWaitSeconds)));
        const auto longFrom = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(Executor::kLongWaitSeconds));
        bool markedLong = false;
        CURLcode result = CURLE_FAILED_INIT;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            bool done = false;
            int queuedMessages = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queuedMessages)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done || running == 0) break;
            if (transfer.abort) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto remaining = deadline - now;
            if (remaining <= std::chrono::steady_clock::duration::zero()) {
                waitedOut = true;
                break;
            }
            if (!markedLong && now >= longFrom) {
                Executor::BlockingScope::markCurrentLong();
                markedLong = true;
            }
            const auto pollFor = markedLong ? remaining : std::min(remaining, longFrom - now);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pollFor).count() + 1;
            if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<int64_t>(ms, 1000)), nullptr) != CURLM_OK) break;
        }
        transfer.setWaitingMulti(nullptr);
        curl_multi_remove_handle(multi, easy);
        return result;
    }

    static Outcome perform(HttpTransfer& transfer, const CurlHandle& curl, double waitSeconds) {
        CURL* handle = curl.easy;
        const QvlHttpRequest& request = transfer.request;
        // Keeps the handle's connections, drops the previous request's options.
        curl_easy_reset(handle);
        char errorBuffer[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, millisecondsFor(request.timeout));
        // The caller gives up at twice the time-out and then aborts the transfer; this
        // bound only ends a transfer whose abort is never looked at.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, millisecondsFor(2 * request.timeout + 1.0));
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &HttpSession::onProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HttpSession::onWrite);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        if (transfer.caBundle) {
            curl_blob blob{const_cast<char*>(transfer.caBundle->data()), transfer.caBundle->size(), CURL_BLOB_COPY};
            curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
        }

        curl_slist* headerList = nullptr;
        bool expectGiven = false;
        for (const auto& [name, value] : request.headers) {
            if (text::equalsIgnoreCase(name, "Accept-Encoding") && !value.empty()) {
                // curl sends it and decodes the answer.
                curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, value.c_str());
                continue;
            }
            if (text::equalsIgnoreCase(name, "Expect")) expectGiven = true;
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            if (curl_slist* grown = curl_slist_append(headerList, line.c_str())) headerList = grown;
        }
        if (!expectGiven) {
            if (curl_slist* grown = curl_slist_append(headerList, "Expect:")) headerList = grown;
        }
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);

        if (request.method == "POST") {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        } else {
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        }

        bool waitedOut = false;
        const CURLcode code = performOnMulti(transfer, handle, curl.multi, waitSeconds, waitedOut);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // Nothing of this request may outlive it inside the reused handle.
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
        curl_slist_free_all(headerList);

        Outcome outcome;
        outcome.code = code;
        outcome.status = status;
        outcome.waitedOut = waitedOut;
        if (code != CURLE_OK) {
            outcome.description = curl_easy_strerror(code);
            if (errorBuffer[0]) outcome.description += std::string(": ") + errorBuffer;
        }
        return outcome;
    }

    std::mutex mutex_;
    bool invalidated_ = false;
    std::vector<CurlHandle> idle_;
    std::vector<std::shared_ptr<HttpTransfer>> active_;
};

} // namespace detail

namespace {

void cancelAndWaitForRunningTransfers() {
    try {
        detail::RunningTransfers::shared().cancelAllAndWait(kExitTransferWaitSeconds);
    } catch (...) {
        // Nothing may leave an exit handler.
    }
}

} // namespace

// --- QvlHttpRequest --------------------------------------------------------------------

std::optional<std::string> QvlHttpRequest::header(const std::string& name) const {
    for (const auto& entry : headers) {
        if (text::equalsIgnoreCase(entry.first, name)) return entry.second;
    }
    return std::nullopt;
}

// --- QvlHttpClient ---------------------------------------------------------------------

std::shared_ptr<QvlHttpClient> QvlHttpClient::create(const std::weak_ptr<QvlWorkerContext>& worker) {
    try {
        ensureCurlGlobalInit();
        std::shared_ptr<QvlHttpClient> client(new QvlHttpClient(worker));
        std::weak_ptr<QvlHttpClient> weak = client;
        client->cancelObserver_ = NotificationCenter::shared().addObserver(
            kCancelHTTPRequestNotification, nullptr, [weak](const Notification& note) {
                if (auto self = weak.lock()) self->handleCancelRequestNotification(note);
            });
        return client;
    } catch (...) {
        return nullptr;
    }
}

QvlHttpClient::QvlHttpClient(const std::weak_ptr<QvlWorkerContext>& worker)
    : session_(std::make_shared<detail::HttpSession>()), maxBodyBytes_(bounds::kMaxInputBytes), worker_(worker) {
    if (auto engine = worker.lock()) {
        workerIdentity_ = engine.get();
        workerObjectIdentity_ = dynamic_cast<const void*>(engine.get());
        errorReporter_ = engine->errorReporter();
        workGate_ = engine->workGate();
    }
    // Made after its engine's shutdown began, it missed the cancel: it never sends. Made for an
    // engine that is gone already (a task that outlived it), it has no gate to ask: it never
    // sends either, as its engine's release has returned.
    const bool engineGone = !workerIdentity_ && (worker.owner_before(std::weak_ptr<QvlWorkerContext>{}) ||
                                                 std::weak_ptr<QvlWorkerContext>{}.owner_before(worker));
    if (engineGone || QvlWorkGate::isClosed(workGate_)) session_.reset();
}

QvlHttpClient::~QvlHttpClient() {
    cancelObserver_.reset();
    cancelAllRequests();
}

void QvlHttpClient::setLetsSentRequestsFinishOnCancel(bool finish) {
    lettingSentRequestsFinish_.store(finish);
}

void QvlHttpClient::setPerformsOnCallerThread(bool onCallerThread) {
    performsOnCallerThread_.store(onCallerThread);
}

void QvlHttpClient::setResponseBodyLimit(size_t maxBytes, OversizedBody whenOver) {
    maxBodyBytes_.store(maxBytes);
    keepsBodyStartOnly_.store(whenOver == OversizedBody::KeepStart);
}

bool QvlHttpClient::cancelAllRequests() {
    std::shared_ptr<detail::HttpSession> session, finishing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session.swap(session_);
        finishing.swap(finishingSession_);
    }
    size_t running = 0;
    if (session) running += session->invalidateAndCancel();
    if (finishing) running += finishing->invalidateAndCancel();
    return running > 0;
}

bool QvlHttpClient::hasSession() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != nullptr;
}

void QvlHttpClient::setAdditionalTrustedCAFile(const std::optional<std::string>& path) {
    TrustSettings& s = trustSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.path = path && !path->empty() ? path : std::nullopt;
    s.bundle.reset();
    s.built = false;
}

std::optional<std::string> QvlHttpClient::additionalTrustedCAFile() {
    TrustSettings& s = trustSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.path;
}

bool QvlHttpClient::logs(unsigned level) const {
    auto reporter = errorReporter_.lock();
    auto logger = reporter ? reporter->logger() : nullptr;
    return logger && logger->logsLevel(level);
}

void QvlHttpClient::log(unsigned level, const std::string& message) const {
    if (auto reporter = errorReporter_.lock()) {
        if (auto logger = reporter->logger()) logger->logWithLevelMessage(level, message);
    }
}

void QvlHttpClient::reportError(int code, const std::string& message) const {
    if (auto reporter = errorReporter_.lock()) reporter->reportErrorWithCodeMessage(code, message);
}

std::optional<QvlHttpRequest> QvlHttpClient::requestForHttpMethod(const std::string& method, const Value& host,
                                                                  const std::string& message, const Value& agent,
                                                                  double timeout) const {
    const bool isGet = method == "GET";
    if (!isGet && method != "POST") {
        reportError(8, "Incorrect request method");
        return std::nullopt;
    }
    if (QvlUtil::isNullOrEmpty(host)) {
        reportError(8, "Empty host");
        return std::nullopt;
    }
    const std::string& hostText = host.get_ref<const std::string&>();
    QvlHttpRequest request;
    request.method = method;
    request.url = isGet && !message.empty() ? hostText + "?" + message : hostText;

    bool parsed = request.url.find('\0') == std::string::npos;
    if (parsed) {
        CURLU* url = curl_url();
        parsed = url && curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK;
        curl_url_cleanup(url);
    }
    if (!parsed) {
        reportError(8, "Cannot create NSURL object");
        return std::nullopt;
    }
    if (!(timeout > 0) || !std::isfinite(timeout)) {
        reportError(8, "Cannot create NSURLRequest");
        return std::nullopt;
    }
    request.timeout = timeout;

    if (isGet) {
        setHeader(request.headers, "Content-Type", "text/plain");
        setHeader(request.headers, "Accept", "text/plain");
        setHeader(request.headers, "Accept-Encoding", "gzip");
    } else {
        setHeader(request.headers, "Content-Type", "application/x-www-form-urlencoded");
    }
    if (agent.is_object()) {
        for (const auto& [name, value] : agent.items()) {
            if (!isValidHeaderName(name)) continue;
            // The transport frames the body itself.
            if (text::equalsIgnoreCase(name, "Content-Length") || text::equalsIgnoreCase(name, "Transfer-Encoding")) continue;
            if (value.is_string()) {
                setHeader(request.headers, name, sanitizedHeaderValue(value.get_ref<const std::string&>()));
            } else if (value.is_number() || value.is_boolean()) {
                setHeader(request.headers, name, text::describe(value));
            }
        }
    }
    if (!isGet) {
        request.body = message;
        setHeader(request.headers, "Content-Length", std::to_string(static_cast<unsigned long>(request.body.size())));
    }
    return request;
}

std::optional<std::string> QvlHttpClient::syncRequestWithHttpMethod(const std::string& method, const Value& host,
                                                                    const std::string& message, const Value& agent,
                                                                    double timeout, int64_t* retCode, int64_t* statusCode,
                                                                    uint64_t* bodyBytes) {
    try {
        return performSync(method, host, message, agent, timeout, retCode, statusCode, bodyBytes);
    } catch (const std::exception& e) {
        if (auto reporter = errorReporter_.lock()) reporter->reportExceptionInMethod(&e, kSyncRequestMethodName);
    } catch (...) {
        if (auto reporter = errorReporter_.lock()) reporter->reportExceptionInMethod(nullptr, kSyncRequestMethodName);
    }
    return std::nullopt;
}

std::optional<std::string> QvlHttpClient::performSync(const std::string& method, const Value& host,
                                                      const std::string& message, const Value& agent, double timeout,
                                                      int64_t* retCode, int64_t* statusCode, uint64_t* bodyBytes) {
    // Held until the transfer is over, so that the engine's shutdown can wait for it; refused
    // once the shutdown has begun: nothing is sent then, and nothing reported (the shutdown's
    // own reports are made by then).
    const QvlWorkGate::Pass pass = QvlWorkGate::enter(workGate_, "request");
    if (!pass) {
        log(5, "QvlHttpClient request not sent: the instance is shutting down");
        if (retCode) *retCode = -1;
        if (bodyBytes) *bodyBytes = 0;
        return std::nullopt;
    }
    auto request = requestForHttpMethod(method, host, message, agent, timeout);
    if (!request) {
        reportError(8, "Cannot create URL request");
        return std::nullopt;
    }
    if (!logs(5)) {
        // Each ping's whole URL: not built when nobody reads it.
    } else if (request->method == "GET") {
        log(5, "Sending Message : GET : " + request->url);
    } else {
        const std::string bodyText = text::isValidUtf8(request->body) ? request->body : text::describeMissing();
        log(5, "Sending Message : POST : " + request->url + " : BODY : " + bodyText);
    }

    std::shared_ptr<detail::HttpSession> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session = session_;
    }

    bool responseArrived = false;
    long status = 0;
    std::optional<std::string> body;
    uint64_t arrivedBytes = 0;
    std::optional<long> errorCode;
    std::string errorText;
    if (session) {
        auto transfer = std::make_shared<detail::HttpTransfer>(*request, trustedBundle(), maxBodyBytes_.load(),
                                                               keepsBodyStartOnly_.load());
        const double waitLimit = std::min(2 * timeout, kMaxWaitSeconds);
        // A pool thread never waits for another one: the pool's bound may withhold it.
        const bool onCallerThread = performsOnCallerThread_.load() || Executor::onPoolThread();
        if (onCallerThread ? session->run(transfer, waitLimit) : session->start(transfer, waitLimit)) {
            // On the caller's thread the transfer is over (or given up) by now.
            const double wait = onCallerThread ? 0.0 : waitLimit;
            std::unique_lock<std::mutex> lock(transfer->mutex);
            const bool done = transfer->published.wait_for(lock, std::chrono::duration<double>(wait),
                                                           [&] { return transfer->finished; });
            if (done) {
                responseArrived = transfer->responseArrived;
                status = transfer->status;
                body = std::move(transfer->body);
                arrivedBytes = transfer->bodyBytes;
                errorCode = transfer->errorCode;
                errorText = transfer->errorText;
            } else {
                // Nobody waits any more: stop the transfer, whose late results stay its own.
                transfer->abort = true;
            }
        }
    }

    if (responseArrived && statusCode) {
        *statusCode = status;
        if (logs(5)) log(5, "QvlHttpClient request returned with statusCode: " + std::to_string(static_cast<int>(status)));
    }
    int64_t code;
    if (errorCode) {
        code = *errorCode;
    } else if (responseArrived) {
        code = 0;
    } else {
        log(3, "No Response");
        reportError(9, "No Response received");
        code = -1;
    }
    if (!body) {
        code = -1;
        if (errorCode) {
            log(3, "QvlHttpClient syncRequest failed with error: " + errorText);
            reportError(9, "HttpClient failed to send request with error code " + std::to_string(static_cast<int>(*errorCode)));
        } else {
            log(3, "QvlHttpClient syncRequest received nil response");
            reportError(9, "HttpClient received nil response");
        }
    }
    if (retCode) *retCode = code;
    if (bodyBytes) *bodyBytes = body ? arrivedBytes : 0;
    return body;
}

void QvlHttpClient::handleCancelRequestNotification(const Notification& note) {
    const bool concernsUs = note.object == nullptr ||
                            (workerIdentity_ && (note.object == workerIdentity_ || note.object == workerObjectIdentity_));
    if (!concernsUs) return;
    const bool letSentFinish = lettingSentRequestsFinish_.load();
    std::shared_ptr<detail::HttpSession> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session.swap(session_);
        // Kept, so that the requests still running can be cancelled later after all.
        if (session && letSentFinish) finishingSession_ = session;
    }
    if (!session) return;
    log(5, "QvlHttpClient cancel request");
    if (letSentFinish) {
        session->invalidateLettingSentRequestsFinish();
    } else {
        session->invalidateAndCancel();
    }
}

} // namespace quorvel
