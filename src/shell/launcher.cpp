#include "shell/launcher.hpp"

#include "app/app.hpp"
#include "base/http.hpp"
#include "base/task_pool.hpp"
#include "orvane/build_config.hpp"
#include "platform/dirs.hpp"
#include "platform/memory.hpp"
#include "platform/message_box.hpp"
#include "platform/restart.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "platform/user_texts.hpp"
#include "settings/settings.hpp"
#include "shell/crash_hook.hpp"
#include "shell/window_icons.hpp"
#include "update/previous_build.hpp"
#include "update/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <source_location>

namespace orvane {
namespace {

/// How long a second launcher waits for the running one to take its command line.
constexpr std::chrono::seconds kHandOverWait{10};

/// How long a restart waits for the web view's browser to let go of its data folder.
constexpr std::chrono::seconds kBrowserExitWait{5};

/// The asynchronous commands (news, server status) are few and short.
constexpr unsigned kCommandWorkers = 2;

void show_box(std::string_view text) { platform::show_error_box(kMessageCaption, text); }

[[noreturn]] void end_process(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Nothing is waited for: an update run or a slow request simply stops, and the
    // next start picks up what it left on disk.
    std::_Exit(code);
}

} // namespace

std::string startup_failure_message(std::string_view error)
{
    const platform::WebViewRuntime runtime = platform::web_view_runtime();
    return fmt::format("No se pudo abrir el launcher: falta {0} o está dañado.\n"
                       "Instalalo desde {1} y volvé a abrirlo.\n"
                       "\n"
                       "The launcher could not start: {0} is missing or damaged. Install it from the "
                       "link above.\n"
                       "\n"
                       "({2})",
                       runtime.name, runtime.download, error);
}

tl::expected<std::unique_ptr<App>, std::string> set_up_app()
{
    auto data_dir = resolve_data_dir();
    if (!data_dir) {
        return tl::unexpected(std::string("cannot find the roaming application-data folder"));
    }
    auto client = http::Client::create();
    if (!client) {
        return tl::unexpected(fmt::format("cannot build the HTTP client: {}", client.error().text));
    }
    Settings settings = load_settings(*data_dir);
    return std::make_unique<App>(*data_dir, Endpoints::from_build(), std::move(settings), std::move(*client));
}

/// Hands the engine's events to the window's page.
class ShellEvents final : public EventSink {
public:
    explicit ShellEvents(platform::Shell*& shell) : m_shell(shell) {}
    void emit(std::string_view event, std::string payload_json) override
    {
        m_shell->emit(event, std::move(payload_json));
    }

private:
    platform::Shell*& m_shell;
};

int run_launcher(const LauncherParts& parts, const std::vector<std::string>& command_line)
{
    platform::keep_freed_memory();
    install_crash_hook({.box = &show_box, .fatal_signals = true});
    remove_previous_build();

    // If the instance cannot be claimed at all (no private folder for its lock), the
    // launcher still starts: refusing to start would be worse than a second window.
    auto instance = platform::SingleInstance::claim(kAppId);
    if (instance && !instance->primary()) {
        (void)instance->hand_over(command_line, kHandOverWait);
        end_process(0);
    }

    TaskPool pool(kCommandWorkers);
    platform::Shell* shell_ptr = nullptr;
    ShellEvents events(shell_ptr);
    CommandBridge bridge({parts.commands.begin(), parts.commands.end()}, pool,
                         [&shell_ptr](std::function<void()> task) { shell_ptr->post(std::move(task)); });
    std::unique_ptr<App> app;
    std::unique_ptr<UpdateRunner> updates;

    platform::ShellHooks hooks;
    hooks.serve = [assets = parts.assets](std::string_view path) -> std::optional<platform::ShellResponse> {
        auto response = serve_asset(assets, path);
        if (!response) {
            return std::nullopt;
        }
        return platform::ShellResponse{std::move(response->body), std::string(response->mime),
                                       std::move(response->headers)};
    };
    hooks.invoke = [&bridge](std::string_view command, std::string args,
                             std::function<void(std::string)> respond) {
        bridge.call(command, std::move(args), std::move(respond));
    };
    hooks.ready = [&]() {
        auto made = set_up_app();
        if (!made) {
            const auto here = std::source_location::current();
            crash({here.file_name(), here.line(), here.column()},
                  fmt::format("Failed to setup app: {}", made.error()));
        }
        app = std::move(*made);

        RunOptions run_options;
        // A next release announced by the mirror comes down while the player can play.
        run_options.predownload = true;
        if (auto exe = platform::current_exe()) {
            // A new build takes the executable's place; starting it with the same
            // arguments replaces this process, once the web view has let go of its data
            // folder, which the new build opens at once. Should the start fail, the
            // launcher simply ends: the next start runs the new build. The run itself
            // ends quietly meanwhile.
            run_options.self_update = SelfUpdateHooks{*exe, [exe = *exe, &command_line, &shell_ptr] {
                std::vector<std::string> args(command_line.begin() + (command_line.empty() ? 0 : 1),
                                              command_line.end());
                shell_ptr->close_web_view(kBrowserExitWait, [exe, args = std::move(args)] {
                    (void)platform::restart_process(exe, args);
                    end_process(0);
                });
            }};
        }
        updates = std::make_unique<UpdateRunner>(*app, events, std::move(run_options));
        bridge.attach(CommandContext{*app, events, &platform::Shell::open_url, updates.get(),
                                     [&shell_ptr] { shell_ptr->post([] { end_process(0); }); }});
    };

    auto shell = platform::Shell::create(std::move(hooks),
                                         {.title = kMessageCaption,
                                          .width = 960,
                                          .height = 600,
                                          .background = 0x060609,
                                          .app_id = kAppId,
                                          .dev_tools = build::kDevTools,
                                          .icons = window_icons()});
    if (!shell) {
        show_box(startup_failure_message(shell.error()));
        end_process(1);
    }
    shell_ptr = shell->get();
    if (instance) {
        (*shell)->watch(*instance);
    }
    auto ran = (*shell)->run();
    if (!ran) {
        show_box(startup_failure_message(ran.error()));
        end_process(1);
    }
    end_process(0);
}

} // namespace orvane
