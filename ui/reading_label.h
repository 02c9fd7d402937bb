#pragma once

class QLabel;

// Puts `reading` on its value label as display_text() words it where that fits the label's width in its
// font. Where it does not (a failed sensor's 3.4e38), the label shows the same number in exponent form with
// as many significant digits as fit ("3.40e+38"), or "###" where not even one does, and its tooltip holds the
// full text; a label is never left showing a slice of a number.
void show_reading(QLabel &label, double reading);
