#include "relay/pipe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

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

namespace {

// Data bytes a transformed direction turns into frames before writing them: whole frames,
// about what one write takes at a time anyway, so a big block is never copied whole.
constexpr std::size_t kSliceData = 12 * kFrameData;

// Back from big blocks to small ones (a slow destination): the copy shrinks with them, so
// a blocked writer holds about its small block's worth.
void Fit(std::vector<std::uint8_t>& copy, std::size_t block) {
    if (copy.capacity() > 2 * std::min(block, kSliceData) + 4096) copy = {};
}

void PutLength(std::uint8_t* head, std::size_t len) {
    for (int i = 3; i >= 0; --i, len >>= 8)
        head[i] = static_cast<std::uint8_t>(len);
}

// What a pipe reads from one connection, in order: the bytes read ahead of its control line,
// then the socket's blocks from the read-ahead thread. A block stays valid until the next
// call, so writes can gather straight from it. Its reads are paced by the connection the
// bytes go to, so a blocked writer holds small blocks only.
class Source {
  public:
    Source(Conn& conn, Conn& to) : reader_(conn.ReadOnHelper(pending_, to.Descriptor())) {}
    ~Source() { reader_->Close(); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // The next bytes; empty at the end of the stream or an error.
    asio::awaitable<std::span<const std::uint8_t>> Next() {
        if (!pending_.empty()) {
            given_ = std::move(pending_);
            pending_.clear();
            co_return std::span<const std::uint8_t>(given_);
        }
        given_ = {};
        if (current_.data) reader_->Release(std::move(current_));
        current_ = co_await reader_->Next();
        co_return std::span<const std::uint8_t>(current_.data.get(), current_.size);
    }

    // The writer is blocked: the current block keeps only the bytes still to go, `views`
    // and `rest` among them (ReadAhead::Compact), and those are pointed at where they lie now.
    void Keep(std::vector<asio::const_buffer>& views, std::span<const std::uint8_t>& rest) {
        if (!current_.data) return;
        const std::uint8_t* base = current_.data.get();
        const std::uint8_t* end = base + current_.size;
        auto inBlock = [&](const void* p) {
            const auto* q = static_cast<const std::uint8_t*>(p);
            return q >= base && q < end;
        };
        const std::uint8_t* low = end;
        for (const auto& v : views)
            if (v.size() && inBlock(v.data())) low = std::min(low, static_cast<const std::uint8_t*>(v.data()));
        if (!rest.empty() && inBlock(rest.data())) low = std::min(low, rest.data());
        if (low == end) return;  // nothing still to go lies in the block
        const auto from = static_cast<std::size_t>(low - base);
        current_ = reader_->Compact(std::move(current_), from);
        if (current_.data.get() == base) return;
        auto moved = [&](const void* p) {
            return current_.data.get() + (static_cast<const std::uint8_t*>(p) - low);
        };
        for (auto& v : views)
            if (v.size() && inBlock(v.data())) v = asio::const_buffer(moved(v.data()), v.size());
        if (!rest.empty() && inBlock(rest.data())) rest = {moved(rest.data()), rest.size()};
    }

  private:
    std::vector<std::uint8_t> pending_, given_;
    std::shared_ptr<platform::ReadAhead> reader_;
    platform::ReadAhead::Block current_;
};

// Writes `buffers` (used up on the way). When the destination takes only part of them now,
// the source keeps just what is still to go, `rest` (its bytes not yet framed) included,
// before the write waits. True when the write failed.
asio::awaitable<bool> Send(Conn& dst, Source& source, std::vector<asio::const_buffer>& buffers,
                           std::span<const std::uint8_t>& rest) {
    error_code ec;
    std::size_t n = dst.WriteNow(buffers, ec);
    if (ec) co_return true;
    std::size_t done = 0;
    while (done < buffers.size() && n >= buffers[done].size()) n -= buffers[done++].size();
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(done));
    if (buffers.empty()) co_return false;
    buffers.front() += n;
    source.Keep(buffers, rest);
    co_return static_cast<bool>(co_await dst.Write(std::span<const asio::const_buffer>(buffers)));
}

}  // namespace

