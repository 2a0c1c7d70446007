#pragma once

// A fake's own control routes (seeding and reading its state) over the real HTTP client.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/http_client.h"
#include "support/fake_service.h"

namespace qvhub::test {

inline std::string FakeBase(const FakeService& fake) {
    return "http://127.0.0.1:" + std::to_string(fake.port());
}

// The fake's JSON answer to one control request; null when the request failed.
inline nlohmann::json FakeControl(core::HttpClient& http, const FakeService& fake,
                                  const std::string& method, const std::string& path,
                                  std::string body = {}) {
    core::HttpRequest r;
    r.method = method;
    r.url = FakeBase(fake) + path;
    r.body = std::move(body);
    auto reply = http.Do(r);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? nlohmann::json::parse(reply->body) : nlohmann::json();
}

}  // namespace qvhub::test
