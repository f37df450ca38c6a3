// The signing input for S3 requests, checked against AWS's published examples: the
// generic Signature V4 test suite (service "service") and the worked S3 examples of the
// S3 API reference. radosgw accepts a signature made for any region, so only these
// catch a wrong region, scope or canonical form.
#include "s3_config.hpp"
#include "s3_sign.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <map>

namespace orvane::publish {
namespace {

struct SigningCase {
    std::string name;
    sigv4::Request request;
    std::string access_key;
    std::string secret;
    std::string amz_date;
    sigv4::Scope scope;
    std::string canonical;
    std::string to_sign;
    std::string signature;
};

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kSuiteKey = "AKIDEXAMPLE";
const std::string kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const std::string kS3Key = "AKIAIOSFODNN7EXAMPLE";
const std::string kS3Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const sigv4::Scope kSuiteScope{"20150830", "us-east-1", "service"};
const sigv4::Scope kS3Scope{"20130524", "us-east-1", "s3"};

sigv4::Request suite_get(std::string path, std::vector<std::pair<std::string, std::string>> query,
                         std::vector<std::pair<std::string, std::string>> extra = {})
{
    sigv4::Request r{"GET", std::move(path), std::move(query), {}, kEmpty};
    r.headers = {{"Host", "example.amazonaws.com"}};
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    r.headers.emplace_back("X-Amz-Date", "20150830T123600Z");
    return r;
}

std::string suite_canonical(std::string path, std::string query, std::string headers = "",
                            std::string names = "host;x-amz-date")
{
    return "GET\n" + path + "\n" + query + "\nhost:example.amazonaws.com\n" + headers +
           "x-amz-date:20150830T123600Z\n\n" + names + "\n" + kEmpty;
}

std::string suite_sts(const std::string& hash)
{
    return "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n" + hash;
}

std::string s3_sts(const std::string& hash)
{
    return "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n" + hash;
}

std::vector<SigningCase> cases()
{
    const std::string unreserved =
        "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::vector<SigningCase> list = {
        {"get-vanilla", suite_get("/", {}), kSuiteKey, kSuiteSecret, "20150830T123600Z",
         kSuiteScope, suite_canonical("/", ""),
         suite_sts("bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63"),
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case",
         suite_get("/", {{"Param2", "value2"}, {"Param1", "value1"}}), kSuiteKey, kSuiteSecret,
         "20150830T123600Z", kSuiteScope, suite_canonical("/", "Param1=value1&Param2=value2"),
         suite_sts("816cd5b414d056048ba4f7c5386d6e0533120fb1fcfa93762cf0fc39e2cf19e0"),
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-query-order-value",
         suite_get("/", {{"Param1", "value2"}, {"Param1", "value1"}}), kSuiteKey, kSuiteSecret,
         "20150830T123600Z", kSuiteScope, suite_canonical("/", "Param1=value1&Param1=value2"),
         suite_sts("c968629d70850097a2d8781c9bf7edcb988b04cac14cca9be4acc3595f884606"),
         "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
        {"get-vanilla-query-unreserved", suite_get("/", {{unreserved, unreserved}}), kSuiteKey,
         kSuiteSecret, "20150830T123600Z", kSuiteScope,
         suite_canonical("/", unreserved + "=" + unreserved),
         suite_sts("c30d4703d9f799439be92736156d47ccfb2d879ddf56f5befa6d1d6aab979177"),
         "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        {"get-vanilla-utf8-query", suite_get("/", {{"\xe1\x88\xb4", "bar"}}), kSuiteKey,
         kSuiteSecret, "20150830T123600Z", kSuiteScope, suite_canonical("/", "%E1%88%B4=bar"),
         suite_sts("eb30c5bed55734080471a834cc727ae56beb50e5f39d1bff6d0d38cb192a7073"),
         "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        {"get-unreserved", suite_get("/" + unreserved, {}), kSuiteKey, kSuiteSecret,
         "20150830T123600Z", kSuiteScope, suite_canonical("/" + unreserved, ""),
         suite_sts("6a968768eefaa713e2a6b16b589a8ea192661f098f37349f4e2c0082757446f9"),
         "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
        {"get-utf8", suite_get("/\xe1\x88\xb4", {}), kSuiteKey, kSuiteSecret, "20150830T123600Z",
         kSuiteScope, suite_canonical("/%E1%88%B4", ""),
         suite_sts("2a0a97d02205e45ce2e994789806b19270cfbbb0921b278ccf58f5249ac42102"),
         "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        {"get-header-value-trim",
         suite_get("/", {}, {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}),
         kSuiteKey, kSuiteSecret, "20150830T123600Z", kSuiteScope,
         suite_canonical("/", "", "my-header1:value1\nmy-header2:\"a b c\"\n",
                         "host;my-header1;my-header2;x-amz-date"),
         suite_sts("a726db9b0df21c14f559d0a978e563112acb1b9e05476f0a6a1c7d68f28605c7"),
         "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {"get-header-key-duplicate",
         suite_get("/", {},
                   {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}),
         kSuiteKey, kSuiteSecret, "20150830T123600Z", kSuiteScope,
         suite_canonical("/", "", "my-header1:value2,value2,value1\n",
                         "host;my-header1;x-amz-date"),
         suite_sts("dc7f04a3abfde8d472b0ab1a418b741b7c67174dad1551b4117b15527fbe966c"),
         "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
    };

    // S3's own examples: a ranged GET of an object, and a listing with two parameters.
    sigv4::Request range{"GET", "/test.txt", {}, {}, kEmpty};
    range.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                     {"Range", "bytes=0-9"},
                     {"x-amz-content-sha256", kEmpty},
                     {"x-amz-date", "20130524T000000Z"}};
    list.push_back({"s3-get-object-range", range, kS3Key, kS3Secret, "20130524T000000Z", kS3Scope,
                    "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                    "x-amz-content-sha256:" +
                        kEmpty +
                        "\nx-amz-date:20130524T000000Z\n\n"
                        "host;range;x-amz-content-sha256;x-amz-date\n" +
                        kEmpty,
                    s3_sts("7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972"),
                    "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"});
    sigv4::Request listing{"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, kEmpty};
    listing.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                       {"x-amz-content-sha256", kEmpty},
                       {"x-amz-date", "20130524T000000Z"}};
    list.push_back({"s3-list-objects", listing, kS3Key, kS3Secret, "20130524T000000Z", kS3Scope,
                    "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\n"
                    "x-amz-content-sha256:" +
                        kEmpty +
                        "\nx-amz-date:20130524T000000Z\n\n"
                        "host;x-amz-content-sha256;x-amz-date\n" +
                        kEmpty,
                    "", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"});
    return list;
}

TEST(Sigv4, SigningInputMatchesPublishedExamples)
{
    for (const SigningCase& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string canonical = sigv4::canonical_request(c.request);
        EXPECT_EQ(canonical, c.canonical);
        const std::string to_sign = sigv4::string_to_sign(c.amz_date, c.scope, canonical);
        if (!c.to_sign.empty()) {
            EXPECT_EQ(to_sign, c.to_sign);
        }
        EXPECT_EQ(sigv4::signature(c.secret, c.scope, to_sign), c.signature);
    }
}

TEST(Sigv4, AuthorizationHeaderNamesScopeAndSignedHeaders)
{
    const SigningCase c = cases().front();
    EXPECT_EQ(sigv4::authorization(c.access_key, c.secret, c.amz_date, c.scope, c.request),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, "
              "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
    // The region is part of what is signed: a store in another region refuses it.
    sigv4::Scope other = c.scope;
    other.region = "eu-west-1";
    EXPECT_NE(sigv4::authorization(c.access_key, c.secret, c.amz_date, other, c.request),
              sigv4::authorization(c.access_key, c.secret, c.amz_date, c.scope, c.request));
}

TEST(Sigv4, KeysAreEncodedOnceWithSlashesKept)
{
    // The characters S3 tools get wrong most: '+', '(', ')', space, and non-ASCII.
    EXPECT_EQ(sigv4::encode_path("/b/a+b (1)/\xc3\xa9.txt"), "/b/a%2Bb%20%281%29/%C3%A9.txt");
    EXPECT_EQ(sigv4::canonical_query({{"uploadId", "a/b+c="}, {"partNumber", "2"}}),
              "partNumber=2&uploadId=a%2Fb%2Bc%3D");
    EXPECT_EQ(sigv4::amz_date(std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} +
                              std::chrono::hours{12} + std::chrono::minutes{36}),
              "20150830T123600Z");
}

} // namespace
} // namespace orvane::publish
