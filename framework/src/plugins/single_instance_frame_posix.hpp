// How a later copy's message travels over the local stream endpoint.
#pragma once

#include <tressal/single_instance.hpp>

#include <plat/instance_lock.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tressal::single_instance::detail {

// Wire form: tag and text length as little-endian 32-bit numbers, then the
// text. The running copy answers with one byte once the hand-over is handled.
inline constexpr std::size_t frame_header_size = 8;
inline constexpr std::uint32_t max_text_size = 16u << 20;
inline constexpr char ack_byte = 1;

std::string encode_frame(const SecondInstanceMessage& message);

// Sends one message and waits for the answer. True when it was answered,
// false when the running copy closed without answering.
plat::Result<bool> send_message(plat::LocalStream& stream, const SecondInstanceMessage& message);

}  // namespace tressal::single_instance::detail
