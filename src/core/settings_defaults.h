#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/crypto.h"  // Md5Hex, for the password digests
#include "core/settings_schema.h"

namespace qvhub::core {

// Sets every field that its table gives a built-in default, in nested records too.
template <Record T>
void ApplyBuiltinDefaults(T& record) {
    ForEachField<T>([&](const auto& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        using M = typename F::Member;
        if constexpr (F::kHasDefault) {
            if constexpr (std::is_same_v<M, std::string>)
                record.*f.member = f.def;
            else
                record.*f.member = static_cast<M>(f.def);
        } else if constexpr (Record<M>) {
            ApplyBuiltinDefaults(record.*f.member);
        }
    });
}

// The values of the built-in defaults that are found or drawn at start.
struct DefaultInputs {
    std::int64_t nowUnix = 0;         // names the mapping server "N<now>"
    std::string externalIP;           // announced address of the mapping server
    std::string dataServerAddr;       // the data centre's address
    std::string tmpStorage;           // the temporary storage folder
    std::string adminPasswordDigest;  // MD5 hex of the default administrator password
    std::string adminSyncToken;       // 16 random characters
    std::string mappingServerToken;   // 8 random characters
    std::string proxyPassword;        // both proxies'; empty keeps the built-in one
};

// The built-in defaults record, with the super administrator as its only user.
TotalAllData MakeBuiltinDefaults(const DefaultInputs& in);

// DefaultInputs with fresh random tokens and the digest of the deployment's default
// administrator password; the caller supplies the addresses, time and folder.
DefaultInputs FreshDefaultInputs(std::int64_t nowUnix, std::string externalIP,
                                 std::string dataServerAddr, std::string tmpStorage);

// The background presets offered by the settings pages, in order.
std::vector<BackgroundT> BackgroundPresets();

// The proxies' first password, "defaultProxyPassword" of conf/service.json.
std::string DefaultProxyPassword();

// The digest of the default administrator password of conf/service.json.
std::string DefaultAdminPasswordDigest();

}  // namespace qvhub::core
