#pragma once
// Registration of the figures, in the order of the results table. Each registers its
// benchmarks with sizes chosen after the command line is read (tiny in the smoke run).

#include <string>

namespace quorvel::bench {

void registerDispatchFigure();   // 1: caller-thread cost of playheadPosition
void registerPipelineFigure();   // 2: playheads per second to stored pings, 1/3/10 processors
void registerStoreFigure();      // 3: ping store operations
void registerUploadFigure();     // 4: uploader against a plain libcurl loop, backlogs
void registerTemplateFigure();   // 5: URL template expansion
void registerFootprintFigure();  // 6: memory per instance, library size
void registerIdleFigure();       // 7: context switches of an idle instance
void registerPlaybackFigure();   // 8: CPU per hour of playback, simulated and in real time (child processes)
void registerThreadsFigure();    // 9: peak threads with 1 and 64 instances playing at once
void registerReleaseFigure();    // 10: the release after a burst of calls, recorded or taken directly
void registerCreationFigure();   // 11: creation while releases wait for their uploads

/// Figure 8's real-time rounds: seconds of playback measured per round and rounds (0 keeps the
/// default, 3 rounds of 180 s). Before the figures are registered.
void setRealTimePlayback(int seconds, int rounds);

/// The child process of the playback figure (`--kestro_playback_child=...`): never returns.
int runPlaybackChild(const std::string& spec);

/// Figure 6's fresh process: makes the first instance, prints what it added, returns the exit status.
int runFirstInstanceProbe();

inline void registerAllFigures() {
    registerDispatchFigure();
    registerPipelineFigure();
    registerStoreFigure();
    registerUploadFigure();
    registerTemplateFigure();
    registerFootprintFigure();
    registerIdleFigure();
    registerPlaybackFigure();
    registerThreadsFigure();
    registerReleaseFigure();
    registerCreationFigure();
}

} // namespace quorvel::bench
