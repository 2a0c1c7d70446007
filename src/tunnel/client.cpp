#include "tunnel/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "core/address_lookup.h"
#include "core/log.h"
#include "core/service_config.h"
#include "core/settings_store.h"
#include "core/start_values.h"
#include "core/version.h"
#include "platform/channel.h"
#include "platform/dial.h"
#include "platform/idle_evict.h"
#include "relay/relay_io.h"
#include "relay/selected_server.h"
#include "relay/tunnel_retry.h"
#include "tunnel/frame.h"
#include "tunnel/link.h"
#include "tunnel/stream_read.h"
#include "tunnel/write_queue.h"

namespace qvhub::tunnel {

namespace asio = boost::asio;
namespace qvlog = core::qvlog;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Pieces queued for one target, far more than kTargetQueueBytes needs: the bytes bound it.
constexpr std::size_t kTargetQueue = 4096;
// Pieces that may wait for a target being dialled.
constexpr std::size_t kDialPieces = 16;
// Data of one piece at most. A copied piece (a target being dialled or paced) is at most
// this big, so kTargetQueue of them bound what such a target holds; a piece viewing a read
// block is bounded by the block anyway.
constexpr std::size_t kRunBytes = 64 * 1024;
constexpr std::size_t kViewRunBytes = kMaxRunFrames * kChunk;
constexpr std::size_t kUdpReceive = 65536;
// What one target may leave unwritten before it is given up: the reader never waits on it.
constexpr std::size_t kTargetQueueBytes = 8 * 1024 * 1024;
// Live UDP targets of one target address (one per source at the relay's public port), and
// of the whole connection at most (never more than a quarter of the descriptors).
constexpr std::size_t kUdpTargetsPerAddress = 2048;
constexpr std::size_t kUdpTargets = 8192;

using Chunk = std::vector<std::uint8_t>;

// Data for one write to a target: views into bytes that `hold` keeps alive, a read block of
// the relay connection (`borrowed`) or a copy of its own.
struct Piece {
    std::shared_ptr<const void> hold;
    std::vector<std::span<const std::uint8_t>> data;
    std::size_t size = 0;
    bool borrowed = false;
};

}  // namespace

// One target connection of a key. It lives on its target thread (`ex`): the sockets and
// the tasks are that thread's. The relay reader hands it data through `up` and reads the
// flags.
struct Target {
    std::uint16_t key = 0;
    bool udp = false;
    std::uint64_t address = 0;  // target ip and port, for the UDP caps
    asio::any_io_executor ex;
    std::atomic<bool> open{false};    // dialled
    std::atomic<bool> failed{false};  // gave up: frames dropped until the relay's close
    std::atomic<bool> closed{false};  // the relay closed the key or the connection ended
    std::shared_ptr<tcp::socket> stream;
    std::shared_ptr<udp::socket> dgram;
    platform::OwnConnections::Mark mark;
    platform::Channel<Piece> up{kTargetQueue};
    std::atomic<std::size_t> queued{0};  // bytes in `up`, in `backlog` and being written
    // The writer has waited past the borrow limit (a full socket, a pacing sleep): the reader
    // hands copies, and borrowed pieces queued meanwhile are copied out of their blocks.
    std::atomic<bool> stalled{false};
    std::deque<Piece> backlog;  // target thread: taken from `up` once the writer stalled
    std::size_t dialPieces = 0;          // the reader's: pieces queued before the dial ended
    std::atomic<std::int64_t> lastActive{0};  // UDP: steady ticks of the last datagram either way

    void Touch() { lastActive = std::chrono::steady_clock::now().time_since_epoch().count(); }

    // Target thread only.
    void Close() {
        closed = true;
        error_code ignored;
        if (stream) stream->close(ignored);
        if (dgram) dgram->close(ignored);
        up.Close();
        backlog.clear();
    }
    // From the reader: no more data goes in at once, the sockets close on their thread.
    static void CloseFromReader(const std::shared_ptr<Target>& t) {
        t->closed = true;
        t->up.Close();
        asio::post(t->ex, [t] { t->Close(); });
    }
};

