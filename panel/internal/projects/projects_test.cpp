/*
 * Runs the project functions on real folders, links and manifest files in temporary homes, so the
 * results on disk are checked along with the caller's copy. The fixture writes a manifest with one
 * project and points the PHP lookup at a folder of its own, which keeps the expected versions
 * independent of the machine. Refusals are compared by their full text, mostly together with the
 * file before and after. Roots behind links are put both to CheckRoot and to a RootChecker, which
 * must agree. Writers that get in each other's way are played once with stale copies and once with
 * two processes.
 */
#include "projects/projects.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "manifest/test_support.hpp"

namespace tamberlode::projects {
namespace {

using common::testing::MakeFolder;
using common::testing::MakeLink;
using common::testing::ScopedEnv;
using manifest::Manifest;
using manifest::Project;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace path = common::path;

// Reads one JSON object per line, each with a name for the failure output and the value to try.
// Lines that do not parse are left out.
std::vector<std::pair<std::string, std::string>> HostileValues() {
    std::vector<std::pair<std::string, std::string>> values;
    auto text = common::ReadFile(TL_SOURCE_DIR "/panel/internal/projects/testdata/hostile-values.jsonl");
    // An ASSERT cannot be used in a function that returns a value. When the file is missing the
    // test fails here and goes on with an empty list.
    EXPECT_TRUE(text);
    for (const std::string& line : common::SplitLines(text.value_or(""))) {
        auto row = common::ParseJson(line);
        if (row) values.emplace_back((*row)["name"], (*row)["value"]);
    }
    return values;
}

// A home with a manifest holding one project, shop, and a PHP folder with the
// versions given installed.
class ProjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings line is there for more than the default version: later tests look for it in
        // the file to see that saving a project keeps the rest of the manifest.
        home_.Write("projects:\n  shop: {root: www/shop, host: shop.test, php: \"8.3\"}   # the shop\n"
                    "settings: {defaultPHP: \"8.2\"}\n");
        // The setting asks for 8.2, but only 8.2.5 is installed. That is no exact match, so new
        // projects in these tests get 8.3.
        Install({"8.3", "8.2.5"});
    }
    void Install(const std::vector<std::string>& versions) {
        for (const std::string& version : versions) MakeFolder(path::Join(php_root_.path(), version));
    }
    // Reads the file anew on each call, so comparing with its result shows what was saved and not
    // what the caller holds.
    Manifest LoadManifest() {
        auto loaded = manifest::Load(home_.Manifest());
        EXPECT_TRUE(loaded) << loaded.error().Message();
        return loaded.value_or(Manifest{});
    }
    std::string Home() const { return home_.Home(); }

    manifest::testing::TempHome home_;
    common::testing::TempFolder php_root_;
    // Must stay below php_root_, whose path it reads: members are initialised in the order they
    // are declared.
    ScopedEnv php_root_env_{"TAMBERLODE_PHP_ROOT", php_root_.path()};
};

// Covers both results of AddProject: true when it made the folder, false when the folder was there
// already.
TEST_F(ProjectsTest, AddFillsDefaultsAndMakesTheFolder) {
    Manifest manifest = LoadManifest();
    auto created = AddProject(manifest, "blog", Spec{});
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_TRUE(*created);
    EXPECT_TRUE(common::IsDir(path::Join(Home(), "www/blog")));
    Project want{.root = "www/blog", .host = "blog.test", .php = "8.3"};  // 8.2 is only a branch of 8.2.5
    // The caller's manifest and the file are compared separately, since a success has to update
    // both.
    EXPECT_EQ(manifest.projects.at("blog"), want);
    EXPECT_EQ(LoadManifest().projects.at("blog"), want);
    EXPECT_THAT(home_.Read(), HasSubstr("defaultPHP"));

    // The host differs from the first one, so the name is the only thing that can clash.
    auto again = AddProject(manifest, "blog", Spec{.host = "other.test"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), R"(project "blog" already exists)");

    // A folder that already exists is not created; the spec's fields are kept.
    MakeFolder(path::Join(Home(), "sites/docs"));
    // The two aliases are spellings of one host and end as a single entry, while the main host
    // keeps its capitals. PHP 8.4.1 is not installed here and is still accepted as given.
    auto docs = AddProject(manifest, "docs",
                           Spec{.root = "sites/docs", .host = "Docs.Test", .aliases = {" WWW.Docs.Test/ ", "www.docs.test."},
                                .php = "8.4.1", .node = "22", .python = "3.12"});
    ASSERT_TRUE(docs) << docs.error().Message();
    EXPECT_FALSE(*docs);
    EXPECT_EQ(LoadManifest().projects.at("docs"),
              (Project{.root = "sites/docs", .host = "Docs.Test", .aliases = {"www.docs.test"}, .php = "8.4.1",
                       .node = "22", .python = "3.12"}));
}

