// A sheet with a masked text field on the real desktop: the field is there with its placeholder and
// size, and the chosen button comes back with the typed text (label `gui`).
#include "real_window.h"

#include <tuple>

#include "support/temp_dir.h"

using namespace talvora;

namespace {

GtkWidget* findWidget(GtkWidget* root, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* w = findWidget(c, type)) return w;
    return nullptr;
}

GtkWidget* openMessageDialog() {
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
        g_object_unref(w);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) return w;
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return nullptr;
}

class FieldSheet : public window_test::RealWindow {};

TEST_F(FieldSheet, TheTypedTextComesBackWithTheButton) {
    auto e = openReady();
    platform::Alert alert;
    alert.message = "Your key";
    alert.field = platform::AlertField{"Paste the key (sk-…)", 360, 24, true};
    alert.buttons = {{"Save", ""}, {"Cancel", ""}, {"Get a Key…", ""}};
    std::optional<std::pair<int, std::string>> got;
    desktop->show_field_sheet(*e->window, alert, [&got](int b, std::string text) { got.emplace(b, std::move(text)); });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (dialog = openMessageDialog()) != nullptr; }));
    GtkWidget* entry = findWidget(dialog, GTK_TYPE_PASSWORD_ENTRY);
    ASSERT_TRUE(entry);
    gchar* placeholder = nullptr;
    g_object_get(entry, "placeholder-text", &placeholder, nullptr);
    EXPECT_STREQ(placeholder, "Paste the key (sk-…)");
    g_free(placeholder);
    int w = 0, h = 0;
    gtk_widget_get_size_request(entry, &w, &h);
    EXPECT_EQ(w, 360);
    EXPECT_EQ(h, 24);
    gtk_editable_set_text(GTK_EDITABLE(entry), "sk-typed-secret");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_dialog_response(GTK_DIALOG(dialog), 0);
    G_GNUC_END_IGNORE_DEPRECATIONS
    ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got->first, 0);
    EXPECT_EQ(got->second, "sk-typed-secret");
}

TEST_F(FieldSheet, ThePopUpMenuSitsAboveTheFieldAndItsItemComesBack) {
    auto e = openReady();
    platform::Alert alert;
    alert.message = "Your key";
    alert.field = platform::AlertField{"Paste the key", 360, 24, true};
    alert.choice = platform::AlertChoice{{"First kind", "Second kind"}, 1, 364, 26};
    alert.buttons = {{"Save", ""}, {"Cancel", ""}};
    std::optional<std::tuple<int, int, std::string>> got;
    desktop->show_choice_sheet(*e->window, alert, [&got](int b, int chosen, std::string text) {
        got.emplace(b, chosen, std::move(text));
    });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (dialog = openMessageDialog()) != nullptr; }));
    GtkWidget* menu = findWidget(dialog, GTK_TYPE_DROP_DOWN);
    GtkWidget* entry = findWidget(dialog, GTK_TYPE_PASSWORD_ENTRY);
    ASSERT_TRUE(menu && entry);
    EXPECT_EQ(gtk_widget_get_next_sibling(menu), entry);  // the menu first, the field under it
    GListModel* items = gtk_drop_down_get_model(GTK_DROP_DOWN(menu));
    ASSERT_EQ(g_list_model_get_n_items(items), 2u);
    EXPECT_STREQ(gtk_string_list_get_string(GTK_STRING_LIST(items), 0), "First kind");
    EXPECT_EQ(gtk_drop_down_get_selected(GTK_DROP_DOWN(menu)), 1u);
    int w = 0, h = 0;
    gtk_widget_get_size_request(menu, &w, &h);
    EXPECT_EQ(w, 364);
    EXPECT_EQ(h, 26);
    gtk_drop_down_set_selected(GTK_DROP_DOWN(menu), 0);
    gtk_editable_set_text(GTK_EDITABLE(entry), "typed");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_dialog_response(GTK_DIALOG(dialog), 0);
    G_GNUC_END_IGNORE_DEPRECATIONS
    ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, std::make_tuple(0, 0, std::string("typed")));
}

}  // namespace
