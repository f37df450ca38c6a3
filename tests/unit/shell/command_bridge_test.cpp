/*
 * Drives CommandBridge from the outside with small handlers that return JSON text or a failure,
 * and compares the complete envelope, `{"ok":...}` or `{"err":...}`, that reaches the callback.
 * Immediate handlers answer before `call` returns. Async ones run on a TaskPool, and their answer
 * travels through the poster given at construction. In the fixture that poster fills a queue under
 * a mutex, and the test thread takes tasks from it, playing the main loop. `attach` has to come
 * before a command can run; the tests without the fixture check the refusal before it and the
 * launcher's own command table after it.
 */
#include "shell/command_bridge.hpp"

#include "base/json_write.hpp"
#include "base/task_pool.hpp"
#include "settings/settings.hpp"
#include "shell/commands.hpp"
#include "shell/crash_hook.hpp"
#include "support/temp_dir.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

// The command context needs a sink, but these tests look only at answers, so events are dropped.
class NoEvents final : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

// A handler's text goes into the envelope as it stands, so the string must be quoted here: `es`
// becomes `"es"` and the answer `{"ok":"es"}`. The error from `get` is passed on unchanged, which
// keeps its wording the same for every handler.
Reply echo_lang(CommandContext&, const Args& args)
{
    auto lang = args.get<std::string>("lang");
    if (!lang) {
        return tl::unexpected(lang.error());
    }
    std::string out;
    json::append_string(out, *lang);
    return out;
}

Reply optional_url(CommandContext&, const Args& args)
{
    // Two levels of absence: the outer one says whether the argument could be read, the inner one
    // whether there is a value. A left-out field and an explicit null both give an empty inner
    // optional, while `false` fails the outer level.
    auto url = args.get<std::optional<std::string>>("url");
    if (!url) {
        return tl::unexpected(url.error());
    }
    // The quotes are added without escaping, which is enough only for plain text such as the `x`
    // of the test case.
    return *url ? "\"" + **url + "\"" : std::string("\"absent\"");
}

Reply flag(CommandContext&, const Args& args)
{
    // Nothing is converted from text: the string "yes" is a type error and does not count as true.
    auto verify = args.get<bool>("verify");
    if (!verify) {
        return tl::unexpected(verify.error());
    }
    return *verify ? std::string("true") : std::string("false");
}

// A failure that wraps an UpdateError reaches the caller as an object with `code` and `detail`,
// where argument errors arrive as a plain string.
Reply busy(CommandContext&, const Args&) { return tl::unexpected(CommandFailure(UpdateError::busy("already updating"))); }

// Written on a pool thread and read by the test thread without a lock of its own. The read comes
// after the answer has passed through the fixture's mutex, and that puts the write before it.
std::thread::id g_async_thread;
Reply slow(CommandContext&, const Args&)
{
    g_async_thread = std::this_thread::get_id();
    return std::string("42");
}

// Leaves by exception instead of returning a Reply. An exception that escaped a pool thread would
// end the process through std::terminate, so it has to be caught on the way.
Reply throws(CommandContext&, const Args&) { throw std::runtime_error("broken invariant"); }

/// The bridge with a stand-in main loop: posted tasks queue up until the test runs them.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest()
        : m_app(m_dir / "data", Endpoints{}, Settings{}),
          m_bridge(
              {{"echo_lang", Runs::immediate, &echo_lang},
               {"optional_url", Runs::immediate, &optional_url},
               {"flag", Runs::immediate, &flag},
               {"busy", Runs::immediate, &busy},
               {"slow", Runs::async, &slow},
               {"throws", Runs::async, &throws}},
              m_pool, [this](std::function<void()> task) {
                  {
                      // An async answer is posted from a pool thread, hence the lock. The inner
                      // block ends before the notify, so the woken test thread does not find the
                      // mutex still held.
                      std::lock_guard lock(m_mutex);
                      m_posted.push_back(std::move(task));
                  }
                  m_wake.notify_all();
              })
    {
        // The empty braces stand where the launcher table test passes its URL opener; no command
        // of this fixture opens a site.
        m_bridge.attach(CommandContext{m_app, m_events, {}});
    }

    /// The answer of an immediate call, which arrives before `call` returns.
    std::string call_now(std::string_view command, std::string args)
    {
        // The callback writes to a local of this frame, which works only for commands that answer
        // before `call` returns. The optional tells "no answer" from an empty one.
        std::optional<std::string> answer;
        m_bridge.call(command, std::move(args), [&](std::string envelope) { answer = std::move(envelope); });
        EXPECT_TRUE(answer) << command << " did not answer at once";
        return answer.value_or("");
    }

    /// Runs the main loop's tasks until one answer has arrived.
    std::string call_async(std::string_view command)
    {
        std::optional<std::string> answer;
        m_bridge.call(command, "{}", [&](std::string envelope) { answer = std::move(envelope); });
        // Reading `answer` without a lock is fine here: its callback runs inside the posted task,
        // and this thread has not run that yet.
        EXPECT_FALSE(answer) << "answered before the task ran";
        std::unique_lock lock(m_mutex);
        // The predicate is tested before the first sleep, so a task posted earlier is not missed.
        // The ten seconds only keep a lost answer from hanging the run.
        if (!m_wake.wait_for(lock, std::chrono::seconds(10), [&] { return !m_posted.empty(); })) {
            ADD_FAILURE() << "nothing posted";
            return "";
        }
        // One task is taken per call. A command whose answer needed a second one would yield an
        // empty string.
        auto task = std::move(m_posted.front());
        m_posted.pop_front();
        // The mutex is not recursive, so it is released first; a task that posted another one
        // would otherwise block on it.
        lock.unlock();
        task();
        return answer.value_or("");
    }

    // The order of these members matters, since they are built from top to bottom: the folder
    // before the app whose data lies in it, and the pool, mutex and queue before the bridge that
    // is handed them.
    test::TempDir m_dir;
    App m_app;
    NoEvents m_events;
    TaskPool m_pool{2};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_posted;
    CommandBridge m_bridge;
};

