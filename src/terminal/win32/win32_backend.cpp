// The Win32 view backend (win32_backend.h): the windows made for a form's
// controls, their window classes and procedures, which route each message
// to the view of its window, the shared fonts and brushes, and the message
// box.
#include "win32_backend.h"

#include <cmath>
#include <string>

#include "application_win.h"
#include "win32_memo_view.h"
#include "win32_views.h"

namespace zyvarn {

namespace {

constexpr const char* kFormClass = "ZvForm";
constexpr const char* kPanelClass = "ZvPanel";
constexpr const char* kImageClass = "ZvImage";
// A subclassed control's own procedure is kept in the window's user data
// (GWLP_USERDATA, which the system's control classes leave to the program):
// the subclass procedure reads it for every message, and Wine answers that
// within the process, where a window property (GetProp) costs a round trip
// to its server each time.
WNDPROC OriginalProc(HWND hwnd) {
  return reinterpret_cast<WNDPROC>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
}

// WM_DPICHANGED and WM_GETDPISCALEDSIZE, for headers that predate them.
constexpr UINT kDpiChanged = 0x02E0;
constexpr UINT kGetDpiScaledSize = 0x02E4;

// What is known of DPIs on this system, looked up at run time: older
// Windows (and Wine) lack some or all of it.
class TDpiApi {
 public:
  TDpiApi() {
    // user32 is already in the process, so its handle is enough. shcore may not be, so it is
    // loaded, and it is never freed because the pointer taken from it stays in use.
    HMODULE user32 = ::GetModuleHandleA("user32.dll");
    Load(user32, "GetDpiForWindow", getDpiForWindow_);
    Load(user32, "AdjustWindowRectExForDpi", adjustWindowRectExForDpi_);
    Load(::LoadLibraryA("shcore.dll"), "GetDpiForMonitor", getDpiForMonitor_);
  }

  // The most exact answer comes first: the window's own DPI, then that of its monitor, then the
  // screen's, and 96 if even that cannot be read. A missing function or a zero answer moves on to
  // the next.
  int ForWindow(HWND hwnd) const {
    if (getDpiForWindow_)
      if (const UINT dpi = getDpiForWindow_(hwnd)) return static_cast<int>(dpi);
    return ForMonitor(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY));
  }

  int ForMonitor(HMONITOR monitor) const {
    UINT x = 0, y = 0;
    // MDT_EFFECTIVE_DPI
    if (getDpiForMonitor_ && monitor && getDpiForMonitor_(monitor, 0, &x, &y) == S_OK && y > 0)
      return static_cast<int>(y);
    return System();
  }

  static int System() {
    HDC dc = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(dc, LOGPIXELSY);
    ::ReleaseDC(nullptr, dc);
    return dpi > 0 ? dpi : 96;
  }

  void Adjust(RECT& r, DWORD style, DWORD exStyle, int dpi) const {
    // Turns a client rectangle into the window's outer one. Without the newer function, or when it
    // fails, the frame is measured by the older call, which knows nothing of the DPI asked for.
    // FALSE says that the window has no menu.
    if (!adjustWindowRectExForDpi_ ||
        !adjustWindowRectExForDpi_(&r, style, FALSE, exStyle, static_cast<UINT>(dpi)))
      ::AdjustWindowRectEx(&r, style, FALSE, exStyle);
  }

 private:
  template <typename F>
  static void Load(HMODULE module, const char* name, F& f) {
    // A null pointer marks a function this system lacks, so each caller tests it before the call.
    f = nullptr;
    if (!module) return;
    // Through void(*)(void), the cast GCC takes between function types.
    if (FARPROC p = ::GetProcAddress(module, name))
      f = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
  }

