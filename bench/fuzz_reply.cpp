// libFuzzer target: any bytes from the line through the reply verdict, decoding and both number texts.
// Beyond not crashing, every text of every accepted reading must match the independent reference, and every
// frame the verdict finds must be one it takes as it stands, within the junk allowed ahead of it, and every refusal
// must say why.
#include "bench/number_reference.h"
#include "link/frame.h"
#include "log/log_format.h"
#include "ui/display_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const ReplyVerdict verdict = judge_reply(bytes);
    if (verdict.frame_at >= 0) {
        // The frame found is one the verdict takes as it stands, with the same readings, within the junk allowed.
        if (!verdict.readings || verdict.more != 0 || !verdict.why_not.isEmpty() ||
            verdict.frame_at > max_leading_junk || verdict.frame_at + reply_size > bytes.size())
            std::abort();
        const ReplyVerdict alone = judge_reply(bytes.sliced(verdict.frame_at, reply_size));
        if (alone.frame_at != 0 || !alone.readings ||
            std::memcmp(alone.readings->data(), verdict.readings->data(), sizeof(Readings)) != 0)
            std::abort();
    } else if (verdict.readings || verdict.why_not.isEmpty() || verdict.more < 0 || verdict.more > reply_size) {
        // No readings without a frame, and always a reason.
        std::abort();
    }
    // Bytes added behind what came never change where a sound frame was found.
    if (verdict.frame_at >= 0 &&
        judge_reply(QByteArray(bytes.data(), bytes.size()) + '\0').frame_at != verdict.frame_at)
        std::abort();
    const auto &readings = verdict.readings;
    if (readings) {
        for (double reading : *readings) {
            if (display_text(reading).toStdString() != reference_display_text(reading) ||
                value_text(reading).toStdString() != reference_value_text(reading)) {
                std::fprintf(stderr, "text differs for %.17g\n", reading);
                std::abort();
            }
        }
        data_row(QStringLiteral("00:00:00"), *readings);
    }
    // Also the texts of the first bytes read as a reading, so mutations reach them without a valid CRC.
    if (size >= 4) {
        const double reading = decode_reading(reinterpret_cast<const char *>(data));
        if (display_text(reading).toStdString() != reference_display_text(reading) ||
            value_text(reading).toStdString() != reference_value_text(reading))
            std::abort();
    }
    return 0;
}
