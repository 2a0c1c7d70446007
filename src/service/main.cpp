#include <fmt/format.h>

#include <string_view>

#include "core/config_file.h"
#include "core/service_config.h"
#include "core/version.h"
#include "platform/program_dir.h"

namespace {

using namespace qvhub;

int Run(int argc, char** argv) {
    auto dir = platform::EnterProgramDir();
    if (!dir) {
        fmt::print(stderr, "{}\n", dir.error());
        return 1;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--getWebAddr") {
        // Reads the file directly: neither the settings nor the log are set up here.
        fmt::print("webUrl={}\n", core::GetLoadWebConf(*dir));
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
