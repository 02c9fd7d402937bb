#pragma once

#include <QString>
#include <QStringList>
#include <QTimer>

class QWidget;

// Plays the operator: answers each modal dialog, and then a shown main window, as it comes up, and notes a
// one-line description of each (see describe()). Answers, one per dialog in order:
//   "accept"  press the dialog's default (or only) button, or accept it
//   "reject"  cancel
//   "close"   the window's close control
//   "folder"  a folder dialog: pick `folder` and accept
// A dialog beyond the answers given is still noted, then cancelled, so a test never hangs on it.
class DialogDriver {
public:
    explicit DialogDriver(const QStringList &answers, const QString &folder = QString());

    QStringList seen() const { return seen_; }
    // The descriptions of those seen that carried no window icon.
    QStringList seen_without_icon() const { return without_icon_; }

    // "box|title|text|icon|buttons|parent", "item|title|label|items at current, fixed|parent",
    // "int|title|label|value in min..max step s|parent", "folder|title|mode|parent", "window|title".
    static QString describe(QWidget *widget);

private:
    void poll();

    QStringList answers_;
    QString folder_;
    QStringList seen_;
    QStringList without_icon_;
    QTimer timer_;
};
