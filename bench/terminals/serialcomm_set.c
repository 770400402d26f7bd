/* Lists COM names in the Wine prefix's serial-device key, the way a
 * system's serial driver fills it, so that the terminal's port list shows
 * them. HKLM\HARDWARE\DEVICEMAP is volatile (it lasts as long as the Wine
 * session), so the key is made volatile too; a non-volatile key cannot be
 * made below it, which is why the stock reg tool fails here.
 *   serialcomm_set.exe COM10 [COM11 ...]
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  HKEY key;
  DWORD disposition;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, NULL,
                            REG_OPTION_VOLATILE, KEY_SET_VALUE, NULL, &key, &disposition);
  if (rc != ERROR_SUCCESS) {
    fprintf(stderr, "serialcomm_set: cannot create the key (%ld)\n", rc);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    char name[64];
    snprintf(name, sizeof name, "\\Device\\Bench%d", i - 1);
    rc = RegSetValueExA(key, name, 0, REG_SZ, (const BYTE*)argv[i], (DWORD)strlen(argv[i]) + 1);
    if (rc != ERROR_SUCCESS) {
      fprintf(stderr, "serialcomm_set: cannot set %s (%ld)\n", name, rc);
      RegCloseKey(key);
      return 1;
    }
  }
  RegCloseKey(key);
  return 0;
}
