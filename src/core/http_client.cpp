#include "core/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/service_config.h"

namespace qvhub::core {
namespace {

// Errors are logged by callers: keep query values (tokens, keys) and user info out of them.
std::string UrlForLog(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto scheme = url.find("://");
    const auto hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto at = url.find('@', hostStart);
    const auto slash = url.find('/', hostStart);
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash))
        return std::string(url.substr(0, hostStart)) + std::string(url.substr(at + 1));
    return std::string(url);
}

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string CaFileOf(const HttpClientOptions& o) {
    return o.caFile ? *o.caFile : GetServiceConfig()->Endpoint("caFile");
}

void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The state of one exchange; lives until the handle no longer refers to it.
struct Transfer {
    const HttpRequest* request = nullptr;
    std::string caFile;
    HttpResponse response;
    bool newHead = true;  // the next header line starts a new reply head
    CURL* easy = nullptr;
    bool headSeen = false;  // onHead has run
    // Request body.
    std::size_t memOffset = 0;
    std::unique_ptr<std::FILE, FileClose> file;
    std::unique_ptr<curl_slist, SlistFree> headerList;
    std::unique_ptr<curl_mime, MimeFree> mime;
    std::vector<std::unique_ptr<std::FILE, FileClose>> partFiles;
    std::string sourceError;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->request->onHead && !t->headSeen) {
        t->headSeen = true;
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (!t->request->onHead(status, t->response.headers)) return 0;
    }
    if (t->request->sink) return t->request->sink({data, n}) ? n : 0;
    if (t->response.body.size() + n > t->request->maxBody) {
        t->response.bodyOverLimit = true;
        return 0;  // ends the transfer
    }
    t->response.body.append(data, n);
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // a redirect's or a challenge's head is over
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

size_t ReadMemory(char* buf, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const auto& body = t->request->body;
    const size_t n = std::min(size * count, body.size() - t->memOffset);
    std::copy_n(body.data() + t->memOffset, n, buf);
    t->memOffset += n;
    return n;
}

int SeekMemory(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > t->request->body.size())
        return CURL_SEEKFUNC_FAIL;
    t->memOffset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

size_t ReadFile(char* buf, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = std::fread(buf, 1, size * count, t->file.get());
    if (n == 0 && std::ferror(t->file.get())) return CURL_READFUNC_ABORT;
    return n;
}

int SeekFile(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    return fseeko(t->file.get(), offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t ReadSource(char* buf, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto n = t->request->bodySource({buf, size * count});
    if (!n) {
        t->sourceError = n.error().message;
        return CURL_READFUNC_ABORT;
    }
    return *n;
}

size_t ReadPartSource(char* buf, size_t size, size_t count, void* user) {
    auto* part = static_cast<const HttpPart*>(user);
    auto n = part->source({buf, size * count});
    return n ? *n : CURL_READFUNC_ABORT;
}

// Adds the certificates of the extra CA file to the ones the TLS library trusts already.
CURLcode AddExtraCAs(CURL*, void* sslCtx, void* user) {
    const auto* t = static_cast<const Transfer*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (X509_STORE_load_file(store, t->caFile.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

Status Prepare(CURL* e, Transfer& t, const HttpRequest& r, const HttpClientOptions& o) {
    t.request = &r;
    t.easy = e;
    t.caFile = CaFileOf(o);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, r.stallTimeout.count() > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.stallTimeout.count()));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    if (!t.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCAs);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    }
    if (!r.verifyTls) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (r.auth != HttpAuth::None) {
        curl_easy_setopt(e, CURLOPT_HTTPAUTH,
                         r.auth == HttpAuth::Basic ? CURLAUTH_BASIC : CURLAUTH_DIGEST);
        curl_easy_setopt(e, CURLOPT_USERNAME, r.username.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, r.password.c_str());
    }

    // Owned by t from the first line on, so an early return frees it too.
    auto add = [&](const std::string& line) {
        curl_slist* head = curl_slist_append(t.headerList.get(), line.c_str());
        if (head && head != t.headerList.get()) {
            (void)t.headerList.release();
            t.headerList.reset(head);
        }
    };
    for (const auto& [name, value] : r.headers) {
        if (name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return Fail("http: bad header {:?}", name);
        // "Name;" sends a header with an empty value; "Name:" would drop it.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    add("Expect:");  // no 100-continue round trip for bodies

    const int bodies = !r.body.empty() + !r.bodyFile.empty() + bool(r.bodySource) +
                       !r.multipart.empty();
    if (bodies > 1) return Fail("http: more than one body for {}", UrlForLog(r.url));
    if (!r.multipart.empty()) {
        t.mime.reset(curl_mime_init(e));
        for (const auto& p : r.multipart) {
            curl_mimepart* part = curl_mime_addpart(t.mime.get());
            curl_mime_name(part, p.name.c_str());
            if (!p.file.empty()) {
                if (curl_mime_filedata(part, p.file.c_str()) != CURLE_OK)
                    return Fail("http: cannot read {}", p.file.string());
            } else if (p.source) {
                curl_mime_data_cb(part, static_cast<curl_off_t>(p.sourceSize), &ReadPartSource,
                                  nullptr, nullptr, const_cast<HttpPart*>(&p));
            } else {
                curl_mime_data(part, p.data.data(), p.data.size());
            }
            // filedata sets the file's own name; the part's name wins, also when empty.
            curl_mime_filename(part, p.fileName.empty() ? nullptr : p.fileName.c_str());
            if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime.get());
    } else if (bodies == 1) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
        if (!r.body.empty()) {
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadMemory);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &SeekMemory);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        } else if (!r.bodyFile.empty()) {
            t.file.reset(std::fopen(r.bodyFile.c_str(), "rb"));
            if (!t.file) return Fail("http: cannot read {}", r.bodyFile.string());
            if (fseeko(t.file.get(), 0, SEEK_END) != 0) return Fail("http: cannot read {}", r.bodyFile.string());
            const auto size = ftello(t.file.get());
            std::rewind(t.file.get());
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadFile);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &SeekFile);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        } else {
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadSource);
            if (r.bodySize)
                curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*r.bodySize));
            else
                add("Transfer-Encoding: chunked");
        }
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList.get());

    // The method as given; a body-less GET or HEAD uses curl's own forms.
    if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET" && bodies == 0) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (r.method.empty() || r.method.find_first_of(" \t\r\n") != std::string::npos)
            return Fail("http: bad method {:?}", r.method);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    return {};
}