TEST_F(ProjectsTest, NewProjectsTakeTheDefaultPHPWhenInstalled) {
    struct Case {
        std::vector<std::string> installed;
        std::string setting;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{"8.3", "8.2"}, "8.2", "8.2"},
        {{"8.3", "8.2"}, "8.1", "8.3"},
        {{"8.3", "8.2"}, "", "8.3"},
        {{}, "8.2", "8.4"},
    };
    for (const Case& c : cases) {
        common::testing::TempFolder root;
        // Takes the place of the fixture's PHP folder for this round, so only the versions of this
        // case count as installed.
        ScopedEnv env("TAMBERLODE_PHP_ROOT", root.path());
        for (const std::string& version : c.installed) MakeFolder(root / version);
        manifest::testing::TempHome home;
        home.Write("settings: {defaultPHP: \"" + c.setting + "\"}\n");
        auto manifest = manifest::Load(home.Manifest());
        ASSERT_TRUE(manifest);
        EXPECT_EQ(DefaultPHPForNewProjects(*manifest), c.want) << c.setting;
        ASSERT_TRUE(AddProject(*manifest, "p", Spec{}));
        EXPECT_EQ(manifest->projects.at("p").php, c.want);
        // DefaultPHPVersion does not look at the setting: in the first case it gives 8.3 where a
        // new project gets 8.2. The versions of a case are listed newest first, so the front one
        // is expected.
        EXPECT_EQ(DefaultPHPVersion(), c.installed.empty() ? "8.4" : c.installed.front());
    }
}

// First a table of inputs with the exact message for each, then a file of hostile values tried in
// each text field and as the project's name.
TEST_F(ProjectsTest, BadInputIsRefusedAndNothingChanges) {
    struct Case {
        std::string name;
        Spec spec;
        std::string message;
    };
    // The cases also pin down which check speaks. "my blog" passes as a name and fails through the
    // host made from it, "my blog.test". The messages about Node.js and Python carry no project
    // name, because those checks are given the pin alone. An alias is quoted in lower case, since
    // it was normalised before it was validated.
    const std::vector<Case> cases = {
        {"shop", {}, R"(project "shop" already exists)"},
        {"../x", {.host = "x.test"}, R"(project "../x": invalid name (no "/", "\", ".." or control characters))"},
        {"a/b", {.host = "ab.test"}, R"(project "a/b": invalid name (no "/", "\", ".." or control characters))"},
        {"..", {.host = "dots.test"}, R"(project "..": invalid name (no "/", "\", ".." or control characters))"},
        {std::string("a\0b", 3), {.host = "ab.test"},
         R"(project "a\x00b": invalid name (no "/", "\", ".." or control characters))"},
        {"a\nb", {.host = "ab.test"}, R"(project "a\nb": invalid name (no "/", "\", ".." or control characters))"},
        {"my blog", {}, R"(project "my blog": invalid host "my blog.test")"},
        {"p", {.host = "p.test\n}"}, R"(project "p": invalid host "p.test\n}")"},
        {"p", {.host = "{env.HOME}"}, R"(project "p": invalid host "{env.HOME}")"},
        {"p", {.host = "LOCALHOST"}, R"(project "p": host "LOCALHOST" is reserved by Tamberlode)"},
        {"p", {.aliases = {"HTTPS://p2.test"}}, R"(project "p": invalid alias "https://p2.test")"},
        {"p", {.aliases = {"a\nb.test"}}, R"(project "p": invalid alias "a\nb.test")"},
        {"p", {.aliases = {"shop.test"}}, R"(host "shop.test" used by both "p" and "shop")"},
        {"p", {.root = "../x"}, R"(project "p": root "../x" must name a folder inside the home)"},
        {"p", {.root = "www/../../x"}, R"(project "p": root "www/../../x" must name a folder inside the home)"},
        {"p", {.root = "./"}, R"(project "p": root "./" must name a folder inside the home)"},
        {"p", {.root = "www/p\n"}, R"(project "p": invalid root "www/p\n")"},
        {"p", {.root = std::string("/tmp/x\0y", 8)}, R"(project "p": invalid root "/tmp/x\x00y")"},
        {"p", {.php = "8.4\nx"}, R"(project "p": invalid php version "8.4\nx" (expected a branch like "8.4" or exact version like "8.4.2"))"},
        {"p", {.node = "22.x"}, R"(invalid Node.js version "22.x" (expected a major like "22" or an exact version like "22.11.0"))"},
        {"p", {.node = "../../bin"}, R"(invalid Node.js version "../../bin" (expected a major like "22" or an exact version like "22.11.0"))"},
        {"p", {.node = "22.11.0.1"}, R"(invalid Node.js version "22.11.0.1" (expected a major like "22" or an exact version like "22.11.0"))"},
        {"p", {.python = "../../../usr"}, R"(invalid Python version "../../../usr" (expected a version like "3.12"))"},
        {"p", {.python = "3.12\n"}, R"(invalid Python version "3.12\n" (expected a version like "3.12"))"},
        {"p", {.db = "x;drop"}, R"(project "p": invalid db name "x;drop" (letters, digits, underscore only))"},
    };
    // One copy serves all the cases, so a refused project left behind in it by one of them would
    // show in the next.
    Manifest manifest = LoadManifest();
    const std::string before = home_.Read();
    for (const Case& c : cases) {
        SCOPED_TRACE(common::Quote(c.name) + " " + c.message);
        auto added = AddProject(manifest, c.name, c.spec);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().Message(), c.message);
        // The file is compared as text, so even a rewrite with the same projects in another layout
        // would be noticed.
        EXPECT_EQ(home_.Read(), before);
        EXPECT_EQ(manifest.projects.size(), 1u);
    }
    // The name "../x" has the default root "www/../x", which is the folder x of the home. It must
    // not have been made.
    EXPECT_FALSE(common::Exists(path::Join(Home(), "x")));

    // Every hostile value in every field: refused with the file as it was, or
    // stored so that the manifest reads back the same project.
    for (const auto& [label, value] : HostileValues()) {
        // Each value goes into one field at a time with the others left to their defaults, so a
        // refusal can only come from that field.
        const std::vector<std::pair<std::string, Spec>> specs = {
            {"host", {.host = value}},   {"alias", {.aliases = {value}}}, {"root", {.root = value}},
            {"node", {.node = value}},   {"python", {.python = value}},   {"db", {.db = value}},
            {"php", {.php = value}},     {"preset", {.preset = value}},
        };
        for (const auto& [field, spec] : specs) {
            SCOPED_TRACE(field + " " + label);
            Manifest copy = LoadManifest();
            const std::string stored = home_.Read();
            auto added = AddProject(copy, "p", spec);
            // A failure to make the folder comes after the save, so that case belongs with the
            // stored ones and is checked below.
            if (!added && !added.error().Message().starts_with("creating project root: ")) {
                EXPECT_EQ(home_.Read(), stored);
                continue;
            }
            EXPECT_EQ(LoadManifest().projects.at("p"), copy.projects.at("p"));
            // Frees the name p and its host; without this the next value would be refused as a
            // duplicate and prove nothing.
            ASSERT_TRUE(RemoveProject(copy, "p"));
        }
        // As a name with a host of its own.
        Manifest copy = LoadManifest();
        const std::string stored = home_.Read();
        // The host is given because the default one is built from the name, and would often be
        // refused before the name itself had been put to the test.
        auto added = AddProject(copy, value, Spec{.host = "named.test"});
        if (added || added.error().Message().starts_with("creating project root: ")) {
            // A name too long for a folder is saved all the same; the folder is what failed.
            EXPECT_EQ(bool(added), common::IsDir(path::Join(Home(), "www", value))) << label;
            EXPECT_EQ(path::Dir(path::Join("www", value)), "www") << label;
            ASSERT_TRUE(RemoveProject(copy, value));
        } else {
            EXPECT_EQ(home_.Read(), stored) << label;
        }
    }
}

