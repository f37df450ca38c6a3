// The Linux window: GTK's window, WebKit's view and the page bridge, in one file
// because they are one object graph that GTK's main thread owns and tears down together.
// (On Windows, COM's asynchronous creation splits the same roles into three files.)
#include "platform/shell.hpp"

#include "platform/dirs.hpp"
#include "platform/bridge_script.hpp"
#include "platform/linux/gtk_thread.hpp"
#include "platform/page_bridge.hpp"
#include "platform/single_instance.hpp"

#include <cstdio>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace orvane::platform {
namespace {

/// The page's private origin. Nothing outside it is ever loaded into the window.
constexpr std::string_view kScheme = "orvane";
constexpr std::string_view kOrigin = "orvane://app";
constexpr std::string_view kPageUrl = "orvane://app/";
constexpr const char* kHandlerName = "orvane";

/// WebKit's script message handler named "orvane", whose replies are the promise
/// `postMessage` returns.
constexpr std::string_view kTransport = R"js(
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvane;
if (handler) {
  installBridge((message) => handler.postMessage(JSON.stringify(message)));
}
)js";

// The one origin test shared by resource requests, navigations and bridge calls.
bool is_own_url(std::string_view uri) { return page_bridge::on_origin(uri, kOrigin); }

/// Holds a reply the page waits for until the answer is there; sends nothing twice.
class PendingReply {
public:
    // Takes its own references to the reply and the context, since an answer may come long after
    // the signal handler that supplied them has returned.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context)))
    {
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply()
    {
        // A call nobody answered is rejected here, so the page's promise does not stay pending for
        // ever.
        if (m_reply != nullptr) {
            webkit_script_message_reply_return_error_message(m_reply, "the launcher dropped this call");
            webkit_script_message_reply_unref(m_reply);
        }
        g_object_unref(m_context);
    }

    // The envelope travels as one JavaScript string. Clearing m_reply afterwards turns a second
    // send, and the destructor's rejection, into nothing. There is no lock around it, so it
    // belongs on GTK's thread.
    void send(const std::string& envelope)
    {
        if (m_reply == nullptr) {
            return;
        }
        JSCValue* value = jsc_value_new_string(m_context, envelope.c_str());
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(m_reply);
        m_reply = nullptr;
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

// Returning G_SOURCE_REMOVE makes the task run once; GLib then calls delete_posted on it.
gboolean run_posted(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Also frees a task whose source is destroyed before it ever ran.
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The way into GTK from other threads: g_idle_add_full may be called anywhere, and the task runs
// later on the thread of the main loop. The heap copy belongs to the idle source. Tasks share one
// priority, so they run in the order they were posted.
void post_to_main(std::function<void()> task)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new std::function<void()>(std::move(task)),
                    &delete_posted);
}

} // namespace
} // namespace orvane::platform

namespace orvane::platform {

/// Forwards the engine's events to the page from whatever thread they come.
class PageEvents final {
public:
    // Runs while the Impl is still being constructed, so it may only store the reference.
    explicit PageEvents(Shell::Impl& shell) : m_shell(shell) {}
    void emit(std::string_view event, std::string payload_json);

private:
    Shell::Impl& m_shell;
};

// The state behind a Shell, used on GTK's thread. Shell::create fills in hooks, options and
// context; window and view appear only once the main loop of Shell::run executes its first task.
// They go back to null when the window is destroyed, which can happen while tasks and signals are
// still due, so code that uses them checks first.
struct Shell::Impl {
    ShellHooks hooks;
    ShellOptions options;
    // An owned reference, released in the destructor.
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    // Borrowed: the window's container owns the view, and both pointers are cleared together.
    WebKitWebView* view = nullptr;
    // Set by show and not reset. It decides whether a lost web process ends the run or only
    // reloads the page.
    bool shown = false;
    // True from just before gtk_main until quit or the return of gtk_main.
    bool running = false;
    // Set when the web process ends before the window was shown; Shell::run returns it as its
    // error.
    std::optional<std::string> failure;
    PageEvents events{*this};

    ~Impl()
    {
        // The window goes before the context its view was built on. Destroying it emits "destroy",
        // whose handler clears both pointers and calls quit, which does nothing once the loop has
        // ended.
        if (window != nullptr) {
            gtk_widget_destroy(window);
        }
        if (context != nullptr) {
            g_object_unref(context);
        }
    }

