// The configuration document as the server sends it, parsed by the configuration manager of
// an engine stand-in (global variables, keychain settings, tag table). Each input starts from
// the state before any document: a document leaves its keys in the global variables and its
// settings in the keychain, and a run that kept them would spend its time copying what every
// earlier input left behind, and would judge each input by the ones before it.
#include "configuration/QvlConfigManager.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "platform/Keychain.h"

#include "FakeEngine.h"
#include "FuzzSupport.h"

#include <memory>

using namespace quorvel;

namespace {

class IgnoringDelegate : public QvlConfigManagerDelegate {
public:
    void obtainConfigCompletedWithResult(bool) override {}
};

struct Engine {
    Engine() {
        parts.workerThread = true;
        parts.configQueue = true;
        parts.statusManager = true;
        parts.keychain = true;
        parts.globals = {{"zub_appid", "PB1C2D3E4-F5A6-0718-293A-4B5C6D7E8F90"}, {"zub_bldv", "7.2.0"},
                         {"zub_prefprotocol", "https"}, {"sfcode", "uk"}};
        parts.appInfo = Value{{"appid", "PB1C2D3E4-F5A6-0718-293A-4B5C6D7E8F90"}, {"sfcode", "uk"}};
        worker = testing::FakeEngine::create(parts);
        delegate = std::make_shared<IgnoringDelegate>();
        manager = QvlConfigManager::create(worker, delegate);
    }

    /// The engine as it was made: its first global variables, no stored settings, no tags.
    /// The threads and the manager (which reads these parts through the engine) stay.
    void reset() {
        auto globals = QvlGlobalsStorage::create(worker->reporter_);
        for (auto it = parts.globals.begin(); it != parts.globals.end(); ++it) globals->setObjectForKey(it.value(), it.key());
        worker->globals_ = std::move(globals);
        worker->keychain_.reset();
        Keychain::remove(kQvlKeychainIdentifier);
        worker->keychain_ = QvlKeychainStorage::create(worker->reporter_);
        manager->setConfigDefault();
        manager->setTagsArray(Value::array());
        // The stand-in remembers what it is told: forget it, so a long run does not grow.
        worker->logger_->clear();
        worker->reporter_->clear();
    }

    testing::FakeEngineParts parts;
    std::shared_ptr<testing::FakeEngine> worker;
    std::shared_ptr<IgnoringDelegate> delegate;
    std::shared_ptr<QvlConfigManager> manager;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::prepareProcess();
    static Engine* engine = new Engine();   // lives for the process: its threads serve every input
    if (!engine->manager) return 0;
    engine->reset();
    engine->manager->parseConfigFile(fuzzing::inputText(data, size), 0);
    for (size_t i = 0; i < 3; ++i) engine->manager->tagInfoForProcessorWithIndex(i);
    return 0;
}
