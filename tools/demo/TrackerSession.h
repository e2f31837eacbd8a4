#pragma once
// The demo's second, shorter session, driven through QuorvelEventTracker: the host hands over
// one event dictionary per player event and the tracker makes the measurement calls.
#include "DemoReport.h"

#include "quorvel/QuorvelKestro.h"

#include <functional>
#include <memory>
#include <string>

namespace kestro_demo {

struct TrackerSessionFacts {
    bool created = false;
    bool configured = false;
    bool uploaded = false;   // the ping store was empty again before the tracker went
    int events = 0;
    double wallSeconds = 0;
};

/// Creates a tracker for `appInfo` (its status reports go to `display`), waits for its
/// configuration and until `nothingRecorded` holds (calls recorded before the configuration are
/// replayed at a slow pace, and new calls would queue behind them), plays the session, waits
/// until `storeEmpty` holds and lets the tracker go.
TrackerSessionFacts runTrackerSession(const nlohmann::json& appInfo,
                                      const std::shared_ptr<quorvel::QuorvelKestroDelegate>& display, Terminal& terminal,
                                      double configurationWait, double uploadWait,
                                      const std::function<bool()>& nothingRecorded,
                                      const std::function<bool()>& storeEmpty);

} // namespace kestro_demo
