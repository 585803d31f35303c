// The PHP routes on version folders of a temporary home (no pool runs, so
// no restart happens): versions resolved once, every value checked before
// the first write, Xdebug's exclusivity under concurrent switches.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "paths/paths.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/launch.hpp"
#include "proc/proc.hpp"
#include "settings/settings.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;

// Drives the PHP routes in process through a router over a throwaway home and checks both the
// reply and what is left on disk. The fixture lays out version folders with empty extension files,
// Call turns a request into a Served, and Snapshot, Manifest and XdebugOn read the state the
// request left. Tests of refused requests capture that state first and expect it unchanged. Since
// reading a version's settings creates its php.ini, such tests send a GET before the snapshot when
// they address a real version.
struct Served {
    int status = 0;
    std::string body;
    // Parsed on demand, since several tests compare the raw text of the body, down to key order
    // and the final newline.
    common::Json json() const { return common::Json::parse(body); }
};

// The order of the members matters: home must exist before home_env and root read its path, and
// root before root_env. They are destroyed in reverse, so the folder outlives everything that
// points into it.
class PHPAPITest : public ::testing::Test {
protected:
    TempFolder home;
    ScopedEnv home_env{"TAMBERLODE_HOME", home.path()};
    std::string root = home / "bin/php";
    ScopedEnv root_env{"TAMBERLODE_PHP_ROOT", root};
    Server server;
    common::http::Router router;

    // The router is built only after ManifestPath is set. A failed ASSERT in SetUp makes
    // GoogleTest skip the test body, so no test runs on a home whose manifest does not load.
    void SetUp() override {
        server.ManifestPath = home / "config/tamberlode.yaml";
        router = server.Handler();
        ASSERT_TRUE(server.loadManifest());
        // Two versions with Xdebug built already, one too old for it.
        for (const char* version : {"8.3.9", "8.4.1", "7.1.33"}) {
            // Empty files are enough here, because these tests never load an extension. 7.1.33
            // gets intl alone, the other two get intl and xdebug.
            WriteFile(Folder(version) + "/ext/intl.so", "");
            if (std::string_view(version) != "7.1.33") WriteFile(Folder(version) + "/ext/xdebug.so", "");
        }
    }

    std::string Folder(std::string_view version) { return common::path::Join(root, std::string(version)); }
    // A missing or unreadable php.ini reads as "", so a check that looks for a setting fails with
    // a message instead of throwing.
    std::string Ini(std::string_view version) { return common::ReadFile(Folder(version) + "/php.ini").value_or(""); }
    // Every file under the PHP folder with its content.
    std::map<std::string, std::string> Snapshot() {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            // Folders are recorded too, with "" as content, so a request that creates just an
            // empty folder also changes the snapshot. The map sorts by path, which makes two
            // snapshots comparable whatever order the iterator visits the files in.
            files[entry.path().string()] = entry.is_regular_file() ? common::ReadFile(entry.path().string()).value_or("") : "";
        }
        return files;
    }
    std::string Manifest() { return common::ReadFile(server.ManifestPath).value_or(""); }
    // Goes straight to the router, with no socket. The target is passed as written, so percent
    // escapes such as %2F reach the routing code undecoded by the test.
    Served Call(std::string_view method, std::string_view target, std::string body = {}) {
        Response response = router.Serve(Request::Make(method, target, std::move(body)));
        return {response.status, response.body};
    }
    // Looks at these three folders in this order, so a result is ordered by the list and not by
    // when Xdebug was switched on.
    std::vector<std::string> XdebugOn() {
        std::vector<std::string> on;
        for (const char* version : {"8.4.1", "8.3.9", "7.1.33"}) {
            if (proc::XdebugEnabled(root, version)) on.emplace_back(version);
        }
        return on;
    }
};

