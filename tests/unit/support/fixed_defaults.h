#pragma once

#include "core/settings_defaults.h"

namespace qvhub::test {

// The built-in defaults with the random and time-dependent inputs fixed, so records
// compare equal across runs.
inline core::TotalAllData FixedDefaults() {
    core::DefaultInputs in;
    in.nowUnix = 1700000000;
    in.externalIP = "127.0.0.1";
    in.adminPasswordDigest = core::Md5Hex("qvhub@8866");
    in.adminSyncToken = "AbCdEfGh12345678";
    in.mappingServerToken = "Tk8Chars";
    return core::MakeBuiltinDefaults(in);
}

}  // namespace qvhub::test
