#include "window/PreviewImage.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {

// The least of the preview, each way, that always stays inside the panel.
constexpr int kReachStrip = 16;

} // namespace

PreviewImage::PreviewImage(QWidget *parent) : QWidget(parent) {}

void PreviewImage::setPicture(const QImage &picture)
{
    picture_ = picture;
    if (picture_.width() > 0 && picture_.height() > 0)
        resize(picture_.deviceIndependentSize().toSize());
    update();
}

void PreviewImage::paintEvent(QPaintEvent *)
{
    // Every change of the ratio repaints the window, so painting is where a
    // new ratio shows first; the picture for it is made outside the paint.
    const qreal ratio = devicePixelRatioF();
    if (ratio != paintedRatio_) {
        paintedRatio_ = ratio;
        QMetaObject::invokeMethod(
            this, [this, ratio] { emit devicePixelRatioChanged(ratio); }, Qt::QueuedConnection);
    }
    if (picture_.isNull())
        return;
    QPainter painter(this);
    // Where the toolkit scales the window, pixels are repeated, not blended,
    // so the card stays crisp.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QPoint(0, 0), picture_);
}

void PreviewImage::mousePressEvent(QMouseEvent *event)
{
    emit mousePressed(event->button(), event->position().toPoint());
}

void PreviewImage::mouseMoveEvent(QMouseEvent *event) { emit mouseMoved(event->position().toPoint()); }

void PreviewImage::mouseReleaseEvent(QMouseEvent *event)
{
    emit mouseReleased(event->button(), event->position().toPoint());
}

QPoint keepWithinReach(const QRect &image, const QRect &visible)
{
    const int stripX = std::min(kReachStrip, image.width());
    const int stripY = std::min(kReachStrip, image.height());
    // Left edge: no further right than leaves stripX columns before the
    // visible area ends, no further left than leaves stripX columns after it
    // begins. The upper bound wins where the two cross.
    const int minX = visible.left() + stripX - image.width();
    const int maxX = visible.left() + visible.width() - stripX;
    const int minY = visible.top() + stripY - image.height();
    const int maxY = visible.top() + visible.height() - stripY;
    return QPoint(std::min(std::max(image.x(), minX), maxX),
                  std::min(std::max(image.y(), minY), maxY));
}
