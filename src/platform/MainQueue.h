#pragma once
// The library's stand-in for the application's main thread: one tagged serial queue.
// Status callbacks to the host and web-view work run there.
#include "platform/SerialQueue.h"

#include <memory>

namespace quorvel {

class MainQueue {
public:
    static std::shared_ptr<SerialQueue> queue();
    static bool isMainThread();
    /// Waits until everything queued on the main queue so far has run (tests).
    static void drain();
};

} // namespace quorvel
