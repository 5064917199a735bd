/*
 * Finds the dialog or window attached to an editor's frame, describes it, and can dismiss it as a
 * user would. Both probe methods look the sheet up anew through gtkSheetOf and keep nothing
 * between calls. They share the button walk and the title clean-up, so a title that sheet reports
 * is the one cancel compares.
 */
#include <gtk/gtk.h>

#include "platform/linux/gtk_private.h"
#include "platform/linux/print/gtk_printing.h"

namespace talvora::platform {

namespace {

// The window attached to the editor's frame (the last shown when there are several).
GtkWindow* gtkSheetOf(Window& window) {
    auto* tab = dynamic_cast<Tab*>(&window);
    if (!tab || !tab->frame) return nullptr;
    GtkWindow* parent = tab->frame->window();
    GListModel* all = gtk_window_get_toplevels();
    GtkWindow* found = nullptr;
    for (guint i = 0, n = g_list_model_get_n_items(all); i < n; ++i) {
        auto* w = GTK_WINDOW(g_list_model_get_item(all, i));
        // There is no break, so a later match replaces an earlier one. The item's reference is
        // dropped at once and the returned pointer is borrowed: use it before the window can be
        // destroyed.
        if (gtk_window_get_transient_for(w) == parent && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
        g_object_unref(w);
    }
    return found;
}

// A button's title as shown: mnemonic underscores removed.
std::string gtkSheetTitle(GtkButton* button) {
    const char* label = gtk_button_get_label(button);
    std::string raw = label ? label : "";
    if (!gtk_button_get_use_underline(button)) return raw;
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        // An underscore is skipped and the character after it taken as it is, so "_Open" gives
        // "Open" and "Save__As" gives "Save_As". One at the very end is dropped.
        if (raw[i] == '_' && i + 1 < raw.size()) ++i;
        else if (raw[i] == '_') continue;
        out += raw[i];
    }
    return out;
}

void gtkSheetButtons(GtkWidget* view, std::vector<GtkButton*>& out) {
    // Stops at a button, so widgets nested inside it are not searched.
    if (GTK_IS_BUTTON(view)) return out.push_back(GTK_BUTTON(view));
    for (GtkWidget* c = gtk_widget_get_first_child(view); c; c = gtk_widget_get_next_sibling(c)) gtkSheetButtons(c, out);
}

std::vector<GtkButton*> gtkSheetButtonList(GtkWindow* sheet) {
    std::vector<GtkButton*> out;
    if (GtkWidget* content = gtk_window_get_child(sheet)) gtkSheetButtons(content, out);
    return out;
}

}  // namespace

std::optional<SheetInfo> GtkSheetProbe::sheet(Window& window) {
    GtkWindow* sheet = gtkSheetOf(window);
    if (!sheet) return std::nullopt;
    SheetInfo info;
    info.type = G_OBJECT_TYPE_NAME(sheet);
    const char* title = gtk_window_get_title(sheet);
    info.title = title ? title : "";
    if (GTK_IS_FILE_CHOOSER(sheet)) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(sheet);
        const GtkFileChooserAction action = gtk_file_chooser_get_action(chooser);
        info.kind = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "save" : "open";
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
            if (char* name = gtk_file_chooser_get_current_name(chooser)) {
                info.name = name;
                g_free(name);
            }
        if (GFile* dir = gtk_file_chooser_get_current_folder(chooser)) {
            // Null for a folder without a local path; `dir` is then left unset.
            if (char* path = g_file_get_path(dir)) {
                info.dir = path;
                g_free(path);
            }
            g_object_unref(dir);
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // Buttons without a text label, such as icon buttons, are left out.
    for (GtkButton* b : gtkSheetButtonList(sheet))
        if (std::string t = gtkSheetTitle(b); !t.empty()) info.buttons.push_back(std::move(t));
    return info;
}

// True means a sheet was found and asked to go, not that it has closed; a window may still refuse
// the close request.
bool GtkSheetProbe::cancel(Window& window) {
    GtkWindow* sheet = gtkSheetOf(window);
    if (!sheet) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (GTK_IS_FILE_CHOOSER(sheet) && GTK_IS_DIALOG(sheet)) {
        gtk_dialog_response(GTK_DIALOG(sheet), GTK_RESPONSE_CANCEL);
        return true;
    }
    GtkWidget* escape = GTK_IS_DIALOG(sheet) ? gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet), GTK_RESPONSE_CANCEL) : nullptr;
    // Clicking runs the button's own handlers. The dialog's cancel widget also matches when its
    // title is translated. Return right after the click, as it may destroy the sheet and the
    // buttons in this list.
    for (GtkButton* b : gtkSheetButtonList(sheet))
        if (gtkSheetTitle(b) == "Cancel" || GTK_WIDGET(b) == escape) {
            g_signal_emit_by_name(b, "clicked");
            return true;
        }
    // Without a cancel button the sheet ends as dismissed.
    if (GTK_IS_DIALOG(sheet)) gtk_dialog_response(GTK_DIALOG(sheet), GTK_RESPONSE_DELETE_EVENT);
    else gtk_window_close(sheet);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return true;
}

}  // namespace talvora::platform
