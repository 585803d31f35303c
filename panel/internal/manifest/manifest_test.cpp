#include "manifest/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "common/testing.hpp"
#include "manifest/test_support.hpp"

namespace tamberlode::manifest {
namespace {

using testing::TempHome;
using ::testing::HasSubstr;

Project ValidProject(std::string host) {
    Project project;
    project.root = "www/site";
    project.host = std::move(host);
    project.php = "8.4";
    return project;
}

// A host name of exactly length characters in labels of 63.
std::string LongHost(size_t length) {
    std::string host;
    while (host.size() < length) {
        if (!host.empty()) host += '.';
        host += std::string(std::min<size_t>(63, length - host.size()), 'a');
    }
    if (host.back() == '.') host.back() = 'b';
    return host;
}

std::string ValidationMessage(const Manifest& manifest) {
    auto status = manifest.Validate();
    return status ? std::string("<valid>") : status.error().Message();
}

TEST(ManifestValidate, WorkerCounts) {
    struct Case {
        int php_workers;
        std::string want;
    } cases[] = {
        {0, "<valid>"},
        {1, "<valid>"},
        {16, "<valid>"},
        {17, "php_workers must be between 1 and 16, got 17"},
        {-1, "php_workers must be between 1 and 16, got -1"},
    };
    for (const auto& c : cases) {
        Manifest manifest;
        manifest.php_workers = c.php_workers;
        EXPECT_EQ(ValidationMessage(manifest), c.want) << c.php_workers;
    }
    Manifest manifest;
    manifest.php["8.4"].workers = 17;
    EXPECT_EQ(ValidationMessage(manifest), "php.8.4.workers must be between 1 and 16, got 17");
}

TEST(ManifestValidate, PHPVersionKeys) {
    const std::string hint = R"((expected a branch like "8.4" or exact version like "8.4.2"))";
    struct Case {
        std::vector<std::string> keys;
        std::string want;
    } cases[] = {
        {{"8.4", "8.4.2", "10.12"}, "<valid>"},
        {{"8"}, "php: invalid version key \"8\" " + hint},
        {{"8.4.x"}, "php: invalid version key \"8.4.x\" " + hint},
        {{"v8.4"}, "php: invalid version key \"v8.4\" " + hint},
        {{"8.4.2.1"}, "php: invalid version key \"8.4.2.1\" " + hint},
        {{"8..4"}, "php: invalid version key \"8..4\" " + hint},
        {{"8." + std::string(31, '4')}, "php: invalid version key \"8." + std::string(31, '4') + "\" " + hint},
        // With several bad keys the first in byte order is reported.
        {{"9.x", "8.x", "8.4"}, "php: invalid version key \"8.x\" " + hint},
    };
    for (const auto& c : cases) {
        Manifest manifest;
        for (const auto& key : c.keys) manifest.php[key] = {};
        EXPECT_EQ(ValidationMessage(manifest), c.want) << c.keys.front();
    }
}

TEST(ManifestValidate, ProjectFields) {
    const std::string hint = R"((expected a branch like "8.4" or exact version like "8.4.2"))";
    struct Case {
        std::string name;
        std::function<void(Project&)> change;
        std::string want;
    } cases[] = {
        {"valid", [](Project&) {}, "<valid>"},
        {"mixed-case host", [](Project& p) { p.host = "Shop.Test"; }, "<valid>"},
        {"underscore host", [](Project& p) { p.host = "_dmarc.shop-1.test"; }, "<valid>"},
        {"no root", [](Project& p) { p.root.clear(); }, R"(project "shop": root is required)"},
        {"no host", [](Project& p) { p.host.clear(); }, R"(project "shop": host is required)"},
        {"leading hyphen", [](Project& p) { p.host = "-shop.test"; }, R"(project "shop": invalid host "-shop.test")"},
        {"trailing hyphen", [](Project& p) { p.host = "shop-.test"; }, R"(project "shop": invalid host "shop-.test")"},
        {"double dot", [](Project& p) { p.host = "shop..test"; }, R"(project "shop": invalid host "shop..test")"},
        {"trailing dot", [](Project& p) { p.host = "shop.test."; }, R"(project "shop": invalid host "shop.test.")"},
        {"space", [](Project& p) { p.host = "sh op.test"; }, R"(project "shop": invalid host "sh op.test")"},
        {"reserved host", [](Project& p) { p.host = "LOCALHOST"; },
         R"(project "shop": host "LOCALHOST" is reserved by Tamberlode)"},
        {"no php", [](Project& p) { p.php.clear(); }, R"(project "shop": php version is required)"},
        {"bad php", [](Project& p) { p.php = "8"; }, "project \"shop\": invalid php version \"8\" " + hint},
        {"long php", [](Project& p) { p.php = "8.4.2.1"; },
         "project \"shop\": invalid php version \"8.4.2.1\" " + hint},
        {"exact php", [](Project& p) { p.php = "8.40.12"; }, "<valid>"},
        {"unknown preset", [](Project& p) { p.preset = "drupal"; }, R"(project "shop": unknown preset "drupal")"},
        {"known preset", [](Project& p) { p.preset = "laravel"; }, "<valid>"},
        {"bad db", [](Project& p) { p.db = "shop-db"; },
         R"(project "shop": invalid db name "shop-db" (letters, digits, underscore only))"},
        {"good db", [](Project& p) { p.db = "Shop_1"; }, "<valid>"},
        {"empty alias", [](Project& p) { p.aliases = {"www.shop.test", ""}; },
         R"(project "shop": alias must not be empty)"},
        {"bad alias", [](Project& p) { p.aliases = {"shop.test."}; },
         R"(project "shop": invalid alias "shop.test.")"},
        {"longest host", [](Project& p) { p.host = LongHost(253); }, "<valid>"},
        {"host past 253 characters", [](Project& p) { p.host = LongHost(254); },
         R"(project "shop": invalid host ")" + LongHost(254).substr(0, 80) +
             R"(…" (at most 253 characters, 63 per dot-separated label))"},
        {"label past 63 characters", [](Project& p) { p.host = std::string(64, 'a') + ".test"; },
         R"(project "shop": invalid host ")" + std::string(64, 'a') +
             R"(.test" (at most 253 characters, 63 per dot-separated label))"},
        {"alias past 253 characters", [](Project& p) { p.aliases = {LongHost(65526)}; },
         R"(project "shop": invalid alias ")" + LongHost(65526).substr(0, 80) +
             R"(…" (at most 253 characters, 63 per dot-separated label))"},
        {"root with a line feed", [](Project& p) { p.root = "www/a\nb"; },
         R"(project "shop": root must not hold control characters)"},
        {"root with NUL", [](Project& p) { p.root = std::string("www/a\0b", 7); },
         R"(project "shop": root must not hold control characters)"},
        {"root not UTF-8", [](Project& p) { p.root = "www/caf\xE9"; },
         R"(project "shop": root must not hold bytes that are not UTF-8)"},
        {"root with a C1 control", [](Project& p) { p.root = "www/\xC2\x85"; },
         R"(project "shop": root must not hold control characters)"},
        {"root in UTF-8", [](Project& p) { p.root = "www/caf\xC3\xA9"; }, "<valid>"},
        {"php version past 32 characters", [](Project& p) { p.php = "8." + std::string(31, '4'); },
         "project \"shop\": invalid php version \"8." + std::string(31, '4') + "\" " + hint},
        {"node with a carriage return", [](Project& p) { p.node = "22\r"; },
         R"(project "shop": node must not hold control characters)"},
        {"python past 64 bytes", [](Project& p) { p.python = std::string(65, '3'); },
         R"(project "shop": python is longer than 64 bytes)"},
        {"reserved alias", [](Project& p) { p.aliases = {"LocalHost"}; },
         R"(project "shop": alias "LocalHost" is reserved by Tamberlode)"},
        {"alias repeats host", [](Project& p) { p.aliases = {"SHOP.test"}; },
         R"(project "shop": host "SHOP.test" listed more than once)"},
    };
    for (const auto& c : cases) {
        Manifest manifest;
        Project project = ValidProject("shop.test");
        c.change(project);
        manifest.projects["shop"] = project;
        EXPECT_EQ(ValidationMessage(manifest), c.want) << c.name;
    }
}

