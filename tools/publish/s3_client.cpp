// Long but in parts: the curl transport (Client::Impl, with its retries and the GET that
// continues a broken body, whose rules are in s3_resume.cpp), then one short function per
// S3 call. The transport's pieces share the request and reply types, so they stay in one
// file.
#include "s3_client.hpp"

#include "base/http.hpp"
#include "base/http_roots.hpp"
#include "s3_resume.hpp"
#include "s3_sign.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace orvane::publish::s3 {
namespace {

// Turns each S3 operation into a signed HTTP request, sends it with libcurl and reads the answer's
// headers or XML. Client methods build the full key and pass a Request to Impl::execute(), which
// repeats attempt() until a 2xx, a lasting refusal or the end of the retry policy. get() goes
// through fetch() instead, because its bytes reach the caller as they arrive and cannot be taken
// back. Within attempt(), a Transfer ties the libcurl callbacks to the request and collects the
// reply. Multipart calls share the upload id from start_multipart(), and the part ETags feed
// complete_multipart().
constexpr std::size_t kErrorBodyCap = 64 * 1024;
constexpr std::size_t kBodyCap = 16 * 1024 * 1024;
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Declared ahead because BodyFn takes a Reply and Request in turn points at a BodyFn.
struct Reply;
/// Receives the body of a 2xx answer with that answer's head; false stops the transfer.
using BodyFn = std::function<bool(const Reply&, std::string_view)>;

// Describes one S3 call independently of its attempts, so a retry can send it again unchanged. The
// three pointers are borrowed: what they point at must live until execute() or attempt() returns.
struct Request {
    std::string method;
    /// The key relative to the bucket ("" for the bucket itself), raw.
    std::string key;
    // Names and values are raw here; the signer's canonical_query() encodes them when the URL is
    // built.
    Headers query{};
    Headers headers{};
    const Body* body = nullptr;
    // Must be the hash of the bytes that `body` sends, as attempt() both signs it and sends it in
    // X-Amz-Content-Sha256. The default fits requests that carry no bytes.
    std::string payload_sha256{kEmptySha256};
    const BodyFn* sink = nullptr;
    // May point at an empty function, since callers pass the address of an optional argument;
    // users test both the pointer and the function before calling.
    const SentFn* sent = nullptr;
};

// What came back from one attempt. `body` stays empty when a sink took the bytes of a 2xx answer,
// and header names are lower case, so look them up that way ("etag", "content-length").
struct Reply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

// The state the libcurl callbacks share during one attempt. It lives on the stack of attempt() and
// is never carried over, so a retry starts its body from the beginning.
struct Transfer {
    Reply reply;
    const Request* request = nullptr;
    std::ifstream file;
    // Bytes of the file range still to be read; unused for a body in memory, where `memory_at`
    // keeps the position.
    std::uint64_t left = 0;
    std::size_t memory_at = 0;
    // Bytes handed to libcurl, not bytes the store has confirmed; execute() takes this number back
    // from the progress count when the attempt fails.
    std::int64_t sent = 0;
    // Tells a stop that the sink asked for from a real write failure, since libcurl reports both
    // as CURLE_WRITE_ERROR.
    bool stopped = false;
};

// libcurl calls this once for each header line, status lines included. Returning anything but the
// full length would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // The status must be known before the first body byte reaches a sink.
    if (line.starts_with("HTTP/")) {
        // One transfer can bring several heads, for example an informational 100 or a proxy's
        // CONNECT answer before the final one. Clearing here keeps the headers of an earlier head
        // out of the last.
        t->reply.headers.clear();
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            // The three characters after the first space are the code: "HTTP/1.1 206 Partial
            // Content" gives 206, and "HTTP/2 200" works without a reason phrase.
            t->reply.status =
                std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        }
        return size * count;
    }
    // The blank line that ends a head has no colon and is skipped.
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        // A header that comes twice keeps its last value.
        t->reply.headers[name] = std::string(value);
    }
    return size * count;
}

