// A stand-in for the service that the tray starts, watches and ends. It sleeps until it is
// ended; with "--reset" it prints FAKE_RESET_OUT on standard output, FAKE_RESET_ERR on
// standard error and exits with FAKE_RESET_CODE. When ended with SIGTERM it appends its
// program name to the file FAKE_END_LOG, so tests see the order of the ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char endLine[512];
const char* endLog = nullptr;

void OnTerm(int) {
    if (endLog) {
        const int fd = ::open(endLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] auto n = ::write(fd, endLine, std::strlen(endLine));
            ::close(fd);
        }
    }
    ::_exit(0);
}

const char* Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--reset") == 0) {
        std::printf("%s\n", Env("FAKE_RESET_OUT", "reset done"));
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", Env("FAKE_RESET_ERR", "reset stderr"));
        std::fflush(stderr);
        std::printf("%s\n", "reset end");
        return std::atoi(Env("FAKE_RESET_CODE", "0"));
    }
    const std::string self = argv[0];
    std::snprintf(endLine, sizeof endLine, "%s\n", self.substr(self.rfind('/') + 1).c_str());
    endLog = std::getenv("FAKE_END_LOG");
    struct sigaction act {};
    act.sa_handler = OnTerm;
    ::sigaction(SIGTERM, &act, nullptr);
    std::printf("fake service up\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
