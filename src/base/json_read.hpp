#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

/// Strict reading of untrusted JSON straight into typed records, in one pass.
///
/// Every record the launcher reads (its settings, the manifest, the install state, the
/// news) goes through here, so all of them follow the same rules:
/// - members in any order; members the record does not define are skipped;
/// - a member given twice is an error; a required member that is missing is an error;
/// - integers only non-negative, without fraction or exponent, within the field's range;
/// - a record may also be written as an array of its members in declaration order,
///   trailing optional members left out;
/// - nothing but whitespace after the top value; text must be valid UTF-8;
/// - containers nest at most `kMaxDepth` deep, members that are skipped included.
///
/// A record type opts in by specialising `json::Record<T>` with its name and fields:
///
///     template <> struct json::Record<ClientInfo> {
///         static constexpr std::string_view name = "ClientInfo";
///         static constexpr json::Field fields[] = {
///             json::field<&ClientInfo::version>("version"),
///             json::field<&ClientInfo::build>("build", json::Presence::defaulted),
///         };
///     };
///
/// Problems are described with the member or syntax error and the line and column in
/// the text, e.g. "missing field `version` at line 1 column 57".
namespace orvane::json {

/// The deepest nesting of objects and arrays a document may have. Every format read
/// here needs four levels at most; the rest is room for members added later. A deeper
/// document is refused as soon as the limit is passed, so that a hostile one of nothing
/// but brackets costs no memory in proportion to its length.
inline constexpr std::size_t kMaxDepth = 32;

/// Whether a member must be present. `std::optional` members are always optional and
/// also accept null; a defaulted member may be absent but, when present, must hold a
/// value of its type.
enum class Presence : std::uint8_t { required, defaulted };

enum class Kind : std::uint8_t { boolean, u32, u64, string, view, optional, record, vector, map };

struct TypeDesc;

struct Field {
    std::string_view name;
    const TypeDesc* type;
    void* (*member)(void* record);
    bool required;
};

struct TypeDesc {
    Kind kind;
    /// How messages name the expected type: "u64", "a string"; a record's own name.
    std::string_view expected;
    const Field* fields = nullptr;
    std::size_t field_count = 0;
    const TypeDesc* element = nullptr;
    /// vector: appends a default element; map: sets `key` to a default value (the last
    /// occurrence of a key wins); optional: emplaces a value. Returns the new value.
    void* (*emplace)(void* container, std::string_view key) = nullptr;
    /// optional: resets to empty.
    void (*reset)(void* optional) = nullptr;
};

/// Specialise for each record type; see the namespace comment.
template <class T>
struct Record;

template <class T>
struct TypeOf {
    static constexpr TypeDesc desc{Kind::record, Record<T>::name, Record<T>::fields,
                                   std::size(Record<T>::fields)};
};
template <>
struct TypeOf<bool> {
    static constexpr TypeDesc desc{Kind::boolean, "a boolean"};
};
template <>
struct TypeOf<std::uint32_t> {
    static constexpr TypeDesc desc{Kind::u32, "u32"};
};
template <>
struct TypeOf<std::uint64_t> {
    static constexpr TypeDesc desc{Kind::u64, "u64"};
};
template <>
struct TypeOf<std::string> {
    static constexpr TypeDesc desc{Kind::string, "a string"};
};
/// A string left where it stands in the text: only `read_in_place` fills one (the view
/// then points into the text it was given), `read` refuses it.
template <>
struct TypeOf<std::string_view> {
    static constexpr TypeDesc desc{Kind::view, "a string"};
};
template <class T>
struct TypeOf<std::optional<T>> {
    static void* emplace(void* c, std::string_view) { return &static_cast<std::optional<T>*>(c)->emplace(); }
    static void reset(void* c) { static_cast<std::optional<T>*>(c)->reset(); }
    static constexpr TypeDesc desc{Kind::optional, TypeOf<T>::desc.expected, nullptr, 0,
                                   &TypeOf<T>::desc, &emplace, &reset};
};
template <class T>
struct TypeOf<std::vector<T>> {
    static void* emplace(void* c, std::string_view) { return &static_cast<std::vector<T>*>(c)->emplace_back(); }
    static constexpr TypeDesc desc{Kind::vector, "a sequence", nullptr, 0, &TypeOf<T>::desc, &emplace};
};
template <class T, class H, class E, class A>
struct TypeOf<std::unordered_map<std::string, T, H, E, A>> {
    using Map = std::unordered_map<std::string, T, H, E, A>;
    static void* emplace(void* c, std::string_view key)
    {
        auto& slot = (*static_cast<Map*>(c))[std::string(key)];
        slot = T{};
        return &slot;
    }
    static constexpr TypeDesc desc{Kind::map, "a map", nullptr, 0, &TypeOf<T>::desc, &emplace};
};

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using Class = C;
    using Type = T;
};
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <auto M>
void* access(void* record)
{
    using Class = typename MemberOf<decltype(M)>::Class;
    return &(static_cast<Class*>(record)->*M);
}

/// Reads `text` into `target` as described by `type`; the problem text on failure.
std::optional<std::string> read_into(std::string_view text, const TypeDesc& type, void* target);
/// The same in `text`'s own memory, with at most `max_elements` in any one sequence or
/// map; see `read_in_place`.
std::optional<std::string> read_in_place_into(std::string& text, const TypeDesc& type, void* target,
                                              std::size_t max_elements);
} // namespace detail

/// Describes one member of a record: its JSON name and the C++ member it fills.
template <auto M>
constexpr Field field(std::string_view name, Presence presence = Presence::required)
{
    using Type = typename detail::MemberOf<decltype(M)>::Type;
    return Field{name, &TypeOf<Type>::desc, &detail::access<M>,
                 presence == Presence::required && !detail::kIsOptional<Type>};
}

struct ReadError {
    std::string message;
};

/// Reads one JSON document as a `T`. `T` starts value-initialised, so members left
/// out keep their C++ defaults.
template <class T>
[[nodiscard]] tl::expected<T, ReadError> read(std::string_view text)
{
    T value{};
    if (auto problem = detail::read_into(text, TypeOf<T>::desc, &value)) {
        return tl::unexpected(ReadError{std::move(*problem)});
    }
    return value;
}

/// Spare capacity that spares `read_in_place` a copy of its text.
inline constexpr std::size_t kInPlaceRoom = 64;

/// Reads like `read`, starting from `value`, but parses in `text`'s own memory instead
/// of a private copy of it: for a document of several megabytes that saves as much
/// freshly touched memory. `text` needs `kInPlaceRoom` bytes of spare capacity (or it is
/// copied once after all) and holds unspecified bytes afterwards, but for the strings
/// that `std::string_view` members of the records point at. Failures are refused as by
/// `read`, with the same message as long as the text has no escapes; after an escape
/// the line and column can be off, as the text they count in has changed.
///
/// A sequence or map with more than `max_elements` elements is refused at the first one
/// past the limit, before it is stored: a document of many tiny elements then costs no
/// more memory than the limit allows, however long it is.
template <class T>
[[nodiscard]] tl::expected<T, ReadError> read_in_place(std::string& text, T value = T{},
                                                       std::size_t max_elements = SIZE_MAX)
{
    if (auto problem = detail::read_in_place_into(text, TypeOf<T>::desc, &value, max_elements)) {
        return tl::unexpected(ReadError{std::move(*problem)});
    }
    return value;
}

/// 1-based line and column of byte `offset` in `text`, counting bytes.
struct Position {
    std::size_t line;
    std::size_t column;
};
[[nodiscard]] Position position_of(std::string_view text, std::size_t offset);

} // namespace orvane::json
