// Fuzz entry point: the office editor's save callback body and fetch address, and the share
// base address taken from a Referer. A fetch address that passes is http or https (in any case).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/office.h"
#include "files/share_manage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::files;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ParseOnlineOffice(text);
    if (CheckFetchUrl(text, "https://office.example.test:8443/web-apps/api.js")) {
        std::string scheme(text.substr(0, text.find(':')));
        for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "http" && scheme != "https") __builtin_trap();
    }
    (void)CheckFetchUrl("https://office.example.test/x", text);
    BaseAddressInputs in;
    in.referer = std::string(text);
    in.webPort = 8080;
    in.httpPort = 80;
    in.httpsPort = 443;
    (void)ShareBaseAddress(in);
    in.setting = std::string(text);
    (void)ShareBaseAddress(in);
    if (auto stored = StoredShareUrl(text)) {
        if (stored->size() > size + 16) __builtin_trap();
    }
    return 0;
}
