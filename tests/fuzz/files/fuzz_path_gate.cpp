// Fuzz entry point: the path gate's normalisation and decision. A path that passes lies
// within its grant, as written and where its links lead; normalising twice changes nothing.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "files/path_gate.h"

namespace {

// A grant with links that point inside it, at its parent and at the root.
const std::string& GrantDir() {
    static const std::string dir = [] {
        std::string base = (std::filesystem::temp_directory_path() / "qvfuzz-gate-XXXXXX").string();
        if (!::mkdtemp(base.data())) __builtin_trap();
        const std::string g = base + "/g";
        std::filesystem::create_directories(g + "/sub/deeper");
        std::filesystem::create_directories(base + "/g2");
        std::filesystem::create_directory_symlink("sub", g + "/in");
        std::filesystem::create_directory_symlink("..", g + "/up");
        std::filesystem::create_directory_symlink("/", g + "/root");
        std::filesystem::create_directory_symlink("../g2", g + "/side");
        std::filesystem::create_symlink("loop", g + "/loop");
        return g;
    }();
    return dir;
}

bool Within(std::string_view path, std::string_view dir) {
    return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::files;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto once = NormalisePath(text);
    if (NormalisePath(once) != once) __builtin_trap();
    if (once.starts_with('/') && (once.find("/../") != std::string::npos || once.ends_with("/..")))
        __builtin_trap();

    const std::string& g = GrantDir();
    std::vector<qvhub::core::DirentPermisson> dirs(1);
    dirs[0].Dir = g;
    // The fuzzed text both as it stands and below the grant.
    for (const std::string& path : {std::string(text), g + "/" + std::string(text)}) {
        for (auto op : {kOpGet, kOpUpload, kOpDelete}) {
            auto r = CheckPath({dirs, false}, path, op);
            if (!r || r->IsRoots()) continue;
            if (!Within(r->Path(), g)) __builtin_trap();
            auto real = ResolveOnDisk(r->Path());
            if (real && !Within(*real, g)) __builtin_trap();
        }
    }
    return 0;
}
