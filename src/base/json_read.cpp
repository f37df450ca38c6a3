// The strict reader. Longer than most files here because its Handler is one state
// machine over RapidJSON's events (values, frames, skipping, exact error positions),
// which reads best whole.
#include "base/json_read.hpp"

#include "base/json_write.hpp"
#include "base/utf8.hpp"

#include <cstring>
#include <memory>
#include <type_traits>
#include <fmt/format.h>

// Every x86-64 processor has SSE2; RapidJSON then scans strings and whitespace 16 bytes
// at a time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

namespace orvane::json {

Position position_of(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, offset - line_start + 1};
}

namespace detail {
namespace {

/// How a parse may fill its records.
struct Mode {
    /// `std::string_view` members may point into the text (it outlives the records).
    bool views = false;
    /// The text may hold `\u` escapes, so parsed strings are checked for surrogates.
    bool unicode_escapes = true;
    /// The text holds no backslash: every string's content is as long as in the text.
    bool unescaped = false;
    /// The most elements one sequence or map may hold.
    std::size_t max_elements = SIZE_MAX;
};

Mode mode_for(std::string_view text, bool views, bool backslash) noexcept
{
    Mode mode;
    mode.views = views;
    mode.unescaped = !backslash;
    mode.unicode_escapes = backslash && utf8::may_escape_unicode(text);
    return mode;
}

std::string syntax_message(rapidjson::ParseErrorCode code)
{
    using namespace rapidjson;
    switch (code) {
    case kParseErrorDocumentEmpty:
        return "EOF while parsing a value";
    case kParseErrorDocumentRootNotSingular:
        return "trailing characters";
    case kParseErrorValueInvalid:
        return "expected value";
    case kParseErrorObjectMissName:
        return "key must be a string";
    case kParseErrorObjectMissColon:
        return "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
        return "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
        return "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
        return "invalid unicode escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
        return "invalid unicode surrogate";
    case kParseErrorStringEscapeInvalid:
        // RapidJSON also reports raw control characters inside a string this way.
        return "invalid escape or control character in string";
    case kParseErrorStringMissQuotationMark:
        return "EOF while parsing a string";
    case kParseErrorNumberTooBig:
        return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
        return "invalid number";
    default:
        return "invalid JSON";
    }
}

/// What a JSON token is, for "invalid type" messages.
std::string describe_string(std::string_view s)
{
    constexpr std::size_t kShown = 48;
    std::string out = "string ";
    append_string(out, s.substr(0, kShown));
    if (s.size() > kShown) {
        out.insert(out.size() - 1, "...");
    }
    return out;
}

std::string expected_name(const TypeDesc& type)
{
    if (type.kind == Kind::record) {
        return fmt::format("struct {}", type.expected);
    }
    return std::string(type.expected);
}

struct Frame {
    const TypeDesc* type;
    void* target;
    std::uint64_t seen = 0;    // records: one bit per field already given
    std::uint32_t index = 0;   // records in array form: next field
    bool array_form = false;
    std::size_t elements = 0;  // sequences and maps: elements so far
};

/// Pushes RapidJSON's SAX events straight into the target records.
template <class Stream>
class Handler {
public:
    Handler(Stream& stream, std::string_view text, const TypeDesc& root,
            void* target, Mode mode)
        : m_stream(stream), m_text(text), m_root(&root), m_root_target(target), m_mode(mode)
    {
        m_stack.reserve(8);
    }

    const std::optional<std::string>& problem() const { return m_problem; }

