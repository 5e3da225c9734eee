#include "bmp.h"

#include "errors.h"

namespace platform {

QByteArray encodeBmp(const QImage &) { return {}; }

void writeBmpFile(const QString &, const QImage &) { throw streamWriteError(); }

} // namespace platform
