#pragma once

// The window's preview control and the rule that keeps it within reach of
// the pointer inside its panel.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>

// The preview control: paints its picture unscaled from its top left corner
// and takes the picture's size in logical pixels (its pixels over its device
// pixel ratio, rounded) whenever a picture with both sides greater than 0 is
// set, keeping its position; an empty picture leaves its size alone and
// paints nothing. A picture made for the screen's device pixel ratio is
// painted one pixel to one pixel of the screen. Mouse presses, moves and
// releases of any button are passed on as signals in the control's own
// (logical) coordinates.
class PreviewImage : public QWidget {
    Q_OBJECT

public:
    explicit PreviewImage(QWidget *parent = nullptr);

    const QImage &picture() const { return picture_; }
    void setPicture(const QImage &picture);

signals:
    // The control is about to be painted at a device pixel ratio other than
    // the one it was last painted at (as when its window moves to a screen
    // with another ratio); sent once per change, from the event loop.
    void devicePixelRatioChanged(qreal ratio);
    void mousePressed(Qt::MouseButton button, QPoint position);
    void mouseMoved(QPoint position);
    void mouseReleased(Qt::MouseButton button, QPoint position);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QImage picture_;
    qreal paintedRatio_ = 0;
};

// Where an image of `image`'s size may lie so that at least a strip of it
// stays inside `visible` (both in the same coordinates): 16 pixels of it
// each way, or all of it where it is smaller. Returns `image`'s top left
// moved as little as needed; a position already within reach is returned as
// it is.
QPoint keepWithinReach(const QRect &image, const QRect &visible);