TEST_F(PHPAPITest, MalformedOrUnknownVersionsCreateNothing) {
    const auto before = Snapshot();
    const std::string manifest = Manifest();
    // The first five names are malformed in different ways: letters, a double dot, an encoded
    // slash, 40 digits and an encoded line break. "9.9" is well formed but has no folder. With
    // five requests for each name, 30 requests are sent.
    for (const std::string& version : std::vector<std::string>{"abc", "8..4", "8.4%2F..", std::string(40, '9'), "8.4.1%0A", "9.9"}) {
        for (auto [method, suffix, body] : {std::tuple{"GET", "settings", ""}, {"PUT", "settings", R"({"values":{}})"},
                                            {"GET", "ini", ""}, {"PUT", "ini", R"({"content":"x"})"},
                                            {"PUT", "xdebug", R"({"enabled":true})"}}) {
            Served served = Call(method, fmt::format("/api/php/{}/{}", version, suffix), body);
            // A path with a ".." segment is sent to its clean form before any route sees it.
            EXPECT_TRUE(served.status >= 400 || (version.find("..") != std::string::npos && served.status == 301))
                << method << " " << version << "/" << suffix << " " << served.status << " " << served.body;
        }
    }
    EXPECT_EQ(Call("GET", "/api/php/abc/settings").body, "{\"error\":\"invalid PHP version \\\"abc\\\"\"}\n");
    // One comparison after all the requests is enough, as a file left by any of them would still
    // be there. It covers the GETs too, which create a php.ini when the version exists.
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Manifest(), manifest);
}

TEST_F(PHPAPITest, BranchAndFolderShareOneSetOfOverrides) {
    // "8.4" is a branch and 8.4.1 the folder it resolves to. The test switches between the two
    // names to show that they reach the same php.ini and the same stored values.
    Served read = Call("GET", "/api/php/8.4/settings");
    ASSERT_EQ(read.status, 200) << read.body;
    auto reply = read.json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    // The whole list is compared, so a key that is added to the reply fails here just as a dropped
    // one does.
    EXPECT_EQ(keys, (std::vector<std::string>{"defaults", "extensions", "settings", "whitelist", "xdebug", "xdebugModes"}));
    // These are the two files the fixture put in the ext folder of 8.4.1, intl and xdebug.
    EXPECT_EQ(reply["extensions"].size(), 2u);
    EXPECT_EQ(reply["xdebug"], (common::Json{{"enabled", false}, {"mode", "debug"}, {"startWithRequest", "yes"}, {"port", 9003}}));
    EXPECT_FALSE(Ini("8.4.1").empty()) << "the first read creates the php.ini";

    ASSERT_EQ(Call("PUT", "/api/php/8.4/settings", R"({"values": {"memory_limit": "640M"}})").status, 200);
    EXPECT_EQ(Call("GET", "/api/php/8.4.1/settings").json()["settings"], (common::Json{{"memory_limit", "640M"}}));
    // The value was sent for "8.4" but must not be stored under that name; otherwise the branch
    // and the folder could hold different overrides.
    EXPECT_EQ(settings::LoadPHP(server.ManifestPath).Overrides.count("8.4"), 0u);
    EXPECT_NE(Ini("8.4.1").find("memory_limit = 640M"), std::string::npos);

    // A defaults change keeps the version's own value in its php.ini.
    Served defaults = Call("PUT", "/api/php/defaults", R"({"defaults": {"memory_limit": "1G", "post_max_size": ""}})");
    ASSERT_EQ(defaults.status, 200) << defaults.body;
    // post_max_size was sent as "" and is missing from the reply: an empty default counts as not
    // set.
    EXPECT_EQ(defaults.json()["defaults"], (common::Json{{"memory_limit", "1G"}}));
    EXPECT_EQ(defaults.json()["restarted"], false);
    EXPECT_NE(Ini("8.4.1").find("memory_limit = 640M"), std::string::npos) << Ini("8.4.1");
    // No request has named 8.3.9 so far, yet the defaults change reaches its php.ini. It has no
    // value of its own, so it takes 1G where 8.4.1 kept 640M.
    EXPECT_NE(Ini("8.3.9").find("memory_limit = 1G"), std::string::npos) << Ini("8.3.9");

    // {"values": {}} clears the version's overrides.
    ASSERT_EQ(Call("PUT", "/api/php/8.4.1/settings", R"({"values": {}})").status, 200);
    EXPECT_EQ(Call("GET", "/api/php/8.4/settings").json()["settings"], common::Json::object());
    // With its own 640M gone, the version falls back to the default set above, 1G, and not to the
    // value PHP ships with.
    EXPECT_NE(Ini("8.4.1").find("memory_limit = 1G"), std::string::npos);
}