    void create_window();
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void show();
    void start_drag();
    void pick_folder(const std::string& start, std::shared_ptr<PendingReply> reply);
    // Signals, the window's destruction and a lost web process all lead here, sometimes one after
    // another; the flag lets only the first call leave the main loop.
    void quit()
    {
        if (running) {
            running = false;
            gtk_main_quit();
        }
    }
};

// The script is built on the calling thread and evaluated on GTK's. Whether there is a view is
// checked when the task runs, so an event that arrives before the window exists or after it is
// gone is dropped.
void PageEvents::emit(std::string_view event, std::string payload_json)
{
    std::string script = page_bridge::event_script(event, payload_json);
    // The task keeps a bare pointer, so the Impl has to be alive when the task runs.
    Shell::Impl* shell = &m_shell;
    post_to_main([shell, script = std::move(script)]() {
        if (shell->view != nullptr) {
            webkit_web_view_evaluate_javascript(shell->view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        }
    });
}

namespace {

// Serves the page and its resources from memory: hooks.serve maps a path to a body, a MIME type
// and headers. A foreign address, or a path the hook does not know, ends as a "not found" error
// instead of a response.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* shell = static_cast<Shell::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ShellResponse> response;
    if (uri != nullptr && is_own_url(uri)) {
        response = shell->hooks.serve(path != nullptr ? path : "/");
    }
    if (!response) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body is moved to the heap and wrapped without copying. WebKit may read the stream after
    // this function has returned, so the string is deleted only when the last reference to the
    // bytes goes.
    auto* body = new std::string(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer b) { delete static_cast<std::string*>(b); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(reply, 200, "OK");
    webkit_uri_scheme_response_set_content_type(reply, response->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // Takes over the headers, which is why they are not released below with the other objects.
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// TRUE tells WebKit that the message is handled and its reply will be sent, at once or later,
// through the PendingReply made in handle_message.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data)
{
    static_cast<Shell::Impl*>(data)->handle_message(value, reply);
    return TRUE;
}

// Returning TRUE means the decision has been made here. A navigation within the page's origin goes
// ahead; one to a web site is ignored, and the window keeps its page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && is_own_url(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // The launcher has exactly one window; links to the site go through open_site.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    // Other decisions, such as those on responses, are left to WebKit's default.
    default:
        return FALSE;
    }
}

// A null widget means no new view, so a script's request for a window comes to nothing even if it
// gets past the policy handler.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// TRUE suppresses the menu; create_window connects this handler only when the developer tools are
// off.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE;
}

// What happens depends on whether the page was ever shown: before that the run ends with an error,
// afterwards the page is loaded again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* shell = static_cast<Shell::Impl*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "stopped";
    if (!shell->shown) {
        // The page never came up: the web view cannot run here.
        shell->failure = std::string("the web view's web process ") + why;
        // Leaves gtk_main, after which Shell::run finds the failure and returns it.
        shell->quit();
        return;
    }
    // The player sees a blank window otherwise; the page starts over and picks up the
    // state of the running launcher through its commands.
    webkit_web_view_reload(view);
}

// GLib calls this from the main loop, not inside the signal handler itself, so GTK calls are
// allowed here.
gboolean on_unix_signal(gpointer data)
{
    static_cast<Shell::Impl*>(data)->quit();
    return G_SOURCE_CONTINUE;
}

// Called when the notice descriptor becomes readable: another launch has announced itself, and the
// existing window is brought forward. G_SOURCE_CONTINUE keeps the watch for later launches.
gboolean on_instance_notice(gint, GIOCondition, gpointer data)
{
    // Made by Shell::watch and owned by the watch, so it is not deleted here.
    auto* pair = static_cast<std::pair<Shell::Impl*, const SingleInstance*>*>(data);
    // The command line is handed over but, like the launcher's own, not read.
    (void)pair->second->take_notice();
    Shell::Impl* shell = pair->first;
    // A window the page has not shown yet stays hidden; it is not ready to be seen.
    if (shell->window != nullptr && shell->shown) {
        // A minimised window has to be restored as well as raised.
        gtk_window_deiconify(GTK_WINDOW(shell->window));
        // Stays in use where the window is not an X11 one, as under Wayland.
        guint32 time = GDK_CURRENT_TIME;
        GdkWindow* gdk_window = gtk_widget_get_window(shell->window);
        if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
            // Window managers that prevent focus stealing want a real timestamp.
            time = gdk_x11_get_server_time(gdk_window);
        }
        gtk_window_present_with_time(GTK_WINDOW(shell->window), time);
    }
    return G_SOURCE_CONTINUE;
}

