#include "base/json_write.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(JsonWrite, EscapesExactlyAsRequired)
{
    std::string out;
    json::append_string(out, "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9 C:\\G");
    EXPECT_EQ(out, R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                   "\x7f\xC3\xA9"
                   R"( C:\\G")");
}

TEST(JsonWrite, EmbeddedNulIsEscaped)
{
    std::string out;
    json::append_string(out, std::string_view("a\0b", 3));
    EXPECT_EQ(out, R"("a\u0000b")");
}

TEST(JsonWrite, LoneSurrogatesGoOutAsTheirEscapes)
{
    // What a parser makes of "\ud800" and "\udd86": bytes no UTF-8 reader accepts.
    // U+D7FF and U+E000 on either side are ordinary characters.
    std::string out;
    json::append_string(out, "a\xED\xA0\x80\xED\xB6\x86\xED\x9F\xBF\xEE\x80\x80\xED\xA0");
    EXPECT_EQ(out, R"("a\ud800\udd86)"
                   "\xED\x9F\xBF\xEE\x80\x80\xED\xA0\"");
}

TEST(JsonWrite, CompactWriterPlacesCommas)
{
    std::string out;
    json::CompactWriter w(out);
    w.begin_object().key("a").u64(18446744073709551615ULL).key("b").begin_array().string("x").null().boolean(true)
        .begin_object().end_object().end_array().key("c").raw(R"({"k":1})").end_object();
    EXPECT_EQ(out, R"({"a":18446744073709551615,"b":["x",null,true,{}],"c":{"k":1}})");
}

} // namespace
} // namespace orvane
