// The namespace runner gives a test loopback only, a private /tmp and a
// private /etc/hosts that starts with the localhost lines.
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/process.hpp"

namespace {

TEST(NetnsRunner, PrivateHostsTmpAndLoopback) {
    auto hosts = common::ReadFile("/etc/hosts");
    ASSERT_TRUE(hosts);
    EXPECT_EQ(*hosts, "127.0.0.1 localhost\n::1 localhost\n");
    auto links = common::RunProcess({.argv = {"ip", "-o", "link"}});
    ASSERT_TRUE(links);
    EXPECT_EQ(links->output.find("eth"), std::string::npos) << links->output;
    EXPECT_NE(links->output.find("lo:"), std::string::npos);
    auto mounts = common::ReadFile("/proc/self/mounts");
    ASSERT_TRUE(mounts);
    EXPECT_NE(mounts->find("tmpfs /tmp tmpfs"), std::string::npos);
}

}  // namespace
