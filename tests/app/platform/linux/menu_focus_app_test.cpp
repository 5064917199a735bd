// A command picked from the native menu bar hands the keyboard to the page: "Rename Layer…" opens its
// dialog with the web view focused and the dialog's field active, so what the user types next goes
// into the field and not back to the menu bar.
#include "real_window.h"

#include <gtk/gtk.h>

#include "documents/layered/compose.h"
#include "documents/layered/psd_writer.h"
#include "shell/native_menu.h"

using namespace talvora;
namespace fs = std::filesystem;

namespace {

GtkWidget* focusFind(GtkWidget* root, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* w = focusFind(c, type)) return w;
    return nullptr;
}

GtkWindow* focusWindow() {
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
        g_object_unref(w);
        if (GTK_IS_APPLICATION_WINDOW(w) && gtk_widget_get_visible(w)) return GTK_WINDOW(w);
    }
    return nullptr;
}

using MenuFocus = window_test::RealPage;

TEST_F(MenuFocus, RenameLayerFromTheMenuBarFocusesTheDialogsField) {
    const int w = 4, h = 4;
    std::vector<PSD::Layer> layers(1);
    layers[0].name = "Sky";
    layers[0].rgba.assign(size_t(w) * h * 4, 200);
    const PSD::Bytes bytes = PSD::write(w, h, layers, *PSD::composite(layers, w, h));
    const fs::path file = home / "sky.psd";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    delegate->open_urls({file.string()});
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
    auto e = Editor::all()[0];
    ASSERT_TRUE(waitFor(e, "Yusk.state && Yusk.state.doc && Yusk.state.doc.layers.length === 1"));
    ASSERT_TRUE(pumpUntil([&] { return desktop->item_info(NativeMenu::kPick, "layer.rename").has_value(); }));

    // The keyboard is away from the page, as while a menu of the menu bar is open.
    GtkWindow* top = focusWindow();
    ASSERT_TRUE(top);
    ASSERT_TRUE(focusFind(GTK_WIDGET(top), GTK_TYPE_POPOVER_MENU_BAR));
    gtk_window_set_focus(top, nullptr);
    pump(std::chrono::milliseconds(100));
    ASSERT_EQ(gtk_window_get_focus(top), nullptr);

    desktop->activate_item(NativeMenu::kPick, "layer.rename");
    ASSERT_TRUE(waitFor(e, "document.getElementById('rename-dialog').open"));
    ASSERT_TRUE(pumpUntil([&] {
        GtkWidget* f = gtk_window_get_focus(top);
        return f && std::string(G_OBJECT_TYPE_NAME(f)) == "WebKitWebView";
    }, std::chrono::seconds(5)))
        << "the keyboard is not on the page";
    EXPECT_EQ(eval(e, "return document.activeElement && document.activeElement.id"), Dict("rename-input"));
}

}  // namespace
