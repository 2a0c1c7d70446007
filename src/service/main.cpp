#include <fmt/format.h>

#include <string_view>

#include "core/service_config.h"
#include "core/version.h"
#include "platform/program_dir.h"

namespace {

using namespace qvhub;

int Run(int argc, char** argv) {
    if (auto dir = platform::EnterProgramDir(); !dir) {
        fmt::print(stderr, "{}\n", dir.error());
        return 1;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--getWebAddr") {
        fmt::print("webUrl=\n");
        return 0;
    }
    auto config = core::LoadServiceConfig(core::kServiceConfigFile);
    if (!config) {
        fmt::print(stderr, "{}\n", config.error());
        return 1;
    }
    core::SetServiceConfig(std::move(*config));
    fmt::print("main begin, version={}\n", core::serviceVersion);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