    bool Null() { return scalar(Token::null); }
    bool Bool(bool b)
    {
        m_bool = b;
        return scalar(Token::boolean);
    }
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Uint64(u); }
    bool Int64(std::int64_t i)
    {
        // "-0" arrives here as 0; it is no negative number.
        if (i >= 0) {
            return Uint64(static_cast<std::uint64_t>(i));
        }
        m_int = i;
        return scalar(Token::negative);
    }
    bool Uint64(std::uint64_t u)
    {
        m_uint = u;
        return scalar(Token::integer);
    }
    bool Double(double d)
    {
        m_double = d;
        return scalar(Token::floating);
    }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* s, rapidjson::SizeType length, bool)
    {
        at_string_end(s, length);
        m_string = std::string_view(s, length);
        // Escapes may spell a lone surrogate, which the parser encodes as bytes that
        // are not UTF-8 (always led by 0xED); the raw input itself is validated.
        if (m_mode.unicode_escapes && std::memchr(s, 0xED, length) != nullptr &&
            !utf8::valid(m_string)) {
            return fail("invalid unicode code point");
        }
        return scalar(Token::string);
    }
    bool StartObject() { return start(Token::object); }
    bool StartArray() { return start(Token::array); }
    bool Key(const char* s, rapidjson::SizeType length, bool)
    {
        if (m_skip_depth > 0) {
            return true;
        }
        at_string_end(s, length);
        const std::string_view key(s, length);
        if (m_mode.unicode_escapes && std::memchr(s, 0xED, length) != nullptr &&
            !utf8::valid(key)) {
            return fail("invalid unicode code point");
        }
        Frame& frame = m_stack.back();
        if (frame.type->kind == Kind::map) {
            m_key.assign(key);
            return true;
        }
        for (std::size_t i = 0; i < frame.type->field_count; ++i) {
            if (frame.type->fields[i].name == key) {
                if ((frame.seen >> i) & 1U) {
                    return fail(fmt::format("duplicate field `{}`", key));
                }
                frame.seen |= std::uint64_t{1} << i;
                m_field = static_cast<int>(i);
                return true;
            }
        }
        m_field = kSkip;
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return end(); }
    bool EndArray(rapidjson::SizeType) { return end(); }

private:
    enum class Token { null, boolean, integer, negative, floating, string, object, array };
    static constexpr int kSkip = -1;

    struct Destination {
        const TypeDesc* type = nullptr; // null: skip the value
        void* target = nullptr;
    };

    /// Errors point at the last byte of the token the parser just read. The iterative
    /// parser reports brackets before it consumes them and other tokens after.
    void at_token_end()
    {
        m_at = m_stream.Tell() > 0 ? m_stream.Tell() - 1 : 0;
        m_at_number_start = false;
    }
    void at_bracket()
    {
        m_at = m_stream.Tell();
        m_at_number_start = false;
    }

    /// The parser reads strings and numbers of an in-place stream through a copy of the
    /// stream, which it writes back only after the handler has seen the token: meanwhile
    /// the stream stands at the token's first byte, and its end is found from there.
    static constexpr bool kStaleDuringToken =
        std::is_same_v<Stream, rapidjson::InsituStringStream>;

    /// At the closing quote of the string whose content the parser left at `s`.
    void at_string_end(const char* s, std::size_t length)
    {
        if constexpr (kStaleDuringToken) {
            const auto start = static_cast<std::size_t>(s - m_stream.head_);
            // Escapes made the content shorter than its text: then the opening quote.
            m_at = m_mode.unescaped ? start + length : start - 1;
            m_at_number_start = false;
        } else {
            at_token_end();
        }
    }

    /// At the last character of the number just read (found when needed), or of any
    /// other scalar.
    void at_scalar_end(Token token)
    {
        if constexpr (kStaleDuringToken) {
            if (token == Token::integer || token == Token::negative || token == Token::floating) {
                // Its end is only looked for when a message needs it (`fail`).
                m_at = m_stream.Tell();
                m_at_number_start = true;
                return;
            }
        }
        at_token_end();
    }

    static bool is_number_character(char c)
    {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    }

    bool fail(std::string message)
    {
        if (m_at_number_start) {
            std::size_t end = m_at;
            while (end < m_text.size() && is_number_character(m_text[end])) {
                ++end;
            }
            m_at = end > 0 ? end - 1 : 0;
            m_at_number_start = false;
        }
        const Position at = position_of(m_text, m_at);
        m_problem = fmt::format("{} at line {} column {}", message, at.line, at.column);
        return false;
    }

    std::string describe(Token token) const
    {
        switch (token) {
        case Token::null:
            return "null";
        case Token::boolean:
            return fmt::format("boolean `{}`", m_bool);
        case Token::integer:
            return fmt::format("integer `{}`", m_uint);
        case Token::negative:
            return fmt::format("integer `{}`", m_int);
        case Token::floating:
            return fmt::format("floating point `{}`", m_double);
        case Token::string:
            return describe_string(m_string);
        case Token::object:
            return "map";
        case Token::array:
            return "sequence";
        }
        return "value";
    }

    bool type_error(Token token, const TypeDesc& type)
    {
        return fail(fmt::format("invalid type: {}, expected {}", describe(token), expected_name(type)));
    }

