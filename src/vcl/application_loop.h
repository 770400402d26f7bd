// The application object's loop (private to the class library): the
// backend's loop it was given, which application.cpp keeps and the
// platform halves (application_posix.cpp, application_win.cpp) run.
//
// Threads: main thread only.
#pragma once

struct TEventLoop;  // zyvarn/vcl/application.h

namespace vcl_detail {

// The backend's loop (TApplication::SetEventLoop); empty members where it
// has none, all of them without a backend.
TEventLoop& EventLoop();

}  // namespace vcl_detail
