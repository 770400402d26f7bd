// terminal.exe as a program of today's Windows, under Wine: its manifest
// and version resource read back from the executable, large-address
// awareness in its PE header, Common Controls 6 in a process that carries
// the same manifest (this one), and the terminal's window, made in this
// process by the real Win32 backend, scaled again as the system tells it
// that the window moved to a monitor of 96, 120, 144 or 192 DPI
// (WM_DPICHANGED): every control at its stored place times the form's
// scale there, inside the client area, with fonts at that DPI, and with
// text that fits; the lamps' pictures drawn at the scaled size; the
// window at the suggested place and of the size it told the system
// before (WM_GETDPISCALEDSIZE).
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>
#include <shlwapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui_layout.h"
#include "main_form.h"
#include "memory_registry.h"
#include "win32_backend.h"
#include "win32_views.h"

using namespace zyvarn;

namespace {

// The terminal's executable, as Wine names a Unix path.
std::string TerminalExe() {
  std::string path = ZV_TERMINAL_EXE;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  return path;
}

std::string Resource(HMODULE module, LPCSTR name, LPCSTR type) {
  HRSRC res = FindResourceA(module, name, type);
  if (!res) return {};
  HGLOBAL data = LoadResource(module, res);
  const char* bytes = data ? static_cast<const char*>(LockResource(data)) : nullptr;
  return bytes ? std::string(bytes, SizeofResource(module, res)) : std::string();
}

std::string VersionString(const std::vector<char>& info, const char* name) {
  void* value = nullptr;
  UINT size = 0;
  const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueA(info.data(), key.c_str(), &value, &size) || size == 0) return {};
  return std::string(static_cast<const char*>(value));
}