// The refusal CheckRoot gives for root, with the path it resolves to when
// that differs from the text.
std::string Refusal(std::string_view root, std::string_view resolved = {}) {
    // The sentence is written out again here instead of being taken from the code, so a change of
    // its wording makes the tests fail.
    return fmt::format("root {} is not allowed{}: a project's root may not be /, the home or a folder that holds it, "
                       "or lie inside the home's config, runtime, ssl, data, bin or logs folder",
                       common::Quote(root), resolved.empty() ? "" : fmt::format(" (it resolves to {})", resolved));
}

// Each link below stands for one way in which the text of a root and the place it leads to can
// differ. The refusal must come from the place as well as from the text.
TEST(CheckRoot, KeepsProjectsOutOfTheHomesOwnFiles) {
    common::testing::TempFolder outside;
    common::testing::TempFolder parent;
    // The home has no folder yet; making the folders below creates it along the way.
    const std::string home = parent / "home";
    for (std::string folder : {"config", "runtime", "ssl", "logs", "bin/php", "www/shop", "config/sub"}) {
        MakeFolder(path::Join(home, folder));
    }
    MakeFolder(outside / "store/mysql");
    MakeFolder(outside / "a/b");
    MakeLink(path::Join(home, "data"), outside / "store");          // the data folder lives elsewhere
    MakeLink(path::Join(home, "www/keys"), "../ssl");                 // a link into ssl
    MakeLink(path::Join(home, "www/later"), "../ssl/new");            // points nowhere yet
    MakeLink(path::Join(home, "www/up"), "..");                       // the home itself
    MakeLink(path::Join(home, "www/conf"), "../config/sub");          // ".." after it reads config
    MakeLink(path::Join(home, "www/far"), outside / "a/b");           // ".." after it leaves the home
    // A link to itself, which can only end by the limit on links.
    MakeLink(path::Join(home, "www/loop"), "loop");
    MakeLink(outside / "via", home);                                  // the home under another name
    MakeLink(outside / "stores", outside / "store");

    struct Case {
        std::string root;
        std::string resolved;  // shown in the refusal; empty: the text itself
    };
    // The second column is the place shown in the refusal. It is empty where the cleaned root
    // already is that place, as for "ssl/" or "www/../ssl", because no note is added then.
    const std::vector<Case> refused = {
        {"ssl", ""},
        {"ssl/", ""},
        {"www/../ssl", ""},
        {"ssl/new/site", ""},  // not there yet
        {"config", ""},
        {"data/mysql", outside / "store/mysql"},
        {"logs", ""},
        {"runtime", ""},
        {"bin/php", ""},
        {home, ""},
        {home + "/", ""},
        {parent.path(), ""},
        {"/", ""},
        {"www/keys", home + "/ssl"},
        {"www/keys/ca.key", home + "/ssl/ca.key"},
        {"www/later", home + "/ssl/new"},
        {"www/up", home},
        {"www/conf/../x", home + "/config/x"},      // as the file system reads it
        {"www/far/../../ssl", ""},                  // as the web server is given it
        {outside / "via/ssl", home + "/ssl"},
        {outside / "stores/mysql", outside / "store/mysql"},
        {outside / "store", ""},
    };
    // Near misses that must pass. "ssl2" only shares its first letters with ssl, and "www/ssl" has
    // the name but not the place. "../shared/shop" lies outside the home, which CheckRoot allows;
    // refusing such a relative root is the task of validateRoot.
    const std::vector<std::string> allowed = {"www/shop", "www",          "www/new/site", "sites/a",
                                              "ssl2",     "configs/x",    "www/ssl",      "../shared/shop",
                                              "www/far",  outside.path(), outside / "a/b/c"};
    // One checker for every root, each asked twice, answers as a fresh check
    // of each: what it keeps of one root's walk never leaks into another's.
    RootChecker checker(home);
    // In the first pass the checker walks the paths, in the second it answers from what it kept,
    // and both must give the same text.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : refused) {
            for (auto checked : {CheckRoot(home, c.root), checker.Check(c.root)}) {
                ASSERT_FALSE(checked) << c.root;
                EXPECT_EQ(checked.error().Message(), Refusal(c.root, c.resolved));
            }
        }
        // Kept apart from the table because its note gives a reason where the others give a path.
        for (auto loop : {CheckRoot(home, "www/loop"), checker.Check("www/loop")}) {
            ASSERT_FALSE(loop);
            EXPECT_THAT(loop.error().Message(), HasSubstr(" (it cannot be resolved: too many symbolic links): "));
        }
        for (const std::string& root : allowed) {
            EXPECT_TRUE(CheckRoot(home, root)) << root << ": " << CheckRoot(home, root).error().Message();
            EXPECT_TRUE(checker.Check(root)) << root << ": " << checker.Check(root).error().Message();
        }
    }
}

