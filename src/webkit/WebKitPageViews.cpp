#include "WebKitPageViews.h"

#include "WebKitMainThread.h"
#include "WebKitMessageThread.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <utility>

namespace quorvel::webkit {

std::string pageViewSearchScript(const std::string& messageName) {
    // Run in the view's main frame. A frame of another origin cannot be read (its own frames
    // can, when they are of this one); each document the delivery script started has its key
    // on its handlers' prototype, where the page cannot change it.
    return R"JS((function () {
  var found = [0];
  var search = function (frame) {
    try {
      var handlers = frame.webkit && frame.webkit.messageHandlers;
      var handler = handlers && handlers[')JS" + messageName + R"JS('];
      var key = handler && handler.kestroDocument;
      if (typeof key === 'string') found.push(key);
    } catch (e) {
      found[0] += 1;
    }
    var count = 0;
    try { count = frame.frames.length; } catch (e) {}
    for (var i = 0; i < count; ++i) {
      var child = null;
      try { child = frame.frames[i]; } catch (e) {}
      if (child) search(child);
    }
  };
  search(window);
  return found;
})())JS";
}

namespace {

/// What a signal handler or the emission hook of the views is given.
struct HookData {
    std::weak_ptr<PageViews> views;
    uint64_t view = 0;
};

void freeHookData(gpointer data, GClosure*) { delete static_cast<HookData*>(data); }

} // namespace

struct PageViews::Watched {
    uint64_t id = 0;
    WebKitWebView* view = nullptr;   // valid until its "destroy", when the entry goes
    gulong destroyHandler = 0;
    gulong terminatedHandler = 0;
};

struct PageViews::Search {
    bool afterLoss = false;
    std::vector<std::string> candidates;   // the documents not yet placed when it started
    std::set<std::string> alive;           // the keys found in views that live
    size_t waiting = 0;
    bool whole = true;                     // no frame was left unsearched
    bool failed = false;                   // a view could not be searched at all
};

std::shared_ptr<PageViews> PageViews::create() { return std::shared_ptr<PageViews>(new PageViews()); }

PageViews::~PageViews() { stop(); }

void PageViews::start(WebKitUserContentManager* manager, WebKitWebView* attached) {
    if (stopped_ || manager_) return;
    manager_ = manager;
    watch(attached);
    // A popup, or a view the host makes with the manager later, is first seen loading a page:
    // before that page's documents can post.
    loadSignal_ = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
    if (loadSignal_ == 0) return;
    loadHook_ = g_signal_add_emission_hook(
        loadSignal_, 0,
        [](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
            try {
                if (count == 0 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
                auto* view = static_cast<WebKitWebView*>(g_value_get_object(&values[0]));
                auto views = static_cast<std::weak_ptr<PageViews>*>(data)->lock();
                if (views && view && WEBKIT_IS_WEB_VIEW(view) && !views->stopped_ &&
                    webkit_web_view_get_user_content_manager(view) == views->manager_)
                    views->watch(view);
            } catch (...) {
                // Nothing may leave a GLib callback; the view goes unwatched.
            }
            return TRUE;
        },
        new std::weak_ptr<PageViews>(weak_from_this()), [](gpointer data) { delete static_cast<std::weak_ptr<PageViews>*>(data); });
}

void PageViews::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (loadHook_ != 0) g_signal_remove_emission_hook(loadSignal_, loadHook_);
    loadHook_ = 0;
    for (const auto& watched : watched_) {
        for (gulong handler : {watched->destroyHandler, watched->terminatedHandler})
            if (handler != 0 && g_signal_handler_is_connected(watched->view, handler)) g_signal_handler_disconnect(watched->view, handler);
    }
    watched_.clear();
    searching_.reset();
    searchAgain_ = searchAgainAfterLoss_ = false;
    manager_ = nullptr;
}

