/*
 * Shows an error to the user in a GTK dialog, or writes the text to standard error when GTK cannot
 * be started. An atomic flag and thread id record whether GTK is up and which thread runs it, and
 * they decide the path. On GTK's own thread the dialog runs directly; from another thread it is
 * queued to the main loop, and the caller sleeps until the user has closed it.
 */
#include "platform/message_box.hpp"

#include "platform/linux/gtk_thread.hpp"

#include <atomic>
#include <memory>
#include <condition_variable>
#include <cstdio>
#include <gtk/gtk.h>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace orvane::platform {
namespace gtk {
namespace {
std::atomic<bool> g_ready{false};
std::atomic<std::thread::id> g_thread{};
} // namespace

void mark_ready() noexcept
{
    // The id is stored before the flag, so a thread that sees the flag set also sees the id.
    g_thread.store(std::this_thread::get_id());
    g_ready.store(true);
}

bool ready() noexcept { return g_ready.load(); }

bool on_gtk_thread() noexcept { return g_ready.load() && g_thread.load() == std::this_thread::get_id(); }

} // namespace gtk

namespace {

void to_stderr(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// On Linux the kernel's id of a process's first thread equals the process id.
bool is_process_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

void run_dialog(const std::string& caption, const std::string& text)
{
    // The text goes through "%s", so a percent sign in it is shown and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Runs a nested main loop and returns only once the dialog is answered or closed.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

struct Waiting {
    std::string caption;
    std::string text;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
};

} // namespace

void show_error_box(std::string_view caption, std::string_view text) noexcept
{
    try {
        if (!gtk::ready() && is_process_main_thread()) {
            // Before the shell exists (a failure early in start-up) the box opens its own
            // connection to the display, if there is one.
            if (gtk_init_check(nullptr, nullptr) != FALSE) {
                gtk::mark_ready();
            }
        }
        if (!gtk::ready()) {
            to_stderr(text);
            return;
        }
        if (gtk::on_gtk_thread()) {
            run_dialog(std::string(caption), std::string(text));
            return;
        }
        // GTK belongs to its own thread: ask it to show the box and wait for the user.
        auto waiting = std::make_shared<Waiting>();
        waiting->caption = caption;
        waiting->text = text;
        // This heap copy belongs to the idle source, whose destroy callback deletes it; the shared
        // state lives until both sides have let go.
        auto* keep = new std::shared_ptr<Waiting>(waiting);
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer data) -> gboolean {
                auto& w = **static_cast<std::shared_ptr<Waiting>*>(data);
                run_dialog(w.caption, w.text);
                {
                    std::lock_guard lock(w.mutex);
                    w.done = true;
                }
                w.done_signal.notify_all();
                return G_SOURCE_REMOVE;
            },
            keep, [](gpointer data) { delete static_cast<std::shared_ptr<Waiting>*>(data); });
        std::unique_lock lock(waiting->mutex);
        // The predicate covers a box closed before this wait began, as well as spurious wake-ups.
        waiting->done_signal.wait(lock, [&] { return waiting->done; });
    } catch (...) {
        to_stderr(text);
    }
}

} // namespace orvane::platform
