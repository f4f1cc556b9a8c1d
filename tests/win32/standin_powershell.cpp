// Stand-in for powershell.exe in the Windows tests. Logs how it was started
// (GetCommandLineW and the system's split of it, NUL-separated UTF-8, to the
// file named by FENWO_PWSH_LOG), then acts on the words of its -Command text:
//   out:HEX / err:HEX   write these bytes to standard output / error
//   exit:N              end with exit code N
//   flood:N             write N bytes to each stream, interleaved
//   late:HEX            start a copy that writes HEX to standard output after
//                       this process has ended (it inherits the pipes)
//   hold-pipes:NAME     start a copy that inherits the pipes and holds them
//                       until the named event is set
//   wait-pid:N          wait until process N has ended
//   wait-event:NAME     wait until the named event is set
//   signal-event:NAME   set the named event
//   hold:HEX            open the file named by these UTF-8 bytes for reading,
//                       sharing read and write but not delete, until exit
// Other words are ignored. Once logged, it sets the event named by
// FENWO_STANDIN_EVENT, if any; started with other arguments than -Command
// TEXT it then exits (a harmless target for the shell).
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring env(const wchar_t* name) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

void write_all(HANDLE h, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr))
            std::exit(98);
        done += wrote;
    }
}

std::string from_hex(const std::wstring& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::wcstoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

void log_start(int argc, wchar_t** argv) {
    const std::wstring log = env(L"FENWO_PWSH_LOG");
    if (log.empty())
        return;
    std::string record = utf8(GetCommandLineW());
    record.push_back('\0');
    record += std::to_string(argc);
    for (int i = 0; i < argc; ++i) {
        record.push_back('\0');
        record += utf8(argv[i]);
    }
    HANDLE file = CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        std::exit(97);
    write_all(file, record);
    CloseHandle(file);
}

// Starts a copy of this program with `text` as its command.
void start_copy(const std::wstring& text) {
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    std::wstring line = L"\"powershell\" -Command \"" + text + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Inherits this process's standard streams, the pipes of the caller.
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        std::exit(96);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    log_start(argc, argv);
    const std::wstring started = env(L"FENWO_STANDIN_EVENT");
    if (!started.empty()) {
        if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, started.c_str()))
            SetEvent(event);
    }
    if (argc != 3 || std::wstring(argv[1]) != L"-Command") {
        std::fputs("bad arguments\n", stderr);
        return 99;
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    std::vector<std::wstring> words;
    const std::wstring text = argv[2];
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(L' ', start);
        if (end == std::wstring::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    unsigned long code = 0;
    for (const std::wstring& w : words) {
        const std::size_t colon = w.find(L':');
        if (colon == std::wstring::npos)
            continue;
        const std::wstring key = w.substr(0, colon);
        const std::wstring value = w.substr(colon + 1);
        const unsigned long number = std::wcstoul(value.c_str(), nullptr, 10);
        if (key == L"out") {
            write_all(out, from_hex(value));
        } else if (key == L"err") {
            write_all(err, from_hex(value));
        } else if (key == L"exit") {
            code = number;
        } else if (key == L"flood") {
            const std::size_t chunk = 1 << 16;
            for (std::size_t done = 0; done < number; done += chunk) {
                const std::size_t n = number - done < chunk ? number - done : chunk;
                write_all(out, std::string(n, 'o'));
                write_all(err, std::string(n, 'e'));
            }
        } else if (key == L"late") {
            start_copy(L"wait-pid:" + std::to_wstring(GetCurrentProcessId()) + L" out:" + value);
        } else if (key == L"hold-pipes") {
            start_copy(L"wait-event:" + value);
        } else if (key == L"wait-pid") {
            if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, number))
                WaitForSingleObject(process, INFINITE);
        } else if (key == L"wait-event") {
            if (HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, value.c_str()))
                WaitForSingleObject(event, INFINITE);
        } else if (key == L"hold") {
            const std::string name = from_hex(value);
            std::wstring wide(name.size() + 1, L'\0');
            wide.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                                                                     wide.data(), static_cast<int>(wide.size()))));
            if (CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr) == INVALID_HANDLE_VALUE)
                return 95;
        } else if (key == L"signal-event") {
            if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, value.c_str()))
                SetEvent(event);
        }
    }
    return static_cast<int>(code);
}