void PageViews::watch(WebKitWebView* view) {
    if (!view) return;
    for (const auto& watched : watched_)
        if (watched->view == view) return;
    auto watched = std::make_unique<Watched>();
    watched->id = ++lastView_;
    watched->view = view;
    watched->destroyHandler = g_signal_connect_data(
        view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            try {
                auto* hook = static_cast<HookData*>(data);
                if (auto views = hook->views.lock()) views->lost(hook->view, true);
            } catch (...) {
                // Nothing may leave a GLib callback.
            }
        }),
        new HookData{weak_from_this(), watched->id}, freeHookData, GConnectFlags(0));
    watched->terminatedHandler = g_signal_connect_data(
        view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
            try {
                auto* hook = static_cast<HookData*>(data);
                if (auto views = hook->views.lock()) views->lost(hook->view, false);
            } catch (...) {
                // Nothing may leave a GLib callback.
            }
        }),
        new HookData{weak_from_this(), watched->id}, freeHookData, GConnectFlags(0));
    watched_.push_back(std::move(watched));
}

bool PageViews::lives(uint64_t view) const {
    return std::any_of(watched_.begin(), watched_.end(), [view](const auto& watched) { return watched->id == view; });
}

void PageViews::lost(uint64_t view, bool destroyed) {
    if (stopped_) return;
    if (destroyed) {
        // Its handlers go with it.
        watched_.erase(std::remove_if(watched_.begin(), watched_.end(), [view](const auto& watched) { return watched->id == view; }),
                       watched_.end());
    }
    documents_.viewGone(view);
    // Documents not yet found anywhere may have been in it: they are looked for in the others.
    if (!documents_.unplaced().empty()) search(true);
}

void PageViews::heardFrom(PageDocument& document) {
    if (stopped_ || document.view != 0 || document.searched) return;
    document.searched = true;
    search(false);
}

void PageViews::search(bool afterLoss) {
    if (stopped_) return;
    if (searching_) {
        // The search under way may have started before the document posted, or before the
        // loss: one more follows it.
        searchAgain_ = true;
        searchAgainAfterLoss_ = searchAgainAfterLoss_ || afterLoss;
        return;
    }
    beginSearch(afterLoss);
}

void PageViews::beginSearch(bool afterLoss) {
    auto search = std::make_shared<Search>();
    search->afterLoss = afterLoss;
    search->candidates = documents_.unplaced();
    searching_ = search;
    // One count for this call: a view's answer may come before every view has been asked.
    search->waiting = watched_.size() + 1;
    const std::string script = pageViewSearchScript(kMessageName);
    struct Asked {
        std::weak_ptr<PageViews> views;
        std::shared_ptr<Search> search;
        uint64_t view;
    };
    for (const auto& watched : watched_) {
        webkit_web_view_evaluate_javascript(
            watched->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                try {
                    const Value answer = value ? valueOf(value) : Value();
                    if (auto views = asked->views.lock()) views->found(asked->search, asked->view, answer, error != nullptr);
                } catch (...) {
                    // Nothing may leave a GLib callback; the search ends unfinished.
                }
                if (value) g_object_unref(value);
                if (error) g_error_free(error);
            },
            new Asked{weak_from_this(), search, watched->id});
    }
    if (--search->waiting == 0) finish(search);
}

void PageViews::found(const std::shared_ptr<Search>& search, uint64_t view, const Value& answer, bool failed) {
    if (stopped_ || search != searching_) return;
    if (failed || !answer.is_array() || answer.empty() || !answer[0].is_number_unsigned()) {
        search->failed = true;
    } else {
        if (answer[0].get<uint64_t>() != 0) search->whole = false;
        std::vector<std::string> keys;
        for (size_t i = 1; i < answer.size(); ++i)
            if (answer[i].is_string()) keys.push_back(answer[i].get<std::string>());
        documents_.placed(keys, view);
        if (lives(view)) search->alive.insert(keys.begin(), keys.end());
        else documents_.viewGone(view);   // it went while it was searched, and they with it
    }
    if (--search->waiting == 0) finish(search);
}

void PageViews::finish(const std::shared_ptr<Search>& search) {
    searching_.reset();
    // Only a search of every view that lives, each one whole, says that a document is nowhere.
    if (search->afterLoss && !search->failed && search->whole) documents_.goneUnless(search->candidates, search->alive);
    if (searchAgain_) {
        const bool afterLoss = searchAgainAfterLoss_;
        searchAgain_ = searchAgainAfterLoss_ = false;
        beginSearch(afterLoss);
    }
}

} // namespace quorvel::webkit
