// The terminal's resources: the form description TMAINFORM (RCDATA), the
// lamp bitmaps ON and OFF, and the icon MAINICON.
//
// On Windows they are the program's own resources, compiled from
// res/terminal.rc, and RegisterMainResources does nothing. Elsewhere the
// build turns the same files into a table compiled into the program
// (embed_resources.cmake), which RegisterMainResources hands to the class
// library's resource lookup.
//
// Thread safety: main thread, at start (TMainForm's constructor calls it).
#pragma once

namespace zyvarn {

void RegisterMainResources();

}  // namespace zyvarn
