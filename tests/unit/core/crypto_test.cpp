#include "core/crypto.h"

#include <gtest/gtest.h>

namespace qvhub::core {
namespace {

std::string Unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

TEST(Crypto, DigestsAndMacsKnownAnswers) {
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(HexEncode(HmacSha1("Jefe", "what do ya want for nothing?")),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A signed request of the DNS provider's RPC API, as its own documentation gives it.
    const std::string toSign =
        "GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeRegions%26Format%3DXML%26"
        "SignatureMethod%3DHMAC-SHA1%26SignatureNonce%3D3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"
        "%26SignatureVersion%3D1.0%26Timestamp%3D2016-02-23T12%253A46%253A24Z%26Version%3D"
        "2014-05-26";
    EXPECT_EQ(Base64Encode(HmacSha1("testsecret&", toSign)), "OLeaidS1JvxuMvnyHOwuJ+uX5qY=");
}

TEST(Crypto, Sha256InPiecesEqualsTheWholeDigest) {
    Sha256Stream stream;
    stream.Update("a");
    stream.Update("");
    stream.Update("bc");
    EXPECT_EQ(stream.FinalHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Stream().FinalHex(), Sha256Hex(""));
}

TEST(Crypto, Base64Forms) {
    struct Case {
        const char* plain;
        const char* std;
        const char* url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.plain), c.std) << c.plain;
        EXPECT_EQ(Base64UrlEncode(c.plain), c.url) << c.plain;
        EXPECT_EQ(Base64Decode(c.std).value_or("?"), c.plain) << c.std;
        EXPECT_EQ(Base64UrlDecode(c.url).value_or("?"), c.plain) << c.url;
    }
    // Each text has one reading: wrong alphabet, padding, length or stray low bits fail.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "-_8=", "Zm9v\n", "Zm9v===="})
        EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
    for (const char* bad : {"Zg==", "+/8", "Z", "Zh", "Zm9vY"})
        EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
}

TEST(Crypto, Aes256CtrKnownAnswerAndRoundTrip) {
    const auto key = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const auto plain = Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const auto cipher = Aes256Ctr(key, iv, plain);
    ASSERT_TRUE(cipher) << cipher.error().message;
    EXPECT_EQ(HexEncode(*cipher),
              "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
    EXPECT_EQ(Aes256Ctr(key, iv, *cipher).value(), plain);
    // Not a whole block: the stream just stops.
    EXPECT_EQ(Aes256Ctr(key, iv, plain.substr(0, 5)).value(), cipher->substr(0, 5));
    EXPECT_FALSE(Aes256Ctr(key.substr(1), iv, plain));
    EXPECT_FALSE(Aes256Ctr(key, iv.substr(1), plain));
}

}  // namespace
}  // namespace qvhub::core
