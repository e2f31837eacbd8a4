#pragma once
// The gate an engine's work passes before it reaches the network or starts more work: an
// upload pass, an error upload, a paced pending step, the handling of the device user agent,
// every HTTP request of the engine's clients. The shutdown closes it as it begins: from then on
// no such work starts, and the shutdown waits (within its bound) for the work already inside,
// so that once a release returns nothing of the instance still sends or runs, and the host may
// exit at once (its exit handlers tear down the TLS library a transfer would still use).
//
// A pass is held for the work's whole duration; a refused pass means: do nothing. Parts made
// without an engine (tests of a part alone) have no gate: every pass is granted.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvel {

class QvlWorkGate {
public:
    /// Held while the work runs, on the thread that asked for it; false when the gate was
    /// closed (the work must not run).
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&& other) noexcept;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();
        explicit operator bool() const { return granted_; }
        /// Lets the gate go before the end of the scope.
        void reset();

    private:
        friend class QvlWorkGate;
        std::shared_ptr<QvlWorkGate> gate_;   // null for a pass of no gate
        bool granted_ = false;
    };

    static std::shared_ptr<QvlWorkGate> create();

    /// A pass through `gate`; a null gate grants every pass. `what` names the work (for the
    /// tests' observer).
    static Pass enter(const std::shared_ptr<QvlWorkGate>& gate, const char* what);
    /// True when `gate` is closed (false for a null gate).
    static bool isClosed(const std::shared_ptr<QvlWorkGate>& gate);

    /// No pass is granted from now on.
    void close();
    bool closed() const;
    /// Waits until no pass is held any more, other than those the calling thread holds (a
    /// thread that closes the gate from inside its own work cannot wait for itself), for at
    /// most `seconds`. True when none is held.
    bool waitUntilIdle(double seconds);
    /// Passes held at the moment.
    int held() const;

    /// Tests: called for every pass asked for, granted or not, on the asking thread (null
    /// removes it). Never called under the gate's lock.
    using Observer = std::function<void(const QvlWorkGate* gate, const char* what, bool granted)>;
    static void setObserverForTesting(Observer observer);

private:
    QvlWorkGate() = default;
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;
    int held_ = 0;
};

} // namespace quorvel