// The home reached through links: the walk of a root below it goes on from
// where the home's own walk ended, with the links of the home counted.
TEST(CheckRoot, RootsBelowAHomeReachedThroughLinks) {
    common::testing::TempFolder parent;
    MakeFolder(parent / "real/home/ssl");
    MakeFolder(parent / "real/home/www/shop");
    // This ssl folder lies beside the home, not in it, so a root that leads there is allowed in
    // spite of its name.
    MakeFolder(parent / "real/ssl");
    MakeLink(parent / "via", "real");
    MakeLink(parent / "real/home/www/keys", "../ssl");
    MakeLink(parent / "real/home/www/out", "../../ssl");  // the ssl folder beside the home: allowed
    // The home is given through the link via, so its real place is real/home. The refusals below
    // name that place.
    const std::string home = parent / "via/home";
    RootChecker checker(home);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_TRUE(checker.Check("www/shop"));
        EXPECT_TRUE(checker.Check("www/out"));
        // Starts with the text of the home but leaves it again. Both readings end at the ssl
        // folder beside the home: the link is passed first, and ".." then goes up from real/home
        // to real.
        EXPECT_TRUE(checker.Check(home + "/../ssl"));
        auto keys = checker.Check("www/keys");
        ASSERT_FALSE(keys);
        EXPECT_EQ(keys.error().Message(), Refusal("www/keys", parent / "real/home/ssl"));
        // An absolute root written with the link in it also goes on from the home's walk, and the
        // refusal shows the file's real path.
        auto given = checker.Check(home + "/www/keys/ca.key");
        ASSERT_FALSE(given);
        EXPECT_EQ(given.error().Message(), Refusal(home + "/www/keys/ca.key", parent / "real/home/ssl/ca.key"));
    }

    // A chain of links in the home's path uses up the same allowance of
    // links as a walk from "/" would.
    std::string previous = "real";
    // l0 points to real, l1 to l0 and so on up to l38, so passing the last one follows 39 links.
    for (int link = 0; link < 39; ++link) {
        std::string name = fmt::format("l{}", link);
        MakeLink(parent / name, previous);
        previous = name;
    }
    const std::string deep_home = path::Join(parent / previous, "home");
    MakeLink(parent / "real/home/www/one", "shop");
    MakeLink(parent / "real/home/www/two", "one");
    // The home takes 39 links and www/one adds the fortieth, which is still allowed. www/two leads
    // to one and then to shop, which makes 41. A walk that forgot the links of the home would
    // count only two and let it pass.
    EXPECT_TRUE(CheckRoot(deep_home, "www/one"));
    EXPECT_TRUE(RootChecker(deep_home).Check("www/one"));
    auto too_many = RootChecker(deep_home).Check("www/two");
    ASSERT_FALSE(too_many);
    // The shortcut through the home and the single check must refuse with the very same words.
    EXPECT_EQ(too_many.error().Message(), CheckRoot(deep_home, "www/two").error().Message());
    EXPECT_THAT(too_many.error().Message(), HasSubstr("too many symbolic links"));
}

