#pragma once

// What the four sending providers (Cloudflare, NameYun, DNSPod, pubyun) share: the key
// update, the list operations and the pass with its send rule. A provider gives its
// section's fields and the send of one entry.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/settings_store.h"
#include "ddns/frame.h"
#include "ddns/secret_wrap.h"
#include "ddns/state.h"

namespace qvhub::ddns {

// The section fields every sending provider's traits give: where the section lies in
// DNSConfig and which of its members hold the key id, the secret and the entries.
template <class S, class E, auto SectionMember, auto IdMember, auto SecretMember,
          auto EntriesMember>
struct SectionFields {
    using Section = S;
    using Entry = E;
    static constexpr auto Member = SectionMember;
    static std::string& Id(Section& s) { return s.*IdMember; }
    static const std::string& Id(const Section& s) { return s.*IdMember; }
    static std::string& Secret(Section& s) { return s.*SecretMember; }
    static const std::string& Secret(const Section& s) { return s.*SecretMember; }
    static auto& Entries(Section& s) { return s.*EntriesMember; }
    static const auto& Entries(const Section& s) { return s.*EntriesMember; }
};

// How the user log names an entry with a host record.
template <class E>
std::string DescribeWithRR(const E& e) {
    return e.RR + " " + e.DomainName + " " + e.Type;
}

// Traits: SectionFields, the form's field names, kHasRR, FromForm and Describe.
template <class Traits>
class SendingProvider : public ProviderLoopTarget {
  public:
    using Section = typename Traits::Section;
    using Entry = typename Traits::Entry;
    using TraitsType = Traits;

    SendingProvider(DdnsState& state, Provider id, std::string_view startText)
        : state_(state), id_(id), startText_(startText) {}

    Provider Id() const override { return id_; }
    std::string_view StartText() const override { return startText_; }

    std::int32_t RefreshTime() const override {
        return core::Settings().Read(
            [](const core::TotalAllData& s) { return (s.DNSConfig.*Traits::Member).RefreshTime; });
    }
    void SetRefreshTime(std::int32_t seconds) override {
        core::Settings().Mutate(
            [&](core::TotalAllData& s) { (s.DNSConfig.*Traits::Member).RefreshTime = seconds; });
    }

    // A copy of the section taken under the pass lock.
    Section Get() {
        std::lock_guard lock(state_.PassLock(id_));
        return Live();
    }

    OpAnswer UpdateKey(std::string_view keyId, std::string_view secret, std::int32_t refreshTime) {
        if (auto a = Save([](Section&) {}); a.code != 0) return a;
        std::lock_guard lock(state_.PassLock(id_));
        auto s = Live();
        bool changed = false;
        if (Traits::Id(s) != keyId) {
            Traits::Id(s) = keyId;
            changed = true;
        }
        // "***" is what the pages show for a stored secret: sent back, it keeps it.
        if (secret != "***") {
            auto wrapped = WrapSecret(secret);
            if (wrapped != Traits::Secret(s)) {
                Traits::Secret(s) = std::move(wrapped);
                changed = true;
            }
        }
        if (s.RefreshTime != refreshTime) {
            s.RefreshTime = refreshTime;
            changed = true;
        }
        if (!changed) return {0, "success"};
        // The entries are due again even when the save fails; the key fields go back.
        core::Settings().Mutate([](core::TotalAllData& d) {
            for (auto& e : Traits::Entries(d.DNSConfig.*Traits::Member))
                e.UpdateFlag = true;
        });
        state_.RefreshCount(id_) = kForcePass;
        return Save([&](Section& live) {
            Traits::Id(live) = Traits::Id(s);
            Traits::Secret(live) = Traits::Secret(s);
            live.RefreshTime = s.RefreshTime;
        });
    }

    OpAnswer Add(Entry entry) {
        std::lock_guard lock(state_.PassLock(id_));
        auto s = Live();
        if (Find(s, entry.Name)) return {1, entry.Name + " 已经存在"};
        if (!entry.Flag) entry.Value = Address(entry.Type);
        entry.UpdateFlag = true;
        auto answer = Save([&](Section& live) { Traits::Entries(live).push_back(entry); });
        if (answer.code == 0) state_.RefreshCount(id_) = kForcePass;
        return answer;
    }

