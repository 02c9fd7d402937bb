#include "ui/monitor_window.h"

#include "link/frame.h"
#include "link/serial.h"
#include "log/reading_log.h"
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

TWLMonitorRaw::TWLMonitorRaw(int n_seconds, const QString &port, const QString &save_dir)
{
    setWindowTitle(QStringLiteral("Varnek"));
    this->n_seconds = n_seconds;
    this->port = port;
    save_path = log_file_path(save_dir, QDateTime::currentDateTime());
    data_config = ::data_config;
    init_csv();
    init_ui();

    QString error;
    ser = open_port(port, error);
    if (!ser) {
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Failed to open port: ") + error);
        throw EndOfRun{0};
    }

    timer = std::make_unique<QTimer>();
    // A coarse timer may drift by up to 5 %, which is minutes at the longest intervals.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer.get(), &QTimer::timeout, this, &TWLMonitorRaw::update_data);
    timer->start(n_seconds * 1000);
}

TWLMonitorRaw::~TWLMonitorRaw() = default;

void TWLMonitorRaw::init_csv()
{
    // create_log moves to a free "_2", "_3", … name rather than empty another run's file.
    if (const std::optional<QString> error = create_log(save_path, data_config)) {
        QMessageBox::critical(nullptr, QStringLiteral("Error"), QStringLiteral("Failed to create log file: ") + *error);
        throw EndOfRun{1};
    }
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

void TWLMonitorRaw::update_data()
{
    // The time of this poll's readings once they are on the labels, even when their row is then lost.
    std::optional<QDateTime> taken;
    QString why_not;
    try {
        const ReplyVerdict verdict = judge_reply(exchange(*ser));
        if (const std::optional<Readings> &readings = verdict.readings) {
            const QDateTime now = QDateTime::currentDateTime();
            const QString time_of_day = time_of_day_text(now.time());
            for (std::size_t i = 0; i < data_config.size(); ++i)
                show_reading(*labels.value(data_config[i].short_name), (*readings)[i]);
            taken = now;
            append_row(save_path, data_config, data_row(time_of_day, *readings));
        } else {
            why_not = verdict.why_not;
        }
    } catch (const std::exception &e) {
        // Operators pipe this to a file, so every line goes out at once.
        std::cout << "Comm Error: " << e.what() << std::endl;
        why_not = QString::fromUtf8(e.what());
    } catch (...) {
        std::cout << "Comm Error: unknown error" << std::endl;
        why_not = QStringLiteral("unknown error");
    }
    show_reading_age(taken, why_not);
}

void TWLMonitorRaw::show_reading_age(const std::optional<QDateTime> &taken_now, const QString &why_not)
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
    const QString since = moment_text(last_reading, QDate::currentDate());
    QString message = !last_reading.isValid() ? QStringLiteral("Waiting for the first reading")
                      : live                  ? QStringLiteral("Last reading ") + since
                                              : QStringLiteral("No reply since ") + since;
    if (!why_not.isEmpty() && !live)
        message += QStringLiteral(" \u2014 ") + why_not;
    statusBar()->showMessage(message);
}

void TWLMonitorRaw::closeEvent(QCloseEvent *event)
{
    if (ser)
        close_port(*ser);
    // A tick queued before the event loop winds down would otherwise poll a closed port.
    if (timer)
        timer->stop();
    event->accept();
}
