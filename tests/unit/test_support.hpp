// Small helpers every kind of test needs: a throw-away folder, whole-file
// reads and writes, and scoped environment changes.
#pragma once

// The per-OS environment calls; CMake puts the right folder on the include path.
#include <test_os.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenwo_test {

// A fresh private folder under the system's temporary folder ($TMPDIR, else
// /tmp; %TMP% on Windows), removed with everything in it when the object goes.
// `tag` names it, to tell leftovers apart.
class TempDir {
public:
    explicit TempDir(std::string_view tag = "fenwo") {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::path base = fs::temp_directory_path(error);
        if (error)
            base = "/tmp";
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[8];
            static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
            for (char& c : suffix)
                c = letters[random() % (sizeof letters - 1)];
            fs::path candidate = base / (std::string(tag) + "-" + std::string(suffix, sizeof suffix));
            // create_directory is false when the name is taken: try another.
            if (fs::create_directory(candidate, error)) {
                fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
                m_path = generic(candidate);
                return;
            }
            if (error)
                break;
        }
        throw std::runtime_error("cannot create a temporary folder under " + generic(base));
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // The path of `name` inside the folder.
    std::string file(std::string_view name) const { return m_path + "/" + std::string(name); }
    std::string operator/(std::string_view name) const { return file(name); }

private:
    // Forward slashes on every system, so tests can join names with '/'.
    static std::string generic(const std::filesystem::path& path) { return path.generic_string(); }

    std::string m_path;
};

// The whole file, or nothing when it cannot be opened.
inline std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the file with `text`, making its folders first.
inline void write_file(const std::string& path, const std::string& text) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sets (or, with no value, unsets) environment variables for one scope and
// puts the old values back after, in reverse order.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) { change(name, value ? value->c_str() : nullptr); }
    // A null value unsets that variable.
    explicit ScopedEnv(const std::vector<std::pair<const char*, const char*>>& values) {
        for (const auto& [name, value] : values)
            change(name, value);
    }
    ~ScopedEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                os::set_env(it->first.c_str(), it->second->c_str());
            else
                os::unset_env(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void change(const char* name, const char* value) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            os::set_env(name, value);
        else
            os::unset_env(name);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace fenwo_test