    /// Where the value that starts now goes, given the innermost open container.
    bool destination(Destination& out)
    {
        if (m_stack.empty()) {
            out = {m_root, m_root_target};
            return true;
        }
        Frame& frame = m_stack.back();
        switch (frame.type->kind) {
        case Kind::record:
            if (frame.array_form) {
                if (frame.index >= frame.type->field_count) {
                    return fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                            frame.index + 1, frame.type->expected,
                                            frame.type->field_count));
                }
                const Field& f = frame.type->fields[frame.index];
                frame.seen |= std::uint64_t{1} << frame.index;
                ++frame.index;
                out = {f.type, f.member(frame.target)};
                return true;
            }
            if (m_field == kSkip) {
                out = {};
                return true;
            }
            out = {frame.type->fields[m_field].type, frame.type->fields[m_field].member(frame.target)};
            return true;
        case Kind::vector:
        case Kind::map:
            if (++frame.elements > m_mode.max_elements) {
                return fail(fmt::format("invalid length: more than {} element{}", m_mode.max_elements,
                                        m_mode.max_elements == 1 ? "" : "s"));
            }
            out = {frame.type->element, frame.type->emplace(frame.target, frame.type->kind == Kind::map
                                                                              ? std::string_view(m_key)
                                                                              : std::string_view())};
            return true;
        default:
            return fail("internal: scalar frame");
        }
    }

    /// Unwraps an optional destination: null empties it, anything else fills it.
    bool unwrap_optional(Destination& d, Token token, bool& done)
    {
        done = false;
        if (d.type->kind != Kind::optional) {
            return true;
        }
        if (token == Token::null) {
            d.type->reset(d.target);
            done = true;
            return true;
        }
        d.target = d.type->emplace(d.target, {});
        d.type = d.type->element;
        return true;
    }

    bool scalar(Token token)
    {
        if (m_skip_depth > 0) {
            return true;
        }
        if (token != Token::string) { // a string's end is known already
            at_scalar_end(token);
        }
        Destination d;
        if (!destination(d)) {
            return false;
        }
        if (d.type == nullptr) {
            return true;
        }
        bool done;
        unwrap_optional(d, token, done);
        if (done) {
            return true;
        }
        switch (d.type->kind) {
        case Kind::boolean:
            if (token == Token::boolean) {
                *static_cast<bool*>(d.target) = m_bool;
                return true;
            }
            break;
        case Kind::u32:
            if (token == Token::integer) {
                if (m_uint > UINT32_MAX) {
                    return fail(fmt::format("invalid value: integer `{}`, expected u32", m_uint));
                }
                *static_cast<std::uint32_t*>(d.target) = static_cast<std::uint32_t>(m_uint);
                return true;
            }
            if (token == Token::negative) {
                return fail(fmt::format("invalid value: integer `{}`, expected u32", m_int));
            }
            break;
        case Kind::u64:
            if (token == Token::integer) {
                *static_cast<std::uint64_t*>(d.target) = m_uint;
                return true;
            }
            if (token == Token::negative) {
                return fail(fmt::format("invalid value: integer `{}`, expected u64", m_int));
            }
            break;
        case Kind::string:
            if (token == Token::string) {
                static_cast<std::string*>(d.target)->assign(m_string);
                return true;
            }
            break;
        case Kind::view:
            if (!m_mode.views) {
                return fail("internal: a string view is only read in place");
            }
            if (token == Token::string) {
                *static_cast<std::string_view*>(d.target) = m_string;
                return true;
            }
            break;
        default:
            break;
        }
        return type_error(token, *d.type);
    }

    bool start(Token token)
    {
        // Refused here, before the parser pushes the level onto its own stack: a
        // document of nothing but brackets would otherwise cost 8 bytes of that stack
        // for each of its bytes, skipped members included.
        if (m_stack.size() + m_skip_depth >= kMaxDepth) {
            at_bracket();
            return fail(fmt::format("nested deeper than {} levels", kMaxDepth));
        }
        if (m_skip_depth > 0) {
            ++m_skip_depth;
            return true;
        }
        at_bracket();
        Destination d;
        if (!destination(d)) {
            return false;
        }
        if (d.type == nullptr) {
            m_skip_depth = 1;
            return true;
        }
        bool done;
        unwrap_optional(d, token, done);
        const Kind kind = d.type->kind;
        if (kind == Kind::record || (kind == Kind::vector && token == Token::array) ||
            (kind == Kind::map && token == Token::object)) {
            m_stack.push_back(Frame{d.type, d.target, 0, 0, token == Token::array});
            m_field = kSkip;
            return true;
        }
        return type_error(token, *d.type);
    }

    bool end()
    {
        if (m_skip_depth > 0) {
            --m_skip_depth;
            return true;
        }
        at_bracket();
        const Frame& frame = m_stack.back();
        if (frame.type->kind == Kind::record) {
            for (std::size_t i = 0; i < frame.type->field_count; ++i) {
                const Field& f = frame.type->fields[i];
                if (f.required && !((frame.seen >> i) & 1U)) {
                    if (frame.array_form) {
                        return fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                                frame.index, frame.type->expected,
                                                frame.type->field_count));
                    }
                    return fail(fmt::format("missing field `{}`", f.name));
                }
            }
        }
        m_stack.pop_back();
        return true;
    }

    Stream& m_stream;
    std::string_view m_text;
    const TypeDesc* m_root;
    void* m_root_target;
    std::vector<Frame> m_stack;
    int m_field = kSkip;          // field index of the member whose value comes next
    std::string m_key;            // map key of the value that comes next
    std::size_t m_skip_depth = 0; // > 0 while inside a skipped member's container

    bool m_bool = false;
    std::uint64_t m_uint = 0;
    std::int64_t m_int = 0;
    double m_double = 0;
    std::string_view m_string;
    std::size_t m_at = 0; // offset that error messages point at
    /// `m_at` is the first character of the number just read, not yet its last.
    bool m_at_number_start = false;
    Mode m_mode;
    std::optional<std::string> m_problem;
};

