// Fetching through a plat::HttpClient in tests: the whole response, chunk by
// chunk, with the first failure kept as text.
#pragma once

#include <plat/http.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace fenwo_test {

inline plat::HttpClient direct_client() {
    auto client = plat::new_http_client(plat::HttpProxySettings{});
    EXPECT_TRUE(client.has_value());
    return std::move(client).value();
}

struct Fetched {
    long status = 0;
    std::optional<std::uint64_t> length;
    std::string url;
    std::string body;
    std::size_t chunks = 0;
    std::size_t largest_chunk = 0;
    std::optional<std::string> error;  // the request's or the body's failure
};

inline Fetched fetch(const plat::HttpClient& client, const std::string& url) {
    Fetched out;
    auto response = client.get(url);
    if (!response) {
        out.error = response.error().message;
        return out;
    }
    out.status = response->status();
    out.length = response->content_length();
    out.url = response->url();
    for (;;) {
        auto chunk = response->next_body_chunk();
        if (!chunk) {
            out.error = chunk.error().message;
            return out;
        }
        if (!*chunk)
            return out;
        EXPECT_FALSE((*chunk)->empty());
        out.body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
        ++out.chunks;
        out.largest_chunk = std::max(out.largest_chunk, (*chunk)->size());
    }
}

// Bytes of every value, so a lost or repeated stretch shows.
inline std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return text;
}

}  // namespace fenwo_test