  UINT(WINAPI* getDpiForWindow_)(HWND) = nullptr;
  BOOL(WINAPI* adjustWindowRectExForDpi_)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
  HRESULT(WINAPI* getDpiForMonitor_)(HMONITOR, int, UINT*, UINT*) = nullptr;
};

const TDpiApi& DpiApi() {
  static const TDpiApi api;
  return api;
}

// Rounds to the nearest, halves away from zero: 13 at 1.5 is 19.5 and gives 20.
int Scaled(int v, double scale) { return static_cast<int>(std::lround(v * scale)); }

std::wstring Widen(UINT codePage, const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  // The first call counts the wide characters and the second fills them in. The length is passed
  // explicitly, so no terminator is counted. An empty string is answered earlier because the
  // function treats a length of 0 as an error.
  const int n =
      ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

}  // namespace

// --- The backend ------------------------------------------------------------------------

TWin32Backend::TWin32Backend() {
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  WNDCLASSA wc{};
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  // Forms and panels share one procedure, which tells them apart by the view found for the window.
  // The same structure is reused for the three classes, changing just what differs, so the icon
  // has to be cleared before the panel's class is registered.
  wc.lpfnWndProc = &ContainerProc;
  wc.lpszClassName = kFormClass;
  wc.hIcon = ::LoadIconA(instance, "MAINICON");
  ::RegisterClassA(&wc);
  wc.hIcon = nullptr;
  wc.lpszClassName = kPanelClass;
  ::RegisterClassA(&wc);
  wc.lpfnWndProc = &ImageProc;
  wc.lpszClassName = kImageClass;
  ::RegisterClassA(&wc);
  vcl_win::SetMessageFilter([this](MSG& msg) { return FilterMessage(msg); });
}

TWin32Backend::~TWin32Backend() {
  // The filter holds this object's address, so it goes first. Fonts and brushes are deleted after
  // it, which means that windows still using them must be gone by then: WinMain lets RunTerminal
  // destroy the form before the backend goes out of scope.
  vcl_win::SetMessageFilter(nullptr);
  for (auto& [color, brush] : brushes_) ::DeleteObject(brush);
  for (auto& [key, font] : fonts_) ::DeleteObject(font);
}

void TWin32Backend::Register(HWND hwnd, TWin32View* view) { views_[hwnd] = view; }
void TWin32Backend::Unregister(HWND hwnd) { views_.erase(hwnd); }

TWin32View* TWin32Backend::ViewOf(HWND hwnd) const {
  // A window sends messages while it is still being created, before its view is known. Those find
  // nothing here, and the procedures below hand them to the default handling.
  auto it = views_.find(hwnd);
  return it == views_.end() ? nullptr : it->second;
}

void TWin32Backend::Subclass(HWND hwnd) {
  // The original is stored before the subclass procedure can run.
  const LONG_PTR original = ::GetWindowLongPtrA(hwnd, GWLP_WNDPROC);
  ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, original);
  ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ControlSubclassProc));
}

void TWin32Backend::FlushMemos() {
  for (auto& [hwnd, view] : views_)
    if (auto* memo = dynamic_cast<TWin32MemoView*>(view)) memo->Flush();
}

HWND TWin32Backend::WindowOf(const TControl* Control) const {
  if (!Control) return nullptr;
  // A control may have no view yet, and the cast also turns down a view of another kind. Both give
  // null.
  auto* view = dynamic_cast<TWin32View*>(Control->View());
  return view ? view->Window() : nullptr;
}

COLORREF TWin32Backend::ColorRef(TColor color) {
  if (IsSystemColor(color)) return ::GetSysColor(SystemColorIndex(color));
  return RGB(ColorRed(color), ColorGreen(color), ColorBlue(color));
}

HBRUSH TWin32Backend::Brush(TColor color) {
  // System brushes belong to Windows and must not be deleted, so they are returned without
  // entering brushes_, which the destructor empties. Other colours get one brush each, kept for
  // reuse; callers must not delete it.
  if (IsSystemColor(color)) return ::GetSysColorBrush(SystemColorIndex(color));
  auto it = brushes_.find(color);
  if (it != brushes_.end()) return it->second;
  HBRUSH brush = ::CreateSolidBrush(ColorRef(color));
  brushes_[color] = brush;
  return brush;
}

