// The peak resident memory of a piece of work, measured in a forked child so that nothing the
// test process touched before counts, and nothing the work touches stays.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace quill::test {

// Kilobytes the child reached at its peak, or -1 when it could not run or did not end normally.
inline std::int64_t ChildPeakKilobytes(const std::function<void()>& work) {
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        work();
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_maxrss;
}

// What the work itself added to the child's peak.
inline std::int64_t WorkPeakKilobytes(const std::function<void()>& work) {
    const std::int64_t idle = ChildPeakKilobytes([] {});
    const std::int64_t busy = ChildPeakKilobytes(work);
    return idle < 0 || busy < 0 ? -1 : busy - idle;
}

}  // namespace quill::test
