#pragma once

// The P2P client slots. Each slot that is switched on has one run: a thread with its own
// io_context that registers with the selected relay's rendezvous server, reads the answer,
// punches a path to the peer (or takes the relay) and watches the link, cycle after cycle.
//
// Runs carry a generation: a start or stop makes a new one current, and a run that is no
// longer current writes nothing and is stopped (its io_context stops, its sockets close),
// so a quick stop and start never leaves two runs of one slot. `slotOpsMutex_` of each slot
// serialises its operations; `clientHandlerMutex_` guards the published live states that
// web requests read (gClientHandler).

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/settings_store.h"
#include "p2p/data_channel.h"
#include "p2p/p2p_timings.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace qvhub::p2p {

struct PeerInfo {
    std::string localAddr;
    std::string remoteAddr;
    std::string peerNatType;
    std::string status;
};

// What web requests see of a slot's live state (its Handler).
struct HandlerView {
    std::uint16_t localPort = 0;
    std::string localIP;
    std::string localNatType;
    bool linked = false;
    PeerInfo peer;
};

class SlotRun;

class Slots {
  public:
    Slots(core::SettingsStore& store, platform::Clock& clock, P2pTimings timings);
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    // The slot part of the service start: results reset, switched-on slots started.
    void InitService(int slotCount);
    Status StartP2PClient(int slot);
    Status StopP2PClient(int slot);
    Status UpdateP2PClient(const std::string& serverAddr, const std::string& token, int slot,
                           const std::string& name, bool brFlag);
    std::optional<HandlerView> View(int slot) const;

    // The mapping operations of the web handlers. A start needs the slot's live cycle
    // ("gClientHandler is nil" without one) and answers the listener's result.
    Result<std::string> StartP2PMapping(const MappingSpec& m, int slot);
    Status StopP2PMapping(const std::string& name, int slot);
    Status StopAllP2PMapping();
    Status RestartAllP2PMapping();
    Status DeleteP2PMapping(const std::string& name, int slot);
    void CloseMappingListener(const std::string& name, int slot) { CloseListeners(slot, {name}); }
    PeerInfo GetPeerInfo(int slot) const;

  private:
    friend class SlotRun;
    struct Slot {
        std::mutex slotOpsMutex_;  // one operation of the slot at a time
        std::shared_ptr<SlotRun> run;
        std::vector<std::shared_ptr<SlotRun>> retired;  // stopped, maybe still ending
    };

    Slot* At(int slot);
    void Launch(int slot, Slot& s);          // under the slot's ops mutex
    void EndRun(int slot, Slot& s);          // under the slot's ops mutex
    bool Current(int slot, std::uint64_t generation) const;
    bool SwitchOn(int slot) const;
    void SetResult(int slot, std::uint64_t generation, const std::string& text);
    void Publish(int slot, std::uint64_t generation, std::optional<HandlerView> view);
    void SetMappingResult(int slot, std::uint64_t generation, const std::string& name,
                          const std::string& text);
    // Runs f on the slot's live cycle (on its thread) and waits; false without one.
    bool OnCycle(int slot, const std::function<void(DataChannel&)>& f);
    void CloseListeners(int slot, const std::vector<std::string>& names);
    // Saves the slot's record after `change`, locating it by its current name.
    template <class F>
    Status SaveSlot(int slot, F&& change);

    core::SettingsStore& store_;
    platform::Clock& clock_;
    const P2pTimings timings_;
    std::vector<std::unique_ptr<Slot>> slots_;  // made once by InitService
    std::unique_ptr<std::atomic<std::uint64_t>[]> generations_;
    std::atomic<std::uint64_t> nextGeneration_{1};
    mutable std::mutex clientHandlerMutex_;  // guards handlers_
    std::vector<std::optional<HandlerView>> handlers_;
};

// The process's slots on the live settings.
Slots& P2PSlots();

// "host:port" split at the first colon; nullopt unless the port is a number 0..65535.
std::optional<std::pair<std::string, std::uint16_t>> GetIpPortFromAddr(std::string_view addr);

}  // namespace qvhub::p2p
