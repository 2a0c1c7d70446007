#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "relay/pcrypto.h"
#include "support/split_feed.h"
#include "support/temp_dir.h"

namespace qvhub::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Of(const std::string& s) {
    return {s.begin(), s.end()};
}

std::string Hex(const Bytes& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

TEST(Pcrypto, PaddingAddsOneToSixteenBytes) {
    EXPECT_EQ(pKCS7Padding(Of("abcdefgh"), 16), Of("abcdefgh\x08\x08\x08\x08\x08\x08\x08\x08"));
    EXPECT_EQ(pKCS7Padding(Of(""), 16), Bytes(16, 16));
    EXPECT_EQ(pKCS7Padding(Of(std::string(16, 'a')), 16).size(), 32u);
    EXPECT_EQ(pKCS7Padding(Of(std::string(31, 'a')), 16).back(), 1);
}

TEST(Pcrypto, EncryptMatchesTheCommandLineTool) {
    struct Case {
        std::string token;
        const char* cipher;  // what `openssl enc` gave for "0123456789abcdef"
    } cases[] = {
        // -aes-128-cbc, key = iv = "abcdefgh" + eight bytes 0x08
        {"abcdefgh", "92efd03aa469da86f3cd3155000acf1102d680208895eeecda8a751c847cc55f"},
        // -aes-256-cbc, key = token + twelve bytes 0x0c, iv = its first 16 bytes
        {"0123456789abcdefghij",
         "c3eb0c3da448f91c4b31fc4ce0c02000b33043369914805b3bf42b68b77b8ae0"},
    };
    for (const auto& c : cases) {
        Pcrypto p;
        ASSERT_TRUE(p.Init(c.token));
        Bytes out, back;
        ASSERT_TRUE(p.Encrypt(Of("0123456789abcdef"), out));
        EXPECT_EQ(Hex(out), c.cipher) << c.token;
        // Every frame starts from the same vector.
        ASSERT_TRUE(p.Encrypt(Of("0123456789abcdef"), out));
        EXPECT_EQ(Hex(out), c.cipher) << c.token;
        ASSERT_TRUE(p.Decrypt(out, back));
        EXPECT_EQ(back, Of("0123456789abcdef"));
    }
    Pcrypto tooLong;
    EXPECT_FALSE(tooLong.Init(std::string(32, 'k')));
    EXPECT_FALSE(tooLong.Init(std::string(40, 'k')));
    Pcrypto sixteen;
    EXPECT_TRUE(sixteen.Init(std::string(16, 'k')));
    EXPECT_TRUE(sixteen.Init(std::string(31, 'k')));
}

TEST(Pcrypto, DecryptRefusesBrokenInput) {
    Pcrypto p;
    ASSERT_TRUE(p.Init("abcdefgh"));
    // The first cipher block decrypts alone, so a chosen last byte of a plain block makes
    // each padding case.
    auto firstBlock = [&](std::uint8_t last) {
        Bytes plain(16, 'p'), out;
        plain.back() = last;
        EXPECT_TRUE(p.Encrypt(plain, out));
        return Bytes(out.begin(), out.begin() + 16);
    };
    Bytes out;
    EXPECT_FALSE(p.Decrypt({}, out));
    EXPECT_FALSE(p.Decrypt(Bytes(15, 1), out));
    EXPECT_FALSE(p.Decrypt(Bytes(17, 1), out));
    EXPECT_FALSE(p.Decrypt(firstBlock(0), out));
    EXPECT_FALSE(p.Decrypt(firstBlock(17), out));
    ASSERT_TRUE(p.Decrypt(firstBlock(16), out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(p.Decrypt(firstBlock(3), out));
    EXPECT_EQ(out, Bytes(13, 'p'));
}

TEST(Pcrypto, GzipMemberEndsWithSyncFlushAndPythonInflatesIt) {
    Pcrypto p;
    ASSERT_TRUE(p.Init("abcdefgh"));
    std::string data;
    for (int i = 0; i < 400; ++i) data += fmt::format("line {} of the frame\n", i % 37);
    data.resize(5120);
    Bytes z, back;
    ASSERT_TRUE(p.Compression(Of(data), z));
    ASSERT_GT(z.size(), 14u);
    EXPECT_EQ(z[0], 0x1f);
    EXPECT_EQ(z[1], 0x8b);
    EXPECT_EQ(Bytes(z.end() - 4, z.end()), (Bytes{0x00, 0x00, 0xff, 0xff}));
    ASSERT_TRUE(p.Decompression(z, back));
    EXPECT_EQ(back, Of(data));
    // The same stream again gives the same member: nothing crosses frames.
    Bytes again;
    ASSERT_TRUE(p.Compression(Of(data), again));
    EXPECT_EQ(again, z);

    test::TempDir dir;
    const auto file = dir.path() / "member.gz";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(z.data()),
                                               static_cast<std::streamsize>(z.size()));
    const std::string cmd = fmt::format(
        "{} -c \"import sys,zlib; d=zlib.decompressobj(31); "
        "sys.stdout.write(str(len(d.decompress(open(sys.argv[1],'rb').read()))))\" {}",
        QVHUB_PYTHON, file.string());
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
    ::pclose(pipe);
    EXPECT_EQ(std::string(buf, n), "5120");
}

TEST(Pcrypto, InflateIsTolerantAfterTheHeaderOnly) {
    Pcrypto p;
    Bytes z, out;
    const std::string data(3000, 'x');
    ASSERT_TRUE(p.Compression(Of(data), z));
    // A member cut after its header gives what inflated so far.
    ASSERT_TRUE(p.Decompression(Bytes(z.begin(), z.begin() + 10), out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(p.Decompression(Bytes(z.begin(), z.end() - 4), out));
    EXPECT_LE(out.size(), data.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), data.substr(0, out.size()));
    // A broken or short header is an error.
    EXPECT_FALSE(p.Decompression(Bytes{0x1f, 0x8b, 0x08}, out));
    EXPECT_FALSE(p.Decompression(Of("plain text, not gzip"), out));
    EXPECT_FALSE(p.Decompression({}, out));
    // One frame may not inflate past the limit.
    ASSERT_TRUE(p.Compression(Bytes(5000, 0), z));
    EXPECT_TRUE(p.Decompression(z, out, 5000));
    EXPECT_FALSE(p.Decompression(z, out, 4999));
}

}  // namespace
}  // namespace qvhub::relay