// A checker keeps what it learnt; a new one (the next sync) reads links again.
TEST(CheckRoot, ANewCheckerSeesALinkChanged) {
    // The link is turned from a plain folder to ssl between two checks. Each check makes its own
    // checker, so the second has nothing kept from the first.
    common::testing::TempFolder parent;
    const std::string home = parent / "home";
    MakeFolder(path::Join(home, "ssl"));
    MakeFolder(path::Join(home, "www/shop"));
    MakeLink(path::Join(home, "www/site"), "shop");
    EXPECT_TRUE(RootChecker(home).Check("www/site"));
    // Removes the link and not the folder it points to.
    std::filesystem::remove(path::Join(home, "www/site"));
    MakeLink(path::Join(home, "www/site"), "../ssl");
    auto checked = RootChecker(home).Check("www/site");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Message(), Refusal("www/site", path::Join(home, "ssl")));
}

// The rule of CheckRoot as it reaches callers: through AddProject with a given root and with a
// default one, and through UpdateProject.
TEST_F(ProjectsTest, RootsServingTheHomesOwnFilesAreNeverSaved) {
    // The ssl folder does not exist in this home, so the link leads nowhere yet. It has to be
    // refused all the same.
    MakeLink(path::Join(Home(), "www/keys"), "../ssl");
    Manifest manifest = LoadManifest();
    const std::string before = home_.Read();
    for (const std::string& root :
         std::vector<std::string>{"ssl", "www/../ssl", "config", "data/mysql", "www/keys", Home(), "/"}) {
        auto added = AddProject(manifest, "p", Spec{.root = root});
        ASSERT_FALSE(added) << root;
        EXPECT_THAT(added.error().Message(), ::testing::StartsWith(R"(project "p": root )" + common::Quote(root) +
                                                                    " is not allowed"));
        EXPECT_EQ(home_.Read(), before);
    }
    // A refusal comes before any folder is made, so neither ssl nor data may have appeared.
    EXPECT_FALSE(common::Exists(path::Join(Home(), "ssl")));
    EXPECT_FALSE(common::Exists(path::Join(Home(), "data")));

    // The default root too, when www itself leads into the home's folders.
    std::filesystem::remove_all(path::Join(Home(), "www"));
    MakeFolder(path::Join(Home(), "logs"));
    // With www leading to logs, the default root www/blog ends at logs/blog. No root was typed by
    // anyone here, and the check must still run.
    MakeLink(path::Join(Home(), "www"), "logs");
    auto defaulted = AddProject(manifest, "blog", Spec{});
    ASSERT_FALSE(defaulted);
    EXPECT_EQ(defaulted.error().Message(),
              R"(project "blog": )" + Refusal("www/blog", path::Join(Home(), "logs/blog")));
    EXPECT_EQ(home_.Read(), before);

    // A root typed into the file by hand is not saved again by an update.
    home_.Write("projects:\n  shop: {root: ssl, host: shop.test, php: \"8.3\"}\n");
    manifest = LoadManifest();
    const std::string edited = home_.Read();
    // The root is the same as in the file, so validateRoot is skipped and the refusal comes from
    // the check that runs on every update. Only the PHP version was to change, and even that is
    // not saved.
    auto updated = UpdateProject(manifest, "shop", Spec{.root = "ssl", .host = "shop.test", .php = "8.2"});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().Message(), R"(project "shop": )" + Refusal("ssl"));
    EXPECT_EQ(home_.Read(), edited);
    // Moving the project to an allowed root is the way out, so this update must go through.
    ASSERT_TRUE(UpdateProject(manifest, "shop", Spec{.root = "sites/shop", .host = "shop.test", .php = "8.2"}));
}

