#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

/// Where an S3 destination is and who we are there, read the way every S3 tool reads it:
/// the AWS_* environment variables, then the shared credentials and config files.
namespace orvane::publish::s3 {

/// Reads an environment variable; empty values count as unset. Tests pass their own.
using Environment = std::function<std::optional<std::string>(std::string_view)>;

/// The process environment.
[[nodiscard]] Environment process_environment();

/// A destination as the operator wrote it, before endpoints are resolved.
struct Location {
    std::string bucket;
    /// "" or "taldrenor/live": the folder inside the bucket, without slashes at its ends.
    std::string prefix;
    /// The endpoint written into the destination itself ("s3:http://host:port/bucket").
    std::optional<std::string> endpoint;
};

/// `s3://BUCKET[/PREFIX]` or `s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX]`.
[[nodiscard]] tl::expected<Location, std::string> parse_location(std::string_view text);

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
};

/// Everything needed to sign requests for one destination. The secret never leaves
/// this record except into a signature.
struct Access {
    Credentials credentials;
    std::string region;
    /// "https://s3.eu-west-1.amazonaws.com" or the endpoint chosen by the operator;
    /// no slash at the end.
    std::string endpoint;
    /// Path-style addressing (endpoint/bucket/key); false means virtual-hosted
    /// (bucket.endpoint/key), which AWS's own endpoints use.
    bool path_style = true;
    /// Where the credentials came from, for messages: "the environment",
    /// "profile r2 in /home/me/.aws/credentials".
    std::string source;
};

struct AccessOptions {
    /// --profile: wins over AWS_PROFILE and over credentials in the environment.
    std::optional<std::string> profile{};
    /// --endpoint: wins over every other source of the endpoint.
    std::optional<std::string> endpoint{};
};

/// Resolves credentials, region and endpoint for `location`. Credentials: an explicit
/// profile from the files; else AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with
/// AWS_SESSION_TOKEN); else the profile AWS_PROFILE or "default" from the files
/// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, then AWS_CONFIG_FILE or
/// ~/.aws/config). Region: AWS_REGION, AWS_DEFAULT_REGION, the profile's, us-east-1.
/// Endpoint: the destination's own, --endpoint, AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL,
/// the profile's endpoint_url, AWS's regional one.
[[nodiscard]] tl::expected<Access, std::string>
resolve_access(const Location& location, const AccessOptions& options, const Environment& env);

/// "name=value" settings of one section of an AWS-style INI file: `[name]` in the
/// credentials file, `[profile name]` (or `[default]`) in the config file. Nested
/// service settings (indented lines) are skipped.
[[nodiscard]] std::optional<std::string> ini_value(std::string_view text, std::string_view section,
                                                   std::string_view key);

} // namespace orvane::publish::s3