struct ClientLinkState {
    ClientLinkState(tcp::socket s, platform::OwnConnections::Mark m)
        : socket(std::move(s)), mark(std::move(m)), out(std::make_shared<FrameQueue>(LinkIo().get_executor())) {}
    // Reader thread only, like the rest.
    void Close() {
        if (io) {
            io->Close();
            return;
        }
        error_code ignored;
        socket.close(ignored);
    }
    bool Open() const { return io ? !io->Closed() : socket.is_open(); }

    tcp::socket socket;  // until the opening is written; then `io` has it
    platform::OwnConnections::Mark mark;
    std::shared_ptr<FrameQueue> out;
    std::shared_ptr<TunnelLink> io;
    std::map<std::uint16_t, std::shared_ptr<Target>> targets;  // the reader's
    std::map<std::uint64_t, std::size_t> udpPerAddress;         // the reader's: live UDP targets
    std::size_t udpTargets = 0;
    std::atomic<bool> ended{false};
};

namespace {

using LinkPtr = std::shared_ptr<ClientLinkState>;
using TargetPtr = std::shared_ptr<Target>;

// The end of a target reported to the relay, which closes the visitor.
void ReportEnd(const LinkPtr& link, const TargetPtr& t) {
    if (t->closed || link->ended) return;
    Chunk f;
    AppendClose(f, t->key);
    link->out->PushNow(std::move(f));
}

void GiveUp(const LinkPtr& link, const TargetPtr& t) {
    if (t->failed.exchange(true)) return;
    t->up.Close();
    ReportEnd(link, t);
}

struct Pacer {
    TunnelClientService& client;
    platform::Clock& clock;

    asio::awaitable<void> Count(Throttle::Direction d, std::size_t n) {
        auto& core = client.core();
        core.AddUsed(n);
        const auto speed = d == Throttle::kUpload ? core.UploadSpeed() : core.DownloadSpeed();
        const auto until = client.throttle().Count(d, n, speed);
        if (!until) co_return;
        const auto wait = *until - clock.Steady();
        if (wait > std::chrono::nanoseconds(0)) {
            asio::steady_timer t(co_await asio::this_coro::executor,
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
            co_await t.async_wait(kTuple);
        }
        client.throttle().Settle(d, clock.Steady());
    }
};

// Ends one counted task. Only ever a named local: the compiler destroys some temporaries
// of co_await expressions twice.
struct TaskEnd {
    std::atomic<int>& n;
    ~TaskEnd() { --n; }
};

void SpawnCounted(TunnelClientService& client, const asio::any_io_executor& ex,
                  asio::awaitable<void> task) {
    auto& n = client.LiveTasks();
    ++n;
    asio::co_spawn(
        ex,
        [&n, task = std::move(task)]() mutable -> asio::awaitable<void> {
            TaskEnd end{n};
            co_await std::move(task);
        },
        asio::detached);
}

// The target is gone for writing: its reader ends and reports the key; its frames are
// dropped until the relay's close.
void StopWriting(const TargetPtr& t) {
    t->failed = true;
    error_code ignored;
    if (t->stream) t->stream->shutdown(tcp::socket::shutdown_both, ignored);
    t->up.Close();
    t->backlog.clear();
}

// Target thread: what waits in `up` moves to the backlog, borrowed pieces as copies, so no
// read block waits on a target that does not take its bytes at once.
void ReleaseBorrowed(Target& t) {
    while (auto piece = t.up.TryReceive()) {
        if (piece->borrowed) {
            auto copy = std::make_shared<Chunk>();
            copy->reserve(piece->size);
            for (auto d : piece->data) copy->insert(copy->end(), d.begin(), d.end());
            *piece = Piece{copy, {std::span<const std::uint8_t>(*copy)}, copy->size()};
        }
        t.backlog.push_back(std::move(*piece));
    }
}

// A wait of the writer. Borrowed pieces queued behind it keep their blocks for `limit` at
// most: that back-pressure keeps a busy link's reads large, while a target that stops
// reading holds no block for longer. Past the limit the target is stalled: what waits goes
// to the backlog as copies, and the reader hands copies until the wait ends. The flag is
// set before the look at `up`, and the reader looks at it after its hand-over, so a
// borrowed piece is either seen here or draws a ReleaseBorrowed of its own.
class WriterWait {
  public:
    WriterWait(const TargetPtr& t, std::chrono::milliseconds limit)
        : t_(*t), limit_(std::make_shared<Limit>(t->ex, limit)) {
        limit_->timer.async_wait([t, l = limit_](error_code ec) {
            if (ec || l->over) return;  // over: it fired as the wait ended
            t->stalled = true;
            ReleaseBorrowed(*t);
        });
    }
    ~WriterWait() {
        limit_->over = true;
        limit_->timer.cancel();
        t_.stalled = false;
    }
    WriterWait(const WriterWait&) = delete;
    WriterWait& operator=(const WriterWait&) = delete;

