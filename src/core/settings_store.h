#pragma once

// The one owner of the live settings. Readers share `settingsMutex`; a change runs as one
// unit under it exclusively: the section is copied, changed, saved to the settings
// database and the configuration file, and the copy is put back when the save fails, so
// memory, database and file never disagree about a failed change.
//
//   auto dav = Settings().Get(&TotalAllData::DavData);                   // a copy
//   bool on = Settings().Read([](const TotalAllData& s) { return s.DavData.Flag; });
//   Status st = Settings().Update(&TotalAllData::DavData, [&](DavData& d) { d.Port = p; });
//   auto user = Settings().Add(&TotalAllData::UserInfo, newUser);        // gets its id
//   st = Settings().UpdateElement(&TotalAllData::UserInfo, "alice",
//                                 [](UserInfo& u) { u.RoleStatus = "off"; });
//   st = Settings().Remove(&TotalAllData::UserInfo, "alice");
//
// Elements of a list are named by their unique field ("Username" for users, "Name" for
// the other lists). Callbacks run under the lock: they must not call back into the store
// and should not block on the network.
//
// Lock order: settingsMutex, then the database lock, then the configuration-file lock.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/config_file.h"
#include "core/settings_db.h"

namespace qvhub::core {

// The name of the field that identifies an element of a list section.
template <StoredRecord E>
constexpr std::string_view KeyField() {
    std::string_view name;
    ForEachField<E>([&](const auto& f) {
        if (name.empty() && f.role == Role::Unique) name = f.name;
    });
    return name;
}

template <StoredRecord E>
std::string KeyOf(const E& element) {
    std::string text;
    FieldTextByName(element, KeyField<E>(), &text);
    return text;
}

class SettingsStore {
  public:
    // The database lives in dbFile (set again by Load when the start knows the folder).
    explicit SettingsStore(std::filesystem::path dbFile = {})
        : db_(std::move(dbFile), [this] { core::SaveConfig(live_); }) {}
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // At start: fills a missing database from the defaults, adds missing sections and
    // loads the database into the live record. An error means the database is unusable.
    Status Load(const std::filesystem::path& dbFile, const TotalAllData& defaults) {
        std::unique_lock lock(settingsMutex_);
        db_.SetFile(dbFile);
        return LoadStormDB(db_, defaults, live_);
    }

    // --- Reading -------------------------------------------------------------------

    // Runs f(const TotalAllData&) under the shared lock and returns its result by value,
    // so nothing that points into the live record leaves the lock.
    template <class F>
    auto Read(F&& f) const {
        std::shared_lock lock(settingsMutex_);
        return std::forward<F>(f)(static_cast<const TotalAllData&>(live_));
    }

    // A copy of one section (or list).
    template <class S>
    S Get(S TotalAllData::*section) const {
        std::shared_lock lock(settingsMutex_);
        return live_.*section;
    }

    TotalAllData Snapshot() const {
        std::shared_lock lock(settingsMutex_);
        return live_;
    }

    // A copy of the list element whose unique field equals key.
    template <StoredRecord E>
    std::optional<E> Find(List<E> TotalAllData::*list, std::string_view key) const {
        std::shared_lock lock(settingsMutex_);
        const auto& l = live_.*list;
        auto it = std::find_if(l.begin(), l.end(), [&](const E& e) { return KeyOf(e) == key; });
        if (it == l.end()) return std::nullopt;
        return *it;
    }

    // --- Changing and saving -------------------------------------------------------

    // Changes a single-record section and saves it; change(S&) may return Status to
    // give up without saving. On any failure the section is put back.
    template <StoredRecord S, class F>
    Status Update(S TotalAllData::*section, F&& change) {
        std::unique_lock lock(settingsMutex_);
        S& live = live_.*section;
        RestoreUnlessKept undo(live);
        if (auto s = Apply(std::forward<F>(change), live); !s) return s;
        auto s = db_.UpdateDBByOne(live);
        if (s) undo.Keep();
        return s;
    }

    // Saves a single-record section as it is.
    template <StoredRecord S>
    Status Save(S TotalAllData::*section) {
        return Update(section, [](S&) {});
    }

    // Adds an element unless its unique field is taken; returns it with its new id (an id
    // the element brings along is not used: it may belong to another element).
    template <StoredRecord E>
    Result<E> Add(List<E> TotalAllData::*list, E element) {
        element.Index = 0;
        std::unique_lock lock(settingsMutex_);
        auto& l = live_.*list;
        const std::string key = KeyOf(element);
        if (std::any_of(l.begin(), l.end(), [&](const E& e) { return KeyOf(e) == key; }))
            return Fail("{}={} 的记录已存在", KeyField<E>(), key);
        RestoreUnlessKept undo(l);
        l.push_back(std::move(element));
        if (auto s = db_.AddDBByField(l.back(), KeyField<E>(), key); !s)
            return std::unexpected(s.error());
        undo.Keep();
        return l.back();
    }

