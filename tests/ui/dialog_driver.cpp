/*
 * A 10 ms timer drives all the work: a tick looks for the active modal widget or, failing that, a
 * visible main window, notes its description and answers it. The ticks are delivered by whichever
 * event loop is running, so a dialog that blocks its caller in its own loop is still answered. The
 * list of descriptions is also the counter: its length after an append picks the answer, so
 * answers are used up strictly in the order in which windows are noticed.
 */
#include "tests/ui/dialog_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPushButton>

DialogDriver::DialogDriver(const QStringList &answers, const QString &folder) : answers_(answers), folder_(folder)
{
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start(10);
}

namespace {
QString parent_name(QWidget *widget)
{
    return widget->parentWidget() ? QString::fromLatin1(widget->parentWidget()->metaObject()->className())
                                  : QStringLiteral("-");
}

QWidget *next_window()
{
    // The modal widget comes first because a main window may be visible behind it, and answering
    // that one would use up the dialog's answer.
    if (QWidget *modal = QApplication::activeModalWidget())
        return modal;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMainWindow *>(widget) && widget->isVisible())
            return widget;
    }
    return nullptr;
}
} // namespace

QString DialogDriver::describe(QWidget *widget)
{
    QStringList parts;
    if (auto *box = qobject_cast<QMessageBox *>(widget)) {
        QStringList buttons;
        // The mnemonic marker is dropped, so "&OK" is noted as "OK".
        for (QAbstractButton *button : box->buttons())
            buttons << button->text().remove(QLatin1Char('&'));
        parts << QStringLiteral("box") << box->windowTitle() << box->text()
              << QString::fromLatin1(QMetaEnum::fromType<QMessageBox::Icon>().valueToKey(box->icon()))
              << buttons.join(QLatin1Char(','));
    } else if (auto *input = qobject_cast<QInputDialog *>(widget)) {
        if (input->inputMode() == QInputDialog::IntInput) {
            parts << QStringLiteral("int") << input->windowTitle() << input->labelText()
                  << QStringLiteral("%1 in %2..%3 step %4")
                         .arg(input->intValue())
                         .arg(input->intMinimum())
                         .arg(input->intMaximum())
                         .arg(input->intStep());
        } else {
            parts << QStringLiteral("item") << input->windowTitle() << input->labelText()
                  << QStringLiteral("%1 at %2, %3")
                         .arg(input->comboBoxItems().join(QLatin1Char(',')), input->textValue(),
                              input->isComboBoxEditable() ? QStringLiteral("editable") : QStringLiteral("fixed"));
        }
    } else if (auto *files = qobject_cast<QFileDialog *>(widget)) {
        parts << QStringLiteral("folder") << files->windowTitle()
              << (files->fileMode() == QFileDialog::Directory && files->testOption(QFileDialog::ShowDirsOnly)
                      ? QStringLiteral("folders only")
                      : QStringLiteral("files"));
    } else {
        // Returns early, so this form has no parent field at its end.
        return QStringLiteral("window|") + widget->windowTitle();
    }
    parts << parent_name(widget);
    return parts.join(QLatin1Char('|'));
}

void DialogDriver::poll()
{
    QWidget *widget = next_window();
    if (!widget || widget->property("varnek_answered").toBool())
        return;
    // The mark lives on the widget itself, so later ticks that still find it open neither note it
    // twice nor use up another answer.
    widget->setProperty("varnek_answered", true);
    seen_ << describe(widget);
    if (widget->windowIcon().isNull())
        without_icon_ << seen_.last();
    // Past the end of the list, value() gives an empty string: with one answer, the second window
    // asks for index 1, matches no keyword, and is rejected if it is a dialog or closed if it is
    // not.
    const QString answer = answers_.value(seen_.size() - 1);
    auto *dialog = qobject_cast<QDialog *>(widget);
    if (answer == QLatin1String("accept")) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        // A main window is neither a box nor a dialog, so "accept" leaves it open.
        if (box && !box->buttons().isEmpty())
            (box->defaultButton() ? box->defaultButton() : box->buttons().constFirst())->click();
        else if (dialog)
            dialog->accept();
    } else if (answer == QLatin1String("folder")) {
        auto *files = qobject_cast<QFileDialog *>(widget);
        files->setDirectory(folder_);
        dialog->accept(); // QFileDialog::accept is protected; the dialog's own override runs
    } else if (answer == QLatin1String("reject") && dialog) {
        dialog->reject();
    } else if (dialog && answer != QLatin1String("close")) {
        dialog->reject();
    } else {
        widget->close();
    }
}
