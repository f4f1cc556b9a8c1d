// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one thread per connection,
// one request per connection, the response written raw by the test's handler
// (so tests can send chunked bodies, cut connections, redirects...).
#pragma once

// The per-OS socket calls; CMake puts the right folder on the include path.
#include <loopback_socket.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fenwo_test {

// Holds a request line and its headers as parse() below reads them. One copy goes into the
// server's log and one is passed to the handler. Header names are lower-cased by parse(), while
// values keep their case.
struct HttpRequest {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    // Returns the first header whose name equals `name` exactly. Because stored names are lower
    // case, a caller must pass a lower-case name: header("Host") finds nothing, header("host")
    // finds it. When a header is repeated, only its first value is returned.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (key == name)
                return value;
        return std::nullopt;
    }
    // Returns a sorted copy of the names, so a test can compare which headers a client sent
    // without caring about their order. Repeated names stay repeated.
    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        for (const auto& entry : headers)
            names.push_back(entry.first);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// One accepted connection; the handler writes the response through it.
class HttpConnection {
public:
    // Does not own the handle: serve() half-closes and closes it after the handler returns, so a
    // handler must not keep the connection past its own call.
    explicit HttpConnection(sock::Handle fd) : m_fd(fd) {}
    // False once the peer has gone.
    bool send(std::string_view bytes) {
        // send_some may write only part of the data, so each pass drops the bytes already written
        // and tries again with the rest. An empty view returns true without any call.
        while (!bytes.empty()) {
            long n = sock::send_some(m_fd, bytes.data(), bytes.size());
            // Zero or a negative count means the peer has gone or the socket failed; the rest of
            // the bytes are left unsent.
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // A full response with Content-Length.
    bool respond(int status, std::string_view body, std::vector<std::string> extra_headers = {}) {
        // For example, respond(404, "x") starts with "HTTP/1.1 404 Not Found\r\nContent-Length:
        // 1\r\n".
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        // Extra lines are passed without their line ending and each gets CRLF. They land after
        // Content-Length and before Connection.
        for (const auto& line : extra_headers)
            head += line + "\r\n";
        head += "Connection: close\r\n\r\n";
        // `&&` stops early, so the body is not sent once writing the head has failed.
        return send(head) && send(body);
    }
    // Blocks until the peer closes its side (or the connection fails).
    void wait_for_peer_close() {
        // What arrives is thrown away; only the end of the stream or a failure ends the loop.
        char buffer[4096];
        while (sock::recv_some(m_fd, buffer, sizeof buffer) > 0) {
        }
    }
    // Builds one piece of chunked transfer coding: the size in hex, CRLF, the data, CRLF. For
    // example, 26 bytes give "1a\r\n" + data + "\r\n". An empty view gives "0\r\n\r\n", which is
    // the closing chunk with no trailers.
    static std::string chunk(std::string_view data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return std::string(size) + std::string(data) + "\r\n";
    }
    // Any status not listed gets "Status", so the status line still has a reason phrase.
    static std::string reason(int status) {
        switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
        }
    }

private:
    sock::Handle m_fd;
};

// The constructor opens the listener and starts the accept thread, and that thread starts one
// worker per connection. Workers log each request under m_mutex and wake wait_for_requests through
// m_changed. The destructor stops and joins all of them.
class LoopbackHttpServer {
public:
    using Handler = std::function<void(const HttpRequest&, HttpConnection&)>;

    // listen_loopback writes the chosen free port into m_port. It does this before the accept
    // thread exists, and a failure throws before any thread is started.
    explicit LoopbackHttpServer(Handler handler) : m_handler(std::move(handler)) {
        m_listener = sock::listen_loopback(m_port);
        if (m_listener == sock::NONE)
            throw std::runtime_error("socket/bind/listen");
        // The lambda captures `this`; it is safe only because the destructor joins the thread
        // before any member goes away.
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~LoopbackHttpServer() {
        // Set before the interrupt, so any connection accept_one still returns afterwards is
        // closed instead of served.
        m_stopping = true;
        sock::interrupt_accept(m_listener);
        // The acceptor is joined before the listener is closed and before the worker list is
        // taken. After this join no thread can add a worker.
        m_acceptor.join();
        sock::close_listener(m_listener);
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(m_mutex);
            // The list is swapped out under the lock and joined outside it, because workers take
            // m_mutex to log their requests; joining while holding the lock could deadlock.
            workers.swap(m_workers);
        }
        // Waits for every handler to return. A handler blocked on a Gate keeps the destructor
        // waiting until the Gate's deadline.
        for (auto& worker : workers)
            worker.join();
    }

