#pragma once

#include <QIODevice>
#include <QImage>

// `picture` (RGB32) written to `out` as a PNG of its 8-bit RGB pixels; false where `out` refuses the bytes.
bool write_png(QIODevice &out, const QImage &picture);
