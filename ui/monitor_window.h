#pragma once

#include "link/channels.h"
#include "poll/poll_cycle.h"

#include <QDateTime>
#include <QLabel>
#include <QMainWindow>
#include <QMap>
#include <QSerialPort>
#include <QString>
#include <QThread>

#include <cstdint>
#include <memory>
#include <optional>

class QCloseEvent;

// The run's only window: the 13 readings that its poll cycle brings every `n_seconds`, and how old they are.
// The cycle and its port live in a thread of their own, so that the window never waits on the line.
class TWLMonitorRaw : public QMainWindow {
    Q_OBJECT

public:
    // The window of a run whose log is `log`, made already; "---" until start() and the first reply. The
    // cycle takes the time of each poll from `clock`.
    explicit TWLMonitorRaw(int n_seconds, std::unique_ptr<RowSink> log,
                           PollCycle::Clock clock = &QDateTime::currentDateTime);
    // Ends polling as closing does, if the window was never closed.
    ~TWLMonitorRaw() override;

    // Polls slave `address` on `ser`, open, from the window's poll thread until the window closes; the first
    // poll comes one interval from now.
    void start(std::unique_ptr<QSerialPort> ser, std::uint8_t address = 1);

    // The cycle whose outcomes the window shows, living in the poll thread; null before start().
    PollCycle *poll_cycle() const { return cycle.get(); }

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    // Shows what one poll came to: the readings on the labels, or why there were none; a failure of the line or
    // of the row is also a "Comm Error: " line on standard output.
    void update_data(const PollOutcome &outcome);

private:
    void init_ui();
    // The window's least size: 850 x 600, or the screen's free area where that is smaller (a small screen or
    // a large scale factor), the readings scrolling then; follows the window to another screen.
    void fit_to_screen();
    // Shows the labels as live, with the time they were taken, when this poll put readings on them
    // (`taken_now`); otherwise dims them, says since when they are the last ones, and why this poll brought
    // none (`why_not`). `today` is the date of the poll.
    void show_reading_age(const std::optional<QDateTime> &taken_now, const QString &why_not, const QDate &today);
    // Stops the cycle and waits for the poll thread to end: a poll in progress ends first, its row whole or
    // absent, then the port closes. Nothing reaches the line after this.
    void stop_polling();

    int n_seconds = 0;
    // The rows of the window and the columns of the log. The link decodes the readings by its own table, the
    // same one, so they come in this order.
    ChannelTable data_config;
    QMap<QString, QLabel *> labels;
    std::unique_ptr<RowSink> log;
    PollCycle::Clock clock;
    QThread poll_thread;
    // Both live in poll_thread once polling starts, and are deleted only after it has ended.
    std::unique_ptr<QSerialPort> ser;
    std::unique_ptr<PollCycle> cycle;
    QDateTime last_reading;
    bool labels_live = true;
};

// The end of start-up: creates the log in `save_dir` ("Failed to create log file: " and status 1 when it cannot),
// builds the window, opens `port` ("Failed to open port: " over the window and status 0 when it cannot) and
// starts polling. The window, not yet shown, or nullptr with `status` set when the run cannot go on.
std::unique_ptr<TWLMonitorRaw> open_monitor(int n_seconds, const QString &port, const QString &save_dir, int &status);
