#include "platform/linux/gtk_main_queue.h"

#include <glib.h>

namespace talvora::platform {

namespace {

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GtkMainQueue::GtkMainQueue() : main_(std::this_thread::get_id()) { install_main_queue(this); }

GtkMainQueue::~GtkMainQueue() { install_main_queue(nullptr); }

void GtkMainQueue::post(std::function<void()> block) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(block)), drop);
}

void GtkMainQueue::post_after(std::chrono::milliseconds delay, std::function<void()> block) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                       new std::function<void()>(std::move(block)), drop);
}

}  // namespace talvora::platform
