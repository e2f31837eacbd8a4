#pragma once
// The ad processor of the kjmvideo product (the "streamduration" tag), a member of the
// video-and-ad composition. It keeps its own ad view pattern, stores an ad ping from it at
// every accepted ad position and at once on stop, end and shutdown, and answers the template
// variables of its pings that end in "_ad" (from the ping being built) and "_content" (from
// the content processor, found through the composition).
//
// Threads: every operation runs on the queue the processor receives its calls on (the
// composition's).
#include "processing/QvlAdItemIdentity.h"
#include "processing/QvlBaseDataProcessor.h"
#include "processing/QvlViewPattern.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QvlComposerDelegate;
class QvlKJMVideoDataProcess;

class QvlKJMAdDataProcess : public QvlBaseDataProcessor {
public:
    /// The most pending ad pings one preparation hands out.
    static constexpr int kMaxPingsPerPreparation = 100;

    /// initWithWorker:withPid:. Null without an engine or without tag settings for `pid`.
    static std::shared_ptr<QvlKJMAdDataProcess> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);

    QvlComposedMemberKind composedMemberKind() const override { return QvlComposedMemberKind::Ad; }

    // --- the processor interface -----------------------------------------------------------
    void processStartWithArrivalTime(const Value& playInfo, double arrivalTime) override;
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                  double arrivalTime) override;
    void processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) override;
    void processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) override;
    void processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) override;
    void processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool forceUpload) override;
    void processID3WithKxbmGuidAndArrivalTime(const std::string&, const std::string&, double) override {}

    // --- overrides ------------------------------------------------------------------------------
    std::optional<std::string> viewabilityType() const override { return std::string("kjmAd"); }
    Value additionalViewabilityParameters() const override { return tickOffsetViewabilityParameters(); }
    /// Content metadata passes; static pages are refused; ads follow the base rule.
    bool validateInputMetadata(const Value& metadata, uint32_t contentType);
    std::optional<std::string> urlParserValueForMissedKey(QvlUrlParser& parser, const std::string& key) override;
    /// Hands out up to 100 pending ad pings and stores them; true when at least one reached
    /// ping creation.
    bool preparePingToSend(double arrivalTime, bool immediately) override;
    /// With an ad item seen since the last ping, the ad pattern's force mode is on for the flush.
    void flushPendingWithArrivalTime(double arrivalTime, bool immediately);

    // --- own operations -----------------------------------------------------------------------
    /// A new ad station: the ad pattern restarts its session.
    void setStationId(const std::string& stationId);
    std::shared_ptr<QvlViewPattern> instantiateViewPattern();
    std::shared_ptr<QvlMappingDictionary> configureInputCmsMappingDictionary(const Value& dictionary);
    /// urlParser:valueForMissedKey: for `parser`, which may be none (a question asked outside
    /// any ping): answered only for the parser of the ping being stored, or with none while
    /// no ping is stored.
    std::optional<std::string> valueForMissedKey(QvlUrlParser* parser, const std::string& key);

    // --- fields ---------------------------------------------------------------------------
    /// Made on first read, with this processor as its delegate.
    const std::shared_ptr<QvlViewPattern>& adViewPattern();
    bool adCredit() const { return adCredit_; }
    bool adItemCredit() const { return adItemCredit_; }
    bool adIsPlaying() const { return adIsPlaying_; }
    std::shared_ptr<QvlKJMVideoDataProcess> contentDelegate() const { return contentDelegate_.lock(); }
    std::shared_ptr<QvlComposerDelegate> composerDelegate() const { return composerDelegate_.lock(); }
    void setComposerDelegate(std::weak_ptr<QvlComposerDelegate> v) { composerDelegate_ = std::move(v); }
    uint64_t content() const { return content_; }
    const std::optional<std::string>& prevAdAssetId() const { return prevAdItem_.assetId; }
    const std::optional<std::string>& prevAdIndex() const { return prevAdItem_.index; }
    const std::optional<std::string>& prevAdStopCounter() const { return prevAdItem_.stopCounter; }

protected:
    QvlKJMAdDataProcess() = default;
    bool initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) override;

private:
    std::shared_ptr<QvlViewPattern> adViewPattern_;
    bool adCredit_ = false;
    bool adItemCredit_ = false;
    bool adIsPlaying_ = false;
    std::weak_ptr<QvlKJMVideoDataProcess> contentDelegate_;
    std::weak_ptr<QvlComposerDelegate> composerDelegate_;
    uint64_t content_ = kContentTypeContent;
    QvlAdItemIdentity prevAdItem_;
};

} // namespace quorvel