    // Changes the element whose unique field equals key and saves it under its id;
    // change(E&) may return Status to give up. On any failure the element is put back.
    template <StoredRecord E, class F>
    Status UpdateElement(List<E> TotalAllData::*list, std::string_view key, F&& change) {
        std::unique_lock lock(settingsMutex_);
        auto& l = live_.*list;
        auto it = std::find_if(l.begin(), l.end(), [&](const E& e) { return KeyOf(e) == key; });
        if (it == l.end()) return Fail("{}={} 的记录不存在", KeyField<E>(), key);
        RestoreUnlessKept undo(*it);
        if (auto s = Apply(std::forward<F>(change), *it); !s) return s;
        auto s = db_.UpdateDBByField(*it, KeyField<E>(), key);
        if (s) undo.Keep();
        return s;
    }

    // Removes the element whose unique field equals key from memory and database.
    template <StoredRecord E>
    Status Remove(List<E> TotalAllData::*list, std::string_view key) {
        std::unique_lock lock(settingsMutex_);
        auto& l = live_.*list;
        RestoreUnlessKept undo(l);
        auto it = std::find_if(l.begin(), l.end(), [&](const E& e) { return KeyOf(e) == key; });
        if (it != l.end()) l.erase(it);
        auto s = db_.DeleteDBByField<E>(KeyField<E>(), key);
        if (s) undo.Keep();
        return s;
    }

    // Changes the live record in memory only (state texts, runtime flags); nothing is
    // saved.
    template <class F>
    auto Mutate(F&& f) {
        std::unique_lock lock(settingsMutex_);
        return std::forward<F>(f)(live_);
    }

    // Several steps as one unit: f(TotalAllData& live, SettingsDb& db) under the write
    // lock. f saves what it changes through db and puts back what it must on failure.
    // The configuration file is written once, when f has returned: f may save before it
    // changes the live record, and a file written at the save would miss that change.
    template <class F>
    auto Transact(F&& f) {
        std::unique_lock lock(settingsMutex_);
        ConfigSaveAtEnd atEnd(db_);
        return std::forward<F>(f)(live_, db_);
    }

    // Switches the configuration-file lock. Switching it on forces one more write, so the
    // file records the lock; the flag is set under the write lock, so no other save can
    // use it up first.
    Status SetConfigFileLock(bool locked) {
        return Update(&TotalAllData::BasicData, [&](BasicData& b) {
            b.LockConfigFile = locked;
            if (locked) ForceSaveConfig();
        });
    }

    // Rewrites the configuration file from the live record.
    SaveOutcome SaveConfig() const {
        std::shared_lock lock(settingsMutex_);
        return core::SaveConfig(live_);
    }

  private:
    // Puts a copy back when the change fails, by a returned error or by an exception
    // (a throwing callback, an encoding error), so memory never runs ahead of the database.
    template <class T>
    class RestoreUnlessKept {
      public:
        explicit RestoreUnlessKept(T& target) : target_(target), before_(target) {}
        ~RestoreUnlessKept() {
            if (!kept_) target_ = std::move(before_);
        }
        RestoreUnlessKept(const RestoreUnlessKept&) = delete;
        RestoreUnlessKept& operator=(const RestoreUnlessKept&) = delete;
        void Keep() { kept_ = true; }

      private:
        T& target_;
        T before_;
        bool kept_ = false;
    };

    // Holds back the database's file rewrite until the end of a unit, then runs it once
    // when any save succeeded within it (also when the unit ends by an exception).
    class ConfigSaveAtEnd {
      public:
        explicit ConfigSaveAtEnd(SettingsDb& db) : db_(db), hook_(db.TakeSavedHook()) {
            db_.SetSavedHook([this] { saved_ = true; });
        }
        ~ConfigSaveAtEnd() {
            db_.SetSavedHook(hook_);
            if (saved_ && hook_) hook_();
        }
        ConfigSaveAtEnd(const ConfigSaveAtEnd&) = delete;
        ConfigSaveAtEnd& operator=(const ConfigSaveAtEnd&) = delete;

      private:
        SettingsDb& db_;
        std::function<void()> hook_;
        bool saved_ = false;
    };

    template <class F, class T>
    static Status Apply(F&& change, T& target) {
        if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
            std::forward<F>(change)(target);
            return {};
        } else {
            return std::forward<F>(change)(target);
        }
    }

    mutable std::shared_mutex settingsMutex_;  // guards live_; first in the lock order
    TotalAllData live_;
    SettingsDb db_;  // its saves run under settingsMutex_ held exclusively
};

// The process-wide store: the service's live settings.
SettingsStore& Settings();

}  // namespace qvhub::core
