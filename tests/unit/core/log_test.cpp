#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace qvhub::core::qvlog {
namespace {

// A logging wrapper passes its caller's place on, as the user operation log does.
template <class... Args>
void Wrapper(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Warning, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}

TEST(ServiceLog, RecordsBeforeInitGoToStandardOutputWithCallerPlace) {
    testing::internal::CaptureStdout();
    Info("hello {}", 42);
    Wrapper("via wrapper {}", 7);
    const auto out = testing::internal::GetCapturedStdout();
    const std::regex record(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[log_test:TestBody\(\d+\)\] \[I\] hello 42
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[log_test:TestBody\(\d+\)\] \[W\] via wrapper 7
)");
    EXPECT_TRUE(std::regex_match(out, record)) << out;
}

}  // namespace
}  // namespace qvhub::core::qvlog
