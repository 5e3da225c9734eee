#include "bmp.h"

#include "errors.h"

namespace platform {

QImage decodeBmp(QByteArrayView) { throw invalidBitmap(); }

QImage readBmpFile(const QString &) { throw invalidBitmap(); }

} // namespace platform
