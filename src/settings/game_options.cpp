#include "settings/game_options.hpp"

#include "base/json_write.hpp"
#include "platform/fs.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unordered_set>
#include <vector>

namespace orvane {
namespace {

constexpr std::string_view kOptionsFile = "settings.json";
constexpr std::string_view kOptionsTemp = "settings.json.tmp";
/// Deeper files are treated as damaged; it also bounds the recursion below.
constexpr int kMaxDepth = 128;

using Value = rapidjson::Value;

/// Hands a parser's events on to a document, refusing a container nested deeper than
/// `kMaxDepth` before the document builds it: a damaged file of nothing but brackets
/// then costs no memory in proportion to its length.
class DepthLimit {
public:
    explicit DepthLimit(rapidjson::Document& target) : m_target(target) {}

    bool Null() { return m_target.Null(); }
    bool Bool(bool b) { return m_target.Bool(b); }
    bool Int(int i) { return m_target.Int(i); }
    bool Uint(unsigned u) { return m_target.Uint(u); }
    bool Int64(std::int64_t i) { return m_target.Int64(i); }
    bool Uint64(std::uint64_t u) { return m_target.Uint64(u); }
    bool Double(double d) { return m_target.Double(d); }
    /// Every number arrives as its text (the parse runs with kParseNumbersAsStringsFlag)
    /// and is converted here rather than by RapidJSON 1.1.0, whose full-precision
    /// conversion normalises a zero significand by counting the leading zeros of 0: for
    /// "0e40", and for "184467440737095516156", whose rounded significand wraps to 0, it
    /// is undefined and gives a wrong value (Tencent/rapidjson issue 1249 and its
    /// neighbours, fixed upstream after 1.1.0). `std::from_chars` rounds correctly and
    /// ignores the locale. An integer keeps its exact value when it fits 64 bits.
    bool RawNumber(const char* s, rapidjson::SizeType length, bool)
    {
        const char* const end = s + length;
        if (std::string_view(s, length).find_first_of(".eE") == std::string_view::npos) {
            if (*s == '-') {
                std::int64_t value = 0;
                if (auto [at, error] = std::from_chars(s, end, value); error == std::errc{} && at == end) {
                    return m_target.Int64(value);
                }
            } else {
                std::uint64_t value = 0;
                if (auto [at, error] = std::from_chars(s, end, value); error == std::errc{} && at == end) {
                    return m_target.Uint64(value);
                }
            }
        }
        double value = 0;
        const auto [at, error] = std::from_chars(s, end, value);
        if (at != end) {
            return false;
        }
        if (error == std::errc::result_out_of_range) {
            // Too small for a double is zero, as RapidJSON reads it; too large is refused.
            if (!underflows(std::string_view(s, length))) {
                return false;
            }
            value = *s == '-' ? -0.0 : 0.0;
        } else if (error != std::errc{}) {
            return false;
        }
        return m_target.Double(value);
    }
    bool String(const char* s, rapidjson::SizeType length, bool copy)
    {
        return m_target.String(s, length, copy);
    }
    bool Key(const char* s, rapidjson::SizeType length, bool copy)
    {
        return m_target.Key(s, length, copy);
    }
    bool StartObject() { return enter() && m_target.StartObject(); }
    bool StartArray() { return enter() && m_target.StartArray(); }
    bool EndObject(rapidjson::SizeType members)
    {
        --m_depth;
        return m_target.EndObject(members);
    }
    bool EndArray(rapidjson::SizeType elements)
    {
        --m_depth;
        return m_target.EndArray(elements);
    }

private:
    bool enter() { return ++m_depth <= kMaxDepth; }

    /// Whether a number out of a double's range is out of it at the small end: its first
    /// significant digit stands right of the decimal point after the exponent applies.
    static bool underflows(std::string_view number)
    {
        if (number.starts_with('-')) {
            number.remove_prefix(1);
        }
        const std::size_t e = number.find_first_of("eE");
        long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view digits = number.substr(e + 1);
            const bool negative = digits.starts_with('-');
            if (negative || digits.starts_with('+')) {
                digits.remove_prefix(1);
            }
            // A longer exponent than this is beyond any double either way.
            if (digits.size() > 6) {
                return negative;
            }
            (void)std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
            exponent = negative ? -exponent : exponent;
        }
        const std::string_view significand = number.substr(0, e);
        const std::size_t point = std::min(significand.find('.'), significand.size());
        const std::size_t first = significand.find_first_not_of("0.");
        if (first == std::string_view::npos) {
            return true;
        }
        // The position of the first significant digit relative to the decimal point.
        const long position = first < point ? static_cast<long>(point - first) : -static_cast<long>(first - point - 1);
        return position + exponent <= 0;
    }

