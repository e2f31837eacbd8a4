#define G_LOG_DOMAIN "kestro-webkit"
#include "WebKitMessageThread.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace quorvel::webkit {

namespace {

struct Message {
    Value body;
    std::shared_ptr<QuorvelWebView> page;
};

} // namespace

/// Shared with the thread, so that a thread left to finish alone still has what it uses.
struct MessageThread::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Message> queue;
    bool closing = false;   // no more messages: the handler goes after those queued
    bool ended = false;     // the handler is let go of and the thread is done with the state
    std::shared_ptr<QuorvelAppSDKJSHandler> handler;   // touched by the thread only
};

MessageThread::MessageThread(std::shared_ptr<QuorvelAppSDKJSHandler> handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    auto state = state_;
    thread_ = std::thread([state] { run(state); });
}

MessageThread::~MessageThread() {
    if (thread_.joinable()) finish();
}

bool MessageThread::post(Value body, std::shared_ptr<QuorvelWebView> page) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closing) return false;
        state_->queue.push_back(Message{std::move(body), std::move(page)});
    }
    state_->changed.notify_all();
    return true;
}

void MessageThread::releaseHandler() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closing = true;
    }
    state_->changed.notify_all();
}

size_t MessageThread::finish(const std::function<bool()>& service) {
    releaseHandler();
    if (!thread_.joinable()) return 0;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();   // released from the handler's own work: the thread ends after it
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    size_t dropped = 0;
    bool ended = false;
    for (;;) {
        std::deque<Message> unstarted;
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            const auto waited = Clock::now() - start;
            if (state_->ended || waited >= kWholeWaitAtMost) {
                ended = state_->ended;
                break;
            }
            if (waited >= kQueuedMessagesStartWithin && !state_->queue.empty()) {
                dropped += state_->queue.size();
                unstarted.swap(state_->queue);
            } else if (!service) {
                const auto next = start + (state_->queue.empty() ? kWholeWaitAtMost : kQueuedMessagesStartWithin);
                state_->changed.wait_until(lock, next, [&] { return state_->ended; });
                continue;
            }
        }
        // Released here, outside the lock: each unanswered reply answers its page with undefined.
        unstarted.clear();
        if (service && !service()) {
            std::unique_lock<std::mutex> lock(state_->mutex);
            state_->changed.wait_for(lock, std::chrono::milliseconds(2), [&] { return state_->ended; });
        }
    }
    if (dropped > 0) {
        g_warning("QuorvelWebKitView: the attachment was released with %zu page message(s) to %s not started within "
                  "%lld ms; they were dropped",
                  dropped, kMessageName, static_cast<long long>(kQueuedMessagesStartWithin.count()));
    }
    if (ended) {
        thread_.join();
    } else {
        g_warning("QuorvelWebKitView: the handler's message thread has not finished within %lld ms of the "
                  "attachment's release; it finishes alone",
                  static_cast<long long>(kWholeWaitAtMost.count()));
        thread_.detach();
    }
    return dropped;
}

void MessageThread::run(const std::shared_ptr<State>& state) {
    for (;;) {
        Message message;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->changed.wait(lock, [&] { return !state->queue.empty() || state->closing; });
            if (state->queue.empty()) break;
            message = std::move(state->queue.front());
            state->queue.pop_front();
        }
        try {
            state->handler->userContentControllerDidReceiveScriptMessage(kMessageName, message.body, message.page);
        } catch (...) {
            // Nothing may leave the thread.
        }
        // The message's reply object goes here too, off the GTK main thread.
    }
    try {
        state->handler.reset();   // with the last reference, the handler releases its instances here
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ended = true;
    }
    state->changed.notify_all();
}

} // namespace quorvel::webkit