TEST_F(PHPAPITest, EveryValueIsCheckedBeforeTheFirstWrite) {
    // Both reads create a php.ini, so that the snapshot below already holds them and a later
    // difference can come only from a refused request.
    ASSERT_EQ(Call("GET", "/api/php/8.3.9/settings").status, 200);
    ASSERT_EQ(Call("GET", "/api/php/8.4.1/settings").status, 200);
    // An empty body switches Xdebug on. With 8.4.1 holding it, a refused request that got as far
    // as enabling it for 8.3.9 would show up as 8.4.1 losing it.
    ASSERT_EQ(Call("PUT", "/api/php/8.4.1/xdebug", "{}").status, 200);
    const auto before = Snapshot();
    const std::string manifest = Manifest();
    struct Case {
        std::string body;
        std::string error;
    };
    // The first eight bodies pair an acceptable change with a refused one, such as intl on beside
    // a memory_limit with a line break. Code that wrote the good part before checking the other
    // would change the snapshot. The last two carry a wrong JSON type and fail while the request
    // is decoded.
    const Case cases[] = {
        {R"({"extensions": {"intl": true}, "values": {"memory_limit": "256M\nauto_prepend_file=/tmp/x"}})",
         "memory_limit: value can't span lines"},
        {R"({"extensions": {"intl": true}, "values": {"evil": "1"}})", "unknown PHP setting \"evil\""},
        {R"({"extensions": {"intl": true}, "values": {"display_errors": "On\" auto_prepend_file=\"/x.php"}})",
         "display_errors: the character \"\\\"\" can't be used in a php.ini value"},
        {R"({"extensions": {"intl": true}, "values": {"memory_limit": "${HOME}"}})",
         "memory_limit: the character \"$\" can't be used in a php.ini value"},
        {R"({"values": {"memory_limit": "1G"}, "extensions": {"intl": true, "../x": true}})",
         "invalid extension name \"../x\""},
        {R"({"values": {"memory_limit": "1G"}, "xdebug": {"enabled": true, "mode": "debug\nx=1"}})",
         "unknown Xdebug mode \"debug\\nx=1\""},
        {R"({"values": {"memory_limit": "1G"}, "xdebug": {"enabled": true, "port": 70000}})",
         "Xdebug port 70000 is out of range (1-65535)"},
        {R"({"values": {"memory_limit": "1G"}, "xdebug": {"enabled": true, "startWithRequest": "yes\r"}})",
         "Xdebug start_with_request can't span lines"},
        {R"({"values": {"memory_limit": 1}})", "decoding request: "},
        {R"({"extensions": {"intl": "on"}})", "decoding request: "},
    };
    for (const auto& c : cases) {
        Served served = Call("PUT", "/api/php/8.3.9/settings", c.body);
        EXPECT_EQ(served.status, 500) << c.body;
        // Searched for and not compared whole, because the two decoding cases give just the start
        // of their message.
        EXPECT_NE(served.json()["error"].get<std::string>().find(c.error), std::string::npos) << served.body;
        // Compared after each case, so a failure names the body that wrote something. The snapshot
        // is never retaken, since no case may change it.
        EXPECT_EQ(Snapshot(), before) << c.body;
        EXPECT_EQ(Manifest(), manifest) << c.body;
    }
    EXPECT_EQ(XdebugOn(), (std::vector<std::string>{"8.4.1"})) << "8.4.1 keeps Xdebug";
    // The defaults take the same values only.
    Served bad_defaults = Call("PUT", "/api/php/defaults", R"({"defaults": {"memory_limit": "1G\" x=\"${HOME}"}})");
    EXPECT_EQ(bad_defaults.status, 500);
    // The value holds both a double quote and a dollar sign; the reply is expected to name the
    // quote, which comes first in it.
    EXPECT_TRUE(bad_defaults.json()["error"].get<std::string>().starts_with("memory_limit: the character \"\\\"\""))
        << bad_defaults.body;
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Manifest(), manifest);

    // Xdebug is built before the first write: a version it cannot be built
    // for (no PHP program in its folder) keeps its php.ini, its overrides
    // and every other version's Xdebug.
    WriteFile(Folder("8.1.2") + "/ext/intl.so", "");
    // Creates the php.ini of 8.1.2 before the second snapshot, for the same reason as the reads at
    // the top.
    ASSERT_EQ(Call("GET", "/api/php/8.1.2/settings").status, 200);
    const auto unbuilt = Snapshot();
    const std::string unbuilt_manifest = Manifest();
    // The values in this body are all acceptable, so the refusal comes from the Xdebug build
    // alone: this folder has neither ext/xdebug.so nor a PHP program to build it with.
    Served failed = Call("PUT", "/api/php/8.1.2/settings",
                         R"({"values": {"memory_limit": "1G"}, "extensions": {"intl": true, "xdebug": true}})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(failed.json()["error"].get<std::string>().starts_with("php not found at ")) << failed.body;
    EXPECT_EQ(Snapshot(), unbuilt);
    EXPECT_EQ(Manifest(), unbuilt_manifest);
    EXPECT_EQ(XdebugOn(), (std::vector<std::string>{"8.4.1"}));

    // "7.1" resolves to 7.1.33, and {} asks for Xdebug on. The message speaks of the branch, not
    // of the folder.
    Served old = Call("PUT", "/api/php/7.1/xdebug", "{}");
    EXPECT_EQ(old.status, 500);
    EXPECT_EQ(old.json()["error"], "Xdebug is not available for PHP 7.1 (needs PHP 7.2 or newer)");
}

