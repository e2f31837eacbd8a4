#pragma once
// The process-wide registry of public instances and their app-launch processors, which
// chooses the master app id. Only the operations the engine and the public class call exist
// so far; they record nothing yet.
#include <memory>

namespace quorvel {

class QuorvelKestro;

class QvlAppLaunchDataProcessManager {
public:
    static std::shared_ptr<QvlAppLaunchDataProcessManager> sharedInstance();
    virtual ~QvlAppLaunchDataProcessManager() = default;

    /// A new public instance; its slot is undecided until its processors are built.
    virtual void addSdkInstance(const std::shared_ptr<QuorvelKestro>& instance) {}
    /// The instance's processors include no app-launch processor.
    virtual void removeLProcessForInstance(const std::shared_ptr<QuorvelKestro>& instance) {}
    /// The instance could not obtain its configuration: its slot is undecided again.
    virtual void undefineLProcessForInstance(const std::shared_ptr<QuorvelKestro>& instance) {}

protected:
    QvlAppLaunchDataProcessManager() = default;
};

} // namespace quorvel
