#include "web/request_head.h"

#include <gtest/gtest.h>

#include <string>

#include "support/split_feed.h"

namespace qvhub::web {
namespace {

RequestLimits Small() {
    RequestLimits l;
    l.requestLine = 40;
    l.field = 20;
    l.header = 100;
    l.chunkLine = 10;
    return l;
}

// Feeds the head whole, one byte at a time and split at every place (the guard sees the
// growing buffer): every feeding gives the same answer.
int ScanHead(const std::string& head, bool& complete) {
    HeadGuard whole(Small());
    const int status = whole.Scan(head);
    for (const auto& f : test::EveryFeeding(test::Bytes(head), 0)) {
        HeadGuard guard(Small());
        std::size_t seen = 0;
        int got = 0;
        for (const auto& chunk : f.chunks) {
            seen += chunk.size();
            got = guard.Scan(std::string_view(head).substr(0, seen));
            if (got != 0) break;
        }
        EXPECT_EQ(got, status) << f.name << ": " << head;
        if (status == 0) {
            EXPECT_EQ(guard.Complete(), whole.Complete()) << f.name << ": " << head;
        }
    }
    complete = whole.Complete();
    return status;
}

TEST(HeadGuard, LimitsEachPartOfTheHead) {
    const std::string longField = "X: " + std::string(30, 'v') + "\r\n";
    struct Case {
        std::string head;
        int status;
        bool complete;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, true},
        {"GET / HTTP/1.1\nHost: a\n\n", 0, true},
        {"GET / HTTP/1.1\r\nHost: a\r\n", 0, false},
        {"GET /" + std::string(50, 'a') + " HTTP/1.1\r\n\r\n", 414, false},
        {"GET /" + std::string(50, 'a'), 414, false},  // still arriving
        // A line exactly at the limit, also when a read ends between its CR and LF.
        {"GET /" + std::string(26, 'a') + " HTTP/1.1\r\n\r\n", 0, true},
        {"GET /" + std::string(27, 'a') + " HTTP/1.1\r\n\r\n", 414, false},
        {"GET / HTTP/1.1\r\nX: " + std::string(17, 'v') + "\r\n\r\n", 0, true},
        {"GET / HTTP/1.1\r\nX: " + std::string(18, 'v') + "\r\n\r\n", 431, false},
        {"GET / HTTP/1.1\r\n" + longField + "\r\n", 431, false},
        {"GET / HTTP/1.1\r\nX: " + std::string(30, 'v'), 431, false},
        {"GET / HTTP/1.1\r\n" + std::string(6, 'x') + ": 1234567890\r\n" +
             std::string(6, 'y') + ": 1234567890\r\n" + std::string(6, 'z') +
             ": 1234567890\r\n" + std::string(6, 'w') + ": 1234567890\r\n" +
             std::string(6, 'v') + ": 1234567890\r\n",
         431, false},  // the whole head
    };
    for (const auto& k : cases) {
        bool complete = false;
        EXPECT_EQ(ScanHead(k.head, complete), k.status) << k.head;
        if (k.status == 0) {
            EXPECT_EQ(complete, k.complete) << k.head;
        }
    }
    HeadGuard g(Small());
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody";
    EXPECT_EQ(g.Scan(head), 0);
    EXPECT_EQ(g.Size(), head.size() - 4);
}

TEST(HeadGuard, ChunkLinesAndTrailers) {
    const auto l = Small();
    struct Case {
        std::string rest;
        std::size_t budget;
        int status;
    } cases[] = {
        {"", 50, 0},
        {"\r\n1f", 50, 0},
        {"\r\nff;ext=1", 50, 0},
        {"ff;" + std::string(20, 'e'), 50, 400},  // a chunk-size line that never ends
        {"ff;" + std::string(20, 'e') + "\r\n", 50, 400},
        {"0\r\nA: b\r\n", 50, 0},
        {"0\r\nA: " + std::string(30, 'b') + "\r\n", 50, 431},  // one trailer line
        {"0\r\nA: " + std::string(30, 'b'), 50, 431},
        {"0\r\nA: b\r\nB: c\r\n", 5, 431},  // trailers past what the header left
    };
    for (const auto& k : cases)
        EXPECT_EQ(CheckChunkedRest(k.rest, k.budget, l), k.status) << k.rest;
}

TEST(HeadGuard, TransferCodingsAndEmptyLines) {
    struct Case {
        const char* codings;
        int status;
    } cases[] = {
        {"chunked", 0},         {"Chunked", 0},      {" chunked ", 0},
        {"chunked, identity", 400}, {"identity", 400}, {"", 400},
        {"chunked,chunked", 400},   {"gzip, chunked", 501}, {"gzip,,chunked", 501},
    };
    for (const auto& k : cases)
        EXPECT_EQ(CheckTransferEncoding(k.codings), k.status) << k.codings;
    EXPECT_EQ(LeadingEmptyLines("\r\n\nGET"), 3u);
    EXPECT_EQ(LeadingEmptyLines("GET\r\n"), 0u);
    EXPECT_EQ(LeadingEmptyLines("\r"), 0u);
}

}  // namespace
}  // namespace qvhub::web