    std::uint16_t port() const { return m_port; }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so callers can look at the log without holding the lock while workers
        // keep appending.
        return m_requests;
    }

    // Waits until `count` requests have come in, or the deadline passes.
    bool wait_for_requests(size_t count, std::chrono::seconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        // The predicate is checked under the lock before waiting, so requests logged before the
        // call count. Returns false when the deadline passes first.
        return m_changed.wait_for(lock, deadline, [&] { return m_requests.size() >= count; });
    }

private:
    void accept_loop() {
        for (;;) {
            sock::Handle fd = sock::accept_one(m_listener);
            // A handle accepted after m_stopping is set is closed and not served, which keeps new
            // workers out once the destructor has begun.
            if (fd == sock::NONE || m_stopping) {
                if (fd != sock::NONE)
                    sock::close(fd);
                return;
            }
            // Guards m_workers against the destructor's swap.
            std::lock_guard lock(m_mutex);
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(sock::Handle fd) {
        std::string head;
        char buffer[4096];
        // Reads until the blank line that ends the head. Any body bytes that arrive in the same
        // reads are cut off by the substr below and never parsed.
        while (head.find("\r\n\r\n") == std::string::npos) {
            long n = sock::recv_some(fd, buffer, sizeof buffer);
            // When the client closes or the read fails before a full head, nothing is logged and
            // the handler is not called.
            if (n <= 0) {
                sock::close(fd);
                return;
            }
            head.append(buffer, static_cast<size_t>(n));
        }
        HttpRequest request = parse(head.substr(0, head.find("\r\n\r\n")));
        {
            std::lock_guard lock(m_mutex);
            // The request is logged before the handler runs, so wait_for_requests can return while
            // the handler is still writing or waiting on a Gate.
            m_requests.push_back(request);
        }
        m_changed.notify_all();
        HttpConnection connection(fd);
        m_handler(request, connection);
        // Sends the end of stream on the write side only, so a client reading a response without
        // Content-Length sees where it ends.
        sock::shutdown_write(fd);
        // Let the client see the end before the socket goes away.
        while (sock::recv_some(fd, buffer, sizeof buffer) > 0) {
        }
        sock::close(fd);
    }

    static HttpRequest parse(const std::string& head) {
        HttpRequest request;
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // The first line is split at its first and last space. "GET /a b HTTP/1.1" gives method
        // "GET", target "/a b" and version "HTTP/1.1".
        size_t a = first.find(' '), b = first.rfind(' ');
        request.method = first.substr(0, a);
        request.target = first.substr(a + 1, b - a - 1);
        request.version = first.substr(b + 1);
        // With no CRLF in the head, pos starts at the end and no headers are read.
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            if (end == std::string::npos)
                end = head.size();
            std::string line = head.substr(pos, end - pos);
            // A line without a colon becomes a name with an empty value.
            size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            // Only leading spaces are removed. Tabs and trailing whitespace stay, so "Host:  x "
            // gives the value "x ".
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            request.headers.emplace_back(name, value);
            pos = end + 2;
        }
        return request;
    }

    Handler m_handler;
    sock::Handle m_listener = sock::NONE;
    std::uint16_t m_port = 0;
    // Atomic because the accept thread reads it while the destructor writes it.
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    // Mutable so requests() can lock it from a const method. It guards m_workers and m_requests.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_workers;
    // Requests in the order workers logged them, which need not be the order the connections came
    // in.
    std::vector<HttpRequest> m_requests;
};

// A port on 127.0.0.1 with nothing listening.
inline std::uint16_t closed_loopback_port() {
    std::uint16_t port = 0;
    // Binds a free port only to learn its number; after the close nothing listens there, so a
    // connection to it should be refused.
    sock::Handle fd = sock::listen_loopback(port);
    sock::interrupt_accept(fd);
    sock::close_listener(fd);
    return port;
}

// Opens and closes on scope exit: lets a handler wait for the test.
class Gate {
public:
    // The flag is set under the lock and waiters are woken after it is released. Nothing resets
    // it, so every later wait returns true at once.
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    // Returns false if the deadline passes before open(), so a handler waiting on a test that
    // never opens the gate still ends.
    bool wait(std::chrono::seconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, deadline, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

}  // namespace fenwo_test
