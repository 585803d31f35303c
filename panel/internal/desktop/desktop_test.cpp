/*
 * Checks the windowless desktop parts through their public functions, mostly with tables of input
 * and expected output. The gate is driven by real threads and short real timeouts, so its test
 * first waits for the waiters to register before it releases them. The mail opener and the link
 * handler work on files in temporary folders, with lambdas that record what would have reached the
 * page, the browser or xdg-mime. Within those two tests the steps build on each other: later
 * checks count on the files and recorded calls that earlier ones left behind.
 */
#include "desktop/desktop.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"

namespace tamberlode::desktop {
namespace {

using common::testing::TempFolder;
using common::testing::WaitFor;
using common::testing::WriteFile;
using namespace std::chrono_literals;

TEST(IsDeepLink, LooksOnlyAtTheTrimmedPrefix) {
    struct Case {
        std::string argument;
        bool want;
    };
    // The prefix is compared with case and only at the start of the trimmed argument, so an
    // upper-case scheme and a link inside a flag's value are both refused.
    const Case cases[] = {
        {"tamberlode://", true},
        {"tamberlode://hosts", true},
        {"  tamberlode://mail/abc\n", true},
        {"\ttamberlode://", true},
        {"tamberlode:/", false},
        {"TAMBERLODE://hosts", false},
        {"xtamberlode://hosts", false},
        {"sync", false},
        {"", false},
        {"--manifest=tamberlode://x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsDeepLink(c.argument), c.want) << c.argument;
}

TEST(DeepLinks, MailIdsAndTheHostsLink) {
    struct MailCase {
        std::vector<std::string> arguments;
        std::string want;
    };
    // The rows with "?", "/" and "#" end the id at each of the three delimiters. The row of 65
    // letters holds only permitted characters, so it is refused for its length alone.
    const MailCase mail[] = {
        {{"tamberlode://mail/AbC-12_x"}, "AbC-12_x"},
        {{"ui", " tamberlode://mail/abc?x=1 "}, "abc"},
        {{"tamberlode://mail/abc/more"}, "abc"},
        {{"tamberlode://mail/abc#frag"}, "abc"},
        // The first mail link decides, even when it holds no id.
        {{"tamberlode://mail/", "tamberlode://mail/abc"}, ""},
        // Hostile ids are dropped: they would become part of an address and an event.
        {{"tamberlode://mail/..%2f..%2fetc"}, ""},
        {{"tamberlode://mail/a\"b"}, ""},
        {{"tamberlode://mail/<script>"}, ""},
        {{"tamberlode://mail/" + std::string(65, 'a')}, ""},
        {{"tamberlode://hosts"}, ""},
        {{}, ""},
    };
    for (const auto& test : mail) EXPECT_EQ(mailIDFromArgs(test.arguments), test.want) << common::Join(test.arguments, " ");

    struct HostsCase {
        std::string argument;
        bool want;
    };
    const HostsCase hosts[] = {
        {"tamberlode://hosts", true},
        {"tamberlode://hosts///", true},
        {"  tamberlode://hosts?x=1", true},
        {"tamberlode://hosts#top", true},
        {"tamberlode://hosts/extra", false},
        {"tamberlode://hostsx", false},
        {"tamberlode://focus", false},
    };
    // The leading "ui" shows that the link is found behind other arguments. "hosts/extra" fails
    // because only trailing slashes are removed, not further path parts.
    for (const auto& test : hosts) EXPECT_EQ(hostsDeepLinkPresent({"ui", test.argument}), test.want) << test.argument;

    EXPECT_EQ(mailDeepLink("abc"), "tamberlode://mail/abc");
    EXPECT_EQ(mailDeepLink(""), "");
}

TEST(PageURL, TakesOnlyAPlainPollIntervalInBounds) {
    const std::string plain = "tlpanel://app/";
    struct Case {
        std::string poll, url;
    };
    // The bounds are tried on both sides: 10 and 3600000 pass, 9 and 3600001 do not. 3600001 has
    // seven digits, so it gets past the length check and is stopped by the range. The last row is
    // built with an explicit length of 3 to keep its NUL; from the bare literal the string would
    // end at "50" and be accepted.
    for (const Case& test : std::vector<Case>{
             {"", plain},
             {"250", plain + "?poll=250"},
             {"10", plain + "?poll=10"},
             {"0010", plain + "?poll=10"},
             {"3600000", plain + "?poll=3600000"},
             {"9", plain},
             {"0", plain},
             {"3600001", plain},
             {"99999999999999999999", plain},
             {"-50", plain},
             {"+50", plain},
             {" 50", plain},
             {"50 ", plain},
             {"50ms", plain},
             {"0x40", plain},
             {"1e3", plain},
             {"50&x=1", plain},
             {"50#", plain},
             {std::string("50\0", 3), plain},
         }) {
        EXPECT_EQ(pageURL(test.poll), test.url) << test.poll;
    }
}

TEST(ApprovalGate, OpenReleasesEveryoneWaitingAndIsNotKept) {
    approvalGate gate;
    gate.open();  // nobody waits: nothing is remembered
    // Had the earlier open() been remembered, this would return true at once instead of running
    // out after 50 ms.
    EXPECT_FALSE(gate.wait(50ms));

    auto first = std::async(std::launch::async, [&] { return gate.wait(10s); });
    auto second = std::async(std::launch::async, [&] { return gate.wait(10s); });
    // Both threads must be registered before open() runs, since it releases only those already
    // waiting; a late one would sit out its ten seconds and return false.
    ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 2; }));
    auto started = std::chrono::steady_clock::now();
    gate.open();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Well under the 10 s timeout, so the waiters were released by open() and did not run out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(gate.waiting(), 0u);

