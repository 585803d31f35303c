/*
 * Passes whole log texts to causeLine and compares the one line it picks. The cases follow its
 * order of preference: the last line starting with "Error: ", then the first JSON line at error
 * level or worse, then the first line containing "[ERROR]" or "ERROR: ", and failing those the
 * last line that is not blank. No process or file is involved.
 */
#include <string>

#include <gtest/gtest.h>

#include "reconcile/internal.hpp"

namespace tamberlode::reconcile {
namespace {

// causeLine recognises a header by its opening words alone, so the date is arbitrary. The line end
// is part of the constant, which lets each case append its log directly.
constexpr std::string_view kHeader = "--- Tamberlode: started 2026-01-02 03:04:05 ---\n";

// What each service writes when it cannot start, and the line that says why.
TEST(Readiness, TheCauseLineOfAFailedStart) {
    // Serves as both a log line and the expected answer, so the two cannot drift apart.
    const std::string caddy_error =
        "Error: loading initial config: loading new config: http app module: start: listening on :443: listen tcp "
        ":443: bind: address already in use";
    // In the mariadb case both lines contain "[ERROR]" and the first wins, so "Aborting" is not
    // returned. With two headers, the second discards "Error: an older failure", leaving "killed
    // by a signal". The broken JSON line fails to parse, matches no error pattern and is returned
    // as the last line.
    struct Case {
        std::string name, log, cause;
    } cases[] = {
        {"caddy, a line of its other tasks after its last word",
         std::string(kHeader) +
             R"({"level":"info","ts":1.5,"msg":"using provided configuration","config_file":"Caddyfile"})" "\n" +
             R"({"level":"warn","ts":1.6,"logger":"admin","msg":"admin endpoint disabled"})" "\n" + caddy_error +
             "\n" +
             R"({"level":"info","ts":1.7,"logger":"tls.cache.maintenance","msg":"stopped background certificate maintenance"})"
             "\n",
         caddy_error},
        {"caddy, an error-level line and no last word",
         std::string(kHeader) + R"({"level":"info","ts":1,"msg":"starting"})" "\n" +
             R"({"level":"error","ts":2,"logger":"tls","msg":"loading certificate","error":"open /x/leaf.key: permission denied"})"
             "\n" + R"({"level":"info","ts":3,"msg":"shutdown complete"})" "\n",
         "loading certificate: open /x/leaf.key: permission denied"},
        {"mariadb says the cause, then that it aborts",
         std::string(kHeader) + "2026-01-02  3:04:05 0 [Note] Starting MariaDB 10.11.6 as process 42\n" +
             "2026-01-02  3:04:06 0 [ERROR] Can't start server: Bind on TCP/IP port. Got error: 98: Address already "
             "in use\n2026-01-02  3:04:06 0 [ERROR] Aborting\n",
         "2026-01-02  3:04:06 0 [ERROR] Can't start server: Bind on TCP/IP port. Got error: 98: Address already in "
         "use"},
        {"php-fpm",
         std::string(kHeader) + "[02-Jan-2026 03:04:05] ERROR: unable to bind listening socket for address "
                                "'127.0.0.1:20000': Address already in use (98)\n"
                                "[02-Jan-2026 03:04:05] ERROR: FPM initialization failed\n",
         "[02-Jan-2026 03:04:05] ERROR: unable to bind listening socket for address '127.0.0.1:20000': Address "
         "already in use (98)"},
        {"redis, the last line",
         std::string(kHeader) + "1:M 02 Jan 03:04:05.000 * Server initialized\n" +
             "1:M 02 Jan 03:04:05.001 # Failed listening on port 6379 (tcp), aborting.\n\n",
         "1:M 02 Jan 03:04:05.001 # Failed listening on port 6379 (tcp), aborting."},
        {"only the last start counts",
         std::string(kHeader) + "Error: an older failure\n" + std::string(kHeader) + "killed by a signal\n",
         "killed by a signal"},
        {"nothing after the header", std::string(kHeader), ""},
        {"a broken JSON line is a plain line", std::string(kHeader) + "{\"level\":\"error\",\n", "{\"level\":\"error\","},
    };
    // EXPECT_EQ lets the remaining cases run after a mismatch, and the name tells which one
    // failed.
    for (const Case& c : cases) EXPECT_EQ(causeLine(c.log), c.cause) << c.name;
}

}  // namespace
}  // namespace tamberlode::reconcile
