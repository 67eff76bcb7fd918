#pragma once
// Runs a function in a forked child with its standard output captured, for
// code that keeps process-wide state or ends the process.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace testsupport {

struct ChildResult {
    int status = -1;  // wait status
    std::string out;  // everything the child wrote to fd 1

    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// The child ends with _exit(the function's result) once it returns.
inline ChildResult runInChild(const std::function<int()>& body) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        int code = body();
        fflush(stdout);
        _exit(code);
    }
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid > 0) waitpid(pid, &r.status, 0);
    return r;
}

}  // namespace testsupport
