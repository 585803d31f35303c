/*
 * Tests how loading a manifest moves settings from old per-topic JSON files in the config folder
 * into sections of the YAML manifest and puts the originals in an archive folder. The fixture
 * gives a test a temporary home, helpers to plant old files, and a log sink that captures the
 * migration's messages. A test writes a manifest and old files, triggers a read through Load or
 * Section, then checks section values, archive contents and log lines. The migration is tried once
 * per manifest path per process, so the order of writes and reads within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "manifest/manifest.hpp"
#include "manifest/test_support.hpp"

namespace tamberlode::manifest {
namespace {

using common::Json;
using testing::TempHome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class ManifestMigration : public ::testing::Test {
protected:
    // The sink captures this, so TearDown has to remove it before the fixture is destroyed, or a
    // later log line would write into a dead object.
    void SetUp() override {
        SetLogSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override { SetLogSink(nullptr); }

    // Returns a copy made under the lock, so a test can index it while the sink may still append.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // A failed ASSERT here returns only from this helper; the calling test carries on with its
    // next statement.
    void Legacy(std::string_view name, std::string_view text) {
        ASSERT_TRUE(common::MkdirAll(home_.Config()));
        ASSERT_TRUE(common::WriteFileAtomic(home_.Config(name), text));
    }
    Json Section(const KeyPath& keys, bool* found = nullptr) { return testing::Section(home_.Manifest(), keys, found); }
    // A missing folder counts as empty, which lets a test assert that nothing was archived.
    std::vector<std::string> Archive() {
        std::string folder = home_.Config("archive");
        if (!common::IsDir(folder)) return {};
        return testing::FolderEntries(folder);
    }

    // Since migration is tried once per path, tests sharing a process need homes with different
    // paths, or a later one would find its migration skipped.
    TempHome home_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(ManifestMigration, MovesEveryLegacyFileIntoItsSection) {
    home_.Write("projects: {}\n");
    Legacy("settings.json", R"({"defaultPHP": "8.4", "mcpPort": 47801, "mailpitInline": true})");
    Legacy("php-settings.json", R"({"memory_limit": "512M"})");
    Legacy("statusbar.json", R"({"visible": true})");
    Legacy("php-ports.json", R"({"8.4": 20000})");
    Legacy("update-check.json", R"({"checkedAt": "2026-01-01T00:00:00Z"})");
    // The whole document is a bare string, so it becomes the value of state.last_version itself
    // instead of a map under it.
    Legacy("last-version.json", R"("1.2.3")");

    auto loaded = Load(home_.Manifest());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(Section({"settings", "defaultPHP"}), "8.4");
    EXPECT_EQ(Section({"settings", "mcpPort"}), 47801);
    EXPECT_EQ(Section({"php_ini", "memory_limit"}), "512M");
    EXPECT_EQ(Section({"dock", "visible"}), true);
    // The key path is a list, so the dot in "8.4" stays part of one key.
    EXPECT_EQ(Section({"state", "php_ports", "8.4"}), 20000);
    EXPECT_EQ(Section({"state", "update_check", "checkedAt"}), "2026-01-01T00:00:00Z");
    EXPECT_EQ(Section({"state", "last_version"}), "1.2.3");
    EXPECT_THAT(Archive(), ElementsAre("last-version.json", "php-ports.json", "php-settings.json", "settings.json",
                                       "statusbar.json", "update-check.json"));
    EXPECT_FALSE(common::Exists(home_.Config("settings.json")));
    // The message names files in migration order, while the archive listing above is alphabetical.
    EXPECT_THAT(Lines(), ElementsAre("config migration: moved settings.json, php-settings.json, statusbar.json, "
                                     "php-ports.json, update-check.json, last-version.json into tamberlode.yaml; "
                                     "originals are in " + home_.Config("archive")));
    // The sections loaded with the manifest already hold the migrated values.
    EXPECT_TRUE(Load(home_.Manifest())->Sections().contains("settings"));
}

TEST_F(ManifestMigration, ExistingSectionsAndInvalidFilesAreArchivedWithoutCopying) {
    home_.Write("projects: {}\nsettings:\n  defaultPHP: \"8.3\"\n");
    Legacy("settings.json", R"({"defaultPHP": "8.4"})");
    Legacy("statusbar.json", "{not json");
    // A bare null parses as JSON, yet the migration is expected to treat it like broken text:
    // logged, archived and not copied.
    Legacy("php-ports.json", "null");

    bool found = false;
    // This first read triggers the migration. The manifest already has settings, so 8.3 wins over
    // the old file's 8.4.
    EXPECT_EQ(Section({"settings"}, &found), Json::parse(R"({"defaultPHP":"8.3"})"));
    EXPECT_TRUE(found);
    // found is still true from the read above, so a false result shows that the lookup cleared it.
    Section({"dock"}, &found);
    EXPECT_FALSE(found);
    Section({"state"}, &found);
    EXPECT_FALSE(found);
    EXPECT_THAT(Archive(), ElementsAre("php-ports.json", "settings.json", "statusbar.json"));
    auto lines = Lines();
    // Two warnings for the unreadable files come first, then one summary that names all three,
    // including those whose values were not copied.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr("config migration: statusbar.json isn't valid JSON, archiving it without copying ("));
    EXPECT_THAT(lines[1], HasSubstr("config migration: php-ports.json isn't valid JSON, archiving it without copying ("));
    EXPECT_THAT(lines[2], HasSubstr("config migration: moved settings.json, statusbar.json, php-ports.json into"));
}

TEST_F(ManifestMigration, ALegacyFileThatReturnsIsArchivedUnderATimeStamp) {
    home_.Write("projects: {}\n");
    Legacy("settings.json", R"({"defaultPHP": "8.4"})");
    // This load archives the file under its plain name, which is why the later one needs a time
    // stamp.
    ASSERT_TRUE(Load(home_.Manifest()));
    // Once per path per process: the same file again is left alone...
    Legacy("settings.json", R"({"defaultPHP": "8.2"})");
    ASSERT_TRUE(Load(home_.Manifest()));
    EXPECT_TRUE(common::Exists(home_.Config("settings.json")));
    // ...until another run of the program, here the same manifest by another path text.
    const std::string same_manifest = home_.Home() + "/config/./tamberlode.yaml";
    ASSERT_TRUE(Load(same_manifest));
    EXPECT_FALSE(common::Exists(home_.Config("settings.json")));
    auto archived = Archive();
    ASSERT_EQ(archived.size(), 2u);
    // The stamped name is expected first because digits sort before the "j" of "json".
    EXPECT_THAT(archived[0], MatchesRegex(R"(settings\.[0-9]{8}-[0-9]{6}\.json)"));
    EXPECT_EQ(archived[1], "settings.json");
    // The existing section was not overwritten.
    EXPECT_EQ(Section({"settings", "defaultPHP"}), "8.4");
}

TEST_F(ManifestMigration, LoadingWithoutMigrationReadsOnly) {
    const std::string text = "projects:\n  a:\n    root: www/a\n    host: a.test\n    php: \"8.4\"\n";
    home_.Write(text);
    Legacy("settings.json", R"({"defaultPHP": "8.4"})");
    auto loaded = LoadWithoutMigration(home_.Manifest());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->projects.at("a").host, "a.test");
    // Comparing the full text catches even a rewrite that keeps the same meaning.
    EXPECT_EQ(common::ReadFile(home_.Manifest()).value(), text);
    EXPECT_TRUE(common::Exists(home_.Config("settings.json")));
    EXPECT_TRUE(Archive().empty());
    EXPECT_TRUE(Lines().empty());
}

TEST_F(ManifestMigration, WaitsForTheManifestAndSaveAloneDoesNotMigrate) {
    Legacy("settings.json", R"({"defaultPHP": "8.4"})");
    // Starts as true so that the false below must come from the lookup.
    bool found = true;
    Section({"settings"}, &found);  // no manifest yet: nothing happens
    EXPECT_FALSE(found);
    ASSERT_TRUE(Manifest().Save(home_.Manifest()));
    EXPECT_TRUE(common::Exists(home_.Config("settings.json")));
    EXPECT_TRUE(Lines().empty());

    // The next reader after the manifest exists migrates.
    EXPECT_EQ(Section({"settings", "defaultPHP"}, &found), "8.4");
    EXPECT_TRUE(found);
    EXPECT_FALSE(common::Exists(home_.Config("settings.json")));
}

TEST_F(ManifestMigration, AFailedUpdateKeepsTheFilesAndIsNotRetried) {
    // The unclosed bracket makes the YAML unparsable, so both the load and the migration fail.
    home_.Write("projects: [broken\n");
    Legacy("settings.json", R"({"defaultPHP": "8.4"})");
    EXPECT_FALSE(Load(home_.Manifest()));
    EXPECT_TRUE(common::Exists(home_.Config("settings.json")));
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("config migration: parsing manifest: "));

    // The manifest is now valid and loads, but the attempt for this path is spent: the old file
    // stays and no second line is logged.
    home_.Write("projects: {}\n");
    ASSERT_TRUE(Load(home_.Manifest()));
    EXPECT_TRUE(common::Exists(home_.Config("settings.json")));
    EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace
}  // namespace tamberlode::manifest
