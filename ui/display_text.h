#pragma once

#include <QString>

// A reading as its value label shows it: fixed notation, one decimal, rounded from the exact double with
// ties to even; "nan" for any NaN, "inf" / "-inf", and a negative value keeps its sign ("-0.0").
QString display_text(double reading);
