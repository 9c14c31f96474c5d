// A small Windows program the platform tests start: it echoes its arguments as the C runtime
// split them, starts a grandchild, copies its input, or tells whether a process still runs.
// It is a test's stand-in for the programs the assistant starts, so it talks to Windows itself.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

void write(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Starts this program again with "sleep" in the same job, so the test can see whether a
// time-out ends the grandchild too.
DWORD start_sleeper() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info))
        return 0;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return info.dwProcessId;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"echo") {
        // One argument a line, each as the runtime split the command line.
        for (int i = 2; i < argc; ++i) write(stdout, "[" + utf8(argv[i]) + "]\n");
        return 0;
    }
    if (mode == L"sleep") {
        ::Sleep(60'000);
        return 0;
    }
    if (mode == L"tree") {
        // Prints its own id and its grandchild's, then waits to be ended.
        const DWORD grandchild = start_sleeper();
        write(stdout,
              std::to_string(::GetCurrentProcessId()) + " " + std::to_string(grandchild) + "\n");
        ::Sleep(60'000);
        return 0;
    }
    if (mode == L"alive" && argc > 2) {
        const HANDLE process =
            ::OpenProcess(SYNCHRONIZE, FALSE, std::wcstoul(argv[2], nullptr, 10));
        if (!process) return 1;
        const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        ::CloseHandle(process);
        return running ? 0 : 1;
    }
    if (mode == L"wine") {
        // Wine's ntdll has an export of its own that Windows never has.
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") ? 0 : 1;
    }
    if (mode == L"cat") {
        // Copies the input to the output and, reversed in blocks, to the error stream: both
        // pipes fill while the input is still being fed.
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            std::fwrite(buffer, 1, n, stdout);
            std::fwrite(buffer, 1, n, stderr);
        }
        return 7;
    }
    if (mode == L"lines") {
        write(stdout, "one\r\n");
        write(stderr, "two\n");
        write(stdout, "three");
        return 3;
    }
    if (mode == L"hold" && argc > 3) {
        // Opens the file as a reader would (share: read, write, and delete only when asked),
        // says so, keeps it open for the given milliseconds.
        const bool share_delete = std::wstring(argv[3]) == L"share-delete";
        const HANDLE file = ::CreateFileW(
            argv[2], GENERIC_READ,
            FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0), nullptr,
            OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 2;
        write(stdout, "held\n");
        ::Sleep(argc > 4 ? std::wcstoul(argv[4], nullptr, 10) : 1000);
        char buffer[256] = {};
        DWORD got = 0;
        ::ReadFile(file, buffer, sizeof buffer - 1, &got, nullptr);
        write(stdout, std::string(buffer, got) + "\n");
        ::CloseHandle(file);
        return 0;
    }
    write(stderr, "usage: echo|sleep|tree|alive|wine|cat|lines|hold\n");
    return 64;
}
