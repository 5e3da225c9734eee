#pragma once

// Bases with combining marks (U+0300 to U+036F and the other blocks of
// marks that any script takes) laid out in one face that can place the
// marks on their base.

#include <QFont>
#include <QList>
#include <QStringView>
#include <QTextLayout>

namespace platform {

// Whether `text` has a character of the blocks of combining marks: a cheap
// test that lets other text skip markClusterFormats().
bool mayHaveCombiningMarks(QStringView text);

// Format ranges that give each base with combining marks in `text` one face
// for the whole cluster, for clusters that `font`'s families would draw
// badly: in a face that lacks one of the cluster's characters (so that
// the toolkit would take the marks from another face, beside their base) or
// that has no mark positioning (so that the marks would follow their base
// like letters). The face is the first of `font`'s families, then of the
// faces known to place marks, that has every character and places marks.
QList<QTextLayout::FormatRange> markClusterFormats(QStringView text, const QFont &font);

} // namespace platform