/// Parses `text` from `stream` into `target`; the problem text on failure.
template <unsigned Flags, class Stream>
std::optional<std::string> parse(Stream& stream, std::string_view text, const TypeDesc& type,
                                 void* target, Mode mode)
{
    Handler<Stream> handler(stream, text, type, target, mode);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<Flags | rapidjson::kParseIterativeFlag>(stream, handler);
    if (result.IsError()) {
        if (handler.problem()) {
            return handler.problem();
        }
        const Position at = position_of(text, result.Offset());
        return fmt::format("{} at line {} column {}", syntax_message(result.Code()), at.line, at.column);
    }
    // The parser takes a NUL byte for the end of the input; whatever follows one is
    // trailing text all the same.
    if (stream.Tell() != text.size()) {
        const Position at = position_of(text, stream.Tell());
        return fmt::format("trailing characters at line {} column {}", at.line, at.column);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> read_into(std::string_view text, const TypeDesc& type, void* target)
{
    // Validating the whole text up front is several times faster than letting the
    // parser validate each string character by character.
    bool backslash = false;
    if (const std::size_t bad = utf8::first_invalid(text, &backslash); bad != std::string_view::npos) {
        const Position at = position_of(text, bad);
        return fmt::format("invalid UTF-8 at line {} column {}", at.line, at.column);
    }

    // The fast path works in place on a private, zero-terminated copy: strings are
    // unescaped where they stand instead of being copied through the parser's stack,
    // and the padding lets its 16-byte scans run off the end safely.
    constexpr std::size_t kPadding = kInPlaceRoom;
    std::unique_ptr<char[]> buffer(new char[text.size() + kPadding]);
    std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), 0, kPadding);
    const Mode mode = mode_for(text, false, backslash);
    rapidjson::InsituStringStream fast(buffer.get());
    auto problem = parse<rapidjson::kParseInsituFlag>(fast, text, type, target, mode);
    if (!problem) {
        return std::nullopt;
    }
    buffer.reset();

    // In place, the parser's idea of the current position is off, so a document that
    // fails is read once more from the original text to describe the problem exactly.
    // The target is discarded by the caller either way.
    rapidjson::MemoryStream exact(text.data(), text.size());
    if (auto described = parse<0>(exact, text, type, target, mode)) {
        return described;
    }
    return problem;
}

std::optional<std::string> read_in_place_into(std::string& text, const TypeDesc& type, void* target,
                                              std::size_t max_elements)
{
    bool backslash = false;
    if (const std::size_t bad = utf8::first_invalid(text, &backslash); bad != std::string_view::npos) {
        const Position at = position_of(text, bad);
        return fmt::format("invalid UTF-8 at line {} column {}", at.line, at.column);
    }
    const std::size_t size = text.size();
    Mode mode = mode_for(text, true, backslash);
    mode.max_elements = max_elements;
    text.append(kInPlaceRoom, '\0');
    rapidjson::InsituStringStream stream(text.data());
    return parse<rapidjson::kParseInsituFlag>(stream, std::string_view(text.data(), size), type,
                                              target, mode);
}

} // namespace detail
} // namespace orvane::json