// Sends the bytes of a 2xx answer to the sink if there is one, and otherwise gathers them in the
// reply. An error answer is gathered even when a sink is set, so its XML never reaches the
// receiver and refusal() can read the code.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::string_view chunk(data, size * count);
    if (t->request->sink != nullptr && t->reply.status >= 200 && t->reply.status <= 299) {
        if (!(*t->request->sink)(t->reply, chunk)) {
            t->stopped = true;
            // Accepting fewer bytes than offered makes libcurl end the transfer with
            // CURLE_WRITE_ERROR; `stopped` lets attempt() treat that as a normal end.
            return 0;
        }
        return chunk.size();
    }
    // A listing page of 1,000 keys is about 300 KB; an error page is short, and only its
    // code matters.
    const bool success = t->reply.status >= 200 && t->reply.status <= 299;
    const std::size_t cap = success ? kBodyCap : kErrorBodyCap;
    if (t->reply.body.size() + chunk.size() > cap) {
        // A success that is too long must fail, because cut XML could pass for a complete listing.
        // `stopped` stays false, so attempt() reports a failed transfer.
        if (success) {
            return 0;
        }
        // Keeps what still fits and claims the whole chunk, so that the transfer runs on and the
        // status is still reported. With 60 KiB held and a 10 KiB chunk, 4 KiB are added; later
        // chunks add nothing.
        t->reply.body.append(chunk.substr(0, cap - std::min(cap, t->reply.body.size())));
        return chunk.size();
    }
    t->reply.body.append(chunk);
    return chunk.size();
}

// Feeds a PUT from the file range or from memory. It dereferences `body` without a test, so a PUT
// request must carry one, as put() and upload_part() do. Returning 0 tells libcurl that the body
// has ended.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const Body& body = *t->request->body;
    std::size_t n = 0;
    const std::size_t room = size * count;
    if (body.file) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(room, t->left));
        // A short read fails the stream, for example when the file has shrunk since its length was
        // taken. Aborting is needed because the announced size and hash no longer match the bytes.
        if (n > 0 && !t->file.read(buffer, static_cast<std::streamsize>(n))) {
            return CURL_READFUNC_ABORT;
        }
        t->left -= n;
    } else {
        n = std::min(room, body.memory.size() - t->memory_at);
        std::copy_n(body.memory.data() + t->memory_at, n, buffer);
        t->memory_at += n;
    }
    t->sent += static_cast<std::int64_t>(n);
    if (t->request->sent != nullptr && *t->request->sent) {
        (*t->request->sent)(static_cast<std::int64_t>(n));
    }
    return n;
}

// Keeps everything after "://", a port included. The endpoint must therefore have a scheme and no
// path, since the result becomes the signed Host header.
std::string authority_of(std::string_view endpoint)
{
    return std::string(endpoint.substr(endpoint.find("://") + 3));
}

} // namespace

// Holds the settings and the transport behind Client. The settings are filled in by
// Client::create() and not changed afterwards; the handle pool does change, under `pool_lock`.
struct Client::Impl {
    Location location;
    Access access;
    RetryPolicy retry;
    std::size_t max_list_pages = kMaxListPages;
    // Lent to libcurl without a copy in attempt(), so it must stay alive and unchanged while a
    // transfer runs.
    std::string roots;
    http::Proxies proxies;
    std::mutex pool_lock;
    std::vector<CURL*> pool;

    ~Impl()
    {
        for (CURL* e : pool) {
            curl_easy_cleanup(e);
        }
    }

    // Puts the destination's prefix before a relative key: with the prefix "live", "objects/ab"
    // becomes "live/objects/ab" and "" becomes "live/". That closing slash is what list() and
    // list_multipart() cut off and compare against. With no prefix the key is returned as it is.
    std::string full_key(std::string_view relative) const
    {
        if (location.prefix.empty()) {
            return std::string(relative);
        }
        return relative.empty() ? location.prefix + "/"
                                : location.prefix + "/" + std::string(relative);
    }

    // In path style the bucket goes into path(); otherwise it is the first label of the host. The
    // two functions must agree, or the bucket would appear twice or not at all.
    std::string host() const
    {
        const std::string authority = authority_of(access.endpoint);
        return access.path_style ? authority : location.bucket + "." + authority;
    }

    std::string scheme() const { return access.endpoint.substr(0, access.endpoint.find("://")); }

    /// The raw path that is signed and sent.
    std::string path(std::string_view key) const
    {
        return access.path_style ? "/" + location.bucket + "/" + std::string(key)
                                 : "/" + std::string(key);
    }

