#include "relay/pipe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "core/log.h"
#include "relay/frame.h"
#include "platform/read_ahead.h"
#include "relay/pcrypto.h"

namespace qvhub::relay {

namespace asio = boost::asio;
namespace qvlog = core::qvlog;
using Block = platform::ReadAhead::Block;

namespace {

// Data bytes turned into frames (or frames decoded) between two writes: whole frames, about
// what one write takes at a time anyway, so a big block is never copied whole.
constexpr std::size_t kSliceData = 12 * kFrameData;
// Plain frames per write, each a length head and a slice of the block (two buffers).
constexpr std::size_t kPlainFrames = 48;
// The most a direction reads on the network thread at a time, once its destination took
// all before.
constexpr std::size_t kDirectRead = 16 * 1024;
// What it reads at least, however little room the destination has.
constexpr std::size_t kLeastRead = platform::ReadAhead::kPacedLeastRead;
// Full direct reads in a row, each written whole, before a direction reads on the helper
// thread (again, after it gave the helper up): a busy stream soon gets its second thread.
constexpr std::size_t kBusyReads = 8;

// One network thread's working memory, used between two waits only, so a pipe that waits
// keeps none of it.
struct Scratch {
    std::vector<std::uint8_t> in, out, zipped, sealed, opened, inflated, heads;
    std::vector<asio::const_buffer> gather;
    // Decoded payloads in order: views into the read bytes, or copies in `out` by offset
    // (as `out` may grow).
    struct Piece {
        const std::uint8_t* view = nullptr;
        std::size_t offset = 0, size = 0;
    };
    std::vector<Piece> pieces;
};
Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

void PutLength(std::uint8_t* head, std::size_t len) {
    for (int i = 3; i >= 0; --i, len >>= 8)
        head[i] = static_cast<std::uint8_t>(len);
}

std::span<const std::uint8_t> Bytes(const Block& b) { return {b.data.get(), b.size}; }

// `held` followed by `more`, in one exact allocation.
Block Joined(const Block& held, std::span<const std::uint8_t> more) {
    if (!held.data) return platform::ReadAhead::Held(more);
    if (more.empty()) return {};
    std::vector<std::uint8_t> both(held.size + more.size());
    std::copy_n(held.data.get(), held.size, both.begin());
    std::copy(more.begin(), more.end(), both.begin() + static_cast<std::ptrdiff_t>(held.size));
    return platform::ReadAhead::Held(both);
}

// One way of a pipe. Bytes are read only once the destination took everything before them:
// on the network thread a small read at a time, and on the read-ahead thread (paced by the
// destination) while the stream is busy and the destination keeps up. A write the
// destination takes only in part keeps just its unsent bytes, in an allocation of their
// size, and gives the read-ahead up; so a held-open visitor that does not read costs its
// sockets, this object and at most about one small read.
class Direction {
  public:
    Direction(Conn& src, Conn& dst, const BaseConf& conf, bool sending)
        : src_(src), dst_(dst), conf_(conf), sending_(sending) {}
    ~Direction() {
        if (reader_) reader_->Close();
    }
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;

    asio::awaitable<void> Run(const std::string& token) {
        if (auto s = crypto_.Init(token); !s) {
            if (sending_)
                qvlog::Warning("Name[{}], Pcrypto Init error:{}", conf_.Name, s.error());
            else
                qvlog::Warning("Name[{}], pcrypto init error:{}", conf_.Name, s.error());
            co_return;
        }
        raw_ = platform::ReadAhead::Held(src_.TakeBuffered());
        for (;;) {
            if (unsent_.data) {
                if (co_await dst_.Write(Bytes(unsent_))) co_return;
                unsent_ = {};
            }
            if (ending_) co_return;
            if (raw_.data) {
                const Block raw = std::move(raw_);
                if (Feed(Bytes(raw)) == Fed::Stop) co_return;
                continue;
            }
            if (reader_) {
                Block b = co_await reader_->Next();
                if (b.size == 0) co_return;  // the end of the stream, an error or a close
                const Fed fed = Feed(Bytes(b));
                // Stopped first, so that the block given back carries no further read.
                if (fed == Fed::Blocked) reader_->Park();
                reader_->Release(std::move(b));
                if (fed == Fed::Stop) co_return;
                if (fed == Fed::Blocked) co_await Park();
                continue;
            }
            // Tried before waiting: bytes that came while the read-ahead ran announce nothing.
            auto& in = ThreadScratch().in;
            in.resize(kDirectRead);
            const std::size_t want = DirectRead();
            error_code ec;
            const std::size_t n = src_.ReadNow(std::span(in.data(), want), ec);
            if (ec == asio::error::would_block) {
                if (co_await src_.WaitReadable()) co_return;
                continue;
            }
            if (ec) co_return;
            const Fed fed = Feed(std::span<const std::uint8_t>(in.data(), n));
            if (fed == Fed::Stop) co_return;
            streak_ = fed == Fed::Written && n == want ? streak_ + 1 : 0;
            if (streak_ >= kBusyReads) reader_ = src_.ReadOnHelper(dst_.Descriptor());
        }
    }

