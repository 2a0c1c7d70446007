#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "proxy/destination.h"
#include "proxy/socks5_wire.h"
#include "support/split_feed.h"

namespace qvhub::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
    bool done = false, failed = false;
    Bytes out;
    std::size_t taken = 0;
    Socks5Request request;
};

Outcome Negotiate(const Socks5Negotiation::CheckLogin& check, const test::Chunks& chunks) {
    Socks5Negotiation n(check);
    Outcome o;
    for (auto c : chunks) {
        o.taken += n.Put(c);
        o.out.insert(o.out.end(), n.Out().begin(), n.Out().end());
        n.Out().clear();
    }
    o.done = n.Done();
    o.failed = n.Failed();
    o.request = n.Request();
    return o;
}

bool Login(std::string_view u, std::string_view p) { return u == "u" && p == "pw"; }

struct Case {
    std::string name;
    bool login;
    Bytes in;
    Bytes out;
    bool done;
};

TEST(Socks5Wire, EveryCaseAtEverySplit) {
    const std::vector<Case> cases = {
        {"plain connect v4", false, {5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80}, {5, 0}, true},
        {"login then connect name", true,
         {5, 1, 2, 1, 1, 'u', 2, 'p', 'w', 5, 1, 0, 3, 3, 'a', '.', 'b', 1, 187},
         {5, 2, 1, 0}, true},
        {"only method 0 while credentials are set", true, {5, 1, 0, 1, 1, 'u', 1, 'x'},
         {5, 2, 1, 1}, false},
        {"empty user", true, {5, 1, 2, 1, 0}, {5, 2, 1, 1}, false},
        {"empty password", true, {5, 1, 2, 1, 1, 'u', 0}, {5, 2, 1, 1}, false},
        {"bad version", false, {4, 1, 0}, {5, 0xff}, false},
        {"no methods", false, {5, 0}, {5, 0xff}, false},
        {"bind", false, {5, 1, 0, 5, 2, 0, 1}, {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}, false},
        {"atyp 5", false, {5, 1, 0, 5, 1, 0, 5}, {5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}, false},
        {"empty name", false, {5, 1, 0, 5, 1, 0, 3, 0}, {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, false},
        {"request version 4", false, {5, 1, 0, 4, 1, 0, 1}, {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        Bytes input = c.in;
        input.push_back(0xAB);  // a byte beyond the negotiation stays with the caller
        for (const auto& f : test::EveryFeeding(input)) {
            const auto o = Negotiate(c.login ? Socks5Negotiation::CheckLogin(Login) : nullptr, f.chunks);
            EXPECT_EQ(o.out, c.out) << c.name << " " << f.name;
            EXPECT_EQ(o.done, c.done) << c.name << " " << f.name;
            EXPECT_EQ(o.failed, !c.done) << c.name << " " << f.name;
            if (c.done) {
                EXPECT_EQ(o.taken, c.in.size()) << c.name << " " << f.name;
            }
        }
    }
}

TEST(Socks5Wire, RequestFields) {
    const Bytes in = {5, 1, 0, 5, 3, 0, 3, 3, 'a', '.', 'b', 0x01, 0xbb};
    const auto o = Negotiate(nullptr, {in});
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.request.cmd, kCmdUdpAssociate);
    EXPECT_EQ(o.request.dst.name, "a.b");
    EXPECT_EQ(o.request.dst.port, 443);
}

TEST(Socks5Wire, Replies) {
    const std::uint8_t v4[] = {10, 0, 0, 1};
    EXPECT_EQ(Socks5SuccessReply(v4, 1080), (Bytes{5, 0, 0, 1, 10, 0, 0, 1, 4, 56}));
    std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
    EXPECT_EQ(Socks5SuccessReply(mapped, 1), (Bytes{5, 0, 0, 1, 10, 0, 0, 2, 0, 1}));
    std::uint8_t v6[16] = {0x20, 0x01, 0xd, 0xb8};
    EXPECT_EQ(Socks5SuccessReply(v6, 1)[3], kAtypV6);
}

TEST(Socks5Wire, UdpHeaders) {
    struct U {
        Bytes in;
        std::string error;
        std::size_t size;
    };
    const std::vector<U> cases = {
        {{0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'x'}, "", 10},
        {{0, 0, 0, 3, 1, 'a', 0, 53}, "", 8},
        {{0, 0, 0, 4, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "", 22},
        {{0, 0, 1, 1, 10, 0, 0, 1, 0, 53}, "fail", 0},
        {{0, 1, 0, 1, 10, 0, 0, 1, 0, 53}, "fail", 0},
        {{0, 0, 0}, "fail", 0},
        {{0, 0, 0, 1, 10, 0, 0, 1, 0}, "header is too short for IPv4", 0},
        {{0, 0, 0, 4, 0, 0}, "header is too short for IPv6", 0},
        {{0, 0, 0, 3, 0, 0, 0}, "header is too short for domain", 0},
        {{0, 0, 0, 3, 5, 'a', 0, 53}, "header is too short for domain", 0},
        {{0, 0, 0, 9, 0, 0, 0}, "unsupported atyp", 0},
    };
    for (const auto& c : cases) {
        const auto h = ParseSocks5UdpHeader(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(h) << h.error().message;
            EXPECT_EQ(h->size, c.size);
        } else {
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().message, c.error);
        }
    }
}

TEST(Destination, GlobalUnicastRule) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"10.0.0.1", true},        {"192.168.1.1", true},  {"8.8.8.8", true},
        {"2001:db8::1", true},     {"127.0.0.1", false},   {"127.9.9.9", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", true}, {"0.0.0.0", false},
        {"169.254.1.1", false},    {"224.0.0.1", false},   {"255.255.255.255", false},
        {"::", false},             {"::1", false},         {"fe80::1", false},
        {"ff02::1", false},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(IsGlobalUnicast(boost::asio::ip::make_address(text)), want) << text;
}

TEST(Destination, SecretsCompare) {
    EXPECT_TRUE(SameSecret("pw", "pw"));
    EXPECT_FALSE(SameSecret("pw", "pW"));
    EXPECT_FALSE(SameSecret("", "x"));
    EXPECT_TRUE(SameSecret("", ""));
}

}  // namespace
}  // namespace qvhub::proxy
