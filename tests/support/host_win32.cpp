// The tests' host seam on Windows (and under Wine): the Win32 API directly.
#include "support/host.h"  // first: it brings <windows.h>, which <winioctl.h> needs

#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <thread>

namespace host {
namespace {

// Closes a handle when it goes.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE while other calls use null; folding both
  // into null leaves one test, h != nullptr, for the callers.
  explicit Handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  // Clearing h makes a second call do nothing, so a handle can be closed early (as RunOldsweep
  // does with the pipe ends) and the destructor still runs.
  void Close() {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
};

// Joins the halves into one count of 100-nanosecond units since 1601. The high half is widened
// before the shift, since shifting a 32-bit value by 32 is undefined: high 1, low 0 gives
// 4294967296.
int64_t Ticks(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// The inverse of Ticks. The split goes through unsigned arithmetic, so a negative count keeps its
// bit pattern as well.
FILETIME FileTime(int64_t ticks) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return time;
}

// The extended form of a path (\\?\C:\..., \\?\UNC\...), so that the tests reach
// every name as it is (a final dot or blank, "aux.log") and every depth. An
// absolute path keeps every component as written; a relative one is resolved
// first.
WString Ext(const WString& path) {
  if (path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') &&
      path[3] == L'\\') {
    return path;
  }
  WString full = path;
  std::replace(full.begin(), full.end(), L'/', L'\\');
  const bool drive = full.size() >= 3 && full[1] == L':' && full[2] == L'\\';
  const bool unc = full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\';
  if (!drive && !unc) {
    WCHAR buffer[32768];
    const DWORD length = GetFullPathNameW(full.c_str(), 32768, buffer, nullptr);
    // Zero means failure, and a length of the buffer's size or more means that the result did not
    // fit; either way the path goes back without a prefix.
    if (length == 0 || length >= 32768) return path;
    full.assign(buffer, length);
  }
  // The two leading backslashes give way to the UNC prefix: \\srv\share\a becomes
  // \\?\UNC\srv\share\a.
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Windows treats the names of environment variables without regard to letter case; this compares
// them one UTF-16 unit at a time.
bool SameName(const WString& a, const WString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// The environment block for the child: the test process's own with the
// variables of the options set.
std::vector<WCHAR> ChildEnvironment(const RunOptions& options) {
  std::vector<WString> entries;
  if (LPWCH block = GetEnvironmentStringsW()) {
    // The block is a row of zero-terminated strings closed by an empty one, so a step is the
    // entry's length plus its zero.
    for (const WCHAR* entry = block; *entry != 0; entry += wcslen(entry) + 1) entries.emplace_back(entry);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.environment) {
    // Old entries of the same name go first, so that the child finds one value: setting PATH also
    // displaces an inherited "Path".
    std::erase_if(entries, [&](const WString& e) {
      // "=C:=C:\dir" entries keep their leading '='.
      const size_t equals = e.find(L'=', 1);
      return equals != WString::npos && SameName(e.substr(0, equals), name);
    });
    entries.push_back(name + L"=" + value);
  }
  std::vector<WCHAR> block;
  for (const WString& e : entries) {
    block.insert(block.end(), e.begin(), e.end());
    block.push_back(0);
  }
  // One more zero after the last entry's own forms the empty string that ends the block.
  block.push_back(0);
  return block;
}

// Makes a pipe whose write end the child inherits while the read end stays with the parent. A size
// of 0 leaves the buffer to the system's default. On failure, ends that were already made belong
// to the two Handles.
bool OpenPipe(Handle& parentEnd, Handle& childEnd, DWORD size = 0) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, size)) return false;
  parentEnd.h = read;
  childEnd.h = write;
  // CreatePipe gives both ends the same inheritance, so the read end's is taken back here. A child
  // holding a copy of it would keep the pipe readable after the parent has closed its own.
  return SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Reads until the last writer has closed its end (ReadFile then fails with
// ERROR_BROKEN_PIPE); a read of zero bytes is a zero-byte write, not the end.
void Drain(HANDLE pipe, std::string* sink) {
  // RunOldsweep runs this on threads of its own: the sink must outlive the thread and must not be
  // read before the join.
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) sink->append(buffer, got);
}

// Starts from the current attributes, so that bits other than the one asked for survive.
bool ChangeAttribute(const WString& path, DWORD bit, bool on) {
  const DWORD attributes = GetFileAttributesW(Ext(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  DWORD wanted = on ? (attributes | bit) : (attributes & ~bit);
  // These two bits describe what the entry is and cannot be set through SetFileAttributesW, so
  // they are left out of the request.
  wanted &= ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  // An empty set is spelled FILE_ATTRIBUTE_NORMAL: taking read-only (0x1) from a file with no
  // other attribute leaves 0, and 0x80 is sent.
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesW(Ext(path).c_str(), wanted) != 0;
}

// Adds the entries below dir with their paths relative to the first root, which prefix carries
// down. A directory precedes its contents and ends in a backslash: a file b in a gives "a\" and
// "a\b". A directory that cannot be searched adds nothing below itself.
void ListInto(const WString& dir, const WString& prefix, std::vector<WString>& out) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((Ext(dir) + L"\\*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const WString name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const WString rel = prefix + name;
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Links are listed like files and not entered, since they may lead out of the tree or back
    // into it.
    if (directory && !link) {
      out.push_back(rel + L"\\");
      ListInto(dir + L"\\" + name, rel + L"\\", out);
    } else {
      out.push_back(rel);
    }
  } while (FindNextFileW(search, &data));
  FindClose(search);
}

// The mount-point form of REPARSE_DATA_BUFFER, which the user-mode headers do
// not always declare.
struct MountPointReparseBuffer {
  // The order and widths of these fields are the layout that FSCTL_SET_REPARSE_POINT reads. The
  // four name fields count bytes, and the offsets start at PathBuffer.
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  // Stands for the start of a variable-length area; MakeJunction allocates the real room behind
  // it.
  WCHAR PathBuffer[1];
};

// Unlike Ext this adds no prefix, so the result can be stored in a junction or given to
// DefineDosDeviceW. It goes by the usual Win32 rules, which drop final dots and blanks. If
// resolving fails, the path comes back as given.
WString Absolute(const WString& path) {
  WCHAR buffer[32768];
  const DWORD length = GetFullPathNameW(path.c_str(), 32768, buffer, nullptr);
  if (length == 0 || length >= 32768) return path;
  return WString(buffer, length);
}

// Makes an empty directory and turns it into a mount point by writing reparse data to it. If that
// fails the directory is removed again, so that MakeDirLink can try the next way under the same
// name.
bool MakeJunction(const WString& link, const WString& target) {
  WString absolute = target;
  // Relative means neither a drive letter nor a leading backslash.
  const bool relative = !(target.size() >= 2 && target[1] == L':') && !(!target.empty() && target[0] == L'\\');
  if (relative) {
    const size_t cut = link.find_last_of(L"\\/");
    // A junction stores a full path, so a relative target is taken from the link's own directory:
    // link C:\t\l with target d gives C:\t\d.
    absolute = (cut == WString::npos ? WString() : link.substr(0, cut + 1)) + target;
  }
  absolute = Absolute(absolute);
  const WString substitute = L"\\??\\" + absolute;
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Backup semantics are needed to open a directory at all, and the reparse flag addresses the
  // entry itself.
  Handle dir(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  bool ok = dir.h != nullptr;
  if (ok) {
    const size_t substituteBytes = substitute.size() * sizeof(WCHAR);
    const size_t printBytes = absolute.size() * sizeof(WCHAR);
    // Both names are followed by a zero character. For C:\d the substitute name takes 16 bytes and
    // the print name 8, so this is 16 + 2 + 8 + 2 = 28.
    const size_t pathBytes = substituteBytes + sizeof(WCHAR) + printBytes + sizeof(WCHAR);
    // The zero filling supplies the terminators that the two copies below leave out.
    std::vector<char> storage(offsetof(MountPointReparseBuffer, PathBuffer) + pathBytes, 0);
    auto* buffer = reinterpret_cast<MountPointReparseBuffer*>(storage.data());
    buffer->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    // The length leaves out the 8 bytes of tag, length and reserved word. With the 28 bytes of
    // names the storage is 44 bytes and this field 36.
    buffer->ReparseDataLength =
        static_cast<WORD>(storage.size() - offsetof(MountPointReparseBuffer, SubstituteNameOffset));
    buffer->SubstituteNameOffset = 0;
    buffer->SubstituteNameLength = static_cast<WORD>(substituteBytes);
    // The print name starts after the substitute name's terminator, at byte 18 for C:\d.
    buffer->PrintNameOffset = static_cast<WORD>(substituteBytes + sizeof(WCHAR));
    buffer->PrintNameLength = static_cast<WORD>(printBytes);
    char* names = storage.data() + offsetof(MountPointReparseBuffer, PathBuffer);
    memcpy(names, substitute.data(), substituteBytes);
    memcpy(names + substituteBytes + sizeof(WCHAR), absolute.data(), printBytes);
    DWORD returned = 0;
    ok = DeviceIoControl(dir.h, FSCTL_SET_REPARSE_POINT, storage.data(), static_cast<DWORD>(storage.size()), nullptr, 0,
                         &returned, nullptr) != 0;
  }
  // The handle was opened without sharing, so it must be closed before RemoveDirectoryW can remove
  // the directory.
  dir.Close();
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

bool MakeSymbolicLink(const WString& link, const WString& target, DWORD kind) {
  // Unprivileged creation (developer mode) first; systems that do not know the
  // flag refuse it as an invalid parameter.
  // Wine 8 answers TRUE without making anything, so the link is looked for.
  constexpr DWORD kAllowUnprivileged = 0x2;
  // The attributes are those of the link itself, so a link whose target does not exist counts as
  // made.
  auto made = [&] { return GetFileAttributesW(Ext(link).c_str()) != INVALID_FILE_ATTRIBUTES; };
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), kind | kAllowUnprivileged) && made()) return true;
  return CreateSymbolicLinkW(link.c_str(), target.c_str(), kind) && made();
}

// Wine can start Unix programs; it does not let us wait for them, so callers
// look for the result. False when not under Wine or the start fails.
using ToUnixName = char*(CDECL*)(LPCWSTR);
using ToDosName = WCHAR*(CDECL*)(LPCSTR);

// The exports are looked up at run time because Windows has none of them; a null result tells the
// caller that it is not under Wine.
template <typename T>
T WineExport(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

// The Unix name of a Windows path under Wine, or the empty text.
std::string UnixName(const WString& path) {
  // On Windows the lookup fails and the name stays empty. Callers such as SetUnixTimes take the
  // empty name as their sign to give up.
  auto toUnix = WineExport<ToUnixName>("wine_get_unix_file_name");
  std::string name;
  if (toUnix == nullptr) return name;
  if (char* converted = toUnix(path.c_str())) {
    name = converted;
    // Wine allocates the converted name on the process heap and leaves it to the caller to free.
    HeapFree(GetProcessHeap(), 0, converted);
  }
  return name;
}

// True means that the program was started, not that it succeeded. The DOS form of its name is what
// CreateProcessW opens, while the Unix form stays as the first word of the command line.
bool StartUnixProgram(const char* program, const std::vector<std::string>& args) {
  auto toDos = WineExport<ToDosName>("wine_get_dos_file_name");
  if (!IsWine() || toDos == nullptr) return false;
  WCHAR* dosName = toDos(program);
  if (dosName == nullptr) return false;
  const WString application = dosName;
  HeapFree(GetProcessHeap(), 0, dosName);
  // Each argument quoted by the rules that cut it back out: a double quote
  // escaped with a backslash, and the backslashes before one doubled.
  WString commandLine = Wide(program);
  for (const std::string& arg : args) {
    commandLine += L" \"";
    // Counts the backslashes directly before the current character; they matter just when a double
    // quote follows.
    size_t backslashes = 0;
    for (const WCHAR c : Wide(arg.c_str())) {
      if (c == L'\\') {
        ++backslashes;
      } else {
        // For the argument a\"b the one backslash is already written and two more are added. Three
        // backslashes and a quote are read back as one backslash and a literal quote.
        if (c == L'"') commandLine.append(backslashes + 1, L'\\');
        backslashes = 0;
      }
      commandLine += c;
    }
    commandLine.append(backslashes, L'\\');
    commandLine += L'"';
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  // Closing the handles does not end the program; it gives up the means to wait for it, hence the
  // polling in the callers.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Waits up to five seconds for the path to come into being (or to go).
bool AwaitPath(const WString& path, bool present) {
  // A thousand looks with 5 ms between them; the time of the looks themselves is not counted.
  for (int waited = 0; waited < 5000; waited += 5) {
    // A failed query counts as absence, whatever its reason.
    if ((GetFileAttributesW(Ext(path).c_str()) != INVALID_FILE_ATTRIBUTES) == present) return true;
    Sleep(5);
  }
  return false;
}

// Wine 8 makes neither a symbolic link nor a junction through the Win32 API
// (CreateSymbolicLinkW answers TRUE and makes nothing); the Unix ln does.
bool MakeUnixLink(const WString& link, const WString& target) {
  if (!IsWine()) return false;
  const bool relative = !(target.size() >= 2 && target[1] == L':') && !(!target.empty() && target[0] == L'\\');
  std::string unixTarget;
  if (relative) {
    // A relative target stays relative, because a symbolic link is resolved from the directory it
    // is in; just the separators change.
    unixTarget = detail::Narrow(target, CP_UTF8);
    std::replace(unixTarget.begin(), unixTarget.end(), '\\', '/');
  } else {
    unixTarget = UnixName(target);
  }
  const std::string unixLink = UnixName(link);
  if (unixTarget.empty() || unixLink.empty()) return false;
  // The "--" keeps a name that starts with a dash from being read as an option. As ln is not
  // waited for, the link's appearance is the sign of success.
  return StartUnixProgram("/bin/ln", {"-s", "--", unixTarget, unixLink}) && AwaitPath(link, true);
}

// Removes what the Win32 calls can. Under Wine a link to a directory is left
// alone: RemoveDirectoryW there removes the (empty) directory it points to.
bool RemoveWithWin32(const WString& given) {
  const WString path = Ext(given);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // An entry that is already gone counts as removed, whereas a missing parent directory gives
  // another error and counts as a failure.
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
  // DeleteFileW refuses a read-only file, so the attribute is taken off first.
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileW(path.c_str()) != 0;
  // This must come before the search below, which would otherwise list and delete the contents of
  // the link's target.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return !IsWine() && RemoveDirectoryW(path.c_str()) != 0;
  // The names are gathered and the search closed before anything is deleted, since an open search
  // handle holds the directory and deletions would change it under the search.
  std::vector<WString> names;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const WString name = data.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &data));
    FindClose(search);
  }
  bool ok = true;
  // The call stands left of the &&, so the remaining entries are still removed after one has
  // failed.
  for (const WString& name : names) ok = RemoveWithWin32(path + L"\\" + name) && ok;
  // The removal of the directory is tried even after a failure below it, but the result then stays
  // false.
  return RemoveDirectoryW(path.c_str()) != 0 && ok;
}

}  // namespace

// --- Text --------------------------------------------------------------------

std::string Utf8(const WString& text) { return detail::Narrow(text, CP_UTF8); }

WString Wide(const char* utf8) { return detail::Widen(utf8, CP_UTF8); }

// Uses the ANSI code page of the process, so the bytes depend on how the machine is set up.
std::string Ansi(const WString& text) { return detail::Narrow(text, CP_ACP); }

// --- Running the program -----------------------------------------------------

WString OldsweepPath() {
  WCHAR self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  if (length == 0 || length >= 32768) return WString();
  WString path(self, length);
  // Keeps the final separator. Without any separator, npos + 1 wraps to 0 and the whole text goes,
  // which leaves the bare program name.
  path.erase(path.find_last_of(L"\\/") + 1);
  return path + L"oldsweep.exe";
}

WString FaultSwitchPath() {
  WString program = OldsweepPath();
  // Inserted before the four characters of ".exe": oldsweep.exe becomes oldsweep_faults.exe. The
  // length test covers the empty path that OldsweepPath returns on failure.
  if (program.size() > 4) program.insert(program.size() - 4, L"_faults");
  return program;
}

// In the slots of the Linux build's failures: an I/O error, no space, access
// denied, the file in use (where Linux plants an interruption: Windows has
// none to retry), and gone.
std::vector<PlantedFailure> PlantedFailures() {
  const std::pair<const char*, DWORD> kinds[] = {{"ERROR_IO_DEVICE", ERROR_IO_DEVICE},
                                                 {"ERROR_DISK_FULL", ERROR_DISK_FULL},
                                                 {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED},
                                                 {"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION},
                                                 {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND}};
  std::vector<PlantedFailure> failures;
  // The code travels as decimal text: ERROR_DISK_FULL becomes "112".
  for (const auto& [name, code] : kinds) failures.push_back({name, std::to_wstring(code), false});
  return failures;
}

bool TerminalAvailable() { return false; }
// CreateProcessW takes a single command line, so RunOldsweep can append the text of
// commandLineTail exactly as given.
bool RawCommandLineAvailable() { return true; }
bool UnprivilegedRunAvailable() { return false; }

// Runs the program to its end and gathers both outputs and the exit code. What goes wrong in the
// harness itself is reported as a test failure, and the result comes back without an exit code
// from the child.
RunResult RunOldsweep(const std::vector<WString>& args, const RunOptions& options) {
  RunResult result;
  if (options.stdoutIsTerminal || options.stderrIsTerminal) {
    ADD_FAILURE() << "a console for the child needs the Linux build (check TerminalAvailable())";
    return result;
  }
  if (options.asUnprivilegedUser) {
    ADD_FAILURE() << "a run as another user needs the Linux build (check UnprivilegedRunAvailable())";
    return result;
  }
  const WString program = options.withFaultSwitch ? FaultSwitchPath() : OldsweepPath();
  WString commandLine = L"\"" + program + L"\"";
  for (const WString& arg : args) {
    // The quoting below puts plain quotes around an argument and escapes nothing, so an inner
    // quote would split it in another place.
    if (arg.find(L'"') != WString::npos) {
      ADD_FAILURE() << "an argument holds a double quote; spell it in commandLineTail";
      return result;
    }
    commandLine += L" \"" + arg + L"\"";
  }
  // Appended without a separator: the tail has to bring its own leading blank.
  commandLine += options.commandLineTail;
  std::vector<WCHAR> environment = ChildEnvironment(options);

  Handle outRead, outWrite, errRead, errWrite;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Standard input is the null device, so a read in the child meets the end at once and does not
  // wait for a console.
  Handle input(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  // When the output is read only after the exit, standard output asks for a buffer of 1 MiB. A
  // child that writes more than the pipe holds blocks until the time limit below.
  if (!OpenPipe(outRead, outWrite, options.readOutputAfterExit ? 1u << 20 : 0) || !OpenPipe(errRead, errWrite) ||
      input.h == nullptr) {
    ADD_FAILURE() << "cannot create the output pipes, error " << GetLastError();
    return result;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.h;
  startup.hStdOutput = outWrite.h;
  startup.hStdError = errWrite.h;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into its command line, so it gets a zero-terminated copy that can be
  // changed.
  std::vector<WCHAR> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back(0);
  const WCHAR* directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  // Under a heavy load Wine now and then fails to start a process with an
  // internal error (1359) that a later try does not meet: a few more tries.
  BOOL started = FALSE;
  DWORD startError = 0;
  // Up to five tries with pauses of 100, 200, 300, 400 and 500 ms after an internal error; any
  // other error ends the loop at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    started = CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), directory, &startup,
                             &process);
    // Saved right away, since the handles closed below could change the thread's last error before
    // it is reported.
    startError = GetLastError();
    if (started || startError != ERROR_INTERNAL_ERROR) break;
    Sleep(100 * (attempt + 1));
  }
  // The parent's copies of the write ends must go before the reading starts: while one is open the
  // pipe does not break, and Drain and the joins would not return.
  outWrite.Close();
  errWrite.Close();
  input.Close();
  if (!started) {
    ADD_FAILURE() << "cannot start " << Utf8(program) << ", error " << startError;
    return result;
  }
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);

  // Both pipes are read while the child runs, so that neither fills up;
  // standard output, when asked, only once the child has ended.
  const bool late = options.readOutputAfterExit;
  std::thread outReader;
  // The reader gets the address of result.out, so result is left alone until the join.
  if (!late) outReader = std::thread(Drain, outRead.h, &result.out);
  std::thread errReader(Drain, errRead.h, &result.err);
  // The late case gets the shorter limit, because a child blocked on a full pipe would not end
  // however long the wait.
  const DWORD waited = WaitForSingleObject(processHandle.h, late ? 20000 : 60000);
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(processHandle.h, 1);
    // TerminateProcess returns before the process has gone; waiting makes sure that its pipe ends
    // are closed, which the readers need to finish.
    WaitForSingleObject(processHandle.h, INFINITE);
  }
  // What the child wrote stays in the pipe after its end, so it can still be read now.
  if (late) outReader = std::thread(Drain, outRead.h, &result.out);
  outReader.join();
  errReader.join();
  // Reported after the joins, since destroying a thread that was not joined would end the whole
  // test process.
  if (waited != WAIT_OBJECT_0) {
    ADD_FAILURE() << (late ? "oldsweep did not end within twenty seconds while its output was not read"
                           : "oldsweep did not end within a minute and was terminated");
    return result;
  }
  DWORD code = 0;
  GetExitCodeProcess(processHandle.h, &code);
  // A child that dies of an exception shows as a negative number: 0xC0000005 becomes -1073741819.
  result.exitCode = static_cast<int>(code);
  return result;
}

// --- The system --------------------------------------------------------------

bool IsWine() {
  // The library ntdll is loaded in every Windows process; Wine's own carries this extra export.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whole days since 1 January 1601 on the local clock, so the number changes at local midnight and
// not at midnight UTC.
int64_t LocalDayNumber() {
  FILETIME now, local;
  GetSystemTimeAsFileTime(&now);
  FileTimeToLocalFileTime(&now, &local);
  return Ticks(local) / kTicksPerDay;
}

int LocalUtcOffsetMinutes() {
  FILETIME now, local;
  GetSystemTimeAsFileTime(&now);
  FileTimeToLocalFileTime(&now, &local);
  // Positive east of Greenwich: two hours ahead of UTC gives 120.
  return static_cast<int>((Ticks(local) - Ticks(now)) / (60 * kTicksPerSecond));
}

// --- Time stamps ---------------------------------------------------------------

int64_t StampNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return Ticks(now);
}

// The conversion uses the rules of the current time zone for the given date, daylight saving
// included. A date that the system refuses, such as 30 February, gives 0.
int64_t StampLocal(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(year);
  local.wMonth = static_cast<WORD>(month);
  local.wDay = static_cast<WORD>(day);
  local.wHour = static_cast<WORD>(hour);
  local.wMinute = static_cast<WORD>(minute);
  local.wSecond = static_cast<WORD>(second);
  SYSTEMTIME utc;
  FILETIME stamp;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &stamp)) return 0;
  return Ticks(stamp);
}