    rapidjson::Document& m_target;
    int m_depth = 0;
};

std::string_view name_of(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

/// Gives every object one member per key, the last one written, as the game's own reader
/// does (RapidJSON's DOM keeps them all), and refuses nesting beyond `kMaxDepth`.
bool keep_last_values(Value& value, int depth)
{
    if (depth > kMaxDepth) {
        return false;
    }
    if (value.IsArray()) {
        for (Value& element : value.GetArray()) {
            if (!keep_last_values(element, depth + 1)) {
                return false;
            }
        }
    } else if (value.IsObject()) {
        for (auto& member : value.GetObject()) {
            if (!keep_last_values(member.value, depth + 1)) {
                return false;
            }
        }
        // The earlier members of a repeated key, found from the end before any is
        // erased (erasing moves members, and short names live inside them).
        std::vector<rapidjson::SizeType> earlier;
        {
            std::unordered_set<std::string_view> seen;
            for (rapidjson::SizeType i = value.MemberCount(); i-- > 0;) {
                if (!seen.insert(name_of((value.MemberBegin() + i)->name)).second) {
                    earlier.push_back(i);
                }
            }
        }
        for (const rapidjson::SizeType i : earlier) {
            value.EraseMember(value.MemberBegin() + i);
        }
    }
    return true;
}

const Value* member(const Value* object, std::string_view name)
{
    if (object == nullptr || !object->IsObject()) {
        return nullptr;
    }
    for (const auto& m : object->GetObject()) {
        if (name_of(m.name) == name) {
            return &m.value;
        }
    }
    return nullptr;
}

bool is_true(const Value* v) { return v != nullptr && v->IsBool() && v->GetBool(); }

bool boolean_or(const Value* v, bool fallback)
{
    return v != nullptr && v->IsBool() ? v->GetBool() : fallback;
}

/// A non-negative integer, keeping its low 32 bits.
std::uint32_t u32_or(const Value* v, std::uint32_t fallback)
{
    if (v == nullptr || !v->IsUint64()) {
        return fallback;
    }
    return static_cast<std::uint32_t>(v->GetUint64());
}

void append_number(std::string& out, const Value& v)
{
    if (v.IsUint64()) {
        json::append_u64(out, v.GetUint64());
    } else if (v.IsInt64()) {
        out += fmt::format("{}", v.GetInt64());
    } else {
        // RapidJSON's shortest round-trip form: 1.5, 1.0, 1e100.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.Double(v.GetDouble());
        out.append(buffer.GetString(), buffer.GetSize());
    }
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void append_value(std::string& out, const Value& v, int level)
{
    switch (v.GetType()) {
    case rapidjson::kNullType:
        out += "null";
        return;
    case rapidjson::kFalseType:
        out += "false";
        return;
    case rapidjson::kTrueType:
        out += "true";
        return;
    case rapidjson::kNumberType:
        append_number(out, v);
        return;
    case rapidjson::kStringType:
        json::append_string(out, name_of(v));
        return;
    case rapidjson::kArrayType: {
        if (v.Empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const Value& element : v.GetArray()) {
            if (!first) {
                out += ",\n";
            }
            first = false;
            indent(out, level + 1);
            append_value(out, element, level + 1);
        }
        out += '\n';
        indent(out, level);
        out += ']';
        return;
    }
    case rapidjson::kObjectType: {
        if (v.ObjectEmpty()) {
            out += "{}";
            return;
        }
        std::vector<const Value::Member*> members;
        for (const auto& m : v.GetObject()) {
            members.push_back(&m);
        }
        // Byte order, as the game's own writer keeps its keys.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            return name_of(a->name) < name_of(b->name);
        });
        out += "{\n";
        bool first = true;
        for (const auto* m : members) {
            if (!first) {
                out += ",\n";
            }
            first = false;
            indent(out, level + 1);
            json::append_string(out, name_of(m->name));
            out += ": ";
            append_value(out, m->value, level + 1);
        }
        out += '\n';
        indent(out, level);
        out += '}';
        return;
    }
    }
}

} // namespace

struct GameOptions::Impl {
    rapidjson::Document doc;

    Impl() { doc.SetObject(); }