TEST(ManifestValidate, Rules) {
    struct Case {
        std::string name;
        std::string preset;
        Rules rules;
        std::string want;
    } cases[] = {
        {"false wp-rocket is unset", "laravel", {.wp_rocket = false}, "<valid>"},
        {"webp needs wordpress", "laravel", {.imagify_webp = true},
         R"(project "shop": rules require preset "wordpress", got "laravel")"},
        {"rocket on wordpress", "wordpress", {.wp_rocket = true}, "<valid>"},
        {"proxy with slash", "wordpress", {.uploads_proxy = "https://live.example.com/"}, "<valid>"},
        {"proxy with port", "wordpress", {.uploads_proxy = "http://live.example.com:8080"}, "<valid>"},
        {"any scheme", "wordpress", {.uploads_proxy = "ftp://live.example.com"}, "<valid>"},
        {"proxy with path", "wordpress", {.uploads_proxy = "https://live.example.com/wp"},
         R"(project "shop": rules.uploads-proxy must be just scheme and host (e.g. https://example.com), got "https://live.example.com/wp")"},
        {"proxy with query", "wordpress", {.uploads_proxy = "https://live.example.com?x=1"},
         R"(project "shop": rules.uploads-proxy must be just scheme and host (e.g. https://example.com), got "https://live.example.com?x=1")"},
        {"proxy with lone question mark", "wordpress", {.uploads_proxy = "https://live.example.com/?"},
         R"(project "shop": rules.uploads-proxy must be just scheme and host (e.g. https://example.com), got "https://live.example.com/?")"},
        {"proxy with fragment", "wordpress", {.uploads_proxy = "https://live.example.com#top"},
         R"(project "shop": rules.uploads-proxy must be just scheme and host (e.g. https://example.com), got "https://live.example.com#top")"},
        {"proxy without scheme", "wordpress", {.uploads_proxy = "live.example.com"},
         R"(project "shop": rules.uploads-proxy must be an absolute URL, got "live.example.com")"},
        {"proxy without host", "wordpress", {.uploads_proxy = "https://"},
         R"(project "shop": rules.uploads-proxy must be an absolute URL, got "https://")"},
        {"proxy with space in host", "wordpress", {.uploads_proxy = "https://live example.com"},
         R"(project "shop": rules.uploads-proxy must be an absolute URL, got "https://live example.com")"},
        {"proxy with bad port", "wordpress", {.uploads_proxy = "https://live.example.com:http"},
         R"(project "shop": rules.uploads-proxy must be an absolute URL, got "https://live.example.com:http")"},
        {"proxy host with a percent escape", "wordpress", {.uploads_proxy = "https://ex%41mple.com"},
         R"(project "shop": rules.uploads-proxy host "ex%41mple.com" is not a host name (letters, digits, "-" and "_" in dot-separated labels, or a bracketed IPv6 address, and an optional port))"},
        {"proxy host with a quote", "wordpress", {.uploads_proxy = "https://ex\"ample.com"},
         R"(project "shop": rules.uploads-proxy host "ex\"ample.com" is not a host name (letters, digits, "-" and "_" in dot-separated labels, or a bracketed IPv6 address, and an optional port))"},
        {"proxy host with braces", "wordpress", {.uploads_proxy = "https://{env.HOME}.com"},
         R"(project "shop": rules.uploads-proxy must be an absolute URL, got "https://{env.HOME}.com")"},
        {"proxy host not ASCII", "wordpress", {.uploads_proxy = "https://\xC3\xBC.example"},
         R"(project "shop": rules.uploads-proxy host )" + common::Quote("\xC3\xBC.example") + R"( is not a host name (letters, digits, "-" and "_" in dot-separated labels, or a bracketed IPv6 address, and an optional port))"},
        {"proxy host past 253 characters", "wordpress", {.uploads_proxy = "https://" + LongHost(254)},
         R"(project "shop": rules.uploads-proxy host ")" + LongHost(254).substr(0, 80) + R"(…" is not a host name (letters, digits, "-" and "_" in dot-separated labels, or a bracketed IPv6 address, and an optional port))"},
        {"proxy port 0", "wordpress", {.uploads_proxy = "https://live.example.com:0"},
         R"(project "shop": rules.uploads-proxy host "live.example.com:0" is not a host name (letters, digits, "-" and "_" in dot-separated labels, or a bracketed IPv6 address, and an optional port))"},
        {"proxy port past 65535", "wordpress", {.uploads_proxy = "https://live.example.com:65536"},
         R"(project "shop": rules.uploads-proxy host "live.example.com:65536" is not a host name (letters, digits, "-" and "_" in dot-separated labels, or a bracketed IPv6 address, and an optional port))"},
        {"proxy to an IPv4 address", "wordpress", {.uploads_proxy = "http://127.0.0.1:8080"}, "<valid>"},
        {"proxy to an IPv6 address", "wordpress", {.uploads_proxy = "http://[::1]:8080/"}, "<valid>"},
        {"user with a line feed", "wordpress",
         {.uploads_proxy = "https://live.example.com", .uploads_proxy_user = "u\nx", .uploads_proxy_password = "p"},
         R"(project "shop": rules.uploads-proxy-user must not hold control characters)"},
        {"password with NUL", "wordpress",
         {.uploads_proxy = "https://live.example.com", .uploads_proxy_user = "u",
          .uploads_proxy_password = std::string("p\0w", 3)},
         R"(project "shop": rules.uploads-proxy-password must not hold control characters)"},
        {"proxy with credentials", "wordpress", {.uploads_proxy = "https://user:secret@live.example.com"},
         R"(project "shop": rules.uploads-proxy must not contain credentials — use uploads-proxy-user and uploads-proxy-password)"},
        {"user and password", "wordpress",
         {.uploads_proxy = "https://live.example.com", .uploads_proxy_user = "u", .uploads_proxy_password = "p"},
         "<valid>"},
        {"user without proxy", "wordpress", {.uploads_proxy_user = "u"},
         R"(project "shop": rules.uploads-proxy-user/password require rules.uploads-proxy)"},
        {"password without proxy", "wordpress", {.uploads_proxy_password = "p"},
         R"(project "shop": rules.uploads-proxy-user/password require rules.uploads-proxy)"},
        {"user with colon", "wordpress", {.uploads_proxy = "https://live.example.com", .uploads_proxy_user = "u:x"},
         R"(project "shop": rules.uploads-proxy-user must not contain ":")"},
        {"password without user", "wordpress",
         {.uploads_proxy = "https://live.example.com", .uploads_proxy_password = "p"},
         R"(project "shop": rules.uploads-proxy-password requires rules.uploads-proxy-user)"},
    };
    for (const auto& c : cases) {
        Manifest manifest;
        Project project = ValidProject("shop.test");
        project.preset = c.preset;
        project.rules = c.rules;
        manifest.projects["shop"] = project;
        EXPECT_EQ(ValidationMessage(manifest), c.want) << c.name;
    }
}

TEST(ManifestValidate, ProjectChecksRunInTheirOrder) {
    // Everything wrong at once; mending the reported field reveals the next.
    const std::string hint = R"((expected a branch like "8.4" or exact version like "8.4.2"))";
    Manifest manifest;
    manifest.projects["a"] = ValidProject("twin.test");
    Project& project = manifest.projects["b"];
    project.aliases = {"bad alias", "TWIN.test"};
    project.preset = "drupal";
    project.db = "no-dashes";
    project.rules.imagify_webp = true;
    struct Step {
        std::function<void()> mend_previous;
        std::string want;
    } steps[] = {
        {[] {}, R"(project "b": root is required)"},
        {[&] { project.root = "www/b"; }, R"(project "b": host is required)"},
        {[&] { project.host = "b..test"; }, R"(project "b": invalid host "b..test")"},
        {[&] { project.host = "localhost"; }, R"(project "b": host "localhost" is reserved by Tamberlode)"},
        {[&] { project.host = "b.test"; }, R"(project "b": php version is required)"},
        {[&] { project.php = "8"; }, "project \"b\": invalid php version \"8\" " + hint},
        {[&] { project.php = "8.4"; }, R"(project "b": unknown preset "drupal")"},
        {[&] { project.preset = "laravel"; }, R"(project "b": invalid db name "no-dashes" (letters, digits, underscore only))"},
        {[&] { project.db = "b"; }, R"(project "b": rules require preset "wordpress", got "laravel")"},
        {[&] { project.preset = "wordpress"; }, R"(project "b": invalid alias "bad alias")"},
        {[&] { project.aliases.front() = "www.b.test"; }, R"(host "TWIN.test" used by both "a" and "b")"},
        {[&] { project.aliases.back() = "cdn.b.test"; }, "<valid>"},
    };
    for (const auto& step : steps) {
        step.mend_previous();
        EXPECT_EQ(ValidationMessage(manifest), step.want);
    }
}

TEST(ManifestValidate, ProjectNamesThatWouldLeaveTheirFolder) {
    const std::string refused = R"( (no "/", "\", ".." or control characters))";
    for (std::string name : std::vector<std::string>{"../etc", "a/b", "..", ".", "a\\b", "tab\tname", std::string("nul\0", 4)}) {
        Manifest manifest;
        manifest.projects[name] = ValidProject("x.test");
        EXPECT_EQ(ValidationMessage(manifest), "project " + common::Quote(name) + ": invalid name" + refused) << name;
    }
    struct Bad {
        std::string name;
        std::string want;
    } bad[] = {
        {std::string(129, 'n'), "project \"" + std::string(80, 'n') + "…\": the name is longer than 128 bytes"},
        {"caf\xE9", "project \"caf\\xe9\": the name must not hold bytes that are not UTF-8"},
    };
    for (const auto& c : bad) {
        Manifest manifest;
        manifest.projects[c.name] = ValidProject("x.test");
        EXPECT_EQ(ValidationMessage(manifest), c.want) << c.name;
    }
    for (std::string name : std::vector<std::string>{"shop", "my.site", "..shop", "caf\xc3\xa9", std::string(128, 'n')}) {
        Manifest manifest;
        manifest.projects[name] = ValidProject("x.test");
        EXPECT_EQ(ValidationMessage(manifest), "<valid>") << name;
    }
}

TEST(ManifestValidate, HostsAcrossProjects) {
    Manifest manifest;
    manifest.projects["alpha"] = ValidProject("shop.test");
    manifest.projects["beta"] = ValidProject("Shop.TEST");
    // The later project in name order writes the host as it spells it.
    EXPECT_EQ(ValidationMessage(manifest), R"(host "Shop.TEST" used by both "alpha" and "beta")");

    manifest.projects["beta"] = ValidProject("beta.test");
    manifest.projects["beta"].aliases = {"www.beta.test", "SHOP.test"};
    EXPECT_EQ(ValidationMessage(manifest), R"(host "SHOP.test" used by both "alpha" and "beta")");

    // Checks run in order: worker counts before projects, projects by name.
    manifest.projects["aardvark"] = ValidProject("");
    EXPECT_EQ(ValidationMessage(manifest), R"(project "aardvark": host is required)");
    manifest.php_workers = 99;
    EXPECT_EQ(ValidationMessage(manifest), "php_workers must be between 1 and 16, got 99");
}

TEST(ManifestQueries, HostsSortedNamesAndWorkers) {
    Project project = ValidProject("");
    project.aliases = {"b.test", "a.test"};
    EXPECT_EQ(project.Hosts(), (std::vector<std::string>{"", "b.test", "a.test"}));

    Manifest manifest;
    EXPECT_TRUE(manifest.SortedNames().empty());
    manifest.projects["b"] = {};
    manifest.projects["B"] = {};
    manifest.projects["a"] = {};
    EXPECT_EQ(manifest.SortedNames(), (std::vector<std::string>{"B", "a", "b"}));

    EXPECT_EQ(manifest.WorkersFor("8.4"), 4);
    manifest.php["8.4"].workers = 0;
    manifest.php_workers = 2;
    EXPECT_EQ(manifest.WorkersFor("8.4"), 2);
    manifest.php["8.4"].workers = 6;
    EXPECT_EQ(manifest.WorkersFor("8.4"), 6);
    // No branch matching: the entry 8.4 does not serve 8.4.2.
    EXPECT_EQ(manifest.WorkersFor("8.4.2"), 2);
}

TEST(ManifestLoad, MissingFileAndErrors) {
    TempHome home;
    auto missing = Load(home.Manifest());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(),
              "no manifest found at " + home.Manifest() + " — run `tamberlode add <name>` to create one");

    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"projects:\n  shop: {root: a, host: a.test, php: \"8.4\"}\n  shop: {root: b}\n", "parsing manifest: "},
        {"projects: [unclosed\n", "parsing manifest: "},
        {"- just\n- a list\n", "parsing manifest: "},
        {"php_workers: many\n", "parsing manifest: line 1: php_workers: expected an integer, got \"many\""},
        {"php_workers: \"4\"\n", "parsing manifest: line 1: php_workers: expected an integer"},
        {"projects:\n  shop: [a]\n", "parsing manifest: line 2: project \"shop\": expected a mapping"},
        {"projects:\n  shop:\n    aliases: one\n", "parsing manifest: line 3: project \"shop\".aliases: expected a list"},
        {"projects:\n  shop:\n    rules: {wp-rocket: maybe}\n",
         "parsing manifest: line 3: project \"shop\".rules.wp-rocket: expected true or false"},
        {"php_workers: 20\n", "php_workers must be between 1 and 16, got 20"},
    };
    for (const auto& c : cases) {
        home.Write(c.text);
        auto loaded = Load(home.Manifest());
        ASSERT_FALSE(loaded) << c.text;
        EXPECT_THAT(loaded.error().Message(), ::testing::StartsWith(c.want)) << c.text;
    }

    home.Write("projects:\n  shop: {}\n  shop: {}\n");
    auto duplicate = Load(home.Manifest());
    ASSERT_FALSE(duplicate);
    EXPECT_THAT(duplicate.error().Message(), HasSubstr("duplicate key"));
}

TEST(ManifestLoad, ReadFailureIsWrapped) {
    TempHome home;
    ASSERT_TRUE(common::MkdirAll(home.Manifest()));  // a folder where the file should be
    auto loaded = Load(home.Manifest());
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().Message(), ::testing::StartsWith("reading manifest: "));
}

TEST(ManifestLoad, EmptyAndSectionOnlyFiles) {
    TempHome home;
    for (std::string text : {"", "\n", "# only a comment\n", "---\n"}) {
        home.Write(text);
        auto loaded = Load(home.Manifest());
        ASSERT_TRUE(loaded) << loaded.error().Message();
        EXPECT_TRUE(loaded->projects.empty());
        EXPECT_EQ(loaded->Path(), home.Manifest());
    }
    home.Write("dock: {visible: true}\nzeta: 1\n");
    auto loaded = Load(home.Manifest());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_TRUE(loaded->projects.empty());
    ASSERT_EQ(loaded->Sections().size(), 2u);
    EXPECT_TRUE(loaded->Sections().contains("dock"));
    EXPECT_EQ(loaded->Sections().at("zeta"), "1\n");
}

TEST(ManifestLoad, HandWrittenManifest) {
    TempHome home;
    home.Write(R"(# My stack
projects:
  shop:   # the shop
    root: www/shop
    host: Shop.Test
    aliases: [www.shop.test, 'cdn.shop.test']
    php: 8.40
    node: 22
    preset: wordpress
    db: shop_db
    rules: {wp-rocket: yes_please_ignored_key, imagify-webp: true}
    unknown: kept-out
  blog: {root: /srv/blog, host: blog.test, php: "8.3.12", python: ~}
  base: &base {root: www/base, host: base.test, php: "8.2"}
  derived:
    <<: *base
    host: derived.test
php_workers: 0x3
php:
  "8.40": {workers: 2}
  8.3.12:
settings:
  defaultPHP: "8.4"
)");
    auto loaded = Load(home.Manifest());
    ASSERT_FALSE(loaded);  // wp-rocket is not a boolean
    EXPECT_THAT(loaded.error().Message(), HasSubstr("wp-rocket: expected true or false"));

    std::string text = home.Read();
    text.replace(text.find("yes_please_ignored_key"), 22, "false");
    home.Write(text);
    loaded = Load(home.Manifest());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    const Manifest& manifest = *loaded;
    EXPECT_EQ(manifest.SortedNames(), (std::vector<std::string>{"base", "blog", "derived", "shop"}));
    const Project& shop = manifest.projects.at("shop");
    EXPECT_EQ(shop.root, "www/shop");
    EXPECT_EQ(shop.host, "Shop.Test");
    EXPECT_EQ(shop.aliases, (std::vector<std::string>{"www.shop.test", "cdn.shop.test"}));
    EXPECT_EQ(shop.php, "8.40");  // the scalar's own text, never a float
    EXPECT_EQ(shop.node, "22");
    EXPECT_EQ(shop.preset, "wordpress");
    EXPECT_EQ(shop.db, "shop_db");
    EXPECT_FALSE(shop.rules.wp_rocket);
    EXPECT_TRUE(shop.rules.imagify_webp);
    EXPECT_EQ(manifest.projects.at("blog").python, "");
    EXPECT_EQ(manifest.projects.at("derived").root, "www/base");
    EXPECT_EQ(manifest.projects.at("derived").host, "derived.test");
    EXPECT_EQ(manifest.php_workers, 3);
    EXPECT_EQ(manifest.php.at("8.40").workers, 2);
    EXPECT_EQ(manifest.php.at("8.3.12").workers, 0);
    EXPECT_EQ(manifest.WorkersFor("8.40"), 2);
    EXPECT_EQ(manifest.Sections().at("settings"), "defaultPHP: \"8.4\"\n");
}

// Each spelling of a text reads as that text: plain and simple double-quoted
// scalars are taken from the file's bytes, the others from the YAML library.
TEST(ManifestLoad, TextsInEverySpelling) {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"www/a", "www/a"},
        {"www/a   # note", "www/a"},
        {"www/a#b", "www/a#b"},
        {"\"www/a\"", "www/a"},
        {"\"  www/a \"", "  www/a "},
        {"\"a\\\"b\\x41\"", "a\"bA"},
        {"'it''s'", "it's"},
        {"\"caf\u00e9\"", "caf\u00e9"},
        {"caf\u00e9", "caf\u00e9"},
        {"!!str 0x1F", "0x1F"},
        {"\"www/\n      a\"", "www/ a"},
        {"www/\n      a", "www/ a"},
        {"|-\n      www/a", "www/a"},
    };
    for (const auto& [value, want] : values) {
        TempHome home;
        home.Write("projects:\n  a:\n    root: " + value + "\n    host: a.test\n    php: \"8.4\"\n");
        auto loaded = Load(home.Manifest());
        ASSERT_TRUE(loaded) << value << ": " << loaded.error().Message();
        EXPECT_EQ(loaded->projects.at("a").root, want) << value;
    }
    // Whole files: a byte-order mark, CRLF line ends, an alias, a flow mapping.
    const std::vector<std::string> files = {
        "\xEF\xBB\xBFprojects:\n  a: {root: \"www/a\", host: a.test, php: \"8.4\", node: \"\"}\n",
        "projects:\r\n  a:\r\n    root: www/a\r\n    host: a.test\r\n    php: \"8.4\"\r\n",
        "base: &r www/a\nprojects:\n  a: {root: *r, host: a.test, php: \"8.4\"}\n",
        // An empty literal text ending the file is an empty text.
        "projects:\n  a:\n    root: www/a\n    host: a.test\n    php: \"8.4\"\n    node: |\n",
    };
    for (const std::string& file : files) {
        TempHome home;
        home.Write(file);
        auto loaded = Load(home.Manifest());
        ASSERT_TRUE(loaded) << file << ": " << loaded.error().Message();
        const Project& project = loaded->projects.at("a");
        EXPECT_EQ(project.root, "www/a") << file;
        EXPECT_EQ(project.host, "a.test") << file;
        EXPECT_EQ(project.php, "8.4") << file;
        EXPECT_EQ(project.node, "") << file;
    }
    // A single-quoted text with two doubled quotes side by side is held as a
    // scalar built apart from the file; its text is never read from the
    // file's bytes where that scalar's own text lies ("abcd" here).
    for (const std::string file : {"\"abcd\": 1\nprojects:\n  a: {root: 'd''''e', host: a.test, php: \"8.4\"}\n",
                                   "\"abcd\": &r 'd''''e'\nprojects:\n  a: {root: *r, host: a.test, php: \"8.4\"}\n"}) {
        TempHome home;
        home.Write(file);
        auto loaded = Load(home.Manifest());
        ASSERT_TRUE(loaded) << file << ": " << loaded.error().Message();
        EXPECT_EQ(loaded->projects.at("a").root, "d''e") << file;
    }
}

TEST(ManifestLoadOrInit, CreatesOnceAndNeverOverwrites) {
    TempHome home;
    auto created = LoadOrInit(home.Manifest());
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_TRUE(created->projects.empty());
    EXPECT_EQ(home.Read(), "projects: {}\n");
    EXPECT_TRUE(common::IsDir(common::path::Join(home.Home(), "runtime")));

    home.Write("projects: {}\nkeep: me\n");
    auto loaded = LoadOrInit(home.Manifest());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(home.Read(), "projects: {}\nkeep: me\n");

    // A file where the config folder should be: creation fails.
    TempHome blocked;
    ASSERT_TRUE(common::WriteFileAtomic(common::path::Join(blocked.Home(), "config"), "x"));
    auto failed = LoadOrInit(blocked.Manifest());
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(),
                ::testing::StartsWith("creating empty manifest at " + blocked.Manifest() + ": "));
}

// True when some holder waits for an flock on the file with this inode.
bool SomeoneWaitsForLock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string suffix = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(suffix) != std::string::npos) return true;
    }
    return false;
}

TEST(ManifestLoadOrInit, KeepsAManifestAnotherWriterCreatedMeanwhile) {
    // Another process holds the manifest lock while it creates the manifest;
    // our LoadOrInit saw no file and waits to create an empty one.
    TempHome home;
    const std::string lock_path = common::path::Join(home.Home(), "runtime", "manifest.lock");
    auto other_writer = common::FileLock::Acquire(lock_path);
    ASSERT_TRUE(other_writer);
    struct stat info{};
    ASSERT_EQ(stat(lock_path.c_str(), &info), 0);

    auto loading = std::async(std::launch::async, [&] { return LoadOrInit(home.Manifest()); });
    ASSERT_TRUE(common::testing::WaitFor([&] { return SomeoneWaitsForLock(info.st_ino); }));
    home.Write("projects:\n  shop: {root: www/shop, host: shop.test, php: \"8.4\"}\n");
    other_writer->Release();

    auto loaded = loading.get();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->SortedNames(), std::vector<std::string>{"shop"});
    EXPECT_EQ(home.Read(), "projects:\n  shop: {root: www/shop, host: shop.test, php: \"8.4\"}\n");
}

}  // namespace
}  // namespace tamberlode::manifest