/// Decodes the icon files and gives them to the window; the window manager and the
/// task switcher take the size they show.
void set_icons(GtkWindow* window, const std::vector<std::string_view>& icons)
{
    GList* list = nullptr;
    for (const std::string_view png : icons) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr) {
            continue;
        }
        const bool written = gdk_pixbuf_loader_write(
            loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
        // A loader must be closed before its last reference goes, even after a failed write.
        // Closing also finishes the decoding, so the picture counts only if both steps succeeded.
        const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
        GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (pixbuf != nullptr) {
            // The picture belongs to the loader, which is released just below; the list needs a
            // reference of its own.
            list = g_list_append(list, g_object_ref(pixbuf));
        }
        g_object_unref(loader);
    }
    // If no icon could be decoded, the window is left as it is. The window keeps its own
    // references, so the list and ours can be freed.
    if (list != nullptr) {
        gtk_window_set_icon_list(window, list);
        g_list_free_full(list, g_object_unref);
    }
}

} // namespace

// Builds the window and everything in it, as the first task inside the main loop. The context must
// already exist with its scheme registered. Loading the page comes last: by then the bridge
// script, the message handler and the policy signals are in place, so the first document already
// meets all of them.
void Shell::Impl::create_window()
{
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window);
    gtk_window_set_title(win, std::string(options.title).c_str());
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_default_size(win, options.width, options.height);
    // Not gtk_window_set_resizable(FALSE): that sizes the window to the web view's
    // natural height, the whole document. Equal minimum and maximum pin the size.
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = options.width;
    geometry.min_height = geometry.max_height = options.height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    set_icons(win, options.icons);

    char css[64];
    // Only the low 24 bits count, which keeps the colour to six digits: 0x1A2B3C gives #1a2b3c.
    std::snprintf(css, sizeof css, "window { background-color: #%06x; }", options.background & 0xFFFFFFU);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    // However the window comes to be destroyed, both pointers are cleared before the loop is told
    // to end, so tasks that still run find null instead of a dead widget.
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](Shell::Impl* self) {
                                 self->window = nullptr;
                                 self->view = nullptr;
                                 self->quit();
                             }),
                             this);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Injected before the page's own scripts run, so they can rely on the bridge from their first
    // line. Only the top frame gets it; embedded frames do not.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(kTransport).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    // This name, the detail after "::" in the signal below and the property read in kTransport
    // must all agree, or messages from the page reach no handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::orvane", G_CALLBACK(on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.dev_tools ? TRUE : FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.dev_tools ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The context and the content manager can only be given while the view is being constructed,
    // hence g_object_new with properties. The view keeps its own references, so ours to the
    // settings and the manager are dropped right after.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        manager, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(manager);

    // The same colour as the window's, split into channels from 0 to 1: a byte of 0x80 becomes 128
    // / 255, about 0.5. It fills the view wherever the page has not painted.
    GdkRGBA background{static_cast<double>((options.background >> 16) & 0xFF) / 255.0,
                       static_cast<double>((options.background >> 8) & 0xFF) / 255.0,
                       static_cast<double>(options.background & 0xFF) / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    if (!options.dev_tools) {
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    }

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // The window stays hidden: the page shows it after its first rendering, which it
    // does (painting included) while hidden.
    webkit_web_view_load_uri(view, std::string(kPageUrl).c_str());
}

// Reached through the page's own "show" call. It does nothing if the window has already been
// destroyed.
void Shell::Impl::show()
{
    if (window == nullptr) {
        return;
    }
    // From now on a second launch may raise the window, dragging is allowed, and a lost web
    // process leads to a reload.
    shown = true;
    gtk_window_present(GTK_WINDOW(window));
}

