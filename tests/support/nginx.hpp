#pragma once
// nginx as a child process serving a folder on 127.0.0.1, the way a production mirror
// serves its files: the benchmarks' mirror and the tests' HTTP/2 one. It uses nothing
// from GoogleTest, so that bench/ links it as well.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

struct NginxOptions {
    /// Certificate and key (PEM) for a TLS listener that speaks HTTP/2 and HTTP/1.1,
    /// chosen by ALPN. Empty: plain HTTP/1.1.
    std::filesystem::path cert{};
    std::filesystem::path key{};
    /// Writes `access.log` into the work folder: protocol, status and Range of every
    /// request (see `Nginx::requests`).
    bool access_log = false;
};

/// One line of the access log.
struct NginxRequest {
    std::string protocol; ///< "HTTP/2.0", "HTTP/1.1"
    int status = 0;
    std::optional<std::string> range;
    std::string uri; ///< path and query as requested
};

/// nginx serving `root` on 127.0.0.1 on a free port, with a config written into `work`
/// (nothing system-wide is read or changed). Stopped by the destructor. Started as root,
/// its workers run as "nobody": `root` must be readable by others.
class Nginx {
public:
    /// The nginx program: on PATH or in an sbin folder that PATH may leave out.
    [[nodiscard]] static std::optional<std::filesystem::path> program();

    /// Throws std::runtime_error when nginx is missing or does not start.
    Nginx(const std::filesystem::path& root, const std::filesystem::path& work,
          const NginxOptions& options = {});
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    /// "http://127.0.0.1:{port}{path}", https for a TLS listener.
    [[nodiscard]] std::string url(const std::string& path) const;
    [[nodiscard]] int port() const { return m_port; }

    /// Stops nginx gracefully: requests under way finish and are logged first.
    void stop();

    /// The access log, in the order the requests ended. Complete once `stop` returned;
    /// empty without `NginxOptions::access_log`.
    [[nodiscard]] std::vector<NginxRequest> requests() const;

private:
    std::filesystem::path m_dir;
    bool m_tls = false;
    int m_pid = -1;
    int m_port = 0;
};

} // namespace orvane::test
