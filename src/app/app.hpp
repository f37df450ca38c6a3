#pragma once

#include "app/app_id.hpp"
#include "app/endpoints.hpp"
#include "app/settings_record.hpp"
#include "base/rate_limit.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvane {

namespace http {
class Client;
}

/// The launcher's shared state: one per process, created by the set-up step and
/// passed by reference to every command and to the update run.
///
/// The settings and the game executable have a lock each; never hold both, and never
/// hold either across a network wait.
class App {
public:
    /// `client` is the process's one HTTP client; without it nothing goes to the
    /// network (the news then stays empty).
    App(std::filesystem::path data_dir, Endpoints endpoints, Settings settings,
        std::shared_ptr<const http::Client> client = nullptr)
        : m_data_dir(std::move(data_dir)), m_endpoints(std::move(endpoints)),
          m_client(std::move(client)), m_limiter(settings.download_limit),
          m_settings(std::move(settings))
    {
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    [[nodiscard]] const std::filesystem::path& data_dir() const noexcept { return m_data_dir; }
    [[nodiscard]] const Endpoints& endpoints() const noexcept { return m_endpoints; }
    /// The shared HTTP client, thread-safe; null when the app was built without one.
    [[nodiscard]] const http::Client* http_client() const noexcept { return m_client.get(); }

    /// The process's one download speed limit, which every update transfer of any run
    /// counts against. It starts at the settings' limit; whoever changes that limit sets
    /// it here too, and a run in progress follows at once.
    [[nodiscard]] RateLimiter& download_limiter() noexcept { return m_limiter; }

    /// A copy of the settings as they are now.
    [[nodiscard]] Settings settings() const
    {
        std::lock_guard lock(m_settings_mutex);
        return m_settings;
    }

    /// Runs `f` on the settings under their lock; a settings write happens inside `f`
    /// so that what is written is what is in memory.
    template <class F>
    decltype(auto) with_settings(F&& f)
    {
        std::lock_guard lock(m_settings_mutex);
        return std::forward<F>(f)(m_settings);
    }

    [[nodiscard]] std::optional<std::string> game_exe() const
    {
        std::lock_guard lock(m_game_exe_mutex);
        return m_game_exe;
    }
    void set_game_exe(std::optional<std::string> exe)
    {
        std::lock_guard lock(m_game_exe_mutex);
        m_game_exe = std::move(exe);
    }

    /// An update run is in progress; taken by an atomic exchange so only one starts.
    std::atomic<bool> updating{false};
    /// The files of the mirror's next release are being fetched ahead of its day.
    std::atomic<bool> predownloading{false};
    /// The installation in the game folder may be started.
    std::atomic<bool> can_play{false};

private:
    const std::filesystem::path m_data_dir;
    const Endpoints m_endpoints;
    const std::shared_ptr<const http::Client> m_client;
    RateLimiter m_limiter;
    mutable std::mutex m_settings_mutex;
    Settings m_settings;
    mutable std::mutex m_game_exe_mutex;
    std::optional<std::string> m_game_exe;
};

/// The per-user data folder: the roaming data folder joined with `name` (the launcher's
/// application id unless told otherwise). Nothing is created; the first settings write
/// does that.
[[nodiscard]] std::optional<std::filesystem::path> resolve_data_dir(std::string_view name = kAppId);

} // namespace orvane