  private:
    struct Limit {
        Limit(const asio::any_io_executor& ex, std::chrono::milliseconds d) : timer(ex, d) {}
        asio::steady_timer timer;
        bool over = false;  // target thread
    };
    Target& t_;
    std::shared_ptr<Limit> limit_;
};

// Writes what the socket takes at once; `buffers` keep the rest. A borrowed piece's rest is
// copied into `rest`, so its block goes back at once however slowly the target reads.
void WriteNow(Target& t, Piece& piece, Chunk& rest, std::vector<asio::const_buffer>& buffers, error_code& ec) {
    std::size_t done = t.stream->write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        done = 0;
    }
    if (ec) return;
    if (!piece.borrowed) {
        auto b = buffers.begin();
        for (; b != buffers.end() && done >= b->size(); ++b) done -= b->size();
        buffers.erase(buffers.begin(), b);
        if (!buffers.empty()) buffers.front() += done;
        return;
    }
    rest.clear();
    for (auto d : piece.data) {
        const std::size_t skip = std::min(done, d.size());
        done -= skip;
        rest.insert(rest.end(), d.begin() + static_cast<std::ptrdiff_t>(skip), d.end());
    }
    piece.hold.reset();
    buffers.assign(1, asio::buffer(rest));
}

// Relay data to the target, in order, paced by the upload speed. A write blocked past
// `stall` gives the target up; one blocked past `borrow` gives its read blocks back.
asio::awaitable<void> Upload(LinkPtr link, TargetPtr t, Pacer pacer, std::chrono::milliseconds stall,
                             std::chrono::milliseconds borrow) {
    bool first = true;
    std::vector<asio::const_buffer> buffers;
    Chunk rest;
    for (;;) {
        std::optional<Piece> piece;
        if (!t->backlog.empty()) {
            piece = std::move(t->backlog.front());
            t->backlog.pop_front();
        } else if (auto got = co_await t->up.Receive()) {
            piece = std::move(*got);
        } else {
            break;
        }
        buffers.clear();
        for (auto d : piece->data) buffers.push_back(asio::buffer(d.data(), d.size()));
        error_code ec;
        if (t->udp) {
            std::tie(ec, std::ignore) = co_await t->dgram->async_send(buffers, kTuple);
            t->Touch();
        } else {
            WriteNow(*t, *piece, rest, buffers, ec);
            if (!ec && asio::buffer_size(buffers) > 0) {
                WriterWait wait(t, borrow);
                asio::steady_timer limit(t->ex, stall);
                auto r = co_await (asio::async_write(*t->stream, buffers, kTuple) || limit.async_wait(kTuple));
                ec = r.index() == 1 ? error_code(asio::error::timed_out) : std::get<0>(std::get<0>(r));
            }
        }
        t->queued -= piece->size;
        if (ec) {
            if (first)
                qvlog::Warning("客户端写入错误");
            else
                qvlog::Warning("decrypt write err:{}", ec.message());
            if (t->udp) continue;
            StopWriting(t);
            ReportEnd(link, t);
            break;
        }
        // The first chunk opened the target and is not paced.
        if (!first) {
            std::optional<WriterWait> wait;  // a sleep holds blocks no longer than a write
            if (pacer.client.core().UploadSpeed() != 0) wait.emplace(t, borrow);
            co_await pacer.Count(Throttle::kUpload, piece->size);
        }
        first = false;
    }
    // Nobody takes this key's data any more: its frames are dropped, never waited for.
    t->up.Close();
}

// Target bytes to the relay as kind-13 frames, paced by the download speed.
asio::awaitable<void> Download(LinkPtr link, TargetPtr t, Pacer pacer) {
    qvlog::Debug("[{}] id={} connect target server", t->udp, t->key);
    std::vector<std::uint8_t> buf(t->udp ? kUdpReceive : 0);
    const std::uint16_t key = t->key;
    StreamFrameReader stream([key](std::size_t frames) { return DataFrames::ToServer(false, key, frames); });
    std::string why = "EOF";
    for (;;) {
        error_code ec;
        std::size_t n = 0;
        Chunk f;
        if (t->udp) {
            std::tie(ec, n) = co_await t->dgram->async_receive(asio::buffer(buf), kTuple);
            // An ICMP refusal of an earlier datagram: the target may come up later.
            if (ec == asio::error::connection_refused) continue;
            if (!ec && n > kChunk) {
                qvlog::Warning("udp datagram of {} bytes dropped, more than {}", n, kChunk);
                continue;
            }
            if (!ec) {
                t->Touch();
                AppendDataToServer(f, true, t->key, std::span(buf.data(), n));
            }
        } else {
            auto r = co_await stream.Next(*t->stream);
            ec = r.ec;
            n = r.size;
            f = std::move(r.frames);
        }
        if (ec) {
            if (ec != asio::error::eof) why = ec.message();
            break;
        }
        if (!co_await link->out->Push(std::move(f))) {
            qvlog::Warning("encrypt write err:{}", "connection closed");
            co_return;
        }
        co_await pacer.Count(Throttle::kDownload, n);
    }
    qvlog::Warning("encrypt read err:{}", why);
    ReportEnd(link, t);
}

asio::awaitable<void> OpenTarget(LinkPtr link, TargetPtr t, std::uint32_t ip, std::uint16_t port,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds stall,
                                 std::chrono::milliseconds borrow, Pacer pacer) {
    const auto address = IpIntToString(ip);
    const auto text = fmt::format("{}:{}", address, port);
    auto ex = co_await asio::this_coro::executor;
    if (t->udp) {
        error_code ec;
        const auto target = asio::ip::make_address_v4(address, ec);
        if (ec) {
            qvlog::Warning("Error resolving server address:{}", ec.message());
            GiveUp(link, t);
            co_return;
        }
        auto s = std::make_shared<udp::socket>(ex);
        s->open(udp::v4(), ec);
        if (!ec) s->connect(udp::endpoint(target, port), ec);
        if (ec) {
            qvlog::Warning("Error dialing:{}", ec.message());
            GiveUp(link, t);
            co_return;
        }
        t->dgram = std::move(s);
    } else {
        auto dialed = co_await platform::Dial(address, port, limit);
        if (!dialed) {
            qvlog::Warning("Connect to TCP({}) failed ,err:{}", text, dialed.error().message);
            GiveUp(link, t);
            co_return;
        }
        t->stream = std::make_shared<tcp::socket>(std::move(dialed->socket));
        t->mark = std::move(dialed->mark);
    }
    if (t->closed || t->failed) {  // closed, ended or given up meanwhile
        t->Close();
        co_return;
    }
    if (t->stream) {
        error_code ec;
        t->stream->non_blocking(true, ec);  // a block's bytes are written without waiting first
    }
    t->open = true;
    qvlog::Debug("[{}]Connect to ({}) success", t->udp, text);
    SpawnCounted(pacer.client, ex, Upload(link, t, pacer, stall, borrow));
    SpawnCounted(pacer.client, ex, Download(link, t, pacer));
}

}  // namespace

