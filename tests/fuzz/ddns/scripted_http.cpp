#include "scripted_http.h"

#include <deque>
#include <mutex>

#include "core/http_client.h"

namespace qvhub::fuzz {
namespace {
std::mutex scriptMutex;  // guards script and seen
std::deque<ScriptedReply> script;
std::size_t seen = 0;
}  // namespace

void Script(std::vector<ScriptedReply> replies) {
    std::lock_guard lock(scriptMutex);
    script.assign(replies.begin(), replies.end());
    seen = 0;
}

std::size_t RequestsSeen() {
    std::lock_guard lock(scriptMutex);
    return seen;
}

}  // namespace qvhub::fuzz

namespace qvhub::core {

struct HttpClient::Handle {};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const HttpRequest& request, HttpResponse* partial) {
    std::lock_guard lock(fuzz::scriptMutex);
    ++fuzz::seen;
    if (request.url.empty()) __builtin_trap();
    if (fuzz::script.empty()) {
        if (partial) partial->error = "scripted: no reply";
        return Fail("scripted: no reply");
    }
    HttpResponse r;
    r.status = fuzz::script.front().status;
    r.body = std::move(fuzz::script.front().body);
    r.headers = {{"Content-Type", "application/json"}};
    fuzz::script.pop_front();
    return r;
}

std::string HttpResponse::Header(std::string_view) const { return {}; }

std::string_view ReasonPhrase(long status) { return status == 200 ? "OK" : "Bad Request"; }

}  // namespace qvhub::core
