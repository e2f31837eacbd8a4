#pragma once
// The content processor of the kjmvideo product, a member of the video-and-ad composition.
// It measures content with the default processor's segment pings and adds three things to
// them: the ad time seen within the content (counted by a private ad view pattern that never
// sends pings of its own, and reported on the next content duration ping), the live flag, and
// the player button events of its event processor. It also answers the "_content" template
// variables of the ad processor's pings.
//
// Threads: every operation runs on the queue the processor receives its calls on (the
// composition's); its event processor reports timer pauses on that same queue.
#include "processing/QvlAdItemIdentity.h"
#include "processing/QvlDataProcess.h"
#include "processing/QvlKJMEventDataProcess.h"
#include "processing/QvlViewPattern.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QvlKJMVideoDataProcess : public QvlDataProcess {
public:
    /// Ad time above this (in seconds) within one ad metadata is worth a warning.
    static constexpr int kLongAdSeconds = 300;

    /// initWithWorker:withPid:. Null without an engine or without tag settings for `pid`.
    static std::shared_ptr<QvlKJMVideoDataProcess> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);

    QvlComposedMemberKind composedMemberKind() const override { return QvlComposedMemberKind::Content; }

    // --- the processor interface -----------------------------------------------------------
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                  double arrivalTime) override;
    void processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) override;
    void processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) override;
    void processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) override;
    void processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool forceUpload) override;
    void processMuteChangedWithArrivalTime(bool muted, double arrivalTime) override;

    // --- overrides ------------------------------------------------------------------------------
    /// "kjmVideo" for the interval and streamduration cadences; none otherwise.
    std::optional<std::string> viewabilityType() const override;
    Value additionalViewabilityParameters() const override;
    /// Ad metadata passes; content is checked for the required keys and a numeric length.
    bool validateInputMetadata(const Value& metadata, uint32_t contentType) override;
    /// Adds the ad counters (duration pings only), the live flag and the button events.
    bool createPingForDictionary(const Value& dictionary, double arrivalTime) override;
    std::optional<std::string> urlParserValueForMissedKey(QvlUrlParser& parser, const std::string& key) override;
    void resetMetadataInfo() override;
    void processForwardWithValue(int64_t value, double arrivalTime) override;
    void processRewindWithValue(int64_t value, double arrivalTime) override;
    /// The event processor follows the queue the calls arrive on.
    void setDataProcessQueue(std::shared_ptr<SerialQueue> queue) override;

    // --- own operations -----------------------------------------------------------------------
    /// Hands out the ad pattern's pending pings (never stored) and adds their seconds to
    /// `adDuration`; true when at least one was handed out.
    bool processAdPingImmediately(bool immediately);
    /// A new ad station: the ad pattern restarts its session.
    void setStationId(const std::string& stationId);
    std::shared_ptr<QvlViewPattern> instantiateViewPattern();
    /// The answer to a variable "<name>_content" (from any ping's parser); none for other keys.
    std::optional<std::string> valueForContentKey(const std::string& key);

    // --- fields ---------------------------------------------------------------------------
    bool longAdReported() const { return longAdReported_; }
    bool adItemCredit() const { return adItemCredit_; }
    bool adIsPlaying() const { return adIsPlaying_; }
    const std::optional<std::string>& contentLive() const { return contentLive_; }
    /// Made on first read.
    const std::shared_ptr<QvlViewPattern>& adViewPattern();
    const std::shared_ptr<QvlKJMEventDataProcess>& eventDataProcessor() const { return eventDataProcessor_; }
    const std::optional<std::string>& lastContentAssetId() const { return lastContentAssetId_; }
    int64_t adCount() const { return adCount_; }
    int64_t adDuration() const { return adDuration_; }
    const std::optional<std::string>& prevAdAssetId() const { return prevAdItem_.assetId; }
    const std::optional<std::string>& prevAdIndex() const { return prevAdItem_.index; }
    const std::optional<std::string>& prevAdStopCounter() const { return prevAdItem_.stopCounter; }
    const Value& contentMetadata() const { return contentMetadata_; }

protected:
    QvlKJMVideoDataProcess() = default;
    bool initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) override;

private:
    /// Nothing of the current content was seen: no ad item, no content second, no content playhead.
    bool nothingSeen() const;
    void setContentForceMode(bool on);

    bool longAdReported_ = false;
    bool adItemCredit_ = false;
    bool adIsPlaying_ = false;
    std::optional<std::string> contentLive_;
    std::shared_ptr<QvlViewPattern> adViewPattern_;
    std::shared_ptr<QvlKJMEventDataProcess> eventDataProcessor_;
    std::optional<std::string> lastContentAssetId_;
    int64_t adCount_ = 0;
    int64_t adDuration_ = 0;
    QvlAdItemIdentity prevAdItem_;
    Value contentMetadata_ = Value::object();
};

} // namespace quorvel