    // An open racing the timer resolves towards the dialog.
    for (int i = 0; i < 50; ++i) {
        // With both sides at 2 ms, open() may come before the thread registers, while it waits or
        // after it gave up. In each order the set must be empty once get() has returned, because
        // either open() or the waiter itself removed the signal.
        auto racing = std::async(std::launch::async, [&] { return gate.wait(2ms); });
        std::this_thread::sleep_for(2ms);
        gate.open();
        bool released = racing.get();
        (void)released;  // either answer may come, but never a lost waiter
        EXPECT_EQ(gate.waiting(), 0u);
    }
}

TEST(MailOpener, InlineWaitsForThePageElseTheBrowser) {
    TempFolder home;
    std::string manifest = home / "config/tamberlode.yaml";
    // Inline mode is on, so up to the next change of this file no mail may reach the browser.
    WriteFile(manifest, "settings:\n  mailpitInline: true\n");
    std::vector<std::string> browser, events;
    mailOpener opener(manifest, [&](const std::string& id) { browser.push_back(id); });
    opener.open("first");
    opener.open("second");  // replaces the one waiting
    opener.open("");
    // Nothing can be emitted before the first domReady(). "second" is now the waiting id, and the
    // empty id did not overwrite it.
    EXPECT_TRUE(events.empty());
    opener.domReady([&](const std::string& event, const std::string& id) { events.push_back(event + " " + id); });
    EXPECT_EQ(events, (std::vector<std::string>{"mailpit:open second"}));
    opener.open("third");  // ready: straight to the page
    // This stands for a reload of the page. "second" was cleared on delivery and "third" never
    // waited, so the list must not grow beyond the two events.
    opener.domReady([&](const std::string& event, const std::string& id) { events.push_back(event + " " + id); });
    EXPECT_EQ(events, (std::vector<std::string>{"mailpit:open second", "mailpit:open third"}));
    EXPECT_TRUE(browser.empty());

    // The same opener has to notice the new setting, which works because open() loads the manifest
    // each time. The page is still ready here, so the setting alone sends "fourth" to the browser.
    WriteFile(manifest, "settings:\n  mailpitInline: false\n");
    opener.open("fourth");
    EXPECT_EQ(browser, (std::vector<std::string>{"fourth"}));
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(mailWindowURL("fourth"), "http://localhost/mailpit/view/fourth");
}

TEST(URLHandler, WrittenWhenMissingOrStaleAndRegistered) {
    TempFolder folder;
    std::string applications = folder / "data/applications";
    std::vector<std::vector<std::string>> ran;
    // Records each command instead of running it, so the number of entries in ran tells how often
    // a registration took place.
    auto runner = [&](const std::vector<std::string>& argv) -> common::Status {
        ran.push_back(argv);
        return {};
    };
    // The space in the path shows the difference between the two keys: Exec carries it inside
    // quotes, Path is a plain string value and has none.
    std::string executable = "/opt/My Apps/Tamberlode.AppDir/usr/bin/tamberlode";
    auto wrote = EnsureURLHandler(applications, executable, "/opt/My Apps", runner);
    ASSERT_TRUE(wrote) << wrote.error().Message();
    EXPECT_TRUE(*wrote);
    auto entry = common::ReadFile(applications + "/tamberlode.desktop");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("Exec=\"/opt/My Apps/Tamberlode.AppDir/usr/bin/tamberlode\" %u\n"), std::string::npos) << *entry;
    EXPECT_NE(entry->find("Path=/opt/My Apps\n"), std::string::npos);
    EXPECT_NE(entry->find("MimeType=x-scheme-handler/tamberlode;\n"), std::string::npos);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], (std::vector<std::string>{"xdg-mime", "default", "tamberlode.desktop", "x-scheme-handler/tamberlode"}));

    // Unchanged: neither written nor registered again.
    wrote = EnsureURLHandler(applications, executable, "/opt/My Apps", runner);
    ASSERT_TRUE(wrote);
    EXPECT_FALSE(*wrote);
    EXPECT_EQ(ran.size(), 1u);

    // The application moved: the entry follows.
    wrote = EnsureURLHandler(applications, "/srv/tl/Tamberlode.AppDir/usr/bin/tamberlode", "/srv/tl", runner);
    ASSERT_TRUE(wrote && *wrote);
    // The count goes from 1 to 2: a rewritten entry is also registered again.
    EXPECT_EQ(ran.size(), 2u);

    // With the application icon: kept in the data folder's icons, named by the entry.
    wrote = EnsureURLHandler(applications, executable, "/opt/My Apps", runner, "\x89PNG icon bytes");
    ASSERT_TRUE(wrote && *wrote) << (wrote ? "" : wrote.error().Message());
    // The icons folder is a sibling of the applications folder: the handler goes up from
    // data/applications to data and down again from there.
    std::string icon = folder / "data/icons/hicolor/256x256/apps/tamberlode.png";
    EXPECT_EQ(common::ReadFile(icon).value_or(""), "\x89PNG icon bytes");
    entry = common::ReadFile(applications + "/tamberlode.desktop");
    // The leading line break makes sure that Icon= starts a line of its own and is not matched
    // inside another value.
    EXPECT_NE(entry.value_or("").find("\nIcon=" + icon + "\n"), std::string::npos) << entry.value_or("");

    // Characters special to Exec stay data; a line break or a relative path is refused.
    auto quoted = urlHandlerEntry("/x/a\"b$c`d\\e%f", "/x");
    ASSERT_TRUE(quoted);
    // Without the C++ escaping the file holds /x/a\\"b\\$c\\`d\\\\e%%f. Each special character got
    // one backslash for the quotes, which the string escaping then doubled; the backslash itself
    // went from one to two to four, and "%" was only doubled.
    EXPECT_NE(quoted->find("Exec=\"/x/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\" %u\n"), std::string::npos) << *quoted;
    // If the line break were let through, the rest of the path would become a second Exec line in
    // the entry.
    EXPECT_FALSE(urlHandlerEntry("/x/a\nExec=/bin/evil", "/x"));
    EXPECT_FALSE(urlHandlerEntry("/x/tamberlode", "relative"));
    EXPECT_FALSE(urlHandlerEntry("bin/tamberlode", "/x"));

    // A failing registration is reported.
    auto failing = EnsureURLHandler(folder / "other", executable, "/opt", [](const std::vector<std::string>&) {
        return common::Status(common::Fail(common::Error("xdg-mime: exit status 2")));
    });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().Message(), "link handler: xdg-mime: exit status 2");

    common::testing::ScopedEnv data_home("XDG_DATA_HOME", folder / "data");
    // The variable names the data folder, so the result must be the same applications folder that
    // the entries above were written to.
    EXPECT_EQ(ApplicationsFolder(), applications);
}

