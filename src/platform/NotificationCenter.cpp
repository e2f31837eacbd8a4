/*
 * Keeps observers as shared entries in one list under a mutex. Post copies out the matching
 * entries and marks each as running on this thread, then calls them with no lock held. Remove
 * takes an entry out, marks it removed and waits until no other thread still runs it. A token owns
 * an entry's id and removes it when reset or destroyed, so ids start at 1 and 0 marks an empty
 * token.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

namespace quorvel {

ObserverToken::~ObserverToken() { reset(); }

// The source is zeroed so that only one token ever removes the observer.
ObserverToken::ObserverToken(ObserverToken&& other) noexcept : id_(other.id_) { other.id_ = 0; }

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
    // Self-assignment must not reset, or the observer would be removed while this token still
    // names it.
    if (this != &other) {
        reset();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void ObserverToken::reset() {
    if (id_ != 0) {
        NotificationCenter::shared().remove(id_);
        id_ = 0;
    }
}

NotificationCenter& NotificationCenter::shared() {
    // Never destroyed: tokens may be released while static destructors run.
    static auto* center = new NotificationCenter();
    return *center;
}

// The id is taken under the lock, so concurrent adds never share one.
ObserverToken NotificationCenter::addObserver(const std::string& name, const void* sender, Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = std::make_shared<Entry>();
    entry->id = nextId_++;
    entry->name = name;
    entry->sender = sender;
    entry->callback = std::make_shared<Callback>(std::move(callback));
    entries_.push_back(entry);
    return ObserverToken(entry->id);
}

size_t NotificationCenter::post(const std::string& name, const void* sender, nlohmann::json userInfo) {
    Notification note{name, sender, std::move(userInfo)};
    std::vector<std::shared_ptr<Entry>> targets;
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : entries_) {
            if (entry->removed || entry->name != name) continue;
            if (entry->sender && entry->sender != sender) continue;
            // Counting the run before the lock is released keeps a concurrent remove waiting until
            // this delivery ends.
            ++entry->running;
            entry->runningOn.push_back(self);
            targets.push_back(entry);
        }
    }
    size_t delivered = 0;
    for (auto& entry : targets) {
        bool removed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An observer removed after the snapshot, even by an earlier callback of this same
            // post, is skipped and not counted in the result.
            removed = entry->removed;
        }
        if (!removed) {
            ++delivered;
            try {
                (*entry->callback)(note);
            } catch (...) {
                // An observer's failure must not reach the poster.
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --entry->running;
            auto it = std::find(entry->runningOn.begin(), entry->runningOn.end(), self);
            if (it != entry->runningOn.end()) entry->runningOn.erase(it);
        }
        idle_.notify_all();
    }
    return delivered;
}

void NotificationCenter::remove(uint64_t id) {
    std::shared_ptr<Entry> entry;
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e->id == id; });
    // An unknown or already removed id returns at once, so resetting a token twice does nothing
    // more.
    if (it == entries_.end()) return;
    entry = *it;
    entries_.erase(it);
    entry->removed = true;
    const auto self = std::this_thread::get_id();
    // Wait for callbacks running on other threads; a callback removing itself (or one
    // nested on this thread) cannot be waited for.
    idle_.wait(lock, [&] {
        const long mine = std::count(entry->runningOn.begin(), entry->runningOn.end(), self);
        return entry->running - mine == 0;
    });
    // `lock` is released before `entry`, so the callback's captures are freed unlocked.
}

} // namespace quorvel
