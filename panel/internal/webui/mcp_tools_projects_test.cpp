// The project tools on a manifest of their own, with the light sync replaced
// by a recorder (which hosts flag each change was applied with): argument
// checks, the merge of update_project, the questions of remove_project and of
// host names outside the local domains, and hostile values that must change
// nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools_testing.hpp"

namespace tamberlode::webui {
namespace {

using common::Json;
using common::testing::MakeFolder;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ErrorText;
using testing::ToolBench;

using testing::HostileValues;

// Each test drives the project tools through a ToolBench tied to a real Server, then compares the
// reply, the manifest on disk, the log lines, the questions asked and the recorded hosts flags.
// SetUp writes two projects and swaps the global mcpApply for a recorder, and TearDown puts the
// real one back. Refused calls are judged by comparing the whole manifest text with a copy taken
// earlier. Building a new bench resets its answers, questions and lines, while the manifest and
// the applied list carry on through the test.
class MCPProjectTools : public ::testing::Test {
protected:
    void SetUp() override {
        // Only shop gets a real folder under www/. blog's root, sites/blog, is never created, so
        // remove_project stops shop at its folder check but lets blog go on to the question.
        MakeFolder(home / "www/shop");
        WriteFile(manifest, R"(projects:
  shop:
    root: www/shop
    host: shop.test
    aliases: [old.test]
    php: "8.2"
    db: shop_db
  blog:
    root: sites/blog
    host: blog.test
    php: "8.2"
    preset: wordpress
    rules:
      wp-rocket: true
      uploads-proxy: https://live.example.com
      uploads-proxy-user: ann
      uploads-proxy-password: secret
)");
        server.ManifestPath = manifest;
        saved = mcpApply;
        // The recorder captures this, so it must not outlive the fixture. It reports success with
        // one step, which is the "steps" value a successful create_project returns.
        mcpApply = [this](Server&, manifest::Manifest&, bool hosts) {
            applied.push_back(hosts);
            return actionResult{{"light sync"}, ""};
        };
        // Built only now, after ManifestPath is set and the recorder is in place. A fresh bench
        // says yes to questions, so tests that need a refusal have to call Answer(false), NoHook
        // or Cancel first.
        bench.emplace(server);
    }
    void TearDown() override { mcpApply = saved; }
    // A manifest that can't be read counts as empty text, so one that vanished during a test shows
    // up as a difference from the earlier copy.
    std::string Manifest() { return common::ReadFile(manifest).value_or(""); }
    // Loads from disk every time, so it sees what was saved and not what a tool holds in memory.
    // The project is returned by value because the loaded manifest is a temporary. An unknown name
    // makes at() throw, which fails the test.
    manifest::Project Stored(const std::string& name) { return server.loadManifest()->projects.at(name); }

