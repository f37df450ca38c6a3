// Destinations, credentials, regions and endpoints as every S3 tool reads them.
#include "s3_config.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <map>

namespace orvane::publish::s3 {
namespace {

using test::TempDir;

Environment env_of(std::map<std::string, std::string, std::less<>> values)
{
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        if (auto it = values.find(name); it != values.end() && !it->second.empty()) {
            return it->second;
        }
        return std::nullopt;
    };
}

TEST(S3Location, Forms)
{
    struct Case {
        std::string text;
        std::string bucket;
        std::string prefix;
        std::optional<std::string> endpoint;
    };
    const std::vector<Case> good = {
        {"s3://game-live", "game-live", "", std::nullopt},
        {"s3://game-live/", "game-live", "", std::nullopt},
        {"s3://game-live/taldrenor/live/", "game-live", "taldrenor/live", std::nullopt},
        {"s3:http://127.0.0.1:8000/mirror-b/eu", "mirror-b", "eu", "http://127.0.0.1:8000"},
        {"s3:https://localhost/mirror-b", "mirror-b", "", "https://localhost"},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        auto location = parse_location(c.text);
        ASSERT_TRUE(location) << location.error();
        EXPECT_EQ(location->bucket, c.bucket);
        EXPECT_EQ(location->prefix, c.prefix);
        EXPECT_EQ(location->endpoint, c.endpoint);
    }
    for (const std::string bad :
         {"mirror", "s3:/x", "s3://Ab", "s3://ab", "s3://bucket_name", "s3://bucket/a//b",
          "s3://bucket/../b", "s3://bucket/a/./b", "s3:ftp://host/bucket", "s3:http://host",
          "s3:http://host/path?x/bucket", "s3:http://user@host/bucket", "gs://bucket"}) {
        EXPECT_FALSE(parse_location(bad)) << bad;
    }
}

TEST(S3Config, IniSectionsAndNestedBlocks)
{
    const std::string text = "[default]\nregion = eu-west-1\n"
                             "[profile r2]\n# a comment\n  ; another\n"
                             "s3 =\n  endpoint_url = http://nested.invalid\n"
                             "endpoint_url = http://127.0.0.1:9000 \r\n"
                             "aws_access_key_id=AKR2\n";
    EXPECT_EQ(ini_value(text, "default", "region"), "eu-west-1");
    EXPECT_EQ(ini_value(text, "profile r2", "endpoint_url"), "http://127.0.0.1:9000");
    EXPECT_EQ(ini_value(text, "profile r2", "aws_access_key_id"), "AKR2");
    EXPECT_EQ(ini_value(text, "r2", "aws_access_key_id"), std::nullopt);
    EXPECT_EQ(ini_value(text, "default", "endpoint_url"), std::nullopt);
}

class S3Access : public ::testing::Test {
protected:
    S3Access()
    {
        test::write(m_dir / "credentials",
                    "[default]\naws_access_key_id = AKDEFAULT\naws_secret_access_key = s-default\n"
                    "[b2]\naws_access_key_id = AKB2\naws_secret_access_key = s-b2\n"
                    "aws_session_token = token-b2\n");
        test::write(m_dir / "config", "[default]\nregion = eu-central-1\n"
                                      "[profile b2]\nregion = us-west-004\n"
                                      "endpoint_url = https://s3.us-west-004.example.invalid\n"
                                      "[profile keyless]\nregion = ap-south-1\n");
    }

    std::map<std::string, std::string, std::less<>> files() const
    {
        return {{"AWS_SHARED_CREDENTIALS_FILE", (m_dir / "credentials").string()},
                {"AWS_CONFIG_FILE", (m_dir / "config").string()}};
    }

