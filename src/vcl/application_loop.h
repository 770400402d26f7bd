// The application object's loops (private to the class library): the
// backend's loop it was given, which application.cpp keeps and runs, and
// the platform's own loop for a program without one, which each platform
// half (application_posix.cpp, application_win.cpp) has.
//
// Threads: main thread only.
#pragma once

namespace zyvarn {

struct TEventLoop;  // zyvarn/vcl/application.h

namespace vcl_detail {

// The backend's loop (TApplication::SetEventLoop); empty members where it
// has none, all of them without a backend.
TEventLoop& EventLoop();

// The platform's own loop, which Run runs when the backend gave none:
// until Terminate (application_posix.cpp, application_win.cpp).
void RunOwnLoop();

}  // namespace vcl_detail

}  // namespace zyvarn