// Each project stands for one condition. The first three differ only in how the root is written
// and qualify; the others each miss for one reason.
TEST_F(ProjectsTest, ReAddedFolderIsTheWWWFolderTheSyncWouldAdopt) {
    home_.Write("projects:\n"
                "  blog: {root: www/blog, host: blog.test, php: \"8.3\"}\n"
                "  abs: {root: " + path::Join(Home(), "www/abs") + ", host: abs.test, php: \"8.3\"}\n"
                "  dotted: {root: www/./dotted/, host: dotted.test, php: \"8.3\"}\n"
                "  empty: {root: www/empty, host: empty.test, php: \"8.3\"}\n"
                "  hidden: {root: www/.hidden, host: hidden.test, php: \"8.3\"}\n"
                "  demo: {root: www/demo, host: demo.test, php: \"8.3\"}\n"
                "  deep: {root: www/a/deep, host: deep.test, php: \"8.3\"}\n"
                "  elsewhere: {root: sites/elsewhere, host: elsewhere.test, php: \"8.3\"}\n"
                "  twin1: {root: www/twin, host: twin1.test, php: \"8.3\"}\n"
                "  twin2: {root: www/twin/, host: twin2.test, php: \"8.3\"}\n"
                "  other: {root: www/named, host: other.test, php: \"8.3\"}\n"
                "  named: {root: sites/named, host: named.test, php: \"8.3\"}\n");
    const std::string www = path::Join(Home(), "www");
    // The project empty gets no folder, which is its reason to miss.
    for (std::string folder : {"blog", "abs", "dotted", ".hidden", "a/deep", "twin", "named"}) {
        MakeFolder(path::Join(www, folder));
    }
    MakeFolder(path::Join(Home(), "sites/elsewhere"));
    // The project demo has a link in place of a folder, and the scan passes over links.
    MakeLink(path::Join(www, "demo"), "blog");
    Manifest manifest = LoadManifest();
    // A relative, an absolute and an uncleaned root all have to give the same form of path.
    for (std::string name : {"blog", "abs", "dotted"}) {
        EXPECT_EQ(ReAddedFolder(manifest, name).value_or("none"), path::Join(www, name)) << name;
    }
    // twin1 and twin2 share a folder, so removing one leaves it claimed by the other. The project
    // other uses www/named while another project is called named, so the scan would report that
    // folder instead of adding it. missing is in no manifest at all.
    for (std::string name : {"empty", "hidden", "demo", "deep", "elsewhere", "twin1", "twin2", "other", "missing"}) {
        EXPECT_EQ(ReAddedFolder(manifest, name), std::nullopt) << name;
    }
}

TEST(NormalizeHosts, TrimsSchemesDotsAndCase) {
    EXPECT_THAT(normalizeHosts({" WWW.Shop.Test/ ", "www.shop.test.", "http://a.test", "https://http://b.test/",
                                "HTTPS://c.test", "", " / ", "./d.test./", "e.test:8080/x"}),
                ElementsAre("www.shop.test", "a.test", "b.test", "https://c.test", "d.test", "e.test:8080/x"));
}

TEST(ValidatePins, AcceptsVersionShapesOnly) {
    // The empty text passes because it means that no version is pinned.
    for (std::string good : {"", "22", "22.11", "22.11.0", "3"}) {
        EXPECT_TRUE(validateNodePin(good)) << good;
        EXPECT_TRUE(validatePythonPin(good)) << good;
    }
    for (std::string bad : {"22.x", "v22", "22.11.0.1", ".22", "22.", "22..1", " 22", "lts", "../22"}) {
        EXPECT_FALSE(validateNodePin(bad)) << bad;
        EXPECT_FALSE(validatePythonPin(bad)) << bad;
    }
}