TEST(Dialogs, SavePatternAndQuitAnswer) {
    struct Case {
        const char* goos;
        const char* pattern;
        const char* want;
    };
    // The second row also shows that the space after ";" is trimmed and not put back. "*" has no
    // dot and stays, and on linux the pattern comes back untouched.
    const Case cases[] = {
        {"darwin", "*.sql.gz", "*.gz"},
        {"darwin", "*.sql; *.sql.gz", "*.sql;*.gz"},
        {"darwin", "*.sql", "*.sql"},
        {"darwin", "*", "*"},
        {"linux", "*.sql.gz", "*.sql.gz"},
    };
    for (const auto& test : cases) EXPECT_EQ(saveDialogPattern(test.goos, test.pattern), test.want) << test.pattern;

    EXPECT_EQ(quitAnswer(std::string("Yes")), 0);
    EXPECT_EQ(quitAnswer(std::string("No")), 1);
    EXPECT_EQ(quitAnswer(std::string("Cancel")), 2);
    // Labels are compared exactly, so a different spelling falls to Cancel and not to quitting.
    EXPECT_EQ(quitAnswer(std::string("yes")), 2);
    EXPECT_EQ(quitAnswer(common::Result<std::string>(common::Fail(common::Error("no window")))), 2);
}

// "No" hides the window only where a status item can bring it back; without
// a status-item host the question promises no tray.
TEST(Desktop, TheQuitQuestionSaysWhatNoDoes) {
    EXPECT_EQ(quitQuestionMessage(true),
              "Yes \u2014 quit and stop Caddy, PHP, and MariaDB.\n"
              "No \u2014 hide the window and keep everything running in the tray.\n"
              "Cancel \u2014 go back to Tamberlode.");
    std::string without = quitQuestionMessage(false);
    // The word must be missing from the whole message, not just from the "No" line.
    EXPECT_EQ(without.find("tray"), std::string::npos) << without;
    EXPECT_NE(without.find("No \u2014 minimise the window and keep everything running."), std::string::npos) << without;
}

}  // namespace
}  // namespace tamberlode::desktop
