#pragma once

#include "link/channels.h"

#include <QDateTime>
#include <QLabel>
#include <QMainWindow>
#include <QMap>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class QCloseEvent;

// Thrown by the window's constructor after the operator has been shown why the run cannot go on; the
// start-up procedure ends the process with `status` and never shows the window.
struct EndOfRun {
    int status;
};

// The run's only window: the 13 readings, refreshed from the instrument every `n_seconds` and logged.
class TWLMonitorRaw : public QMainWindow {
    Q_OBJECT

public:
    // Creates the log, builds the widgets, opens `port` and starts polling; throws EndOfRun when the log
    // cannot be created or the port cannot be opened.
    TWLMonitorRaw(int n_seconds, const QString &port, const QString &save_dir);
    ~TWLMonitorRaw() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    // The poll timer's slot; nothing else calls it.
    void update_data();

private:
    void init_csv();
    void init_ui();
    // The window's least size: 850 x 600, or the screen's free area where that is smaller (a small screen or
    // a large scale factor), the readings scrolling then; follows the window to another screen.
    void fit_to_screen();
    // Shows the labels as live, with the time they were taken, when this poll put readings on them
    // (`taken_now`); otherwise dims them, says since when they are the last ones, and why this poll brought
    // none (`why_not`).
    void show_reading_age(const std::optional<QDateTime> &taken_now, const QString &why_not);

    int n_seconds = 0;
    QString port;
    QString save_path;
    // The rows of the window and the columns of the log. The link decodes the readings by its own table, the
    // same one, so they come in this order.
    ChannelTable data_config;
    QMap<QString, QLabel *> labels;
    std::unique_ptr<QSerialPort> ser;
    std::unique_ptr<QTimer> timer;
    QDateTime last_reading;
    bool labels_live = true;
};
