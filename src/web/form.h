#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "web/context.h"

// Parsing of URL parts, query texts and multipart bodies, apart from any I/O.
namespace qvhub::web {

// Text without surrounding blanks (spaces and tabs).
std::string_view Trim(std::string_view s);
// ASCII case-insensitive equality of header names and tokens.
bool EqualsNoCase(std::string_view a, std::string_view b);

// %XX decoded (and '+' as space when plusIsSpace); nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace);
// A decoded path made fit for a Location header: bytes outside the path characters
// become %XX.
std::string EscapeUrlPath(std::string_view path);
// A value made fit for a query parameter: everything but letters, digits and "-._~"
// becomes %XX.
std::string QueryEscape(std::string_view text);
// "a=1&b=2" into fields; malformed pairs are skipped.
Fields ParseQuery(std::string_view text);
// A header value's parameter (boundary, name, filename ...), quotes removed.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view param);
// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view contentType);

// A streaming multipart/form-data parser: feed it the body in pieces of any size; it
// calls back at each part's start (with the part's headers), with the part's data and
// at its end. Memory stays bounded by the largest piece fed plus the boundary. Every
// decision waits for the bytes it needs, so any split of a body gives the same parts or
// the same error.
class MultipartParser {
  public:
    struct Callbacks {
        std::function<Status(const Fields& headers)> partBegin;
        std::function<Status(std::string_view data)> partData;
        std::function<Status()> partEnd;
    };

    MultipartParser(std::string_view boundary, Callbacks callbacks);

    Status Feed(std::string_view data);
    // The body ended; fails when the closing boundary was not seen.
    Status Finish();

    static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
    static constexpr std::size_t kMaxParts = 10000;
    // Blanks allowed between a boundary and its line end.
    static constexpr std::size_t kMaxBoundaryPadding = 256;

  private:
    enum class State { Preamble, AfterBoundary, Headers, Body, Done };
    enum class Verdict { Boundary, NotBoundary, NeedMore };
    Status Run();
    Verdict BoundaryAt(std::size_t after) const;

    std::string dashBoundary_;  // "--boundary"
    std::string delimiter_;     // "\r\n--boundary"
    Callbacks cb_;
    State state_ = State::Preamble;
    bool atBodyStart_ = true;  // no byte of the body consumed yet
    std::string buf_;
    std::size_t parts_ = 0;
};

}  // namespace qvhub::web
