// ID3 tags as a stream delivers them: validated, loaded and compared with the tag before
// them, under each session type and timer.
#include "processing/QvlID3Tag.h"

#include "FuzzSupport.h"

#include <memory>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::prepareProcess();
    if (size == 0) return 0;
    // The first byte picks the settings, the rest is one or two tags (split at a line feed).
    const uint8_t settings = data[0];
    const std::string input = fuzzing::inputText(data + 1, size - 1);
    static const char* timers[] = {"zub_pcoffset", "zub_fdoffset", "zub_cmsoffset", ""};
    const unsigned sessionType = settings % 5;
    const std::string timer = timers[(settings >> 3) % 4];
    auto tag = std::make_shared<QvlID3Tag>(300, 60, 30, std::nullopt, std::nullopt, (settings >> 5) & 1, sessionType,
                                           false, 2, 90, timer.empty() ? std::nullopt : std::optional<std::string>(timer),
                                           0, 0, 0, std::weak_ptr<QvlLogger>(), std::weak_ptr<QvlViewPatternDelegate>());
    const size_t split = input.find('\n');
    for (const std::string& candidate : {input.substr(0, split), split == std::string::npos ? input : input.substr(split + 1)}) {
        if (auto valid = tag->validateId3Tag(candidate)) {
            tag->isNewSessionNeededForID3Tag(*valid, settings & 0x80);
            tag->isSessionCidChangedForTimer(timer, *valid);
            tag->loadID3Tag(*valid, true);
            tag->addOffset(static_cast<int64_t>(settings) * 7, 10, 1700000000.0);
        }
    }
    return 0;
}