TEST_F(BridgeTest, ArgumentsAreCheckedByNameAndTypeBeforeTheCommandRuns)
{
    struct Case {
        const char* command;
        const char* args;
        const char* answer;
    };
    // The column in a message is where reading stopped. In `{"lang":5}` that is 9, the `5` itself;
    // a `null` there ends at 12; a repeated key is reported at 19, the closing quote of the second
    // `lang`. The unclosed object has 12 characters and fails at 13, one past its end. Empty
    // argument text gives the same message as `{}`.
    const Case cases[] = {
        {"echo_lang", R"({"lang":"es"})", R"({"ok":"es"})"},
        {"echo_lang", R"({"other":1,"lang":"en","more":{"a":[]}})", R"({"ok":"en"})"},
        {"echo_lang", "{}", R"({"err":"invalid args `lang` for command `echo_lang`: missing field `lang` at line 1 column 2"})"},
        {"echo_lang", "", R"({"err":"invalid args `lang` for command `echo_lang`: missing field `lang` at line 1 column 2"})"},
        {"echo_lang", R"({"lang":5})",
         R"({"err":"invalid args `lang` for command `echo_lang`: invalid type: integer `5`, expected a string at line 1 column 9"})"},
        {"echo_lang", R"({"lang":null})",
         R"({"err":"invalid args `lang` for command `echo_lang`: invalid type: null, expected a string at line 1 column 12"})"},
        {"echo_lang", R"({"lang":"es","lang":"en"})",
         R"({"err":"invalid args `lang` for command `echo_lang`: duplicate field `lang` at line 1 column 19"})"},
        {"echo_lang", R"({"lang":"es")", R"({"err":"invalid args `lang` for command `echo_lang`: expected `,` or `}` at line 1 column 13"})"},
        {"echo_lang", R"(["es"])", R"({"err":"the arguments of command `echo_lang` must be an object"})"},
        {"echo_lang", R"("es")", R"({"err":"the arguments of command `echo_lang` must be an object"})"},
        {"optional_url", "{}", R"({"ok":"absent"})"},
        {"optional_url", R"({"url":null})", R"({"ok":"absent"})"},
        {"optional_url", R"({"url":"x"})", R"({"ok":"x"})"},
        {"optional_url", R"({"url":false})",
         R"({"err":"invalid args `url` for command `optional_url`: invalid type: boolean `false`, expected a string at line 1 column 12"})"},
        {"flag", R"({"verify":true})", R"({"ok":true})"},
        {"flag", R"({"verify":"yes"})",
         R"({"err":"invalid args `verify` for command `flag`: invalid type: string \"yes\", expected a boolean at line 1 column 15"})"},
        {"busy", "{}", R"({"err":{"code":"busy","detail":"already updating"}})"},
        {"no_such", R"({"lang":"es"})", R"({"err":"unknown command `no_such`"})"},
        {"", "{}", R"({"err":"unknown command ``"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call_now(c.command, c.args), c.answer) << c.command << " " << c.args;
    }
}

TEST_F(BridgeTest, AsyncCommandsRunOnThePoolAndAnswerThroughTheMainLoop)
{
    // Cleared first because the global keeps its value between tests. A default id belongs to no
    // thread, so the first check below proves that the handler ran and the second that it ran
    // elsewhere.
    g_async_thread = {};
    EXPECT_EQ(call_async("slow"), R"({"ok":42})");
    EXPECT_NE(g_async_thread, std::thread::id{});
    EXPECT_NE(g_async_thread, std::this_thread::get_id());
}

