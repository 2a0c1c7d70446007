#include "p2p/slots.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <charconv>
#include <future>
#include <thread>

#include "core/address_lookup.h"
#include "core/log.h"
#include "core/ports.h"
#include "p2p/link.h"
#include "p2p/port_claims.h"
#include "p2p/rendezvous_wire.h"
#include "platform/idle_evict.h"
#include "platform/port_dial.h"
#include "tunnel/link.h"

namespace qvhub::p2p {

namespace asio = boost::asio;
namespace qvlog = core::qvlog;
using asio::ip::tcp;
using boost::system::error_code;
using core::TotalAllData;

std::optional<std::pair<std::string, std::uint16_t>> GetIpPortFromAddr(std::string_view addr) {
    const auto colon = addr.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto rest = addr.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || value > 65535)
        return std::nullopt;
    return std::pair(std::string(addr.substr(0, colon)), static_cast<std::uint16_t>(value));
}

// One run of a slot: its thread, its io_context and the cycles on it.
class SlotRun : public std::enable_shared_from_this<SlotRun> {
  public:
    SlotRun(Slots& owner, int slot, std::uint64_t generation)
        : owner_(owner), slot_(slot), generation_(generation) {}

    void Start() {
        // The slot keeps this object until Done, so the thread never ends the last owner.
        thread_ = std::jthread([this] { Main(); });
    }
    void RequestStop() {
        std::lock_guard lock(runMutex_);
        stopRequested_ = true;
        if (io_) io_->stop();
    }
    bool Done() const { return done_; }
    // Posts f to the run's thread; it gets the live cycle's mappings or null.
    bool Post(std::function<void(DataChannel*)> f) {
        std::lock_guard lock(runMutex_);
        if (!io_ || stopRequested_) return false;
        asio::post(*io_, [this, f = std::move(f)] { f(channel_.get()); });
        return true;
    }
    std::uint64_t Generation() const { return generation_; }

  private:
    void Main() {
        {
            asio::io_context io;
            {
                std::lock_guard lock(runMutex_);
                if (!stopRequested_) io_ = &io;
            }
            if (io_) {
                asio::co_spawn(io, RunSlot(), asio::detached);
                io.run();
            }
            // The link thread reads and writes the channel and hands blocks and wake-ups to
            // this io_context: end them, and let a hand-over under way land before it goes.
            if (link_) link_->Close();
            std::promise<void> passed;
            asio::post(tunnel::LinkIo(), [&passed] { passed.set_value(); });
            passed.get_future().wait();
            link_.reset();
            channel_.reset();  // its timer and sockets belong to this io_context
            std::lock_guard lock(runMutex_);
            io_ = nullptr;
        }  // the io_context ends here: the cycle's tasks and sockets with it
        done_ = true;
    }

    bool Live() const { return owner_.Current(slot_, generation_); }
    void Result(const std::string& text) { owner_.SetResult(slot_, generation_, text); }
    const P2pTimings& T() const { return owner_.timings_; }

    asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> RunSlot();

    // The mappings at link-up: the listening side comes with the data channel's mappings;
    // a connecting-side mapping is not supported.
    void StartMappings() {
        const auto mappings = owner_.store_.Read([&](const TotalAllData& s) {
            return s.P2PClient[static_cast<std::size_t>(slot_)].P2PMappingPort;
        });
        for (const auto& m : mappings) {
            if (!m.Status) continue;
            if (m.Role == 2) {
                qvlog::Warning("-------unsupport role=2 process----");
                continue;
            }
            if (m.Role != 1 || !channel_) continue;
            owner_.SetMappingResult(slot_, generation_, m.Name, "try connect peer");
            qvlog::Debug("{},{},{}.{}", m.Name, m.ListenPort, m.ConnectIP, m.ConnectPort);
            channel_->Listen(MappingConfig{m.Name, m.ListenPort, m.ConnectIP, m.ConnectPort, m.Protocol == 1});
        }
    }

    Slots& owner_;
    const int slot_;
    const std::uint64_t generation_;
    std::mutex runMutex_;  // guards io_ and stopRequested_
    asio::io_context* io_ = nullptr;
    std::shared_ptr<Link> link_;  // the cycle's link; the run's thread only
    bool stopRequested_ = false;
    std::atomic<bool> done_{false};
    std::shared_ptr<DataChannel> channel_;  // the live cycle's mappings; its thread only
    std::jthread thread_;
};

