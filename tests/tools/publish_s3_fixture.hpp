#pragma once
// orvane-publish push against a real S3 store: the throwaway radosgw cluster that the
// test run starts once (tests/support/radosgw-cluster), reached through a proxy that
// records every request, fails the ones a test picks and holds one back on request.
#include "publish_fixture.hpp"
#include "s3_client.hpp"
#include "s3_sign.hpp"
#include "support/s3_proxy.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace orvane::test {

/// The cluster's address and keys, written by the run's set-up step.
inline std::map<std::string, std::string> cluster()
{
    std::map<std::string, std::string> values;
    const char* file = std::getenv("ORVANE_RADOSGW_ENV");
    if (file == nullptr) {
        return values;
    }
    std::string text = read(file);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(pos, end - pos);
        if (const auto eq = line.find('='); eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        pos = end + 1;
    }
    return values;
}

inline int port_of(const std::string& endpoint)
{
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

inline std::string sized(std::size_t size, char seed)
{
    std::string text(size, '\0');
    std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761U + 1;
    for (char& c : text) {
        x = x * 1664525U + 1013904223U;
        c = static_cast<char>(x >> 24);
    }
    return text;
}

class PushS3 : public Publish {
protected:
    PushS3()
        : m_cluster(cluster()), m_endpoint(m_cluster["ORVANE_S3_ENDPOINT"]),
          m_proxy(m_endpoint.empty() ? 1 : port_of(m_endpoint))
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_prefix = std::string(info->name()) + "-" + std::to_string(::getpid());
        // Nothing of the machine's own S3 set-up may leak in.
        ::setenv("HOME", (m_home.path()).c_str(), 1);
        for (const char* name :
             {"AWS_PROFILE", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_SESSION_TOKEN",
              "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "http_proxy", "HTTP_PROXY"}) {
            ::unsetenv(name);
        }
        ::setenv("AWS_ACCESS_KEY_ID", m_cluster["ORVANE_S3_ACCESS_KEY_ID"].c_str(), 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", m_cluster["ORVANE_S3_SECRET_ACCESS_KEY"].c_str(), 1);
        ::setenv("AWS_REGION", "eu-west-1", 1);
    }

    void SetUp() override
    {
        ASSERT_FALSE(m_endpoint.empty()) << "ORVANE_RADOSGW_ENV names no running cluster";
    }

    /// "s3:http://127.0.0.1:PROXY/BUCKET/PREFIX": through the recording proxy.
    std::string dest(const std::string& bucket) const
    {
        return "s3:" + m_proxy.url() + "/" + bucket + "/" + m_prefix;
    }

    /// The anonymous public base URL of this test's folder in a bucket, straight to the store.
    std::string public_url(const std::string& bucket) const
    {
        return m_endpoint + "/" + bucket + "/" + m_prefix;
    }

    ToolRun push(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = {"push", "--pubkey", pubkey, mirror().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(args);
    }

    /// A client of the store itself, with the cluster's keys.
    std::unique_ptr<publish::s3::Client> store(const std::string& bucket) const
    {
        auto location =
            publish::s3::parse_location("s3:" + m_endpoint + "/" + bucket + "/" + m_prefix);
        auto access =
            publish::s3::resolve_access(*location, {}, publish::s3::process_environment());
        EXPECT_TRUE(access) << access.error();
        return std::move(*publish::s3::Client::create(*location, *access));
    }

    ToolRun sync(const fs::path& game_dir, const std::vector<std::string>& mirrors) const
    {
        std::vector<std::string> args = {"--game-dir", game_dir.string(),
                                         "--pubkey",   pubkey,
                                         "--data-dir", (m_home.path() / "data").string()};
        for (const std::string& m : mirrors) {
            args.insert(args.end(), {"--mirror", m});
        }
        return run_tool(ORVANE_SYNC, args);
    }

    /// What the store holds at `relative` in this test's folder of `bucket`; empty when
    /// nothing is there.
    std::string stored(const std::string& bucket, const std::string& relative) const
    {
        std::string body;
        auto got = store(bucket)->get(relative, [&](std::string_view chunk) {
            body.append(chunk);
            return true;
        });
        return got ? body : std::string();
    }

    /// Runs `command` while the proxy keeps the first request matching `hold` waiting,
    /// and `meanwhile` once that request is being held; the command's run, once it ends.
    ToolRun while_held(const std::string& hold, const std::vector<std::string>& command,
                       const std::function<void()>& meanwhile)
    {
        m_proxy.hold(hold);
        ToolRun held;
        std::thread running([&] { held = publish(command); });
        const bool holding = m_proxy.wait_until_held();
        EXPECT_TRUE(holding) << "no request matched " << hold;
        if (holding) {
            meanwhile();
        }
        m_proxy.let_go();
        running.join();
        return held;
    }

    /// A release of a small game with one 300,000-byte file stored plain, pushed to
    /// "mirror-a"; that file's object, as a path below the destination's folder.
    std::string push_map_release()
    {
        put("game.exe", "the game");
        put("data/map.dat", sized(300000, 'm'));
        EXPECT_EQ(release({"--gzip", "never"}).exit_code, 0);
        EXPECT_EQ(push({dest("mirror-a")}).exit_code, 0);
        const Manifest manifest = published();
        const FileEntry& map =
            *std::find_if(manifest.files.begin(), manifest.files.end(),
                          [](const FileEntry& e) { return e.path == "data/map.dat"; });
        return "objects/" + map.sha256.substr(0, 2) + "/" + map.sha256;
    }

    /// The requests the proxy saw that match `what`, in order.
    std::vector<std::string> seen(const std::string& what) const
    {
        std::vector<std::string> out;
        for (const std::string& line : m_proxy.requests()) {
            if (line.find(what) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::map<std::string, std::string> m_cluster;
    std::string m_endpoint;
    S3Proxy m_proxy;
    std::string m_prefix;
    TempDir m_home;
};


/// Path below the mirror of the object that holds `path`'s content in `manifest`.
inline std::string object_of(const Manifest& manifest, const std::string& path)
{
    const FileEntry& e = *std::find_if(manifest.files.begin(), manifest.files.end(),
                                       [&](const FileEntry& f) { return f.path == path; });
    return "objects/" + e.sha256.substr(0, 2) + "/" + e.sha256 + (e.gz ? ".gz" : "");
}

} // namespace orvane::test
