// A full disk on demand: a file system of 16 KiB over a folder, seen by one thread only.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace corvane::testkit {

// Runs `work` on a thread of its own in a mount namespace of its own, where `folder` (which
// must exist) is a file system of 16 KiB: the mount is seen by that thread alone and goes
// with it, so nothing of the machine's own mounts changes.
inline void on_small_file_system(const std::filesystem::path& folder, const std::function<void()>& work) {
    std::thread thread([&] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a mount namespace of its own: " << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("corvane-test", folder.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
        work();
    });
    thread.join();
}

}  // namespace corvane::testkit