TunnelClientService::TunnelClientService(asio::io_context& io, platform::Clock& clock,
                                         TunnelTimings timings, ClientStore& store,
                                         std::atomic<int>& retry, RelaySource relay,
                                         Resolver resolve, ClientKind kind)
    : io_(io),
      clock_(clock),
      timings_(timings),
      relay_(std::move(relay)),
      resolve_(std::move(resolve)),
      core_(store, *this, retry, kind),
      throttle_(clock.Steady()) {}

TunnelClientService::~TunnelClientService() {
    tick_.request_stop();
    if (tick_.joinable()) tick_.join();
    CloseLink();
    // Tasks on the relay thread use this object until they see the close; a pending dial
    // ends within its own limit.
    const auto limit =
        std::chrono::steady_clock::now() + timings_.clientConnectTimeout + std::chrono::seconds(2);
    while (liveTasks_ > 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TunnelClientService::InitClient(core::TunnelClient record) {
    core_.Load(std::move(record));
    RunTick();
}

void TunnelClientService::InitLocalClient(core::LocalTunnelClient record, std::uint16_t webPort,
                                          std::uint16_t httpsWebPort) {
    core_.LoadLocal(std::move(record), webPort, httpsWebPort);
    RunTick();
}

std::string TunnelClientService::ConnectServerIP() const {
    std::lock_guard lock(connectServerIpMutex_);
    return connectServerIP_;
}

void TunnelClientService::RunTick() {
    tick_ = std::jthread([this](std::stop_token stop) {
        while (clock_.SleepFor(timings_.clientTick, stop)) {
            TickOnce();
            ++ticks_;
        }
    });
}

void TunnelClientService::TickOnce() {
    if (!core_.Tick()) return;
    if (core_.WantsConnect()) StartClientService();
    if (core_.Connected()) core_.TryStartAllMapping();
}

bool TunnelClientService::Send(std::vector<std::uint8_t> frame) {
    std::shared_ptr<ClientLinkState> link;
    {
        std::lock_guard lock(clientLinkMutex_);
        link = link_;
    }
    if (!link) return false;
    link->out->PushNow(std::move(frame));  // a dead connection is noticed by its reader
    return true;
}

void TunnelClientService::CloseLink() {
    std::shared_ptr<ClientLinkState> link;
    {
        std::lock_guard lock(clientLinkMutex_);
        link = link_;
    }
    if (!link) return;
    asio::post(io_, [link] { link->Close(); });  // the reader ends and clears the rest
}

OpAnswer TunnelClientService::StopClient() {
    auto a = core_.StopClient();
    if (a.code == 0) CloseLink();
    return a;
}

namespace {

// Forgets a target the reader knew (counts of UDP targets included).
std::map<std::uint16_t, TargetPtr>::iterator EraseTarget(const LinkPtr& link,
                                                        std::map<std::uint16_t, TargetPtr>::iterator it) {
    const auto& t = it->second;
    if (t->udp) {
        --link->udpTargets;
        if (auto c = link->udpPerAddress.find(t->address); c != link->udpPerAddress.end() && --c->second == 0)
            link->udpPerAddress.erase(c);
    }
    return link->targets.erase(it);
}

// Too many UDP targets (of one address, or of all when none is given): the longest idle
// are closed and reported, and the relay forgets their sources, so a flood of new source
// addresses never takes the descriptors the rest of the service needs.
void CloseIdleUdpTargets(const LinkPtr& link, std::optional<std::uint64_t> address) {
    std::vector<std::pair<std::int64_t, std::uint16_t>> idle;
    for (const auto& [key, t] : link->targets)
        if (t->udp && (!address || t->address == *address)) idle.emplace_back(t->lastActive.load(), key);
    const auto cap = address ? kUdpTargetsPerAddress : platform::SocketCap(kUdpTargets);
    const auto drop = platform::MostIdle(std::move(idle), platform::EvictBatch(cap));
    qvlog::Warning("{} UDP targets open, the {} idle longest closed", link->udpTargets, drop.size());
    for (auto key : drop) {
        auto it = link->targets.find(key);
        if (it == link->targets.end()) continue;
        ReportEnd(link, it->second);
        Target::CloseFromReader(it->second);
        EraseTarget(link, it);
    }
}

// `run`'s data as copied pieces of at most kRunBytes each, split between frames.
std::vector<Piece> Copied(const DataRun& run) {
    std::vector<Piece> pieces;
    std::shared_ptr<Chunk> chunk;
    for (auto d : run.data) {
        if (!chunk || (!chunk->empty() && chunk->size() + d.size() > kRunBytes)) {
            if (chunk) pieces.push_back(Piece{chunk, {std::span<const std::uint8_t>(*chunk)}, chunk->size()});
            chunk = std::make_shared<Chunk>();
            chunk->reserve(std::min(run.size, kRunBytes));
        }
        chunk->insert(chunk->end(), d.begin(), d.end());
    }
    if (chunk) pieces.push_back(Piece{chunk, {std::span<const std::uint8_t>(*chunk)}, chunk->size()});
    return pieces;
}

// How many pieces Copied(run) makes, without copying.
std::size_t CopiedCount(const DataRun& run) {
    std::size_t count = 0;
    std::size_t filled = 0;
    for (auto d : run.data) {
        if (count == 0 || (filled != 0 && filled + d.size() > kRunBytes)) {
            ++count;
            filled = 0;
        }
        filled += d.size();
    }
    return count;
}

// Data of one key (one frame, or a run of stream frames) towards its target. `block` keeps
// the run's bytes alive when they lie in a read block of the relay connection; without it
// they are the frame reader's and are copied.
asio::awaitable<void> HandleData(TunnelClientService& client, const LinkPtr& link, const DataRun& run,
                                 bool udp, const TunnelTimings& timings, Pacer pacer,
                                 const std::shared_ptr<const void>& block) {
    if (auto it = link->targets.find(run.key); it != link->targets.end()) {
        auto t = it->second;
        if (t->failed || t->closed) co_return;
        if (!t->open && t->dialPieces + CopiedCount(run) > kDialPieces) {
            // A dial on a busy machine can take a while: the reader holds back for it as for
            // a full queue, and only a dial still unfinished then loses its target.
            co_await AwaitRoom([&] { return t->open || t->closed || t->failed || !link->Open(); },
                               timings.targetOverflowGrace);
            if (t->failed || t->closed) co_return;
        }
        if (t->open) {
            std::vector<Piece> pieces;
            const bool borrow = block && !udp && client.core().UploadSpeed() == 0 && !t->stalled;
            if (borrow) {
                // No pacing sleep holds the piece and the target's writer has not stalled: it
                // writes straight from the block, copying only what its socket does not take.
                pieces.push_back(Piece{block, run.data, run.size, true});
            } else {
                pieces = Copied(run);
            }
            for (auto& piece : pieces) {
                const auto n = piece.size;
                // Past the bound the reader holds back for a while, as a blocking write would:
                // a target that keeps draining is not cut for a burst on a busy machine.
                auto sent = platform::TrySendResult::Full;
                const auto put = [&] {
                    if (t->closed || t->failed || !link->Open()) return true;
                    if (t->queued != 0 && t->queued + n > kTargetQueueBytes) return false;
                    sent = t->up.TrySend(piece);
                    return sent != platform::TrySendResult::Full;
                };
                co_await AwaitRoom(put, timings.targetOverflowGrace);
                if (sent != platform::TrySendResult::Sent) {
                    if (t->closed || t->failed || !link->Open()) break;  // ended meanwhile
                    qvlog::Warning("id={} target does not keep up: given up", run.key);
                    GiveUp(link, t);
                    asio::post(t->ex, [t] { StopWriting(t); });
                    break;
                }
                t->queued += n;
            }
            // The writer stalled meanwhile and may not have seen the piece.
            if (borrow && t->stalled) asio::post(t->ex, [t] { ReleaseBorrowed(*t); });
            co_return;
        }
        // Being dialled: copies, so a slow dial never holds a read block.
        auto pieces = Copied(run);
        for (auto& piece : pieces) {
            const auto n = piece.size;
            if (++t->dialPieces > kDialPieces || t->up.TrySend(piece) != platform::TrySendResult::Sent) {
                qvlog::Warning("id={} target not connected yet, queue full", run.key);
                GiveUp(link, t);
                break;
            }
            t->queued += n;
        }
        co_return;
    }
    if (!client.core().WantsTarget(run.targetIp, run.targetPort, udp)) {
        qvlog::Warning("[{}] {}:{} is no target of a switched-on mapping, key {} dropped", udp,
                       IpIntToString(run.targetIp), run.targetPort, run.key);
        co_return;
    }
    auto t = std::make_shared<Target>();
    t->key = run.key;
    t->udp = udp;
    t->address = (std::uint64_t{run.targetIp} << 16) | run.targetPort;
    t->ex = TargetIo(run.key).get_executor();
    if (udp) {
        t->Touch();
        if (link->udpPerAddress[t->address] >= kUdpTargetsPerAddress) CloseIdleUdpTargets(link, t->address);
        if (link->udpTargets >= platform::SocketCap(kUdpTargets)) CloseIdleUdpTargets(link, std::nullopt);
        ++link->udpPerAddress[t->address];
        ++link->udpTargets;
    }
    auto pieces = Copied(run);
    for (auto& piece : pieces) {  // the queue holds a whole block's run
        const auto n = piece.size;
        if (t->up.TrySend(piece) == platform::TrySendResult::Sent) {
            t->queued += n;
            ++t->dialPieces;
        }
    }
    link->targets[run.key] = t;
    SpawnCounted(client, t->ex, OpenTarget(link, t, run.targetIp, run.targetPort, timings.targetDialTimeout,
                                           timings.visitorWriteLimit, timings.targetBorrowLimit, pacer));
}

asio::awaitable<void> HandleFrame(TunnelClientService& client, const LinkPtr& link,
                                  std::span<const std::uint8_t> payload, const TunnelTimings& timings,
                                  Pacer pacer) {
    auto& core = client.core();
    const auto message = ParseMessage(payload);
    if (const auto* e = std::get_if<SizeError>(&message)) {
        qvlog::Error("tunnel size error, method={}, count={}", e->kind, e->count);
    } else if (const auto* p = std::get_if<Policy>(&message)) {
        core.OnPolicy(*p);
    } else if (const auto* d = std::get_if<DataToClient>(&message)) {
        DataRun run;
        run.key = d->key;
        run.targetIp = d->targetIp;
        run.targetPort = d->targetPort;
        run.data.push_back(d->data);
        run.size = d->data.size();
        co_await HandleData(client, link, run, d->udp, timings, pacer, nullptr);
    } else if (const auto* c = std::get_if<CloseKey>(&message)) {
        qvlog::Debug("[{}], id={} close", int{kClose}, c->key);
        if (auto it = link->targets.find(c->key); it != link->targets.end()) {
            qvlog::Debug("close connect id:{}", c->key);
            Target::CloseFromReader(it->second);
            EraseTarget(link, it);
        }
    } else if (const auto* s = std::get_if<ServerStatus>(&message)) {
        if (core.OnServerStatus(s->status)) link->Close();
    } else if (const auto* m = std::get_if<MappingStatus>(&message)) {
        core.OnMappingStatus(*m);
    } else {
        qvlog::Debug("not support[{}]", payload.empty() ? 0 : KindOf(payload[0]));
    }
}

// Keeps a read block alive while pieces point into it; the last one hands it back to the
// link on the reader's thread.
std::shared_ptr<const void> HoldBlock(const std::shared_ptr<TunnelLink>& io, TunnelLink::Block block,
                                      const asio::any_io_executor& reader) {
    auto owned = std::make_shared<TunnelLink::Block>(std::move(block));
    return std::shared_ptr<const void>(owned->data.get(), [io, reader, owned](const void*) {
        asio::post(reader, [io, owned] { io->Release(std::move(*owned)); });
    });
}

asio::awaitable<void> ReadRelay(TunnelClientService& client, LinkPtr link, TunnelTimings timings,
                                Pacer pacer) {
    FrameReader reader;
    DataRun run;
    std::string why = "EOF";
    const auto self = co_await asio::this_coro::executor;
    for (;;) {
        auto next = co_await link->io->Next();
        if (next.ec) {
            if (next.ec != asio::error::eof) why = next.ec.message();
            break;
        }
        std::span<const std::uint8_t> in(next.data.get(), next.size);
        auto block = HoldBlock(link->io, std::move(next), self);
        bool broken = false;
        while (!in.empty()) {
            // Whole stream frames of one key go to its target as one piece.
            if (TakeDataRun(reader, in, kDataToClient, kViewRunBytes, run)) {
                co_await HandleData(client, link, run, false, timings, pacer, block);
                in = in.subspan(run.used);
                if (!link->Open()) break;
                continue;
            }
            auto used = reader.Put(in);
            if (!used) {
                why = used.error().message;
                broken = true;
                break;
            }
            in = in.subspan(*used);
            if (!reader.Done()) continue;
            co_await HandleFrame(client, link, reader.Payload(), timings, pacer);
            reader.Next();
        }
        block.reset();
        if (broken || !link->Open()) break;
    }
    qvlog::Warning("read tunnel error:{}", why);
    link->ended = true;
    client.core().OnConnectionEnd();
    for (auto& [key, t] : link->targets) {
        qvlog::Debug("close connect id:{}", key);
        Target::CloseFromReader(t);
    }
    link->targets.clear();
    link->udpPerAddress.clear();
    link->udpTargets = 0;
    link->Close();
}

}  // namespace

void TunnelClientService::StartClientService() {
    if (attempting_.exchange(true)) return;  // the previous attempt is still dialling
    std::optional<DialTarget> target;
    std::string opening;
    if (core_.local()) {
        if (beforeAttempt_) beforeAttempt_();
        auto ip = resolve_(core_.LocalRecord().OfficialAddr);
        {
            std::lock_guard lock(connectServerIpMutex_);
            connectServerIP_ = ip;
        }
        target = core_.BeginLocalAttempt(std::move(ip));
        const auto host = core::GetStartValues();
        opening = core_.LocalOpening(host.hostOSType, host.hostPlatform, host.hostKernelArch,
                                     std::string(core::serviceVersion));
    } else {
        const auto relay = relay_();
        target = core_.BeginAttempt(relay, relay.selected ? resolve_(relay.ip) : relay.ip);
        if (target) opening = nlohmann::json{{"token", target->token}}.dump();
    }
    if (!target) {
        attempting_ = false;
        return;
    }
    ++liveTasks_;
    asio::co_spawn(
        io_,
        [this, target = *target, opening]() -> asio::awaitable<void> {
            TaskEnd end{liveTasks_};
            auto dialed = co_await platform::Dial(target.ip, target.port, timings_.clientConnectTimeout);
            if (!dialed) {
                qvlog::Error("connect to server error, {}", dialed.error().message);
                core_.AttemptFailed();
                attempting_ = false;
                co_return;
            }
            auto link = std::make_shared<ClientLinkState>(std::move(dialed->socket), std::move(dialed->mark));
            {
                std::lock_guard lock(clientLinkMutex_);
                link_ = link;
            }
            asio::steady_timer limit(io_, timings_.clientConnectTimeout);
            auto r = co_await (asio::async_write(link->socket, asio::buffer(opening), kTuple) ||
                               limit.async_wait(kTuple));
            const error_code ec = r.index() == 1 ? error_code(asio::error::timed_out)
                                                 : std::get<0>(std::get<0>(r));
            attempting_ = false;
            if (ec) {
                qvlog::Error("send notity failed:{}", ec.message());
                error_code ignored;
                link->socket.close(ignored);
                core_.AttemptFailed();
                co_return;
            }
            link->io = std::make_shared<TunnelLink>(std::move(link->socket), link->out);
            link->io->Start();
            co_await ReadRelay(*this, link, timings_, Pacer{*this, clock_});
        },
        asio::detached);
}

TunnelClientService& Client() {
    static auto* client = new TunnelClientService(
        relay::RelayIo(), platform::SystemClock(), ProcessTunnelTimings(), SettingsClientStore(),
        relay::tunnelRetryCount,
        [] {
            RelayChoice c;
            c.selected = relay::serverSelected;
            const auto s = core::Settings().Get(&core::TotalAllData::SelectServer);
            c.name = s.Name;
            c.ip = s.IP;
            c.tunnelPort = s.TunnelServerPort;
            c.token = s.Token;
            return c;
        },
        [](const std::string& host) {
            auto ip = core::GetDnsIP(host);
            return ip ? *ip : host;
        });
    return *client;
}

}  // namespace qvhub::tunnel

namespace qvhub::tunnel {

std::string LocalServerAddress(const std::string& host,
                               const std::function<Result<std::string>(std::string_view)>& lookUp,
                               const std::string& fallback) {
    if (auto ip = lookUp(host)) return *ip;
    return fallback;
}

TunnelClientService& LocalClient() {
    static std::atomic<int> localTunnelRetryCount{relay::kTunnelRetryNow};
    static auto* client = new TunnelClientService(
        relay::RelayIo(), platform::SystemClock(), ProcessTunnelTimings(),
        SettingsLocalClientStore(), localTunnelRetryCount, [] { return RelayChoice{}; },
        [](const std::string& host) {
            auto config = core::GetServiceConfig();
            return LocalServerAddress(host, core::GetDnsIP,
                                      config ? config->Endpoint("managementHostFallback") : std::string());
        },
        ClientKind::Local);
    return *client;
}

}  // namespace qvhub::tunnel
