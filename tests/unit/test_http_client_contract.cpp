// The HTTP client's contract on every OS, against a real server on
// 127.0.0.1: what one OS's client does here, the other's does too. What
// truly differs (chunk sizes, the headers each library adds, proxies) stays
// in test_http_client.cpp and test_http_client_win32.cpp.
#include "http_fetch_support.hpp"
#include "loopback_http_server.hpp"
#include "loopback_socket.hpp"
#include "test_support.hpp"

#include <plat/http.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

using fenwo_test::direct_client;
using fenwo_test::fetch;
using fenwo_test::Fetched;
using fenwo_test::Gate;
using fenwo_test::HttpConnection;
using fenwo_test::HttpRequest;
using fenwo_test::LoopbackHttpServer;

namespace {

// /hop/N answers with a redirect to /hop/N-1; /hop/0 with a body.
void redirect_chain(const HttpRequest& request, HttpConnection& conn) {
    static const int codes[] = {301, 302, 303, 307, 308};
    int n = std::atoi(request.target.substr(5).c_str());
    if (n == 0) {
        conn.respond(200, "arrived");
        return;
    }
    // Alternate absolute and relative Location values.
    std::string next = "/hop/" + std::to_string(n - 1);
    if (n % 2)
        next = "http://" + *request.header("host") + next;
    conn.respond(codes[n % 5], "moved", {"Location: " + next});
}

}  // namespace

TEST(HttpClientContract, HeadersComeBeforeTheBodyIsSent) {
    Gate release_body;
    LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
        release_body.wait();
        conn.send("body");
    });
    auto client = direct_client();
    auto response = client.get(server.url("/slow"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->content_length(), 4u);
    release_body.open();
    auto chunk = response->next_body_chunk();
    ASSERT_TRUE(chunk.has_value() && chunk->has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size()), "body");
}

TEST(HttpClientContract, CredentialsStayWithTheirOrigin) {
    LoopbackHttpServer other([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "other origin"); });
    LoopbackHttpServer origin([&](const HttpRequest& request, HttpConnection& conn) {
        if (request.target == "/start")
            conn.respond(302, "", {"Location: /same"});
        else
            conn.respond(302, "", {"Location: " + other.url("/away")});
    });
    std::string url = "http://u:p@127.0.0.1:" + std::to_string(origin.port()) + "/start";
    Fetched got = fetch(direct_client(), url);
    EXPECT_EQ(got.body, "other origin");
    auto at_origin = origin.requests();
    ASSERT_EQ(at_origin.size(), 2u);
    EXPECT_EQ(at_origin[0].header("authorization"), "Basic dTpw");
    EXPECT_EQ(at_origin[1].header("authorization"), "Basic dTpw");
    auto away = other.requests();
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(away[0].header("authorization"), std::nullopt);
}

TEST(HttpClientContract, FollowsTenRedirectsButNotEleven) {
    LoopbackHttpServer server(redirect_chain);
    auto client = direct_client();
    Fetched ten = fetch(client, server.url("/hop/10"));
    EXPECT_FALSE(ten.error) << *ten.error;
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.url, server.url("/hop/0"));
    EXPECT_EQ(ten.body, "arrived");

    // The eleventh redirect comes from /hop/1.
    Fetched eleven = fetch(client, server.url("/hop/11"));
    EXPECT_EQ(eleven.error, "error following redirect for url (" + server.url("/hop/1") + ")");
    EXPECT_EQ(server.requests().size(), 11u + 11u);
}

TEST(HttpClientContract, TwoResponsesAtOnceStayApart) {
    Gate both_in;
    LoopbackHttpServer server([&](const HttpRequest& request, HttpConnection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        both_in.wait();
        std::string name = request.target.substr(1);
        for (int i = 0; i < 50; ++i)
            conn.send(HttpConnection::chunk(name + std::to_string(i) + ";"));
        conn.send("0\r\n\r\n");
    });
    Fetched a, b;
    std::thread first([&] { a = fetch(direct_client(), server.url("/a")); });
    std::thread second([&] { b = fetch(direct_client(), server.url("/b")); });
    ASSERT_TRUE(server.wait_for_requests(2));
    both_in.open();
    first.join();
    second.join();
    std::string expected_a, expected_b;
    for (int i = 0; i < 50; ++i) {
        expected_a += "a" + std::to_string(i) + ";";
        expected_b += "b" + std::to_string(i) + ";";
    }
    EXPECT_EQ(a.body, expected_a);
    EXPECT_EQ(b.body, expected_b);
}

TEST(HttpClientContract, FailedTlsHandshakeIsASendingError) {
    // A peer that answers the TLS hello with plain text.
    LoopbackHttpServer plain([](const HttpRequest&, HttpConnection& conn) { conn.respond(400, ""); });
    std::uint16_t port = 0;
    fenwo_test::sock::Handle listener = fenwo_test::sock::listen_loopback(port);
    ASSERT_NE(listener, fenwo_test::sock::NONE);
    std::thread peer([listener] {
        fenwo_test::sock::Handle fd = fenwo_test::sock::accept_one(listener);
        if (fd == fenwo_test::sock::NONE)
            return;
        char hello[512];
        (void)fenwo_test::sock::recv_some(fd, hello, sizeof hello);
        HttpConnection(fd).send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        fenwo_test::sock::close(fd);
    });
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/secure";
    Fetched got = fetch(direct_client(), url);
    peer.join();
    fenwo_test::sock::interrupt_accept(listener);
    fenwo_test::sock::close_listener(listener);
    EXPECT_EQ(got.error, "error sending request for url (" + url + ")");
}
