/*
 * Carries a call from the page to its handler and the answer back as one JSON envelope. `call`
 * looks up the command, checks the arguments and the context, then runs the handler at once or on
 * the task pool. Both ways go through `run_guarded` and `reply_envelope`, so refusals, program
 * failures and results reach the page in the same form. `attach` has to come before any command
 * can run.
 */
#include "shell/command_bridge.hpp"

#include "shell/crash_hook.hpp"
#include "base/json_write.hpp"
#include "base/task_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace orvane {
namespace {

// Looks only at the first character after JSON whitespace, so "[1]" is turned away but "{x"
// passes; the reader behind `Args::get` meets such errors when a handler asks for an argument.
bool is_object_text(std::string_view json)
{
    const auto first = json.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && json[first] == '{';
}

Reply refuse(std::string message) { return tl::unexpected(CommandFailure(BridgeError{std::move(message)})); }

/// Runs a handler, turning an exception that escapes it into the crash report. On the
/// main thread that ends the process, as every unexpected failure there does.
Reply run_guarded(const Command& command, CommandContext& context, std::string_view args_json)
{
    try {
        return command.handler(context, Args(command.name, args_json));
    } catch (...) {
        report_current_exception();
        // `_Exit` runs no destructors or exit handlers, so the report has to come first. On a pool
        // thread the process goes on, and the refusal below still gives the page its answer.
        if (on_main_thread()) {
            std::_Exit(kCrashExitCode);
        }
        return refuse(fmt::format("command `{}` failed: internal fault", command.name));
    }
}

} // namespace

BridgeError Args::argument_error(std::string_view name, std::string_view problem) const
{
    return BridgeError{fmt::format("invalid args `{}` for command `{}`: {}", name, m_command, problem)};
}

Reply to_reply(const Result<void>& result)
{
    if (!result) {
        return tl::unexpected(CommandFailure(result.error()));
    }
    return null_reply();
}

std::string reply_envelope(const Reply& reply)
{
    std::string out;
    if (reply) {
        out = "{\"ok\":";
        // The result is inserted unescaped, so a handler must return complete JSON: `null_reply`
        // gives {"ok":null}, and a bare word would break the envelope.
        out += *reply;
        out += '}';
        return out;
    }
    out = "{\"err\":";
    if (const auto* error = std::get_if<UpdateError>(&reply.error())) {
        out += error->to_json();
    } else {
        json::append_string(out, std::get<BridgeError>(reply.error()).message);
    }
    out += '}';
    return out;
}

CommandBridge::CommandBridge(std::vector<Command> table, TaskPool& pool, Post post)
    : m_table(std::move(table)), m_pool(pool), m_post(std::move(post))
{
}

CommandBridge::~CommandBridge() = default;

void CommandBridge::attach(CommandContext context)
{
    // Pool tasks read `m_context` when they run, and a second call would destroy the context they
    // use.
    m_context = std::make_unique<CommandContext>(std::move(context));
}

void CommandBridge::call(std::string_view name, std::string args_json, Respond respond)
{
    const auto command = std::find_if(m_table.begin(), m_table.end(),
                                      [&](const Command& c) { return c.name == name; });
    if (command == m_table.end()) {
        respond(reply_envelope(refuse(fmt::format("unknown command `{}`", name))));
        return;
    }
    // A call without arguments counts as an empty object, so it passes the check below.
    if (args_json.empty()) {
        args_json = "{}";
    }
    if (!is_object_text(args_json)) {
        respond(reply_envelope(refuse(fmt::format("the arguments of command `{}` must be an object", name))));
        return;
    }
    if (!m_context) {
        respond(reply_envelope(refuse(fmt::format("command `{}`: the launcher is still starting", name))));
        return;
    }
    if (command->runs == Runs::immediate) {
        respond(reply_envelope(run_guarded(*command, *m_context, args_json)));
        return;
    }
    // The context and the table entry live as long as the process; the task keeps
    // its own copies of everything else.
    m_pool.submit([this, entry = *command, args = std::move(args_json), respond = std::move(respond)]() mutable {
        // The handler and the envelope are finished on the pool thread; only `respond` is posted
        // to the main thread. `args` belongs to the task because `Args` merely views the text.
        std::string envelope = reply_envelope(run_guarded(entry, *m_context, args));
        m_post([respond = std::move(respond), envelope = std::move(envelope)]() { respond(envelope); });
    });
}

} // namespace orvane