  private:
    enum class Fed { Written, Blocked, Stop };

    // What a read on the network thread takes: about what the destination takes whole now,
    // so what it refuses stays small. Past the kernel's TCP memory mark any write may be
    // refused, so reads stay at the least.
    std::size_t DirectRead() const {
        if (platform::TcpMemoryTight()) return kLeastRead;
        const int fd = dst_.Descriptor();
        if (fd < 0) return kLeastRead;
        return std::clamp(platform::SendRoom(fd), kLeastRead, kDirectRead);
    }

    // Writes `in` on (framed or unframed) as far as the destination takes it now; what it
    // does not take stays in unsent_ (written bytes) and raw_ (bytes not yet passed on).
    Fed Feed(std::span<const std::uint8_t> in) {
        while (!in.empty()) {
            auto& gather = ThreadScratch().gather;
            gather.clear();
            bool bad = false;
            const std::size_t used = sending_ ? Frame(in, gather, bad) : Unframe(in, gather, bad);
            in = in.subspan(used);
            if (gather.empty() && bad) return Fed::Stop;
            std::size_t total = 0;
            for (const auto& b : gather) total += b.size();
            error_code ec;
            std::size_t n = total ? dst_.WriteNow(gather, ec) : 0;
            if (ec) return Fed::Stop;
            if (n < total) {
                // Frames before a bad one still go, and then the pipe ends.
                ending_ = bad;
                Keep(gather, n, bad ? std::span<const std::uint8_t>() : in);
                return Fed::Blocked;
            }
            if (bad) return Fed::Stop;
        }
        return Fed::Written;
    }

    // The bytes of `gather` past the first `taken` and the untouched `rest`, kept exactly.
    void Keep(std::span<const asio::const_buffer> gather, std::size_t taken, std::span<const std::uint8_t> rest) {
        std::vector<std::uint8_t> left;
        for (const auto& b : gather) {
            const auto* p = static_cast<const std::uint8_t*>(b.data());
            if (taken >= b.size()) {
                taken -= b.size();
                continue;
            }
            left.insert(left.end(), p + taken, p + b.size());
            taken = 0;
        }
        unsent_ = platform::ReadAhead::Held(left);
        raw_ = platform::ReadAhead::Held(rest);
    }

    // The destination is blocked: the read-ahead stops, and what it read so far is kept
    // to go once the destination takes bytes again.
    asio::awaitable<void> Park() {
        auto reader = std::move(reader_);
        reader->Park();
        for (;;) {
            Block b = co_await reader->Next();
            if (b.size) raw_ = Joined(raw_, Bytes(b));
            const bool last = static_cast<bool>(b.ec) || b.size == 0;
            reader->Release(std::move(b));
            if (last) break;
        }
        streak_ = 0;
    }

    // Frames of `in` into `gather`: plain ones as heads and slices of `in`, others copied.
    std::size_t Frame(std::span<const std::uint8_t> in, std::vector<asio::const_buffer>& gather, bool& bad) {
        auto& s = ThreadScratch();
        if (!conf_.FlagGzip && !conf_.FlagEncryption) {
            const std::size_t n = std::min(in.size(), kPlainFrames * kFrameData);
            s.heads.resize(4 * ((n + kFrameData - 1) / kFrameData));
            for (std::size_t at = 0, i = 0; at < n; at += kFrameData, ++i) {
                const std::size_t len = std::min(kFrameData, n - at);
                std::uint8_t* head = s.heads.data() + 4 * i;
                PutLength(head, len);
                gather.emplace_back(head, 4);
                gather.emplace_back(in.data() + at, len);
            }
            return n;
        }
        s.out.clear();
        std::size_t used = 0;
        while (used < kSliceData && used < in.size()) {
            const std::size_t len = std::min(kFrameData, in.size() - used);
            std::span<const std::uint8_t> payload = in.subspan(used, len);
            if (conf_.FlagGzip) {
                if (auto st = crypto_.Compression(payload, s.zipped); !st) {
                    qvlog::Warning("Name [{}], compression error: {}", conf_.Name, st.error());
                    bad = true;
                    break;
                }
                payload = s.zipped;
            }
            if (conf_.FlagEncryption) {
                if (auto st = crypto_.Encrypt(payload, s.sealed); !st) {
                    bad = true;
                    break;
                }
                payload = s.sealed;
            }
            AppendFrame(s.out, payload);
            used += len;
        }
        if (!s.out.empty()) gather.emplace_back(s.out.data(), s.out.size());
        return used;
    }

