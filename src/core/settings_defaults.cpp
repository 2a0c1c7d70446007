#include "core/settings_defaults.h"

#include <fmt/format.h>

#include "core/service_config.h"
#include "core/values.h"

namespace qvhub::core {

TotalAllData MakeBuiltinDefaults(const DefaultInputs& in) {
    TotalAllData d;
    ApplyBuiltinDefaults(d);
    d.BasicData.DCIpAddr = in.dataServerAddr;
    d.BasicData.TmpStorage = in.tmpStorage;
    d.LocalServer.Name = fmt::format("N{}", in.nowUnix);
    d.LocalServer.IP = in.externalIP;
    d.LocalServer.Token = in.mappingServerToken;
    if (!in.proxyPassword.empty()) {
        d.ProxyData.Password = in.proxyPassword;
        d.Socks5Data.Password = in.proxyPassword;
    }
    d.TunnelServer.TemplateConfig.MakePresent();
    d.GSyncConfig.SyncNode.MakePresent();

    UserInfo admin;
    admin.Username = d.BasicData.Username;
    admin.Password = in.adminPasswordDigest;
    admin.SyncFileToken = in.adminSyncToken;
    admin.IsSuperAdmin = true;
    admin.IsAdmin = true;
    d.UserInfo.push_back(std::move(admin));
    return d;
}

DefaultInputs FreshDefaultInputs(std::int64_t nowUnix, std::string externalIP,
                                 std::string dataServerAddr, std::string tmpStorage) {
    DefaultInputs in;
    in.nowUnix = nowUnix;
    in.externalIP = std::move(externalIP);
    in.dataServerAddr = std::move(dataServerAddr);
    in.tmpStorage = std::move(tmpStorage);
    in.adminPasswordDigest = DefaultAdminPasswordDigest();
    in.adminSyncToken = GetRandomString(16);
    in.mappingServerToken = GetRandomString(8);
    in.proxyPassword = DefaultProxyPassword();
    return in;
}

std::vector<BackgroundT> BackgroundPresets() {
    return {
        {"none", "", "#DDDDFF", "100%", "cover", "#F1F1F1"},
        {"dragon(2024)", "../static/images/dragon(2024).jpg", "#F37D7D", "100%", "cover",
         "#FEFEFE"},
        {"user-defined", "/user-defined.jpg", "#FFFFFF", "100%", "cover", "#FEFEFE"},
    };
}

std::string DefaultProxyPassword() {
    const auto& v = GetServiceConfig()->Extra("defaultProxyPassword");
    return v.is_string() ? v.get<std::string>() : std::string(kDefaultProxyPassword);
}

std::string DefaultAdminPasswordDigest() {
    const auto config = GetServiceConfig();
    return Md5Hex(config->defaultAdminPassword.empty() ? kBuiltinAdminPassword
                                                       : config->defaultAdminPassword);
}

}  // namespace qvhub::core