asio::awaitable<void> SlotRun::RunSlot() {
    auto record = owner_.store_.Read([&](const TotalAllData& s) {
        return static_cast<std::size_t>(slot_) < s.P2PClient.size()
                   ? std::optional(s.P2PClient[static_cast<std::size_t>(slot_)])
                   : std::nullopt;
    });
    if (!record) co_return;
    std::uint16_t exportCursor = record->ExportPort ? record->ExportPort : 11000;
    std::uint16_t importCursor = record->ImportPort ? record->ImportPort : 12000;
    auto target = owner_.store_.Get(&TotalAllData::SelectServer);
    std::string serverIp = target.IP;

    for (;;) {
        if (!Live()) co_return;
        if (!owner_.SwitchOn(slot_)) {
            Result("服务停止");
            co_return;
        }
        qvlog::Info("======================begin================");
        // The relay chosen now, resolved at every cycle; a failed look-up keeps the last.
        target = owner_.store_.Get(&TotalAllData::SelectServer);
        if (auto ip = core::GetDnsIP(target.IP)) serverIp = *ip;
        const auto serverPort = static_cast<std::uint16_t>(std::clamp<std::int64_t>(target.P2PServerPort, 0, 65535));
        if (!Live()) co_return;
        exportCursor = SlotPorts().ClaimFrom(slot_, false, exportCursor,
                                             [](std::uint16_t p) { return core::PortUse(p); });
        if (exportCursor == 0) exportCursor = 11000;

        auto dialed = co_await platform::DialFromPort(serverIp, serverPort, exportCursor,
                                                      std::chrono::milliseconds(0));
        if (!Live()) co_return;
        if (!dialed) {
            qvlog::Error("get server failed({})", dialed.error().message);
            Result(fmt::format("获取服务端失败:{}", dialed.error().message));
            if (platform::IsLocalPortError(dialed.error().kind)) {
                co_await Sleep(T().portRetry);
                exportCursor = exportCursor == 65535 ? 11000 : exportCursor + 1;
            } else {
                co_await Sleep(T().serverRetry);
            }
            continue;
        }
        auto server = std::make_shared<tcp::socket>(std::move(*dialed));
        if (exportCursor != record->ExportPort) {
            const auto port = exportCursor;
            if (auto s = owner_.SaveSlot(slot_, [&](core::P2PClient& c) { c.ExportPort = port; }); !s) {
                error_code ignored;
                server->close(ignored);
                // A storage error that lasts must not turn the cycle into a loop of dials.
                Result(fmt::format("保存端口失败:{}", s.error().message));
                co_await Sleep(T().serverRetry);
                continue;
            }
            record->ExportPort = port;
        }
        error_code ec;
        const auto local = server->local_endpoint(ec);
        auto localAddress = local.address();
        if (localAddress.is_v6() && localAddress.to_v6().is_v4_mapped())
            localAddress = asio::ip::make_address_v4(asio::ip::v4_mapped, localAddress.to_v6());
        if (ec || !localAddress.is_v4() || local.port() != exportCursor) {
            const auto text = ec ? ec.message() : fmt::format("{}:{}", localAddress.to_string(), local.port());
            if (ec || !localAddress.is_v4()) {
                qvlog::Error("parse addr:{} error", text);
                Result(fmt::format("解析地址错误:{}", text));
            } else {
                qvlog::Error("port {}<--->{} error", exportCursor, local.port());
                Result(fmt::format("端口错误：{}<--->{}", exportCursor, local.port()));
            }
            server->close(ec);
            co_await Sleep(T().addressPause);
            continue;
        }
        Result("获取本地NAT类型");
        ChannelLimits limits;
        limits.targetDial = T().targetDial;
        limits.udpIdle = T().udpIdle;
        limits.writeStall = T().peerWriteStall;
        limits.overflowGrace = T().peerOverflowGrace;
        limits.udpTargets = platform::SocketCap(limits.udpTargets);
        channel_ = std::make_shared<DataChannel>(
            co_await asio::this_coro::executor, limits,
            [this](const std::string& name, const std::string& text) {
                owner_.SetMappingResult(slot_, generation_, name, text);
            });
        auto link = std::make_shared<Link>(co_await asio::this_coro::executor, server,
                                           localAddress.to_string(), local.port(), channel_);
        link_ = link;
        owner_.Publish(slot_, generation_, HandlerView{local.port(), localAddress.to_string(), "", false, {}});
        const auto cfg = owner_.store_.Read([&](const TotalAllData& s) {
            return s.P2PClient[static_cast<std::size_t>(slot_)];
        });

        std::string ipv6Text;
        const auto ipv6 = core::GetExternalIPV6();
        if (!Live()) co_return;
        if (!ipv6.empty() && ipv6 != "::1") {
            qvlog::Info("get ipv6:{}", ipv6);
            importCursor = SlotPorts().ClaimFrom(slot_, true, importCursor,
                                                 [](std::uint16_t p) { return core::PortUse(p); });
            if (importCursor == 0) importCursor = 12000;
            ipv6Text = fmt::format("[{}]:{}", ipv6, importCursor);
            asio::co_spawn(co_await asio::this_coro::executor,
                           Link::ListenIPv6(link, importCursor, [this](std::uint16_t port) {
                               if (port == owner_.store_.Read([&](const TotalAllData& s) {
                                       return s.P2PClient[static_cast<std::size_t>(slot_)].ImportPort;
                                   }))
                                   return true;
                               return static_cast<bool>(owner_.SaveSlot(
                                   slot_, [&](core::P2PClient& c) { c.ImportPort = port; }));
                           }),
                           asio::detached);
        }
        const auto registration = EncodeRegistration(cfg.Token, localAddress.to_string(), cfg.BrFlag, ipv6Text);
        co_await asio::async_write(*server, asio::buffer(registration),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) qvlog::Error("send notity failed:{}", ec.message());

        qvlog::Info("======================WaitServerNotify================");
        LinkHooks hooks{
            [this](const std::string& text) { Result(text); },
            [this] { return Live() && owner_.SwitchOn(slot_); },
            [this](const HandlerView& v) { owner_.Publish(slot_, generation_, v); },
            [this] { return owner_.store_.Read([&](const TotalAllData& s) {
                         return s.P2PClient[static_cast<std::size_t>(slot_)].BrFlag;
                     }); },
            [this] { StartMappings(); },
        };
        co_await link->WaitServerNotify(slot_, T(), owner_.clock_, hooks);

        qvlog::Info("======================restart================");
        link->Close();
        link_.reset();
        channel_.reset();
        if (!Live()) co_return;
        owner_.Publish(slot_, generation_, std::nullopt);
    }
}

