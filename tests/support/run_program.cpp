#include "run_program.hpp"

#include "temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr auto time_limit = std::chrono::seconds(60);

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides, bool clear_dos_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        std::string key = var.substr(0, var.find('='));
        if (overrides.count(key)) continue;
        if (clear_dos_env && (key.rfind("DOS_", 0) == 0 || key == "_POSIX_OPTION_ORDER")) continue;
        env.push_back(var);
    }
    for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
    // Programs run in the plain DOS view unless a test loads the long-name driver.
    if (clear_dos_env && !overrides.count("DOS_LFN")) env.push_back("DOS_LFN=0");
    // Times are pinned to the fixed zone 7 hours behind UTC unless a test sets another.
    if (clear_dos_env && !overrides.count("DOS_TZ")) env.push_back("DOS_TZ=MST7");
    // Under the sanitizers the leak check at a program's exit costs more
    // than most runs: the leak tests ask for it, others go without.
    if (!overrides.count("ASAN_OPTIONS") && !std::getenv("ASAN_OPTIONS")) env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

run_result run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
                       const std::string& stdin_text, bool clear_dos_env) {
    if (argv.empty()) throw std::invalid_argument("run_program needs a program");
    // Everything the child needs is built before fork: no allocation after it.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(env_overrides, clear_dos_env);
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(env);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    // A child that stops reading its input must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        std::signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        const char msg[] = "run_program: exec failed\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    setpgid(pid, pid);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    run_result result{{}, {}, 0};
    int stdin_fd = in[1];
    size_t written = 0;
    if (stdin_text.empty()) close(stdin_fd), stdin_fd = -1;
    int open_fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    bool timed_out = false;

    while (open_fds[0] >= 0 || open_fds[1] >= 0 || stdin_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[3] = {{open_fds[0], POLLIN, 0}, {open_fds[1], POLLIN, 0}, {stdin_fd, POLLOUT, 0}};
        if (poll(fds, 3, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            char buffer[65536];
            ssize_t n = read(open_fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(open_fds[i]);
                open_fds[i] = -1;
            }
        }
        if (fds[2].revents) {
            ssize_t n = write(stdin_fd, stdin_text.data() + written, stdin_text.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_text.size()) {
                close(stdin_fd);
                stdin_fd = -1;
            }
        }
    }
    for (int fd : {open_fds[0], open_fds[1], stdin_fd})
        if (fd >= 0) close(fd);

    int wstatus = 0;
    struct rusage usage {};
    for (pid_t done; !timed_out && (done = wait4(pid, &wstatus, WNOHANG, &usage)) != pid;) {
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() >= deadline) timed_out = true;
        else usleep(1000);
    }
    if (timed_out) {
        // The whole group, so grandchildren holding the pipes go too.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        result.status = 128 + SIGKILL;
        return result;
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.peak_kib = usage.ru_maxrss;
    return result;
}

run_result run_shell(const std::string& command, const std::map<std::string, std::string>& env_overrides) {
    auto env = env_overrides;
    if (!env.count("PATH")) {
        const char* path = std::getenv("PATH");
        env["PATH"] = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    }
    return run_program({"/bin/sh", "-c", command}, env);
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string bin_path(const std::string& program) {
    const char* dir = std::getenv("DOS_BIN_DIR");
    if (dir && *dir) return std::string(dir) + "/" + program;
    // The test programs are built beside the programs they run, and name no
    // build folder: their objects are the same in every configuration.
    static const std::string own_dir = [] {
        char path[4096];
        ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        std::string self(path, n > 0 ? size_t(n) : 0);
        return self.substr(0, self.rfind('/'));
    }();
    return own_dir + "/" + program;
}

run_result mtools(const std::string& image, const std::string& command_line, int partition) {
    temp_dir dir;
    std::string rc = dir.path("mtoolsrc");
    {
        std::ofstream out(rc);
        out << "drive x: file=\"" << image << "\"";
        if (partition > 0) out << " partition=" << partition;
        out << "\n";
    }
    return run_shell(command_line, {{"MTOOLSRC", rc}, {"MTOOLS_SKIP_CHECK", "1"}});
}

run_result fsck_check(const std::string& image) { return run_shell("fsck.fat -n " + shell_quote(image)); }
run_result fsck_repair(const std::string& image) { return run_shell("fsck.fat -a " + shell_quote(image)); }

std::vector<std::string> fsck_findings(const std::string& image) {
    run_result r = run_shell("timeout 60 fsck.fat -n " + shell_quote(image));
    std::vector<std::string> found;
    // A check that did not finish found nothing to trust.
    if (r.status == 124) found.push_back("fsck.fat did not finish in 60 seconds");
    std::istringstream in(r.out + r.err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." || line.empty()) continue;
        if (line.find(" files, ") != std::string::npos && line.find(" clusters") != std::string::npos) continue;
        found.push_back(line);
    }
    return found;
}
