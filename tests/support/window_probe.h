#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QStringList>
#include <QVBoxLayout>

// What an operator sees of a run: the value and unit columns of the monitor window, and the rows of its log.

// The value labels, grid row 0 first.
inline QList<QLabel *> value_labels(const QMainWindow &window)
{
    auto *column = qobject_cast<QVBoxLayout *>(window.centralWidget()->layout());
    auto *grid = qobject_cast<QGridLayout *>(column->itemAt(0)->layout());
    QList<QLabel *> labels;
    for (int row = 0; row < grid->rowCount(); ++row)
        labels << qobject_cast<QLabel *>(grid->itemAtPosition(row, 1)->widget());
    return labels;
}

// The texts of the value labels, grid row 0 first.
inline QStringList value_label_texts(const QMainWindow &window)
{
    QStringList texts;
    for (const QLabel *label : value_labels(window))
        texts << label->text();
    return texts;
}

// The unit labels of the monitor window, grid row 0 first.
inline QList<QLabel *> unit_labels(const QMainWindow &window)
{
    auto *column = qobject_cast<QVBoxLayout *>(window.centralWidget()->layout());
    auto *grid = qobject_cast<QGridLayout *>(column->itemAt(0)->layout());
    QList<QLabel *> units;
    for (int row = 0; row < grid->rowCount(); ++row)
        units << qobject_cast<QLabel *>(grid->itemAtPosition(row, 2)->widget());
    return units;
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