// An update is no merge: what the caller leaves out is gone afterwards, and a required field left
// out is an error.
TEST_F(ProjectsTest, UpdateReplacesTheWholeEntry) {
    // shop starts with a root outside the home, which could not be handed in as a new root, and
    // with a database name that the update below leaves out.
    home_.Write("projects:\n  shop: {root: ../shared/shop, host: shop.test, php: \"8.3\", db: shop}\n"
                "  blog: {root: www/blog, host: blog.test, php: \"8.3\"}\n");
    Manifest manifest = LoadManifest();
    const std::string before = home_.Read();

    auto missing = UpdateProject(manifest, "nope", Spec{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), R"(project "nope" not found)");

    // No defaults are filled in.
    auto empty = UpdateProject(manifest, "blog", Spec{.root = "www/blog", .php = "8.3"});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message(), R"(project "blog": host is required)");
    // The host differs from shop's only in its capitals, and still counts as the same.
    auto clash = UpdateProject(manifest, "blog", Spec{.root = "www/blog", .host = "SHOP.test", .php = "8.3"});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().Message(), R"(host "shop.test" used by both "blog" and "shop")");
    // Refused because it differs from the root in the file. The similar root of shop passes
    // further down, as it is the one already stored.
    auto escape = UpdateProject(manifest, "blog", Spec{.root = "../blog", .host = "blog.test", .php = "8.3"});
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().Message(), R"(project "blog": root "../blog" must name a folder inside the home)");
    // Checked once for all the failures above: none of them may have touched the file or, below,
    // the caller's copy.
    EXPECT_EQ(home_.Read(), before);
    EXPECT_EQ(manifest.projects.at("blog").host, "blog.test");

    // A root the user wrote by hand stays usable; the db is dropped with the whole entry.
    ASSERT_TRUE(UpdateProject(manifest, "shop", Spec{.root = "../shared/shop", .host = "shop.test",
                                                     .aliases = {"WWW.shop.test"}, .php = "8.2"}));
    EXPECT_EQ(LoadManifest().projects.at("shop"),
              (Project{.root = "../shared/shop", .host = "shop.test", .aliases = {"www.shop.test"}, .php = "8.2"}));
    // An update makes no folder, not even for a root that does not exist.
    EXPECT_FALSE(common::Exists(path::Join(Home(), "../shared")));
}

