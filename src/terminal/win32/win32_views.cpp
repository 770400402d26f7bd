// The Win32 views of the controls but the memo (win32_views.h): what each
// kind of control does with its window.
#include "win32_views.h"

#include <cmath>
#include <cstring>

#include "win32_backend.h"

namespace zyvarn {

namespace {

// Carries changes both ways between the model's controls and their user32 windows. Going out,
// Changed re-reads the named property from the control and applies it to the window; coming back,
// Command and ControlMessage turn notifications and messages into the model's User... calls. The
// base class supplies the common route, and derived views replace the steps where their window
// differs, such as a label that measures its text or a form that adds its frame. Attach has to
// come before whatever touches the window. Places go through this rounding, half away from zero:
// 10 at a scale of 1.25 is 12.5 and becomes 13.
int Scaled(int v, double scale) { return static_cast<int>(std::lround(v * scale)); }

}  // namespace

// The qualified name is needed: inside the struct, plain Scaled finds this one-argument member and
// hides the free function.
int TWin32Scaling::Scaled(int v) const { return zyvarn::Scaled(v, scale); }

// MulDiv rounds to the nearest pixel and keeps the sign, so -13 at 96 DPI becomes -16 at 120
// (-16.25 before rounding). A designDpi of zero or less leaves the height as it is.
int TWin32Scaling::FontHeight(int height) const {
  return designDpi > 0 ? ::MulDiv(height, dpi, designDpi) : height;
}

// --- TWin32View -----------------------------------------------------------------------

TWin32View::~TWin32View() {
  if (!hwnd_) return;
  // Unregistered first, because DestroyWindow sends messages before it returns and the derived
  // part of this object is already gone. The window itself may be gone too, as destroying a parent
  // destroys its children, hence the IsWindow test.
  backend_.Unregister(hwnd_);
  if (::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
}

void TWin32View::Attach(HWND hwnd) {
  // Set before the other steps, since ApplyFont, and Place in a label, work on hwnd_.
  hwnd_ = hwnd;
  backend_.Register(hwnd, this);
  if (Subclassed()) backend_.Subclass(hwnd);
  ApplyFont();
}

void TWin32View::Changed(TControlChange what) {
  // Notifications such as EN_CHANGE are sent while the setting call is still running, so the Guard
  // has to span the whole switch. It counts, so a change shown inside another does not end the
  // outer one's protection.
  Guard guard(*this);
  switch (what) {
    case TControlChange::Text: ShowText(); break;
    case TControlChange::Enabled: ::EnableWindow(hwnd_, control_.Enabled()); break;
    case TControlChange::Visible:
      ::ShowWindow(hwnd_, control_.Visible() ? SW_SHOW : SW_HIDE);
      break;
    case TControlChange::Color:
    case TControlChange::Picture: ::InvalidateRect(hwnd_, nullptr, TRUE); break;
    case TControlChange::Font: ApplyFont(); break;
    case TControlChange::Bounds: Place(); break;
    case TControlChange::TabOrder: ApplyTabOrder(); break;
    default: break;
  }
}

LRESULT TWin32View::ControlMessage(WNDPROC original, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_SETFOCUS) {
    // The control's own procedure runs first, so the window has finished taking the focus before
    // the model hears of it. The Focused test keeps a focus change the model already knows about
    // from being reported back to it.
    const LRESULT r = ::CallWindowProcA(original, hwnd_, msg, wParam, lParam);
    if (auto* win = dynamic_cast<TWinControl*>(&control_))
      if (!win->Focused()) win->UserFocus();
    return r;
  }
  return ::CallWindowProcA(original, hwnd_, msg, wParam, lParam);
}

void TWin32View::ApplyTabOrder() {
  auto* container = dynamic_cast<TWinControl*>(&control_);
  if (!container) return;
  // Each child goes to the bottom in turn, so the last one ends lowest: A, B, C leaves A above B
  // above C. Children without a window are skipped.
  for (TWinControl* child : container->TabList())
    if (HWND h = backend_.WindowOf(child))
      ::SetWindowPos(h, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TWin32View::Rescale(const TWin32Scaling& scaling) {
  scaling_ = scaling;
  Guard guard(*this);
  // The scaling is stored before this and the font precedes the place, as both steps read
  // scaling_.
  ApplyFont();
  Place();
}

void TWin32View::ShowText() { ::SetWindowTextA(hwnd_, control_.Text().c_str()); }

// ExtraHeight is added unscaled because it is already in pixels: a combo box's 8 * 13 = 104 units
// come back as 156 at a scale of 1.5.
void TWin32View::Place() {
  ::MoveWindow(hwnd_, scaling_.Scaled(control_.Left()), scaling_.Scaled(control_.Top()),
               scaling_.Scaled(control_.Width()),
               scaling_.Scaled(control_.Height()) + ExtraHeight(), TRUE);
}

void TWin32View::ApplyFont() {
  ::SendMessageA(hwnd_, WM_SETFONT,
                 reinterpret_cast<WPARAM>(backend_.Font(control_.EffectiveFont(), scaling_)), TRUE);
}

std::string TWin32View::WindowText() const {
  // One byte more for the terminator GetWindowTextA writes. The reported length may exceed the
  // real one, so the count actually copied sets the final size: "abc" takes a buffer of 4 and is
  // cut to 3, and an empty window gives an empty string.
  std::string text(static_cast<std::size_t>(::GetWindowTextLengthA(hwnd_)) + 1, '\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextA(hwnd_, text.data(), static_cast<int>(text.size()))));
  return text;
}

// --- The form ---------------------------------------------------------------------------

void TWin32FormView::Changed(TControlChange what) {
  if (what != TControlChange::ActiveControl) return TWin32View::Changed(what);
  Guard guard(*this);
  auto& form = static_cast<TCustomForm&>(Control());
  HWND target = form.ActiveControl() ? Backend().WindowOf(form.ActiveControl()) : nullptr;
  // SetFocus sends WM_SETFOCUS before it returns, which comes back through ControlMessage of a
  // subclassed control; a window that already has the focus is left alone.
  if (target && ::GetFocus() != target) ::SetFocus(target);
}

// Works from the scaling passed in, not the view's own, so the size can be asked for before that
// scaling is applied. The rectangle grows outwards from the client area: 400 by 300 with 8-pixel
// borders and 31 on top becomes -8, -31, 408, 308, thus 416 by 339.
SIZE TWin32FormView::OuterSize(const TWin32Scaling& scaling) const {
  auto& form = static_cast<TCustomForm&>(Control());
  RECT r{0, 0, scaling.Scaled(form.ClientWidth()), scaling.Scaled(form.ClientHeight())};
  TWin32Backend::AdjustWindowRectForDpi(
      r, static_cast<DWORD>(::GetWindowLongPtrA(Window(), GWL_STYLE)),
      static_cast<DWORD>(::GetWindowLongPtrA(Window(), GWL_EXSTYLE)), scaling.dpi);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

void TWin32FormView::Place() { FitClient(nullptr); }

void TWin32FormView::FitClient(const POINT* at) {
  auto& form = static_cast<TCustomForm&>(Control());
  const int width = Scaling().Scaled(form.ClientWidth());
  const int height = Scaling().Scaled(form.ClientHeight());
  RECT r{0, 0, width, height};
  // The frame the window has now, at the DPI of its monitor.
  TWin32Backend::AdjustWindowRectForDpi(
      r, static_cast<DWORD>(::GetWindowLongPtrA(Window(), GWL_STYLE)),
      static_cast<DWORD>(::GetWindowLongPtrA(Window(), GWL_EXSTYLE)),
      TWin32Backend::DpiOf(Window()));
  // Without a position SWP_NOMOVE makes the call ignore the zeros passed as x and y.
  const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | (at ? 0 : SWP_NOMOVE);
  ::SetWindowPos(Window(), nullptr, at ? at->x : 0, at ? at->y : 0, r.right - r.left,
                 r.bottom - r.top, flags);
  // Where the frame is not what its metrics said, the client area still
  // gets the layout's size.
  RECT client{}, outer{};
  ::GetClientRect(Window(), &client);
  // Otherwise the shortfall is added to the outer size: if 400 is wanted and a window 412 wide has
  // a client width of 396, it becomes 416.
  if (client.right == width && client.bottom == height) return;
  ::GetWindowRect(Window(), &outer);
  ::SetWindowPos(Window(), nullptr, 0, 0, outer.right - outer.left + width - client.right,
                 outer.bottom - outer.top + height - client.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// --- The label --------------------------------------------------------------------------

void TWin32LabelView::ShowText() {
  TWin32View::ShowText();
  // The window's size depends on the text, so a new text means measuring again; a new font does
  // the same in ApplyFont.
  Place();
}

void TWin32LabelView::ApplyFont() {
  TWin32View::ApplyFont();
  Place();
}

void TWin32LabelView::Place() {
  const std::string text = Control().Text();
  // An empty text has no width to measure, so the label keeps the size the model gives it.
  if (text.empty()) return TWin32View::Place();
  HDC dc = ::GetDC(Window());
  // A DC from GetDC does not carry the font set with WM_SETFONT, so the same font is selected here
  // or the extent would be measured in another one.
  HGDIOBJ old = ::SelectObject(dc, Backend().Font(Control().EffectiveFont(), Scaling()));
  SIZE extent{};
  ::GetTextExtentPoint32A(dc, text.data(), static_cast<int>(text.size()), &extent);
  ::SelectObject(dc, old);
  ::ReleaseDC(Window(), dc);
  ::MoveWindow(Window(), Scaling().Scaled(Control().Left()), Scaling().Scaled(Control().Top()),
               extent.cx, extent.cy, TRUE);
}

// --- The panel and the image ------------------------------------------------------------

void TWin32PanelView::PaintBevel(HDC dc) const {
  auto* panel = dynamic_cast<TPanel*>(&Control());
  if (!panel) return;
  RECT r;
  ::GetClientRect(Window(), &r);
  // A bevel that is neither raised nor lowered draws nothing.
  if (panel->BevelOuter() == bvRaised) ::DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
  if (panel->BevelOuter() == bvLowered) ::DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT);
}

void TWin32ImageView::Paint(HDC dc) const {
  auto& image = static_cast<TImage&>(Control());
  const TBitmap* bmp = image.Picture()->Bitmap();
  if (bmp->Empty()) return;
  const int w = bmp->Width(), h = bmp->Height();
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // top row first, as the model keeps it
  bi.bmiHeader.biPlanes = 1;
  // At 32 bits a row is w * 4 bytes, which already meets the four-byte alignment of DIB rows, so
  // the pixels can be copied as one block: 3 by 2 is 24 bytes.
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // The memory behind bits belongs to the bitmap and goes with it in DeleteObject. The bitmap has
  // to be selected out of the memory DC before that, since one still selected cannot be deleted.
  HBITMAP dib = ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dib && bits) {
    // 0x00RRGGBB in memory is B, G, R, 0: the DIB's own pixel order.
    std::memcpy(bits, bmp->Pixels().data(), static_cast<std::size_t>(w) * h * 4);
    HDC mem = ::CreateCompatibleDC(dc);
    HGDIOBJ old = ::SelectObject(mem, dib);
    // The picture is in design units, as the places are.
    const int sw = Scaling().Scaled(w), sh = Scaling().Scaled(h);
    if (image.Transparent()) {
      // The model keeps red in the high byte and a COLORREF keeps it in the low one, so the
      // channels are taken apart: 0xFF8000 becomes RGB(255, 128, 0), which is 0x0080FF.
      const std::uint32_t t = bmp->TransparentColor();
      ::TransparentBlt(dc, 0, 0, sw, sh, mem, 0, 0, w, h,
                       RGB((t >> 16) & 0xFF, (t >> 8) & 0xFF, t & 0xFF));
    } else {
      ::SetStretchBltMode(dc, COLORONCOLOR);
      ::StretchBlt(dc, 0, 0, sw, sh, mem, 0, 0, w, h, SRCCOPY);
    }
    ::SelectObject(mem, old);
    ::DeleteDC(mem);
  }
  if (dib) ::DeleteObject(dib);
}

// --- Buttons and check boxes ------------------------------------------------------------

void TWin32ButtonView::Command(UINT code) {
  // Check boxes inherit this: the click goes to the model, and the mark changes when the model
  // reports Checked.
  if (code == BN_CLICKED) Control().UserClick();
}

void TWin32CheckBoxView::Changed(TControlChange what) {
  if (what != TControlChange::Checked) return TWin32ButtonView::Changed(what);
  Guard guard(*this);
  auto& box = static_cast<TCheckBox&>(Control());
  ::SendMessageA(Window(), BM_SETCHECK, box.Checked() ? BST_CHECKED : BST_UNCHECKED, 0);
}

// --- The combo box ----------------------------------------------------------------------

void TWin32ComboView::Changed(TControlChange what) {
  auto& combo = static_cast<TComboBox&>(Control());
  switch (what) {
    case TControlChange::Items: {
      // Resetting the content also drops the selection, so it is set again once the items are in.
      // An index of -1 leaves nothing selected.
      Guard guard(*this);
      ::SendMessageA(Window(), CB_RESETCONTENT, 0, 0);
      for (int i = 0; i < combo.Items()->Count(); ++i)
        ::SendMessageA(Window(), CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>((*combo.Items())[i].c_str()));
      ::SendMessageA(Window(), CB_SETCURSEL, static_cast<WPARAM>(combo.ItemIndex()), 0);
      break;
    }
    case TControlChange::ItemIndex: {
      Guard guard(*this);
      ::SendMessageA(Window(), CB_SETCURSEL, static_cast<WPARAM>(combo.ItemIndex()), 0);
      break;
    }
    default: TWin32View::Changed(what); break;
  }
}

void TWin32ComboView::Command(UINT code) {
  if (code == CBN_SELCHANGE)
    static_cast<TComboBox&>(Control()).UserSelect(
        static_cast<int>(::SendMessageA(Window(), CB_GETCURSEL, 0, 0)));
}

// A combo box's window includes its drop-down list.
int TWin32ComboView::ExtraHeight() const { return Scaled(8 * 13, Scale()); }

// --- The edit line ----------------------------------------------------------------------

void TWin32EditView::Attach(HWND hwnd) {
  TWin32View::Attach(hwnd);
  // No limit: a multi-line edit control otherwise stops taking text at
  // 30,000 characters (user32's initial limit), EM_REPLACESEL included.
  ::SendMessageA(hwnd, EM_SETLIMITTEXT, 0, 0);
}

void TWin32EditView::Changed(TControlChange what) {
  TWin32View::Changed(what);
  // The control draws its disabled look only when painted again.
  if (what == TControlChange::Enabled) ::InvalidateRect(Window(), nullptr, TRUE);
}

void TWin32EditView::Command(UINT code) {
  if (code == EN_CHANGE) static_cast<TCustomEdit&>(Control()).UserSetText(WindowText());
}

LRESULT TWin32EditView::ControlMessage(WNDPROC original, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_GETDLGCODE: {
      // The control's own answer is kept and only added to. lParam is null when the dialog manager
      // asks in general and not about a particular message.
      LRESULT code = ::CallWindowProcA(original, Window(), msg, wParam, lParam);
      const MSG* m = reinterpret_cast<const MSG*>(lParam);
      // Enter in the edit line is a key the form's handler wants, not the
      // dialog manager's default button.
      if (m && (m->message == WM_KEYDOWN || m->message == WM_CHAR) && m->wParam == VK_RETURN)
        code |= DLGC_WANTMESSAGE;
      return code;
    }
    case WM_CHAR: return TypedChar(original, wParam, lParam);
    default: return TWin32View::ControlMessage(original, msg, wParam, lParam);
  }
}

LRESULT TWin32EditView::TypedChar(WNDPROC original, WPARAM wParam, LPARAM lParam) {
  HWND hwnd = Window();
  auto& edit = static_cast<TCustomEdit&>(Control());
  char key = static_cast<char>(wParam);
  try {
    key = edit.KeyPress(key);
  } catch (...) {
    // An exception must not leave through the window procedure into user32, so it is reported here
    // and the key is dropped.
    HandleControlException(&edit);
    return 0;
  }
  if (key == 0) return 0;
  // The handler may have replaced the text (emptied the line), or closed
  // the form: nothing is left to type into then.
  if (!::IsWindow(hwnd)) return 0;
  // The cast keeps a character above 127 from being sign-extended where char is signed: 0xE9 must
  // arrive as 0xE9, not as a huge WPARAM.
  return ::CallWindowProcA(original, hwnd, WM_CHAR, static_cast<unsigned char>(key), lParam);
}

}  // namespace zyvarn
