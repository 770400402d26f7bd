# The terminal's place on a Linux desktop, installed with the program
# (component "terminal"), every file named by the application id:
#   share/applications/<id>.desktop         the menu entry, starting bin/terminal
#   share/icons/hicolor/<n>x<n>/apps/<id>.png   the icon at the theme's sizes
#   share/icons/hicolor/scalable/apps/<id>.svg  and drawn for any size
#   share/metainfo/<id>.metainfo.xml        AppStream: what software centres show
# The icons are made from the program icon's picture by make_icons.py and
# committed. Included from zyvarn_package.cmake when the terminal is built.
set(ZV_APP_ID org.zyvarn.terminal CACHE STRING
    "The terminal's application id on Linux desktops (reverse DNS)")
set(ZV_TERMINAL_NAME $<TARGET_FILE_NAME:terminal>)
set(zv_desktop_dir ${CMAKE_CURRENT_LIST_DIR})
set(zv_desktop_out ${PROJECT_BINARY_DIR}/desktop)
# The program's file name is known once the target is; configure the
# templates with a placeholder the generator fills in.
foreach(pair "terminal.desktop.in;${ZV_APP_ID}.desktop"
             "terminal.metainfo.xml.in;${ZV_APP_ID}.metainfo.xml")
  list(GET pair 0 template)
  list(GET pair 1 name)
  configure_file(${zv_desktop_dir}/${template} ${zv_desktop_out}/${name}.gen @ONLY)
  file(GENERATE OUTPUT ${zv_desktop_out}/${name} INPUT ${zv_desktop_out}/${name}.gen)
endforeach()
install(FILES ${zv_desktop_out}/${ZV_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT terminal)
install(FILES ${zv_desktop_out}/${ZV_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT terminal)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${zv_desktop_dir}/icons/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${ZV_APP_ID}.png COMPONENT terminal)
endforeach()
install(FILES ${zv_desktop_dir}/icons/scalable.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${ZV_APP_ID}.svg COMPONENT terminal)
