#pragma once
// The library's stand-in for the application's main thread: one tagged serial queue.
// Status callbacks to the host and web-view work run there. By default it runs on the
// library's own threads; a host with its own main loop (GTK, Qt) hands it an executor, and
// the queue's work then runs on that loop's thread.
#include "platform/SerialQueue.h"

#include <memory>

namespace quorvel {

class MainQueue {
public:
    static std::shared_ptr<SerialQueue> queue();
    /// True inside the main queue's work, and on the host's main thread once the host has
    /// set an executor (from that thread).
    static bool isMainThread();
    /// Waits until everything queued on the main queue so far has run (tests).
    static void drain();
    /// Hands the main queue's work to the host's executor; the calling thread is taken as
    /// the host's main thread. Null returns the work to the library's own threads.
    static void setExecutor(SerialQueue::Runner executor);
};

} // namespace quorvel
