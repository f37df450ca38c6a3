/*
 * Turns a written S3 destination and the caller's options into what a signed request needs:
 * bucket, folder, credentials, region and endpoint. parse_location works on the text alone and
 * yields a Location. resolve_access takes that Location, loads the credentials and config files
 * into one Files record, and settles each setting by asking its sources in order of precedence.
 * Both hand failures back as a message for the operator. Environment variables are read through
 * the function passed in, so the caller decides what the environment holds, and no state is kept
 * between calls.
 */
#include "s3_config.hpp"

#include "platform/fs.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace orvane::publish::s3 {
namespace {

// Strips blanks from both ends. A '\r' is taken from the back alone, which lets files with CRLF
// line ends parse after being split at '\n'. The result is a view into `text` and lives no longer
// than that buffer.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Checks length and alphabet. Slashes, upper case and percent signs are out, so an accepted name
// can stand in a host name or a path as written, without escaping.
bool valid_bucket(std::string_view bucket)
{
    if (bucket.size() < 3 || bucket.size() > 63) {
        return false;
    }
    for (char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

/// A prefix made of plain path segments: no empty, "." or ".." segment, no control
/// characters, so that it names one folder and nothing else.
bool valid_prefix(std::string_view prefix)
{
    std::size_t start = 0;
    // `<=` lets the loop see the empty segment behind a trailing slash: for "a/" the second round
    // starts at 2, the size, and refuses it. An empty prefix is refused the same way, which is why
    // parse_location tests for that case first.
    while (start <= prefix.size()) {
        // find gives npos when no slash is left; min turns that into the end of the text.
        const std::size_t end = std::min(prefix.find('/', start), prefix.size());
        const std::string_view segment = prefix.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    // Read as unsigned so that the bytes of UTF-8 letters, 0x80 and up, do not turn negative and
    // count as control characters.
    for (unsigned char c : prefix) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            return false;
        }
    }
    return true;
}

/// Whether `endpoint` is "http(s)://host[:port]" with nothing after it.
bool valid_endpoint(std::string_view endpoint)
{
    std::string_view rest;
    if (endpoint.starts_with("http://")) {
        rest = endpoint.substr(7);
    } else if (endpoint.starts_with("https://")) {
        rest = endpoint.substr(8);
    } else {
        return false;
    }
    if (rest.empty()) {
        return false;
    }
    // '/' is not in this alphabet, which refuses a path; '?', '#' and '@' are missing too, which
    // refuses a query, a fragment or user info. Brackets are allowed for IPv6 hosts such as
    // [::1]:9000.
    for (char c : rest) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                        c == ']';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string strip_slashes(std::string text)
{
    // Takes off a whole run: "live//" becomes "live", and "/" becomes "", which parse_location
    // takes as no prefix.
    while (text.ends_with('/')) {
        text.pop_back();
    }
    return text;
}

// The text of both files beside the paths it came from. The paths are kept because resolve_access
// names them in its messages. Empty text stands for a file that could not be read or had no path.
struct Files {
    std::string credentials_path;
    std::string config_path;
    std::string credentials;
    std::string config;
};

Files read_files(const Environment& env)
{
    Files files;
    // With neither variable set, the default paths come out empty and `load` returns empty text
    // without trying to read.
    std::string home = env("HOME").value_or(env("USERPROFILE").value_or(""));
    files.credentials_path =
        env("AWS_SHARED_CREDENTIALS_FILE").value_or(home.empty() ? "" : home + "/.aws/credentials");
    files.config_path = env("AWS_CONFIG_FILE").value_or(home.empty() ? "" : home + "/.aws/config");
    auto load = [](const std::string& path) {
        if (path.empty()) {
            return std::string();
        }
        auto bytes = platform::read_file(platform::path_from_utf8(path));
        // A failed read counts as an empty file, since credentials may come from elsewhere. If
        // nothing supplies them, resolve_access reports that later and names both paths.
        return bytes ? std::move(*bytes) : std::string();
    };
    files.credentials = load(files.credentials_path);
    files.config = load(files.config_path);
    return files;
}

/// A setting of `profile`: the credentials file first, then the config file.
std::optional<std::string> profile_value(const Files& files, const std::string& profile,
                                         std::string_view key, std::string* found_in = nullptr)
{
    // ini_value gives nothing for an empty value, so a setting left blank in the credentials file
    // falls through to the config file.
    if (auto value = ini_value(files.credentials, profile, key)) {
        if (found_in) {
            *found_in = files.credentials_path;
        }
        return value;
    }
    const std::string section = profile == "default" ? profile : "profile " + profile;
    if (auto value = ini_value(files.config, section, key)) {
        if (found_in) {
            *found_in = files.config_path;
        }
        return value;
    }
    return std::nullopt;
}

// Looks for the section header alone, so a profile without settings still exists. This lets
// resolve_access tell a mistyped profile name apart from a profile that lacks keys.
bool profile_exists(const Files& files, const std::string& profile)
{
    const std::string header = "[" + profile + "]";
    const std::string config_header = profile == "default" ? header : "[profile " + profile + "]";
    auto has = [](const std::string& text, const std::string& wanted) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (trim(std::string_view(text).substr(pos, end - pos)) == wanted) {
                return true;
            }
            pos = end + 1;
        }
        return false;
    };
    return has(files.credentials, header) || has(files.config, config_header);
}

using Source = std::function<std::optional<std::string>()>;

/// The first source that has a value.
std::optional<std::string> first_of(std::initializer_list<Source> sources)
{
    // Stops at the first hit, so the sources after it are not called.
    for (const Source& source : sources) {
        if (auto value = source()) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

Environment process_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        // The value is copied on return as well, since getenv's own buffer may change when the
        // environment is modified.
        const char* value = std::getenv(std::string(name).c_str());
        // Reporting an empty variable as unset is what lets value_or and first_of move on to the
        // next source.
        if (value == nullptr || *value == '\0') {
            return std::nullopt;
        }
        return std::string(value);
    };
}

tl::expected<Location, std::string> parse_location(std::string_view text)
{
    Location location;
    std::string_view rest;
    if (text.starts_with("s3://")) {
        rest = text.substr(5);
    } else if (text.starts_with("s3:http://") || text.starts_with("s3:https://")) {
        const std::string_view url = text.substr(3);
        const std::size_t host_start = url.find("://") + 3;
        const std::size_t slash = url.find('/', host_start);
        if (slash == std::string_view::npos) {
            return tl::unexpected(
                fmt::format("{}: the bucket is missing (s3:{}/BUCKET)", text, url));
        }
        location.endpoint = std::string(url.substr(0, slash));
        if (!valid_endpoint(*location.endpoint)) {
            return tl::unexpected(fmt::format("{}: not a plain http(s)://HOST[:PORT]", text));
        }
        rest = url.substr(slash + 1);
    } else {
        return tl::unexpected(fmt::format(
            "{}: a destination is s3://BUCKET[/PREFIX] or s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX]",
            text));
    }
    const std::size_t slash = rest.find('/');
    // Without a slash the count is npos, which takes the whole rest as the bucket and leaves the
    // prefix empty.
    location.bucket = std::string(rest.substr(0, slash));
    if (!valid_bucket(location.bucket)) {
        return tl::unexpected(fmt::format(
            "{}: \"{}\" is not a bucket name (3 to 63 of a-z 0-9 . -)", text, location.bucket));
    }
    if (slash != std::string_view::npos) {
        // Trailing slashes go first, so "media/" means the root of the bucket. A leading slash
        // stays and fails as an empty segment: "media//live" is refused.
        location.prefix = strip_slashes(std::string(rest.substr(slash + 1)));
        if (!location.prefix.empty() && !valid_prefix(location.prefix)) {
            return tl::unexpected(fmt::format("{}: the folder inside the bucket must be plain "
                                              "path segments",
                                              text));
        }
    }
    return location;
}

std::optional<std::string> ini_value(std::string_view text, std::string_view section,
                                     std::string_view key)
{
    bool in_section = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view raw = text.substr(pos, end - pos);
        // Moves on before the checks, because the `continue` statements below rely on it to reach
        // the next line.
        pos = end + 1;
        const std::string_view line = trim(raw);
        // Skipping blank lines also makes the front() and back() calls below valid, as `line` and
        // `raw` then hold at least one character. Comments are recognised at the start of a line;
        // a '#' behind a value stays part of it.
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            // A header seen again reopens the section, so settings spread over two blocks of one
            // name are searched in file order.
            in_section = trim(line.substr(1, line.size() - 2)) == section;
            continue;
        }
        // An indented line belongs to a nested block ("s3 =" followed by its settings).
        if (!in_section || raw.front() == ' ' || raw.front() == '\t') {
            continue;
        }
        // Split at the first '=', so a value may contain more of them: "key = a=b" yields "a=b".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        if (trim(line.substr(0, eq)) == key) {
            std::string value(trim(line.substr(eq + 1)));
            // An empty setting ends the search as if absent, even when the same key follows
            // further down.
            if (value.empty()) {
                return std::nullopt;
            }
            return value;
        }
    }
    return std::nullopt;
}

