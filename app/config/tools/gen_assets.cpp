// Build-time generator for the compiled-in local assets and window icon.
//
//   gen_assets sources OUT.cpp KEY=FILE...   Brotli-compress each file (quality
//                                            11, 22-bit window), check that it
//                                            decodes back, and write a C++ source
//                                            with the streams, in argument order,
//                                            and the 32 by 32 window icon.
//   gen_assets icon SIZE OUT.rgba            raw RGBA logo for the packaging icons.
#include "../embedded_assets.hpp"
#include "window_icon.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "gen_assets: %s\n", message.c_str());
    std::exit(1);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        fail("cannot write " + path);
}

Bytes compress(const Bytes& input, const std::string& name) {
    constexpr int quality = 11, window_bits = 22;
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    Bytes out(size);
    if (!BrotliEncoderCompress(quality, window_bits, BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                               out.data()))
        fail("cannot compress " + name);
    out.resize(size);

    // The program must never meet a stream it cannot decode: check here.
    Bytes back(input.size());
    std::size_t back_size = back.size();
    if (BrotliDecoderDecompress(out.size(), out.data(), &back_size, back.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        back_size != input.size() || back != input)
        fail("compressed " + name + " does not decode back to its source");
    return out;
}

std::string byte_list(const Bytes& bytes) {
    std::ostringstream out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 20 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ',';
    }
    return out.str();
}

std::string escape_key(const std::string& key) {
    for (char c : key)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            fail("asset key needs no escaping: " + key);
    return key;
}

int generate_sources(int argc, char** argv) {
    if (argc < 4)
        fail("usage: gen_assets sources OUT.cpp KEY=FILE...");
    std::ostringstream out;
    out << "// Generated at build time by gen_assets. Do not edit.\n"
           "#include \"config/embedded_assets.hpp\"\n\n"
           "namespace fenwo::config::embedded {\nnamespace {\n";
    std::ostringstream table;
    std::size_t count = 0;
    for (int i = 3; i < argc; ++i, ++count) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0)
            fail("expected KEY=FILE, got " + arg);
        const std::string key = escape_key(arg.substr(0, eq));
        const Bytes source = read_file(arg.substr(eq + 1));
        const Bytes stored = compress(source, key);
        out << "// " << key << ": " << source.size() << " bytes, " << stored.size() << " stored\n"
            << "constexpr std::uint8_t STREAM_" << count << "[] = {" << byte_list(stored) << "\n};\n";
        table << "    EmbeddedAsset{\"" << key << "\", STREAM_" << count << ", " << source.size() << "},\n";
    }
    const Bytes icon = fenwo::icon::draw_logo(fenwo::config::embedded::WINDOW_ICON_SIDE);
    out << "constexpr EmbeddedAsset TABLE[] = {\n" << table.str() << "};\n"
        << "}  // namespace\n\n"
        << "const std::span<const EmbeddedAsset, ASSET_SLOTS> ASSETS{TABLE};\n"
        << "const std::uint8_t WINDOW_ICON_RGBA[WINDOW_ICON_BYTES] = {" << byte_list(icon) << "\n};\n"
        << "}  // namespace fenwo::config::embedded\n";
    write_file(argv[2], out.str());
    return 0;
}

int generate_icon(int argc, char** argv) {
    if (argc != 4)
        fail("usage: gen_assets icon SIZE OUT.rgba");
    const long side = std::strtol(argv[2], nullptr, 10);
    if (side < 16 || side > 1024)
        fail("icon size out of range");
    const Bytes rgba = fenwo::icon::draw_logo(static_cast<unsigned>(side));
    write_file(argv[3], std::string(rgba.begin(), rgba.end()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sources")
        return generate_sources(argc, argv);
    if (mode == "icon")
        return generate_icon(argc, argv);
    fail("usage: gen_assets sources OUT.cpp KEY=FILE... | gen_assets icon SIZE OUT.rgba");
}
