/*
 * Passes the public reset on to the text engine, whose header callers needn't include.
 */
#include "graphics/loaded_faces.h"

#include "text_engine.h"

namespace platform {

void forgetLoadedFaces() { engine::forgetThreadCaches(); }

} // namespace platform