tl::expected<Access, std::string>
resolve_access(const Location& location, const AccessOptions& options, const Environment& env)
{
    const Files files = read_files(env);
    Access access;
    const std::string profile = options.profile.value_or(env("AWS_PROFILE").value_or("default"));
    // A profile somebody asked for must exist; the implied "default" may be missing. The check
    // comes before the credentials, so an unknown AWS_PROFILE fails even when the environment
    // holds both keys.
    const bool named_profile = options.profile.has_value() || env("AWS_PROFILE").has_value();
    if (named_profile && !profile_exists(files, profile)) {
        return tl::unexpected(fmt::format("the profile {} is in neither {} nor {}", profile,
                                          files.credentials_path, files.config_path));
    }

    const auto env_key = env("AWS_ACCESS_KEY_ID");
    const auto env_secret = env("AWS_SECRET_ACCESS_KEY");
    // Half a pair in the environment is not an error yet: the files are tried first, and the
    // message about setting both appears when they have no credentials either.
    if (!options.profile && env_key && env_secret) {
        access.credentials = {*env_key, *env_secret, env("AWS_SESSION_TOKEN").value_or("")};
        access.source = "the environment (AWS_ACCESS_KEY_ID)";
    } else {
        std::string found_in;
        // `found_in` records the file that held the key ID, which is the one access.source names.
        auto key = profile_value(files, profile, "aws_access_key_id", &found_in);
        auto secret = profile_value(files, profile, "aws_secret_access_key");
        if (!key || !secret) {
            if (!options.profile && (env_key || env_secret)) {
                return tl::unexpected(std::string(
                    "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together"));
            }
            return tl::unexpected(fmt::format(
                "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give "
                "profile {} an aws_access_key_id and aws_secret_access_key in {} or {}",
                profile, files.credentials_path, files.config_path));
        }
        access.credentials = {*key, *secret,
                              profile_value(files, profile, "aws_session_token").value_or("")};
        access.source = fmt::format("profile {} in {}", profile, found_in);
    }

    // Settled before the endpoint, because the default endpoint is built from the region.
    access.region =
        first_of({[&] { return env("AWS_REGION"); }, [&] { return env("AWS_DEFAULT_REGION"); },
                  [&] { return profile_value(files, profile, "region"); }})
            .value_or("us-east-1");

    std::optional<std::string> endpoint = location.endpoint;
    if (!endpoint) {
        endpoint = options.endpoint;
    }
    if (!endpoint) {
        endpoint = first_of({[&] { return env("AWS_ENDPOINT_URL_S3"); },
                             [&] { return env("AWS_ENDPOINT_URL"); },
                             [&] { return profile_value(files, profile, "endpoint_url"); }});
    }
    if (endpoint) {
        access.endpoint = strip_slashes(*endpoint);
        if (!valid_endpoint(access.endpoint)) {
            return tl::unexpected(fmt::format(
                "the endpoint {} is not a plain http(s)://HOST[:PORT]", access.endpoint));
        }
        // Virtual-hosted requests need a DNS name for the bucket under the host, which a bare
        // address or a local server usually lacks.
        access.path_style = true;
    } else {
        // AWS's own endpoints answer virtual-hosted requests in every region; bucket names
        // with dots do not fit a TLS certificate that way, so they stay path-style.
        access.path_style = location.bucket.find('.') != std::string::npos;
        access.endpoint = fmt::format("https://s3.{}.amazonaws.com", access.region);
    }
    return access;
}

} // namespace orvane::publish::s3
