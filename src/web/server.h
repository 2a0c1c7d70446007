#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"

namespace qvhub::web {

class Engine;

struct ServerOptions {
    unsigned ioThreads = 0;  // 0: up to 4, by the machine's cores
    unsigned workers = 64;   // handler threads; requests beyond them wait their turn
    std::chrono::seconds headerTimeout{10};  // from the first byte to the header's end
    std::chrono::seconds idleTimeout{120};   // keep-alive wait for the next request
    std::chrono::seconds ioTimeout{120};     // one read or write of a body making no progress
    std::size_t headerLimit = 1 << 20;       // the whole header with trailers (431)
    std::size_t requestLineLimit = 64 * 1024;  // 414
    std::size_t fieldLimit = 32 * 1024;        // one header or trailer line (431)
    std::size_t chunkLineLimit = 4096;         // chunk size with extensions (400)
    // A body slower than this (bytes/s, after a grace of headerTimeout) closes the connection.
    std::size_t minBodyRate = 1024;
    // A body the handler left unread is skipped up to this much and this long, else the
    // connection closes.
    std::size_t drainLimit = 64 * 1024;
    std::chrono::seconds drainTimeout{2};
    // Open connections at most; 0: from the descriptor limit, keeping a reserve for the
    // service's own files. Beyond it the listeners wait rather than accept.
    std::size_t maxConnections = 0;
    std::filesystem::path tempDir;  // multipart file parts; empty: TMPDIR or /tmp
    // When set, asked per request instead of tempDir (a folder setting that may change).
    std::function<std::string()> tempDirNow;
};

struct ListenerOptions {
    std::string address;     // "" listens on every interface (IPv6 and IPv4)
    std::uint16_t port = 0;  // 0 picks a free port
    std::shared_ptr<const Engine> engine;
    bool tls = false;
    std::filesystem::path certFile;  // PEM chain, with tls
    std::filesystem::path keyFile;   // PEM key, with tls
};

// Serves engines on listeners: one io context driven by a few threads with coroutines
// for the network side (an idle connection holds no thread), handlers on a bounded
// worker pool. A body reaches a worker only as its route's BodyClass allows: small bodies
// are read whole on the network thread first (413 past the engine's limit); streamed ones
// hold at most workers / 8 (at least 2) workers per client address at once, the others
// waiting on the network thread; a caller its route's admission refuses is answered on
// the network thread and its body never read. At the connection cap the longest idle kept-alive
// connection is closed to make room. Requests that moved more than 4 MiB hand the
// allocator's free memory back.
class Server {
  public:
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts accepting; gives the bound port.
    Result<std::uint16_t> Listen(const ListenerOptions& options);
    // Called when a listener stops accepting because of an error.
    void OnListenerError(std::function<void(const std::string& address, const Error&)> cb);
    // Starts the io threads (idempotent).
    void Start();
    // Blocks until Stop.
    void Wait();
    void Stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvhub::web
