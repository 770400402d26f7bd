// The user32 messaging services (SendMessageA, InSendMessage, ReplyMessage,
// DefWindowProcA): on Windows they are the system's own.
#pragma once

#include "wintypes.h"
