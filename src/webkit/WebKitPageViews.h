#pragma once
// The web views that show the pages of the attachment's user content manager, and the view
// each document that posts to the handler shows in.
//
// WebKit does not say which view a message comes from, and a page that goes with its view (the
// host destroys the view, closes a popup the page opened, or the view's web process ends) never
// tells the attachment that it was hidden: the notice its delivery script posts as the page
// closes finds no page in the host process and is dropped. Its replies would wait for the
// page's word until the attachment's release. So the views are watched: the attached view, and
// every view of the manager that loads a page (a popup, a second view made with the manager).
// When a document first posts, each view is searched for it (a script run in the view reads the
// keys of its frames' documents); when a view goes, the documents found in it go with it, and
// the replies to what they asked are dropped. A document no view was found holding by then (the
// view went before the search came back) is searched for again among the views that are left,
// and has gone when none of them holds it and each could be searched whole: a frame of another
// origin cannot be, and while one is shown anywhere a document not found stays waiting as
// before, never dropped on a guess.
//
// Used on the GTK main thread only.
#include "WebKitMessageReply.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvel::webkit {

/// The script that, run in a view, lists the documents of its frames: an array whose first
/// entry is the number of frames that could not be searched (another origin's), followed by the
/// keys of the documents that were found.
std::string pageViewSearchScript(const std::string& messageName);

class PageViews : public std::enable_shared_from_this<PageViews> {
public:
    static std::shared_ptr<PageViews> create();
    ~PageViews();
    PageViews(const PageViews&) = delete;
    PageViews& operator=(const PageViews&) = delete;

    /// Watches `attached` and, from now on, every view of `manager` that loads a page.
    void start(WebKitUserContentManager* manager, WebKitWebView* attached);
    /// Stops watching the views (also done by the destructor, which must then run on the GTK
    /// main thread). The documents stay.
    void stop();

    /// The documents that post, and the replies on their way to them.
    PageDocuments& documents() { return documents_; }

    /// A document has posted: the first time, the views are searched for it.
    void heardFrom(PageDocument& document);

private:
    struct Watched;
    struct Search;

    PageViews() = default;
    void watch(WebKitWebView* view);
    /// The view has gone (destroyed, or its web process ended): its documents with it.
    void lost(uint64_t view, bool destroyed);
    /// Searches the views that live now; `afterLoss`: a view has gone, and the documents found
    /// in none of the others have gone too when every one of them could be searched whole.
    void search(bool afterLoss);
    void beginSearch(bool afterLoss);
    void found(const std::shared_ptr<Search>& search, uint64_t view, const Value& result, bool failed);
    void finish(const std::shared_ptr<Search>& search);
    bool lives(uint64_t view) const;

    PageDocuments documents_;
    WebKitUserContentManager* manager_ = nullptr;   // compared, never used: not referenced
    unsigned long loadHook_ = 0;
    unsigned loadSignal_ = 0;
    std::vector<std::unique_ptr<Watched>> watched_;
    uint64_t lastView_ = 0;
    std::shared_ptr<Search> searching_;
    bool searchAgain_ = false;
    bool searchAgainAfterLoss_ = false;
    bool stopped_ = false;
};

} // namespace quorvel::webkit
