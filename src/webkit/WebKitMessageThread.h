#pragma once
// The attachment's message thread: hands the page's messages to the handler one after another,
// off the GTK main thread, and holds the attachment's reference to the handler, which it lets
// go of there too, after the messages queued before it (the handler's last reference releases
// the page's instances, together: their releases wait for the uploads in flight about once in
// all, however many players the page has).
//
// finish() waits for the thread, so that once it returns nothing of the handler runs any more:
// a host that removes its data directory after releasing the attachment finds nothing written
// there afterwards. The wait is bounded: messages that have not started within
// kQueuedMessagesStartWithin are dropped (with one warning that counts them); the message being
// handled and the handler's own release are waited for, as they are bounded by the calls they
// make; past kWholeWaitAtMost the thread is left to finish alone (with a warning), never waited
// for forever.
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace quorvel::webkit {

/// The name under which pages post their messages ("window.webkit.messageHandlers.<name>"),
/// and which the handler is told each message came by.
inline constexpr const char* kMessageName = "QuorvelSDKMsg";

class MessageThread {
public:
    static constexpr std::chrono::milliseconds kQueuedMessagesStartWithin{5000};
    static constexpr std::chrono::milliseconds kWholeWaitAtMost{60000};

    /// Starts the thread; throws when no thread can be made.
    explicit MessageThread(std::shared_ptr<QuorvelAppSDKJSHandler> handler);
    /// finish() without running anything while it waits, when it has not been called.
    ~MessageThread();
    MessageThread(const MessageThread&) = delete;
    MessageThread& operator=(const MessageThread&) = delete;

    /// Queues a message for the handler; the page's reply object is released on the thread once
    /// the message has been handled. False (and nothing queued) once the handler is let go of.
    bool post(Value body, std::shared_ptr<QuorvelWebView> page);

    /// Refuses later messages; the thread lets go of the handler after those already queued.
    /// Does not wait.
    void releaseHandler();

    /// releaseHandler(), then waits for the thread to end, within the bounds above. `service`,
    /// when given, is called between checks (the GTK main thread runs its main context there,
    /// so that a handler waiting for that thread can go on) and says whether it did anything.
    /// Returns the number of messages dropped unhandled.
    size_t finish(const std::function<bool()>& service = {});

private:
    struct State;
    /// The thread: the queued messages in order, then the handler's release.
    static void run(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace quorvel::webkit
