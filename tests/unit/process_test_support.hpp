// Temporary folders with stand-in programs, and scoped environment changes,
// for tests that start real child processes.
#pragma once

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace proc_test {

// The throw-away folder, with helpers for stand-in programs.
class TempDir : public fenwo_test::TempDir {
public:
    TempDir() : fenwo_test::TempDir("fenwo-proc") {}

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
};

using fenwo_test::ScopedEnv;

// PATH with `dir` in front of the system folders that hold sh and coreutils.
inline std::string path_with(const std::string& dir) { return dir + ":/usr/local/bin:/usr/bin:/bin"; }

}  // namespace proc_test
