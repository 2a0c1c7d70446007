#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "support/temp_dir.h"

namespace qvhub::platform {
namespace {

TEST(OpenRegularFile, ReadsRegularFilesAndRefusesTheRestWithoutBlocking) {
    test::TempDir dir;
    const std::string file = dir / "a.txt";
    std::ofstream(file) << "abc";
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sock = dir / "sock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string link = dir / "link";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

    auto ok = OpenRegularFile(file);
    ASSERT_TRUE(ok) << ok.error().message;
    char buf[4] = {};
    EXPECT_EQ(::read(ok->fd.get(), buf, sizeof buf), 3);
    EXPECT_EQ(ok->st.st_size, 3);
    EXPECT_TRUE(OpenRegularFile(link));
    EXPECT_FALSE(OpenRegularFile(link, true));

    // Each refusal answers at once; a blocking open of the FIFO would hang here.
    auto refused = std::async(std::launch::async, [&] {
        int n = 0;
        for (const std::string& p : {fifo, sock, std::string("/dev/null"), std::string(dir.path()),
                                     std::string(dir / "missing")}) {
            auto r = OpenRegularFile(p);
            if (!r) ++n;
        }
        return n;
    });
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(refused.get(), 5);
    EXPECT_NE(OpenRegularFile(fifo).error().message.find("not a regular file"), std::string::npos);
    EXPECT_TRUE(IsRegularFile(file));
    EXPECT_FALSE(IsRegularFile(fifo));
    ::close(s);
}

TEST(OpenRegularFileAt, TheSameRulesForANameInAnOpenFolder) {
    test::TempDir dir;
    std::ofstream(dir / "a.txt") << "abc";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("a.txt", (dir / "link").c_str()), 0);
    UniqueFd folder(::open(std::string(dir.path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.ok());
    auto ok = OpenRegularFileAt(folder.get(), "a.txt", "shown/a.txt");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->st.st_size, 3);
    EXPECT_TRUE(OpenRegularFileAt(folder.get(), "link", "shown/link"));
    EXPECT_FALSE(OpenRegularFileAt(folder.get(), "link", "shown/link", true));
    auto fifo = std::async(std::launch::async,
                           [&] { return OpenRegularFileAt(folder.get(), "fifo", "shown/fifo"); });
    ASSERT_EQ(fifo.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fifo.get().error().message, "open shown/fifo: not a regular file");
}

}  // namespace
}  // namespace qvhub::platform
