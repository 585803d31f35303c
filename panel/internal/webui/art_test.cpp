// The pictures the build draws: the application icon and each component
// logo are real drawings (many colours, a transparent surround or a plate),
// at the sizes the page, the window and the status item use.
#include <gtest/gtest.h>

#include <set>

#include "common/path.hpp"
#include "common/testing.hpp"
#include "icon/icon.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

struct Looks {
    int width = 0, height = 0;
    size_t colours = 0;       // distinct RGBA values
    bool transparent = false;  // some pixel fully transparent
};

Looks Examine(const std::string& png) {
    auto image = icon::Decode(png);
    if (!image) return {};
    Looks looks{image->width, image->height};
    std::set<uint32_t> seen;
    for (size_t at = 0; at + 3 < image->pixels.size(); at += 4) {
        const auto* p = &image->pixels[at];
        seen.insert(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        if (p[3] == 0) looks.transparent = true;
    }
    looks.colours = seen.size();
    return looks;
}

TEST(Art, TheIconAndEveryLogoAreDrawings) {
    common::testing::TempFolder home;
    Server server;
    server.ManifestPath = common::path::Join(home.path(), "config/tamberlode.yaml");
    common::http::Router router = server.Handler();
    auto get = [&](const std::string& path) { return router.Serve(Request::Make("GET", path)); };

    Looks icon = Examine(get("/appicon.png").body);
    EXPECT_EQ(icon.width, 256);
    EXPECT_EQ(icon.height, 256);
    EXPECT_TRUE(icon.transparent) << "rounded corners";
    EXPECT_GT(icon.colours, 100u);

    for (std::string name : {"caddy", "cloudflare", "cmder", "composer", "mailpit", "mariadb", "nodejs", "php",
                             "phpmyadmin", "python", "redis", "wp-cli"}) {
        Response served = get("/logos/" + name + ".png");
        ASSERT_EQ(served.status, 200) << name;
        Looks logo = Examine(served.body);
        EXPECT_EQ(logo.width, 64) << name;
        EXPECT_EQ(logo.height, 64) << name;
        EXPECT_TRUE(logo.transparent) << name;
        // A one-colour square has one or two; a mark's or a plate's edges and
        // letters have dozens.
        EXPECT_GT(logo.colours, 16u) << name;
    }
    // Where the marks come from, with their licences.
    Response notes = get("/LICENSE-logos.txt");
    EXPECT_EQ(notes.status, 200);
    EXPECT_NE(notes.body.find("php.png: simple-icons \"php\", CC-BY-SA-4.0"), std::string::npos) << notes.body;
}

}  // namespace
}  // namespace tamberlode::webui