TEST_F(PHPAPITest, XdebugIsOnForOneVersionAtATime) {
    // The extension list's "xdebug" is the Xdebug switch, with the defaults.
    Served on = Call("PUT", "/api/php/8.3.9/settings", R"({"extensions": {"xdebug": true}})");
    ASSERT_EQ(on.status, 200) << on.body;
    // The body is compared as text to pin the form of empty values: disabledOn and steps are null
    // and not [], and installedVersion is "" because ext/xdebug.so was already there.
    EXPECT_EQ(on.body, "{\"disabledOn\":null,\"installedVersion\":\"\",\"ok\":true,\"restarted\":false,\"steps\":null}\n");
    EXPECT_EQ(common::Json(phpconf::ReadXdebug(Folder("8.3.9") + "/php.ini").value()),
              (common::Json{{"enabled", true}, {"mode", "debug"}, {"startWithRequest", "yes"}, {"port", 9003}}));
    EXPECT_EQ(Ini("8.3.9").find("intl"), std::string::npos) << "no other extension changes";

    Served moved = Call("PUT", "/api/php/8.4/xdebug", R"({"mode": "debug,develop"})");
    ASSERT_EQ(moved.status, 200) << moved.body;
    // 8.3.9 had Xdebug from the first request, so switching it on for 8.4.1 turns it off there and
    // the reply names that folder.
    EXPECT_EQ(moved.json()["disabledOn"], common::Json::array({"8.3.9"}));
    EXPECT_EQ(XdebugOn(), (std::vector<std::string>{"8.4.1"}));
    // The branch names the folder that has it on: nothing else is turned off.
    Served again = Call("PUT", "/api/php/8.4/xdebug", "{}");
    EXPECT_EQ(again.json()["disabledOn"], nullptr) << again.body;
    Served off = Call("PUT", "/api/php/8.4.1/xdebug", R"({"enabled": false})");
    EXPECT_EQ(off.body, "{\"disabledOn\":null,\"enabled\":false,\"installedVersion\":\"\",\"restarted\":false,\"steps\":null}\n");
    EXPECT_TRUE(XdebugOn().empty());

    // Switched on for both versions at once, over and over: one wins.
    for (int round = 0; round < 10; ++round) {
        {
            // A std::jthread joins in its destructor, so the inner braces make both switches
            // finish before the count below. One thread uses a folder name and the other a branch,
            // so both ways of naming a version compete.
            std::jthread first([&] { EXPECT_FALSE(applyXdebug(server, "8.3.9", {.Enabled = true}).error); });
            std::jthread second([&] { EXPECT_FALSE(applyXdebug(server, "8.4", {.Enabled = true}).error); });
        }
        // Either version may win. Two would mean that neither switch saw the other, and none that
        // each turned the other off.
        ASSERT_EQ(XdebugOn().size(), 1u) << "round " << round;
    }
}

