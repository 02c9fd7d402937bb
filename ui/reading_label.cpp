#include "ui/reading_label.h"

#include "ui/display_text.h"

#include <QFontMetrics>
#include <QLabel>

void show_reading(QLabel &label, double reading)
{
    // The style sheet sets the label's font, and the box it draws in, only once the label is polished.
    label.ensurePolished();
    const QFontMetrics metrics = label.fontMetrics();
    const int room = label.contentsRect().width();
    const QString full = display_text(reading);
    if (metrics.horizontalAdvance(full) <= room) {
        label.setText(full);
        label.setToolTip(QString());
        return;
    }
    // Only a finite number can be too wide; its leading digits stay true in exponent form.
    QString shown = QStringLiteral("###");
    for (int decimals = 16; decimals >= 0; --decimals) {
        const QString text = QString::number(reading, 'e', decimals);
        if (metrics.horizontalAdvance(text) <= room) {
            shown = text;
            break;
        }
    }
    label.setText(shown);
    label.setToolTip(full);
}