    // Takes an idle handle or makes a new one, so the pool grows with the number of transfers
    // running at once. The caller owns the handle until it calls give() or cleans it up. Null
    // means that libcurl could not create one.
    CURL* take()
    {
        {
            const std::lock_guard guard(pool_lock);
            if (!pool.empty()) {
                CURL* e = pool.back();
                pool.pop_back();
                // A pooled handle still points at the header list, error buffer and Transfer of
                // its last attempt, which are gone by now. The reset drops those options but keeps
                // open connections for reuse.
                curl_easy_reset(e);
                return e;
            }
        }
        return curl_easy_init();
    }

    void give(CURL* e)
    {
        const std::lock_guard guard(pool_lock);
        pool.push_back(e);
    }

    std::string what(const Request& request) const
    {
        std::string subject = fmt::format("s3://{}/{}", location.bucket, request.key);
        return fmt::format("{} {}", request.method, subject);
    }

    /// One attempt; the reply, or the transport's failure text.
    tl::expected<Reply, std::string> attempt(const Request& request, std::int64_t& sent)
    {
        // Everything from here on is made anew for each attempt: the file is reopened at its
        // offset, the count of sent bytes starts at 0, and the request is signed with the current
        // time.
        Transfer transfer;
        transfer.request = &request;
        if (request.body != nullptr && request.body->file) {
            transfer.file.open(*request.body->file, std::ios::binary);
            if (!transfer.file) {
                return tl::unexpected("cannot read " + request.body->file->string());
            }
            transfer.file.seekg(static_cast<std::streamoff>(request.body->offset));
            transfer.left = request.body->length;
        }

        // Read once so that the header, the signature and the scope agree; two readings could fall
        // on either side of midnight. The first eight characters are the day used in the scope.
        const std::string date = sigv4::amz_date(std::chrono::system_clock::now());
        sigv4::Request signing;
        signing.method = request.method;
        signing.path = path(request.key);
        signing.query = request.query;
        signing.headers = request.headers;
        signing.headers.emplace_back("Host", host());
        signing.headers.emplace_back("X-Amz-Date", date);
        signing.headers.emplace_back("X-Amz-Content-Sha256", request.payload_sha256);
        // Temporary credentials need their token in the request. It has to be added before
        // authorization() runs so that the signature covers it.
        if (!access.credentials.session_token.empty()) {
            signing.headers.emplace_back("X-Amz-Security-Token", access.credentials.session_token);
        }
        signing.payload_sha256 = request.payload_sha256;
        const sigv4::Scope scope{date.substr(0, 8), access.region, "s3"};
        const std::string authorization =
            sigv4::authorization(access.credentials.access_key_id,
                                 access.credentials.secret_access_key, date, scope, signing);

        curl_slist* list = nullptr;
        // Sends the same list that was signed. A header added to this list but not to `signing`
        // would go out unsigned.
        for (const auto& [name, value] : signing.headers) {
            list = curl_slist_append(list, (name + ": " + value).c_str());
        }
        list = curl_slist_append(list, ("Authorization: " + authorization).c_str());
        // No "Expect: 100-continue" pause before every body, and no default form type.
        list = curl_slist_append(list, "Expect:");
        const bool has_type = std::any_of(request.headers.begin(), request.headers.end(),
                                          [](const auto& h) { return h.first == "Content-Type"; });
        if (!has_type) {
            list = curl_slist_append(list, "Content-Type:");
        }

        std::string url = scheme() + "://" + host() + sigv4::encode_path(signing.path);
        // The query string comes from the signer's own canonical form, so the order and escaping
        // on the wire match the signed ones.
        if (!request.query.empty()) {
            url += "?" + sigv4::canonical_query(request.query);
        }

        CURL* e = take();
        if (e == nullptr) {
            // The list is not yet tied to a handle, so this early return has to free it.
            curl_slist_free_all(list);
            return tl::unexpected(std::string("cannot create a transfer"));
        }
        char error_text[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        // Without this, libcurl may use signals for timeouts, which does not suit a program that
        // transfers from several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // The path goes out exactly as it was signed: libcurl would otherwise fold "/../"
        // in a key into another key.
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "orvane-publish/1.1.0");
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
        // A store that sends nothing for a minute is treated as a network failure.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
        const bool https = scheme() == "https";
        const std::string& proxy = https ? proxies.https : proxies.http;
        // Set even when empty: an empty string tells libcurl to use no proxy, while leaving the
        // option out would let it read the environment itself.
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        if (!proxies.no_proxy.empty()) {
            curl_easy_setopt(e, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
        }
        curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        // Turns off libcurl's built-in certificate directory, which would otherwise add to the
        // roots given above.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        // With Schannel, a revocation list that is missing or cannot be reached does not fail the
        // connection.
        curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
        if (request.method == "HEAD") {
            // Without this option libcurl would wait for the body that Content-Length announces
            // and a HEAD answer never sends.
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (request.method == "PUT") {
            // CURLOPT_UPLOAD also selects the PUT method. The exact size set below gives the
            // request a Content-Length instead of chunked encoding.
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
            curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                             static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        } else if (request.method == "POST") {
            // The body itself, not a copy: libcurl reads it during the transfer.
            static const std::string kNoBody;
            const std::string& memory = request.body ? request.body->memory : kNoBody;
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(memory.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, memory.data());
        } else if (request.method != "GET") {
            // Changes only the method word, which is enough for DELETE as it sends no body here.
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        const CURLcode code = curl_easy_perform(e);
        curl_slist_free_all(list);
        // Set before either return below, so that execute() can take the bytes back after a
        // transport failure as well as after a refusal.
        sent = transfer.sent;
        // A write error is forgiven only when the sink asked to stop. The reply then returns with
        // its status, and fetch() works out why it stopped.
        if (code != CURLE_OK && !(transfer.stopped && code == CURLE_WRITE_ERROR)) {
            // The handle may hold a broken connection: do not reuse it.
            curl_easy_cleanup(e);
            return tl::unexpected(
                std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        transfer.reply.status = status;
        give(e);
        return std::move(transfer.reply);
    }

    /// The error a non-2xx answer stands for, and whether another attempt may mend it.
    std::pair<Error, bool> refusal(const Request& request, const Reply& reply) const
    {
        // The status set below is what head(), remove() and abort_multipart() test for 404. A HEAD
        // answer has no body, so its error has a status but an empty code.
        Error error;
        std::string code = xml_value(reply.body, "Code").value_or("");
        error.status = reply.status;
        error.code = code;
        error.text =
            fmt::format("{} answered {}{} on {}", access.endpoint, http::status_text(reply.status),
                        code.empty() ? "" : " (" + code + ")", what(request));
        // Names the key id and where it was found, as a wrong key is often a matter of which
        // source won. The secret stays out of the message.
        if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch") {
            error.text += fmt::format(" with the access key {} from {}",
                                      access.credentials.access_key_id, access.source);
        }
        // The codes are tested as well as the status because S3 sends RequestTimeout with status
        // 400, which would otherwise count as final. Any other 4xx, and a redirect, which libcurl
        // does not follow by default, ends the call at once.
        const bool transient = reply.status >= 500 || reply.status == 429 || code == "SlowDown" ||
                               code == "RequestTimeout";
        return {std::move(error), transient};
    }

    void pause_before(int attempt) const
    {
        if (attempt > 0) {
            // Doubles from the first pause and stops growing at 64 times it. With the default 200
            // ms, the retries wait 200, 400, 800 and 1600 ms; the first attempt does not wait.
            std::this_thread::sleep_for(retry.first_pause * (1 << std::min(attempt - 1, 6)));
        }
    }

    // Runs a request whose reply is gathered whole, so a failed attempt can be dropped and
    // repeated. It returns the first 2xx reply, the first lasting refusal, or the error of the
    // last attempt. Progress is reported during the attempt and taken back if it fails, so the
    // total is right after a retry: 5 MB sent and lost gives +5 MB, then -5 MB.
    Result<Reply> execute(const Request& request)
    {
        Error error;
        for (int k = 0; k < retry.attempts; ++k) {
            pause_before(k);
            std::int64_t sent = 0;
            auto reply = attempt(request, sent);
            const bool counted = request.sent != nullptr && *request.sent;
            if (!reply) {
                if (counted) {
                    (*request.sent)(-sent);
                }
                error = Error{fmt::format("{} failed: {}", what(request), reply.error()), 0, ""};
                continue;
            }
            if (reply->status >= 200 && reply->status <= 299) {
                return std::move(*reply);
            }
            if (counted) {
                (*request.sent)(-sent);
            }
            auto [refused, transient] = refusal(request, *reply);
            error = std::move(refused);
            if (!transient) {
                return tl::unexpected(std::move(error));
            }
        }
        return tl::unexpected(std::move(error));
    }

    /// A GET whose body goes to `sink` exactly once and in order, whatever breaks on the
    /// way: a transfer cut short is continued from its first missing byte, on the same
    /// object only. When the object changed meanwhile, `restart` (if given) lets the
    /// receiver start again and the object is read from its start; without it, that is
    /// an error. Every attempt, a continued one too, counts against the retry policy.
    Result<void> fetch(const std::string& key, const std::function<bool(std::string_view)>& sink,
                       const std::function<void()>& restart)
    {
        // Lives across the attempts, unlike the flags in the loop: it knows what the receiver
        // already has and so what the next request must ask for.
        BodyResume resume;
        Error error;
        for (int k = 0; k < retry.attempts; ++k) {
            pause_before(k);
            Request request{"GET", key, {}, resume.request_headers()};
            // Belongs to one answer. Each new answer has to be accepted before any of its bytes
            // count, since it may be a range, the whole object or a different object.
            bool judged = false;
            bool receiver_stopped = false;
            std::optional<std::string> changed;
            const BodyFn body = [&](const Reply& head, std::string_view chunk) {
                if (!judged) {
                    judged = true;
                    changed = resume.accept(head.status, head.headers);
                    if (changed) {
                        return false;
                    }
                }
                // Drops bytes the receiver already has. If 600 bytes were delivered and the store
                // sends the object from its start, the first 600 are passed over and the sink sees
                // only what follows.
                const std::string_view fresh = resume.take(chunk);
                if (!fresh.empty() && !sink(fresh)) {
                    receiver_stopped = true;
                    return false;
                }
                return true;
            };
            request.sink = &body;
            std::int64_t sent = 0;
            auto reply = attempt(request, sent);
            // Tested first because a stop wanted by the receiver is a success, however much of the
            // object is missing.
            if (receiver_stopped) {
                return {};
            }
            if (!reply) {
                if (judged && resume.begun() && resume.complete()) {
                    // Every byte arrived; only the end of the answer was lost.
                    return {};
                }
                const std::string where =
                    resume.begun() ? fmt::format(" after {} bytes", resume.delivered()) : "";
                error = Error{fmt::format("{} failed{}: {}", what(request), where, reply.error()),
                              0, ""};
                continue;
            }
            const bool success = reply->status >= 200 && reply->status <= 299;
            // An empty body never calls the callback, so the head is judged here; otherwise an
            // empty object would not be accepted before complete() is asked.
            if (success && !judged) {
                changed = resume.accept(reply->status, reply->headers);
            }
            // 412 and 416 point to a changed object only once part of it has been delivered, when
            // the request was a continuation. On a first request they fall through to refusal()
            // like any other status.
            if (!changed && resume.begun() && reply->status == 412) {
                changed = http::status_text(412) + ": it is another object now";
            }
            if (!changed && resume.begun() && reply->status == 416) {
                changed = http::status_text(416) + ": it is shorter now";
            }
            if (changed) {
                error = Error{fmt::format("{} could not be continued after {} bytes: {}",
                                          what(request), resume.delivered(), *changed),
                              0, ""};
                // Bytes of the old object cannot be joined to those of the new one, so without a
                // way to start over the call has to end here.
                if (!restart) {
                    return tl::unexpected(std::move(error));
                }
                // The receiver drops what it has before `resume` forgets it. Both must happen:
                // resetting only one side would repeat or lose bytes.
                restart();
                resume.restart();
                continue;
            }
            if (success) {
                // libcurl can report a normal end although bytes are missing, so completeness is
                // judged by `resume`. A short body uses up an attempt and is continued in the next
                // round.
                if (resume.complete()) {
                    return {};
                }
                error =
                    Error{fmt::format("{} ended after {} bytes", what(request), resume.delivered()),
                          0, ""};
                continue;
            }
            auto [refused, transient] = refusal(request, *reply);
            error = std::move(refused);
            if (!transient) {
                return tl::unexpected(std::move(error));
            }
        }
        return tl::unexpected(std::move(error));
    }
};

namespace {

// Decodes the five named XML entities in a single pass, so "&amp;lt;" becomes "&lt;" and not "<".
// An ampersand that starts none of them is kept as it is.
std::string decode_entities(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        static constexpr std::pair<std::string_view, char> kEntities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (const auto& [entity, c] : kEntities) {
            if (text.substr(i).starts_with(entity)) {
                out.push_back(c);
                // One less than the entity's length, because the loop adds the last step: for
                // "&lt;" at 0, i becomes 3 and then 4.
                i += entity.size() - 1;
                known = true;
                break;
            }
        }
        if (!known) {
            out.push_back('&');
        }
    }
    return out;
}

} // namespace

// A plain text search, not a parser: an opening tag with attributes is not found, and the text
// ends at the first closing tag. `from` moves past that closing tag only on a hit, so repeated
// calls walk through elements of the same name until nullopt ends the loop.
std::optional<std::string> xml_value(std::string_view xml, std::string_view tag, std::size_t* from)
{
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t start = xml.find(open, from ? *from : 0);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t end = xml.find(close, start + open.size());
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    if (from) {
        *from = end + close.size();
    }
    return decode_entities(xml.substr(start + open.size(), end - start - open.size()));
}

Client::Client(std::unique_ptr<Impl> impl, std::string name)
    : m_impl(std::move(impl)), m_name(std::move(name))
{
}

// Defined here, where Impl is a complete type, because the unique_ptr in the header cannot delete
// an incomplete one.
Client::~Client() = default;

tl::expected<std::unique_ptr<Client>, std::string>
Client::create(Location location, Access access, RetryPolicy retry, std::size_t max_list_pages)
{
    // libcurl's global setup runs once per process, guarded by the static's initialisation. The
    // result is kept, so a failure is reported by every later create() too.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        return tl::unexpected(std::string("cannot start libcurl: ") + curl_easy_strerror(global));
    }
    auto impl = std::make_unique<Impl>();
    // Built before `location` is moved from below.
    std::string name =
        "s3://" + location.bucket + (location.prefix.empty() ? "" : "/" + location.prefix);
    impl->location = std::move(location);
    impl->access = std::move(access);
    impl->retry = retry;
    impl->max_list_pages = max_list_pages;
    impl->roots = std::string(http::embedded_roots());
    impl->proxies = http::proxies_from_environment();
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<Client>(new Client(std::move(impl), std::move(name)));
}

std::string Client::base_url() const
{
    const std::string key = m_impl->full_key("");
    std::string url =
        m_impl->scheme() + "://" + m_impl->host() + sigv4::encode_path(m_impl->path(key));
    // full_key("") ends in a slash when there is a prefix, and path() adds one for an empty key.
    // Removing them lets callers append "/" and a key.
    while (url.ends_with('/')) {
        url.pop_back();
    }
    return url;
}

Result<void> Client::put(std::string_view relative, const Body& body, const Headers& headers,
                         const std::string& sha256, const SentFn& sent) const
{
    Request request{"PUT", m_impl->full_key(relative), {}, headers, &body, sha256};
    // Points at the caller's argument, which outlives this call; it may be an empty function.
    request.sent = &sent;
    auto reply = m_impl->execute(request);
    if (!reply) {
        return tl::unexpected(std::move(reply.error()));
    }
    return {};
}

// Turns a 404 into an empty optional, so that "not there" differs from a failed request; other
// refusals remain errors. Without a Content-Length header the size stays 0.
Result<std::optional<Stat>> Client::head(std::string_view relative) const
{
    Request request{"HEAD", m_impl->full_key(relative)};
    auto reply = m_impl->execute(request);
    if (!reply) {
        if (reply.error().status == 404) {
            return std::optional<Stat>();
        }
        return tl::unexpected(std::move(reply.error()));
    }
    Stat stat;
    stat.headers = std::move(reply->headers);
    if (auto it = stat.headers.find("content-length"); it != stat.headers.end()) {
        stat.size = std::strtoull(it->second.c_str(), nullptr, 10);
    }
    return std::optional<Stat>(std::move(stat));
}

Result<std::vector<Listed>> Client::list(std::string_view relative_prefix) const
{
    std::vector<Listed> found;
    const std::string prefix = m_impl->full_key(relative_prefix);
    // Keys are returned relative to the destination, not to the prefix asked for. With the
    // destination "live", listing "objects/" finds "live/objects/ab" and returns "objects/ab", as
    // 5 characters are cut.
    const std::size_t strip = m_impl->full_key("").size();
    std::set<std::string> tokens;
    std::string token;
    for (std::size_t page = 0;; ++page) {
        // Tested before the request, so exactly `max_list_pages` pages are read: with a limit of
        // 2, pages 0 and 1 are fetched and a third is refused.
        if (page == m_impl->max_list_pages) {
            return tl::unexpected(
                Error{fmt::format("{}: the listing of {} went on past {} pages ({} keys); a store "
                                  "that never ends a listing is not trusted",
                                  name(), prefix, page, found.size()),
                      0, ""});
        }
        Request request{"GET", ""};
        request.query = {{"list-type", "2"}, {"prefix", prefix}};
        if (!token.empty()) {
            request.query.emplace_back("continuation-token", token);
        }
        auto reply = m_impl->execute(request);
        if (!reply) {
            return tl::unexpected(std::move(reply.error()));
        }
        std::size_t at = 0;
        while (auto contents = xml_value(reply->body, "Contents", &at)) {
            auto key = xml_value(*contents, "Key");
            auto size = xml_value(*contents, "Size");
            // Only keys inside what was asked count: "live2/…" or "beta/…" never belong to
            // the destination "live", whatever the store answers.
            if (key && size && key->starts_with(prefix) && key->size() > strip) {
                found.push_back({key->substr(strip), std::strtoull(size->c_str(), nullptr, 10)});
            }
        }
        if (xml_value(reply->body, "IsTruncated").value_or("false") != "true") {
            return found;
        }
        token = xml_value(reply->body, "NextContinuationToken").value_or("");
        // Going on with an empty token would ask for the first page again; returning what was
        // found would pass a partial listing off as complete.
        if (token.empty()) {
            return tl::unexpected(
                Error{"the store cut a listing short without saying where to go on", 0, ""});
        }
        // Remembers every token of this listing, so a loop over several pages (A, B, A) is caught
        // as well as one repeated at once.
        if (!tokens.insert(token).second) {
            return tl::unexpected(
                Error{fmt::format("{}: the store gave a continuation token of the listing of {} "
                                  "again after {} pages; a listing that loops is not trusted",
                                  name(), prefix, page + 1),
                      0, ""});
        }
    }
}

Result<void> Client::get(std::string_view relative,
                         const std::function<bool(std::string_view)>& sink,
                         const std::function<void()>& restart) const
{
    return m_impl->fetch(m_impl->full_key(relative), sink, restart);
}

Result<void> Client::remove(std::string_view relative) const
{
    Request request{"DELETE", m_impl->full_key(relative)};
    auto reply = m_impl->execute(request);
    // An object that is already gone counts as removed. This also covers a retry whose earlier
    // attempt deleted it but lost the answer.
    if (!reply && reply.error().status != 404) {
        return tl::unexpected(std::move(reply.error()));
    }
    return {};
}

Result<void> Client::probe() const
{
    Request request{"GET", ""};
    // Asks for at most one key, to keep the answer small. An empty listing is a success too, so a
    // new destination passes.
    request.query = {{"list-type", "2"}, {"max-keys", "1"}, {"prefix", m_impl->full_key("")}};
    auto reply = m_impl->execute(request);
    if (!reply) {
        return tl::unexpected(std::move(reply.error()));
    }
    return {};
}

Result<std::string> Client::start_multipart(std::string_view relative, const Headers& headers) const
{
    Body empty;
    Request request{"POST", m_impl->full_key(relative), {{"uploads", ""}}, headers, &empty};
    auto reply = m_impl->execute(request);
    if (!reply) {
        return tl::unexpected(std::move(reply.error()));
    }
    auto id = xml_value(reply->body, "UploadId");
    // Later calls name the upload by this id alone, so a success without one is an error.
    if (!id || id->empty()) {
        return tl::unexpected(
            Error{fmt::format("{}: the store gave no upload id for {}", name(), relative)});
    }
    return *id;
}

Result<std::string> Client::upload_part(std::string_view relative, const std::string& upload_id,
                                        int number, const Body& body, const std::string& sha256,
                                        const SentFn& sent) const
{
    Request request{"PUT",
                    m_impl->full_key(relative),
                    {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}},
                    {},
                    &body,
                    sha256};
    request.sent = &sent;
    auto reply = m_impl->execute(request);
    if (!reply) {
        return tl::unexpected(std::move(reply.error()));
    }
    auto etag = reply->headers.find("etag");
    // complete_multipart() must name each part by its ETag, so a part without one cannot be used
    // even though the store accepted it.
    if (etag == reply->headers.end() || etag->second.empty()) {
        return tl::unexpected(Error{
            fmt::format("{}: the store gave no ETag for part {} of {}", name(), number, relative)});
    }
    // Returned as the header gave it, quotes included; complete_multipart() escapes them.
    return etag->second;
}

// `etags` must hold the parts in order from part 1 with none left out, because the part number is
// taken from the position: etags[0] is sent as part 1.
Result<void> Client::complete_multipart(std::string_view relative, const std::string& upload_id,
                                        const std::vector<std::string>& etags) const
{
    std::string xml = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i) {
        std::string etag;
        for (char c : etags[i]) {
            // An ETag usually comes with its quotes, so "abc" in quotes is written as
            // &quot;abc&quot; in the XML.
            etag += c == '"' ? std::string("&quot;") : std::string(1, c);
        }
        xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etag);
    }
    xml += "</CompleteMultipartUpload>";
    Body body{xml};
    Request request{"POST",
                    m_impl->full_key(relative),
                    {{"uploadId", upload_id}},
                    {{"Content-Type", "application/xml"}},
                    &body,
                    sigv4::sha256_hex(xml)};
    auto reply = m_impl->execute(request);
    if (!reply) {
        return tl::unexpected(std::move(reply.error()));
    }
    // S3 can answer 200 and still report a failure in the body.
    if (reply->body.find("<Error>") != std::string::npos) {
        // execute() took the 200 for a success, so this failure is not retried here. The error
        // carries status 200 along with the store's code.
        return tl::unexpected(
            Error{fmt::format("{}: completing {} failed: {}", name(), relative,
                              xml_value(reply->body, "Code").value_or("unknown error")),
                  200, xml_value(reply->body, "Code").value_or("")});
    }
    return {};
}