TEST(TerminalExe, ManifestIsResourceOne) {
  HMODULE exe = LoadLibraryExA(TerminalExe().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << TerminalExe() << ": " << GetLastError();
  const std::string manifest = Resource(exe, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  FreeLibrary(exe);
  ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST resource 1";
  const struct {
    const char* text;
    const char* what;
  } expected[] = {
      {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", "Common Controls 6"},
      {"publicKeyToken=\"6595b64144ccf1df\"", "the controls' key"},
      {"<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
       "PerMonitorV2, PerMonitor</dpiAwareness>",
       "per-monitor DPI awareness, v2 first"},
      {"<dpiAware "
       "xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>",
       "the older DPI awareness"},
      {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "Windows 7"},
      {"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "Windows 8"},
      {"{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "Windows 8.1"},
      {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "Windows 10 and 11"},
      {"level=\"asInvoker\"", "asInvoker"},
      {"version=\"" ZV_VERSION ".0\"", "the program's version"},
  };
  for (const auto& e : expected)
    EXPECT_NE(manifest.find(e.text), std::string::npos) << e.what << ": " << e.text;
  // The system's ANSI code page stays the program's.
  EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos);
}

TEST(TerminalExe, VersionResourceHasTheProjectVersion) {
  const std::string exe = TerminalExe();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(exe.c_str(), &handle);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(exe.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(ZV_VERSION_MAJOR << 16 | ZV_VERSION_MINOR));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(ZV_VERSION_PATCH << 16));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(VersionString(info, "ProductName"), "Zyvarn Terminal");
  EXPECT_EQ(VersionString(info, "FileDescription"), "Zyvarn Terminal");
  EXPECT_EQ(VersionString(info, "FileVersion"), ZV_VERSION);
  EXPECT_EQ(VersionString(info, "ProductVersion"), ZV_VERSION);
  EXPECT_EQ(VersionString(info, "OriginalFilename"), "terminal.exe");
}

TEST(TerminalExe, IsLargeAddressAware) {
  HANDLE f = CreateFileA(TerminalExe().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::vector<char> head(4096);
  DWORD got = 0;
  ReadFile(f, head.data(), static_cast<DWORD>(head.size()), &got, nullptr);
  CloseHandle(f);
  ASSERT_GE(got, sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  ASSERT_LT(static_cast<DWORD>(dos->e_lfanew) + 24, got);
  DWORD signature = 0;
  std::memcpy(&signature, head.data() + dos->e_lfanew, 4);
  ASSERT_EQ(signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
  IMAGE_FILE_HEADER file{};
  std::memcpy(&file, head.data() + dos->e_lfanew + 4, sizeof file);
  EXPECT_TRUE(file.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE)
      << "characteristics 0x" << std::hex << file.Characteristics;
  EXPECT_TRUE(file.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE);
}

bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version"); }

// The version of the assembly the process's activation context takes
// comctl32.dll from ("" when it takes the system's own).
std::wstring ComctlAssemblyVersion() {
  ACTCTX_SECTION_KEYED_DATA data{};
  data.cbSize = sizeof data;
  if (!FindActCtxSectionStringW(FIND_ACTCTX_SECTION_KEY_RETURN_HACTCTX, nullptr,
                                ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, L"comctl32.dll", &data))
    return L"";
  DWORD index = data.ulAssemblyRosterIndex;
  SIZE_T needed = 0;
  QueryActCtxW(0, data.hActCtx, &index, AssemblyDetailedInformationInActivationContext, nullptr, 0,
               &needed);
  std::vector<char> buf(needed ? needed : 1);
  std::wstring version;
  if (needed &&
      QueryActCtxW(0, data.hActCtx, &index, AssemblyDetailedInformationInActivationContext,
                   buf.data(), buf.size(), &needed)) {
    const auto* info =
        reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buf.data());
    // name,type="win32",version="6.0.…",…
    const std::wstring identity =
        info->lpAssemblyEncodedAssemblyIdentity ? info->lpAssemblyEncodedAssemblyIdentity : L"";
    const auto at = identity.find(L"version=\"");
    if (identity.find(L"Microsoft.Windows.Common-Controls") != std::wstring::npos &&
        at != std::wstring::npos)
      version = identity.substr(at + 9, identity.find(L'"', at + 9) - at - 9);
  }
  ReleaseActCtx(data.hActCtx);
  return version;
}

// This test program carries terminal.exe's manifest: the process runs with
// Common Controls 6, and is DPI aware.
TEST(TerminalManifest, ProcessRunsWithCommonControls6) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  ASSERT_TRUE(InitCommonControlsEx(&controls));
  const std::wstring assembly = ComctlAssemblyVersion();
  EXPECT_EQ(assembly.substr(0, 2), L"6.") << "comctl32.dll from assembly version \""
                                          << std::string(assembly.begin(), assembly.end()) << "\"";
  HMODULE comctl = GetModuleHandleA("comctl32.dll");
  ASSERT_NE(comctl, nullptr);
  auto getVersion = reinterpret_cast<DLLGETVERSIONPROC>(
      reinterpret_cast<void (*)()>(GetProcAddress(comctl, "DllGetVersion")));
  ASSERT_NE(getVersion, nullptr);
  DLLVERSIONINFO version{};
  version.cbSize = sizeof version;
  ASSERT_EQ(getVersion(&version), S_OK);
  std::printf("comctl32 says %lu.%lu; its assembly is %ls\n", version.dwMajorVersion,
              version.dwMinorVersion, assembly.c_str());
  // Wine's comctl32 answers 5.81 in both of its builds (the system's and
  // the assembly's): there the assembly above and the button below tell.
  if (!UnderWine()) {
    EXPECT_EQ(version.dwMajorVersion, 6u);
  }
  // The standard controls are the ones of that version: its button knows
  // BCM_GETIDEALSIZE.
  HWND button = CreateWindowA("BUTTON", "Set RTS", WS_POPUP | BS_PUSHBUTTON, 0, 0, 10, 10, nullptr,
                              nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(button, nullptr);
  SIZE ideal{};
  EXPECT_TRUE(SendMessageA(button, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&ideal)));
  EXPECT_GT(ideal.cx, 0);
  DestroyWindow(button);

  using Awareness = HANDLE(WINAPI*)();
  using FromContext = int(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleA("user32.dll");
  auto context = reinterpret_cast<Awareness>(
      reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
  auto awareness = reinterpret_cast<FromContext>(
      reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
  if (context && awareness) {
    // DPI_AWARENESS_PER_MONITOR_AWARE
    EXPECT_EQ(awareness(context()), 2);
  } else {
    EXPECT_TRUE(IsProcessDPIAware());
  }
}

// --- The window at four DPIs ----------------------------------------------------------

// The window rectangle for a client rectangle with the frame metrics of
// `dpi`, where the system has them.
void AdjustForDpi(RECT& r, HWND window, int dpi) {
  using Adjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  auto adjust = reinterpret_cast<Adjust>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("user32.dll"), "AdjustWindowRectExForDpi")));
  const auto style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_EXSTYLE));
  if (!adjust || !adjust(&r, style, FALSE, exStyle, static_cast<UINT>(dpi)))
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
}

class TerminalDpiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    SetViewBackend(&backend);
    registry.values = {MemoryRegistry::Text("COM7")};
    TMainFormServices services;
    services.Registry = &registry;
    form = std::make_unique<TMainForm>(nullptr, services);
    form->Show();
    window = backend.WindowOf(form.get());
    ASSERT_NE(window, nullptr);
    stored = ReadStoredForm(Resource(GetModuleHandleA(nullptr), "TMAINFORM", RT_RCDATA));
    ASSERT_GT(stored.size(), 20u);
  }
  void TearDown() override {
    form.reset();
    SetViewBackend(nullptr);
    Application->ProcessMessages();
  }

  // The system says the window is now on a monitor of `dpi`, suggesting a
  // place; gives the size the window told it beforehand.
  SIZE MoveToDpi(int dpi, const RECT& suggested) {
    SIZE told{};
    EXPECT_TRUE(SendMessageA(window, 0x02E4 /* WM_GETDPISCALEDSIZE */, dpi,
                             reinterpret_cast<LPARAM>(&told)));
    SendMessageA(window, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&suggested));
    Application->ProcessMessages();
    return told;
  }

  MemoryRegistry registry;
  TWin32Backend backend;
  std::unique_ptr<TMainForm> form;
  HWND window = nullptr;
  std::vector<StoredControl> stored;
};

