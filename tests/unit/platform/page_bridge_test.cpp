#include "platform/bridge_script.hpp"
#include "platform/page_bridge.hpp"

#include <gtest/gtest.h>

// The page's messages as every shell reads them, and the script the page gets.
namespace orvane::platform::page_bridge {
namespace {

TEST(PageBridge, ReadsEachOperation)
{
    auto call = read_call(R"({"op":"invoke","command":"get_state","args":"{\"a\":1}"})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->op, Op::invoke);
    EXPECT_EQ(call->command, "get_state");
    EXPECT_EQ(call->args, R"({"a":1})");

    call = read_call(R"({"op":"invoke","command":"get_state"})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->args, "{}");

    call = read_call(R"({"op":"pick_folder","start":"C:\\Games"})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->op, Op::pick_folder);
    EXPECT_EQ(call->start, "C:\\Games");

    const std::pair<std::string_view, Op> plain[] = {
        {"show", Op::show}, {"minimize", Op::minimize}, {"close", Op::close},
        {"drag", Op::drag}, {"toggle_maximize", Op::toggle_maximize}, {"pick_folder", Op::pick_folder},
    };
    for (const auto& [name, op] : plain) {
        call = read_call(R"({"op":")" + std::string(name) + R"("})");
        ASSERT_TRUE(call) << name << ": " << call.error();
        EXPECT_EQ(call->op, op) << name;
    }
}

TEST(PageBridge, RefusesWhatIsNotTheBridgesJson)
{
    struct Case {
        std::string_view text;
        std::string_view reply_start;
    };
    const Case cases[] = {
        {"", R"({"err":"malformed call: )"},
        {"not json", R"({"err":"malformed call: )"},
        // JSON of another shape is refused too (the reader may take an array for a record).
        {R"(["op","show"])", R"({"err":")"},
        {R"({"command":"get_state"})", R"({"err":"malformed call: )"},
        {R"({"op":7})", R"({"err":"malformed call: )"},
        {R"({"op":"invoke"})", R"({"err":"malformed call: invoke needs a command"})"},
        {R"({"op":"eval","command":"x"})", R"({"err":"unknown operation `eval`"})"},
        {R"({"op":"Show"})", R"({"err":"unknown operation `Show`"})"},
    };
    for (const auto& c : cases) {
        auto call = read_call(c.text);
        ASSERT_FALSE(call) << c.text;
        EXPECT_EQ(call.error().substr(0, c.reply_start.size()), c.reply_start) << c.text;
    }
    // A refusal is one JSON value whatever the reason holds.
    EXPECT_EQ(refusal("a \"quoted\"\nline"), R"({"err":"a \"quoted\"\nline"})");
}

TEST(PageBridge, OnlyThePagesOriginIsOwn)
{
    struct Case {
        std::string_view url;
        bool own;
    };
    const Case cases[] = {
        {"orvane://app", true},           {"orvane://app/", true},
        {"orvane://app/index.html", true}, {"orvane://app?x=1", true},
        {"orvane://app#top", true},       {"orvane://app.evil/", false},
        {"orvane://apps/", false},        {"orvane://ap", false},
        {"https://app/", false},          {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(on_origin(c.url, "orvane://app"), c.own) << c.url;
    }
}

TEST(PageBridge, EventsReachThePageAsTextWhateverTheyHold)
{
    // The payload travels as a string literal, so a payload that closes a string or a
    // script cannot run as code.
    EXPECT_EQ(event_script("progress", R"({"a":"</script>\"x"})"),
              R"(window.__orvaneDeliver && window.__orvaneDeliver("progress", "{\"a\":\"</script>\\\"x\"}");)");
}

TEST(PageBridge, TheSharedScriptKnowsNoTransport)
{
    // Each system's shell adds its own message channel; the shared part names none.
    EXPECT_EQ(kBridgeCore.find("webkit"), std::string_view::npos);
    EXPECT_EQ(kBridgeCore.find("chrome"), std::string_view::npos);
    const std::string script = bridge_script("installBridge(mySend);");
    EXPECT_EQ(script.rfind("(() => {", 0), 0u);
    EXPECT_LT(script.find("const installBridge"), script.find("installBridge(mySend);"));
    EXPECT_EQ(script.substr(script.size() - 6), "})();\n");
}

} // namespace
} // namespace orvane::platform::page_bridge
