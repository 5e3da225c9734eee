#pragma once

// Faces that could not be loaded. When the toolkit cannot open a face's file
// (under a memory limit the file's mapping, or the tables read from it, may
// be refused), it says nothing: a face behind the first is replaced by an
// engine that draws every character as an empty box, which is then passed
// over for the next face that has the character (or none: the first face's
// empty box is drawn), and a first face that fails gives way to the next
// family of the font. Either way the text is drawn, in the wrong face or as
// boxes, and the toolkit keeps the failed face with the font's others for as
// long as the thread uses the font, so later texts come out the same way
// once memory is back. These functions make the failure an error of the
// text's own and let the thread load its faces afresh.

#include <QTextLayout>

namespace platform {

// Throws platform::Error "Out of system resources" when a face that the
// text of `layout` (laid out, its lines made, before endLayout(), which may
// drop what the check reads) was given could not be loaded: the first face
// of an item's font is an empty box or not the installed family asked for,
// or a face behind it that a character needed is an empty box or another
// family's, or the system's list of faces behind it could not be had. The
// thread's fonts then give up their faces before its next text
// (prepareFaceChecks()). Only while memory is limited (memoryIsLimited(),
// as read by prepareFaceChecks()), the only time a face fails to load:
// otherwise nothing is checked.
void requireLoadedFaces(const QTextLayout &layout);

// Before a text (of one or more layouts) is laid out on this thread: after
// requireLoadedFaces() has thrown here, forgetLoadedFaces(); and whether
// memory is limited is read, once for the text's layouts.
void prepareFaceChecks();

// Drops every face this thread's fonts hold, failed ones with the rest, so
// that the next text loads them again: for work that ran out of memory
// and is to be tried again, since faces may have failed while it loaded
// them before any text of it was laid out. Fonts still held get new faces
// on their next use. Call where no laid-out text of the thread is alive.
void forgetLoadedFaces();

} // namespace platform
