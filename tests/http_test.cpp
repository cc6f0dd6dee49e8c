/*
 * Tests the http module against local servers, covering answers and failures, caps, headers, gzip,
 * TLS, proxies, redirects, the address guard, streaming, downloads and the JSON and form helpers.
 * Most tests start a test::FakeServer, install its handler before sending, build a request with
 * get(), change fields on the copy and send it through http::send, stream or download. Each test
 * then checks the answer, or the Failure kind that kind_of reports, and then what the server
 * recorded in requests().back(), which only holds once the send has returned. Tests that change
 * the configured endpoints keep an EndpointsGuard so the change ends with the test.
 */
#include "app/net/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "fake_server.hpp"
#include "support.hpp"

namespace temdix {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The second limit is the idle one and the third the total, as the stall cases in the first test
// use them, where a total of 0ms means no total limit.
config::Timeouts quick() {
    return {2s, 2s, 5s};
}

// A request for url with the quick timeouts and every other field at its default, so each test
// states only the fields it changes.
http::Request get(const std::string& url) {
    http::Request r;
    r.url = url;
    r.timeouts = quick();
    return r;
}

// The failure's kind, or "" when the request answered.
std::string kind_of(const std::function<void()>& f) {
    // Only http::Failure is caught; any other exception leaves this function and fails the test on
    // its own.
    try {
        f();
    } catch (const http::Failure& e) {
        return e.kind();
    }
    return "";
}

// Keeps the endpoints of one test from the next.
struct EndpointsGuard {
    // Copied when the guard is built, before the test calls set_endpoints, and written back by the
    // destructor however the test ends.
    config::Endpoints saved = config::endpoints();
    ~EndpointsGuard() { config::set_endpoints(saved); }
};

// Builds a gzip body for a server to send: windowBits of 15 + 16 asks zlib for the gzip wrapper
// instead of the plain zlib one.
std::string gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The extra 32 bytes over compressBound leave room for the gzip header and trailer, so a
    // single deflate call with Z_FINISH can finish in this buffer.
    std::string out(compressBound(data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer down to the bytes deflate actually wrote.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The whole file as raw bytes, so downloaded content compares byte for byte with what the server
// sent.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One request per case: statuses of every class come back as answers with their body, while
// refused connections, stalls and bad addresses throw with the kind in the table.
TEST(Http, StatusesAreAnswersAndEverythingElseAFailure) {
    test::FakeServer fake;
    fake.on([&](const httplib::Request& req, httplib::Response& res) {
        // Four seconds of silence is longer than every idle and total limit the stall cases set,
        // so their requests give up first.
        if (req.path == "/stall-head") fake.stall(4s);
        if (req.path == "/stall-body") {
            res.set_chunked_content_provider("text/plain",
                                             [&](size_t offset, httplib::DataSink& sink) {
                                                 // The first call sends one byte, so the head and the
                                                 // start of the body arrive before the silence; the
                                                 // stall then falls inside the body.
                                                 if (offset == 0) return sink.write("x", 1);
                                                 fake.stall(4s);
                                                 return false;
                                             });
            return;
        }
        // The path after its slash gives the status: "/404" gives 404, while "/" or any text,
        // where atoi yields 0, falls back to 200.
        const int status = std::atoi(req.path.c_str() + 1);
        res.status = status ? status : 200;
        res.set_content("aaaaa", "text/plain");
    });
    struct Case {
        std::string url;
        config::Timeouts timeouts;
        std::string kind;  // "" for an answer
        int status;
    } cases[] = {
        {fake.url() + "/200", quick(), "", 200},
        {fake.url() + "/404", quick(), "", 404},
        {fake.url() + "/500", quick(), "", 500},
        {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/", quick(), "connect", 0},
        {fake.url() + "/stall-head", {2s, 1s, 10s}, "timeout", 0},     // idle, waiting for the head
        {fake.url() + "/stall-body", {2s, 1s, 10s}, "timeout", 0},     // idle, in the body
        {fake.url() + "/stall-head", {2s, 10s, 800ms}, "timeout", 0},  // total
        {fake.url() + "/stall-body", {2s, 1s, 0ms}, "timeout", 0},     // idle, with no total limit
        {fake.url() + "/200", {2s, 2s, 0ms}, "", 200},
        {"http://example.com/", quick(), "address", 0},  // plain http off loopback
        {"ftp://127.0.0.1/", quick(), "address", 0},
        {"file:///etc/passwd", quick(), "address", 0},
        {"not a url", quick(), "address", 0},
    };
    for (const auto& c : cases) {
        http::Request r = get(c.url);
        r.timeouts = c.timeouts;
        std::optional<http::Response> answer;
        // answer is only set when send returns, so a failed case leaves it empty and skips the
        // checks below.
        EXPECT_EQ(kind_of([&] { answer = http::send(r); }), c.kind) << c.url;
        // A 404 or 500 still carries the body and headers the server sent, just like a 200.
        if (answer) {
            EXPECT_EQ(answer->status, c.status) << c.url;
            EXPECT_EQ(answer->body, "aaaaa");
            EXPECT_EQ(answer->header("content-type"), "text/plain");
            // With no redirect the answer's url is the one requested.
            EXPECT_EQ(answer->url, c.url);
        }
    }
}

// A body over max_body throws "too-large" in the default mode and is cut to the cap in Truncate
// mode, both when the length is announced and when it is not.
TEST(Http, BodyCapFailsOrTruncates) {
    test::FakeServer fake;
    fake.on([](const httplib::Request& req, httplib::Response& res) {
        const std::string body(5000, 'b');
        if (req.path == "/chunked") {  // no length announced: the cap acts while reading
            res.set_chunked_content_provider("text/plain",
                                             [body](size_t offset, httplib::DataSink& sink) {
                                                 // Each call writes 5000 bytes, so the offset reaches
                                                 // 50000 after ten writes and the chunked body ends
                                                 // at 50000 bytes.
                                                 if (offset >= 50000) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return sink.write(body.data(), body.size());
                                             });
        } else {
            res.set_content(body, "text/plain");
        }
    });
    // The same request object runs three times: Fail mode with cap 1000, Truncate with cap 1000,
    // then Fail again with a cap of 60000 that both bodies fit under whole.
    for (const std::string path : {"/sized", "/chunked"}) {
        http::Request r = get(fake.url() + path);
        r.max_body = 1000;
        EXPECT_EQ(kind_of([&] { http::send(r); }), "too-large") << path;
        r.cap_mode = http::CapMode::Truncate;
        const auto a = http::send(r);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, std::string(1000, 'b')) << path;
        r.max_body = 60000;
        // Set back to Fail so the last send shows that a cap large enough changes nothing.
        r.cap_mode = http::CapMode::Fail;
        EXPECT_EQ(http::send(r).body.size(), path == "/sized" ? 5000u : 50000u);
    }
}

// Each method and body kind goes out with only the caller's headers and nothing the client adds on
// its own, and a body from a file arrives whole with a matching Content-Length.
TEST(Http, SendsOnlyTheCallersHeadersAndBody) {
    test::FakeServer fake;
    fake.answer(200, "{\"ok\": true}");
    struct Case {
        http::Method method;
        std::string body;
        bool json;
        std::string expect_method;
        bool from_file = false;  // the body read from a file as it goes
    } cases[] = {
        {http::Method::Get, "", false, "GET"},
        {http::Method::Post, std::string(2 * http::MiB, 'p'), false,
         "POST"},  // big enough for Expect
        {http::Method::Post, "", true, "POST"},
        {http::Method::Put, "\x01\x02", false, "PUT"},
        {http::Method::Delete, "", false, "DELETE"},
        {http::Method::Put, std::string(3 * http::MiB, 'f') + "end", false, "PUT", true},
        {http::Method::Put, "", false, "PUT", true},
        {http::Method::Delete, "gone", false, "DELETE", true},
    };
    const test::TempDir dir;
    for (const auto& c : cases) {
        http::Request r = get(fake.url() + "/x?q=1");
        r.method = c.method;
        if (c.from_file) {
            // Each from_file case rewrites the same file, so the file holds only that case's body.
            r.body_file = dir.path() / "body";
            std::ofstream(r.body_file, std::ios::binary) << c.body;
        } else {
            r.body = c.body;
        }
        // The third field marks a header as secret (see SecretHeadersStayWithTheOrigin); on the
        // same origin it is still sent.
        r.headers = {{"X-Plain", "1"}, {"X-Empty", ""}, {"API_KEY", "k", true}};
        // Called after the headers are set, it still gives the request a JSON body and the
        // application/json type.
        if (c.json) http::set_json(r, Json{{"a", "č"}});
        const auto a = http::send(r);
        EXPECT_EQ(http::parse_json(a.body), Json({{"ok", true}}));
        // The last request the fake recorded is the one just sent, because each case sends exactly
        // one.
        const auto seen = fake.requests().back();
        EXPECT_EQ(seen.method, c.expect_method);
        EXPECT_EQ(seen.target, "/x?q=1");
        EXPECT_EQ(seen.header("X-Plain"), "1");
        EXPECT_EQ(seen.header("API_KEY"), "k");
        // None of these appear in any case, not even for the 2 MiB and 3 MiB bodies.
        for (const char* own : {"User-Agent", "Accept", "Expect", "Accept-Encoding"})
            EXPECT_FALSE(seen.has(own)) << own << " with " << c.expect_method;
        // Only set_json adds a Content-Type; an empty string here means the header was absent.
        EXPECT_EQ(seen.header("Content-Type"), c.json ? "application/json" : "");
        // set_json writes the JSON compactly, without spaces, and keeps the non-ASCII character as
        // it is.
        EXPECT_EQ(seen.body, c.json ? R"({"a":"č"})" : c.body);
        if (c.from_file) {
            // A file body is sent with its length, "0" for the empty file, rather than in chunks.
            EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
        }
    }
}

// The head of one request as it came over the wire (the fake server's parser
// drops a header without a value).
std::string wire_head(const std::function<void(const std::string& url)>& send) {
    // A bare socket server on loopback; the zeroed port lets the system choose one, which
    // getsockname then reads back into a.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw std::runtime_error("no listener");
    std::string head;
    // Accepts one connection, reads up to the blank line that ends the head, then answers an empty
    // 200 and closes, so the client finishes without waiting.
    std::thread server([&] {
        const int c = accept(listener, nullptr, nullptr);
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            // A closed or failed connection stops the read and leaves whatever part of the head
            // arrived.
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(c, reply.data(), reply.size());
        close(c);
    });
    // The callback sends on this thread while the server thread accepts, and the port is turned
    // back from network byte order.
    send("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    // head is written by the server thread and may only be read once it has joined.
    server.join();
    close(listener);
    return head;
}

TEST(Http, HeaderWithoutValueIsSent) {
    const std::string head = wire_head([](const std::string& url) {
        http::Request r = get(url + "/");
        // An empty Accept given by the caller goes out as written, with no value after the colon.
        r.headers = {{"X-Empty", ""}, {"Accept", ""}};
        http::send(r);
    });
    EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept:\r\n"), std::string::npos) << head;
    // No User-Agent is added even when the head is read straight off the wire.
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
}

// A gzip body is decoded even though the request never asks for it, and the cap applies to the
// decoded size.
TEST(Http, DecodesGzipTheServerSendsUnasked) {
    test::FakeServer fake;
    const std::string text = std::string(3000, 'z') + "konec";
    fake.on([&](const httplib::Request&, httplib::Response& res) {
        // The request sends no Accept-Encoding, so this encoding is unasked.
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip(text), "text/plain");
    });
    http::Request r = get(fake.url() + "/");
    EXPECT_EQ(http::send(r).body, text);
    r.max_body = 1000;  // the cap counts decoded bytes
    // 3005 decoded bytes are over the cap of 1000, so the request fails.
    EXPECT_EQ(kind_of([&] { http::send(r); }), "too-large");
}

// The certificate chain is checked against the system store and the configured ca_file, host names
// included.
TEST(Http, TlsIsVerifiedAgainstTheSystemAndTheConfiguredCa) {
    EndpointsGuard guard;
    test::TempDir dir;
    const auto good = test::make_tls_files(dir.path());
    fs::create_directories(dir.path() / "other");
    const auto wrong_name = test::make_tls_files(dir.path() / "other", "DNS:elsewhere.example");
    struct Case {
        const test::TlsFiles* server;
        const test::TlsFiles* trusted;
        std::string host;
        std::string kind;
    } cases[] = {
        {&good, nullptr, "127.0.0.1", "tls"},  // a CA nobody trusts
        {&good, &good, "127.0.0.1", ""},       // trusted through config
        {&good, &good, "localhost", ""},
        {&wrong_name, &wrong_name, "127.0.0.1", "tls"},  // the name does not match
    };
    for (const auto& c : cases) {
        // The fake serves TLS with this case's files, so its URL uses https.
        test::FakeServer fake(c.server);
        fake.answer(200, "{}");
        auto e = guard.saved;
        // An empty ca_file leaves only the system store, which does not hold the test CA, so that
        // case fails with "tls".
        e.ca_file = c.trusted ? c.trusted->ca.string() : "";
        config::set_endpoints(e);
        EXPECT_EQ(kind_of([&] { http::send(get(fake.url(c.host) + "/")); }), c.kind) << c.host;
    }
}

// The proxy variables point at a closed port; if the client used them the request would fail to
// connect instead of answering 200.
TEST(Http, ProxiesOfTheEnvironmentAreIgnored) {
    test::FakeServer fake;
    fake.answer(200, "{}");
    const std::string dead = "http://127.0.0.1:" + std::to_string(test::closed_port());
    const char* names[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    for (const char* n : names) setenv(n, dead.c_str(), 1);
    const auto status = http::send(get(fake.url() + "/")).status;
    // Cleared right after the send so the rest of the tests run without them.
    for (const char* n : names) unsetenv(n);
    EXPECT_EQ(status, 200);
}

// A server whose /hop/N redirects to /hop/N-1 and /hop/0 answers.
void serve_hops(test::FakeServer& fake, int status = 302) {
    // Installs a new handler each call, so a later serve_hops on the same server replaces the
    // redirect status.
    fake.on([status](const httplib::Request& req, httplib::Response& res) {
        if (req.path.starts_with("/hop/")) {
            // The number after "/hop/": "/hop/5" leads through /hop/4 down to /hop/0, five
            // redirects in all.
            const int n = std::stoi(req.path.substr(5));
            if (n > 0) {
                res.set_redirect("/hop/" + std::to_string(n - 1), status);
                return;
            }
        }
        if (req.path == "/to") {
            // Redirects to the u query parameter, so a test can build a redirect to any target,
            // even another scheme or server.
            res.set_redirect(req.get_param_value("u"), status);
            return;
        }
        // Both /hop/0 and every other path end here with a 200 "end".
        res.set_content("end", "text/plain");
    });
}

// Five hops are followed and a sixth fails, so the limit sits at five for these cases. None hands
// back the 302 itself, SameOrigin hands back a redirect that leaves the origin instead of
// following it, and Any follows to another server but refuses a non-http scheme.
TEST(Http, RedirectsFollowTheRequestsRule) {
    test::FakeServer a, b;
    serve_hops(a);
    serve_hops(b);
    const auto to = [&](const std::string& target) {
        return a.url() + "/to?u=" + http::form_encode(target);
    };
    struct Case {
        std::string url;
        http::Redirects rule;
        std::string kind;
        int status;
        std::string final_url;
    } cases[] = {
        {a.url() + "/hop/5", http::Redirects::SameOrigin, "", 200, a.url() + "/hop/0"},
        {a.url() + "/hop/6", http::Redirects::SameOrigin, "redirect", 0, ""},
        {a.url() + "/hop/1", http::Redirects::None, "", 302, a.url() + "/hop/1"},
        {to(b.url() + "/end"), http::Redirects::SameOrigin, "", 302, to(b.url() + "/end")},
        {to(b.url() + "/end"), http::Redirects::Any, "", 200, b.url() + "/end"},
        {to("ftp://127.0.0.1/x"), http::Redirects::Any, "redirect", 0, ""},
    };
    for (const auto& c : cases) {
        http::Request r = get(c.url);
        r.redirects = c.rule;
        std::optional<http::Response> answer;
        EXPECT_EQ(kind_of([&] { answer = http::send(r); }), c.kind) << c.url;
        // A failed case has no answer to check.
        if (!answer) continue;
        EXPECT_EQ(answer->status, c.status) << c.url;
        EXPECT_EQ(answer->url, c.final_url);
    }
}

// A secret header goes only to the origin of the request, and once a redirect has left that origin
// it is dropped from then on, even when a later redirect comes back.
TEST(Http, SecretHeadersStayWithTheOrigin) {
    test::FakeServer a, b;
    serve_hops(a);
    serve_hops(b);
    http::Request r = get(a.url() + "/hop/1");
    r.redirects = http::Redirects::Any;
    r.headers = {{"X-Key", "secret", true}, {"X-Plain", "1"}};
    // /hop/1 redirects to /hop/0 on the same server, so the second request still carries the key.
    http::send(r);
    EXPECT_EQ(a.requests().back().header("X-Key"), "secret");  // same origin: kept

    // a -> b -> a: once gone, gone for good.
    const std::string back = a.url() + "/end";
    // a redirects to b, which redirects back to a/end: a round trip through a foreign origin.
    const std::string via_b = b.url() + "/to?u=" + http::form_encode(back);
    r.url = a.url() + "/to?u=" + http::form_encode(via_b);
    EXPECT_EQ(http::send(r).url, back);
    EXPECT_FALSE(b.requests().back().has("X-Key"));
    EXPECT_EQ(b.requests().back().header("X-Plain"), "1");
    // Coming back to a does not bring the key back.
    EXPECT_FALSE(a.requests().back().has("X-Key"));
}

// 303 turns any method into GET, 301 and 302 turn only POST into GET, and 307 and 308 keep both
// the method and the body. A dropped body also drops its Content-Type.
TEST(Http, RedirectMethodsAndBodies) {
    test::FakeServer fake;
    struct Case {
        int status;
        http::Method method;
        std::string method_after;
        bool body_after;
    } cases[] = {
        {303, http::Method::Put, "GET", false},  {302, http::Method::Post, "GET", false},
        {301, http::Method::Post, "GET", false}, {302, http::Method::Put, "PUT", true},
        {307, http::Method::Put, "PUT", true},   {308, http::Method::Post, "POST", true},
    };
    for (const auto& c : cases) {
        // Installed again each case so that /hop/1 redirects with this case's status.
        serve_hops(fake, c.status);
        http::Request r = get(fake.url() + "/hop/1");
        r.redirects = http::Redirects::SameOrigin;
        r.method = c.method;
        // Gives every case the body "[1]" with its JSON content type, so the checks can see
        // whether both survive the redirect.
        http::set_json(r, Json::array({1}));
        EXPECT_EQ(http::send(r).status, 200);
        const auto seen = fake.requests().back();
        EXPECT_EQ(seen.target, "/hop/0");
        EXPECT_EQ(seen.method, c.method_after) << c.status;
        EXPECT_EQ(seen.body, c.body_after ? "[1]" : "") << c.status;
        EXPECT_EQ(seen.has("Content-Type"), c.body_after) << c.status;
    }
    // A body sent from a file goes again whole after a redirect that keeps it.
    const test::TempDir dir;
    // 307 keeps PUT and its body, so the 2 MiB file must be read again from its start for the
    // second request.
    serve_hops(fake, 307);
    http::Request r = get(fake.url() + "/hop/1");
    r.redirects = http::Redirects::SameOrigin;
    r.method = http::Method::Put;
    r.body_file = dir.path() / "body";
    std::ofstream(r.body_file, std::ios::binary) << std::string(2 * http::MiB, 'b');
    EXPECT_EQ(http::send(r).status, 200);
    EXPECT_EQ(fake.requests().back().body, std::string(2 * http::MiB, 'b'));
}

// The CA is trusted through config, so the https leg succeeds and only the downgrade to http can
// fail.
TEST(Http, NeverFromHttpsToHttpUnlessAllowed) {
    test::TempDir dir;
    EndpointsGuard guard;
    const auto tls = test::make_tls_files(dir.path());
    auto e = guard.saved;
    e.ca_file = tls.ca.string();
    config::set_endpoints(e);
    test::FakeServer secure(&tls), plain;
    serve_hops(secure);
    serve_hops(plain);
    http::Request r = get(secure.url() + "/to?u=" + http::form_encode(plain.url() + "/end"));
    r.redirects = http::Redirects::Any;
    EXPECT_EQ(kind_of([&] { http::send(r); }), "redirect");
    // The downgrade is refused before the http server is contacted.
    EXPECT_TRUE(plain.requests().empty());
    // With allow_http the same redirect is followed to the plain server.
    r.allow_http = true;
    EXPECT_EQ(http::send(r).url, plain.url() + "/end");
}

// With the guard on, the origin typed in the request is reachable even on loopback or by the name
// localhost, while redirects to another port, another name for the same address or any of these
// special ranges are refused.
TEST(Http, AddressGuardAllowsOnlyTheTypedLocalOrigin) {
    test::FakeServer a, b;
    serve_hops(a);
    serve_hops(b);
    const auto via = [&](const std::string& target) {
        return a.url() + "/to?u=" + http::form_encode(target);
    };
    struct Case {
        std::string url;
        std::string kind;
    } cases[] = {
        {a.url() + "/hop/2", ""},                       // the typed origin itself
        {a.url("localhost") + "/hop/1", ""},            // typed by name
        {via(b.url() + "/end"), "address"},             // another port
        {via(a.url("localhost") + "/end"), "address"},  // another name for the same address
        {via("http://10.1.2.3/"), "address"},
        {via("http://172.16.0.1/"), "address"},
        {via("http://192.168.1.1/"), "address"},
        {via("http://169.254.169.254/"), "address"},
        {via("http://0.0.0.0:" + std::to_string(a.port()) + "/"), "address"},
        {via("http://[::1]/"), "address"},
        {via("http://[fe80::1]/"), "address"},
        {via("http://[fd00::1]/"), "address"},
        {via("http://[::ffff:10.0.0.1]/"), "address"},
    };
    for (const auto& c : cases) {
        http::Request r = get(c.url);
        r.redirects = http::Redirects::Any;
        // Any redirect and plain http are allowed, so only the guard can refuse these cases.
        r.allow_http = true;
        r.address_guard = true;
        EXPECT_EQ(kind_of([&] { http::send(r); }), c.kind) << c.url;
    }
    // Without the guard the same redirect to another local port is followed to its 200.
    http::Request unguarded = get(via(b.url() + "/end"));
    unguarded.redirects = http::Redirects::Any;
    EXPECT_EQ(http::send(unguarded).status, 200);
}

// Each range of the special-purpose registries at its edges, the globally
// reachable ones inside ranges that are not, and the IPv6 forms judged by the
// IPv4 address they carry.
TEST(Http, AddressGuardFollowsTheSpecialPurposeRegistries) {
    struct Case {
        const char* address;
        // true when the guard refuses the address.
        bool refused;
    } cases[] = {
        {"0.0.0.0", true},
        {"0.255.255.255", true},
        {"1.0.0.0", false},
        {"9.255.255.255", false},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"100.63.255.255", false},
        {"100.64.0.0", true},
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"127.0.0.1", true},
        {"169.254.169.254", true},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.0.0.0", true},
        {"192.0.0.8", true},
        {"192.0.0.9", false},   // PCP anycast
        {"192.0.0.10", false},  // TURN anycast
        {"192.0.0.11", true},
        {"192.0.0.170", true},
        {"192.0.0.255", true},
        {"192.0.1.0", false},
        {"192.0.2.1", true},
        {"192.31.196.1", false},  // AS112
        {"192.52.193.1", false},  // AMT
        {"192.88.99.1", false},
        {"192.167.255.255", false},
        {"192.168.0.1", true},
        {"192.175.48.1", false},  // AS112 direct delegation
        {"198.17.255.255", false},
        {"198.18.0.0", true},
        {"198.19.255.255", true},
        {"198.20.0.0", false},
        {"198.51.100.7", true},
        {"203.0.113.7", true},
        {"223.255.255.255", false},
        {"224.0.0.1", true},
        {"239.255.255.255", true},
        {"240.0.0.1", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},

        {"::", true},
        {"::1", true},
        {"::2", true},         // IPv4-compatible 0.0.0.2
        {"::8.8.8.8", false},  // IPv4-compatible
        {"::10.0.0.1", true},
        {"::ffff:8.8.8.8", false},  // IPv4-mapped
        {"::ffff:10.0.0.1", true},
        {"::ffff:100.64.0.1", true},
        {"::ffff:127.0.0.1", true},
        {"64:ff9b::8.8.8.8", false},  // NAT64
        {"64:ff9b::10.0.0.1", true},
        {"64:ff9b::192.168.1.1", true},
        {"64:ff9b::169.254.169.254", true},
        {"64:ff9b:1::8.8.8.8", true},  // local-use NAT64, refused whole
        {"64:ff9b:1:ffff::1", true},
        {"64:ff9b:2::1", false},
        {"2002:808:808::1", false},  // 6to4 of 8.8.8.8
        {"2002:a00:1::1", true},     // 6to4 of 10.0.0.1
        {"2002:c0a8:101::", true},   // 6to4 of 192.168.1.1
        {"100::1", true},
        {"100:0:0:1::1", false},
        {"2001::1", false},    // Teredo
        {"2001:1::1", false},  // PCP anycast
        {"2001:1::3", false},
        {"2001:1::4", true},
        {"2001:2::1", true},
        {"2001:3::1", false},      // AMT
        {"2001:4:112::1", false},  // AS112
        {"2001:4:113::1", true},
        {"2001:20::1", false},  // ORCHIDv2
        {"2001:30::1", false},
        {"2001:40::1", true},
        {"2001:1ff:ffff::1", true},
        {"2001:200::1", false},
        {"2001:db8::1", true},
        {"2001:db9::1", false},
        {"2620:4f:8000::1", false},
        {"3fff::1", true},
        {"3fff:fff::1", true},
        {"3fff:1000::1", false},
        {"5f00::1", true},
        {"fbff::1", false},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fe7f::1", false},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"ff02::1", true},
        {"2a00:1450:4001::1", false},

        {"localhost", true},  // not a numeric address
    };
    // The check is called directly on the address text, so no connection is made, and a name such
    // as localhost is refused because it is not numeric.
    for (const auto& c : cases)
        EXPECT_EQ(http::_refused_address(c.address), c.refused) << c.address;
}

// stream hands over the head before any body bytes, delivers the body in pieces and stops once the
// body callback returns false, even on a body that never ends.
TEST(Http, StreamHandsTheHeadFirstAndStopsWhenTold) {
    test::FakeServer fake;
    fake.on([](const httplib::Request&, httplib::Response& res) {
        res.set_header("icy-name", "Rádio");
        res.set_chunked_content_provider("audio/mpeg", [](size_t, httplib::DataSink& sink) {
            return sink.write("0123456789", 10);  // never ends
        });
    });
    std::string head_type;
    std::string body;
    // The second callback gets the head and returns true to go on; the third gets each piece of
    // the body as it arrives.
    const auto a = http::stream(
        get(fake.url() + "/live"),
        [&](const http::Response& head) {
            head_type = head.header("content-type");
            EXPECT_TRUE(body.empty());
            return true;
        },
        [&](std::string_view bytes) {
            body += bytes;
            // Returns false once 25 or more bytes have come, which ends the endless stream.
            return body.size() < 25;
        });
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("icy-name"), "Rádio");
    EXPECT_EQ(head_type, "audio/mpeg");
    EXPECT_GE(body.size(), 25u);
    // Bytes handed to the callback are not kept in the answer's body.
    EXPECT_TRUE(a.body.empty());
    // The cap in truncate mode does the same for a caller that only wants bytes.
    http::Request r = get(fake.url() + "/live");
    // In Truncate mode a cap of 15 ends the endless body after "0123456789" and "01234".
    r.max_body = 15;
    r.cap_mode = http::CapMode::Truncate;
    EXPECT_EQ(http::send(r).body, "012345678901234");
}

// download writes the body to the target only once it is complete, reports progress and passes the
// bytes on, and when it fails it leaves the earlier file and no partial file behind.
TEST(Http, DownloadRenamesOnlyWhenCompleteAndLeavesNothingBehind) {
    test::FakeServer fake;
    const std::string body(300000, 'd');
    fake.on([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/missing") {
            res.status = 404;
            res.set_content("nothing", "text/plain");
            return;
        }
        res.set_content(body, "application/octet-stream");
    });
    test::TempDir dir;
    const fs::path target = dir.path() / "setup.exe";
    // The names in the directory, to show that no temporary file is left next to the target.
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().filename());
        return names;
    };

    std::string hashed;
    std::uint64_t last_received = 0, last_total = 0;
    // The progress callback gets bytes received and bytes expected and returns true to go on; the
    // last callback sees every byte, here gathered to compare with the body.
    const auto a = http::download(
        get(fake.url() + "/file"), target,
        [&](std::uint64_t received, std::uint64_t total) {
            last_received = received;
            last_total = total;
            return true;
        },
        [&](std::string_view bytes) { hashed += bytes; });
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(read_file(target), body);
    EXPECT_EQ(hashed, body);
    EXPECT_EQ(last_received, body.size());
    // The total comes from the 300000-byte length that the server announces.
    EXPECT_EQ(last_total, body.size());
    // The finished file can be read and written only by its owner.
    EXPECT_EQ((fs::status(target).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(), std::vector<std::string>{"setup.exe"});

    // A failed download leaves the earlier file as it was and no part file.
    { std::ofstream(target) << "old"; }
    struct Case {
        std::string path;
        std::size_t cap;
        bool cancel;
        std::string kind;
    } cases[] = {
        {"/missing", http::MiB, false, "status"},
        {"/file", http::MiB, true, "cancelled"},
        {"/file", 1000, false, "too-large"},
    };
    // In each case the download must fail: a 404 with "status", a progress callback returning
    // false with "cancelled", and a 300000-byte body over a 1000-byte cap with "too-large".
    for (const auto& c : cases) {
        http::Request r = get(fake.url() + c.path);
        r.max_body = c.cap;
        int status = 0;
        bool file_seen_early = false;
        try {
            // The progress callback returns false only in the cancel case.
            http::download(r, target, [&](std::uint64_t, std::uint64_t) { return !c.cancel; });
            // Reached only if download returned instead of throwing.
            ADD_FAILURE() << c.path;
        } catch (const http::Failure& e) {
            EXPECT_EQ(e.kind(), c.kind);
            status = e.status();
        }
        // Exactly one entry, the old target, means no partial file was left behind.
        file_seen_early = entries().size() != 1;
        EXPECT_FALSE(file_seen_early) << c.kind;
        EXPECT_EQ(read_file(target), "old") << c.kind;
        // A status failure keeps the HTTP status that caused it.
        if (c.kind == "status") {
            EXPECT_EQ(status, 404);
        }
    }
}

TEST(Http, JsonAndFormHelpers) {
    EXPECT_EQ(http::parse_json(R"({"a": [1]})"), Json::parse(R"({"a": [1]})"));
    // A string that is not valid UTF-8 fails with its own kind, "utf8", not "json".
    EXPECT_EQ(kind_of([] { http::parse_json("\"\xC3\x28\""); }), "utf8");
    EXPECT_EQ(kind_of([] { http::parse_json("{\"a\""); }), "json");
    // An empty body is not JSON either.
    EXPECT_EQ(kind_of([] { http::parse_json(""); }), "json");
    // Space becomes '+', the letters, digits and "-._~" stay, and everything else is
    // percent-encoded byte by byte in upper case, so the two UTF-8 bytes of ž become %C5%BE.
    EXPECT_EQ(http::form_encode("TMB ABC-1._~ž/&="), "TMB+ABC-1._~%C5%BE%2F%26%3D");
}

}  // namespace
}  // namespace temdix
