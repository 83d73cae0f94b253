// Child processes for the end-to-end tests, through fork and exec.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/run_tool.h"

namespace gopscan::testing {

// Forks a child whose standard error and standard output go into two pipes, then polls in one
// loop: drain both pipes, check for exit without blocking, check the deadline, sleep 2 ms. A
// failed pipe or fork gives a result with exit_status -1 and empty streams.
tool_result run_tool(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& cwd, const std::map<std::string, std::string>& environment,
                     int time_limit_seconds) {
    int pipe_fds[2];
    int out_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    if (::pipe(out_fds) != 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {};
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::dup2(out_fds[1], STDOUT_FILENO);
        for (int fd : {pipe_fds[0], pipe_fds[1], out_fds[0], out_fds[1]}) ::close(fd);
        // From here on a failure ends the child with _exit, which skips the exit handlers and
        // stdio buffers copied from the test process; the caller sees exit status 127.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ::close(out_fds[1]);
    tool_result result;
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(out_fds[0]);
        return result;
    }
    // Read both streams while waiting, so that a chatty child never blocks on a full pipe.
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(out_fds[0], F_SETFL, O_NONBLOCK);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
    int status = 0;
    bool exited = false;
    char chunk[4096];
    for (;;) {
        ssize_t n;
        while ((n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0)
            result.standard_error.append(chunk, static_cast<size_t>(n));
        while ((n = ::read(out_fds[0], chunk, sizeof chunk)) > 0)
            result.standard_output.append(chunk, static_cast<size_t>(n));
        // Tested after the reads, so output written between the previous pass and the child's exit
        // is still collected.
        if (exited) break;
        if (::waitpid(child, &status, WNOHANG) == child) {
            exited = true;  // one more read drains what is left
            continue;
        }
        // On a timeout the child is killed and reaped, and the caller gets the output so far with
        // exit_status still -1.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ::close(pipe_fds[0]);
            ::close(out_fds[0]);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(pipe_fds[0]);
    ::close(out_fds[0]);
    // An exit code of 3 comes back as 3, while death by a signal leaves -1.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

}  // namespace gopscan::testing