int64_t StampDaysAgo(int n) {
  // The calendar day n days back, found on the local clock.
  FILETIME now, local;
  GetSystemTimeAsFileTime(&now);
  FileTimeToLocalFileTime(&now, &local);
  // Subtracts from the day number and not from the time, so an hour gained or lost by a clock
  // change does not shift the date.
  const int64_t day = Ticks(local) / kTicksPerDay - n;
  // This local midnight is read as if it were UTC, just to split the day number into year, month
  // and day.
  const FILETIME midnight = FileTime(day * kTicksPerDay);
  SYSTEMTIME date;
  if (!FileTimeToSystemTime(&midnight, &date)) return 0;
  // Noon lies far from the usual hours of clock changes. With n = 0 the stamp is later than now
  // when the test runs in the morning.
  return StampLocal(date.wYear, date.wMonth, date.wDay, 12, 0, 0);
}

// A time that is not given is passed as null, which leaves that stamp as it is.
bool SetFileTimes(const WString& path, std::optional<int64_t> creation, std::optional<int64_t> access,
                  std::optional<int64_t> write) {
  // Asking for the right to write attributes alone also works on a read-only file. The flags let
  // directories be opened, and make a link take the stamp itself instead of its target.
  Handle file(CreateFileW(Ext(path).c_str(), FILE_WRITE_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.h == nullptr) return false;
  const FILETIME c = FileTime(creation.value_or(0));
  const FILETIME a = FileTime(access.value_or(0));
  const FILETIME w = FileTime(write.value_or(0));
  return SetFileTime(file.h, creation ? &c : nullptr, access ? &a : nullptr, write ? &w : nullptr) != 0;
}

std::optional<FileTimes> GetFileTimes(const WString& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Ext(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return FileTimes{Ticks(data.ftCreationTime), Ticks(data.ftLastAccessTime), Ticks(data.ftLastWriteTime)};
}

// --- Files and directories ---------------------------------------------------

bool MakeDir(const WString& given) {
  // Each directory on the way, from the first separator after the root on;
  // creating a drive root or an existing directory fails harmlessly.
  const WString path = Ext(given);
  for (size_t cut = path.find(L'\\', 4);; cut = path.find(L'\\', cut + 1)) {
    const WString prefix = path.substr(0, cut);
    CreateDirectoryW(prefix.c_str(), nullptr);
    // Tested after the creation, since the round without a further separator is the one that makes
    // the final directory.
    if (cut == WString::npos) break;
  }
  // The outcome is judged by what is there now, so a directory that existed before counts as
  // success; a link in its place does not.
  return IsDirectory(given);
}

// Needs a time that differs from the present one: an unchanged stamp looks like a program that has
// not finished, and the result is false after the wait.
bool SetUnixTimes(const WString& path, int64_t seconds) {
  const std::string unixPath = UnixName(path);
  if (unixPath.empty()) return false;
  // The Unix program is not waited for: its end shows as a change of the
  // entry's last write.
  WIN32_FILE_ATTRIBUTE_DATA before{};
  // Taken before the start, or a quick change would go unnoticed.
  if (!GetFileAttributesExW(Ext(path).c_str(), GetFileExInfoStandard, &before)) return false;
  // The "@" makes touch read the number as seconds since 1970, and -h stamps a link itself.
  if (!StartUnixProgram("/usr/bin/touch", {"-h", "-d", "@" + std::to_string(seconds), "--", unixPath})) return false;
  for (int waited = 0; waited < 5000; waited += 5) {
    WIN32_FILE_ATTRIBUTE_DATA now{};
    if (GetFileAttributesExW(Ext(path).c_str(), GetFileExInfoStandard, &now) &&
        (now.ftLastWriteTime.dwLowDateTime != before.ftLastWriteTime.dwLowDateTime ||
         now.ftLastWriteTime.dwHighDateTime != before.ftLastWriteTime.dwHighDateTime))
      return true;
    Sleep(5);
  }
  return false;
}

// Written whole: holes are a matter of the Linux layer's copy.
bool WriteSparseFile(const WString& path, const std::string& content) { return WriteFile(path, content); }

// Replaces the contents of an existing file. A failure partway leaves what was written so far.
bool WriteFile(const WString& path, const std::string& content) {
  Handle file(CreateFileW(Ext(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.h == nullptr) return false;
  size_t done = 0;
  while (done < content.size()) {
    // Pieces of at most 1 MiB keep the size within a DWORD: 2.5 MiB goes out as 1, 1 and 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
    DWORD wrote = 0;
    // The leading :: is needed because the function of the same name in this namespace hides the
    // Win32 one. Zero bytes written counts as a failure, or the loop would not advance.
    if (!::WriteFile(file.h, content.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

std::optional<std::string> ReadFileBytes(const WString& path) {
  // Shares everything, so a file that another handle holds open for writing or deletion can be
  // read, provided that handle shares reading.
  Handle file(CreateFileW(Ext(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.h == nullptr) return std::nullopt;
  std::string content;
  char buffer[65536];
  DWORD got = 0;
  for (;;) {
    if (!ReadFile(file.h, buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    // A successful read of zero bytes is the end of the file; an empty file thus gives an empty
    // text, not nullopt.
    if (got == 0) return content;
    content.append(buffer, got);
  }
}

// Looks at a link itself, so one with a missing target exists. A query that fails for another
// reason, such as denied access, also gives false.
bool Exists(const WString& path) { return GetFileAttributesW(Ext(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const WString& path) {
  const DWORD attributes = GetFileAttributesW(Ext(path).c_str());
  // Links to directories carry the directory bit as well and are ruled out by the reparse bit.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

DWORD Attributes(const WString& path) { return GetFileAttributesW(Ext(path).c_str()); }

std::vector<WString> ListTree(const WString& root) {
  std::vector<WString> entries;
  ListInto(root, WString(), entries);
  // The order of a directory search depends on the file system; sorting gives the tests a fixed
  // one.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Without flags the call fails if the new name is taken, and it does not copy a file to another
// volume.
bool Rename(const WString& from, const WString& to) { return MoveFileExW(Ext(from).c_str(), Ext(to).c_str(), 0) != 0; }

bool RenameExactly(const WString& from, const WString& to) {
  // The directory's Unix name with the new name after it: Wine's own
  // translation of the whole path would find the name of other letter case.
  const size_t slash = to.find_last_of(L"\\/");
  if (slash == WString::npos) return false;
  const std::string unixFrom = UnixName(from), unixDir = UnixName(to.substr(0, slash));
  if (!IsWine() || unixFrom.empty() || unixDir.empty()) return false;
  const std::string unixTo = unixDir + "/" + detail::Narrow(to.substr(slash + 1), CP_UTF8);
  // With -n an existing target is left alone, and with -T it is taken as the name itself, not as a
  // directory to move into. The old name's disappearance is the sign of completion.
  return StartUnixProgram("/bin/mv", {"-n", "-T", "--", unixFrom, unixTo}) && AwaitPath(from, false);
}

// Appends from the Linux side, where the sharing modes of open Win32 handles do not apply. The
// bytes must not be empty, since the growth of the file is what shows that the shell is done.
bool AppendBypassingSharing(const WString& path, const std::string& bytes) {
  const std::string unixPath = UnixName(path);
  WIN32_FILE_ATTRIBUTE_DATA before;
  if (!IsWine() || unixPath.empty() || !GetFileAttributesExW(Ext(path).c_str(), GetFileExInfoStandard, &before)) {
    return false;
  }
  // The text and the path are arguments $1 and $2 ("append" fills $0), so the shell does not
  // interpret characters in them.
  if (!StartUnixProgram("/bin/sh", {"-c", "printf %s \"$1\" >>\"$2\"", "append", bytes, unixPath})) return false;
  for (int waited = 0; waited < 5000; waited += 1) {
    WIN32_FILE_ATTRIBUTE_DATA now;
    if (GetFileAttributesExW(Ext(path).c_str(), GetFileExInfoStandard, &now) &&
        (now.nFileSizeLow != before.nFileSizeLow || now.nFileSizeHigh != before.nFileSizeHigh)) {
      return true;
    }
    Sleep(1);
  }
  return false;
}

bool KillProcess(long pid) {
  // SYNCHRONIZE is asked for as well, since the wait below needs it.
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool ended = TerminateProcess(process, 1) != 0;
  // Termination is only requested by the call above; the wait lets callers count on the process
  // being gone, up to ten seconds.
  if (ended) WaitForSingleObject(process, 10000);
  CloseHandle(process);
  return ended;
}

long WindowsProcessId() { return static_cast<long>(GetCurrentProcessId()); }

// Process IDs are reused, so the creation time is what tells this process from a later one with
// the same ID.
uint64_t WindowsProcessCreation() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

long UnusedWindowsProcessId() {
  // Process IDs are multiples of 4; one that cannot be opened for want of a
  // process (not of access) is no process's.
  for (DWORD pid = 0xFFFC; pid > 0x1000; pid -= 4) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // OpenProcess answers a missing process with an invalid parameter, while a protected one gives
    // access denied and is passed over. The candidates run from 65532 down to 4100, and the answer
    // holds just for this moment.
    if (process == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) return static_cast<long>(pid);
    if (process != nullptr) CloseHandle(process);
  }
  return 0;
}

bool SetReadOnly(const WString& path, bool on) { return ChangeAttribute(path, FILE_ATTRIBUTE_READONLY, on); }
bool SetHidden(const WString& path, bool on) { return ChangeAttribute(path, FILE_ATTRIBUTE_HIDDEN, on); }
bool SetSystem(const WString& path, bool on) { return ChangeAttribute(path, FILE_ATTRIBUTE_SYSTEM, on); }

bool MakeDirLink(const WString& link, const WString& target) {
  // A symbolic link may need a privilege that a junction does not, so the junction comes second;
  // the Unix ln is the last resort under Wine.
  return MakeSymbolicLink(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY) || MakeJunction(link, target) ||
         MakeUnixLink(link, target);
}

bool MakeFileLink(const WString& link, const WString& target) {
  // No junction is tried here, since junctions lead to directories alone.
  return MakeSymbolicLink(link, target, 0) || MakeUnixLink(link, target);
}

namespace {

// NtCreateFile of a name relative to an open directory: what reaches a
// directory at any depth, where Wine refuses a whole path past the Linux limit.
struct RelativeName {
  // Both lengths count bytes, not characters, and the text needs no terminator.
  USHORT length;
  USHORT maximumLength;
  PWSTR buffer;
};
struct RelativeObject {
  // The structure's own size. The name is looked up from root, so the full path is not spelled out
  // in the call.
  ULONG length;
  HANDLE root;
  RelativeName* name;
  ULONG attributes;
  PVOID securityDescriptor;
  PVOID securityQualityOfService;
};
struct RelativeStatus {
  LONG_PTR status;
  ULONG_PTR information;
};
using NtCreateFileCall = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, RelativeObject*, RelativeStatus*, LARGE_INTEGER*, ULONG,
                                      ULONG, ULONG, ULONG, PVOID, ULONG);

// Opens or creates one name directly below dir; the caller owns the handle, which is null on
// failure. The entry point is looked up once and kept.
HANDLE CreateRelative(HANDLE dir, const WString& name, ACCESS_MASK access, ULONG disposition, ULONG options) {
  static const auto create = reinterpret_cast<NtCreateFileCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
  if (create == nullptr) return nullptr;
  // A copy, because the structure takes a pointer to text that is not const.
  WString text = name;
  // The length is in bytes: a name of three characters gives 6.
  RelativeName unicode{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                       static_cast<USHORT>(text.size() * sizeof(WCHAR)), text.data()};
  RelativeObject object{sizeof(RelativeObject), dir, &unicode, 0x40 /* OBJ_CASE_INSENSITIVE */, nullptr, nullptr};
  RelativeStatus io{};
  HANDLE handle = nullptr;
  // Makes the handle synchronous, so a later WriteFile or SetFileTime is complete when it returns.
  // The option requires the SYNCHRONIZE right, which is added to the access below.
  constexpr ULONG kSynchronous = 0x20;  // FILE_SYNCHRONOUS_IO_NONALERT
  const LONG status =
      create(&handle, access | SYNCHRONIZE, &object, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition, options | kSynchronous, nullptr, 0);
  // NTSTATUS values below zero are warnings and errors; the rest count as success.
  return status >= 0 ? handle : nullptr;
}

}  // namespace

// Builds a chain of directories of the same name with one file at its end, and returns the file's
// path relative to root, or the empty text on failure. With name d, two levels and file f it is
// d/d/f; with no levels the file lies in root.
WString MakeChain(const WString& root, const WString& name, int levels, const WString& file, int64_t write) {
  constexpr ULONG kOpenIf = 3, kOverwriteIf = 5;           // FILE_OPEN_IF, FILE_OVERWRITE_IF
  constexpr ULONG kDirectory = 0x1, kNonDirectory = 0x40;  // FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE
  HANDLE dir = CreateFileW(Ext(root).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return WString();
  WString rel;
  for (int level = 0; level < levels && dir != nullptr; ++level) {
    // Opens the directory if it exists and makes it otherwise, so a chain can be run through
    // again.
    HANDLE child = CreateRelative(dir, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, kOpenIf, kDirectory);
    // The child's handle does not need the parent's, so at most two directories are open at a
    // time. A null child ends the loop.
    CloseHandle(dir);
    dir = child;
    rel += name + L"/";
  }
  if (dir == nullptr) return WString();
  HANDLE out = CreateRelative(dir, file, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, kOverwriteIf, kNonDirectory);
  CloseHandle(dir);
  if (out == nullptr) return WString();
  DWORD wrote = 0;
  const FILETIME stamp = FileTime(write);
  // The byte is written before the stamp is set, since the write itself would move the last-write
  // time.
  const bool ok = ::WriteFile(out, "x", 1, &wrote, nullptr) && wrote == 1 && SetFileTime(out, nullptr, nullptr, &stamp);
  CloseHandle(out);
  return ok ? rel + file : WString();
}

bool SetPermissionBits(const WString&, unsigned) { return false; }

int PermissionBits(const WString&) { return -1; }

// Under Wine the loop is a Unix shell: Wine can make no link itself, and
// renaming a link from inside Wine would move the directory it points to.
// On Windows a thread makes a directory link (or junction) each round.
struct SwapLoop::State {
  WString scratch;
  WString dir;
  // Where the real directory waits while the link stands in its place.
  WString aside;
  WString target;
  // The shell loop ends when this file exists, and leaves its count of rounds in doneFile.
  WString stopFile;
  WString doneFile;
  // Set by Stop and read by the thread before each round.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread thread;
  // Decides how Stop talks to the loop: through the two files, or through the flag and a join.
  bool shell = false;
};

// On an early return started_ is not set, and Stop then answers -1.
SwapLoop::SwapLoop(const WString& dir, const WString& linkTarget, int rounds) {
  const WString scratch = detail::NewTempDir(WString());
  if (scratch.empty()) return;
  state_ = new State;
  State* s = state_;
  s->scratch = scratch;
  s->dir = dir;
  s->aside = scratch + L"\\aside";
  s->target = linkTarget;
  s->stopFile = scratch + L"\\stop";
  s->doneFile = scratch + L"\\done";
  if (IsWine()) {
    const std::string d = UnixName(dir), a = UnixName(s->aside), t = UnixName(linkTarget);
    const std::string stop = UnixName(s->stopFile), done = UnixName(s->doneFile);
    if (d.empty() || t.empty() || stop.empty() || done.empty()) return;
    // Each round moves the directory aside, puts the link in its place for 10 ms and moves the
    // directory back. After the loop, leftovers of a broken round are put right. The count is
    // written to a temporary name and then renamed, so a reader of the done file finds it
    // complete.
    const std::string script =
        "i=0; while [ $i -lt " + std::to_string(rounds) +
        " ] && [ ! -e \"$4\" ]; do "
        "mv -T -- \"$1\" \"$2\" || break; "
        "if ln -s -- \"$3\" \"$1\"; then sleep 0.01; rm -f -- \"$1\"; else mv -T -- \"$2\" \"$1\"; break; fi; "
        "mv -T -- \"$2\" \"$1\" || break; i=$((i+1)); done; "
        "[ -L \"$1\" ] && rm -f -- \"$1\"; "
        "[ -d \"$2\" ] && [ ! -e \"$1\" ] && mv -T -- \"$2\" \"$1\"; "
        "echo $i > \"$5.tmp\" && mv -- \"$5.tmp\" \"$5\"";
    s->shell = true;
    // The arguments become $1 to $5 in this order: directory, aside, target, stop and done; "swap"
    // fills $0.
    started_ = StartUnixProgram("/bin/sh", {"-c", script, "swap", d, a, t, stop, done});
    return;
  }
  // The thread holds the bare state pointer, so the state must outlive it; the destructor calls
  // Stop, which joins, before deleting.
  s->thread = std::thread([s, rounds] {
    for (int i = 0; i < rounds && !s->stop.load(); ++i) {
      if (!MoveFileExW(Ext(s->dir).c_str(), Ext(s->aside).c_str(), 0)) break;
      const bool linked = MakeDirLink(s->dir, s->target);
      if (linked) Sleep(1);
      if (linked) RemoveDirectoryW(Ext(s->dir).c_str());  // the link itself, on Windows
      // The move back stands first, so the directory returns to its name even when no link could
      // be made; only then does the loop end.
      if (!MoveFileExW(Ext(s->aside).c_str(), Ext(s->dir).c_str(), 0) || !linked) break;
      // Stored after the directory is back, so the number counts complete rounds.
      s->rounds.store(i + 1);
    }
  });
  started_ = true;
}

// Returns the number of complete rounds. A repeated call gives the stored number again and does
// not join twice; -1 means that the loop did not start or did not answer.
int SwapLoop::Stop() {
  if (state_ == nullptr || !started_) return -1;
  if (stopped_) return rounds_;
  stopped_ = true;
  if (!state_->shell) {
    state_->stop.store(true);
    state_->thread.join();
    rounds_ = state_->rounds.load();
    return rounds_;
  }
  WriteFile(state_->stopFile, "stop");
  // The shell notices the stop file between rounds, so its answer is awaited for up to ten
  // seconds.
  for (int waited = 0; waited < 10000; waited += 10) {
    if (std::optional<std::string> done = ReadFileBytes(state_->doneFile)) {
      rounds_ = std::atoi(done->c_str());
      return rounds_;
    }
    Sleep(10);
  }
  return -1;
}

SwapLoop::~SwapLoop() {
  if (state_ == nullptr) return;
  // Must come first: the thread still uses the state, and the shell loop still uses the scratch
  // directory.
  Stop();
  RemoveTree(state_->scratch);
  delete state_;
}

bool MakeDataReparsePoint(const WString& dir) {
  if (IsWine()) return false;
  Handle handle(CreateFileW(Ext(dir).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.h == nullptr) return false;
  // A tag of a third party (bit 31 clear, so its data carries a GUID), no name surrogate.
  constexpr DWORD kTag = 0x00003A21;
  const char payload[] = "oldsweep placeholder";
  // The header with its GUID takes 24 bytes and the payload 21 with its terminator, 45 in total.
  std::vector<char> storage(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + sizeof payload, 0);
  auto* buffer = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(storage.data());
  buffer->ReparseTag = kTag;
  // Counts the payload alone, without tag, lengths or GUID.
  buffer->ReparseDataLength = sizeof payload;
  buffer->ReparseGuid = GUID{0x6f6c6473, 0x7765, 0x6570, {0x70, 0x6c, 0x61, 0x63, 0x65, 0x68, 0x6f, 0x6c}};
  memcpy(buffer->GenericReparseBuffer.DataBuffer, payload, sizeof payload);
  DWORD returned = 0;
  return DeviceIoControl(handle.h, FSCTL_SET_REPARSE_POINT, storage.data(), static_cast<DWORD>(storage.size()), nullptr,
                         0, &returned, nullptr) != 0;
}

bool MakeSpecialFile(const WString&, SpecialFile) { return false; }

namespace {

// Under Wine a Linux flag of the file is changed by chattr from the Linux
// side; a marker file made after it says when it is done.
bool ChangeLinuxFlags(const WString& path, const char* change) {
  if (!IsWine()) return false;
  const std::string unixPath = UnixName(path);
  const WString scratch = detail::NewTempDir(WString());
  if (unixPath.empty() || scratch.empty()) return false;
  const WString marker = scratch + L"\\done";
  // The marker is made only if chattr succeeds, so a refusal shows as a marker that does not come,
  // and costs the full wait of AwaitPath.
  const bool done = StartUnixProgram("/bin/sh", {"-c", "chattr \"$1\" -- \"$2\" && : >\"$3\"", "flags", change,
                                                 unixPath, UnixName(scratch) + "/done"}) &&
                    AwaitPath(marker, true);
  // The scratch directory is cleared whatever the outcome; the marker goes first, since
  // RemoveDirectoryW needs an empty directory.
  DeleteFileW(Ext(marker).c_str());
  RemoveDirectoryW(Ext(scratch).c_str());
  return done;
}

}  // namespace

bool MakeImmutable(const WString&) { return false; }
bool ClearImmutable(const WString&) { return false; }

bool SetLinuxFlag(const WString& path, LinuxFlag flag, bool on) {
  // Switching off clears both flags, whichever one was named.
  return ChangeLinuxFlags(path, !on ? "-ia" : flag == LinuxFlag::kImmutable ? "+i" : "+a");
}

void OpenFileHold::Release() {
  if (handle_ != nullptr) CloseHandle(handle_);
  // Clearing the handle lets Release be called again without closing it twice.
  handle_ = nullptr;
}

// Others may read and write meanwhile, but without delete sharing they can neither delete nor
// rename the entry. The backup flag makes it work for directories too.
OpenFileHold HoldOpenNoDeleteShare(const WString& path) {
  HANDLE file = CreateFileW(Ext(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return OpenFileHold(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

// With nothing shared, another open that asks to read, write or delete fails with a sharing
// violation while this is held.
OpenFileHold HoldOpenSharingNothing(const WString& path) {
  HANDLE file =
      CreateFileW(Ext(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return OpenFileHold(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

// Shares everything, so it gets in the way just of those who refuse to share with a writer. It has
// no backup flag and therefore does not open directories.
OpenFileHold HoldOpenForWriting(const WString& path) {
  HANDLE file = CreateFileW(Ext(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  return OpenFileHold(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

// --- Temporary trees ---------------------------------------------------------

namespace detail {
// Makes a new directory below parent, or below the system's temporary directory if that is empty.
// Returns the empty text on failure.
WString NewTempDir(const WString& parent) {
  WString base = parent;
  if (base.empty()) {
    WCHAR temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) return WString();
    base.assign(temp, length);
  }
  base = Absolute(base);
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process ID separates parallel test programs, the counter separates calls within one, and
    // the clock guards against remains of an earlier process with the same ID.
    const WString name = base + L"\\oldsweep-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                         std::to_wstring(counter++) + L"-" + std::to_wstring(GetTickCount64() % 100000);
    if (CreateDirectoryW(Ext(name).c_str(), nullptr)) return name;
    // A taken name is worth another try with the next counter value; another error, such as a
    // missing parent, would just come again.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return WString();
  }
  return WString();
}
}  // namespace detail

MappedDrive::MappedDrive(const WString& dir) : dir_(Absolute(dir)) {
  while (dir_.size() > 3 && (dir_.back() == L'\\' || dir_.back() == L'/')) dir_.pop_back();
  // The marker shows that a new drive letter really leads to this directory; a successful call
  // alone does not prove it.
  const WString marker =
      L"drive-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) + L".mark";
  if (!WriteFile(dir_ + L"\\" + marker)) return;
  // Under Wine the drives are the links in the folder that holds "c:".
  std::string dosdevices;
  if (IsWine()) {
    dosdevices = UnixName(L"C:\\");
    if (dosdevices.size() < 3 || dosdevices.compare(dosdevices.size() - 3, 3, "c:/") != 0) dosdevices.clear();
    // Cuts "c:/" off, which leaves the folder with its final slash, ready for another drive's
    // name.
    if (!dosdevices.empty()) dosdevices.resize(dosdevices.size() - 3);
  }
  const std::string target = IsWine() ? UnixName(dir_) : std::string();
  const DWORD used = GetLogicalDrives();
  for (WCHAR letter = L'Y'; letter >= L'M' && root_.empty(); --letter) {
    // Bit 0 stands for A, so Y is bit 24. The letters are tried from Y down to M.
    if (used & (1u << (letter - L'A'))) continue;
    const WString drive = WString(1, letter) + L":";
    if (IsWine()) {
      if (dosdevices.empty() || target.empty()) break;
      const std::string link = dosdevices + static_cast<char>(letter - L'A' + 'a') + ":";
      // ln refuses a name that is taken: another process's drive stays its own.
      if (!StartUnixProgram("/bin/ln", {"-s", "--", target, link})) break;
      // If the name was taken the marker does not show, and after the wait the next letter is
      // tried.
      if (AwaitPath(drive + L"\\" + marker, true)) {
        link_ = link;
        root_ = drive + L"\\";
      }
    } else if (DefineDosDeviceW(0, drive.c_str(), dir_.c_str())) {
      if (GetFileAttributesW((drive + L"\\" + marker).c_str()) != INVALID_FILE_ATTRIBUTES) {
        root_ = drive + L"\\";
      } else {
        // The definition is withdrawn by exact match, so one that something else made for the same
        // letter stays.
        DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive.c_str(), dir_.c_str());
      }
    }
  }
  DeleteFileW(Ext(dir_ + L"\\" + marker).c_str());
}

MappedDrive::~MappedDrive() {
  // An empty root means that no drive was mapped, so there is nothing to undo.
  if (root_.empty()) return;
  if (!link_.empty()) {
    // Waits until the drive has gone, so the letter is not still in use when the destructor
    // returns.
    if (StartUnixProgram("/bin/rm", {"-f", "--", link_})) AwaitPath(root_, false);
  } else {
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, root_.substr(0, 2).c_str(), dir_.c_str());
  }
}

WString OtherFileSystemTempParent() { return WString(); }

bool RemoveTree(const WString& path) {
  if (RemoveWithWin32(path)) return true;
  // Under Wine, what is left (links, and links whose target is gone, which no
  // Win32 call sees) goes with the Unix rm, which never follows a link.
  const std::string unixPath = UnixName(path);
  // The length test keeps rm -rf away from an empty name and from "/". When there is nothing more
  // to do, the result is whether the path is gone.
  if (!IsWine() || unixPath.size() < 2 || !Exists(path)) return !Exists(path);
  return StartUnixProgram("/bin/rm", {"-rf", "--", unixPath}) && AwaitPath(path, false);
}

}  // namespace host