    OpAnswer Update(Entry entry) {
        std::lock_guard lock(state_.PassLock(id_));
        auto s = Live();
        if (!Find(s, entry.Name)) return {1, entry.Name + " 不存在"};
        if (!entry.Flag) entry.Value = Address(entry.Type);
        auto answer = Save([&](Section& live) {
            if (auto* e = Find(live, entry.Name)) *e = entry;
        });
        if (answer.code == 0) state_.RefreshCount(id_) = kForcePass;
        return answer;
    }

    OpAnswer Delete(std::string_view name) {
        std::lock_guard lock(state_.PassLock(id_));
        auto s = Live();
        if (!Find(s, name)) return {1, std::string(name) + " 不存在"};
        auto answer = Save([&](Section& live) {
            auto& l = Traits::Entries(live);
            auto it =
                std::find_if(l.begin(), l.end(), [&](const Entry& e) { return e.Name == name; });
            if (it != l.end()) l.erase(it);
        });
        if (answer.code == 0) state_.RefreshCount(id_) = kForcePass;
        return answer;
    }

    void Pass() override {
        {
            std::lock_guard lock(state_.PassLock(id_));
            const auto s = Live();
            const auto keyId = Traits::Id(s);
            const auto secret = UnwrapSecret(Traits::Secret(s));
            auto& changed = state_.Changed(id_);
            for (Entry e : Traits::Entries(s)) {
                const auto address = EntryAddress(state_, e.Flag, e.Type, e.Value);
                if (!address.ok) {
                    Write(e.Name, [&](Entry& m) { m.Status = std::string(address.status); });
                    continue;
                }
                if ((!e.Flag && address.value != e.Value) || e.UpdateFlag) changed = true;
                if (keyId.empty() || Traits::Secret(s).empty()) {
                    Write(e.Name, [&](Entry& m) { m.Status = std::string(kStatusNoKey); });
                    continue;
                }
                const bool send = e.Switch && (firstPass_ || changed || e.UpdateFlag);
                changed = false;
                if (!send) continue;
                e.Value = address.value;
                const auto answer = Activate(e, keyId, secret);
                const auto what = Traits::Describe(e);
                if (answer.code == 0)
                    core::qvlog::Info("auto update {}  {} success", what, e.Value);
                else
                    core::qvlog::Error("auto update {}  {} failed {}", what, e.Value,
                                       answer.message);
                Write(e.Name, [&](Entry& m) {
                    // A failed send stays due, so a fixed entry is tried again next pass.
                    if (answer.code == 0) {
                        m.Value = e.Value;
                        m.UpdateFlag = false;
                    }
                    m.Status = answer.message;
                });
            }
        }
        firstPass_ = false;
    }

  protected:
    // Makes the record at the provider match the entry (its Value is the one to send).
    virtual OpAnswer Activate(const Entry& entry, const std::string& keyId,
                              const std::string& secret) = 0;

  private:
    static Section Live() {
        return core::Settings().Read(
            [](const core::TotalAllData& d) { return d.DNSConfig.*Traits::Member; });
    }
    static Entry* Find(Section& s, std::string_view name) {
        auto& l = Traits::Entries(s);
        auto it = std::find_if(l.begin(), l.end(), [&](const Entry& e) { return e.Name == name; });
        return it == l.end() ? nullptr : &*it;
    }
    std::string Address(std::string_view type) const {
        return type == "AAAA" ? state_.ExternalIPV6() : state_.ExternalIP();
    }
    // What a pass learns reaches the live entry in memory only.
    static void Write(const std::string& name, const std::function<void(Entry&)>& change) {
        core::Settings().Mutate([&](core::TotalAllData& d) {
            if (auto* e = Find(d.DNSConfig.*Traits::Member, name)) change(*e);
        });
    }
    // Saves DNSConfig after change(Section&); the store puts the section back on failure.
    static OpAnswer Save(const std::function<void(Section&)>& change) {
        auto s = core::Settings().Update(&core::TotalAllData::DNSConfig,
                                         [&](core::DNSConfig& d) { change(d.*Traits::Member); });
        if (!s) {
            core::qvlog::Error("UpdateDBByOne DNSConfig error:{}", s.error());
            return {1, s.error().message};
        }
        return {0, "success"};
    }

    DdnsState& state_;
    Provider id_;
    std::string_view startText_;
    bool firstPass_ = true;  // only the loop's task touches it
};

}  // namespace qvhub::ddns
