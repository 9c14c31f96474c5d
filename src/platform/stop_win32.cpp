// The Windows build of the stop requests: the console's Ctrl+C, Ctrl+Break and close, and the
// end of the session, each set one event that wait_stop_signal waits for.
#include "platform/win32.h"

#include "platform/platform.h"

namespace platform {
namespace {

HANDLE stop_event() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI on_console_event(DWORD kind) {
    switch (kind) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            ::SetEvent(stop_event());
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Windows ends the process once this returns; holding on gives the stop its few
            // seconds (the process exits on its own before the system's limit).
            ::SetEvent(stop_event());
            ::Sleep(5000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void hold_stop_signals() {
    stop_event();
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_stop_signal() {
    ::WaitForSingleObject(stop_event(), INFINITE);
}

}  // namespace platform