// Hands the move over to the window manager, for a window without a title bar of its own. It gives
// up silently if there is no visible window, no pointer or no pressed button.
void Shell::Impl::start_drag()
{
    if (window == nullptr || !shown) {
        return;
    }
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (pointer == nullptr || gdk_window == nullptr) {
        return;
    }
    GdkModifierType state{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &state);
    // The press reached us through the page; if the button is up again by now, a move
    // started here would follow the pointer until the next click.
    if ((state & GDK_BUTTON1_MASK) == 0) {
        return;
    }
    // The move needs screen coordinates, so the position is asked of the device and not of the
    // window.
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
}

// Opens the dialog and returns at once. The main loop goes on, and the reply is sent from the
// response handler when the user has chosen.
void Shell::Impl::pick_folder(const std::string& start, std::shared_ptr<PendingReply> reply)
{
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        std::string(options.title).c_str(), window != nullptr ? GTK_WINDOW(window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
        nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Four fifths of the main window, multiplied first so that integer division loses little: 1001
    // gives 800.
    gtk_window_set_default_size(GTK_WINDOW(dialog), options.width * 4 / 5, options.height * 4 / 5);
    // The typed folder only chooses where the dialog opens, and only when it exists.
    if (!start.empty() && g_path_is_absolute(start.c_str()) != FALSE &&
        g_file_test(start.c_str(), G_FILE_TEST_IS_DIR) != FALSE) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    }
    // This copy of the pointer belongs to the signal connection and is deleted with it. If the
    // dialog is destroyed without a response, that releases the reply, whose destructor rejects
    // the page's call.
    auto* keep = new std::shared_ptr<PendingReply>(std::move(reply));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto& pending = *static_cast<std::shared_ptr<PendingReply>*>(data);
            // The answer for cancelling, closing the dialog or having no usable name: a success
            // with no folder, not an error.
            std::string envelope = "{\"ok\":null}";
            if (response == GTK_RESPONSE_ACCEPT) {
                gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                // A name that is not UTF-8 cannot travel as page text; it counts as no choice.
                if (name != nullptr && g_utf8_validate(name, -1, nullptr) != FALSE) {
                    // js_string turns the name into a quoted literal, so quotes and backslashes in
                    // a folder's name do not break the envelope.
                    envelope = "{\"ok\":" + page_bridge::js_string(name) + "}";
                }
                g_free(name);
            }
            // The answer goes first, as destroying the dialog ends the connection that holds the
            // reply.
            pending->send(envelope);
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        keep, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingReply>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);
}

// The entry point for calls from the page: it checks the caller, parses the message and carries
// out one operation. The reply is shared because some operations finish later; invoke and
// pick_folder keep a copy, while the others answer before this returns.
void Shell::Impl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply)
{
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Navigation never leaves the page's origin, but the bridge checks its caller anyway.
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    // No view, a foreign address or a message that is not a string gets the same refusal, before
    // anything is parsed.
    if (uri == nullptr || !is_own_url(uri) || !jsc_value_is_string(value)) {
        pending->send("{\"err\":\"refused\"}");
        return;
    }
    gchar* raw = jsc_value_to_string(value);
    // The result is used after raw has been freed, so it must own its strings.
    auto call = page_bridge::read_call(raw);
    g_free(raw);
    if (!call) {
        // The error is itself the envelope the page receives.
        pending->send(call.error());
        return;
    }
    const std::string done(page_bridge::kDone);
    switch (call->op) {
    case page_bridge::Op::invoke:
        // The callback sends directly without posting, so the hook has to call it on GTK's thread.
        // If the hook drops it uncalled, the last copy of the reply rejects the call.
        hooks.invoke(call->command, std::move(call->args),
                     [pending](std::string envelope) { pending->send(envelope); });
        break;
    case page_bridge::Op::show:
        show();
        pending->send(done);
        break;
    case page_bridge::Op::minimize:
        if (window != nullptr) {
            gtk_window_iconify(GTK_WINDOW(window));
        }
        pending->send(done);
        break;
    case page_bridge::Op::close:
        pending->send(done);
        // After the reply has gone out, so that the page's promise settles first.
        post_to_main([this]() {
            if (window != nullptr) {
                gtk_window_close(GTK_WINDOW(window));
            }
        });
        break;
    case page_bridge::Op::drag:
        start_drag();
        pending->send(done);
        break;
    case page_bridge::Op::toggle_maximize:
        // The window is not resizable, so maximising changes nothing.
        pending->send(done);
        break;
    case page_bridge::Op::pick_folder:
        // No reply is sent here; the dialog's handler does that.
        pick_folder(call->start, pending);
        break;
    }
}

