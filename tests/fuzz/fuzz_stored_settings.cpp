// Files an earlier run (or anyone else) left behind: the user-defaults file, the keychain item
// file, and the settings text inside a well-formed keychain item, read and rewritten.
#include "foundation/QvlKeychainStorage.h"
#include "platform/FileSystem.h"
#include "platform/Keychain.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include "FuzzSupport.h"

using namespace quorvel;

// Picks, by the first input byte modulo 3, which stored file the rest of the input becomes: 0
// writes the user-defaults file, then reads one key and sets another and returns; 1 writes the
// keychain item file as is; 2 wraps the text as the value data of a well-formed item under
// kQvlKeychainIdentifier. A first byte of 7 gives 7 % 3 = 1, the raw item file. In both keychain
// cases a new QvlKeychainStorage then reads the opt-out and the keychain and calls setTsvFlag. An
// empty input is skipped, as it has no selector byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::prepareProcess();
    if (size == 0) return 0;
    const std::string content = fuzzing::inputText(data + 1, size - 1);
    const std::string item = Keychain::itemPath(kQvlKeychainIdentifier);
    switch (data[0] % 3) {
    case 0: {
        const std::string path = UserDefaults::filePath();
        fs::createDirectories(path.substr(0, path.find_last_of('/')));
        fs::writeFileAtomically(path, content);
        UserDefaults::objectForKey("kAppIdsUsedInApplicationKey");
        UserDefaults::setObjectForKey("QuorvelKestroDataProcessingRequired-fuzz", true);
        return 0;
    }
    case 1:
        fs::createDirectories(Keychain::directory());
        fs::writeFileAtomically(item, content);
        break;
    default:
        fs::createDirectories(Keychain::directory());
        fs::writeFileAtomically(item, text::dumpJson(Value{{Keychain::kGeneric, kQvlKeychainIdentifier},
                                                           {Keychain::kValueData, content}}));
        break;
    }
    auto storage = QvlKeychainStorage::create();
    storage->userOptOut();
    storage->readKeychain();
    storage->setTsvFlag(std::string("7"));
    return 0;
}
