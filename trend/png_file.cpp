#include "trend/png_file.h"

#include "log/parallel_tasks.h"

#include <QThread>
#include <QThreadPool>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

namespace {

// Deflate's window: what a stripe may refer back to in the rows before it.
constexpr std::size_t window_bytes = 32 * 1024;

// The rows are deflated in stripes on as many threads, one after the other in the file; a fixed number, so that
// the file is the same bytes on every machine.
constexpr int stripe_count = 8;

// Filter type "Up": each byte kept as its difference from the byte above, which a chart's flat bands and level lines
// make mostly zeros.
constexpr unsigned char filter_up = 2;

struct Stripe {
    int first = 0, end = 0; // rows
    QByteArray deflated;
    uLong adler = 1;      // of the stripe's filtered rows alone
    qsizetype length = 0; // of the stripe's filtered rows
    bool failed = false;
};

// Each stripe filters and deflates its rows a few at a time, so the memory it takes is not the size of the picture.
constexpr int batch_rows = 16;

void rgb_of(const QImage &picture, int y, std::vector<unsigned char> &rgb)
{
    const auto *pixels = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
    for (int x = 0; x < picture.width(); ++x) {
        rgb[std::size_t(3 * x)] = static_cast<unsigned char>(qRed(pixels[x]));
        rgb[std::size_t(3 * x + 1)] = static_cast<unsigned char>(qGreen(pixels[x]));
        rgb[std::size_t(3 * x + 2)] = static_cast<unsigned char>(qBlue(pixels[x]));
    }
}

// Rows filtered into `out`, `above` holding the row before the first (zeros above the top) and left holding the last.
void filter_rows(const QImage &picture, int first, int end, std::vector<unsigned char> &above,
                 std::vector<unsigned char> &here, unsigned char *out)
{
    for (int y = first; y < end; ++y) {
        rgb_of(picture, y, here);
        *out++ = filter_up;
        for (std::size_t i = 0; i < here.size(); ++i)
            *out++ = static_cast<unsigned char>(here[i] - above[i]);
        std::swap(above, here);
    }
}

// Hands `length` bytes to `stream` and flushes as `flush` asks, the output growing as it needs.
bool deflate_into(z_stream &stream, QByteArray &deflated, const unsigned char *data, std::size_t length, int flush)
{
    stream.next_in = const_cast<unsigned char *>(data);
    stream.avail_in = uInt(length);
    do {
        constexpr qsizetype room = 64 * 1024;
        const qsizetype used = deflated.size();
        deflated.resize(used + room);
        stream.next_out = reinterpret_cast<unsigned char *>(deflated.data() + used);
        stream.avail_out = uInt(room);
        const int result = deflate(&stream, flush);
        deflated.resize(used + room - qsizetype(stream.avail_out));
        if (result == Z_STREAM_ERROR)
            return false;
    } while (stream.avail_out == 0);
    return stream.avail_in == 0;
}

// The stripe's rows filtered and deflated as raw deflate blocks that end on a byte (a sync flush; the last stripe
// finishes the stream), primed with the filtered rows just before it as a dictionary: the stripes joined are one
// deflate stream, nearly as small as one deflated on a single thread.
void deflate_stripe(const QImage &picture, Stripe &stripe, bool last)
{
    const std::size_t row_bytes = 1 + 3 * std::size_t(picture.width());
    std::vector<unsigned char> above(row_bytes - 1), here(row_bytes - 1);
    z_stream stream{};
    // Raw deflate (no zlib header of its own) at the fastest level: the stream's header and check are the file's.
    if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        stripe.failed = true;
        return;
    }
    const int window_rows =
        int(std::min<std::size_t>(std::size_t(stripe.first), (window_bytes + row_bytes - 1) / row_bytes));
    if (window_rows > 0) {
        const int from = stripe.first - window_rows;
        if (from > 0)
            rgb_of(picture, from - 1, above);
        std::vector<unsigned char> window(std::size_t(window_rows) * row_bytes);
        filter_rows(picture, from, stripe.first, above, here, window.data());
        const std::size_t dictionary = std::min(window.size(), window_bytes);
        deflateSetDictionary(&stream, window.data() + window.size() - dictionary, uInt(dictionary));
    }
    std::vector<unsigned char> batch(std::size_t(batch_rows) * row_bytes);
    bool sound = true;
    for (int y = stripe.first; sound && y < stripe.end; y += batch_rows) {
        const int end = std::min(y + batch_rows, stripe.end);
        filter_rows(picture, y, end, above, here, batch.data());
        const std::size_t length = std::size_t(end - y) * row_bytes;
        stripe.adler = adler32_z(stripe.adler, batch.data(), length);
        stripe.length += qsizetype(length);
        sound = deflate_into(stream, stripe.deflated, batch.data(), length, Z_NO_FLUSH);
    }
    sound = sound && deflate_into(stream, stripe.deflated, nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH);
    stripe.failed = !sound;
    deflateEnd(&stream);
}

void write_png_bytes(png_structp png, png_bytep bytes, png_size_t size)
{
    auto *out = static_cast<QIODevice *>(png_get_io_ptr(png));
    if (out->write(reinterpret_cast<const char *>(bytes), qint64(size)) != qint64(size))
        png_error(png, "cannot write");
}

void flush_png(png_structp) {}

void put_big_endian(QByteArray &bytes, uLong value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((value >> shift) & 0xff));
}

} // namespace

// libpng writes the signature, the header and the chunks with their checks; the image data, one zlib stream over
// all the filtered rows, is deflated here on several threads, which libpng's writer does on the calling one alone
// (most of the time a chart takes to write).
bool write_png(QIODevice &out, const QImage &picture)
{
    Q_ASSERT(picture.format() == QImage::Format_RGB32);
    const int height = picture.height();
    std::vector<Stripe> stripes(std::size_t(std::clamp(height, 1, stripe_count)));
    for (std::size_t i = 0; i < stripes.size(); ++i) {
        stripes[i].first = int(qint64(height) * qint64(i) / qint64(stripes.size()));
        stripes[i].end = int(qint64(height) * qint64(i + 1) / qint64(stripes.size()));
    }
    {
        QThreadPool pool;
        pool.setStackSize(256 << 10);
        pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, stripe_count) - 1);
        std::vector<std::function<void()>> tasks;
        for (std::size_t i = 0; i < stripes.size(); ++i)
            tasks.emplace_back([&, i] { deflate_stripe(picture, stripes[i], i + 1 == stripes.size()); });
        ParallelTasks deflating;
        deflating.start(pool, std::move(tasks));
        deflating.wait();
    }
    if (std::any_of(stripes.begin(), stripes.end(), [](const Stripe &s) { return s.failed; }))
        return false;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, write_png_bytes, flush_png);
    png_set_IHDR(png, info, png_uint_32(picture.width()), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // A zlib header for deflate with a 32 KiB window at the fastest level, then each stripe an IDAT chunk of its
    // own (the chunks' data joined is the stream), the last one carrying the check of all the rows.
    uLong adler = adler32_z(0, nullptr, 0);
    for (std::size_t i = 0; i < stripes.size(); ++i) {
        QByteArray &data = stripes[i].deflated;
        adler = adler32_combine(adler, stripes[i].adler, z_off_t(stripes[i].length));
        if (i == 0)
            data.prepend("\x78\x01", 2);
        if (i + 1 == stripes.size())
            put_big_endian(data, adler);
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"),
                        reinterpret_cast<png_const_bytep>(data.constData()), png_size_t(data.size()));
    }
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    png_destroy_write_struct(&png, &info);
    return true;
}
