#pragma once

#include "app/app.hpp"
#include "app/event_sink.hpp"
#include "app/update_error.hpp"
#include "base/json_read.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

/// The bridge between the page's `invoke(command, args)` and the program's commands.
namespace orvane {

class TaskPool;

namespace detail {
template <class T>
inline constexpr bool kIsOptionalArg = false;
template <class T>
inline constexpr bool kIsOptionalArg<std::optional<T>> = true;
} // namespace detail

/// A refusal by the bridge itself: a command that does not exist, an argument that is
/// missing or of the wrong type. The page gets the text; it has no code.
struct BridgeError {
    std::string message;
    bool operator==(const BridgeError&) const = default;
};

/// Why a command did not answer with a result.
using CommandFailure = std::variant<BridgeError, UpdateError>;

/// A command's answer: its result as one JSON value in text form, or its failure.
using Reply = tl::expected<std::string, CommandFailure>;

/// Opens a URL with the desktop's default handler; the opener's error text on failure.
using UrlOpener = std::function<tl::expected<void, std::string>(const std::string& url)>;

class UpdateRunner;

/// What a command works with besides its arguments.
struct CommandContext {
    App& app;
    /// Where progress events go (the page, through the window).
    EventSink& events;
    UrlOpener open_url;
    /// Starts update runs; without one `start_sync` is refused.
    UpdateRunner* updates = nullptr;
    /// Ends the launcher after the current answer (exit code 0), once the game runs.
    std::function<void()> quit{};
};

/// A call's argument object, read one named argument at a time with the strict JSON
/// reader. Keys that no argument names are ignored.
class Args {
public:
    Args(std::string_view command, std::string_view json) : m_command(command), m_json(json) {}

    [[nodiscard]] std::string_view command() const noexcept { return m_command; }
    /// The whole argument object as the page sent it.
    [[nodiscard]] std::string_view json() const noexcept { return m_json; }
    /// A refusal of argument `name` with the reader's or checker's `problem`.
    [[nodiscard]] BridgeError argument_error(std::string_view name, std::string_view problem) const;

    /// The argument `name` as a `T` (bool, std::string, std::uint32_t, std::uint64_t,
    /// std::optional of those, or a record with a `json::Record` description). An
    /// optional argument may be absent or null; any other must be present. The error
    /// names the argument and the command.
    template <class T>
    [[nodiscard]] tl::expected<T, CommandFailure> get(std::string_view name) const
    {
        struct Holder {
            T value{};
        };
        Holder holder;
        const json::Field field{name, &json::TypeOf<T>::desc,
                                [](void* h) -> void* { return &static_cast<Holder*>(h)->value; },
                                !detail::kIsOptionalArg<T>};
        const json::TypeDesc desc{json::Kind::record, m_command, &field, 1};
        if (auto problem = json::detail::read_into(m_json, desc, &holder)) {
            return tl::unexpected(CommandFailure(argument_error(name, *problem)));
        }
        return std::move(holder.value);
    }

private:

    std::string_view m_command;
    std::string_view m_json;
};

/// How a command runs: to its end on the main thread before the answer, or on the
/// task pool with the answer delivered through the main loop later.
enum class Runs { immediate, async };

using Handler = Reply (*)(CommandContext& context, const Args& args);

/// One entry of the dispatch table.
struct Command {
    std::string_view name;
    Runs runs;
    Handler handler;
};

/// The JSON null answer of a command without a result.
[[nodiscard]] inline Reply null_reply() { return std::string("null"); }

/// Null, or the program's failure.
[[nodiscard]] Reply to_reply(const Result<void>& result);

/// The result written as JSON by `write` (a callable taking `const T&` and giving the
/// JSON text), or the program's failure.
template <class T, class Write>
[[nodiscard]] Reply to_reply(const Result<T>& result, Write&& write)
{
    if (!result) {
        return tl::unexpected(CommandFailure(result.error()));
    }
    return std::string(std::forward<Write>(write)(*result));
}

/// The text the page receives for an answer: `{"ok":RESULT}`, `{"err":{"code":…,
/// "detail":…}}` for a program failure, or `{"err":"…"}` for a refusal of the bridge.
[[nodiscard]] std::string reply_envelope(const Reply& reply);

/// Dispatches the page's calls through a command table.
class CommandBridge {
public:
    /// Runs a function on the main thread, later; callable from any thread.
    using Post = std::function<void(std::function<void()>)>;
    /// Receives the envelope of one answer, on the main thread.
    using Respond = std::function<void(std::string envelope)>;

    CommandBridge(std::vector<Command> table, TaskPool& pool, Post post);
    ~CommandBridge();
    CommandBridge(const CommandBridge&) = delete;
    CommandBridge& operator=(const CommandBridge&) = delete;

    /// Gives the commands what they work with; until then every call is refused.
    void attach(CommandContext context);

    /// Handles one call of the page. `respond` runs exactly once: before `call` returns
    /// for immediate commands and refusals, through `post` for asynchronous ones.
    void call(std::string_view command, std::string args_json, Respond respond);

private:
    std::vector<Command> m_table;
    TaskPool& m_pool;
    Post m_post;
    std::unique_ptr<CommandContext> m_context;
};

} // namespace orvane
