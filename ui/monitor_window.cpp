#include "ui/monitor_window.h"

#include "link/frame.h"
#include "link/serial.h"
#include "poll/run_log.h"
#include "ui/display_text.h"
#include "ui/reading_label.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFont>
#include <QGridLayout>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <iostream>

namespace {
// A value label's look; live and stale differ only in the text colour, so nothing on screen moves.
QString value_style(QLatin1String colour)
{
    return QStringLiteral("background: black; color: %1; font-family: 'Consolas'; font-size: 20px; padding: 2px; "
                          "border: 1px solid #333;")
        .arg(colour);
}

const QString live_style = value_style(QLatin1String("#00FF00"));
const QString stale_style = value_style(QLatin1String("#808080"));
} // namespace

TWLMonitorRaw::TWLMonitorRaw(int n_seconds, std::unique_ptr<RowSink> log, PollCycle::Clock clock)
    : n_seconds(n_seconds), data_config(::data_config), log(std::move(log)), clock(std::move(clock))
{
    setWindowTitle(QStringLiteral("Varnek"));
    poll_thread.setObjectName(QStringLiteral("poll"));
    init_ui();
}

TWLMonitorRaw::~TWLMonitorRaw()
{
    stop_polling();
}

void TWLMonitorRaw::start(std::unique_ptr<QSerialPort> port, std::uint8_t address)
{
    ser = std::move(port);
    cycle = std::make_unique<PollCycle>(*ser, *log, n_seconds, address, clock);
    connect(cycle.get(), &PollCycle::polled, this, &TWLMonitorRaw::update_data);
    ser->moveToThread(&poll_thread);
    cycle->moveToThread(&poll_thread);
    poll_thread.start();
    QMetaObject::invokeMethod(cycle.get(), &PollCycle::start, Qt::QueuedConnection);
}

void TWLMonitorRaw::stop_polling()
{
    if (!poll_thread.isRunning())
        return;
    QMetaObject::invokeMethod(cycle.get(), &PollCycle::stop, Qt::BlockingQueuedConnection);
    poll_thread.quit();
    poll_thread.wait();
}

namespace {
// "Failed to create log file: " and status 1 when the log cannot be made.
std::unique_ptr<RunLog> init_csv(const QString &save_dir, int &status)
{
    QString error;
    // The log is named after the moment the run starts; create moves to a free "_2", "_3", … name rather than
    // empty another run's file.
    std::unique_ptr<RunLog> log = RunLog::create(save_dir, QDateTime::currentDateTime(), data_config, error);
    if (!log) {
        QMessageBox::critical(nullptr, QStringLiteral("Error"), QStringLiteral("Failed to create log file: ") + error);
        status = 1;
    }
    return log;
}
} // namespace

std::unique_ptr<TWLMonitorRaw> open_monitor(int n_seconds, const QString &port, const QString &save_dir, int &status)
{
    std::unique_ptr<RunLog> log = init_csv(save_dir, status);
    if (!log)
        return nullptr;
    auto window = std::make_unique<TWLMonitorRaw>(n_seconds, std::move(log));
    QString error;
    std::unique_ptr<QSerialPort> ser = open_port(port, error);
    if (!ser) {
        QMessageBox::critical(window.get(), QStringLiteral("Error"), QStringLiteral("Failed to open port: ") + error);
        status = 0;
        return nullptr;
    }
    window->start(std::move(ser));
    return window;
}

void TWLMonitorRaw::init_ui()
{
    auto *central = new QWidget;
    setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);
    // Where the screen is too small for the window, the readings scroll and the status bar stays below them
    // in view; where it is not, the area draws nothing of its own.
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    layout->addWidget(scroll);
    auto *readings = new QWidget;
    auto *grid = new QGridLayout(readings);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);

    labels.clear();
    QFont font(QStringLiteral("Consolas"), 11);
    // The padded names only line up in a fixed-pitch font; where Consolas is missing, fall back to one.
    font.setStyleHint(QFont::Monospace);

    int row = 0;
    for (const Channel &channel : data_config) {
        auto *name = new QLabel(QStringLiteral("%1     %2").arg(channel.short_name, -6).arg(channel.full, -25));
        name->setFont(font);
        grid->addWidget(name, row, 0);

        auto *value = new QLabel(QStringLiteral("---"));
        value->setFixedWidth(120);
        value->setAlignment(Qt::AlignCenter);
        value->setStyleSheet(live_style);
        grid->addWidget(value, row, 1);

        auto *unit = new QLabel(channel.unit);
        unit->setFont(font);
        grid->addWidget(unit, row, 2);

        labels.insert(channel.short_name, value);
        ++row;
    }
    scroll->setWidget(readings);
    statusBar()->showMessage(QStringLiteral("Waiting for the first reading"));

    // The native window exists from here, so that the window knows its screen before it is shown.
    create();
    connect(windowHandle(), &QWindow::screenChanged, this, &TWLMonitorRaw::fit_to_screen);
    fit_to_screen();
}

void TWLMonitorRaw::fit_to_screen()
{
    const QSize room = screen()->availableSize();
    setMinimumSize(QSize(850, 600).boundedTo(room));
    if (width() > room.width() || height() > room.height())
        resize(size().boundedTo(room));
}

void TWLMonitorRaw::update_data(const PollOutcome &outcome)
{
    if (!outcome.error.isEmpty()) {
        // Operators pipe this to a file, so every line goes out at once.
        std::cout << "Comm Error: " << outcome.error.toStdString() << std::endl;
    }
    std::optional<QDateTime> taken;
    if (outcome.readings) {
        for (std::size_t i = 0; i < data_config.size(); ++i)
            show_reading(*labels.value(data_config[i].short_name), (*outcome.readings)[i]);
        taken = outcome.at;
    }
    show_reading_age(taken, outcome.why_not, outcome.at.date());
}

void TWLMonitorRaw::show_reading_age(const std::optional<QDateTime> &taken_now, const QString &why_not,
                                     const QDate &today)
{
    if (taken_now)
        last_reading = *taken_now;
    const bool live = taken_now.has_value();
    // "---" is no reading, so there is nothing to show as old before the first one.
    if (last_reading.isValid() && live != labels_live) {
        for (QLabel *label : std::as_const(labels))
            label->setStyleSheet(live ? live_style : stale_style);
        labels_live = live;
    }
    const QString since = moment_text(last_reading, today);
    QString message = !last_reading.isValid() ? QStringLiteral("Waiting for the first reading")
                      : live                  ? QStringLiteral("Last reading ") + since
                                              : QStringLiteral("No reply since ") + since;
    if (!why_not.isEmpty() && !live)
        message += QStringLiteral(" \u2014 ") + why_not;
    statusBar()->showMessage(message);
}

void TWLMonitorRaw::closeEvent(QCloseEvent *event)
{
    stop_polling();
    event->accept();
}
