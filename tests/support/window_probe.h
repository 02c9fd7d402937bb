#pragma once

#include "ui/monitor_window.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QStringList>

// What an operator sees of a run: the value and unit columns of the monitor window, and the rows of its log.

// The labels in one column of the monitor window's grid (0 names, 1 values, 2 units), grid row 0 first.
inline QList<QLabel *> grid_column(const QMainWindow &window, int column)
{
    auto *grid = window.centralWidget()->findChild<QGridLayout *>();
    QList<QLabel *> labels;
    for (int row = 0; row < grid->rowCount(); ++row)
        labels << qobject_cast<QLabel *>(grid->itemAtPosition(row, column)->widget());
    return labels;
}

// The value labels, grid row 0 first.
inline QList<QLabel *> value_labels(const QMainWindow &window)
{
    return grid_column(window, 1);
}

// The texts of the value labels, grid row 0 first.
inline QStringList value_label_texts(const QMainWindow &window)
{
    QStringList texts;
    for (const QLabel *label : value_labels(window))
        texts << label->text();
    return texts;
}

// What the value labels say in full, grid row 0 first: a text too wide for its label is in the label's tooltip.
inline QStringList value_label_full_texts(const QMainWindow &window)
{
    QStringList texts;
    for (const QLabel *label : value_labels(window))
        texts << (label->toolTip().isEmpty() ? label->text() : label->toolTip());
    return texts;
}

// The unit labels, grid row 0 first.
inline QList<QLabel *> unit_labels(const QMainWindow &window)
{
    return grid_column(window, 2);
}

// The rows after the header of the one log in `folder`, each with its CRLF; nothing when there is not
// exactly one log.
inline QList<QByteArray> log_data_rows(const QString &folder)
{
    const QStringList names = QDir(folder).entryList({QStringLiteral("TWL_Log_*.csv")}, QDir::Files);
    if (names.size() != 1)
        return {};
    QFile file(QDir(folder).filePath(names.first()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> rows = file.readAll().split('\n');
    rows.removeFirst(); // header
    rows.removeLast();  // after the last line end
    for (QByteArray &row : rows)
        row += '\n';
    return rows;
}

// One poll of the window's cycle now, in the window's poll thread as a tick would run it, and then the window
// showing what it came to, as its event loop does next. The poll's outcome, or nothing when the window polls
// nothing.
inline std::optional<PollOutcome> poll_now(TWLMonitorRaw &window)
{
    PollOutcome outcome;
    if (!window.poll_cycle() ||
        !QMetaObject::invokeMethod(window.poll_cycle(), &PollCycle::poll_once, Qt::BlockingQueuedConnection, &outcome))
        return std::nullopt;
    QCoreApplication::sendPostedEvents(&window, QEvent::MetaCall);
    return outcome;
}

// The window of a run as start-up makes it, polling `port` and logging into `folder`; nullptr when it could not
// be made (a box has said why).
inline std::unique_ptr<TWLMonitorRaw> monitor_on(const QString &port, const QString &folder, int n_seconds = 3600)
{
    int status = -1;
    return open_monitor(n_seconds, port, folder, status);
}
