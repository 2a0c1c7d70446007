#include "relay/pipe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

#include "core/log.h"
#include "relay/frame.h"
#include "relay/pcrypto.h"

namespace qvhub::relay {

namespace asio = boost::asio;
namespace qvlog = core::qvlog;

namespace {
// One read carries up to this many bytes, cut into frames and sent in one write.
constexpr std::size_t kReadChunk = 16 * kFrameData;
}  // namespace

asio::awaitable<void> pipeEncrypt(ConnPtr src, ConnPtr dst, const BaseConf& conf,
                                  const std::string& token) {
    Pcrypto crypto;
    if (auto s = crypto.Init(token); !s) {
        qvlog::Warning("Name[{}], Pcrypto Init error:{}", conf.Name, s.error());
        co_return;
    }
    std::vector<std::uint8_t> in(kReadChunk), out, zipped, sealed;
    for (;;) {
        error_code ec;
        const std::size_t n = co_await src->ReadSome(in, ec);
        if (ec || n == 0) co_return;
        out.clear();
        for (std::size_t at = 0; at < n; at += kFrameData) {
            std::span<const std::uint8_t> payload(in.data() + at, std::min(kFrameData, n - at));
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
        if (co_await dst->Write(std::span<const std::uint8_t>(out))) co_return;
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
    std::vector<std::uint8_t> in(kReadChunk), out, opened, inflated;
    for (;;) {
        error_code ec;
        const std::size_t n = co_await src->ReadSome(in, ec);
        if (ec || n == 0) co_return;
        out.clear();
        std::span<const std::uint8_t> rest(in.data(), n);
        bool stop = false;
        while (!rest.empty() && !stop) {
            auto used = decoder.Put(rest);
            if (!used) {
                qvlog::Warning("Name[{}], {}", conf.Name, used.error());
                stop = true;
                break;
            }
            rest = rest.subspan(*used);
            if (!decoder.Done()) break;
            std::span<const std::uint8_t> payload = decoder.Payload();
            if (conf.FlagEncryption) {
                if (auto s = crypto.Decrypt(payload, opened); !s) {
                    qvlog::Warning("Name[{}], decrypt error, {}", conf.Name, s.error());
                    stop = true;
                    break;
                }
                payload = opened;
            }
            if (conf.FlagGzip) {
                if (auto s = crypto.Decompression(payload, inflated); !s) {
                    qvlog::Warning("Name[{}], decompression error: {}", conf.Name, s.error());
                    stop = true;
                    break;
                }
                payload = inflated;
            }
            out.insert(out.end(), payload.begin(), payload.end());
            decoder.Next();
        }
        // Frames decoded before a bad one still reach the plain side.
        if (!out.empty() && co_await dst->Write(std::span<const std::uint8_t>(out))) co_return;
        if (stop) co_return;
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
