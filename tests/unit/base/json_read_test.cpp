/*
 * Checks the JSON reader by reading small texts into records and comparing either the values or
 * the exact error message, position included. A `json::Record` specialisation lists the fields of
 * each record type, and the reader works from that list. Texts go in through `read`, which works
 * on a copy, or `read_in_place`, which works in the caller's own string; the table runs each case
 * through both and requires them to agree. The remaining tests cover what a table of texts cannot
 * show: views, lengths, depth, element limits and positions.
 */
#include "base/json_read.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct Entry {
    std::string path;
    std::uint64_t size = 0;
    // Both a `null` and a member left out read as an empty optional.
    std::optional<std::uint64_t> gz;
    // Narrower than the other integers, so 4294967296, one past the largest u32, is refused here
    // although it would fit `size`.
    std::uint32_t schema = 0;
    // The table test needs equality to compare the results of the two ways of reading.
    bool operator==(const Entry&) const = default;
};

struct Doc {
    std::vector<Entry> files;
    std::optional<Entry> extra;
    std::unordered_map<std::string, Entry> known;
    bool flag = false;
    bool operator==(const Doc&) const = default;
};

} // namespace

// The unnamed namespace is closed first because a specialisation has to stand in a namespace that
// encloses the template.
template <>
struct json::Record<Entry> {
    // This name appears in messages, as in "expected struct Entry with 4 elements".
    static constexpr std::string_view name = "Entry";
    // The order is also the order of the array form: `["b",2,null,7]` gives path, size, gz and
    // schema. Moving a field changes what such arrays mean. Trailing fields that are optional or
    // defaulted may be left off, but `["a"]` is too short because `size` is required.
    static constexpr Field fields[] = {
        field<&Entry::path>("path"),
        field<&Entry::size>("size"),
        field<&Entry::gz>("gz"),
        field<&Entry::schema>("schema", Presence::defaulted),
    };
};

template <>
struct json::Record<Doc> {
    static constexpr std::string_view name = "Doc";
    // `files` comes first, so `[[["a",1]]]` reads as a whole document: the outer array is the Doc,
    // the next is `files`, and the innermost is one Entry.
    static constexpr Field fields[] = {
        field<&Doc::files>("files"),
        field<&Doc::extra>("extra"),
        field<&Doc::known>("known", Presence::defaulted),
        field<&Doc::flag>("flag", Presence::defaulted),
    };
};

namespace {

struct Named {
    // A view owns nothing, so the text that was read must outlive the record.
    std::string_view name;
    std::uint64_t size = 0;
};

} // namespace

template <>
struct json::Record<Named> {
    static constexpr std::string_view name = "Named";
    static constexpr Field fields[] = {
        field<&Named::name>("name"),
        field<&Named::size>("size"),
    };
};

namespace {

TEST(JsonRead, ViewsPointIntoTheTextReadInPlaceAndNowhereElse)
{
    std::string text = R"({"size":7,"name":"a\"b"})";
    auto named = json::read_in_place<Named>(text);
    ASSERT_TRUE(named) << named.error().message;
    // The text holds four bytes, `a\"b`, and the value three. The unescaped form has to be written
    // somewhere, and the bounds below require that place to be the text itself.
    EXPECT_EQ(named->name, "a\"b");
    EXPECT_GE(named->name.data(), text.data());
    EXPECT_LE(named->name.data() + named->name.size(), text.data() + text.size());
    // A copy of the text is gone when `read` returns, so a view cannot be read there.
    EXPECT_FALSE(json::read<Named>(R"({"name":"a","size":1})"));
}

TEST(JsonRead, NothingPastTheTextIsRead)
{
    // Texts of whole 32-byte steps of the ASCII scan, followed in memory by a byte that
    // is not UTF-8.
    for (const std::size_t size : {32U, 64U, 96U}) {
        // The opening takes 10 bytes and the closing `]}` takes 2, so `size - 12` spaces make the
        // document exactly `size` bytes. For 32 that is 10 + 20 + 2, with the bad byte at index
        // 32, just outside the view.
        const std::string buffer = R"({"files":[)" + std::string(size - 12, ' ') + "]}\xFF";
        const auto doc = json::read<Doc>(std::string_view(buffer).substr(0, size));
        EXPECT_TRUE(doc) << size << ": " << doc.error().message;
    }
}