    // Payloads of the frames in `in` into `gather`: whole plain ones as views into `in`,
    // others copied. A bad frame sets `bad`; the frames before it still go.
    std::size_t Unframe(std::span<const std::uint8_t> in, std::vector<asio::const_buffer>& gather, bool& bad) {
        auto& s = ThreadScratch();
        s.out.clear();
        auto& pieces = s.pieces;
        pieces.clear();
        std::size_t used = 0, copied = 0;
        while (used < in.size() && copied < kSliceData && pieces.size() < kPlainFrames) {
            std::span<const std::uint8_t> rest = in.subspan(used);
            std::span<const std::uint8_t> payload;
            bool inPlace = false, fromDecoder = false;
            auto whole = decoder_.TakeWhole(rest);
            if (!whole) {
                qvlog::Warning("Name[{}], {}", conf_.Name, whole.error());
                bad = true;
                break;
            }
            if (*whole) {
                payload = (*whole)->payload;
                used += (*whole)->used;
                inPlace = true;
            } else {
                auto n = decoder_.Put(rest);
                if (!n) {
                    qvlog::Warning("Name[{}], {}", conf_.Name, n.error());
                    bad = true;
                    break;
                }
                used += *n;
                if (!decoder_.Done()) break;
                payload = decoder_.Payload();
                fromDecoder = true;
            }
            if (conf_.FlagEncryption) {
                if (auto st = crypto_.Decrypt(payload, s.opened); !st) {
                    qvlog::Warning("Name[{}], decrypt error, {}", conf_.Name, st.error());
                    bad = true;
                    break;
                }
                payload = s.opened;
                inPlace = false;
            }
            if (conf_.FlagGzip) {
                if (auto st = crypto_.Decompression(payload, s.inflated); !st) {
                    qvlog::Warning("Name[{}], decompression error: {}", conf_.Name, st.error());
                    bad = true;
                    break;
                }
                payload = s.inflated;
                inPlace = false;
            }
            if (inPlace) {
                pieces.push_back({payload.data(), 0, payload.size()});
            } else {
                pieces.push_back({nullptr, s.out.size(), payload.size()});
                s.out.insert(s.out.end(), payload.begin(), payload.end());
                copied += payload.size();
            }
            if (fromDecoder) decoder_ = FrameDecoder();  // its buffer goes: a waiting pipe keeps none
        }
        for (const auto& p : pieces)
            if (p.size) gather.emplace_back(p.view ? p.view : s.out.data() + p.offset, p.size);
        return used;
    }

    Conn& src_;
    Conn& dst_;
    const BaseConf& conf_;
    const bool sending_;
    Pcrypto crypto_;
    FrameDecoder decoder_;
    Block unsent_;  // written bytes the destination has not taken yet
    Block raw_;     // read bytes not yet passed on
    std::shared_ptr<platform::ReadAhead> reader_;
    bool ending_ = false;  // a bad frame came: what is unsent goes, then the pipe ends
    std::size_t streak_ = 0;
};

}  // namespace

asio::awaitable<void> pipeEncrypt(ConnPtr src, ConnPtr dst, const BaseConf& conf,
                                  const std::string& token) {
    Direction way(*src, *dst, conf, true);
    co_await way.Run(token);
}

asio::awaitable<void> pipeDecrypt(ConnPtr src, ConnPtr dst, const BaseConf& conf,
                                  const std::string& token) {
    Direction way(*src, *dst, conf, false);
    co_await way.Run(token);
}

asio::awaitable<void> DataInteraction(ConnPtr plain, ConnPtr framed, BaseConf conf,
                                      std::string token) {
    using namespace asio::experimental::awaitable_operators;
    auto sending = [&]() -> asio::awaitable<void> {
        co_await pipeEncrypt(plain, framed, conf, token);
        plain->Close();
        framed->Close();
    };
    auto receiving = [&]() -> asio::awaitable<void> {
        co_await pipeDecrypt(framed, plain, conf, token);
        plain->Close();
        framed->Close();
    };
    co_await (sending() && receiving());
    qvlog::Debug("Name[{}] tunnel stop", conf.Name);
}

}  // namespace qvhub::relay
