// The Win32 runtime's message loops (private to the class library and the
// Win32 view backend).
//
// Every message loop of the runtime (TApplication::Run, ProcessMessages)
// offers each message to a filter before dispatching it: the view backend's
// IsDialogMessage, which moves the focus with Tab and presses default
// buttons.
//
// Threads: main thread only.
#pragma once

#include <functional>

#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

namespace vcl_win {

// A filter the message loops offer each message before dispatching it;
// true = handled. Null for none.
void SetMessageFilter(std::function<bool(MSG&)> filter);
// Translates and dispatches one message unless the filter takes it.
void Dispatch(MSG& msg);

}  // namespace vcl_win

}  // namespace zyvarn