HFONT TWin32Backend::Font(const TFont& font) { return Font(font, TWin32Scaling{}); }

HFONT TWin32Backend::Font(const TFont& font, const TWin32Scaling& scaling) {
  const int height = scaling.FontHeight(font.Height());
  // The key holds the scaled height, so two scalings that come to the same height share a font.
  // Fonts made for an earlier DPI stay in the map until the backend is destroyed, since controls
  // may still have them selected.
  const auto key = std::make_pair(font.Name(), height);
  auto it = fonts_.find(key);
  if (it != fonts_.end()) return it->second;
  HFONT h = ::CreateFontA(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_DONTCARE, font.Name().c_str());
  fonts_[key] = h;
  return h;
}

int TWin32Backend::DpiOf(HWND hwnd) { return DpiApi().ForWindow(hwnd); }

void TWin32Backend::AdjustWindowRectForDpi(RECT& r, DWORD style, DWORD exStyle, int dpi) {
  DpiApi().Adjust(r, style, exStyle, dpi);
}

TWin32Scaling TWin32Backend::ScalingAt(const TCustomForm& Form, int dpi) {
  TWin32Scaling scaling;
  // The two DPI values are set before the font is asked for, because FontHeight is called on this
  // scaling. The factor for places is worked out afterwards from the height that font really has.
  scaling.dpi = dpi;
  scaling.designDpi = Form.PixelsPerInch() > 0 ? Form.PixelsPerInch() : 96;
  // The places are for a text height of Form.TextHeight(): measure ours.
  HDC dc = ::GetDC(nullptr);
  HGDIOBJ old = ::SelectObject(dc, Font(Form.EffectiveFont(), scaling));
  TEXTMETRICA tm{};
  ::GetTextMetricsA(dc, &tm);
  ::SelectObject(dc, old);
  ::ReleaseDC(nullptr, dc);
  // If the form was designed for a text height of 13 and the font here measures 16, the scale is
  // 16 / 13, about 1.23, and a control 100 wide becomes 123. When either height is 0 the default
  // scale stays.
  if (Form.TextHeight() > 0 && tm.tmHeight > 0)
    scaling.scale = static_cast<double>(tm.tmHeight) / Form.TextHeight();
  return scaling;
}

void TWin32Backend::CreateViews(TCustomForm& Form) {
  // The style has to be final before the frame is measured, since the same bits decide how thick
  // it is. WS_VISIBLE is left out, so the window stays hidden while its controls are made.
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_CLIPCHILDREN;
  const TBorderIcons icons = Form.BorderIcons();
  if (icons.Contains(biSystemMenu)) style |= WS_SYSMENU;
  if (icons.Contains(biMinimize)) style |= WS_MINIMIZEBOX;
  if (icons.Contains(biMaximize) && Form.BorderStyle() == bsSizeable) style |= WS_MAXIMIZEBOX;
  if (Form.BorderStyle() == bsSizeable) style |= WS_THICKFRAME;
  const DWORD exStyle = WS_EX_CONTROLPARENT;

  // Scaled for the monitor the window opens on: the primary one, or the
  // one of its designed place.
  const bool designed = Form.Position() == poDesigned;
  const POINT at{designed ? Form.Left() : 0, designed ? Form.Top() : 0};
  const TWin32Scaling scaling =
      ScalingAt(Form, DpiApi().ForMonitor(::MonitorFromPoint(at, MONITOR_DEFAULTTOPRIMARY)));
  RECT r{0, 0, scaling.Scaled(Form.ClientWidth()), scaling.Scaled(Form.ClientHeight())};
  DpiApi().Adjust(r, style, exStyle, scaling.dpi);
  // The adjustment moves the left and top edges below zero, so the size is a difference and not
  // the right and bottom values. A client area of 400 by 300 that grows to (-8, -31, 408, 308)
  // needs a window of 416 by 339.
  const int outerW = r.right - r.left, outerH = r.bottom - r.top;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (Form.Position() == poScreenCenter || Form.Position() == poDesktopCenter ||
      Form.Position() == poMainFormCenter) {
    RECT work{};
    ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    // The work area leaves out the taskbar and need not start at 0, so its left edge is added. In
    // an area from 0 to 1920, a window 416 wide goes to 752.
    x = work.left + (work.right - work.left - outerW) / 2;
    y = work.top + (work.bottom - work.top - outerH) / 2;
  } else if (designed) {
    x = Form.Left();
    y = Form.Top();
  }
  HWND hwnd = ::CreateWindowExA(exStyle, kFormClass, Form.Caption().c_str(), style, x, y, outerW,
                                outerH, nullptr, nullptr, ::GetModuleHandleA(nullptr), nullptr);
  if (!hwnd) throw EOSError(::GetLastError());
  auto view = std::make_unique<TWin32FormView>(*this, Form, scaling.scale);
  view->SetScaling(scaling);
  TWin32FormView* formView = view.get();
  // The form's view is attached before its controls are made, because MakeViews ends by looking up
  // the view of the parent window to set the tab order.
  view->Attach(hwnd);
  Form.SetView(std::move(view));
  MakeViews(Form, hwnd, scaling);
  // The window may have opened on another monitor than the one asked.
  if (const int dpi = DpiOf(hwnd); dpi != scaling.dpi) ApplyDpi(*formView, dpi, nullptr);
  else formView->FitClient(nullptr);
  if (!Form.Enabled()) ::EnableWindow(hwnd, FALSE);
  if (Form.Visible()) {
    ::ShowWindow(hwnd, SW_SHOW);
    ::UpdateWindow(hwnd);
  }
  // Left until the controls' windows exist and the form has been shown, so that there is a window
  // to take the focus.
  formView->Changed(TControlChange::ActiveControl);
}

