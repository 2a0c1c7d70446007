#pragma once

// Online office editing: documents are opened in the administrator's document server,
// which fetches them through "import-file" and reports edited versions to "save-file".
// Each office page hands the document server a token of its own for that one path, so
// the server can reach only what a page was rendered for.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "web/context.h"

namespace qvhub::files {

// "word", "cell", "slide" or "pdf"; empty when the extension is no office document.
std::string_view DocumentType(std::string_view ext);

// The lists are tested as whole texts: "ods" is listed in "fods".
bool ListedIn(std::string_view list, std::string_view ext);

// The document key: MD5 of the path, ":" and the modification time in local time
// ("2024-05-01 10:20:30.5 +0800 CST"), so it changes whenever the file does.
std::string DocumentKey(std::string_view path, const struct timespec& modTime);

struct OfficeGrant {
    std::string path;
    bool edit = false;
};

// What office pages handed out: token -> path and edit flag. Tokens are kept as digests,
// so a look-up reveals nothing by its timing. The oldest grants go once the table holds
// `capacity` of them.
class OfficeGrantTable {
  public:
    explicit OfficeGrantTable(std::size_t capacity = 4096) : capacity_(capacity) {}
    // A new token for the path.
    std::string Grant(std::string path, bool edit);
    std::optional<OfficeGrant> Find(std::string_view token) const;
    std::size_t Size() const;

  private:
    std::size_t capacity_;
    mutable std::mutex officeGrantsMutex_;
    std::map<std::string, OfficeGrant, std::less<>> byDigest_;
    std::deque<std::string> order_;
};

// The process-wide grants (`officeGrants`).
OfficeGrantTable& OfficeGrants();

// The save callback's body.
struct OfficeAction {
    std::int64_t Type = 0;
    std::string Userid;
};
struct OnlineOffice {
    std::string Key;
    std::int64_t Status = 0;
    std::string Url;
    std::vector<std::string> Users;
    std::vector<OfficeAction> Actions;
};
// The body as the record; the parser's error text otherwise.
std::expected<OnlineOffice, std::string> ParseOnlineOffice(std::string_view body);

// Whether a document may be fetched from url: http or https on the host of the
// configured editor script (officeUrl). The error says why not.
Status CheckFetchUrl(std::string_view url, std::string_view officeUrl);

// The office branch of the open dispatcher: true when it answered with the office page
// (or the error page), false when the file is to be sent inline.
bool OfficeBranch(web::Context& c, std::string_view user, const std::string& path, bool signedIn,
                  bool mayChange);

// The document-server endpoints and the two settings handlers.
void ImportFileGet(web::Context& c);
void SaveFile(web::Context& c);
void UpdateFileSetting(web::Context& c);
void UpdateOfficeAttr(web::Context& c);

}  // namespace qvhub::files
