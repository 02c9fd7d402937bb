#include "process/process_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int handled_signals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previous_actions[std::size(handled_signals)];

// The handler's end and the event loop's end of the pair.
int signal_write_fd = -1;
int signal_read_fd = -1;

// Only async-signal-safe work here: one write, which the event loop picks up.
void on_signal(int signal)
{
    const int saved_errno = errno;
    const char byte = char(signal);
    if (::write(signal_write_fd, &byte, 1) < 0) {
        // Full with earlier signals that are not read yet: a terminate among them ends the run anyway.
    }
    errno = saved_errno;
}

} // namespace

ProcessSignals::ProcessSignals()
{
    std::signal(SIGPIPE, SIG_IGN);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return;
    // Non-blocking, so that a burst of signals can never stall the handler, nor a drained pair the event loop.
    for (int fd : pair) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    signal_write_fd = pair[0];
    signal_read_fd = pair[1];
    notifier = new QSocketNotifier(signal_read_fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[64];
        bool term = false;
        bool hup = false;
        for (ssize_t n; (n = ::read(signal_read_fd, bytes, sizeof bytes)) > 0;)
            for (ssize_t i = 0; i < n; ++i)
                (bytes[i] == char(SIGHUP) ? hup : term) = true;
        // A hang-up that came with a terminate is part of the same ending.
        if (term)
            emit terminate();
        else if (hup)
            emit hangup();
    });

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(handled_signals); ++i) {
        ::sigaction(handled_signals[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_IGN)
            ::sigaction(handled_signals[i], &action, nullptr);
    }
}

ProcessSignals::~ProcessSignals()
{
    if (!notifier)
        return;
    for (std::size_t i = 0; i < std::size(handled_signals); ++i)
        ::sigaction(handled_signals[i], &previous_actions[i], nullptr);
    delete notifier;
    ::close(signal_write_fd);
    ::close(signal_read_fd);
    signal_write_fd = signal_read_fd = -1;
}
