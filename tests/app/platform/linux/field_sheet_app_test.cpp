// A sheet with a masked text field on the real desktop: the field is there with its placeholder and
// size, and the chosen button comes back with the typed text (label `gui`).
#include "real_window.h"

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

}  // namespace
