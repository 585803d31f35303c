#include "proc/proc.hpp"

#include <gtest/gtest.h>

#include "proc/test_support.hpp"

namespace tamberlode::proc {
namespace {

using testing::TempFolder;
using testing::WriteFile;

TEST(PIDFile, ReadsLenientlyAndRefusesACorruptPid) {
    TempFolder folder;
    const std::string file = folder / "php-8.4.pid";
    struct Case {
        const char* text;
        std::vector<Tracked> entries;
    };
    const Case cases[] = {
        {"4242", {{4242, 0, 0}}},
        {"4242,99", {{4242, 99, 0}}},
        {"4242,x,8080\n", {{4242, 0, 8080}}},
        {"\n  4242,99,20000  \n\n 4243,100,20001,extra\n", {{4242, 99, 20000}, {4243, 100, 20001}}},
        {"+4242, 99,y", {{4242, 0, 0}}},
        {"1,5,6\n0\n-1,2,3\n4242,1,2", {{4242, 1, 2}}},  // never signal pid 1 or below
        {"", {}},
        {"\n \n", {}},
        {"-1", {}},
    };
    for (const auto& test : cases) {
        WriteFile(file, test.text);
        auto content = ReadPIDs(file);
        ASSERT_TRUE(content) << test.text;
        EXPECT_EQ(content->entries, test.entries) << test.text;
        EXPECT_EQ(content->found, !test.entries.empty()) << test.text;
    }
    for (const char* corrupt : {"abc,1,2", "4242\n,5", "99999999999"}) {
        WriteFile(file, corrupt);
        auto content = ReadPIDs(file);
        ASSERT_FALSE(content) << corrupt;
        EXPECT_TRUE(content.error().Message().starts_with("pid file " + file + " is corrupt: parsing \""))
            << content.error().Message();
    }
    auto missing = ReadPIDs(folder / "missing.pid");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->found);
}

}  // namespace
}  // namespace tamberlode::proc
