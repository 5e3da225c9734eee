#pragma once

// Faces that could not be loaded. A face that a text needs and that cannot
// be opened (for want of memory or of file descriptors, or a missing or
// damaged file) is an error of that text, never replaced by another face;
// nothing of it is kept. Each thread keeps the faces it has loaded (see
// the text engine); these let work that ran out of memory start afresh.

namespace platform {

// Drops every face this thread holds, with the shaped runs and glyph
// pictures made from them, so that the next text loads them again: for
// work that ran out of memory and is to be tried again. Call where no text
// of the thread is being laid out or drawn.
void forgetLoadedFaces();

} // namespace platform
