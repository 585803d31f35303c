/*
 * Checks the ticket life cycle, the pid hand-over between threads and the errors this platform
 * gives instead of an elevated tab. Time in the ticket test comes from a variable captured by the
 * book's clock, so expiry needs no sleeping. The host tests use a real loopback port and a small
 * HTTP server, and compare only the start of the message because the cause after it comes from the
 * system.
 */
#include "elevate/elevate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/http/testing.hpp"
#include "common/testing.hpp"

namespace quilloven::elevate {
namespace {

TEST(TicketBookTest, TicketsAreClaimedOnceAndExpire) {
    auto now = std::chrono::system_clock::now();
    TicketBook book([&] { return now; });
    auto ticket = book.Issue(std::chrono::seconds(120));
    ASSERT_TRUE(ticket);
    EXPECT_EQ((*ticket)->id.size(), 64u);
    EXPECT_EQ((*ticket)->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(book.Claim((*ticket)->id));
    auto again = book.Claim((*ticket)->id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "unknown, used or expired ticket");
    EXPECT_FALSE(book.Claim(""));

    auto late = book.Issue(std::chrono::seconds(120));
    // One second past the 120 granted. The failed claim must still take the ticket out, hence the
    // size of 0.
    now += std::chrono::seconds(121);
    EXPECT_FALSE(book.Claim((*late)->id));
    EXPECT_EQ(book.Size(), 0u);

    auto dropped = book.Issue(std::chrono::seconds(1));
    book.Drop((*dropped)->id);
    EXPECT_EQ(book.Size(), 0u);
}

TEST(TicketTest, SetPIDActsOnceAndWakesTheWaiter) {
    Ticket ticket;
    EXPECT_EQ(ticket.WaitPID(std::chrono::milliseconds(1)), -1);
    std::thread setter([&] { ticket.SetPID(42); });
    // Must give 42 whichever thread runs first; the ten seconds are only an upper bound.
    EXPECT_EQ(ticket.WaitPID(std::chrono::seconds(10)), 42);
    setter.join();
    ticket.SetPID(7);
    EXPECT_EQ(ticket.WaitPID(std::chrono::milliseconds(1)), 42);
}

TEST(ElevateTest, ThisPlatformOffersNoElevation) {
    EXPECT_TRUE(common::Is(Start("t").error(), ErrUnavailable));
    EXPECT_EQ(ConnOwner(true, true).error().Message(), "admin tabs are only available on Windows");
    EXPECT_EQ(ConnOwner(true, false).error().Message(), "unknown connection addresses");
}

TEST(RunHostTest, EndsWithTheConnectionError) {
    auto refused = RunHost(common::testing::FreePort(), "t");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().starts_with("connecting to Quilloven: ")) << refused.error().Message();

    // A server that refuses the helper, as the terminal's own does.
    common::http::testing::FixtureServer server;
    server.Status("/elevated", 403, "unknown, used or expired ticket\n");
    // The space and "&" would break an unescaped query; the server must read back the same text.
    auto declined = RunHost(server.Port(), "a ticket&more");
    ASSERT_FALSE(declined);
    EXPECT_TRUE(declined.error().Message().starts_with("connecting to Quilloven: ")) << declined.error().Message();
    EXPECT_EQ(server.LastRequest("/elevated").QueryValue("ticket"), "a ticket&more");
}

}  // namespace
}  // namespace quilloven::elevate