TEST_F(ProjectsTest, SetDBAndRemove) {
    Manifest manifest = LoadManifest();
    struct stat before{};
    ASSERT_EQ(::stat(home_.Manifest().c_str(), &before), 0);
    ASSERT_TRUE(SetProjectDB(manifest, "shop", ""));  // the current name: nothing written
    struct stat after{};
    ASSERT_EQ(::stat(home_.Manifest().c_str(), &after), 0);
    // The same inode number means that the manifest was not replaced by a new file.
    EXPECT_EQ(before.st_ino, after.st_ino);

    auto bad = SetProjectDB(manifest, "shop", "shop`; drop");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), R"(project "shop": invalid db name "shop`; drop" (letters, digits, underscore only))");
    // The bad name was set only on the copy inside the change, so the caller still sees the old
    // one.
    EXPECT_EQ(manifest.projects.at("shop").db, "");
    EXPECT_EQ(SetProjectDB(manifest, "nope", "x").error().Message(), R"(project "nope" not found)");

    ASSERT_TRUE(SetProjectDB(manifest, "shop", "shop_db"));
    EXPECT_EQ(LoadManifest().projects.at("shop").db, "shop_db");
    EXPECT_THAT(home_.Read(), HasSubstr("defaultPHP"));

    // Made so that there is something to lose: the folder must still be there after the removal.
    MakeFolder(path::Join(Home(), "www/shop"));
    ASSERT_TRUE(RemoveProject(manifest, "shop"));
    EXPECT_TRUE(LoadManifest().projects.empty());
    EXPECT_TRUE(manifest.projects.empty());
    EXPECT_TRUE(common::IsDir(path::Join(Home(), "www/shop")));
    // The caller's copy took over the removal, so the second attempt finds nothing to remove.
    EXPECT_EQ(RemoveProject(manifest, "shop").error().Message(), R"(project "shop" not found)");
}

// Writers holding stale copies of the manifest never drop each other's projects.
TEST_F(ProjectsTest, StaleCopiesKeepEachOthersChanges) {
    // Both copies are read before anything is written, so neither knows what the other is about to
    // add.
    Manifest first = LoadManifest();
    Manifest second = LoadManifest();
    ASSERT_TRUE(AddProject(first, "one", Spec{}));
    ASSERT_TRUE(AddProject(second, "two", Spec{}));
    // first does not yet know of two when it writes here. Had it saved its own copy, two would be
    // gone from the file.
    ASSERT_TRUE(SetProjectDB(first, "shop", "shop_db"));
    EXPECT_EQ(LoadManifest().SortedNames(), (std::vector<std::string>{"one", "shop", "two"}));
    // The write also brought two into first, without loading the file again.
    EXPECT_EQ(first.SortedNames(), (std::vector<std::string>{"one", "shop", "two"}));
    EXPECT_EQ(LoadManifest().projects.at("shop").db, "shop_db");
    // second took over one when it saved two, so the name is refused although second never added
    // it.
    auto clash = AddProject(second, "one", Spec{});
    EXPECT_EQ(clash.error().Message(), R"(project "one" already exists)");
}

TEST_F(ProjectsTest, TwoProcessesAddingAtOnceKeepBoth) {
    // A starting signal: both processes wait for this file, so that their writes overlap instead
    // of running one after the other.
    const std::string go = path::Join(Home(), "go");
    constexpr int kEach = 15;
    std::vector<pid_t> children;
    for (std::string prefix : {"a", "b"}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Loaded before the signal, so each process starts with a copy that holds only shop
            // and has to pick up the other's projects as it goes.
            auto manifest = manifest::Load(home_.Manifest());
            // _exit ends the child at once, without running the clean-up of the parent's test in
            // it. The codes 2, 3 and 4 tell the parent which step failed.
            if (!manifest) ::_exit(2);
            if (!common::testing::WaitFor([&] { return common::Exists(go); })) ::_exit(3);
            for (int i = 0; i < kEach; ++i) {
                if (!AddProject(*manifest, prefix + std::to_string(i), Spec{})) ::_exit(4);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    // Written only after both processes exist; otherwise the first could be done before the second
    // had started.
    common::testing::WriteFile(go, "");
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code, so WIFEXITED is asked first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    Manifest manifest = LoadManifest();
    // shop and 15 projects from each process make 31. Any lost update would leave fewer.
    EXPECT_EQ(manifest.projects.size(), 1u + 2 * kEach);
    EXPECT_TRUE(manifest.projects.contains("a14"));
    EXPECT_TRUE(manifest.projects.contains("b14"));
    EXPECT_THAT(home_.Read(), HasSubstr("defaultPHP"));
}

TEST_F(ProjectsTest, DetectAddsOnlyNewRealFolders) {
    // Three ways in which an entry of www can meet a project: shop has an uncleaned root, abs an
    // absolute one, and old has the name of a folder in www but its root elsewhere.
    home_.Write("projects:\n  shop: {root: www/./shop/, host: shop.test, php: \"8.3\"}\n"
                "  old: {root: sites/old, host: old.test, php: \"8.3\"}\n"
                "  abs: {root: " + path::Join(Home(), "www/abs") + ", host: abs.test, php: \"8.3\"}\n");
    Manifest manifest = LoadManifest();
    {
        // No folders have been made in www yet, which must count as nothing found and not as an
        // error.
        auto nothing = DetectNewProjects(manifest);
        ASSERT_TRUE(nothing) << nothing.error().Message();
        EXPECT_TRUE(nothing->added.empty());
    }
    const std::string www = path::Join(Home(), "www");
    // Of these only blog and zz can be added. .git is hidden, shop and abs belong to projects, the
    // name old is taken, and "my site" gives a host with a space in it.
    for (std::string folder : {".git", "shop", "blog", "old", "my site", "abs", "zz"}) MakeFolder(path::Join(www, folder));
    common::testing::WriteFile(path::Join(www, "notes.txt"), "x");
    // Followed, this link would make a second project out of blog. The one below leads nowhere and
    // must not upset the scan.
    MakeLink(path::Join(www, "demo"), path::Join(www, "blog"));
    MakeLink(path::Join(www, "aa"), "/nowhere");

    auto detected = DetectNewProjects(manifest);
    ASSERT_TRUE(detected) << detected.error().Message();
    // The order is that of the sorted names, whatever order the file system lists them in.
    EXPECT_THAT(detected->added, ElementsAre("blog", "zz"));
    // Both problems are reported, and zz, which comes after them, was still added.
    EXPECT_THAT(detected->problems,
                ElementsAre(R"(my site: project "my site": invalid host "my site.test")",
                            R"(old: a project named "old" already exists with a different root)"));
    EXPECT_EQ(LoadManifest().SortedNames(), (std::vector<std::string>{"abs", "blog", "old", "shop", "zz"}));
    EXPECT_EQ(manifest.projects.at("blog"), (Project{.root = "www/blog", .host = "blog.test", .php = "8.3"}));

    // A file where the www folder should be is an error.
    ASSERT_TRUE(common::testing::TempFolder().path().size());
    std::filesystem::remove_all(www);
    common::testing::WriteFile(www, "x");
    // Only a missing www counts as empty; a file in its place cannot be listed, and that failure
    // is passed on.
    EXPECT_FALSE(DetectNewProjects(manifest));
}

TEST_F(ProjectsTest, EnsureProjectRoot) {
    const std::string manifest = home_.Manifest();
    // A plain file already stands at the root. It is neither replaced nor reported, and the answer
    // is that nothing was made.
    common::testing::WriteFile(path::Join(Home(), "www/file"), "x");
    auto file = ensureProjectRoot(manifest, "www/file");
    ASSERT_TRUE(file);
    EXPECT_FALSE(*file);

    common::testing::TempFolder elsewhere;
    // The folder deep is missing too, so the parents have to be made along with the last one.
    const std::string absolute = elsewhere / "deep/site";
    auto made = ensureProjectRoot(manifest, absolute);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_TRUE(*made);
    EXPECT_TRUE(common::IsDir(absolute));
    // An absolute root must not be joined below the home.
    EXPECT_FALSE(common::Exists(path::Join(Home(), absolute)));

    // The parent is a file, so looking up the path fails with something other than not found, and
    // no folder is attempted.
    auto under_file = ensureProjectRoot(manifest, "www/file/x");
    EXPECT_FALSE(under_file);
}

}  // namespace
}  // namespace tamberlode::projects