asio::awaitable<void> pipeEncrypt(ConnPtr src, ConnPtr dst, const BaseConf& conf,
                                  const std::string& token) {
    Pcrypto crypto;
    if (auto s = crypto.Init(token); !s) {
        qvlog::Warning("Name[{}], Pcrypto Init error:{}", conf.Name, s.error());
        co_return;
    }
    const bool plain = !conf.FlagGzip && !conf.FlagEncryption;
    Source source(*src, *dst);
    std::vector<std::uint8_t> out, zipped, sealed;
    // Plain frames go out as length heads and slices of the read block, without a copy.
    std::vector<std::uint8_t> heads;
    std::vector<asio::const_buffer> gather;
    for (;;) {
        auto rest = co_await source.Next();
        const std::size_t n = rest.size();
        if (n == 0) co_return;
        if (plain) {
            heads.resize(4 * ((n + kFrameData - 1) / kFrameData));
            gather.clear();
            for (std::size_t at = 0, i = 0; at < n; at += kFrameData, ++i) {
                const std::size_t len = std::min(kFrameData, n - at);
                std::uint8_t* head = heads.data() + 4 * i;
                PutLength(head, len);
                gather.emplace_back(head, 4);
                gather.emplace_back(rest.data() + at, len);
            }
            std::span<const std::uint8_t> none;
            if (co_await Send(*dst, source, gather, none)) co_return;
            continue;
        }
        Fit(out, n);
        while (!rest.empty()) {
            out.clear();
            for (std::size_t taken = 0; taken < kSliceData && !rest.empty();) {
                const std::size_t len = std::min(kFrameData, rest.size());
                std::span<const std::uint8_t> payload = rest.first(len);
                rest = rest.subspan(len);
                taken += len;
                if (conf.FlagGzip) {
                    if (auto s = crypto.Compression(payload, zipped); !s) {
                        qvlog::Warning("Name [{}], compression error: {}", conf.Name, s.error());
                        co_return;
                    }
                    payload = zipped;
                }
                if (conf.FlagEncryption) {
                    if (auto s = crypto.Encrypt(payload, sealed); !s) co_return;
                    payload = sealed;
                }
                AppendFrame(out, payload);
            }
            gather.assign(1, asio::const_buffer(out.data(), out.size()));
            if (co_await Send(*dst, source, gather, rest)) co_return;
        }
    }
}

asio::awaitable<void> pipeDecrypt(ConnPtr src, ConnPtr dst, const BaseConf& conf,
                                  const std::string& token) {
    Pcrypto crypto;
    if (auto s = crypto.Init(token); !s) {
        qvlog::Warning("Name[{}], pcrypto init error:{}", conf.Name, s.error());
        co_return;
    }
    FrameDecoder decoder;
    Source source(*src, *dst);
    std::vector<std::uint8_t> out, opened, inflated;
    // What goes to the plain side, in order: whole plain payloads as views into the block,
    // everything else copied into `out` (by offset, as `out` may grow).
    struct Piece {
        const std::uint8_t* view = nullptr;  // null: out[offset, offset + size)
        std::size_t offset = 0, size = 0;
    };
    std::vector<Piece> pieces;
    std::vector<asio::const_buffer> gather;
    std::span<const std::uint8_t> rest;  // the block's bytes not yet decoded
    // Writes what was decoded so far; true when the write failed.
    auto flush = [&]() -> asio::awaitable<bool> {
        gather.clear();
        for (const auto& p : pieces)
            gather.emplace_back(p.view ? p.view : out.data() + p.offset, p.size);
        out.clear();  // keeps its bytes until the next insert
        pieces.clear();
        co_return !gather.empty() && co_await Send(*dst, source, gather, rest);
    };
    for (;;) {
        rest = co_await source.Next();
        if (rest.empty()) co_return;
        Fit(out, rest.size());
        bool stop = false;
        while (!rest.empty() && !stop) {
            // Copies go out a slice at a time.
            if (out.size() >= kSliceData && co_await flush()) co_return;
            std::span<const std::uint8_t> payload;
            bool inPlace = false, fromDecoder = false;
            auto whole = decoder.TakeWhole(rest);
            if (!whole) {
                qvlog::Warning("Name[{}], {}", conf.Name, whole.error());
                stop = true;
                break;
            }
            if (*whole) {
                payload = (*whole)->payload;
                rest = rest.subspan((*whole)->used);
                inPlace = true;
            } else {
                auto used = decoder.Put(rest);
                if (!used) {
                    qvlog::Warning("Name[{}], {}", conf.Name, used.error());
                    stop = true;
                    break;
                }
                rest = rest.subspan(*used);
                if (!decoder.Done()) break;
                payload = decoder.Payload();
                fromDecoder = true;
            }
            if (conf.FlagEncryption) {
                if (auto s = crypto.Decrypt(payload, opened); !s) {
                    qvlog::Warning("Name[{}], decrypt error, {}", conf.Name, s.error());
                    stop = true;
                    break;
                }
                payload = opened;
                inPlace = false;
            }
            if (conf.FlagGzip) {
                if (auto s = crypto.Decompression(payload, inflated); !s) {
                    qvlog::Warning("Name[{}], decompression error: {}", conf.Name, s.error());
                    stop = true;
                    break;
                }
                payload = inflated;
                inPlace = false;
            }
            if (inPlace) {
                pieces.push_back({payload.data(), 0, payload.size()});
            } else {
                pieces.push_back({nullptr, out.size(), payload.size()});
                out.insert(out.end(), payload.begin(), payload.end());
            }
            if (fromDecoder) decoder.Next();
        }
        // Frames decoded before a bad one still reach the plain side.
        if (co_await flush() || stop) co_return;
    }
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
