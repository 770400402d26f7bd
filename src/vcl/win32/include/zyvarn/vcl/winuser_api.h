// The user32 messaging services (SendMessageA, InSendMessage, ReplyMessage,
// DefWindowProcA): on Windows they are the system's own; on other systems
// the class library serves them (../posix/winuser_api.h).
#pragma once

#include <zyvarn/platform/wintypes.h>
