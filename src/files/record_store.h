#pragma once

// A list of records kept in memory and mirrored whole, as one compact JSON array, into a
// file of conf/ after every change: the share links and the favourites. One mutex guards
// the list, the file name and the file; every operation holds it from its first read of
// the list until its write has ended. Operations that arrive before the start-up load
// wait for it, so the load never drops a change made before it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "platform/error.h"

namespace qvhub::files {

// One read at start takes at most this much; a save that would write more is refused,
// so every file the store writes loads again.
inline constexpr std::size_t kStoreReadLimit = 10'240'000;

// How long an operation waits for the start-up load before it gives up.
inline constexpr std::chrono::seconds kStoreLoadWait{60};

// A JSON string as the store files hold it: <, > and & as \u003c, \u003e, \u0026, U+2028
// and U+2029 escaped, every byte that is not well-formed UTF-8 as U+FFFD.
void AppendJsonText(std::string& out, std::string_view s);

// Field readers for a decoded record. A missing key or null leaves the value; a key is
// matched exactly first, then without regard to ASCII case. False: the value has the
// wrong type or does not fit.
const nlohmann::json* FindField(const nlohmann::json& object, std::string_view key);
bool ReadField(const nlohmann::json& object, std::string_view key, std::string& out);
bool ReadField(const nlohmann::json& object, std::string_view key, std::int64_t& out);
bool ReadField(const nlohmann::json& object, std::string_view key, int& out);
bool ReadField(const nlohmann::json& object, std::string_view key, bool& out);

// What the start-up load does.
struct LoadPlan {
    std::filesystem::path file;  // the store's file in the conf folder
    std::string logName;         // "shareLink", "collect": the "load ..." line
    // The old database lies beside the program while this file does not: start empty and
    // write the empty list at once.
    bool legacyDatabase = false;
};

namespace store_detail {

// The file as the load found it.
struct FileRead {
    enum class Kind { Missing, Text, Unusable } kind = Kind::Missing;
    std::string text;
    std::string why;  // for Unusable, without any of the file's content
};
FileRead ReadStoreFile(const std::filesystem::path& file);
// Moves an unusable file to "<name>.bad-<time>" so that no save replaces it. False when it
// could not be moved (it is then kept, and the store refuses to save over it).
bool MoveAside(const std::filesystem::path& file, std::string_view why);
Status WriteStoreFile(const std::filesystem::path& file, std::string_view text);

}  // namespace store_detail

// Traits: `Record`, `static void Encode(std::string&, const Record&)` and
// `static std::optional<Record> Decode(const nlohmann::json&)`.
template <class Traits>
class RecordStore {
  public:
    using Record = typename Traits::Record;

    // The start-up load; a second call does nothing.
    void Load(const LoadPlan& plan);

    // f(const std::vector<Record>&) under the lock, after the load.
    template <class F>
    auto Read(F&& f) const {
        std::unique_lock lock(mutex_);
        WaitLoaded(lock);
        return std::forward<F>(f)(static_cast<const std::vector<Record>&>(list_));
    }

    // f(std::vector<Record>&) changes a copy of the list and answers whether it changed
    // (false: nothing is written) or why it gave up (nothing changes). A changed list
    // that would outgrow the read limit is refused. Otherwise it replaces the list and
    // is written; a failed write is answered, and the change stays in memory.
    template <class F>
    Status Change(F&& f);

    // The file's content for this list ("null" for a list that never held a record).
    std::string Encode() const {
        std::lock_guard lock(mutex_);
        return EncodeList(list_, neverFilled_);
    }

  private:
    static std::string EncodeList(const std::vector<Record>& list, bool neverFilled);
    static Result<std::vector<Record>> Decode(const std::string& text, bool& isNull);
    bool WaitLoaded(std::unique_lock<std::mutex>& lock) const {
        return loadedCv_.wait_for(lock, kStoreLoadWait, [&] { return loaded_; });
    }

    mutable std::mutex mutex_;  // recordStoreMutex: everything below
    mutable std::condition_variable loadedCv_;
    bool loaded_ = false;
    bool keepFile_ = false;  // an unusable file could not be moved aside: never save
    bool neverFilled_ = true;
    std::filesystem::path file_;
    std::vector<Record> list_;
};

template <class Traits>
std::string RecordStore<Traits>::EncodeList(const std::vector<Record>& list, bool neverFilled) {
    if (list.empty()) return neverFilled ? "null" : "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        Traits::Encode(out, list[i]);
    }
    out += ']';
    return out;
}

template <class Traits>
Result<std::vector<typename Traits::Record>> RecordStore<Traits>::Decode(const std::string& text,
                                                                          bool& isNull) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return Fail("not JSON");
    std::vector<Record> out;
    isNull = j.is_null();
    if (isNull) return out;
    if (!j.is_array()) return Fail("not a list");
    out.reserve(j.size());
    for (const auto& item : j) {
        if (item.is_null()) {
            out.emplace_back();
            continue;
        }
        auto r = item.is_object() ? Traits::Decode(item) : std::nullopt;
        if (!r) return Fail("record {} does not fit", out.size() + 1);
        out.push_back(std::move(*r));
    }
    return out;
}

template <class Traits>
void RecordStore<Traits>::Load(const LoadPlan& plan) {
    using Kind = store_detail::FileRead::Kind;
    std::unique_lock lock(mutex_);
    if (loaded_) return;
    file_ = plan.file;
    // Whatever happens below, waiting operations go on once the load is over.
    struct Done {
        RecordStore& s;
        ~Done() {
            s.loaded_ = true;
            s.loadedCv_.notify_all();
        }
    } done{*this};

    if (plan.legacyDatabase) {
        if (auto s = store_detail::WriteStoreFile(file_, EncodeList(list_, neverFilled_)); !s)
            core::qvlog::Error("{}", s.error().message);
        return;
    }
    core::qvlog::Info("load {}", plan.logName);
    auto read = store_detail::ReadStoreFile(file_);
    if (read.kind == Kind::Missing) return;
    if (read.kind == Kind::Unusable) {
        core::qvlog::Error("read {} err", file_.string());
        keepFile_ = !store_detail::MoveAside(file_, read.why);
        return;
    }
    bool isNull = false;
    auto list = Decode(read.text, isNull);
    if (!list) {
        // Never the content: it may hold passwords.
        core::qvlog::Error("parse json error({} bytes: {})", read.text.size(), list.error().message);
        keepFile_ = !store_detail::MoveAside(
            file_, fmt::format("cannot be used ({})", list.error().message));
        return;
    }
    list_ = std::move(*list);
    neverFilled_ = isNull;
}

template <class Traits>
template <class F>
Status RecordStore<Traits>::Change(F&& f) {
    std::unique_lock lock(mutex_);
    if (!WaitLoaded(lock)) return Fail("the store is not loaded yet");
    std::vector<Record> next = list_;
    Result<bool> changed = std::forward<F>(f)(next);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return {};
    const bool neverFilled = neverFilled_ && next.empty();
    std::string text = EncodeList(next, neverFilled);
    if (text.size() > kStoreReadLimit) {
        core::qvlog::Error("log size reach limit({}, {})", text.size(), kStoreReadLimit);
        return Fail("log size reach limit({}, {})", text.size(), kStoreReadLimit);
    }
    list_ = std::move(next);
    neverFilled_ = neverFilled;
    if (keepFile_) {
        core::qvlog::Error("write {} err", file_.string());
        return Fail("write {} err", file_.string());
    }
    return store_detail::WriteStoreFile(file_, text);
}

}  // namespace qvhub::files