Shell::Shell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Shell::~Shell() = default;

// Prepares GTK and the web context but no window yet; that waits for run. Failure to open the
// display comes back as text and leaves nothing behind to clean up.
tl::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellHooks hooks, ShellOptions options)
{
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        const char* display = g_getenv("DISPLAY");
        return tl::unexpected(std::string("cannot open display: ") + (display != nullptr ? display : ""));
    }
    // The calling thread is now GTK's thread, so run has to be called on the same one.
    gtk::mark_ready();

    auto impl = std::make_unique<Impl>();
    impl->hooks = std::move(hooks);
    // The icons are views of the encoded files, whose bytes must stay in place until create_window
    // has decoded them.
    impl->options = options;

    // The web view keeps its profile in the launcher's own folders, not under the
    // program name WebKit would pick.
    std::string data_dir;
    // Without a local data folder data_dir stays empty, and the null passed below leaves the
    // choice to WebKit.
    if (auto local = local_data_dir()) {
        data_dir = (*local / options.app_id).string();
    }
    const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / options.app_id).string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
        cache_dir.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The model with the smallest caches; the page's resources are served from within this process
    // anyway.
    webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The raw pointer stays valid although impl is moved below: moving a unique_ptr does not move
    // the object it owns.
    webkit_web_context_register_uri_scheme(impl->context, std::string(kScheme).c_str(), &on_scheme_request,
                                           impl.get(), nullptr);
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

// Only the primary instance receives notices, so there is nothing to watch in another. The watch
// is not removed here, and it refers to both the Shell and the instance: both must outlive the
// main loop's use of it.
void Shell::watch(const SingleInstance& instance)
{
    if (!instance.primary()) {
        return;
    }
    auto* pair = new std::pair<Impl*, const SingleInstance*>(m_impl.get(), &instance);
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, instance.notice_fd(), G_IO_IN, &on_instance_notice, pair,
                       [](gpointer p) { delete static_cast<std::pair<Impl*, const SingleInstance*>*>(p); });
}

// Runs the main loop on the calling thread until something calls quit, then reports whether the
// web view failed to start.
tl::expected<void, std::string> Shell::run()
{
    Impl* impl = m_impl.get();
    g_unix_signal_add(SIGTERM, &on_unix_signal, impl);
    g_unix_signal_add(SIGINT, &on_unix_signal, impl);
    // Posted so that the window is built inside the running loop. The ready hook, if set, follows
    // once the window exists and the page has begun to load, though not necessarily finished.
    post_to_main([impl]() {
        impl->create_window();
        if (impl->hooks.ready) {
            impl->hooks.ready();
        }
    });
    // Set before the loop starts, so that a quit from its very first task takes effect.
    impl->running = true;
    gtk_main();
    impl->running = false;
    if (impl->failure) {
        return tl::unexpected(*impl->failure);
    }
    return {};
}

void Shell::post(std::function<void()> task) { post_to_main(std::move(task)); }

// The time limit goes unused, as there is nothing to wait for; the continuation still runs later
// from the main loop, not inside this call.
void Shell::close_web_view(std::chrono::milliseconds, std::function<void()> then)
{
    // WebKit's processes are this process's children and hold nothing a new launcher
    // would be refused: they end with it.
    post_to_main(std::move(then));
}

void Shell::emit(std::string_view event, std::string payload_json)
{
    m_impl->events.emit(event, std::move(payload_json));
}

// Passes the address to the desktop's default application for its scheme. Success means only that
// the application was launched, not that the page opened.
tl::expected<void, std::string> Shell::open_url(const std::string& url)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) == FALSE) {
        // The message is copied before the GError that owns it is freed.
        std::string text = error != nullptr ? error->message : "no application opens this address";
        if (error != nullptr) {
            g_error_free(error);
        }
        return tl::unexpected(std::move(text));
    }
    return {};
}

} // namespace orvane::platform