// ---------------------------------------------------------------------------------------

Slots::Slots(core::SettingsStore& store, platform::Clock& clock, P2pTimings timings)
    : store_(store), clock_(clock), timings_(timings) {}

void Slots::InitService(int slotCount) {
    if (slots_.empty() && slotCount > 0) {
        for (int i = 0; i < slotCount; ++i) slots_.push_back(std::make_unique<Slot>());
        generations_ = std::make_unique<std::atomic<std::uint64_t>[]>(static_cast<std::size_t>(slotCount));
        std::lock_guard lock(clientHandlerMutex_);
        handlers_.assign(static_cast<std::size_t>(slotCount), std::nullopt);
    }
    const auto list = store_.Get(&TotalAllData::P2PClient);
    if (list.empty()) {
        qvlog::Error("header.TotalData.P2PClient is null");
        return;
    }
    if (list.size() != slots_.size()) {
        qvlog::Error("header.TotalData.P2PClient len is error:{} {}", list.size(), slots_.size());
        return;
    }
    (void)store_.Mutate([](TotalAllData& live) {
        for (auto& c : live.P2PClient) {
            for (auto& m : c.P2PMappingPort) m.Result = "not connect";
            c.Result = c.ClientStatus ? "not connect" : "服务停止";
        }
    });
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].ClientStatus) continue;
        auto& s = *slots_[i];
        std::lock_guard ops(s.slotOpsMutex_);
        Launch(static_cast<int>(i), s);
    }
}

Slots::Slot* Slots::At(int slot) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) return nullptr;
    return slots_[static_cast<std::size_t>(slot)].get();
}

bool Slots::Current(int slot, std::uint64_t generation) const {
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) return false;
    return generations_[static_cast<std::size_t>(slot)].load() == generation;
}

bool Slots::SwitchOn(int slot) const {
    return store_.Read([&](const TotalAllData& s) {
        return static_cast<std::size_t>(slot) < s.P2PClient.size() &&
               s.P2PClient[static_cast<std::size_t>(slot)].ClientStatus;
    });
}

void Slots::SetResult(int slot, std::uint64_t generation, const std::string& text) {
    if (!Current(slot, generation)) return;
    (void)store_.Mutate([&](TotalAllData& live) {
        if (static_cast<std::size_t>(slot) < live.P2PClient.size())
            live.P2PClient[static_cast<std::size_t>(slot)].Result = text;
    });
}

void Slots::Publish(int slot, std::uint64_t generation, std::optional<HandlerView> view) {
    std::lock_guard lock(clientHandlerMutex_);
    if (!Current(slot, generation)) return;
    handlers_[static_cast<std::size_t>(slot)] = std::move(view);
}

