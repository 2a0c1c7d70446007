#include "core/start_values.h"

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

TEST(StartValues, CertKeyPathNeedsBothFilesOfOnePlace) {
    test::TempDir dir;
    StartValues v;
    v.confDir = dir.path();
    SetStartValues(v);

    ASSERT_TRUE(platform::WriteFileAtomic(dir / "cert.pem", "c"));
    auto missingKey = GetCertKeyPath();
    EXPECT_FALSE(missingKey.status);
    EXPECT_TRUE(missingKey.cert.ends_with("/conf/cert.pem")) << missingKey.cert;
    EXPECT_TRUE(missingKey.key.ends_with("/conf/key.pem")) << missingKey.key;
    EXPECT_EQ(missingKey.status.error().message,
              "cert key(" + missingKey.cert + " or " + missingKey.key + ") is unexist");

    std::filesystem::create_directory(dir / "key.pem");  // a folder is not a key file
    EXPECT_FALSE(GetCertKeyPath().status);

    std::filesystem::remove(dir / "key.pem");
    ASSERT_TRUE(platform::WriteFileAtomic(dir / "key.pem", "k"));
    auto found = GetCertKeyPath();
    ASSERT_TRUE(found.status);
    EXPECT_EQ(found.cert, (dir / "cert.pem").string());
    EXPECT_EQ(found.key, (dir / "key.pem").string());
    SetStartValues({});
}

TEST(StartValues, ProcessValuesAreFixedOnce) {
    const auto t = StartupTimeUnix();
    EXPECT_GT(t, 1600000000);
    EXPECT_EQ(StartupTimeUnix(), t);
    EXPECT_EQ(OfficeFileToken().size(), 16u);
    EXPECT_EQ(OfficeFileToken(), OfficeFileToken());
}

}  // namespace
}  // namespace qvhub::core
