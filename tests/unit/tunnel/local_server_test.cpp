// The local tunnel's relay where it differs from the tunnel server.

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tunnel/frame.h"
#include "tunnel/server.h"

namespace qvhub::tunnel {
namespace {

class NoStore final : public TemplateStore {
  public:
    Status Save(const core::Map<core::TemplateConfig>&,
                const std::function<void(core::TunnelServer&)>&) override {
        return {};
    }
};

TEST(LocalServer, PortsZeroAndTopAreRefused) {
    NoStore store;
    platform::FakeClock clock;
    Templates templates(store, clock);
    TunnelServer server(templates, clock, TunnelTimings{}, ServerKind::Local);
    for (std::uint16_t port : {0, 65535})
        EXPECT_EQ(server.StartupServer(port),
                  (OpAnswer{1, "Listen local tunnel tcp server failed, port err"}));
}

TEST(LocalServer, MappingRequestsOfElevenBytesAreWhole) {
    std::vector<std::uint8_t> payload{kMappingRequest, 0, 1, 0, 0, 127, 0, 0, 1, 0x22, 0x9e};
    EXPECT_EQ(std::get<MappingRequest>(ParseMessage(payload, kLocalMappingRequestMin)),
              (MappingRequest{false, 1, 0, 0x7f000001, 8862, 0}));
    EXPECT_TRUE(std::holds_alternative<SizeError>(ParseMessage(payload, kMappingRequestMin)));
    payload.pop_back();
    const auto e = std::get<SizeError>(ParseMessage(payload, kLocalMappingRequestMin));
    EXPECT_EQ(e.count, 10u);
}

}  // namespace
}  // namespace qvhub::tunnel