template <class F>
Status Slots::SaveSlot(int slot, F&& change) {
    const auto name = store_.Read([&](const TotalAllData& s) {
        return static_cast<std::size_t>(slot) < s.P2PClient.size()
                   ? s.P2PClient[static_cast<std::size_t>(slot)].Name
                   : std::string();
    });
    auto s = store_.UpdateElement(&TotalAllData::P2PClient, name, std::forward<F>(change));
    if (!s) qvlog::Error("{} error:{}", name, s.error().message);
    return s;
}

void Slots::EndRun(int slot, Slot& s) {
    // A new generation first, so the old run writes nothing more.
    generations_[static_cast<std::size_t>(slot)] = nextGeneration_++;
    if (s.run) {
        s.run->RequestStop();
        s.retired.push_back(std::move(s.run));
    }
    std::erase_if(s.retired, [](const std::shared_ptr<SlotRun>& r) {
        if (!r->Done()) return false;
        return true;  // its jthread joins at once: the thread has finished
    });
    {
        std::lock_guard lock(clientHandlerMutex_);
        handlers_[static_cast<std::size_t>(slot)].reset();
    }
    SlotPorts().Release(slot);
}

void Slots::Launch(int slot, Slot& s) {
    EndRun(slot, s);
    const auto generation = nextGeneration_++;
    generations_[static_cast<std::size_t>(slot)] = generation;
    s.run = std::make_shared<SlotRun>(*this, slot, generation);
    s.run->Start();
}

Status Slots::StartP2PClient(int slot) {
    auto* s = At(slot);
    if (!s) return Fail("id({}) is error", slot);
    std::lock_guard ops(s->slotOpsMutex_);
    if (SwitchOn(slot)) return Fail("already running");
    if (auto st = SaveSlot(slot, [](core::P2PClient& c) { c.ClientStatus = true; }); !st) return st;
    Launch(slot, *s);
    return {};
}

Status Slots::StopP2PClient(int slot) {
    auto* s = At(slot);
    if (!s) return Fail("id({}) is error", slot);
    std::lock_guard ops(s->slotOpsMutex_);
    EndRun(slot, *s);
    auto st = SaveSlot(slot, [](core::P2PClient& c) { c.ClientStatus = false; });
    (void)store_.Mutate([&](TotalAllData& live) {
        auto& c = live.P2PClient[static_cast<std::size_t>(slot)];
        if (!c.ClientStatus) c.Result = "服务停止";
    });
    return st;
}

Status Slots::UpdateP2PClient(const std::string& serverAddr, const std::string& token, int slot,
                              const std::string& name, bool brFlag) {
    auto* s = At(slot);
    if (!s) return Fail("id({}) is error", slot);
    {
        std::lock_guard ops(s->slotOpsMutex_);
        if (SwitchOn(slot)) return Fail("please stop service");
        // Located by the name it has now, so a new name reaches the stored record.
        if (auto st = SaveSlot(slot, [&](core::P2PClient& c) {
                c.Name = name;
                c.Token = token;
                c.ServerAddr = serverAddr;
                c.BrFlag = brFlag;
            });
            !st)
            return st;
    }
    return StartP2PClient(slot);
}

std::optional<HandlerView> Slots::View(int slot) const {
    std::lock_guard lock(clientHandlerMutex_);
    if (slot < 0 || static_cast<std::size_t>(slot) >= handlers_.size()) return std::nullopt;
    return handlers_[static_cast<std::size_t>(slot)];
}

PeerInfo Slots::GetPeerInfo(int slot) const {
    auto v = View(slot);
    if (!v || !v->linked) return {};
    return v->peer;
}

void Slots::SetMappingResult(int slot, std::uint64_t generation, const std::string& name,
                             const std::string& text) {
    if (!Current(slot, generation)) return;
    (void)store_.Mutate([&](TotalAllData& live) {
        if (static_cast<std::size_t>(slot) >= live.P2PClient.size()) return;
        for (auto& m : live.P2PClient[static_cast<std::size_t>(slot)].P2PMappingPort)
            if (m.Name == name) {
                m.Result = text;
                return;
            }
    });
}

bool Slots::OnCycle(int slot, const std::function<void(DataChannel&)>& f) {
    auto* s = At(slot);
    if (!s) return false;
    std::shared_ptr<SlotRun> run;
    {
        std::lock_guard ops(s->slotOpsMutex_);
        run = s->run;
    }
    if (!run) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    if (!run->Post([f, done](DataChannel* c) {
            if (c) f(*c);
            done->set_value(c != nullptr);
        }))
        return false;
    // A run that is ending may drop the task: that counts as no cycle.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return false;
    }
}

