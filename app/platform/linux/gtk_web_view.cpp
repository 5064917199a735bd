// The editor page's web view on WebKitGTK: the "yusk" handler with reply, scripts, async calls.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/gtk_private.h"
#include "shell/base/reply.h"

namespace talvora::platform {

namespace {

const char* kSchemeKey = "talvora-scheme";

bool is_identifier(const std::string& k) {
    if (k.empty() || std::isdigit(static_cast<unsigned char>(k[0]))) return false;
    for (char c : k)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
    return true;
}

struct AsyncCall {
    std::function<void(ScriptResult)> done;
};

void finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    ScriptResult r;
    if (!value) {
        r.error = error && error->message ? error->message : "the script failed";
        if (error) g_error_free(error);
        return call->done(r);
    }
    r.ok = true;
    if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
        if (char* json = jsc_value_to_json(value, 0)) {
            r.value = parse_json(json);
            if (r.value.is_discarded()) r.value = nullptr;
            g_free(json);
        }
    }
    g_object_unref(value);
    call->done(r);
}

// The live editor views, oldest first: a new view is made related to one of them, so that all editors
// share one web process instead of one each.
std::vector<GtkWebViewImpl*>& live_views() {
    static std::vector<GtkWebViewImpl*> views;
    return views;
}
bool& sharing() {
    static bool on = true;
    return on;
}

}  // namespace

void share_web_process(bool on) { sharing() = on; }

GtkWebViewImpl::GtkWebViewImpl(WebViewDelegate& delegate, SchemeHandler& scheme)
    : delegate_(delegate), scheme_(scheme) {
    content_ = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // Each view keeps its own content manager (its message handler answers only its own page) and settings;
    // the related view only chooses the web process. A related view carries the context of its own.
    WebKitWebView* related = sharing() && !live_views().empty() ? live_views().front()->view_ : nullptr;
    if (related)
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "settings",
                                             settings, "related-view", related, nullptr));
    else
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "settings",
                                             settings, "web-context", webkit_web_context_get_default(), nullptr));
    live_views().push_back(this);
    g_object_unref(settings);
    g_object_ref_sink(view_);
    g_object_set_data(G_OBJECT(view_), kSchemeKey, &scheme_);
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
    const GdkRGBA grey{0.106f, 0.106f, 0.106f, 1.0f};
    webkit_web_view_set_background_color(view_, &grey);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "yusk", nullptr);
    message_signal_ =
        g_signal_connect(content_, "script-message-with-reply-received::yusk", G_CALLBACK(on_message), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
}

GtkWebViewImpl::~GtkWebViewImpl() {
    auto& live = live_views();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    remove_message_handlers();
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), kSchemeKey, nullptr);
    g_object_unref(view_);
    g_object_unref(content_);
}

SchemeHandler* scheme_of(WebKitWebView* view) {
    return view ? static_cast<SchemeHandler*>(g_object_get_data(G_OBJECT(view), kSchemeKey)) : nullptr;
}

void GtkWebViewImpl::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void GtkWebViewImpl::reload() { webkit_web_view_reload(view_); }

void GtkWebViewImpl::evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebViewImpl::call_async(const std::string& body, const nlohmann::json& args,
                                std::function<void(ScriptResult)> done) {
    // The arguments cross as one JSON text and are bound by name in the page, so objects and arrays
    // arrive as themselves (WebKit's own conversion turns only plain values into script values).
    std::string prologue;
    if (args.is_object() && !args.empty()) {
        std::string names;
        for (const auto& [k, v] : args.items()) {
            if (!is_identifier(k)) continue;
            names += (names.empty() ? "" : ", ") + k;
        }
        if (!names.empty()) prologue = "const {" + names + "} = JSON.parse(__talvoraArguments);\n";
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (!prologue.empty())
        g_variant_builder_add(&b, "{sv}", "__talvoraArguments", g_variant_new_string(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str()));
    const std::string script = prologue + body;
    webkit_web_view_call_async_javascript_function(view_, script.c_str(), -1, g_variant_builder_end(&b), nullptr,
                                                   nullptr, nullptr, finished, new AsyncCall{std::move(done)});
}

void GtkWebViewImpl::remove_message_handlers() {
    if (!message_signal_) return;
    g_signal_handler_disconnect(content_, message_signal_);
    message_signal_ = 0;
    webkit_user_content_manager_unregister_script_message_handler(content_, "yusk", nullptr);
}

gboolean GtkWebViewImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* v = static_cast<GtkWebViewImpl*>(self);
    std::optional<std::string> body;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        body = text ? std::string(text) : std::string();
        g_free(text);
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto answered = std::make_shared<bool>(false);
    v->delegate_.web_view_did_receive(std::move(body), [reply, context, answered](std::string text) {
        if (*answered) return;
        *answered = true;
        JSCValue* result = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
    return TRUE;
}

void GtkWebViewImpl::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    std::string why;
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: why = "the web process crashed"; break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: why = "the web process exceeded its memory limit"; break;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: why = "the web process was ended by the application"; break;
        default: why = "the web process ended for reason " + std::to_string(static_cast<int>(reason)); break;
    }
    static_cast<GtkWebViewImpl*>(self)->delegate_.web_view_process_terminated(why);
}

}  // namespace talvora::platform
