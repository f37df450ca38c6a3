/*
 * Writes a config into the work folder, forks nginx in the foreground and polls its port until a
 * connection succeeds, starting over with another port when that fails. `m_pid` ties the steps
 * together: it is positive while there is a child to signal and reap, and -1 once there is none.
 * Stopping lets open requests finish, and the access log is then parsed back into one record per
 * line.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Truncates, so that a further start attempt replaces the config of the one before.
void write_whole(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Binding to port 0 makes the kernel choose, and getsockname tells which. The socket is closed
// again before nginx binds, so the port is not reserved and another process can take it in
// between; the constructor therefore tries several times.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        throw std::runtime_error("no free port");
    }
    return ntohs(addr.sin_port);
}

// A completed connect is the sign of readiness; no request is sent.
bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

/// The listener: TLS with HTTP/2 offered by ALPN, or plain HTTP/1.1.
std::string listener(int port, const NginxOptions& options)
{
    // The certificate alone decides between TLS and plain HTTP. The constructor sets `m_tls` by
    // the same test, which keeps the scheme in `url` in step with the listener.
    if (options.cert.empty()) {
        return fmt::format("listen 127.0.0.1:{};", port);
    }
    // The paths are made absolute because nginx does not resolve relative ones against the test's
    // working folder.
    return fmt::format("listen 127.0.0.1:{} ssl http2;\n"
                       "        ssl_certificate {};\n"
                       "        ssl_certificate_key {};",
                       port, fs::absolute(options.cert).string(),
                       fs::absolute(options.key).string());
}

std::string access_log(const fs::path& dir, const NginxOptions& options)
{
    if (!options.access_log) {
        return "access_log off;";
    }
    // Read back by Nginx::requests; "-" stands for a missing Range header.
    return fmt::format("log_format probe '$server_protocol $status $http_range $request_uri';\n"
                       "    access_log {}/access.log probe;",
                       dir.string());
}

} // namespace

std::optional<fs::path> Nginx::program()
{
    std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // Appended last, so an nginx found on PATH wins over one in these folders.
    folders += ":/usr/sbin:/sbin:/usr/local/sbin";
    std::istringstream list(folders);
    for (std::string folder; std::getline(list, folder, ':');) {
        // An empty entry would turn the candidate into the relative path "nginx", looked up in the
        // current folder.
        if (folder.empty()) {
            continue;
        }
        const fs::path candidate = fs::path(folder) / "nginx";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

Nginx::Nginx(const fs::path& root, const fs::path& work, const NginxOptions& options)
    : m_dir(fs::absolute(work)), m_tls(!options.cert.empty())
{
    const auto nginx = program();
    if (!nginx) {
        throw std::runtime_error("nginx is not installed (scripts/bootstrap installs it)");
    }
    fs::create_directories(m_dir);
    const fs::path absolute_root = fs::absolute(root);
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = free_port();
        // {0} is the work folder, {1} the listener, {2} the served root and {3} the log setting;
        // nginx's own braces are doubled for fmt. `daemon off` keeps the forked process as the
        // nginx master, so that `m_pid` remains the right process to wait for and signal.
        write_whole(m_dir / "nginx.conf",
                    fmt::format(R"(# written by a test or benchmark; served only on 127.0.0.1
worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
daemon off;
events {{ worker_connections 256; }}
http {{
    {3}
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    # Stopping must not wait for the client to close its idle connections: after its
    # GOAWAY, HTTP/2 otherwise lingers for lingering_timeout (5 s).
    lingering_close off;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    default_type application/octet-stream;
    server {{
        {1}
        root {2};
    }}
}}
)",
                                m_dir.string(), listener(m_port, options), absolute_root.string(),
                                access_log(m_dir, options)));
        // These strings are built before the fork. If the test has other threads, allocating in
        // the child could hang on a lock that one of them held.
        const std::string program_path = nginx->string();
        const std::string prefix = m_dir.string() + "/";
        const std::string conf = (m_dir / "nginx.conf").string();
        const std::string log = (m_dir / "error.log").string();
        const pid_t pid = ::fork();
        // The child asks for SIGTERM when the thread that forked it ends, so an aborted test
        // leaves no server running; equally, that thread must outlive the server's use. If exec
        // fails, `_exit` leaves without running the exit handlers copied from the test program.
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execl(program_path.c_str(), "nginx", "-p", prefix.c_str(), "-e", log.c_str(), "-c",
                    conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_pid = pid;
        for (int i = 0; i < 100; ++i) { // up to 5 s
            if (accepts(m_port)) {
                return;
            }
            int status = 0;
            // A wait that returns the pid has also reaped the child, so the number is dropped at
            // once: the system may reuse it, and the kill below must not hit a stranger.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break; // port taken meanwhile, or a config error: see error.log
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The child is alive but never took a connection, so it is killed and reaped before the
        // next attempt reuses the same folder.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    throw std::runtime_error("nginx did not start; see " + (m_dir / "error.log").string());
}

Nginx::~Nginx()
{
    stop();
}

void Nginx::stop()
{
    if (m_pid <= 0) {
        return;
    }
    const int pid = m_pid;
    // Cleared before waiting, so a later call, such as the destructor's after an explicit stop,
    // returns at once.
    m_pid = -1;
    ::kill(pid, SIGQUIT); // graceful: finishes open requests, then exits
    // Allows 100 waits of 50 ms, about 5 s, before the child is killed outright.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string Nginx::url(const std::string& path) const
{
    return fmt::format("{}://127.0.0.1:{}{}", m_tls ? "https" : "http", m_port, path);
}

std::vector<NginxRequest> Nginx::requests() const
{
    std::vector<NginxRequest> out;
    std::ifstream log(m_dir / "access.log");
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        NginxRequest request;
        std::string range;
        // "HTTP/2.0 206 bytes=0-99 /a.bin?x=1" gives protocol "HTTP/2.0", status 206, range
        // "bytes=0-99" and the remainder as the address.
        fields >> request.protocol >> request.status >> range;
        if (range != "-") {
            request.range = range;
        }
        // `std::ws` drops the separating space, which getline would otherwise keep at the front of
        // the address.
        std::getline(fields >> std::ws, request.uri);
        out.push_back(std::move(request));
    }
    return out;
}

} // namespace orvane::test
