#pragma once

// What a multipart body gives for one feeding of its bytes, as one text (each part's
// headers and data, or the first error), so that feedings can be compared.

#include <string>
#include <string_view>

#include "support/split_feed.h"
#include "web/form.h"

namespace qvhub::test {

inline std::string MultipartOutcome(std::string_view boundary, const Chunks& chunks) {
    std::string out;
    web::MultipartParser parser(
        boundary,
        {.partBegin = [&](const web::Fields& headers) -> Status {
             out += "part";
             for (const auto& [name, value] : headers) out += "|" + name + ":" + value;
             out += "\n";
             return {};
         },
         .partData = [&](std::string_view data) -> Status {
             out.append(data);
             return {};
         },
         .partEnd = [&]() -> Status {
             out += "\nend\n";
             return {};
         }});
    for (const auto& chunk : chunks) {
        auto s = parser.Feed({reinterpret_cast<const char*>(chunk.data()), chunk.size()});
        if (!s) return out + "error: " + s.error().message;
    }
    auto s = parser.Finish();
    return s ? out + "done" : out + "error: " + s.error().message;
}

}  // namespace qvhub::test
