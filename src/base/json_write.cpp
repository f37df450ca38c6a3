#include "base/json_write.hpp"

#include <charconv>

namespace orvane::json {

void append_string(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0; // start of the pending run of characters that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0xED) {
            continue;
        }
        if (c == 0xED) {
            // A parser turns an escaped lone surrogate (`\udd86`, valid JSON) into the
            // three bytes of its code point, which no UTF-8 reader accepts. It goes out
            // as the escape it came in as, so that what we write reads back.
            const auto b1 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
            const auto b2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
            if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) {
                continue;
            }
            out.append(text.data() + run, i - run);
            const unsigned code = 0xD000U | (b1 & 0x3FU) << 6 | (b2 & 0x3FU);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += kHex[code >> shift & 0xF];
            }
            i += 2;
            run = i + 1;
            continue;
        }
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            break;
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void append_u64(std::string& out, std::uint64_t value)
{
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

} // namespace orvane::json