    // Must stay above manifest: members are initialized in declaration order, and the manifest
    // path is built from home.
    TempFolder home;
    std::string manifest = home / "config/tamberlode.yaml";
    Server server;
    std::optional<ToolBench> bench;
    std::vector<bool> applied;
    decltype(mcpApply) saved;
};

TEST_F(MCPProjectTools, CreateChecksItsArgumentsFirst) {
    const std::string before = Manifest();
    struct Case {
        Json args;
        std::string error;
    };
    // Shared by the roots that start with a slash or a backslash. Relative roots that climb out,
    // or that resolve to the home itself, get the other message: "a/../.." comes down to ".." and
    // "." is the home folder.
    const std::string kRelative = "must be relative to the Tamberlode folder, like www/mysite";
    // Errors quote the value as it was passed, spaces included, and escape it, so a single
    // backslash is shown as two. " Blog " fails for its capital letter and not for its spaces,
    // since " blog2 " is accepted in the next test.
    const Case cases[] = {
        {{{"name", " Blog "}}, "invalid project name \" Blog \" \u2014 use lowercase letters, digits, - and _, starting with a letter or digit"},
        {{{"name", "SHOP"}}, "invalid project name \"SHOP\" \u2014 use lowercase letters, digits, - and _, starting with a letter or digit"},
        {{{"name", "-x"}}, "invalid project name \"-x\" \u2014 use lowercase letters, digits, - and _, starting with a letter or digit"},
        {{{"name", "shop"}}, "a project named \"shop\" already exists \u2014 use update_project to change it, or get_project to see it"},
        {{{"name", "n"}, {"preset", "symfony"}}, "unknown preset \"symfony\" \u2014 use wordpress, laravel or plain"},
        {{{"name", "n"}, {"node", "22.11.0.1"}}, "invalid Node.js version \"22.11.0.1\" \u2014 expected a version number like \"22\" or \"3.13\", or omit it for the newest installed"},
        {{{"name", "n"}, {"node", "v22"}}, "invalid Node.js version \"v22\" \u2014 expected a version number like \"22\" or \"3.13\", or omit it for the newest installed"},
        {{{"name", "n"}, {"db", "wp-1"}}, "invalid database name \"wp-1\" \u2014 use only letters, digits and underscore"},
        {{{"name", "n"}, {"root", "/etc"}}, "root \"/etc\" " + kRelative},
        {{{"name", "n"}, {"root", "\\x"}}, "root \"\\\\x\" " + kRelative},
        {{{"name", "n"}, {"root", "../x"}}, "root \"../x\" must be a folder inside the Tamberlode folder, like www/mysite"},
        {{{"name", "n"}, {"root", "a/../.."}}, "root \"a/../..\" must be a folder inside the Tamberlode folder, like www/mysite"},
        {{{"name", "n"}, {"root", "."}}, "root \".\" must be a folder inside the Tamberlode folder, like www/mysite"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorText(bench->Call("create_project", c.args)), c.error) << c.args.dump();
    // The home's own folders are refused by the rule every caller shares.
    for (std::string root : {"config", "runtime/x", "ssl", "logs/../data", "bin/www"}) {
        auto refused = bench->Call("create_project", Json{{"name", "n"}, {"root", root}});
        EXPECT_THAT(ErrorText(refused), HasSubstr("is not allowed")) << root;
        EXPECT_THAT(ErrorText(refused), HasSubstr(" \u2014 nothing was changed; fix that value and call create_project again"));
    }
    // Checked once after all the refusals: the file has the same text, no sync ran and nothing was
    // logged.
    EXPECT_EQ(Manifest(), before);
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(bench->lines.empty());
    // Presets are trimmed and matched without regard to case. "plain" and "none" both turn into
    // the empty string, which is how a project without a preset is stored.
    EXPECT_EQ(mcpPreset(" PLAIN ").value(), "");
    EXPECT_EQ(mcpPreset("None").value(), "");
    EXPECT_EQ(mcpPreset("Wordpress").value(), "wordpress");
    EXPECT_EQ(mcpCheckRoot("www//site/./").value(), "www/site");
}

TEST_F(MCPProjectTools, CreateAppliesWithTheHostsStepAndNotesAnEmptyFolder) {
    // With no root given the folder becomes www/ plus the trimmed name, here www/blog2. An empty
    // python is accepted and doesn't count as an invalid version.
    auto created = bench->Call("create_project", Json{{"name", " blog2 "}, {"preset", "Wordpress"}, {"python", ""}});
    ASSERT_TRUE(created) << ErrorText(created);
    EXPECT_EQ((*created)["project"]["name"], "blog2");
    EXPECT_EQ((*created)["project"]["preset"], "wordpress");
    EXPECT_EQ((*created)["steps"], Json::array({"light sync"}));
    EXPECT_EQ((*created)["notes"], Json::array({"The folder is empty: put the site's files in " + home / "www/blog2" + "."}));
    EXPECT_TRUE(common::IsDir(home / "www/blog2"));
    EXPECT_EQ(applied, std::vector<bool>{true});
    EXPECT_EQ(bench->lines, std::vector<std::string>{"Created project blog2"});
    EXPECT_TRUE(bench->questions.empty());
}

TEST_F(MCPProjectTools, AFolderThatCannotBeMadeIsNotNothingChanged) {
    // A regular file stands where a parent folder is needed. The root "www/file/odd" passes every
    // text check, and the failure comes only when the folder is made, which is after the manifest
    // was saved.
    WriteFile(home / "www/file", "x");
    auto made = bench->Call("create_project", Json{{"name", "odd"}, {"root", "www/file/odd"}});
    EXPECT_THAT(ErrorText(made), StartsWith("project \"odd\" was saved, but creating its folder failed: "));
    EXPECT_THAT(ErrorText(made), Not(HasSubstr("nothing was changed")));
    EXPECT_TRUE(server.loadManifest()->projects.contains("odd"));
    // The project was stored, so the log still gets a line, worded differently from that of a full
    // success.
    EXPECT_EQ(bench->lines, std::vector<std::string>{"Created project odd, but its folder could not be made"});
}

TEST_F(MCPProjectTools, HostsOutsideTheLocalDomainsAreAskedAbout) {
    const std::string before = Manifest();
    Json args{{"name", "real"}, {"host", "Example.COM"}, {"aliases", {"www.example.com", "x.localhost", "WWW.example.com"}}};
    bench->Answer(false);
    EXPECT_EQ(ErrorText(bench->Call("create_project", args)), kUserDeclined);
    // With nobody to ask, the answer counts as no, so outside names can't get in unseen.
    bench->NoHook();
    EXPECT_EQ(ErrorText(bench->Call("create_project", args)), kUserDeclined);
    bench.emplace(server);
    bench->Cancel(true);
    EXPECT_EQ(ErrorText(bench->Call("create_project", args)), kUserDeclined);
    EXPECT_EQ(Manifest(), before);
    // The count covers only the newest bench: the cancelled call did show its question, yet still
    // ended as declined.
    ASSERT_EQ(bench->questions.size(), 1u);
    EXPECT_EQ(bench->questions[0].title, "Serve real under other domains?");
    EXPECT_THAT(bench->questions[0].message, HasSubstr(":\n\n  example.com\n  www.example.com\n\nThey get an entry"));

    bench.emplace(server);
    ASSERT_TRUE(bench->Call("create_project", args));
    EXPECT_EQ(Stored("real").host, "example.com");
    // update: only new outside names are asked about; an existing one is not.
    bench->Clear();
    ASSERT_TRUE(bench->Call("update_project", Json{{"name", "real"}, {"aliases", {"www.example.com"}}}));
    EXPECT_TRUE(bench->questions.empty());
    bench->Answer(false);
    // bank.example is new to shop and outside the local domains, so it is asked about, and the no
    // leaves the stored alias list as it was.
    EXPECT_EQ(ErrorText(bench->Call("update_project", Json{{"name", "shop"}, {"aliases", {"bank.example"}}})), kUserDeclined);
    EXPECT_EQ(Stored("shop").aliases, std::vector<std::string>{"old.test"});
    // The last label has to match as a whole: "atest" merely ends in the letters and "test.com"
    // has them in the wrong place. Case and one trailing dot are ignored.
    EXPECT_TRUE(localHostName("a.test") && localHostName("LOCALHOST") && localHostName("x.localhost.") &&
                !localHostName("test.com") && !localHostName("atest"));
}

TEST_F(MCPProjectTools, UpdateMergesOnlyWhatIsPassed) {
    // Only php: saved, applied without the hosts step.
    auto updated = bench->Call("update_project", Json{{"name", "shop"}, {"php", " 8.2 "}, {"node", nullptr}});
    ASSERT_TRUE(updated) << ErrorText(updated);
    // Alias order changed: hosts step; host case only: none.
    ASSERT_TRUE(bench->Call("update_project", Json{{"name", "shop"}, {"aliases", {"new.test", "old.test"}}}));
    // SHOP.test is the stored host in other letters, so no name changes and the hosts flag stays
    // false.
    ASSERT_TRUE(bench->Call("update_project", Json{{"name", "shop"}, {"host", "SHOP.test"}}));
    EXPECT_EQ(applied, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(Stored("shop").db, "shop_db");
    EXPECT_EQ(bench->lines.size(), 3u);
    EXPECT_EQ(bench->lines[0], "Updated project shop");

    // Taken after the three successful updates, so the refusals below are measured against their
    // result and not against the manifest from SetUp.
    const std::string before = Manifest();
    const std::string kTail = " \u2014 nothing was changed; fix that value and call update_project again";
    const std::string kLogin =
        "this project's uploads proxy has a login stored, so its URL can only be changed or turned off in the "
        "Tamberlode panel (Projects \u203a Edit), where the login goes with it \u2014 ask the user to do it there";
    const std::string kRules =
        "the WordPress rules (wpRocket, imagifyWebP, uploadsProxy) only work with preset wordpress \u2014 turn them off "
        "in the same call (false / \"\") to change the preset";
    struct Case {
        Json args;
        std::string error;
    };
    // The rules are checked on the merged project, not just on the arguments: blog can't move to
    // laravel because its stored wp-rocket and uploads-proxy still count. Turning all three off in
    // the same call gets past that check but meets the stored login. Names are looked up exactly,
    // so "Shop" is unknown, and that error carries no tail.
    const Case cases[] = {
        {{{"name", "shop"}, {"host", "  "}}, "host can't be empty \u2014 omit it to keep the current one" + kTail},
        {{{"name", "shop"}, {"php", ""}}, "php can't be empty \u2014 omit it to keep the current version" + kTail},
        {{{"name", "shop"}, {"wpRocket", true}}, kRules + kTail},
        {{{"name", "blog"}, {"preset", "laravel"}}, kRules + kTail},
        {{{"name", "blog"}, {"preset", "laravel"}, {"wpRocket", false}, {"imagifyWebP", false}, {"uploadsProxy", ""}},
         kLogin + kTail},
        {{{"name", "Shop"}, {"php", "8.3"}}, "no project named \"Shop\" \u2014 list_projects shows them all"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorText(bench->Call("update_project", c.args)), c.error) << c.args.dump();
    EXPECT_EQ(Manifest(), before);
    // The stored address but for one trailing slash passes even with a login.
    ASSERT_TRUE(bench->Call("update_project", Json{{"name", "blog"}, {"uploadsProxy", "https://live.example.com/"}}));
    EXPECT_EQ(Stored("blog").rules.uploads_proxy_user, "ann");
}

TEST_F(MCPProjectTools, RemovalIsGuardedAndAsked) {
    const std::string before = Manifest();
    // shop's folder is in www/: the next sync would add it back.
    EXPECT_THAT(ErrorText(bench->Call("remove_project", Json{{"name", "shop"}})),
                StartsWith("can't remove \"shop\" while its folder " + home / "www/shop" + " is still in www/"));
    EXPECT_TRUE(bench->questions.empty());
    bench->Answer(false);
    EXPECT_EQ(ErrorText(bench->Call("remove_project", Json{{"name", "blog"}})), kUserDeclined);
    // No second question is recorded here, which is why the count below is still one.
    bench->NoHook();
    EXPECT_EQ(ErrorText(bench->Call("remove_project", Json{{"name", "blog"}})), kUserDeclined);
    EXPECT_EQ(Manifest(), before);
    ASSERT_EQ(bench->questions.size(), 1u);
    EXPECT_EQ(bench->questions[0].title, "Remove project blog?");
    EXPECT_EQ(bench->questions[0].message,
              "An AI agent wants to remove the project \"blog\" (blog.test) from Tamberlode, so it is no longer "
              "served.\n\nIts files in " + home / "sites/blog" + " and its database are not deleted.");
    EXPECT_TRUE(bench->lines.empty());
    // Cancelled while the question is shown: a later yes counts for nothing.
    bench.emplace(server);
    bench->Cancel(true);
    EXPECT_EQ(ErrorText(bench->Call("remove_project", Json{{"name", "blog"}})), kUserDeclined);
    EXPECT_EQ(bench->questions.size(), 1u);
    EXPECT_TRUE(bench->lines.empty());
    EXPECT_EQ(Manifest(), before);

    bench.emplace(server);
    common::testing::MakeFolder(home / "moved");
    // Moving the folder out of www/ is what lets the removal through. The rename is asserted
    // because, if it failed, the folder check would refuse the call and hide the real cause.
    ASSERT_EQ(::rename((home / "www/shop").c_str(), (home / "moved/shop").c_str()), 0);
    auto removed = bench->Call("remove_project", Json{{"name", "shop"}});
    ASSERT_TRUE(removed) << ErrorText(removed);
    EXPECT_EQ((*removed)["removed"], "shop");
    // The second note appears because shop has a database recorded. Removal only names it and
    // leaves dropping it to a separate tool.
    EXPECT_EQ((*removed)["notes"], Json::array({"Its files and database were left in place.",
                                                "Database shop_db still exists; drop_database removes it if it's no longer needed."}));
    EXPECT_EQ(bench->lines, std::vector<std::string>{"Removed project shop"});
    EXPECT_FALSE(server.loadManifest()->projects.contains("shop"));
}

TEST_F(MCPProjectTools, DatabaseNamesAreOnlyRecorded) {
    auto linked = bench->Call("set_project_db", Json{{"name", "blog"}, {"db", " wp_1 "}});
    ASSERT_TRUE(linked) << ErrorText(linked);
    EXPECT_EQ(*linked, Json::parse(R"({"name":"blog","db":"wp_1"})"));  // MariaDB is down: no note
    EXPECT_EQ(ErrorText(bench->Call("set_project_db", Json{{"name", "blog"}, {"db", "wp-1"}})),
              "invalid database name \"wp-1\" \u2014 use only letters, digits and underscore");
    // An empty name is the way to unlink and is not treated as an invalid one. The refused "wp-1"
    // in between leaves no log line, so only two are expected.
    ASSERT_TRUE(bench->Call("set_project_db", Json{{"name", "blog"}, {"db", ""}}));
    EXPECT_EQ(Stored("blog").db, "");
    EXPECT_EQ(bench->lines, (std::vector<std::string>{"Linked database wp_1 to blog", "Unlinked the database from blog"}));
    // Recording a database name changes the manifest alone and runs no sync, with or without the
    // hosts step.
    EXPECT_TRUE(applied.empty());
}

TEST_F(MCPProjectTools, HostileValuesChangeNothingOrStayInside) {
    const std::string before = Manifest();
    for (const auto& value : HostileValues()) {
        std::vector<std::pair<std::string, Json>> calls = {
            {"create_project", Json{{"name", value}}},
            {"create_project", Json{{"name", "h"}, {"root", value}}},
            {"create_project", Json{{"name", "h"}, {"db", value}}},
            {"create_project", Json{{"name", "h"}, {"host", value}}},
            {"update_project", Json{{"name", "shop"}, {"host", value}}},
            {"update_project", Json{{"name", "shop"}, {"aliases", {value}}}},
            {"update_project", Json{{"name", "shop"}, {"php", value}}},
            {"update_project", Json{{"name", value}, {"php", "8.2"}}},
            {"set_project_db", Json{{"name", "shop"}, {"db", value}}},
            {"remove_project", Json{{"name", value}}},
        };
        // Each value goes into one argument at a time. Every call has to start from the same
        // manifest, so whatever a call saved is put back before the next one.
        for (const auto& [tool, args] : calls) {
            auto result = bench->Call(tool, args);
            if (!result) {
                // A root whose folder cannot be made (too long a name) is saved
                // and said so; anything else leaves the manifest as it was.
                if (ErrorText(result).find("was saved, but creating its folder failed") != std::string::npos) {
                    ASSERT_TRUE(common::WriteFileAtomic(manifest, before));
                    continue;
                }
                EXPECT_EQ(Manifest(), before) << tool << " " << args.dump();
                continue;
            }
            // Taken: a plain value, stored as such; a root stays in the home.
            auto loaded = server.loadManifest();
            // The saved file has to load again, which shows that an accepted value didn't break
            // the manifest's own syntax.
            ASSERT_TRUE(loaded) << tool << " " << args.dump();
            for (const auto& [name, project] : loaded->projects) {
                // The path is cleaned first so that ".." parts can't hide behind a matching start.
                // The slash added to the prefix keeps out neighbours: with a home of /tmp/a, the
                // folder /tmp/ab would otherwise pass.
                std::string folder = common::path::Clean(projectRoot(*loaded, project));
                EXPECT_TRUE(folder.starts_with(home.path() + "/")) << tool << " " << args.dump() << " " << folder;
                for (const auto& text : {project.root, project.host, project.php, project.db}) {
                    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be
                    // negative there and wrongly count as a control character below 0x20.
                    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
                        << tool << " " << args.dump();
                }
            }
            ASSERT_TRUE(common::WriteFileAtomic(manifest, before));
        }
    }
    // Restoring the manifest doesn't undo folders made on disk, so these two paths are checked
    // after all the calls have run.
    EXPECT_FALSE(common::Exists(home / "x"));
    EXPECT_FALSE(common::Exists(home / "www/x"));
}

}  // namespace
}  // namespace tamberlode::webui
