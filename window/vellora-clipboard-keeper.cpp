// The clipboard keeper: started by the window program as it exits while its
// copied card is on the clipboard, it offers the card until another program
// takes the clipboard. See platform/clipboard_keeper.h.

#include "desktop/clipboard_keeper.h"

int main(int argc, char **argv) { return platform::runClipboardKeeper(argc, argv); }