void Slots::CloseListeners(int slot, const std::vector<std::string>& names) {
    (void)OnCycle(slot, [names](DataChannel& c) {
        for (const auto& n : names) c.CloseListener(n);
    });
}

Result<std::string> Slots::StartP2PMapping(const MappingConfig& m, int slot) {
    auto result = std::make_shared<std::string>();
    if (!OnCycle(slot, [result, m](DataChannel& c) { *result = c.Listen(m); })) {
        qvlog::Error("gClientHandler is nil");
        return std::unexpected(Error{"gClientHandler is nil"});
    }
    return *result;
}

Status Slots::StopP2PMapping(const std::string& name, int slot) {
    const bool known = store_.Read([&](const TotalAllData& s) {
        const auto& list = s.P2PClient[static_cast<std::size_t>(slot)].P2PMappingPort;
        return std::any_of(list.begin(), list.end(), [&](const core::P2PMappingPort& m) { return m.Name == name; });
    });
    if (!known) return Fail("not found");
    CloseListeners(slot, {name});
    std::this_thread::sleep_for(timings_.mappingStop);
    return SaveSlot(slot, [&](core::P2PClient& c) {
        for (auto& m : c.P2PMappingPort)
            if (m.Name == name) {
                m.Status = false;
                m.Result = "not connect";
                break;
            }
    });
}

Status Slots::StopAllP2PMapping() {
    for (int slot = 0; slot < static_cast<int>(slots_.size()); ++slot) {
        std::vector<std::string> names;
        store_.Read([&](const TotalAllData& s) {
            for (const auto& m : s.P2PClient[static_cast<std::size_t>(slot)].P2PMappingPort) names.push_back(m.Name);
            return 0;
        });
        CloseListeners(slot, names);
        if (auto st = SaveSlot(slot, [](core::P2PClient& c) {
                for (auto& m : c.P2PMappingPort) {
                    m.Status = false;
                    m.Result = "not connect";
                }
            });
            !st)
            return st;
    }
    std::this_thread::sleep_for(timings_.mappingStop);
    // A closed listener reports "failed" on its own thread; the stop has the last word.
    (void)store_.Mutate([](TotalAllData& live) {
        for (auto& c : live.P2PClient)
            for (auto& m : c.P2PMappingPort) m.Result = "not connect";
    });
    return {};
}

Status Slots::RestartAllP2PMapping() {
    for (int slot = 0; slot < static_cast<int>(slots_.size()); ++slot) {
        if (!OnCycle(slot, [](DataChannel&) {})) {
            qvlog::Error("gClientHandler is nil");
            return Fail("gClientHandler is nil");
        }
        const auto mappings = store_.Read([&](const TotalAllData& s) {
            return s.P2PClient[static_cast<std::size_t>(slot)].P2PMappingPort;
        });
        for (const auto& m : mappings) {
            CloseListeners(slot, {m.Name});
            if (auto st = SaveSlot(slot, [&](core::P2PClient& c) {
                    for (auto& e : c.P2PMappingPort)
                        if (e.Name == m.Name) {
                            e.Status = true;
                            e.Result = "not connect";
                            break;
                        }
                });
                !st)
                return st;
            (void)StartP2PMapping(MappingConfig{m.Name, m.ListenPort, m.ConnectIP, m.ConnectPort, m.Protocol == 1},
                                  slot);
        }
    }
    return {};
}

Status Slots::DeleteP2PMapping(const std::string& name, int slot) {
    const bool known = store_.Read([&](const TotalAllData& s) {
        const auto& list = s.P2PClient[static_cast<std::size_t>(slot)].P2PMappingPort;
        return std::any_of(list.begin(), list.end(), [&](const core::P2PMappingPort& m) { return m.Name == name; });
    });
    if (!known) return Fail("not found");
    CloseListeners(slot, {name});
    return SaveSlot(slot, [&](core::P2PClient& c) {
        auto& list = c.P2PMappingPort;
        auto it = std::find_if(list.begin(), list.end(), [&](const core::P2PMappingPort& m) { return m.Name == name; });
        if (it != list.end()) list.erase(it);
    });
}

Slots& P2PSlots() {
    static Slots* slots = new Slots(core::Settings(), platform::SystemClock(), ProcessP2pTimings());
    return *slots;
}

}  // namespace qvhub::p2p
