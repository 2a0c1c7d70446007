#pragma once

// The XML bodies of WebDAV: the LOCK, PROPFIND and PROPPATCH request readers (fed in
// pieces, at most 1 MiB, no document type declarations, no entities) and the writers of
// the lock description and the 207 multistatus reply.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "webdav/lock_system.h"
#include "webdav/property.h"

namespace qvhub::webdav {

inline constexpr std::size_t kMaxXmlBody = 1 << 20;
// Tokens are larger than the bytes they come from; this keeps a body of tiny elements
// from growing a hundredfold in memory.
inline constexpr std::size_t kMaxXmlTokens = 1 << 16;
// Elements open at once: the bodies of the protocol need five or six levels, and every
// level costs the readers memory and time.
inline constexpr std::size_t kMaxXmlDepth = 64;
// The owner of a LOCK is kept with the lock for its whole life.
inline constexpr std::size_t kMaxLockOwner = 4096;

// A failed read: the HTTP status to answer and the error text.
struct BodyError {
    int status = 400;
    std::string message;
    bool operator==(const BodyError&) const = default;
};

template <class T>
using BodyResult = std::expected<T, BodyError>;

// --- token layer -----------------------------------------------------------------------

struct XmlAttr {
    XmlName name;
    std::string value;
};

struct XmlToken {
    enum class Kind { Start, End, CharData };
    Kind kind = Kind::CharData;
    XmlName name;
    std::vector<XmlAttr> attrs;
    std::string text;
    std::size_t begin = 0, end = 0;  // byte range of the tag in the body
};

const char* TokenKindName(XmlToken::Kind kind);

// Expat with namespace processing, fed in pieces; keeps the tokens and the body
// (bounded), so raw inner XML can be cut out byte for byte. Comments, processing
// instructions and the XML declaration are dropped here.
class XmlTokenizer {
  public:
    XmlTokenizer();
    ~XmlTokenizer();
    XmlTokenizer(const XmlTokenizer&) = delete;
    XmlTokenizer& operator=(const XmlTokenizer&) = delete;

    // Consumes every byte given unless the body is refused.
    BodyResult<std::size_t> Put(std::span<const std::uint8_t> bytes);
    // End of the body. `sawElement` tells a body without any element (the end came
    // before a document) from one that broke off inside it.
    BodyResult<void> Finish();

    std::size_t BytesRead() const { return body_.size(); }
    bool SawElement() const;
    const std::vector<XmlToken>& Tokens() const { return tokens_; }
    std::string_view Body() const { return body_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string body_;
    std::vector<XmlToken> tokens_;
    std::optional<BodyError> failed_;
};

// --- readers -----------------------------------------------------------------------------

struct LockInfo {
    bool present = false;  // false: an empty body (a refresh)
    bool exclusive = false;
    bool shared = false;
    bool write = false;
    std::string ownerXML;
};

struct Propfind {
    bool allprop = false;
    bool propname = false;
    std::vector<XmlName> prop;
    std::vector<XmlName> include;
};

// Each reader takes the body in pieces and answers at Finish.
template <class T>
class BodyReader {
  public:
    virtual ~BodyReader() = default;
    BodyResult<std::size_t> Put(std::span<const std::uint8_t> bytes) { return tok_.Put(bytes); }
    BodyResult<std::size_t> Put(std::string_view bytes) {
        return Put(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    virtual BodyResult<T> Finish() = 0;

  protected:
    XmlTokenizer tok_;
};

class LockInfoReader final : public BodyReader<LockInfo> {
  public:
    BodyResult<LockInfo> Finish() override;
};

class PropfindReader final : public BodyReader<Propfind> {
  public:
    BodyResult<Propfind> Finish() override;
};

class ProppatchReader final : public BodyReader<std::vector<Proppatch>> {
  public:
    BodyResult<std::vector<Proppatch>> Finish() override;
};

// Whole bodies at once.
BodyResult<LockInfo> ReadLockInfo(std::string_view body);
BodyResult<Propfind> ReadPropfind(std::string_view body);
BodyResult<std::vector<Proppatch>> ReadProppatch(std::string_view body);

// --- writers ----------------------------------------------------------------------------

// Escapes only a text holding one of " & ' < >; tab, line feed and carriage return then
// become references too.
std::string Escape(std::string_view text);
// XML text escaping of every text.
std::string EscapeText(std::string_view text);

std::string WriteLockInfo(std::string_view token, const LockDetails& details);

struct XmlPropstat {
    std::vector<Property> props;
    std::string status;
    std::optional<std::string> errorXML;
    std::string responseDescription;
};

struct Response {
    std::vector<std::string> href;
    std::vector<XmlPropstat> propstat;
    std::string status;
    std::optional<std::string> errorXML;
    std::string responseDescription;
};

// Where a multistatus reply goes: the status line once, then the bytes of each response.
struct MultistatusSink {
    std::function<void(int status, std::string_view contentType)> start;
    std::function<Status(std::string_view bytes)> write;
};

// Total and free bytes behind a root string, for the quota properties.
using QuotaFn = std::function<std::pair<std::uint64_t, std::uint64_t>(const std::string& root)>;

class MultistatusWriter {
  public:
    MultistatusWriter(MultistatusSink sink, QuotaFn quota);

    // Checks and writes one response and hands it to the sink at once.
    Status Write(const Response& response, const std::string& root);
    Status Close();

    std::string closingDescription;

  private:
    MultistatusSink sink_;
    QuotaFn quota_;
    bool started_ = false;
};

}  // namespace qvhub::webdav
