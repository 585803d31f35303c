// Hostile values in every field that reaches the Caddyfile, read back with the
// rules of Caddy's own reading (common/caddytoken_model.hpp). The real Caddy
// serves a table of such roots in netns_test.cpp.
#include <gtest/gtest.h>

#include "common/caddytoken_model.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "generate/caddyfile_oracle.hpp"
#include "generate/generate.hpp"
#include "generate/test_support.hpp"

namespace tamberlode::generate {
namespace {

using common::testing::TempFolder;

struct Hostile {
    std::string name;
    std::string value;
};

std::vector<Hostile> HostileValues() {
    std::vector<Hostile> values;
    auto text = common::ReadFile(TL_SOURCE_DIR "/panel/internal/generate/testdata/hostile-values.jsonl");
    EXPECT_TRUE(text);
    for (const std::string& line : common::SplitLines(text ? *text : "")) {
        if (line.empty()) continue;
        auto json = common::ParseJson(line);
        EXPECT_TRUE(json) << line;
        if (json) values.push_back({(*json)["name"].get<std::string>(), (*json)["value"].get<std::string>()});
    }
    return values;
}

TEST(CaddyfileHostile, EveryFieldReachesCaddyAsExactlyItsValue) {
    TempFolder home;
    oracle::Setup setup{testing::LoadManifestIn(home.path(), "projects: {}\n"), home.path()};
    std::vector<Hostile> values = HostileValues();
    ASSERT_GT(values.size(), 70u);
    int refused = 0;
    for (oracle::Field field : oracle::kFields) {
        for (const Hostile& hostile : values) {
            std::string verdict = oracle::Check(setup, field, hostile.value);
            if (verdict == "refused") {
                ++refused;
                continue;
            }
            EXPECT_EQ(verdict, "") << oracle::FieldName(field) << " = " << hostile.name << " "
                                   << common::Quote(hostile.value);
        }
    }
    // Bad host names leave the project out; the few values no token can carry
    // get a line Caddy refuses.
    EXPECT_GT(refused, 0);
}

TEST(CaddyfileHostile, ValuesNoTokenCarriesGetALineCaddyRefuses) {
    TempFolder home;
    manifest::Manifest manifest = testing::LoadManifestIn(home.path(), "projects: {}\n");
    manifest::Project project = testing::MakeProject("shop.test", "8.4");
    project.root = "/srv/a`b\\\" :9999 {";
    manifest.projects["shop"] = project;
    std::string text = Caddyfile(manifest, testing::SocketsIn("/home/me/runtime/php-fpm"),
                                 TLSFiles{"/ssl/a`\\\" b", "/ssl/k"}, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_NE(text.find("\t# the document root cannot be written as one Caddyfile token\n\tunwritable_value\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\t# a TLS file path cannot be written as one Caddyfile token\n\tunwritable_value\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(":9999"), std::string::npos) << "nothing of the value is written";
}

// The roots no token can carry are refused when the manifest loads, naming
// the project and the field; every other hostile root loads and is written.
TEST(CaddyfileHostile, ValidationRefusesTheRootsNoTokenCarries) {
    struct Case {
        std::string root;
        bool refused;          // as the document root
        bool refused_laravel;  // with "/public" after it
    };
    const Case cases[] = {
        {"/srv/a`b\\\" :9999 {", true, true},  // backquote, \" and white space
        {"/srv/a`b\\\"c d", true, true},
        {"www/x`y\\", true, false},              // backquote and a final backslash
        {"/srv/a`b\\", true, false},
        {"/srv/a`b\\\"c", false, false},        // a bare word carries it
        {"/srv/a\\\"b c", false, false},        // no backquote: backquotes carry it
        {"/srv/a`b\\\\\" c", false, false},     // an even run before the quote
    };
    for (const Case& test : cases) {
        for (bool laravel : {false, true}) {
            TempFolder home;
            const std::string path = home / "config/tamberlode.yaml";
            common::testing::WriteFile(path, "projects:\n  shop:\n    root: " + common::Json(test.root).dump() +
                                                 "\n    host: shop.test\n    php: \"8.4\"\n" +
                                                 (laravel ? "    preset: laravel\n" : ""));
            auto loaded = manifest::Load(path);
            if (laravel ? test.refused_laravel : test.refused) {
                ASSERT_FALSE(loaded) << common::Quote(test.root) << (laravel ? " (laravel)" : "");
                EXPECT_EQ(loaded.error().Message(),
                          "project \"shop\": root " + common::Quote(test.root) +
                              " cannot be written into the Caddyfile: it holds a backquote and also a backslash "
                              "before a double quote or at its end");
                continue;
            }
            ASSERT_TRUE(loaded) << common::Quote(test.root) << ": " << loaded.error().Message();
            std::string text = Caddyfile(*loaded, testing::SocketsIn("/home/me/runtime/php-fpm"),
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
            EXPECT_EQ(text.find("unwritable_value"), std::string::npos) << text;
        }
    }
}

// Homes whose paths hold what Caddy and php.ini read specially: the access
// log, the PHP error log and a relative root come through exactly.
TEST(CaddyfileHostile, HomePathsReachCaddyAndPHPExactly) {
    const std::string names[] = {
        "h`o{$HOME}m\"e {x}",     "a{b}c",          "sp ace\\dir $x", "q\"uo`te",
        "env{env.HOME}",          "\\{esc\\}",      "tab\there",      "caf\xc3\xa9 {$",
        "name\"with`both",
    };
    for (const std::string& name : names) {
        TempFolder parent;
        const std::string home = parent / name;
        manifest::Manifest manifest = testing::LoadManifestIn(home, "projects: {}\n");
        manifest::Project project = testing::MakeProject("shop.test", "8.4");
        project.root = "www/shop";
        manifest.projects["sh\"o`p"] = project;
        std::string text = Caddyfile(manifest, testing::SocketsIn("/home/me/runtime/php-fpm"),
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        std::vector<std::string> tokens = common::caddymodel::ReadTokens(text);
        std::string root, access_log, error_log;
        for (size_t index = 0; index + 2 < tokens.size(); ++index) {
            if (tokens[index] == "root" && tokens[index + 1] == "*") root = common::caddymodel::Replace(tokens[index + 2]);
            if (tokens[index] == "output" && tokens[index + 1] == "file") {
                access_log = common::caddymodel::Replace(tokens[index + 2]);
            }
            if (tokens[index] == "env" && tokens[index + 1] == "PHP_VALUE") {
                error_log = oracle::IniErrorLog(common::caddymodel::Replace(tokens[index + 2]));
            }
        }
        EXPECT_EQ(root, home + "/www/shop") << text;
        EXPECT_EQ(access_log, home + "/logs/sites/sh\"o`p/access.log") << text;
        EXPECT_EQ(error_log, home + "/logs/sites/sh\"o`p/php-errors.log") << text;
    }
}

}  // namespace
}  // namespace tamberlode::generate
