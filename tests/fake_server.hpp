#pragma once
// A scripted HTTP or HTTPS server on loopback, for the tests of everything
// that goes online, and the certificates of a CA made for the test.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace temdix::test {

// A CA and a server certificate it signed, for localhost and 127.0.0.1.
struct TlsFiles {
    std::filesystem::path ca;    // the CA's certificate (PEM)
    std::filesystem::path cert;  // the server's certificate (PEM)
    std::filesystem::path key;   // the server's key (PEM)
};
// Written into dir; hosts are the server certificate's names ("DNS:localhost,IP:127.0.0.1").
TlsFiles make_tls_files(const std::filesystem::path& dir,
                        const std::string& hosts = "DNS:localhost,IP:127.0.0.1");

// What the server was sent.
struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    httplib::Headers headers;
    std::string body;

    bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class FakeServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Plain http; with tls, https with that certificate.
    explicit FakeServer(const TlsFiles* tls = nullptr) {
        if (tls)
            server_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
        else
            server_ = std::make_unique<httplib::Server>();
        if (!server_->is_valid()) throw std::runtime_error("fake server cannot start");
        const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
            Handler h;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({req.method, req.target, req.headers, req.body});
                h = handler_;
            }
            if (h) h(req, res);
        };
        server_->Get(".*", dispatch);
        server_->Post(".*", dispatch);
        server_->Put(".*", dispatch);
        server_->Delete(".*", dispatch);
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("fake server cannot bind");
        scheme_ = tls ? "https" : "http";
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~FakeServer() {
        stopping_ = true;
        server_->stop();
        thread_.join();
    }

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Answers every method and path from now on.
    void on(Handler h) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(h);
    }
    // A fixed answer.
    void answer(int status, std::string body = {}, std::string type = "application/json") {
        on([=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type.c_str());
        });
    }

    int port() const { return port_; }
    // "http://127.0.0.1:PORT", no trailing "/".
    std::string url(const std::string& host = "127.0.0.1") const {
        return scheme_ + "://" + host + ":" + std::to_string(port_);
    }
    std::vector<Seen> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // For handlers that stall: true once the server is going away.
    bool stopping() const { return stopping_; }
    // Sleeps up to the given time, less when the server stops.
    void stall(std::chrono::milliseconds up_to) const {
        const auto end = std::chrono::steady_clock::now() + up_to;
        while (!stopping_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string scheme_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<Seen> seen_;
};

// A loopback port with nothing listening on it.
int closed_port();

}  // namespace temdix::test
