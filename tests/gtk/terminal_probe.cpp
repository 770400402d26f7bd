// terminal_probe: the terminal exactly as `terminal` starts it (the same
// RunTerminal, the GTK backend, the platform's own devices and port list),
// plus what a GUI test driving it from outside needs to look at it:
//   - every 100 ms, and once more when the loop has ended, it writes what
//     the window shows to the file named by its one argument (key=value
//     lines, bytes outside printable ASCII as \xHH);
//   - SIGTERM closes the window the way its close button does.
// The shipped program has neither: it reads no arguments and runs no timer.
// The client size it expects is in the X server's (device) pixels.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "gtk_backend.h"
#include "terminal.h"

// After the Win32 vocabulary: GLib defines TRUE and FALSE as macros.
#include <glib-unix.h>
#include <gtk/gtk.h>

using namespace zyvarn;

namespace {

std::string g_out;
TGtkBackend* g_backend = nullptr;
std::vector<std::string> g_boxes;

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

void Dump(TMainForm& f, bool final) {
  std::string s;
  auto put = [&](const std::string& k, const std::string& v) { s += k + "=" + v + "\n"; };
  GtkWidget* window = g_backend->WidgetOf(&f);
  GtkWidget* client = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  const double scale = g_backend->ScaleFor(f);
  // The X server counts device pixels: GDK_SCALE of them to each of GTK's.
  const int windowScale = window ? gtk_widget_get_scale_factor(window) : 1;
  put("title", Escape(g_backend->ShownText(&f)));
  put("scale", std::to_string(scale));
  put("window_scale", std::to_string(windowScale));
  put("expected_client", std::to_string(std::lround(f.ClientWidth() * scale) * windowScale) + "x" +
                             std::to_string(std::lround(f.ClientHeight() * scale) * windowScale));
  if (client)
    put("client", std::to_string(gtk_widget_get_allocated_width(client)) + "x" +
                      std::to_string(gtk_widget_get_allocated_height(client)));
  std::string ports;
  for (const auto& p : f.cbPort->Items()->Items()) ports += (ports.empty() ? "" : ",") + Escape(p);
  put("ports", ports);
  put("port_index", std::to_string(f.cbPort->ItemIndex()));
  put("port_shown", Escape(g_backend->ShownText(f.cbPort)));
  put("connected", f.Zyvarn1->IsOpen() ? "1" : "0");
  put("zyvarn_port", Escape(f.Zyvarn1->Port()));
  put("focus", f.ActiveControl() ? f.ActiveControl()->Name() : "");
  put("edit_model", Escape(f.Edit1->Text()));
  put("edit_shown", Escape(g_backend->ShownText(f.Edit1)));
  put("memo_model", Escape(f.Memo1->Text()));
  put("memo_shown", Escape(g_backend->ShownText(f.Memo1)));
  put("boxes", std::to_string(g_boxes.size()));
  for (std::size_t i = 0; i < g_boxes.size(); ++i)
    put("box" + std::to_string(i), Escape(g_boxes[i]));
  put("final", final ? "1" : "0");
  const std::string tmp = g_out + ".tmp";
  if (FILE* fp = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(s.data(), 1, s.size(), fp);
    std::fclose(fp);
    std::rename(tmp.c_str(), g_out.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: terminal_probe STATE-FILE\n");
    return 2;
  }
  g_out = argv[1];
  if (!TGtkBackend::InitToolkit()) {
    std::fprintf(stderr, "terminal_probe: cannot open the display\n");
    return 1;
  }
  Application->Initialize();
  TGtkBackend backend;
  g_backend = &backend;
  backend.InstallEventLoop();
  backend.OnBox = [](const TMessageBox& b) { g_boxes.push_back(b.Caption + ": " + b.Text); };
  SetViewBackend(&backend);
  TTerminalStart start;
  start.BeforeRun = [](TMainForm& f) {
    g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
          Dump(*static_cast<TMainForm*>(p), false);
          return G_SOURCE_CONTINUE;
        },
        &f);
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer p) -> gboolean {
          static_cast<TMainForm*>(p)->UserClose();
          return G_SOURCE_REMOVE;
        },
        &f);
  };
  start.AfterRun = [](TMainForm& f) { Dump(f, true); };
  const int rc = RunTerminal(start);
  SetViewBackend(nullptr);
  return rc;
}
