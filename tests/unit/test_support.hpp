// Small helpers every kind of test needs: a throw-away folder, whole-file
// reads and writes, and scoped environment changes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenwo_test {

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in
// it when the object goes. `tag` names it, to tell leftovers apart.
class TempDir {
public:
    explicit TempDir(std::string_view tag = "fenwo") {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + std::string(tag) + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed for " + pattern);
        m_path = pattern;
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
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void change(const char* name, const char* value) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace fenwo_test