void Finish(CURL* e, Transfer& t, CURLcode code, const char* errbuf) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.response.status);
    if (code == CURLE_OK) return;
    if (!t.sourceError.empty())
        t.response.error = t.sourceError;
    else if (t.response.bodyOverLimit)
        t.response.error = "reply body over the limit";
    else
        t.response.error = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    return {};
}


struct HttpClient::Handle {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, &curl_easy_cleanup};
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), handle_(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const HttpRequest& request, HttpResponse* partial) {
    CurlGlobalInit();
    std::lock_guard lock(httpClientMutex_);
    if (!handle_->easy) {
        handle_->easy.reset(curl_easy_init());
        if (!handle_->easy) return Fail("http: cannot make a handle");
    } else {
        curl_easy_reset(handle_->easy.get());  // keeps the open connections
    }
    CURL* e = handle_->easy.get();
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    if (auto s = Prepare(e, t, request, options_); !s) return std::unexpected(s.error());
    const CURLcode code = curl_easy_perform(e);
    Finish(e, t, code, errbuf);
    // Nothing of t may stay referenced by the handle.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    if (!t.response.error.empty()) {
        const auto error = t.response.error;
        if (partial) *partial = std::move(t.response);
        return Fail("{} {}: {}", request.method, UrlForLog(request.url), error);
    }
    return std::move(t.response);
}

std::optional<HttpResponse> FirstAccepted(std::span<const HttpRequest> requests,
                                          const HttpClientOptions& options, RaceTiming timing,
                                          const std::function<bool(const HttpResponse&)>& accept) {
    CurlGlobalInit();
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                &curl_multi_cleanup);
    if (!multi) return std::nullopt;
    struct Try {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, &curl_easy_cleanup};
        Transfer transfer;
    };
    // Declared after the multi handle so every request is removed before it is cleaned up.
    std::vector<std::unique_ptr<Try>> active;
    struct Detach {
        CURLM* m;
        std::vector<std::unique_ptr<Try>>& tries;
        ~Detach() {
            for (auto& t : tries) curl_multi_remove_handle(m, t->easy.get());
        }
    } detach{multi.get(), active};

    const auto millisLeft = [](SteadyClock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    };
    std::size_t next = 0;
    auto nextStart = SteadyClock::now();
    while (true) {
        const auto now = SteadyClock::now();
        if (next < requests.size() && now >= nextStart) {
            auto t = std::make_unique<Try>();
            t->easy.reset(curl_easy_init());
            if (t->easy && Prepare(t->easy.get(), t->transfer, requests[next], options) &&
                curl_multi_add_handle(multi.get(), t->easy.get()) == CURLM_OK) {
                active.push_back(std::move(t));
                nextStart = now + timing.hedge;
            } else {
                nextStart = now + timing.pauseAfterFailure;
            }
            ++next;
        }
        if (active.empty() && next >= requests.size()) {
            if (auto left = millisLeft(nextStart); timing.pauseAtEnd && left > 0)
                std::this_thread::sleep_for(milliseconds(left));
            return std::nullopt;
        }

        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* done = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &done);
            Finish(msg->easy_handle, *done, msg->data.result, nullptr);
            if (accept(done->response)) return std::move(done->response);
            curl_multi_remove_handle(multi.get(), msg->easy_handle);
            std::erase_if(active, [&](const auto& t) { return &t->transfer == done; });
            nextStart = std::min(nextStart, SteadyClock::now() + timing.pauseAfterFailure);
        }

        int wait = 100;
        if (next < requests.size()) wait = std::min(wait, millisLeft(nextStart));
        curl_multi_poll(multi.get(), nullptr, 0, std::max(wait, 1), nullptr);
    }
}

std::string_view ReasonPhrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace qvhub::core