// Xdebug's port is 1 to 65535 whenever it is switched on, through either
// route; nothing is written for a refused one.
TEST_F(PHPAPITest, XdebugPortsOutsideTheRangeAreRefused) {
    struct Case {
        std::string target, body;
        std::string error;  // "" passes
    };
    // The cases sit on both edges of the range: 0, -1 and 65536 are refused, 1 and 65535 pass.
    // Port 0 also passes with "enabled": false, as the port counts only when Xdebug is switched
    // on. A body without "enabled" on the xdebug route means on.
    const Case cases[] = {
        {"/api/php/8.3.9/xdebug", R"({"port": 0})", "Xdebug port 0 is out of range (1-65535)"},
        {"/api/php/8.3.9/xdebug", R"({"port": -1})", "Xdebug port -1 is out of range (1-65535)"},
        {"/api/php/8.3.9/xdebug", R"({"port": 65536})", "Xdebug port 65536 is out of range (1-65535)"},
        {"/api/php/8.3.9/settings", R"({"xdebug": {"enabled": true, "port": 0}})", "Xdebug port 0 is out of range (1-65535)"},
        {"/api/php/8.3.9/settings", R"({"extensions": {"xdebug": true}, "xdebug": {"port": 0}})",
         "Xdebug port 0 is out of range (1-65535)"},
        {"/api/php/8.3.9/xdebug", R"({"enabled": false, "port": 0})", ""},
        {"/api/php/8.3.9/xdebug", R"({"port": 1})", ""},
        {"/api/php/8.3.9/xdebug", R"({"port": 65535})", ""},
    };
    ASSERT_EQ(Call("GET", "/api/php/8.3.9/ini").status, 200);  // the php.ini exists before the first snapshot
    for (const Case& item : cases) {
        // Taken anew for each case, because the accepted ones do change the php.ini.
        const auto before = Snapshot();
        Served served = Call("PUT", item.target, item.body);
        SCOPED_TRACE(item.target + " " + item.body);
        if (item.error.empty()) {
            EXPECT_EQ(served.status, 200) << served.body;
            continue;
        }
        EXPECT_EQ(served.status, 500);
        EXPECT_EQ(served.body, common::DumpJson(common::Json{{"error", item.error}}) + "\n");
        EXPECT_EQ(Snapshot(), before);
    }
    // The value comes from the last case in the table, so a case added after it that sets another
    // port changes what is expected here.
    EXPECT_EQ(phpconf::ReadXdebug(Folder("8.3.9") + "/php.ini").value().Port, 65535);
}

// A restart that fails is reported beside the other keys, in ascending
// order as every ad-hoc reply. The pool "runs" as a stand-in process, so
// its restart fails for want of a PHP-FPM program.
TEST_F(PHPAPITest, RepliesWithARestartErrorKeepTheirKeyOrder) {
    struct Case {
        std::string target, body, pool;
        std::vector<std::string> keys;
    };
    // The pool is the name of the PID file under which the process is tracked. The defaults route
    // names no version, so its case tracks php-8.4.
    const Case cases[] = {
        {"/api/php/8.3.9/xdebug", R"({"enabled": false})", "php-8.3.9",
         {"disabledOn", "enabled", "error", "installedVersion", "restarted", "steps"}},
        {"/api/php/8.3.9/ini", R"({"content": "; mine\n"})", "php-8.3.9", {"error", "ok", "restarted"}},
        {"/api/php/defaults", R"({"defaults": {"memory_limit": "321M"}})", "php-8.4",
         {"changed", "defaults", "error", "restarted"}},
        {"/api/php/8.3.9/settings", R"({"values": {"memory_limit": "123M"}})", "php-8.3.9",
         {"disabledOn", "error", "installedVersion", "ok", "restarted", "steps"}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.target);
        // sleep lasts far longer than the request, so its PID file points at a live process while
        // the route looks for a running pool, and a restart is attempted.
        auto started = proc::Start("/bin/sleep", {"60"}, paths::PIDFile(server.ManifestPath, item.pool), "", false, {});
        ASSERT_TRUE(started) << started.error().Message();
        Served served = Call("PUT", item.target, item.body);
        (void)proc::KillTracked(paths::PIDFile(server.ManifestPath, item.pool));
        // Asserted only once the sleep process has been stopped: a failed ASSERT returns at once
        // and would leave it running. The status is 200 because the change itself was written;
        // only the restart failed.
        ASSERT_EQ(served.status, 200) << served.body;
        const common::Json reply = served.json();
        std::vector<std::string> keys;
        for (const auto& [key, value] : reply.items()) keys.push_back(key);
        EXPECT_EQ(keys, item.keys) << served.body;
        // A reply without "error" gives "" here, so the check fails instead of throwing.
        EXPECT_NE(reply.value("error", ""), "") << served.body;
    }
}