struct Case {
    const char* name;
    // A string rather than a pointer, so that the `trailing_nul` case keeps its embedded NUL and
    // the byte after it.
    std::string text;
    const char* problem; // nullptr: must read
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in failures.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JsonReadTable : public ::testing::TestWithParam<Case> {};

TEST_P(JsonReadTable, ReadsOrDescribesTheProblem)
{
    const Case& c = GetParam();
    auto doc = json::read<Doc>(c.text);
    if (c.problem == nullptr) {
        EXPECT_TRUE(doc) << doc.error().message;
    } else {
        ASSERT_FALSE(doc) << "accepted: " << c.text;
        EXPECT_EQ(doc.error().message, c.problem);
    }

    // In the text's own memory: the same value, the same documents refused, and the
    // same message unless escapes moved the text the position is counted in.
    std::string own = c.text;
    auto in_place = json::read_in_place<Doc>(own);
    // From here on `doc` alone tells whether both reads succeeded, so either result may be
    // dereferenced or asked for its error accordingly.
    ASSERT_EQ(in_place.has_value(), doc.has_value()) << (in_place ? "" : in_place.error().message);
    if (doc) {
        EXPECT_EQ(*in_place, *doc);
    } else if (c.text.find('\\') == std::string::npos) {
        // Among the refused cases only `lone_low_surrogate_escape` contains a backslash, so it
        // alone skips this comparison.
        EXPECT_EQ(in_place.error().message, c.problem);
    }
}

// Columns count from 1 and point at the byte where the problem is known: the closing brace for a
// missing member, the last digit for a number out of range, the closing quote of a repeated key. A
// text that ends early is reported one past its end, so the 10 bytes of `unclosed` give column 11.
// Case names become part of the test names and must be unique, using only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReadTable,
    ::testing::Values(
        Case{"minimal", R"({"files":[]})", nullptr},
        Case{"any_order_and_unknown_members_skipped",
             R"({"zzz":{"deep":[1,{"x":[]}]},"flag":true,"files":[{"size":1,"path":"a","other":null}]})",
             nullptr},
        Case{"array_form_with_trailing_optionals_left_out", R"({"files":[["a",1],["b",2,null,7]]})",
             nullptr},
        Case{"whole_document_in_array_form", R"([[["a",1]]])", nullptr},
        Case{"surrounding_whitespace", " \t\r\n{\"files\":[]}\n ", nullptr},
        Case{"missing_required_member", R"({"files":[{"path":"a"}]})",
             "missing field `size` at line 1 column 22"},
        Case{"missing_member_position_on_later_line", "{\"files\":[\n  {\"size\":1}\n]}",
             "missing field `path` at line 2 column 12"},
        Case{"duplicate_member", R"({"files":[],"files":[]})", "duplicate field `files` at line 1 column 19"},
        Case{"duplicate_member_inside_record", R"({"files":[{"path":"a","size":1,"size":1}]})",
             "duplicate field `size` at line 1 column 37"},
        Case{"negative_integer", R"({"files":[{"path":"a","size":-1}]})",
             "invalid value: integer `-1`, expected u64 at line 1 column 31"},
        Case{"fraction", R"({"files":[{"path":"a","size":1.5}]})",
             "invalid type: floating point `1.5`, expected u64 at line 1 column 32"},
        Case{"exponent", R"({"files":[{"path":"a","size":1e2}]})",
             "invalid type: floating point `100`, expected u64 at line 1 column 32"},
        Case{"beyond_u64", R"({"files":[{"path":"a","size":18446744073709551616}]})",
             "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 49"},
        Case{"u64_max_fits", R"({"files":[{"path":"a","size":18446744073709551615}]})", nullptr},
        Case{"beyond_u32", R"({"files":[{"path":"a","size":1,"schema":4294967296}]})",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        Case{"string_for_integer", R"({"files":[{"path":"a","size":"1"}]})",
             "invalid type: string \"1\", expected u64 at line 1 column 32"},
        Case{"null_for_required", R"({"files":[{"path":null,"size":1}]})",
             "invalid type: null, expected a string at line 1 column 22"},
        Case{"null_for_defaulted", R"({"files":[],"flag":null})",
             "invalid type: null, expected a boolean at line 1 column 23"},
        Case{"object_for_sequence", R"({"files":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
        Case{"array_form_too_short", R"({"files":[["a"]]})",
             "invalid length 1, expected struct Entry with 4 elements at line 1 column 15"},
        Case{"array_form_too_long", R"({"files":[["a",1,null,0,5]]})",
             "invalid length 5, expected struct Entry with 4 elements at line 1 column 25"},
        Case{"trailing_text", R"({"files":[]} x)", "trailing characters at line 1 column 14"},
        Case{"trailing_nul", std::string("{\"files\":[]}\0x", 14), "trailing characters at line 1 column 13"},
        Case{"second_document", R"({"files":[]}{})", "trailing characters at line 1 column 13"},
        Case{"empty", "", "EOF while parsing a value at line 1 column 1"},
        Case{"not_json", "files", "expected value at line 1 column 2"},
        Case{"byte_order_mark", "\xEF\xBB\xBF{\"files\":[]}", "expected value at line 1 column 1"},
        Case{"invalid_utf8_in_string", "{\"files\":[{\"path\":\"\xC3\x28\",\"size\":1}]}",
             "invalid UTF-8 at line 1 column 20"},
        Case{"lone_low_surrogate_escape", R"({"files":[{"path":"\udc00","size":1}]})",
             "invalid unicode code point at line 1 column 26"},
        Case{"invalid_utf8_outside_strings", "{\"files\":[]}\xFF", "invalid UTF-8 at line 1 column 13"},
        Case{"overlong_encoding", "{\"files\":[{\"path\":\"\xC0\xAF\",\"size\":1}]}", "invalid UTF-8 at line 1 column 20"},
        Case{"encoded_surrogate", "{\"files\":[{\"path\":\"\xED\xA0\x80\",\"size\":1}]}",
             "invalid UTF-8 at line 1 column 20"},
        Case{"surrogate_pair_escape", R"({"files":[{"path":"\ud83d\ude00","size":1}]})", nullptr},
        Case{"raw_control_character", "{\"files\":[{\"path\":\"a\tb\",\"size\":1}]}",
             "invalid escape or control character in string at line 1 column 21"},
        Case{"comment", "{\"files\":[]} // no", "trailing characters at line 1 column 14"},
        Case{"unclosed", R"({"files":[)", "expected value at line 1 column 11"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(JsonRead, FillsRecordsFromBothForms)
{
    auto doc = json::read<Doc>(
        R"({"files":[{"path":"a/b","size":7,"gz":null},["c",9,3]],"extra":{"path":"x","size":0}})");
    ASSERT_TRUE(doc) << doc.error().message;
    ASSERT_EQ(doc->files.size(), 2U);
    EXPECT_EQ(doc->files[0].path, "a/b");
    EXPECT_EQ(doc->files[0].size, 7U);
    EXPECT_FALSE(doc->files[0].gz);
    EXPECT_EQ(doc->files[1].path, "c");
    // The array form has no names; the 3 lands in `gz` because it is the third element.
    EXPECT_EQ(doc->files[1].gz, std::optional<std::uint64_t>(3));
    ASSERT_TRUE(doc->extra);
    EXPECT_EQ(doc->extra->path, "x");
    EXPECT_FALSE(doc->flag);
}

// Only an optional takes `null` as absent. A plain defaulted field such as `flag` may be left out,
// but the table shows `null` refused for it.
TEST(JsonRead, NullOptionalRecordIsAbsent)
{
    auto doc = json::read<Doc>(R"({"files":[],"extra":null})");
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->extra);
}

TEST(JsonRead, MapKeysAreCaseSensitiveAndTheLastDuplicateWins)
{
    auto doc = json::read<Doc>(
        R"({"files":[],"known":{"A":{"path":"1","size":1},"a":{"path":"2","size":2},"A":{"path":"3","size":3}}})");
    ASSERT_TRUE(doc) << doc.error().message;
    // The three entries have two distinct keys, since the second "A" replaces the first. Keys of a
    // map differ here from members of a record, where a duplicate is an error.
    ASSERT_EQ(doc->known.size(), 2U);
    EXPECT_EQ(doc->known.at("A").path, "3");
    EXPECT_EQ(doc->known.at("a").path, "2");
}

TEST(JsonRead, NestingDeeperThanTheLimitIsRefusedSkippedMembersIncluded)
{
    // The record itself is the first level.
    const auto nested = [](std::size_t brackets) {
        // Doc has no member `junk`, so its value is skipped, and the depth must be counted while
        // skipping too.
        std::string text = R"({"files":[],"junk":)";
        text.append(brackets, '[');
        text.append(brackets, ']');
        return text + '}';
    };
    // One level for the record plus `kMaxDepth - 1` brackets reaches the limit exactly, which is
    // still allowed.
    EXPECT_TRUE(json::read<Doc>(nested(json::kMaxDepth - 1)));
    auto refused = json::read<Doc>(nested(json::kMaxDepth));
    ASSERT_FALSE(refused);
    // The text before the brackets is 19 bytes long. With the record as level 1, the 32nd bracket
    // opens level 33, at column 19 + 32 = 51.
    EXPECT_EQ(refused.error().message, "nested deeper than 32 levels at line 1 column 51");
    std::string in_place = nested(json::kMaxDepth);
    EXPECT_FALSE(json::read_in_place<Doc>(in_place));
    // What a hostile mirror would send: refused at the limit, whatever follows.
    EXPECT_FALSE(json::read<Doc>(nested(4'000'000)));
    EXPECT_FALSE(json::read<Doc>(std::string(4'000'000, '[')));
}

TEST(JsonRead, ElementsPastTheLimitAreRefusedBeforeTheyAreStored)
{
    struct Case {
        const char* text;
        std::size_t limit;
        const char* problem; // nullptr: read
    };
    // The position is where the first element over the limit starts: the fourth `[` at column 35,
    // or for a map the value after the key, at column 38. Elements of a record in array form do
    // not count, so `["b",2]` passes with a limit of 1.
    const Case cases[] = {
        {R"({"files":[["a",1],["b",2],["c",3]]})", 3, nullptr},
        {R"({"files":[["a",1],["b",2],["c",3],["d",4]]})", 3,
         "invalid length: more than 3 elements at line 1 column 35"},
        {R"({"files":[],"known":{"x":["a",1],"y":["b",2]}})", 1,
         "invalid length: more than 1 element at line 1 column 38"},
        // Each sequence counts its own elements; a skipped member counts nothing.
        {R"({"files":[["a",1]],"extra":["b",2],"junk":[1,2,3,4]})", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // The second argument is the value that reading starts from, the third the limit on
        // elements.
        auto doc = json::read_in_place<Doc>(text, Doc{}, c.limit);
        if (c.problem == nullptr) {
            EXPECT_TRUE(doc) << doc.error().message;
        } else {
            ASSERT_FALSE(doc);
            EXPECT_EQ(doc.error().message, c.problem);
        }
    }
    // A sequence of a million tiny records is refused at the element after the limit:
    // the target never holds more than the limit.
    std::string many = R"({"files":[)";
    for (int i = 0; i < 1'000'000; ++i) {
        many += i == 0 ? R"(["",0])" : R"(,["",0])";
    }
    many += "]}";
    Doc start;
    // Room for the ten records that the limit allows.
    start.files.reserve(10);
    auto refused = json::read_in_place<Doc>(many, std::move(start), 10);
    ASSERT_FALSE(refused);
    // The opening is 10 bytes, the first record 6 and each later one 7 with its comma. Ten records
    // end at 10 + 6 + 9 * 7 = 79, the comma is at 80 and the eleventh record starts at 81.
    EXPECT_EQ(refused.error().message, "invalid length: more than 10 elements at line 1 column 81");
}

TEST(JsonRead, PositionCountsLinesAndBytes)
{
    const std::string_view text = "ab\ncd\n\xC3\xA9x";
    EXPECT_EQ(json::position_of(text, 0).line, 1U);
    EXPECT_EQ(json::position_of(text, 4).line, 2U);
    EXPECT_EQ(json::position_of(text, 4).column, 2U);
    EXPECT_EQ(json::position_of(text, 8).column, 3U);
}

} // namespace
} // namespace orvane