    /// The object member `name`, made an empty object when missing or not an object.
    Value& object_member(std::string_view name)
    {
        auto& allocator = doc.GetAllocator();
        for (auto& m : doc.GetObject()) {
            if (name_of(m.name) == name) {
                if (!m.value.IsObject()) {
                    m.value.SetObject();
                }
                return m.value;
            }
        }
        doc.AddMember(Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                      Value(rapidjson::kObjectType), allocator);
        return (doc.MemberEnd() - 1)->value;
    }

    void set(Value& object, std::string_view name, Value value)
    {
        auto& allocator = doc.GetAllocator();
        for (auto& m : object.GetObject()) {
            if (name_of(m.name) == name) {
                m.value = value;
                return;
            }
        }
        object.AddMember(Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                         value, allocator);
    }
};

GameOptions::GameOptions(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
GameOptions::GameOptions(GameOptions&&) noexcept = default;
GameOptions& GameOptions::operator=(GameOptions&&) noexcept = default;
GameOptions::~GameOptions() = default;

GameOptions GameOptions::parse(std::string_view text)
{
    auto impl = std::make_unique<Impl>();
    // RapidJSON skips a byte-order mark; strict JSON has none.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return GameOptions(std::move(impl));
    }
    rapidjson::Document doc;
    // Iterative parsing keeps the nesting off the call stack, and the depth limit keeps
    // it out of the parser's and the document's own stacks.
    constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    bool parsed = false;
    const auto generate = [&](rapidjson::Document& target) {
        rapidjson::MemoryStream memory(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
        DepthLimit limited(target);
        rapidjson::Reader reader;
        parsed = !reader.Parse<kFlags>(stream, limited).IsError();
        return parsed;
    };
    doc.Populate(generate);
    if (parsed && doc.IsObject() && keep_last_values(doc, 0)) {
        impl->doc.Swap(doc);
    }
    return GameOptions(std::move(impl));
}

GameOptions GameOptions::read(const std::filesystem::path& game_dir)
{
    auto text = platform::read_file(game_dir / kOptionsFile);
    if (!text) {
        return parse("{}");
    }
    return parse(*text);
}

Display GameOptions::display() const
{
    const Value* d = member(&m_impl->doc, "display");
    const Value* w = member(&m_impl->doc, "window");
    Display out;
    if (is_true(member(d, "fullscreen"))) {
        out.mode = DisplayMode::fullscreen;
    } else if (is_true(member(d, "borderless"))) {
        out.mode = DisplayMode::borderless;
    }
    out.width = u32_or(member(w, "width"), out.width);
    out.height = u32_or(member(w, "height"), out.height);
    out.fps_limit = u32_or(member(d, "fpsLimit"), out.fps_limit);
    out.stretch = boolean_or(member(d, "fullscreenStretch"), out.stretch);
    out.vsync = boolean_or(member(d, "vsync"), out.vsync);
    out.capture_mouse = boolean_or(member(d, "captureMouse"), out.capture_mouse);
    return out;
}

void GameOptions::apply(const Display& display)
{
    Impl& impl = *m_impl;
    // Both are made objects before either is filled: adding a member may move the
    // other one in memory.
    impl.object_member("window");
    impl.object_member("display");
    Value& window = impl.object_member("window");
    impl.set(window, "width", Value(display.width));
    impl.set(window, "height", Value(display.height));
    Value& d = impl.object_member("display");
    impl.set(d, "fullscreen", Value(display.mode == DisplayMode::fullscreen));
    impl.set(d, "borderless", Value(display.mode == DisplayMode::borderless));
    impl.set(d, "fullscreenStretch", Value(display.stretch));
    impl.set(d, "fpsLimit", Value(display.fps_limit));
    impl.set(d, "vsync", Value(display.vsync));
    impl.set(d, "captureMouse", Value(display.capture_mouse));
}

std::string GameOptions::text() const
{
    std::string out;
    append_value(out, m_impl->doc, 0);
    return out;
}

Result<void> GameOptions::write(const std::filesystem::path& game_dir) const
{
    // Flushed before the rename publishes it, so that a crash never leaves the game an
    // empty options file.
    const std::filesystem::path file = game_dir / kOptionsFile;
    if (auto saved = platform::replace_file(file, game_dir / kOptionsTemp, text(),
                                            platform::Durability::flushed);
        !saved) {
        return io_failure_at(saved.error(), platform::utf8_of(file));
    }
    return {};
}

} // namespace orvane
