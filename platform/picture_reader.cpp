/*
 * Returns a fixed list of upper-case wildcards, built anew on each call, with two spellings each
 * for JPEG and TIFF.
 */
#include "picture_reader.h"

namespace platform {

QStringList readablePicturePatterns()
{
    return {QStringLiteral("*.BMP"),  QStringLiteral("*.PNG"),  QStringLiteral("*.JPG"),
            QStringLiteral("*.JPEG"), QStringLiteral("*.GIF"),  QStringLiteral("*.WEBP"),
            QStringLiteral("*.TIF"),  QStringLiteral("*.TIFF"), QStringLiteral("*.ICO")};
}

} // namespace platform
