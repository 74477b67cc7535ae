// Interruptions of a program that writes. SIGINT, SIGTERM and SIGHUP are held
// until the run's writes so far are out and synced: when it next asks for a
// new entry (a directory or a file), where a change of its begins and none is
// half made, or at its end; then the program ends by that signal. Other
// changes (deletes, renames, raw writes) often finish a change begun before,
// so they never stop it. A second signal ends the program at once: the write
// order keeps the image sound at any instant, only less tidy (clusters no
// entry reaches yet).
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "machine.hpp"

namespace dos::internal {

namespace {

volatile sig_atomic_t held_signal = 0;

void hold(int signal_number) {
    if (held_signal != 0) {
        ::signal(signal_number, SIG_DFL);
        ::raise(signal_number);
        return;
    }
    held_signal = signal_number;
}

}  // namespace

void hold_interruptions() {
    struct sigaction action {};
    action.sa_handler = hold;
    sigemptyset(&action.sa_mask);
    // Writes and syncs under way go on as if nothing had come.
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (::sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(signal_number, &action, nullptr);
    }
}

int held_interruption() { return held_signal; }

void end_by_signal(int signal_number) {
    std::fflush(nullptr);
    ::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

void honour_interruption() {
    int signal_number = held_signal;
    if (signal_number == 0) return;
    std::string failures = shut_down_files();
    if (!failures.empty()) {
        std::fflush(nullptr);
        ssize_t ignored = ::write(2, failures.data(), failures.size());
        (void)ignored;
    }
    end_by_signal(signal_number);
}

}  // namespace dos::internal
