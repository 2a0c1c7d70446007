#include "tunnel/https_takeover.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "tunnel/one_port.h"

namespace qvhub::tunnel {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 4096;
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr long kValidSeconds = 365L * 24 * 3600;

// Diagnostics of the one-port recognition go to standard output.
template <class... A>
void Say(fmt::format_string<A...> f, A&&... a) {
    core::qvlog::Print(fmt::string_view(f), std::forward<A>(a)...);
}

std::mutex httpsKeyMutex;  // guards httpsPrivateKey
EVP_PKEY* httpsPrivateKey = nullptr;  // made once, read-only afterwards, never freed

std::string OpenSslError() {
    const unsigned long e = ERR_get_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

EVP_PKEY* ServerKey() {
    std::lock_guard lock(httpsKeyMutex);
    return httpsPrivateKey;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Result<X509Ptr> MakeCertificate(EVP_PKEY* key) {
    if (!key) return Fail("no server key exists");
    X509Ptr cert(X509_new());
    if (!cert) return Fail(OpenSslError());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("proxy-certificate"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    if (!AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"))
        return Fail(OpenSslError());
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return Fail(OpenSslError());
    return cert;
}

int PrintServerName(SSL* s, int*, void*) {
    if (const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name))
        Say("客户端请求的SNI: {}\n", name);
    return SSL_TLSEXT_ERR_OK;
}

// A stream whose first reads return the bytes already taken from the socket; everything
// else goes to the socket. The bytes are borrowed, not copied.
class ReplayStream {
  public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    ReplayStream(tcp::socket& s, std::span<const std::uint8_t> peeked) : s_(s), buf_(peeked) {}

    executor_type get_executor() { return s_.get_executor(); }
    lowest_layer_type& lowest_layer() { return s_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return s_.lowest_layer(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (pos_ >= buf_.size()) {
                    s_.async_read_some(buffers, std::move(handler));
                    return;
                }
                // Never mixes replayed bytes with the socket's in one read.
                const auto n = asio::buffer_copy(
                    buffers, asio::buffer(buf_.data() + pos_, buf_.size() - pos_));
                pos_ += n;
                asio::post(s_.get_executor(), asio::append(std::move(handler), error_code{}, n));
            },
            token, b);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token) {
        return s_.async_write_some(b, std::forward<Token>(token));
    }

  private:
    tcp::socket& s_;
    std::span<const std::uint8_t> buf_;
    std::size_t pos_ = 0;
};

std::string PercentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Closes the socket when the limit passes first; cancelled by the caller otherwise.
void Arm(asio::steady_timer& t, std::chrono::milliseconds limit,
         const std::shared_ptr<tcp::socket>& socket) {
    t.expires_after(limit);
    t.async_wait([socket](error_code ec) {
        if (ec) return;
        error_code ignored;
        socket->close(ignored);
    });
}

}  // namespace

bool ParseHttpsKey() {
    std::lock_guard lock(httpsKeyMutex);
    if (httpsPrivateKey) return true;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) {
        Say("解析私钥失败: {}\n", OpenSslError());
        return false;
    }
    httpsPrivateKey = key;
    Say("解析私钥成功\n");
    return true;
}

Result<std::string> GenerateCertificatePem() {
    ParseHttpsKey();
    auto cert = MakeCertificate(ServerKey());
    if (!cert) return Fail(cert.error().message);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert->get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

asio::awaitable<Result<std::string>> HandleHTTPSAndGetURL(std::shared_ptr<tcp::socket> socket,
                                                          std::span<const std::uint8_t> peeked,
                                                          std::chrono::milliseconds limit) {
    ParseHttpsKey();
    EVP_PKEY* key = ServerKey();
    auto cert = MakeCertificate(key);
    if (!cert) co_return Fail(fmt::format("生成证书失败: {}", cert.error().message));

    ssl::context ctx(ssl::context::tls_server);
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_use_certificate(native, cert->get());
    SSL_CTX_use_PrivateKey(native, key);
    SSL_CTX_set_tlsext_servername_callback(native, PrintServerName);

    ssl::stream<ReplayStream> stream(ReplayStream(*socket, peeked), ctx);
    auto close = [&] {
        error_code ignored;
        socket->close(ignored);
    };
    asio::steady_timer deadline(socket->get_executor());
    Arm(deadline, limit, socket);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    deadline.cancel();
    if (hec) {
        close();
        co_return Fail(fmt::format("TLS握手失败: {}", hec.message()));
    }
    SSL* s = stream.native_handle();
    Say("TLS握手完成，协议版本: {}, 密码套件: {}\n",
        TlsVersionToString(static_cast<std::uint16_t>(SSL_version(s))),
        SSL_CIPHER_standard_name(SSL_get_current_cipher(s)));

    boost::beast::flat_buffer buffer(kReadBuffer);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeadLimit);
    Arm(deadline, limit, socket);
    auto [rec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)n;
    deadline.cancel();
    if (rec) {
        close();
        co_return Fail(fmt::format("读取HTTP请求失败: {}", rec.message()));
    }
    const auto& req = parser.get();
    const std::string target(req.target());
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string masked = MaskQuery(target);
    const std::string query = q == std::string::npos ? "" : masked.substr(masked.find('?') + 1);
    const std::string host(req[http::field::host]);
    Say("请求方法: {}\n", std::string(req.method_string()));
    Say("请求路径: {}\n", PercentDecoded(path));
    Say("查询参数: {}\n", query);
    Say("HTTP版本: HTTP/{}.{}\n", req.version() / 10, req.version() % 10);
    Say("Host头: {}\n", host);
    const std::string url = BuildFullURL(masked, host, "https");

    // The close-notify, then the socket; a peer that never answers it is not waited for.
    Arm(deadline, std::chrono::milliseconds(std::min<long>(limit.count(), 1000)), socket);
    co_await stream.async_shutdown(kTuple);
    deadline.cancel();
    close();
    co_return url;
}

}  // namespace qvhub::tunnel
