#include "tunnel/client_view.h"

#include <fmt/format.h>

#include "core/file_utils.h"
#include "core/ports.h"
#include "tunnel/template_form.h"

namespace qvhub::tunnel {

namespace {

constexpr std::string_view kUnlimited = "不限";

std::string SizeOrUnlimited(std::uint64_t n, std::string_view suffix = "") {
    if (n == 0) return std::string(kUnlimited);
    return core::FormatInterFileSize(static_cast<std::int64_t>(n)) + std::string(suffix);
}

std::string CountOrUnlimited(std::uint64_t n) {
    return n == 0 ? std::string(kUnlimited) : std::to_string(n);
}

}  // namespace

nlohmann::ordered_json ClientTunnelTexts(const std::string& token, const ClientView& v) {
    const auto& p = v.policy;
    return {{"Token", token},
            {"UploadSpeed", SizeOrUnlimited(p.uploadSpeed, "B/s")},
            {"DownloadSpeed", SizeOrUnlimited(p.downloadSpeed, "B/s")},
            {"UsedSize", core::FormatInterFileSize(static_cast<std::int64_t>(p.usedSize))},
            {"TotalSize", SizeOrUnlimited(p.totalSize)},
            {"ValidTime", p.validTime == 0 ? std::string(kUnlimited) : LocalDate(p.validTime)},
            {"MappingNum", CountOrUnlimited(p.mappingNum)},
            {"ConnectNum", std::to_string(p.connectNum)},
            {"TotalConnectNum", CountOrUnlimited(p.totalConnectNum)},
            {"TunnelTips", v.statusText},
            {"TunnelSwitch", v.connected}};
}

std::string SelectedRelayText(const RelayChoice& relay) {
    if (!relay.selected) return "";
    std::string name = relay.name;
    if (name.size() >= 12) name.resize(11);
    if (relay.tunnelPort == 0) return name + "(选择的服务端不支持该功能)";
    return fmt::format("{}({}:{})", name, relay.ip, relay.tunnelPort);
}

std::expected<MappingForm, MappingFormRefusal> ParseMappingForm(
    const std::function<std::string(std::string_view)>& field) {
    auto refuse = [](std::string m, bool port = false) {
        return std::unexpected(MappingFormRefusal{std::move(m), port});
    };
    MappingForm f;
    f.name = field("name");
    if (f.name.empty()) return refuse("name is null");
    f.targetIp = field("targetIP");
    if (f.targetIp.empty()) return refuse("targetIP is null");
    const auto mappingPort = field("mappingPort");
    if (mappingPort.empty()) return refuse("strMappingPort is null");
    const auto targetPort = field("targetPort");
    if (targetPort.empty()) return refuse("strTargetPort is null");
    const auto target = core::CheckPortInvaildString(targetPort);
    if (target.failed) return refuse(target.message, true);
    f.targetPort = static_cast<std::uint16_t>(target.port);
    if (mappingPort != "0") {  // "0": the relay picks the port
        const auto wanted = core::CheckPortInvaildString(mappingPort);
        if (wanted.failed) return refuse(wanted.message, true);
        f.mappingPort = static_cast<std::uint16_t>(wanted.port);
    }
    const auto protocol = field("protocol");
    if (protocol.empty()) return refuse("protocol is null");
    f.protocol = protocol == "udp" ? 1 : 0;
    return f;
}

}  // namespace qvhub::tunnel