Result<void> Client::abort_multipart(std::string_view relative, const std::string& upload_id) const
{
    Request request{"DELETE", m_impl->full_key(relative), {{"uploadId", upload_id}}};
    auto reply = m_impl->execute(request);
    // An upload the store no longer knows counts as aborted, so this can be called again after a
    // lost answer.
    if (!reply && reply.error().status != 404) {
        return tl::unexpected(std::move(reply.error()));
    }
    return {};
}

Result<std::vector<std::pair<std::string, std::string>>> Client::list_multipart() const
{
    std::vector<std::pair<std::string, std::string>> found;
    Request request{"GET", ""};
    request.query = {{"uploads", ""}, {"prefix", m_impl->full_key("")}};
    auto reply = m_impl->execute(request);
    if (!reply) {
        return tl::unexpected(std::move(reply.error()));
    }
    const std::string root = m_impl->full_key("");
    std::size_t at = 0;
    // The search includes the closing ">", so "<Upload>" does not match "<UploadId>".
    while (auto upload = xml_value(reply->body, "Upload", &at)) {
        auto key = xml_value(*upload, "Key");
        auto id = xml_value(*upload, "UploadId");
        // Keeps uploads strictly below the destination's root, as abort_multipart() puts the
        // prefix back before the returned key.
        if (key && id && key->starts_with(root) && key->size() > root.size()) {
            found.emplace_back(key->substr(root.size()), *id);
        }
    }
    return found;
}

} // namespace orvane::publish::s3
