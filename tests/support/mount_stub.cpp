// A stand-in for the network drives' mount programs: appends its pid and arguments as one
// JSON line to "<its own path>.calls", then sleeps until it is ended, or ends at once
// when "<its own path>.mode" holds "exit".

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string JsonText(const char* s) {
    std::string out = "\"";
    for (; *s; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    char self[4096];
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    const std::string base(self);
    std::string line = "{\"pid\": " + std::to_string(::getpid()) + ", \"args\": [";
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? ", " : "") + JsonText(argv[i]);
    line += "]}\n";
    const int fd = ::open((base + ".calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    std::string mode;
    std::ifstream(base + ".mode") >> mode;
    if (mode == "exit") return 1;
    for (;;)
        ::pause();
}