TEST_F(PHPAPITest, ALaterFailureNamesWhatWasApplied) {
    ASSERT_EQ(Call("GET", "/api/php/8.3.9/settings").status, 200);
    // The manifest cannot be locked, so the overrides cannot be stored.
    const std::string lock = paths::Runtime(server.ManifestPath) + "/manifest.lock";
    // A lock file may already exist from the requests before, and create_directories cannot make a
    // folder where a file stands.
    std::filesystem::remove(lock);
    // A folder at the lock's path cannot be opened as a lock file, and the child inside keeps a
    // plain remove from clearing it.
    std::filesystem::create_directories(lock + "/x");
    Served failed = Call("PUT", "/api/php/8.3.9/settings",
                         R"({"values": {"memory_limit": "1G"}, "extensions": {"intl": true, "xdebug": true}})");
    EXPECT_EQ(failed.status, 500);
    std::string error = failed.json()["error"].get<std::string>();
    // The message lists the steps that were done, in order. The overrides come after them and
    // failed, so memory_limit is not among them.
    EXPECT_TRUE(error.ends_with(" (already applied: extensions, Xdebug on)")) << error;
    // What was applied stays: the extension and the Xdebug switch are not rolled back when the
    // overrides cannot be stored.
    EXPECT_NE(Ini("8.3.9").find("\nextension = intl\n"), std::string::npos) << Ini("8.3.9");
    EXPECT_EQ(XdebugOn(), (std::vector<std::string>{"8.3.9"}));
}

TEST_F(PHPAPITest, RawIniRoundTripAndCap) {
    const std::string content = "; mine\nmemory_limit = 77M\n";
    Served written = Call("PUT", "/api/php/8.3/ini", common::Json{{"content", content}}.dump());
    EXPECT_EQ(written.body, "{\"ok\":true,\"restarted\":false}\n");
    // Written through the branch 8.3 and read through the folder 8.3.9; the text comes back
    // unchanged, with its comment line.
    EXPECT_EQ(Call("GET", "/api/php/8.3.9/ini").json()["content"], content);

    // A php.ini that cannot be read or replaced (a folder stands there).
    std::filesystem::create_directories(Folder("8.4.1") + "/php.ini/x");
    const std::string ini = Folder("8.4.1") + "/php.ini";
    Served unreadable = Call("GET", "/api/php/8.4.1/ini");
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_TRUE(unreadable.json()["error"].get<std::string>().starts_with("reading " + ini + ": ")) << unreadable.body;
    // The search starts at index 1 to skip the prefix checked above, so it finds a second
    // "reading" only if the error was wrapped twice.
    EXPECT_EQ(unreadable.json()["error"].get<std::string>().find("reading", 1), std::string::npos) << unreadable.body;
    Served unwritable = Call("PUT", "/api/php/8.4.1/ini", R"({"content": "x = 1\n"})");
    EXPECT_EQ(unwritable.status, 500);
    EXPECT_TRUE(unwritable.json()["error"].get<std::string>().starts_with("writing " + ini + ": ")) << unwritable.body;

    // The content alone is 1,048,576 bytes, and the JSON around it makes the request body larger
    // still.
    const std::string large(1 << 20, 'x');
    Served refused = Call("PUT", "/api/php/8.3.9/ini", common::Json{{"content", large}}.dump());
    EXPECT_EQ(refused.status, 413);
    // The refused body must not have truncated or replaced the file, so the content from the start
    // of the test is still there.
    EXPECT_EQ(Ini("8.3.9"), content);
}

}  // namespace
}  // namespace tamberlode::webui