void TWin32Backend::ApplyDpi(TWin32FormView& form, int dpi, const RECT* suggested) {
  auto& model = static_cast<TCustomForm&>(form.Control());
  const TWin32Scaling scaling = ScalingAt(model, dpi);
  HWND hwnd = form.Window();
  // The views are rescaled only when the scaling differs, but the window is fitted in either case,
  // since its frame can change with the DPI too. Drawing is off while the controls move one by
  // one, and the full redraw at the end makes up for it.
  if (scaling != form.Scaling()) {
    ::SendMessageA(hwnd, WM_SETREDRAW, FALSE, 0);
    form.SetScaling(scaling);
    RescaleViews(model, scaling);
    ::SendMessageA(hwnd, WM_SETREDRAW, TRUE, 0);
  }
  POINT at{};
  // Only the suggested corner is used. The size comes from the layout, as the measured text height
  // need not grow in step with the DPI. A null pointer means that no place was suggested.
  if (suggested) at = POINT{suggested->left, suggested->top};
  form.FitClient(suggested ? &at : nullptr);
  ::RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
}

void TWin32Backend::RescaleViews(TWinControl& parent, const TWin32Scaling& scaling) {
  for (int i = 0; i < parent.ControlCount(); ++i) {
    TControl* c = parent.Controls(i);
    auto* view = dynamic_cast<TWin32View*>(c->View());
    // A control without a view is passed over together with its children. Otherwise the parent is
    // rescaled first and its children after it.
    if (!view) continue;
    view->Rescale(scaling);
    if (auto* win = dynamic_cast<TWinControl*>(c)) RescaleViews(*win, scaling);
  }
}

