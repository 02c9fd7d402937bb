#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

// A reading as its value label shows it: fixed notation, one decimal, rounded from the exact double with
// ties to even; "nan" for any NaN, "inf" / "-inf", and a negative value keeps its sign ("-0.0").
QString display_text(double reading);

// When readings were taken, as the status bar says it: "HH:MM:SS" on `today`, with the date before it on any
// other day, so that a time from yesterday never reads as today's.
QString moment_text(const QDateTime &when, const QDate &today);
