#pragma once
// The device keychain's generic-password items, as a Linux stand-in: one item per generic
// attribute, kept as a JSON object file (mode 0600) under <Library>/Keychain/. Every
// operation runs under one process-wide lock and an advisory file lock, so neither two
// threads nor two processes interleave; a caller holds `Keychain::ScopedLock` around a
// read-modify-write to make it atomic as a whole (the lock is re-entrant on its thread).
// An item file larger than bounds::kMaxSettingsFileBytes is damaged (removed, with a log
// line); an add or update that would make it larger fails.
#include <nlohmann/json.hpp>

#include <string>

namespace quorvel {

class Keychain {
public:
    enum class Status {
        Success,
        ItemNotFound,
        DuplicateItem,
        Failure,   // bad parameters or the file system refused
    };

    // Attribute keys of an item (the values are texts unless noted).
    static constexpr const char* kClass = "class";
    static constexpr const char* kClassGenericPassword = "genp";
    static constexpr const char* kGeneric = "generic";
    static constexpr const char* kLabel = "label";
    static constexpr const char* kDescription = "description";
    static constexpr const char* kAccount = "account";
    static constexpr const char* kService = "service";
    static constexpr const char* kComment = "comment";
    /// The item's value data (bytes, held as a UTF-8 text).
    static constexpr const char* kValueData = "valueData";

    /// The attributes of the item with that generic attribute, without its value data.
    /// A missing, unreadable or malformed item file counts as no item.
    static Status copyAttributes(const std::string& generic, nlohmann::json& attributes);
    /// The value data of that item.
    static Status copyData(const std::string& generic, std::string& data);
    /// Adds an item; `item` holds the attributes (kGeneric required) and kValueData.
    static Status add(const nlohmann::json& item);
    /// Replaces the given attributes (and the value data, when present) of that item.
    static Status update(const std::string& generic, const nlohmann::json& changes);
    static Status remove(const std::string& generic);

    /// <Library>/Keychain
    static std::string directory();
    static std::string itemPath(const std::string& generic);
    /// The file that carries the advisory lock shared with other processes.
    static std::string lockFilePath();

    /// Holds the process-wide lock and, at the outermost level on a thread, the file lock.
    class ScopedLock {
    public:
        ScopedLock();
        ~ScopedLock();
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
    };
};

} // namespace quorvel