TEST_F(TerminalDpiTest, EveryControlScaledAndUnclippedAfterEachDpiChange) {
  for (int dpi : {120, 144, 192, 96, 144, 96}) {
    SCOPED_TRACE("DPI " + std::to_string(dpi));
    const double scale = TextHeightAt("MS Sans Serif", -11, dpi) / 13.0;
    const RECT suggested{10 + dpi, 20 + dpi / 2, 10 + dpi + 300, 20 + dpi / 2 + 200};
    const SIZE told = MoveToDpi(dpi, suggested);
    RECT frame{0, 0, ScaledPlace(388, scale), ScaledPlace(257, scale)};
    AdjustForDpi(frame, window, dpi);
    EXPECT_EQ(told.cx, frame.right - frame.left);
    EXPECT_EQ(told.cy, frame.bottom - frame.top);

    RECT client{}, outer{};
    GetClientRect(window, &client);
    GetWindowRect(window, &outer);
    EXPECT_EQ(client.right, ScaledPlace(388, scale));
    EXPECT_EQ(client.bottom, ScaledPlace(257, scale));
    EXPECT_EQ(outer.left, suggested.left);
    EXPECT_EQ(outer.top, suggested.top);

    std::vector<std::string> notes;
    const std::vector<std::string> failed = CheckLayout(window, stored, dpi, scale, &notes);
    std::string all;
    for (const std::string& f : failed) all += f + "\n";
    EXPECT_TRUE(failed.empty()) << "scale " << scale << "\n" << all;
  }
}

TEST_F(TerminalDpiTest, LampPicturesAreDrawnAtTheScaledSize) {
  form->SetCtsLamp(true);
  const TBitmap* picture = form->Image1->Picture()->Bitmap();
  ASSERT_FALSE(picture->Empty());
  const int w = picture->Width(), h = picture->Height();
  for (int dpi : {96, 144, 192, 120}) {
    SCOPED_TRACE("DPI " + std::to_string(dpi));
    MoveToDpi(dpi, RECT{0, 0, 400, 300});
    auto* view = dynamic_cast<TWin32ImageView*>(form->Image1->View());
    ASSERT_NE(view, nullptr);
    const int sw = view->Scaling().Scaled(w), sh = view->Scaling().Scaled(h);
    RECT r{};
    GetClientRect(view->Window(), &r);
    EXPECT_EQ(r.right, sw);
    EXPECT_EQ(r.bottom, sh);
    // Drawn on a canvas of another colour: each picture pixel's middle
    // lands on its own colour at the scale (the canvas's where the picture
    // is transparent), and nothing lands beyond the scaled rectangle.
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP canvas = CreateCompatibleBitmap(screen, sw + 8, sh + 8);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, canvas);
    const COLORREF paper = RGB(1, 2, 3);
    HBRUSH brush = CreateSolidBrush(paper);
    RECT all{0, 0, sw + 8, sh + 8};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    view->Paint(dc);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint32_t p = picture->Pixels()[static_cast<std::size_t>(y) * w + x];
        const bool clear = form->Image1->Transparent() && p == picture->TransparentColor();
        const COLORREF want = clear ? paper : RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
        const int dx = static_cast<int>((x + 0.5) * sw / w),
                  dy = static_cast<int>((y + 0.5) * sh / h);
        if (GetPixel(dc, dx, dy) != want) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
    for (int y = 0; y < sh + 8; ++y) EXPECT_EQ(GetPixel(dc, sw, y), paper) << y;
    for (int x = 0; x < sw + 8; ++x) EXPECT_EQ(GetPixel(dc, x, sh), paper) << x;
    SelectObject(dc, old);
    DeleteObject(canvas);
    DeleteDC(dc);
  }
}

}  // namespace
