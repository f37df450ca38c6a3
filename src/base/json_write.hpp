#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// Writing JSON text in the launcher's fixed layouts. Records are written member by
/// member by their owners, which keeps every file's member order explicit.
namespace orvane::json {

/// Appends `text` as a JSON string: `"` and `\` escaped with a backslash, backspace,
/// form feed, line feed, carriage return and tab as their short escapes, every other
/// character below U+0020 as `\u00` and two lowercase hex digits, the bytes of a lone
/// surrogate code point (which only an escape in parsed JSON produces) as its `\uXXXX`
/// escape, everything else as the UTF-8 bytes it is.
void append_string(std::string& out, std::string_view text);

void append_u64(std::string& out, std::uint64_t value);

/// Appends `"key":` for compact output.
inline void append_key(std::string& out, std::string_view key)
{
    append_string(out, key);
    out += ':';
}

/// A compact writer for records whose member order is fixed by their owner. It keeps
/// track of commas; it does not check that keys and values alternate.
class CompactWriter {
public:
    explicit CompactWriter(std::string& out) : m_out(out) {}

    CompactWriter& begin_object() { return open('{'); }
    CompactWriter& end_object() { return close('}'); }
    CompactWriter& begin_array() { return open('['); }
    CompactWriter& end_array() { return close(']'); }

    CompactWriter& key(std::string_view name)
    {
        separate();
        append_key(m_out, name);
        m_after_key = true;
        return *this;
    }
    CompactWriter& string(std::string_view text)
    {
        separate();
        append_string(m_out, text);
        return *this;
    }
    CompactWriter& u64(std::uint64_t value)
    {
        separate();
        append_u64(m_out, value);
        return *this;
    }
    CompactWriter& boolean(bool value)
    {
        separate();
        m_out += value ? "true" : "false";
        return *this;
    }
    CompactWriter& null()
    {
        separate();
        m_out += "null";
        return *this;
    }
    /// Inserts already-serialised JSON as one value.
    CompactWriter& raw(std::string_view json)
    {
        separate();
        m_out += json;
        return *this;
    }

private:
    CompactWriter& open(char bracket)
    {
        separate();
        m_out += bracket;
        m_first = true;
        return *this;
    }
    CompactWriter& close(char bracket)
    {
        m_out += bracket;
        m_first = false;
        return *this;
    }
    void separate()
    {
        if (m_after_key) {
            m_after_key = false;
        } else if (!m_first) {
            m_out += ',';
        }
        m_first = false;
    }

    std::string& m_out;
    bool m_first = true;
    bool m_after_key = false;
};

} // namespace orvane::json
