#include "app/quit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int quit_signals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previous_actions[std::size(quit_signals)];

// The handler's end and the event loop's end of the pair.
int signal_write_fd = -1;
int signal_read_fd = -1;

// Only async-signal-safe work here: one write, which the event loop picks up.
void on_quit_signal(int signal)
{
    const int saved_errno = errno;
    const char byte = char(signal);
    if (::write(signal_write_fd, &byte, 1) < 0) {
        // Full with earlier signals that are not read yet; those already end the run.
    }
    errno = saved_errno;
}

} // namespace

QuitSignals::QuitSignals()
{
    // "Comm Error: " lines into a pipe whose reader has gone (`varnek | head`) are lost; the run goes on.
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
        while (::read(signal_read_fd, bytes, sizeof bytes) > 0) {
        }
        quit();
    });

    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(quit_signals); ++i) {
        ::sigaction(quit_signals[i], nullptr, &previous_actions[i]);
        // Ignored by whoever started us (nohup ignores SIGHUP): that was asked for, so it stays.
        if (previous_actions[i].sa_handler != SIG_IGN)
            ::sigaction(quit_signals[i], &action, nullptr);
    }
}

QuitSignals::~QuitSignals()
{
    if (!notifier)
        return;
    for (std::size_t i = 0; i < std::size(quit_signals); ++i)
        ::sigaction(quit_signals[i], &previous_actions[i], nullptr);
    delete notifier;
    ::close(signal_write_fd);
    ::close(signal_read_fd);
    signal_write_fd = signal_read_fd = -1;
}

void QuitSignals::set_window(QWidget *window)
{
    this->window = window;
}

void QuitSignals::quit()
{
    if (window) {
        window->close();
        return;
    }
    // No window yet, so nothing is open that needs closing. Ending every event loop cancels the start-up's
    // dialog that is up now, and each later one returns at once as if cancelled, so the sequence ends where a
    // Cancel ends it.
    QCoreApplication::exit(0);
}
