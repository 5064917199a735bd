// The application becoming active on GTK under a display: the first window that gets the focus counts,
// moving the focus between the application's own windows does not, and coming back after none of them
// had it counts again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>

#include "platform/linux/sync/gtk_app_activity.h"

namespace {

// Iterates the main context until `done` or about 5 s, then a little more so late events show.
bool pumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    }
    for (int i = 0; i < 20; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(5000);
    }
    return done();
}

TEST(GtkAppActivity, CountsBecomingActiveNotMovingBetweenOwnWindows) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(gtk_init_check());
    GtkApplication* app = gtk_application_new("org.ossel.Brume.ActivityTest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr));
    g_application_set_default(G_APPLICATION(app));
    {
        talvora::platform::GtkAppActivity activity;
        int became = 0;
        activity.watch([&] { ++became; });
        GtkWidget* a = gtk_application_window_new(app);
        GtkWidget* b = gtk_application_window_new(app);
        gtk_window_present(GTK_WINDOW(a));
        ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(a)); })) << "the display gives no focus";
        EXPECT_EQ(became, 1);
        gtk_window_present(GTK_WINDOW(b));
        ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(b)) && !gtk_window_is_active(GTK_WINDOW(a)); }));
        EXPECT_EQ(became, 1);
        // The focus goes to a window of another program (a window outside the application), then back.
        GtkWidget* other = gtk_window_new();
        gtk_window_present(GTK_WINDOW(other));
        ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));
        EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(a)) || gtk_window_is_active(GTK_WINDOW(b)));
        EXPECT_EQ(became, 1);
        gtk_window_present(GTK_WINDOW(a));
        ASSERT_TRUE(pumpUntil([&] { return became == 2; }));
        EXPECT_EQ(became, 2);
        gtk_window_destroy(GTK_WINDOW(other));
        gtk_window_destroy(GTK_WINDOW(a));
        gtk_window_destroy(GTK_WINDOW(b));
        pumpUntil([] { return true; });
    }
    g_application_set_default(nullptr);
    g_object_unref(app);
}

}  // namespace
