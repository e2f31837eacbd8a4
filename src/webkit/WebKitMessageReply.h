#pragma once
// The page that posted one message, as the page the handler answers into. WebKitGTK does not
// say which view a script message came from, but it hands each message a reply that reaches
// the very page (and frame) that sent it: the handler's answer goes back that way, so a view
// sharing the user content manager never receives another view's replies.
//
// The reply reaches the JavaScript of the document that posted the message even when that
// document no longer shows in its frame (it was reloaded, or the frame went to another page):
// its `window` then stands for the frame's new document, and a reply posted there would land
// in a page that never asked. So each document's delivery script names the document with a
// key of its own and says when it is hidden; a reply whose document has been hidden since it
// asked is dropped here, and the page's own check, made in the same script as the posting,
// drops whatever is still on its way. A document that goes with its view (the view destroyed,
// a popup closed, its web process ended) never gets to say so: the views are watched for that
// (WebKitPageViews.h), and its replies are dropped as well.
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include "WebKitMainThread.h"

#include <glib-object.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;

namespace quorvel::webkit {

/// Installed in every page of the user content manager (and in the attached view's page of the
/// moment): each message to the handler goes out with its document's key, and once the reply
/// arrives the document posts it to its own window as a window message, just as an evaluated
/// `window.postMessage` script would deliver it, if it still shows in its frame and has not
/// been hidden since it asked; then it says whether it did.
std::string replyDeliveryScript(const std::string& messageName);

/// What the completion of a reply says when the page that asked has gone.
inline constexpr const char* kReplyDropped =
    "The page that sent the message has gone (reloaded, navigated away or closed): the reply is dropped";

/// One document (of one frame) that posts messages, as its delivery script names it. Used on
/// the GTK main thread only.
struct PageDocument {
    /// The view it shows in, once a search of the views has found it there (0: not yet known).
    uint64_t view = 0;
    /// The views have been searched for it once already.
    bool searched = false;
    /// It went with its view: nothing it asked is answered any more.
    bool gone = false;
    /// Times the document said it was hidden (left its frame, for good or into the back-forward
    /// cache); a reply to a message it posted before is not delivered.
    uint64_t hidden = 0;
    /// False between its hiding and its showing again (back from the back-forward cache).
    bool shown = true;
    /// False once the attachment no longer hears the page: nothing waits for its word then.
    bool heard = true;
    uint64_t lastReply = 0;
    /// Answered replies whose completion waits for the page to say what became of them.
    std::map<uint64_t, Completion> awaiting;
};

/// The documents that have messages on their way, by key. GTK main thread only.
class PageDocuments {
public:
    /// The document of a message (made when new).
    std::shared_ptr<PageDocument> document(const std::string& key);
    /// The document left its frame: replies to what it asked before are dropped, those waiting
    /// for its word too.
    void hidden(const std::string& key);
    /// The document shows again (back from the back-forward cache): it is answered again.
    void shown(const std::string& key);
    /// The page's word on one reply.
    void outcome(const std::string& key, uint64_t reply, bool delivered);
    /// The page can no longer be heard: replies waiting for its word are completed.
    void stopListening();

    /// The keys of the documents not yet found in a view.
    std::vector<std::string> unplaced() const;
    /// The documents of these keys show in `view`.
    void placed(const std::vector<std::string>& keys, uint64_t view);
    /// The view has gone (destroyed, or its web process ended), and the documents that show in
    /// it with it: what they asked is dropped, those waiting for their word too. A key that
    /// posts again afterwards is a document that lives after all, and starts afresh.
    void viewGone(uint64_t view);
    /// Of `candidates`, the documents still not found in a view and not among `alive` have
    /// gone (a search of every view that lives found them nowhere), as in viewGone().
    void goneUnless(const std::vector<std::string>& candidates, const std::set<std::string>& alive);

private:
    void gone(std::unordered_map<std::string, std::shared_ptr<PageDocument>>::iterator document);

    std::unordered_map<std::string, std::shared_ptr<PageDocument>> documents_;
    bool listening_ = true;
};

/// The reply to one message. WebKit turns the value a reply returns into the page's value in
/// a JavaScript context of its own (one virtual machine, which it replaces after 10 s without
/// use), not in the value's: a text made in any other virtual machine gets registered in
/// WebKit's table of unique strings and is then freed by its own machine's garbage collector
/// without leaving that table, which corrupts WebKit's allocator a few hundred replies later.
/// So the answer is made in WebKit's context: the one the message arrived in, which WebKit
/// has just used and cannot have replaced for some seconds, else the one a script evaluated
/// in the attached view comes back in.
class MessageReply : public QuorvelWebView, public std::enable_shared_from_this<MessageReply> {
public:
    /// WebKit keeps its context at least 10 s after its last use; the message's arrival is one.
    static constexpr std::chrono::milliseconds kMessageContextCurrentFor{5000};

    /// Takes a reference on `reply` and on the context of `body`; `view` (may be null) is asked
    /// for WebKit's context when the answer comes later than kMessageContextCurrentFor.
    /// `document` is the document that posted the message (null for a page without the
    /// delivery script, which is answered with the bare text). Make on the GTK main thread;
    /// usable and releasable on any.
    static std::shared_ptr<MessageReply> create(WebKitScriptMessageReply* reply, JSCValue* body, WebKitWebView* view,
                                                 std::shared_ptr<PageDocument> document = nullptr);
    ~MessageReply() override;

    /// The handler's reply script (`window.postMessage(<text>, '*');`) is run in a bare
    /// JavaScript context of this process, and the text it posts is the reply to the message.
    /// The first script answers; later ones complete with an error. The completion comes once
    /// the page has said that it posted the text to its window, or with kReplyDropped when the
    /// document that asked has gone.
    void evaluateJavaScript(const std::string& script,
                            std::function<void(const Value& result, const std::string& error)> completion) override;

private:
    MessageReply() = default;
    /// The document that asked has been hidden since, or has gone (GTK main thread).
    bool documentGone() const;
    /// Answers with `text` made in `context` (WebKit's own, current one), unless the document
    /// has gone.
    void answerIn(JSCContext* context, const std::string& text, Completion completion);

    // Made, used and released on the GTK main thread only (the weak reference on any).
    WebKitScriptMessageReply* reply_ = nullptr;
    JSCContext* messageContext_ = nullptr;
    std::chrono::steady_clock::time_point received_;
    GWeakRef view_;
    std::shared_ptr<PageDocument> document_;
    uint64_t hiddenAtReceipt_ = 0;
    bool answered_ = false;
};

} // namespace quorvel::webkit
