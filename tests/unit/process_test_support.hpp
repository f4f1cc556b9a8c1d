// Temporary folders with stand-in programs, and scoped environment changes,
// for tests that start real child processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace proc_test {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/fenwo-proc-XXXXXX";
        if (!mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        m_path = pattern;
    }
    ~TempDir() {
        nftw(m_path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    // Writes an executable /bin/sh script and returns its path.
    std::string write_script(const std::string& name, const std::string& body) const {
        std::string p = file(name);
        write_file(name, "#!/bin/sh\n" + body + "\n");
        chmod(p.c_str(), 0755);
        return p;
    }

    std::string write_file(const std::string& name, const std::string& content) const {
        std::string p = file(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }

    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string m_path;
};

// Sets (or unsets) an environment variable for the scope's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// PATH with `dir` in front of the system folders that hold sh and coreutils.
inline std::string path_with(const std::string& dir) { return dir + ":/usr/local/bin:/usr/bin:/bin"; }

}  // namespace proc_test
