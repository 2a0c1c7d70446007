#include "platform/program_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvhub::platform {

Result<std::filesystem::path> ProgramPath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail("read /proc/self/exe: {}", ec.message());
    return p;
}

Result<std::filesystem::path> EnterProgramDir() {
    auto exe = ProgramPath();
    if (!exe) return std::unexpected(exe.error());
    auto dir = exe->parent_path();
    if (::chdir(dir.c_str()) != 0) return Fail("chdir {}: {}", dir.string(), std::strerror(errno));
    return dir;
}

}  // namespace qvhub::platform
