// desktop_lookup: what a desktop makes of the package's files. Run with the
// unpacked package's share folder in XDG_DATA_DIRS and its bin folder first
// in PATH (the package test does), it looks the menu entry up as menus do
// (GIO), finds the program the entry starts, and looks the entry's icon up
// in the hicolor theme at each size (GTK), printing what it found. Exits 1
// when something is missing or found outside the package.
//   desktop_lookup APP_ID USR SIZE...      (USR: the unpacked /usr)
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int g_failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

std::string Str(const char* s) { return s ? s : "(none)"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: desktop_lookup APP_ID USR SIZE...\n");
    return 2;
  }
  const std::string id = argv[1], usr = argv[2];
  GDesktopAppInfo* app = g_desktop_app_info_new((id + ".desktop").c_str());
  if (!app) {
    Check(false, "no menu entry " + id + ".desktop on XDG_DATA_DIRS");
    return 1;
  }
  const std::string file = Str(g_desktop_app_info_get_filename(app));
  Check(file == usr + "/share/applications/" + id + ".desktop", "the entry is " + file);
  Check(g_app_info_should_show(G_APP_INFO(app)), "the entry is shown in menus");
  const std::string name = Str(g_app_info_get_name(G_APP_INFO(app)));
  Check(name == "Zyvarn Terminal", "its name is " + name);

  const char* exe = g_app_info_get_executable(G_APP_INFO(app));
  gchar* found = exe ? g_find_program_in_path(exe) : nullptr;
  const std::string program = Str(found);
  g_free(found);
  Check(program == usr + "/bin/" + Str(exe), "it starts " + program);

  GIcon* icon = g_app_info_get_icon(G_APP_INFO(app));
  gchar* iconName = icon ? g_icon_to_string(icon) : nullptr;
  Check(iconName && id == iconName, "its icon is " + Str(iconName));
  g_free(iconName);
  if (icon) {
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_set_custom_theme(theme, "hicolor");
    for (int i = 3; i < argc; ++i) {
      const int size = std::atoi(argv[i]);
      GtkIconInfo* info =
          gtk_icon_theme_lookup_by_gicon(theme, icon, size, static_cast<GtkIconLookupFlags>(0));
      const std::string want =
          usr + "/share/icons/hicolor/" + argv[i] + "x" + argv[i] + "/apps/" + id + ".png";
      const std::string got = info ? Str(gtk_icon_info_get_filename(info)) : "(none)";
      const int base = info ? gtk_icon_info_get_base_size(info) : 0;
      Check(got == want && base == size,
            "at " + std::to_string(size) + " pixels: " + got + " (" + std::to_string(base) + ")");
      if (info) g_object_unref(info);
    }
    g_object_unref(theme);
  }
  g_object_unref(app);
  return g_failures ? 1 : 0;
}
