#pragma once
// Talks to one JavaScript object of a page in the holder's web view: loads the page and
// builds the call scripts. Subclasses name the page object.
#include "quorvel/QuorvelPlatform.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QvlLogger;
class QvlErrorReporter;
class QvlWebViewHolder;

class QvlJSBridge : public std::enable_shared_from_this<QvlJSBridge> {
public:
    using LoadCompletion = std::function<void(bool success)>;

    static std::shared_ptr<QvlJSBridge> create(std::shared_ptr<QvlWebViewHolder> webViewHolder,
                                               std::weak_ptr<QvlLogger> logger,
                                               std::weak_ptr<QvlErrorReporter> errorReporter);
    virtual ~QvlJSBridge();

    /// The page object's name; the base has none (empty text).
    virtual std::string name() const;

    /// Loads the page; completes with NO for an empty page, a missing holder, a failed or
    /// refused load, or when the bridge is gone by then.
    void prepareEnvironmentWithHTMLPage(const std::string& html, LoadCompletion completion);
    /// "if (<name> !== undefined) {<name>.<function>(<argument>);}"; nullopt without a function.
    std::optional<std::string> commandWithArgument(const std::optional<std::string>& argument,
                                                   const std::string& functionName) const;
    /// The elements of an array as script arguments, joined with ",".
    std::string prepareArguments(const Value& arguments) const;
    /// A text as a quoted script literal, anything else as its JSON-like description.
    std::string prepareArgument(const Value& argument) const;

    std::shared_ptr<QvlWebViewHolder> webViewHolder() const { return webViewHolder_; }

protected:
    QvlJSBridge(std::shared_ptr<QvlWebViewHolder> webViewHolder, std::weak_ptr<QvlLogger> logger,
                std::weak_ptr<QvlErrorReporter> errorReporter);
    void log(unsigned level, const std::string& message) const;

    std::weak_ptr<QvlLogger> logger_;
    std::weak_ptr<QvlErrorReporter> errorReporter_;
    std::shared_ptr<QvlWebViewHolder> webViewHolder_;
};

} // namespace quorvel