void TWin32Backend::MakeViews(TWinControl& parent, HWND parentWindow,
                              const TWin32Scaling& scaling) {
  const double scale = scaling.scale;
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  for (int i = 0; i < parent.ControlCount(); ++i) {
    TControl* c = parent.Controls(i);
    const char* cls = nullptr;
    DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
    DWORD exStyle = 0;
    bool hasText = true;  // the window is made with the control's text
    // Added to the window's height and not to the control's own. For a combo box it is 104 design
    // units, so at a scale of 1.25 its window is 130 pixels taller than the box.
    int extraHeight = 0;
    std::unique_ptr<TWin32View> view;
    // The order of these tests matters: TWinControl comes last because the windowed kinds above it
    // would match it as well and be made as panels.
    if (auto* memo = dynamic_cast<TMemo*>(c)) {
      cls = "EDIT";
      exStyle = WS_EX_CLIENTEDGE;
      style |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
      if (memo->ScrollBars() == ssVertical || memo->ScrollBars() == ssBoth) style |= WS_VSCROLL;
      if (memo->ScrollBars() == ssHorizontal || memo->ScrollBars() == ssBoth) style |= WS_HSCROLL;
      // In a multiline edit control this style lets lines run on sideways, which turns word
      // wrapping off. It is therefore set only when the memo does not wrap.
      if (!memo->WordWrap()) style |= ES_AUTOHSCROLL;
      if (memo->ReadOnly()) style |= ES_READONLY;
      // A memo's text is shown once it is set up (ShowText).
      hasText = false;
      view = std::make_unique<TWin32MemoView>(*this, *memo, scale);
    } else if (dynamic_cast<TCustomEdit*>(c)) {
      cls = "EDIT";
      exStyle = WS_EX_CLIENTEDGE;
      style |= ES_AUTOHSCROLL;
      view = std::make_unique<TWin32EditView>(*this, *c, scale);
    } else if (auto* combo = dynamic_cast<TComboBox*>(c)) {
      cls = "COMBOBOX";
      style |= WS_VSCROLL | (combo->Style() == csDropDownList ? CBS_DROPDOWNLIST : CBS_DROPDOWN);
      hasText = false;
      // A combo box's window includes its drop-down list.
      extraHeight = Scaled(8 * 13, scale);
      view = std::make_unique<TWin32ComboView>(*this, *c, scale);
    } else if (dynamic_cast<TCheckBox*>(c)) {
      cls = "BUTTON";
      // The model toggles the mark; the control only shows it.
      style |= BS_CHECKBOX;
      view = std::make_unique<TWin32CheckBoxView>(*this, *c, scale);
    } else if (dynamic_cast<TButton*>(c)) {
      cls = "BUTTON";
      style |= BS_PUSHBUTTON;
      view = std::make_unique<TWin32ButtonView>(*this, *c, scale);
    } else if (dynamic_cast<TLabel*>(c)) {
      cls = "STATIC";
      // Without SS_NOPREFIX an ampersand in the caption would vanish and underline the character
      // after it.
      style |= SS_LEFT | SS_NOPREFIX;
      view = std::make_unique<TWin32LabelView>(*this, *c, scale);
    } else if (dynamic_cast<TImage*>(c)) {
      cls = kImageClass;
      hasText = false;
      view = std::make_unique<TWin32ImageView>(*this, *c, scale);
    } else if (dynamic_cast<TWinControl*>(c)) {
      cls = kPanelClass;
      exStyle = WS_EX_CONTROLPARENT;
      style |= WS_CLIPCHILDREN;
      hasText = false;
      view = std::make_unique<TWin32PanelView>(*this, *c, scale);
    } else {
      // No window is made for a control of another kind, and its view stays unset, which
      // RescaleViews allows for.
      continue;
    }
    view->SetScaling(scaling);
    auto* win = dynamic_cast<TWinControl*>(c);
    const bool panel = dynamic_cast<TWin32PanelView*>(view.get()) != nullptr;
    // A panel takes no tab stop itself. WS_EX_CONTROLPARENT lets the dialog navigation go into it
    // and reach the controls inside.
    if (win && win->TabStop() && !panel) style |= WS_TABSTOP;
    if (!c->Enabled()) style |= WS_DISABLED;
    if (c->Visible()) style |= WS_VISIBLE;
    HWND hwnd = ::CreateWindowExA(
        exStyle, cls, hasText ? c->Text().c_str() : "", style, Scaled(c->Left(), scale),
        Scaled(c->Top(), scale), Scaled(c->Width(), scale),
        Scaled(c->Height(), scale) + extraHeight, parentWindow, nullptr, instance, nullptr);
    if (!hwnd) throw EOSError(::GetLastError());
    TWin32View* v = view.get();
    // The view is given its window before the control takes ownership of it. After the move the
    // local pointer is empty, so the remaining calls go through v.
    v->Attach(hwnd);
    c->SetView(std::move(view));
    v->Changed(TControlChange::Items);
    v->Changed(TControlChange::Checked);
    // The memo's window was created empty, so its text is asked for here, once the view is
    // attached.
    if (dynamic_cast<TWin32MemoView*>(v)) v->Changed(TControlChange::Text);
    if (panel) MakeViews(*win, hwnd, scaling);
  }
  // The order is applied after the loop, when the siblings all have windows. A nested panel has
  // already done this for its own children.
  if (TWin32View* v = ViewOf(parentWindow)) v->ApplyTabOrder();
}

