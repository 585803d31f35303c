// The CA bundle entry fetches with the installers' own download routine.
// Runs in a private network namespace: the roots' address cannot be reached.
#include <sys/time.h>

#include <gtest/gtest.h>

#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "common/testing.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::runtime {
namespace {

TEST(EnsureCABundleTest, FetchesWithTheDownloadRoutineAndFallsBackToAStaleCache) {
    common::testing::TempFolder ssl;
    const std::string url = common::build::kRootsBundleURL;
    auto unreachable = EnsureCABundle(ssl.path());
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().Message().starts_with("downloading CA bundle from " + url + ": fetching " + url + ": "))
        << unreachable.error().Message();

    // A cache of the system's roots, older than its lifetime, stands in.
    auto roots = common::ReadFile("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_TRUE(roots);
    ASSERT_TRUE(common::WriteFileAtomic(ssl / "mozilla-roots.pem", *roots));
    struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes((ssl / "mozilla-roots.pem").c_str(), old_times), 0);
    auto bundle = EnsureCABundle(ssl.path());
    ASSERT_TRUE(bundle) << bundle.error().Message();
    EXPECT_EQ(*bundle, ssl / "cacert.pem");
    EXPECT_NE(common::ReadFile(*bundle).value_or("").find(*roots), std::string::npos);
}

}  // namespace
}  // namespace tamberlode::runtime