    TempDir m_dir;
};

TEST_F(S3Access, SourcesInOrder)
{
    const Location bucket = *parse_location("s3://game-live/v");
    struct Case {
        std::string name;
        std::map<std::string, std::string, std::less<>> env;
        AccessOptions options;
        std::string key;
        std::string secret;
        std::string token;
        std::string region;
        std::string endpoint;
        bool path_style;
    };
    auto with = [this](std::map<std::string, std::string, std::less<>> extra) {
        auto env = files();
        env.insert(extra.begin(), extra.end());
        return env;
    };
    const std::vector<Case> cases = {
        {"default profile from the files",
         with({}),
         {},
         "AKDEFAULT",
         "s-default",
         "",
         "eu-central-1",
         "https://s3.eu-central-1.amazonaws.com",
         false},
        {"environment keys beat the default profile",
         with({{"AWS_ACCESS_KEY_ID", "AKENV"},
               {"AWS_SECRET_ACCESS_KEY", "s-env"},
               {"AWS_SESSION_TOKEN", "t-env"},
               {"AWS_REGION", "sa-east-1"}}),
         {},
         "AKENV",
         "s-env",
         "t-env",
         "sa-east-1",
         "https://s3.sa-east-1.amazonaws.com",
         false},
        {"AWS_PROFILE picks a profile with its endpoint",
         with({{"AWS_PROFILE", "b2"}}),
         {},
         "AKB2",
         "s-b2",
         "token-b2",
         "us-west-004",
         "https://s3.us-west-004.example.invalid",
         true},
        {"--profile beats environment keys",
         with({{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "s-env"}}),
         {.profile = "b2"},
         "AKB2",
         "s-b2",
         "token-b2",
         "us-west-004",
         "https://s3.us-west-004.example.invalid",
         true},
        {"AWS_DEFAULT_REGION and AWS_ENDPOINT_URL beat the profile",
         with({{"AWS_DEFAULT_REGION", "us-east-2"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:9/"}}),
         {.profile = "b2"},
         "AKB2",
         "s-b2",
         "token-b2",
         "us-east-2",
         "http://127.0.0.1:9",
         true},
        {"AWS_ENDPOINT_URL_S3 beats AWS_ENDPOINT_URL",
         with({{"AWS_ENDPOINT_URL_S3", "http://localhost:7"},
               {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}}),
         {},
         "AKDEFAULT",
         "s-default",
         "",
         "eu-central-1",
         "http://localhost:7",
         true},
        {"--endpoint beats every variable",
         with({{"AWS_ENDPOINT_URL_S3", "http://localhost:7"}}),
         {.endpoint = "http://localhost:8"},
         "AKDEFAULT",
         "s-default",
         "",
         "eu-central-1",
         "http://localhost:8",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto access = resolve_access(bucket, c.options, env_of(c.env));
        ASSERT_TRUE(access) << access.error();
        EXPECT_EQ(access->credentials.access_key_id, c.key);
        EXPECT_EQ(access->credentials.secret_access_key, c.secret);
        EXPECT_EQ(access->credentials.session_token, c.token);
        EXPECT_EQ(access->region, c.region);
        EXPECT_EQ(access->endpoint, c.endpoint);
        EXPECT_EQ(access->path_style, c.path_style);
    }
    // A destination that names its own endpoint keeps it whatever else is set.
    auto own = resolve_access(*parse_location("s3:http://127.0.0.1:5/other-bucket"),
                              {.endpoint = "http://localhost:8"}, env_of(files()));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->endpoint, "http://127.0.0.1:5");
}

TEST_F(S3Access, RefusalsSayWhatIsMissingWithoutSecrets)
{
    const Location bucket = *parse_location("s3://game-live");
    auto with = [this](std::map<std::string, std::string, std::less<>> extra) {
        auto env = files();
        env.insert(extra.begin(), extra.end());
        return env;
    };
    struct Case {
        std::string name;
        std::map<std::string, std::string, std::less<>> env;
        AccessOptions options;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"unknown profile", with({}), {.profile = "nope"}, "the profile nope is in neither"},
        {"profile without keys", with({{"AWS_PROFILE", "keyless"}}), {}, "no credentials"},
        {"half the keys in the environment",
         {{"AWS_ACCESS_KEY_ID", "AKHALF"}, {"HOME", m_dir.path().string() + "/none"}},
         {},
         "must be set together"},
        {"no files at all", {{"HOME", m_dir.path().string() + "/none"}}, {}, "no credentials"},
        {"endpoint with a path",
         with({{"AWS_ENDPOINT_URL", "http://127.0.0.1:9/x?y"}}),
         {},
         "is not a plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto access = resolve_access(bucket, c.options, env_of(c.env));
        ASSERT_FALSE(access);
        EXPECT_NE(access.error().find(c.says), std::string::npos) << access.error();
        EXPECT_EQ(access.error().find("s-default"), std::string::npos);
    }
}

} // namespace
} // namespace orvane::publish::s3