bool TWin32Backend::FilterMessage(MSG& msg) {
  // Only keyboard messages are of interest, and one posted to the thread without a window has no
  // form to look up.
  if (msg.message < WM_KEYFIRST || msg.message > WM_KEYLAST || !msg.hwnd) return false;
  HWND root = ::GetAncestor(msg.hwnd, GA_ROOT);
  if (!dynamic_cast<TWin32FormView*>(ViewOf(root))) return false;
  // This call gives Tab and the arrow keys their dialog meaning, and it also translates and
  // dispatches what it handles. A true result therefore tells the message loop not to dispatch the
  // message again.
  return ::IsDialogMessageA(root, &msg) != FALSE;
}

int TWin32Backend::ShowMessageBox(const TMessageBox& Box) {
  UINT flags = MB_OK;
  switch (Box.Icon) {
    case TMsgBoxIcon::Error: flags |= MB_ICONERROR; break;
    case TMsgBoxIcon::Warning: flags |= MB_ICONWARNING; break;
    case TMsgBoxIcon::Information: flags |= MB_ICONINFORMATION; break;
    case TMsgBoxIcon::Question: flags |= MB_ICONQUESTION; break;
    case TMsgBoxIcon::None: break;
  }
  // The component's messages are Windows-1251 bytes: converted here, they
  // read right whatever the system's code page is.
  const std::wstring text = Widen(1251, Box.Text);
  const std::wstring caption = Widen(1251, Box.Caption);
  HWND owner = WindowOf(ApplicationMainForm());
  // With a hidden main form, or none, the box gets no owner and stands by itself.
  if (owner && !::IsWindowVisible(owner)) owner = nullptr;
  const int r = ::MessageBoxW(owner, text.c_str(), caption.c_str(), flags);
  return r == IDCANCEL ? mrCancel : mrOk;
}

// --- Window procedures ------------------------------------------------------------------------