TEST_F(BridgeTest, AFailureInsideAnAsyncCommandEndsOnlyThatCommand)
{
    ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
    // Static because the lambda captures nothing and so cannot reach an ordinary local.
    static int boxes = 0;
    install_crash_hook({.box = [](std::string_view) { ++boxes; }});
    // The caller gets a fixed text; the exception's own message, `broken invariant`, goes to the
    // crash log only.
    EXPECT_EQ(call_async("throws"), R"({"err":"command `throws` failed: internal fault"})");
    EXPECT_EQ(boxes, 1);
    // A plain std::runtime_error carries no source position, so the site is `<unknown>` with
    // zeros.
    EXPECT_EQ(test::read(m_dir / "config/orvane.launcher/crash.log"),
              "v1.1.0 panicked at <unknown>:0:0:\nbroken invariant\n");
    // The bridge goes on answering.
    EXPECT_EQ(call_async("slow"), R"({"ok":42})");
}

TEST(Bridge, CallsBeforeTheSetUpStepAreRefused)
{
    TaskPool pool(1);
    // `attach` is left out and the poster drops its tasks, so the refusal has to come straight
    // from `call`. The command exists and its arguments are valid, which leaves the missing set-up
    // as the only ground.
    CommandBridge bridge({launcher_commands().begin(), launcher_commands().end()}, pool, [](auto) {});
    std::string answer;
    bridge.call("set_lang", R"({"lang":"en"})", [&](std::string envelope) { answer = std::move(envelope); });
    EXPECT_EQ(answer, R"({"err":"command `set_lang`: the launcher is still starting"})");
}

TEST(Bridge, LauncherTableAnswersItsCommands)
{
    test::TempDir dir;
    Endpoints endpoints;
    endpoints.site_bases = {"https://taldrenor.example"};
    App app(dir / "data", std::move(endpoints), Settings{});
    NoEvents events;
    std::vector<std::string> opened;
    TaskPool pool(1);
    // Each task runs at once on the thread that posts it, so an async answer arrives without a
    // loop to drain.
    CommandBridge bridge({launcher_commands().begin(), launcher_commands().end()}, pool, [](auto task) { task(); });
    bridge.attach(CommandContext{app, events, [&](const std::string& url) -> tl::expected<void, std::string> {
                                     opened.push_back(url);
                                     return {};
                                 }});
    auto call = [&](std::string_view command, std::string args) {
        // The answer may come on this thread, before `get_future`, or later from the pool. A
        // promise keeps the value either way, and a second answer would make `set_value` throw.
        std::promise<std::string> answer;
        bridge.call(command, std::move(args), [&](std::string envelope) { answer.set_value(std::move(envelope)); });
        auto future = answer.get_future();
        return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? future.get() : "";
    };

    EXPECT_EQ(call("set_lang", R"({"lang":"ES"})"), R"({"err":{"code":"invalid","detail":"lang"}})");
    // The steps build on each other: the language stored here is why the site opens at `/en`
    // below.
    EXPECT_EQ(call("set_lang", R"({"lang":"en"})"), R"({"ok":null})");
    EXPECT_EQ(load_settings(dir / "data").lang, "en");
    EXPECT_EQ(call("open_site", R"({"url":null})"), R"({"ok":null})");
    EXPECT_EQ(call("open_site", R"({})"), R"({"ok":null})");
    EXPECT_EQ(call("open_site", R"({"url":"https://taldrenor.example.evil.test"})"),
              R"({"err":{"code":"invalid","detail":"not the site"}})");
    // Two entries for three calls: a null and a left-out `url` both open the start page, and the
    // refused address never reached the opener.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://taldrenor.example/en", "https://taldrenor.example/en"}));

    // The other commands answer through the same table.
    EXPECT_EQ(call("get_settings", "{}").rfind(R"({"ok":{"game_dir":)", 0), 0U);
    EXPECT_EQ(call("play", "{}"), R"({"err":{"code":"busy","detail":"not ready"}})");
    EXPECT_EQ(call("start_sync", "{}"),
              R"({"err":"invalid args `verify` for command `start_sync`: missing field `verify` at line 1 column 2"})");
    for (const char* command : {"pause_sync", "resume_sync"}) {
        EXPECT_EQ(call(command, "{}"), R"({"err":"updates are not available in this build"})") << command;
    }
    const std::string window_mode = call(
        "save_settings",
        R"({"input":{"game_dir":"/g","display":{"mode":"window","width":1280,"height":720,"stretch":false,"fps_limit":60,"vsync":true,"capture_mouse":false}}})");
    // The input is refused while the arguments are read, as the prefix shows. The reason that
    // follows is not fixed here.
    EXPECT_EQ(window_mode.rfind(R"({"err":"invalid args `input` for command `save_settings`: )", 0), 0U) << window_mode;
    EXPECT_EQ(call("news", R"({"lang":"en"})"), R"({"ok":[]})") << "no client, no news";
}

} // namespace
} // namespace orvane
