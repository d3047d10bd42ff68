// The About item of the menu on a real display, where the application's icon is installed in the
// user's icon theme (as `cmake --install --prefix ~/.local` puts it): the dialog shows that icon.
// The theme is read once per process, so this test has a program of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_input.h"
#include "e2e_session.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;

TEST(AboutDialog, shows_the_installed_icon_of_the_application) {
    test::TempDir home;
    // In the user's data folder before the toolkit starts, so that its icon theme finds it there.
    const fs::path icons = home.path() / "data" / "icons" / "hicolor" / "32x32" / "apps";
    fs::create_directories(icons);
    fs::copy_file(ZELK_APP_ICON_PNG, icons / "zelk-vaskor.png");
    Session session(home.path(), 0, nullptr);
    std::optional<std::string> logo;
    const int code = session.run([&](Session& s) {
        DesktopInput input;
        std::vector<unsigned long> shown;
        const bool up = input.ok() && s.wait_until([&] {
            return s.app().windows().exists("main") && !(shown = input.shown_windows_titled("Zelk Vaskor")).empty();
        });
        if (!up) {
            s.app().loop().request_exit(1);
            return;
        }
        // The item acts on the active window; without a window manager the test gives it the focus.
        // Both are done again each second until the dialog shows: the toolkit may learn of the focus
        // only after the item was chosen, and then the item does nothing.
        bool chosen = false;
        for (int attempt = 0; attempt < 30 && !logo; ++attempt) {
            input.focus(shown.front());
            if (s.wait_until([] { return choose_menu_item("About Zelk Vaskor"); }, 1s)) chosen = true;
            (void)s.wait_until(
                [&] {
                    logo = shown_about_logo();
                    return logo.has_value();
                },
                1s);
        }
        s.app().loop().request_exit(chosen ? 0 : 2);
    });
    EXPECT_EQ(code, 0) << "1: no window came up; 2: the About item was not found in an active window";
    EXPECT_EQ(logo, std::optional<std::string>("zelk-vaskor"));
}

}  // namespace
}  // namespace zelk::e2e