LRESULT CALLBACK TWin32Backend::ContainerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* backend = dynamic_cast<TWin32Backend*>(&ViewBackend());
  TWin32View* self = backend ? backend->ViewOf(hwnd) : nullptr;
  if (!self) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_COMMAND: {
      TWin32View* child = backend->ViewOf(reinterpret_cast<HWND>(lParam));
      // lParam names the control and the high word of wParam the notification. Changes the view
      // makes itself raise notifications too, and Updating keeps them from being taken for the
      // user's.
      if (child && !child->Updating()) child->Command(HIWORD(wParam));
      return 0;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      TWin32View* child = backend->ViewOf(reinterpret_cast<HWND>(lParam));
      if (!child) break;
      HDC dc = reinterpret_cast<HDC>(wParam);
      // Windows paints the control's background with the returned brush and does not free it, so a
      // brush from the cache is fine. The text background is set to the same colour; otherwise the
      // characters would stand in boxes of another shade.
      const TColor color = child->Control().Color();
      ::SetBkColor(dc, ColorRef(color));
      ::SetTextColor(dc,
                     ::GetSysColor(child->Control().Enabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
      return reinterpret_cast<LRESULT>(backend->Brush(color));
    }
    case WM_ERASEBKGND: {
      RECT r;
      ::GetClientRect(hwnd, &r);
      ::FillRect(reinterpret_cast<HDC>(wParam), &r, backend->Brush(self->Control().Color()));
      // A nonzero answer says the background is done, so Windows does not erase it again.
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint marks the area as drawn, so it is called even for a form, which draws nothing
      // here. Without it Windows would keep sending WM_PAINT.
      HDC dc = ::BeginPaint(hwnd, &ps);
      if (auto* panel = dynamic_cast<TWin32PanelView*>(self)) panel->PaintBevel(dc);
      ::EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ACTIVATE:
      // Coming back to the window puts the focus where the model has it.
      if (auto* form = dynamic_cast<TWin32FormView*>(self); form && LOWORD(wParam) != WA_INACTIVE) {
        form->Activated();
        // Returning here keeps the default handling from giving the focus to the form's window
        // itself.
        return 0;
      }
      break;
    case kGetDpiScaledSize:
      // The size the window will have at the new DPI: the layout's.
      if (auto* form = dynamic_cast<TWin32FormView*>(self); form && lParam) {
        auto& model = static_cast<TCustomForm&>(form->Control());
        *reinterpret_cast<SIZE*>(lParam) =
            form->OuterSize(backend->ScalingAt(model, static_cast<int>(LOWORD(wParam))));
        // TRUE makes Windows use this size. Otherwise it would scale the old one in proportion to
        // the DPI, which need not match a layout that follows the text height.
        return TRUE;
      }
      break;
    case kDpiChanged:
      if (auto* form = dynamic_cast<TWin32FormView*>(self)) {
        // The high word holds the vertical DPI and lParam the rectangle Windows suggests, which
        // lives only as long as this message.
        backend->ApplyDpi(*form, static_cast<int>(HIWORD(wParam)),
                          reinterpret_cast<const RECT*>(lParam));
        return 0;
      }
      break;
    case WM_CLOSE:
      if (auto* form = dynamic_cast<TCustomForm*>(&self->Control())) {
        // The model decides what closing does. The default handling would destroy the window at
        // once, so it is not reached for a form.
        form->UserClose();
        return 0;
      }
      break;
    default: break;
  }
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK TWin32Backend::ImageProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* backend = dynamic_cast<TWin32Backend*>(&ViewBackend());
  TWin32View* self = backend ? backend->ViewOf(hwnd) : nullptr;
  if (!self) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  if (msg == WM_ERASEBKGND) {
    RECT r;
    ::GetClientRect(hwnd, &r);
    ::FillRect(reinterpret_cast<HDC>(wParam), &r, backend->Brush(self->Control().Color()));
    return 1;
  }
  if (msg != WM_PAINT) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(hwnd, &ps);
  // The background was filled while erasing, with the control's own colour, so that colour shows
  // wherever Paint leaves pixels untouched.
  if (auto* image = dynamic_cast<TWin32ImageView*>(self)) image->Paint(dc);
  ::EndPaint(hwnd, &ps);
  return 0;
}

LRESULT CALLBACK TWin32Backend::ControlSubclassProc(HWND hwnd, UINT msg, WPARAM wParam,
                                                    LPARAM lParam) {
  const WNDPROC original = OriginalProc(hwnd);
  if (!original) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  // The last message a window gets. The original procedure is put back and the user data cleared
  // before it is passed on, so nothing calls the subclass procedure for this window afterwards.
  if (msg == WM_NCDESTROY) {
    ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
    ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    return ::CallWindowProcA(original, hwnd, msg, wParam, lParam);
  }
  auto* backend = dynamic_cast<TWin32Backend*>(&ViewBackend());
  TWin32View* self = backend ? backend->ViewOf(hwnd) : nullptr;
  // Until a view is registered for the window, and after it is gone, the control behaves as the
  // system's own.
  if (!self) return ::CallWindowProcA(original, hwnd, msg, wParam, lParam);
  // The view receives the original procedure along with the message, so it can pass on what it
  // does not handle itself.
  return self->ControlMessage(original, msg, wParam, lParam);
}

}  // namespace zyvarn
