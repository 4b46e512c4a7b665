// Standard error of the whole test process sent to a file while the object lives, for the
// suites that check what a program part writes there (and that it writes nothing).
#pragma once

#include "testkit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace corvane::testkit {

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int file = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::fflush(stderr);
        return testkit::read(path());
    }

private:
    std::filesystem::path path() const { return dir_.path() / "stderr"; }

    TempDir dir_;
    int saved_ = -1;
};

}  // namespace corvane::testkit
